#!/usr/bin/env bash
# Streams through the gateway's chat route that must all end
# (bench/gateway_stream_soak_bench.cpp): whole answers at concurrency 64,
# then soaks of 256 streams, over libcurl and over the engine's own
# connections, with and without the gateway throttled; a watchdog counts
# the streams silent for 10 s. TARSK_GATEWAY_SOAK_RUNS, _SECONDS and _ROUNDS
# set the runs per case, each soak's length and the soaks per run. Extra
# arguments go to the benchmark program (a --benchmark_filter picks cases).
set -euo pipefail
cd "$(dirname "$0")/.."

command -v node >/dev/null || { echo "gateway_stream_soak_bench: node is required" >&2; exit 1; }
export TARSK_LOG="${TARSK_LOG:-error}"
exec scripts/bench --benchmark_filter='^BM_GatewayStreamSoak/' "$@"
