#!/usr/bin/env bash
# unified_diff of two 5,000-line files with 200 changes beside GNU `diff -u`,
# and the Read tool on a 50 MB file beside `cat -n`, in interleaved rounds;
# prints minimum and median of both sides and the ratio of the medians.
# Extra arguments go to the benchmark.
set -euo pipefail
cd "$(dirname "$0")/.."
mkdir -p .cache/bench/file_tools
export TARSK_FILE_BENCH_DIR=.cache/bench/file_tools

scripts/bench --benchmark_filter='^BM_FileTools_' "$@"
