#!/usr/bin/env bash
# Installs the official model-service SDKs that the tests run as clients of
# the loopback fakes (@anthropic-ai/sdk, @google/genai) into .cache/sdk-node
# (git-ignored). Prints the folder whose node_modules holds them.
set -euo pipefail
exec "$(dirname "$0")/../../scripts/npm_install" .cache/sdk-node \
  "@anthropic-ai/sdk@1.22.0" "@google/genai@2.32.0"
