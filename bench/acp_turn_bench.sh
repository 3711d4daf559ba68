#!/usr/bin/env bash
# A one-chunk prompt turn through our session worker (the drain included),
# and a turn of 10,000 chunks, beside the ACP SDK's own client() sending
# session/prompt to the same scripted agent. Prints both sides' times, the
# added time per chunk, and the ratios (one_chunk_ours_vs_sdk,
# many_chunks_ours_vs_sdk; above 1: ours is faster). Extra arguments go to
# the benchmark program.
set -euo pipefail
cd "$(dirname "$0")/.."
ACP_BENCH_FILTER='^BM_AcpTurn_' exec bench/acp_notifications_bench.sh "$@"
