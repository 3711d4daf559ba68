#!/usr/bin/env bash
# Installs s3rver, the S3 server the backup tests and the benchmark run as a
# real peer, into .cache/s3rver-node (git-ignored). Prints the folder whose
# node_modules holds it.
set -euo pipefail
exec "$(dirname "$0")/../../scripts/npm_install" .cache/s3rver-node "s3rver@3.7.1"
