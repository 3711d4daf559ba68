#!/usr/bin/env bash
# Installs the peers of the local embedding engine into .cache/onnx-peer
# (git-ignored): the ONNX Runtime 1.22.0 shared library as shipped inside
# onnxruntime-node (its install script, which would download more, is not
# run), and the pure-JS tokenizer the tokenizer tests compare against.
# The library's SHA-256 is checked. Idempotent. Prints the library's path.
set -euo pipefail
cd "$(dirname "$0")/../.."

prefix=.cache/onnx-peer
library=$prefix/node_modules/onnxruntime-node/bin/napi-v6/linux/x64/libonnxruntime.so.1
library_sha256=08cf3bf4218f0e816c2a534e960d85221274cb319569bdf1136b29da7065b015
packages=(onnxruntime-node@1.22.0 @huggingface/tokenizers@0.2.0)

if [ "$(uname -s)-$(uname -m)" != Linux-x86_64 ]; then
  echo "onnx-peer: no library for $(uname -s)-$(uname -m); engine tests will be skipped" >&2
  exit 0
fi
command -v node >/dev/null && command -v npm >/dev/null ||
  { echo "onnx-peer: node and npm are required" >&2; exit 1; }

installed() {
  local name=${1%@*} version=${1##*@}
  [ "$(node -p "try { require('./$prefix/node_modules/$name/package.json').version } catch (e) { '' }" 2>/dev/null)" = "$version" ]
}
missing=()
for package in "${packages[@]}"; do
  installed "$package" || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ] || [ ! -f "$library" ]; then
  echo "onnx-peer: installing ${packages[*]} into $prefix" >&2
  mkdir -p "$prefix"
  npm install --prefix "$prefix" --no-save --no-package-lock --no-audit --no-fund \
    --ignore-scripts "${packages[@]}" >&2
fi
actual=$(sha256sum "$library" | cut -d' ' -f1)
if [ "$actual" != "$library_sha256" ]; then
  echo "onnx-peer: $library has SHA-256 $actual, expected $library_sha256" >&2
  exit 1
fi
echo "$PWD/$library"
