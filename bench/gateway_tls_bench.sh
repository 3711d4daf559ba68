#!/usr/bin/env bash
# HTTPS upstreams (bench/gateway_tls_bench.cpp): the gateway's rate and new
# connections per answer at concurrency 256 on one HTTPS credential beside
# the direct rate and Portkey's, its resident memory after 10,000 HTTPS
# streams, and streams through an HTTP/2 upstream with the gateway
# throttled. TARSK_GATEWAY_RATE_ROUNDS sets the rate rounds (3),
# TARSK_GATEWAY_H2_STREAMS the throttled streams (20,000) and
# TARSK_GATEWAY_H2_CONCURRENCY how many at once (512). Extra arguments
# go to the benchmark program (a --benchmark_filter picks one of the two).
set -euo pipefail
cd "$(dirname "$0")/.."

command -v node >/dev/null || { echo "gateway_tls_bench: node is required" >&2; exit 1; }
export TARSK_PORTKEY_DIR
TARSK_PORTKEY_DIR=$(bench/install_portkey.sh)
export TARSK_LOG="${TARSK_LOG:-error}"
exec scripts/bench --benchmark_filter='^BM_Gateway(TlsUpstream|Http2Throttled)' "$@"
