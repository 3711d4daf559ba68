#!/usr/bin/env bash
# Installs the official openai npm SDK that bench/chat_stream_bench.sh runs
# beside Tarsk, into .cache/bench-node (git-ignored). Idempotent.
# Prints the folder whose node_modules holds the SDK.
set -euo pipefail
cd "$(dirname "$0")/.."

version=6.49.0
prefix=.cache/bench-node
installed=$(node -p "try { require('./$prefix/node_modules/openai/package.json').version } catch (e) { '' }" 2>/dev/null || true)
if [ "$installed" != "$version" ]; then
  echo "install_openai_sdk: installing openai@$version into $prefix" >&2
  mkdir -p "$prefix"
  npm install --prefix "$prefix" --no-save --no-package-lock --no-audit --no-fund \
    "openai@$version" >&2
fi
echo "$PWD/$prefix"
