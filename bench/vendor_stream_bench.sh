#!/usr/bin/env bash
# Streamed Anthropic and Gemini replies, Tarsk against the official
# @anthropic-ai/sdk and @google/genai: the same recorded streams (over 50 MB
# each) from the same loopback server in interleaved rounds, then paced
# streams for the delay per chunk. Prints both sides (minimum and median)
# and the ratios. Extra arguments go to the benchmark program.
set -euo pipefail
cd "$(dirname "$0")/.."

command -v node >/dev/null || { echo "vendor_stream_bench: node is required" >&2; exit 1; }
export TARSK_SDK_DIR=$(tests/sdk/install_sdks.sh)
export TARSK_VENDOR_SDK_SCRIPT="$PWD/bench/vendor_sdk_stream.cjs"
export TARSK_LOG="${TARSK_LOG:-warn}"
scripts/bench --benchmark_filter='^BM_VendorStream_' "$@"
