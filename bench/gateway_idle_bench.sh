#!/usr/bin/env bash
# What the gateway gives back after a load, and what idle connections cost
# it (bench/gateway_idle_bench.cpp): descriptors, sockets in CLOSE-WAIT and
# resident memory when idle, after 20,000 streams at 512 at once over HTTPS
# and over plain HTTP, and every 10 s after; then 10,000 idle connections
# beside the descriptor limit. TARSK_GATEWAY_IDLE_STREAMS,
# TARSK_GATEWAY_IDLE_SECONDS (300) and TARSK_GATEWAY_IDLE_CONNECTIONS set
# the streams, the watch after them and the idle connections. Extra
# arguments go to the benchmark program (a --benchmark_filter picks one).
set -euo pipefail
cd "$(dirname "$0")/.."

command -v node >/dev/null || { echo "gateway_idle_bench: node is required" >&2; exit 1; }
export TARSK_LOG="${TARSK_LOG:-error}"
exec scripts/bench --benchmark_filter='^BM_Gateway(GivesBack|IdleConnections)' "$@"
