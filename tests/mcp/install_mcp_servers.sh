#!/usr/bin/env bash
# Installs the MCP servers the tests and the benchmark run as real peers
# (server-everything, server-filesystem, and the SDK whose client the
# benchmark compares against) into .cache/mcp-node (git-ignored).
# Idempotent: when the pinned versions are there it only checks. Prints the
# folder whose node_modules holds them.
set -euo pipefail
cd "$(dirname "$0")/../.."

command -v node >/dev/null && command -v npm >/dev/null ||
  { echo "install_mcp_servers: node and npm are required" >&2; exit 1; }

prefix=.cache/mcp-node
packages=("@modelcontextprotocol/server-everything@2026.8.31"
          "@modelcontextprotocol/server-filesystem@2026.8.31"
          "@modelcontextprotocol/sdk@1.32.2")

installed() {
  local name=${1%@*} version=${1##*@}
  [ "$(node -p "try { require('./$prefix/node_modules/$name/package.json').version } catch (e) { '' }" 2>/dev/null)" = "$version" ]
}

missing=()
for package in "${packages[@]}"; do
  installed "$package" || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "install_mcp_servers: installing ${missing[*]} into $prefix" >&2
  mkdir -p "$prefix"
  npm install --prefix "$prefix" --no-save --no-package-lock --no-audit --no-fund "${packages[@]}" >&2
fi
echo "$PWD/$prefix"
