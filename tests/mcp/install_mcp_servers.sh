#!/usr/bin/env bash
# Installs the MCP servers the tests and the benchmark run as real peers
# (server-everything, server-filesystem, and the SDK whose client the
# benchmark compares against) into .cache/mcp-node (git-ignored). Prints the
# folder whose node_modules holds them.
set -euo pipefail
exec "$(dirname "$0")/../../scripts/npm_install" .cache/mcp-node \
  "@modelcontextprotocol/server-everything@2026.8.31" \
  "@modelcontextprotocol/server-filesystem@2026.8.31" \
  "@modelcontextprotocol/sdk@1.32.2"
