#!/usr/bin/env bash
# Installs the official model-service SDKs that the tests run as clients of
# the loopback fakes and of the gateway (@anthropic-ai/sdk, @google/genai,
# openai) into .cache/sdk-node
# (git-ignored). Prints the folder whose node_modules holds them.
set -euo pipefail
exec "$(dirname "$0")/../../scripts/npm_install" .cache/sdk-node \
  "@anthropic-ai/sdk@1.22.0" "@google/genai@2.32.0" "openai@6.49.0"
