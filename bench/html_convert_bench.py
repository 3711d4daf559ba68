#!/usr/bin/env python3
"""Summary of bench/html_convert_bench.sh.

Converts the benchmark's 5 MB page with python3-html2text (best of three)
and prints, from the Google Benchmark JSON output, our two conversions
against it, and the unclosed-tag inputs' time per byte against the page's
(near 1 means linear time).
"""
import json
import sys
import time

import html2text


def main(page_path, results_path):
    with open(page_path, encoding="utf-8") as f:
        page = f.read()
    best = None
    for _ in range(3):
        start = time.perf_counter()
        html2text.html2text(page)
        elapsed = time.perf_counter() - start
        best = elapsed if best is None else min(best, elapsed)

    with open(results_path) as f:
        runs = json.load(f)["benchmarks"]
    per_byte = {}
    seconds = {}
    for run in runs:
        name = run["name"].removeprefix("BM_HtmlConvert_")
        seconds[name] = run["real_time"] / 1000.0  # reported in ms
        per_byte[name] = 1.0 / run["bytes_per_second"]

    print(f"5 MB page ({len(page.encode())} bytes)")
    print(f"  python3-html2text      {best * 1000:9.1f} ms")
    for name, label in (("TextPage", "html_to_text"), ("MarkdownPage", "html_to_markdown")):
        print(f"  {label:<22} {seconds[name] * 1000:9.1f} ms   "
              f"html2text / ours = {best / seconds[name]:.1f}")
    print("1 MB of unclosed tags, time per byte against the page's (near 1: linear)")
    for kind in ("Text", "Markdown"):
        for tag in ("UnclosedB", "UnclosedLi"):
            ratio = per_byte[kind + tag] / per_byte[kind + "Page"]
            print(f"  {kind:<8} {tag:<11} {ratio:6.2f}")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
