#!/usr/bin/env bash
# Installs the Agent Client Protocol SDK that the ACP client's tests run as a
# real agent peer (a scripted agent on its `agent()` builder, whose schemas vet
# what we send and answer), and that the notification benchmark compares
# against, into .cache/acp-node (git-ignored). Prints the folder whose
# node_modules holds it.
set -euo pipefail
exec "$(dirname "$0")/../../scripts/npm_install" .cache/acp-node \
  "@agentclientprotocol/sdk@2.12.1" \
  "zod@4.6.7"
