#!/usr/bin/env bash
# Streamed Anthropic and Gemini replies, Tarsk against the official
# @anthropic-ai/sdk and @google/genai: the same recorded streams (over 50 MB
# each) from the same loopback server, then paced streams for the delay per
# chunk. Prints both sides and the ratios. Extra arguments go to the
# benchmark program.
set -euo pipefail
cd "$(dirname "$0")/.."

command -v node >/dev/null || { echo "vendor_stream_bench: node is required" >&2; exit 1; }
sdk_dir=$(tests/sdk/install_sdks.sh)
mkdir -p .cache/bench
out=.cache/bench/vendor_stream.json

export TARSK_SDK_DIR="$sdk_dir"
export TARSK_VENDOR_SDK_SCRIPT="$PWD/bench/vendor_sdk_stream.cjs"
export TARSK_LOG="${TARSK_LOG:-warn}"

scripts/bench --benchmark_filter='^BM_VendorStream_' \
  --benchmark_out="$out" --benchmark_out_format=json "$@"

node bench/vendor_sdk_stream.cjs summary "$out"
