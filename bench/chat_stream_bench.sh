#!/usr/bin/env bash
# Streamed chat decoding, Tarsk against the official openai npm SDK: the same
# recorded chat-completions stream (over 50 MB) from the same loopback
# server in interleaved rounds, then a paced stream for the delay per chunk.
# Prints both sides (minimum and median) and the ratio. Extra arguments go to
# the benchmark program.
set -euo pipefail
cd "$(dirname "$0")/.."

command -v node >/dev/null || { echo "chat_stream_bench: node is required" >&2; exit 1; }
sdk_dir=$(bench/install_openai_sdk.sh)
mkdir -p .cache/bench

export TARSK_OPENAI_SDK_DIR="$sdk_dir"
export TARSK_OPENAI_SDK_SCRIPT="$PWD/bench/openai_sdk_stream.cjs"
export TARSK_CHAT_STREAM_RECORDING="$PWD/.cache/bench/chat_stream_recording.sse"
export TARSK_LOG="${TARSK_LOG:-warn}"

scripts/bench --benchmark_filter='^BM_ChatStream_' "$@"
