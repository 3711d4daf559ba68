#!/usr/bin/env bash
# Installs the published sqlite-vec 0.1.9 extension binary for Linux x86-64
# into .cache/vec-peer (git-ignored). Our own vec0 module is tested and
# benchmarked against it on shared database files; nothing of it is built
# into the program. Idempotent. Prints the path of the loadable library.
set -euo pipefail
cd "$(dirname "$0")/../.."

prefix=.cache/vec-peer
package=sqlite-vec-linux-x64
version=0.1.9
library=$prefix/node_modules/$package/vec0.so

if [ "$(uname -m)" != x86_64 ]; then
  echo "vec-peer: no published binary for $(uname -m); peer tests will be skipped" >&2
  exit 0
fi
have=$(node -p "try { require('./$prefix/node_modules/$package/package.json').version } catch (e) { '' }" 2>/dev/null || true)
if [ "$have" != "$version" ] || [ ! -f "$library" ]; then
  echo "vec-peer: installing $package@$version into $prefix" >&2
  mkdir -p "$prefix"
  npm install --prefix "$prefix" --no-save --no-package-lock --no-audit --no-fund \
    "$package@$version" >&2
fi
echo "$PWD/$library"
