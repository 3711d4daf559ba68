#!/usr/bin/env bash
# tools/list round trips per second to server-everything over stdio and
# streamable HTTP: our MCP client against the official TypeScript SDK's
# client on the same server. Prints both sides and the ratios. Extra
# arguments go to the benchmark program.
set -euo pipefail
cd "$(dirname "$0")/.."

command -v node >/dev/null || { echo "mcp_tools_list_bench: node is required" >&2; exit 1; }
export TARSK_MCP_NODE_DIR=$(tests/mcp/install_mcp_servers.sh)
export TARSK_LOG="${TARSK_LOG:-warn}"
mkdir -p .cache/bench
out=.cache/bench/mcp_tools_list.json

scripts/bench --benchmark_filter='^BM_McpToolsList_' \
  --benchmark_out="$out" --benchmark_out_format=json "$@"

node bench/mcp_sdk_tools_list.cjs summary "$out"
