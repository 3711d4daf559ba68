#!/usr/bin/env bash
# Tarsk's gateway beside Portkey, both in front of one zero-delay upstream
# that the same Node client also reaches directly (bench/gateway_peers_bench.cpp).
# TARSK_GATEWAY_SOAK_SECONDS sets each soak round (30 s by default).
# Extra arguments go to the benchmark program.
set -euo pipefail
cd "$(dirname "$0")/.."

command -v node >/dev/null || { echo "gateway_peers_bench: node is required" >&2; exit 1; }
export TARSK_PORTKEY_DIR
TARSK_PORTKEY_DIR=$(bench/install_portkey.sh)
export TARSK_BENCH_SOURCE_DIR="$PWD"
export TARSK_LOG="${TARSK_LOG:-warn}"
exec scripts/bench --benchmark_filter='^BM_GatewayPeers/' "$@"
