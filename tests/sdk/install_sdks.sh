#!/usr/bin/env bash
# Installs the official model-service SDKs that the tests run as clients of
# the loopback fakes (@anthropic-ai/sdk, @google/genai) into .cache/sdk-node
# (git-ignored). Idempotent: when the pinned versions are there it only
# checks. Prints the folder whose node_modules holds them.
set -euo pipefail
cd "$(dirname "$0")/../.."

command -v node >/dev/null && command -v npm >/dev/null ||
  { echo "install_sdks: node and npm are required" >&2; exit 1; }

prefix=.cache/sdk-node
packages=("@anthropic-ai/sdk@1.22.0" "@google/genai@2.32.0")

installed() {
  local name=${1%@*} version=${1##*@}
  [ "$(node -p "try { require('./$prefix/node_modules/$name/package.json').version } catch (e) { '' }" 2>/dev/null)" = "$version" ]
}

missing=()
for package in "${packages[@]}"; do
  installed "$package" || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "install_sdks: installing ${missing[*]} into $prefix" >&2
  mkdir -p "$prefix"
  npm install --prefix "$prefix" --no-save --no-package-lock --no-audit --no-fund "${packages[@]}" >&2
fi
echo "$PWD/$prefix"
