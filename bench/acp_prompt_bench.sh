#!/usr/bin/env bash
# A prompt turn of 20,000 text chunks and 500 tool calls from the scripted
# agent through the real program to its bridge's event stream (the delay
# from the agent's write of each chunk to its acp-stream-text event, p50 and
# p99), beside the ACP SDK's own client() reading the same agent; and the
# event forwarder's time per tool call as the transcript grows. Extra
# arguments go to the benchmark program.
set -euo pipefail
cd "$(dirname "$0")/.."
ACP_BENCH_FILTER='^BM_AcpPrompt' exec bench/acp_notifications_bench.sh "$@"
