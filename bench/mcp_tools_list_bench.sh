#!/usr/bin/env bash
# tools/list round trips per second to server-everything over stdio and
# streamable HTTP: our MCP client beside the official TypeScript SDK's
# client, in interleaved rounds. Prints minimum and median of both sides and
# the ratios. Extra arguments go to the benchmark program.
set -euo pipefail
cd "$(dirname "$0")/.."

command -v node >/dev/null || { echo "mcp_tools_list_bench: node is required" >&2; exit 1; }
export TARSK_MCP_NODE_DIR=$(tests/mcp/install_mcp_servers.sh)
export TARSK_LOG="${TARSK_LOG:-warn}"
scripts/bench --benchmark_filter='^BM_McpToolsList_' "$@"
