#!/usr/bin/env bash
# The command runner draining 1 GB of a child's output beside `cat f | cat`
# into /dev/null, in interleaved rounds; prints minimum and median
# throughput of both. Extra arguments go to the benchmark program.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bench --benchmark_filter='^BM_CommandRunner_' "$@"
