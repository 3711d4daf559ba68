#!/usr/bin/env bash
# A prompt turn of 20,000 text chunks and 500 tool calls from the scripted
# agent through the real program to its bridge's event stream (the delay
# from the agent's write of each chunk to its acp-stream-text event, p50 and
# p99), beside the ACP SDK's own client() reading the same agent; the event
# forwarder's time per tool call with an empty, a 4 MiB and a 16 MiB
# transcript; turns of 20,000 and 60,000 tool calls (time per call); and a
# 100 MiB flood of text (memory growth beside the turn's bound). Extra
# arguments go to the benchmark program.
set -euo pipefail
cd "$(dirname "$0")/.."
ACP_BENCH_FILTER='^BM_AcpPrompt' exec bench/acp_notifications_bench.sh "$@"
