#!/usr/bin/env bash
# The fetch tools' page conversions on a 5 MB page beside python3-html2text
# on the same page, and on 1 MB of unclosed tags as a ratio per byte to the
# page. Extra arguments go to the benchmark program.
set -euo pipefail
cd "$(dirname "$0")/.."

# Debian's package lives beside the system interpreter.
py=/usr/bin/python3
"$py" -c 'import html2text' 2>/dev/null || {
  echo "html_convert_bench: python3-html2text is required (scripts/setup)" >&2
  exit 1
}
mkdir -p .cache/bench
out=.cache/bench/html_convert.json
export TARSK_HTML_BENCH_PAGE=.cache/bench/html_convert_page.html

scripts/bench --benchmark_filter='^BM_HtmlConvert_' \
  --benchmark_out="$out" --benchmark_out_format=json "$@"

"$py" bench/html_convert_bench.py "$TARSK_HTML_BENCH_PAGE" "$out"
