#!/usr/bin/env bash
# The time to a live agent session through our runtime, and to a second
# thread's session on the same warm process, beside the ACP SDK's client()
# doing the same with the same scripted agent. Prints both sides' times and
# the ratios (live_ours_vs_sdk, shared_ours_vs_sdk; above 1: ours is faster).
# Extra arguments go to the benchmark program.
set -euo pipefail
cd "$(dirname "$0")/.."
ACP_BENCH_FILTER='^BM_AcpSession_' exec bench/acp_notifications_bench.sh "$@"
