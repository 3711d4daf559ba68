#!/usr/bin/env bash
# Installs the Portkey AI gateway (npm @portkey-ai/gateway 1.15.2) that
# bench/gateway_peers_bench.sh runs beside Tarsk's gateway, into
# .cache/bench-portkey (git-ignored). Its @hono/node-server is pinned to
# 1.13.8 through an npm override: the version its range picks by itself
# buffers streamed answers. Idempotent. Prints the folder whose
# node_modules holds it.
set -euo pipefail
cd "$(dirname "$0")/.."

command -v node >/dev/null && command -v npm >/dev/null ||
  { echo "install_portkey: node and npm are required" >&2; exit 1; }
prefix=.cache/bench-portkey
version() {
  node -p "try { require('./$prefix/node_modules/$1/package.json').version } catch (e) { '' }" \
    2>/dev/null || true
}
if [ "$(version @portkey-ai/gateway)" != 1.15.2 ] || [ "$(version @hono/node-server)" != 1.13.8 ]; then
  echo "install_portkey: installing @portkey-ai/gateway@1.15.2 into $prefix" >&2
  mkdir -p "$prefix"
  cat > "$prefix/package.json" <<'JSON'
{
  "name": "tarsk-bench-portkey",
  "private": true,
  "dependencies": { "@portkey-ai/gateway": "1.15.2" },
  "overrides": { "@hono/node-server": "1.13.8" }
}
JSON
  npm install --prefix "$prefix" --no-package-lock --no-audit --no-fund >&2
fi
echo "$PWD/$prefix"
