#!/usr/bin/env bash
# Installs the coding CLIs that Quick Connect points at the gateway into
# .cache/coding-cli-node (git-ignored): Claude Code, Codex, Gemini CLI and
# OpenCode. The install probe asks the real Gemini CLI for its version; the
# end-to-end tests run each CLI against the gateway with the files Tarsk
# wrote. Prints the folder whose node_modules holds them.
set -euo pipefail
exec "$(dirname "$0")/../../scripts/npm_install" .cache/coding-cli-node \
  "@google/gemini-cli@0.72.0" "@anthropic-ai/claude-code@2.1.358" "@openai/codex@0.177.3" \
  "opencode-ai@1.19.5"
