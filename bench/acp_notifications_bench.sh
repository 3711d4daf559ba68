#!/usr/bin/env bash
# 100,000 session/update lines from a scripted writer through our ACP
# connection into the notification queue, beside the ACP SDK's own client()
# reading the same stream, in alternating rounds. Prints both throughputs and
# the ratio (ours_vs_sdk above 1: ours is faster). Extra arguments go to the
# benchmark program; ACP_BENCH_FILTER chooses another ACP benchmark (the
# session benchmark's script sets it).
set -euo pipefail
cd "$(dirname "$0")/.."

command -v node >/dev/null || { echo "acp_notifications_bench: node is required" >&2; exit 1; }
export TARSK_ACP_SDK_DIR="$(tests/acp/install_acp_sdk.sh)/node_modules/@agentclientprotocol/sdk"
export TARSK_LOG="${TARSK_LOG:-warn}"
scripts/bench --benchmark_filter="${ACP_BENCH_FILTER:-^BM_AcpNotifications_}" "$@"
