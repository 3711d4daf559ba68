#!/usr/bin/env bash
# unified_diff of two 5,000-line files with 200 changes beside GNU `diff -u`,
# and the Read tool on a 50 MB file beside `cat -n > /dev/null`; prints both
# ratios (ours / theirs in time). Extra arguments go to the benchmark.
set -euo pipefail
cd "$(dirname "$0")/.."
mkdir -p .cache/bench/file_tools
out=.cache/bench/file_tools.json
export TARSK_FILE_BENCH_DIR=.cache/bench/file_tools

scripts/bench --benchmark_filter='^BM_FileTools_' \
  --benchmark_out="$out" --benchmark_out_format=json "$@"

best_of_five() {
  python3 - "$@" <<'PY'
import subprocess, sys, time
best = None
for _ in range(5):
    start = time.perf_counter()
    subprocess.run(sys.argv[1], shell=True, check=False)
    elapsed = time.perf_counter() - start
    best = elapsed if best is None else min(best, elapsed)
print(best)
PY
}
diff_s=$(best_of_five "diff -u $TARSK_FILE_BENCH_DIR/diff_old.txt $TARSK_FILE_BENCH_DIR/diff_new.txt > /dev/null")
cat_s=$(best_of_five "cat -n $TARSK_FILE_BENCH_DIR/read_50mb.txt > /dev/null")

python3 - "$out" "$diff_s" "$cat_s" <<'PY'
import json, sys
runs = {r["name"].split("/")[0]: r["real_time"] / 1000.0 for r in json.load(open(sys.argv[1]))["benchmarks"]}
diff_s, cat_s = float(sys.argv[2]), float(sys.argv[3])
ours_diff = runs["BM_FileTools_UnifiedDiff5000"]
ours_read = runs["BM_FileTools_Read50MB"]
print(f"unified_diff  {ours_diff * 1000:8.1f} ms   diff -u  {diff_s * 1000:8.1f} ms   ratio {ours_diff / diff_s:6.2f}")
print(f"Read 50 MB    {ours_read * 1000:8.1f} ms   cat -n   {cat_s * 1000:8.1f} ms   ratio {ours_read / cat_s:6.2f}")
PY
