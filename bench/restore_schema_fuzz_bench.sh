#!/usr/bin/env bash
# One more input of the restore_schema fuzz target, each SQL input of its
# corpus, beside python3's sqlite3 doing that input's database work. Builds
# the replay program beside the benchmarks first. Extra arguments go to the
# benchmark program.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup --tests
scripts/build --release tarsk_fuzz
exec scripts/bench --benchmark_filter='^BM_RestoreSchemaFuzzInput/' "$@"
