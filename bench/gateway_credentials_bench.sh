#!/usr/bin/env bash
# Many credentials at one address (bench/gateway_credentials_bench.cpp): the
# gateway's rate at concurrency 64 with 2, 40 and 300 providers of distinct
# keys in front of one zero-delay upstream, over libcurl and over the
# engine's own connections, and the upstream connections made per answer.
# TARSK_GATEWAY_RATE_ROUNDS sets the rounds (5). Extra arguments go to the
# benchmark program.
set -euo pipefail
cd "$(dirname "$0")/.."

command -v node >/dev/null || { echo "gateway_credentials_bench: node is required" >&2; exit 1; }
export TARSK_LOG="${TARSK_LOG:-error}"
exec scripts/bench --benchmark_filter='^BM_GatewayCredentials/' "$@"
