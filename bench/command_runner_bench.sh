#!/usr/bin/env bash
# The command runner draining 1 GB of a child's output beside `cat` of the
# same file into /dev/null; prints both throughputs and their ratio. Extra
# arguments go to the benchmark program.
set -euo pipefail
cd "$(dirname "$0")/.."
mkdir -p .cache/bench
out=.cache/bench/command_runner.json

scripts/bench --benchmark_filter='^BM_CommandRunner_' \
  --benchmark_out="$out" --benchmark_out_format=json "$@"

python3 - "$out" <<'PY'
import json
import sys

runs = {r["name"].split("/")[0]: r for r in json.load(open(sys.argv[1]))["benchmarks"]}
runner = runs["BM_CommandRunner_Drain1GB"]["bytes_per_second"]
cat = runs["BM_CommandRunner_CatToDevNull1GB"]["bytes_per_second"]
print(f"runner drain  {runner / 2**20:9.1f} MiB/s")
print(f"cat > null    {cat / 2**20:9.1f} MiB/s")
print(f"runner / cat  {runner / cat:9.2f}")
PY
