#!/usr/bin/env bash
# Installs Gemini CLI (@google/gemini-cli) into .cache/coding-cli-node
# (git-ignored) for the install-probe test that asks the real program for its
# version. Prints the folder whose node_modules holds it.
set -euo pipefail
exec "$(dirname "$0")/../../scripts/npm_install" .cache/coding-cli-node "@google/gemini-cli@0.72.0"
