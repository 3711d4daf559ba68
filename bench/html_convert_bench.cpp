// The page conversions of the fetch tools: a 5 MB page, and 1 MB of
// unclosed <b> and <li tags, which a backtracking pattern engine turns
// quadratic. bench/html_convert_bench.sh runs it beside python3-html2text on
// the same page and prints the ratios.
//
//   TARSK_HTML_BENCH_PAGE  when set, the 5 MB page is written there too
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "core/builtin_tools/html_text.hpp"

namespace {

namespace tools = tarsk::core::builtin_tools;

constexpr std::size_t kPageBytes = 5 * 1024 * 1024;
constexpr std::size_t kHostileBytes = 1024 * 1024;

// A documentation-like page: head with scripts and styles, navigation,
// sections with headings, paragraphs with links, emphasis and references,
// lists, code blocks and tables, repeated to the size.
std::string make_page() {
  std::string page =
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Manual</title>"
      "<link rel=\"stylesheet\" href=\"s.css\"><style>body{margin:0}</style>"
      "<script>var x = 1 < 2;</script></head><body><header><h1>Manual</h1></header>"
      "<nav><ul><li><a href=\"#a\">A</a></li><li><a href=\"#b\">B</a></li></ul></nav>\n";
  for (int section = 0; page.size() < kPageBytes; ++section) {
    const std::string n = std::to_string(section);
    page += "<section id=\"s" + n + "\"><h2 class=\"title\">Section " + n +
            " &mdash; <em>options</em></h2>\n<p>The <b>option</b> <code>--level=" + n +
            "</code> sets the level; see <a href=\"/doc/" + n +
            ".html\" title=\"more\">the <strong>reference</strong></a> &amp; the "
            "<i>notes</i>.<br>Values &lt; 10 are kept &#8212; others&nbsp;are cut.</p>\n"
            "<ul>\n<li>first item with <a href='/x'>a link</a></li>\n"
            "<li class=\"odd\">second item <img src=\"/img/" +
            n +
            ".png\" alt=\"icon\"></li>\n"
            "</ul>\n<pre><code>level = " +
            n +
            "\nprint(level)\n</code></pre>\n"
            "<table><tr><td>key</td><td>value &#x41;</td></tr></table>\n"
            "<div class=\"note\"><p>Note: &quot;quoted&quot; text, caf&eacute;.</p></div><hr>\n"
            "<script>track(" +
            n + ");</script></section>\n";
  }
  page += "<footer>end</footer></body></html>\n";
  return page;
}

const std::string& page() {
  static const std::string text = [] {
    std::string made = make_page();
    if (const char* path = std::getenv("TARSK_HTML_BENCH_PAGE"))
      std::ofstream(path, std::ios::binary) << made;
    return made;
  }();
  return text;
}

std::string repeated(std::string_view unit, std::size_t bytes) {
  std::string text;
  text.reserve(bytes + unit.size());
  while (text.size() < bytes) text += unit;
  return text;
}

template <typename Convert>
void run(benchmark::State& state, const std::string& input, Convert convert) {
  for (auto _ : state) benchmark::DoNotOptimize(convert(input));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}

void BM_HtmlConvert_TextPage(benchmark::State& state) { run(state, page(), tools::html_to_text); }
void BM_HtmlConvert_MarkdownPage(benchmark::State& state) {
  run(state, page(), tools::html_to_markdown);
}
void BM_HtmlConvert_TextUnclosedB(benchmark::State& state) {
  run(state, repeated("<b>x", kHostileBytes), tools::html_to_text);
}
void BM_HtmlConvert_MarkdownUnclosedB(benchmark::State& state) {
  run(state, repeated("<b>x", kHostileBytes), tools::html_to_markdown);
}
void BM_HtmlConvert_TextUnclosedLi(benchmark::State& state) {
  run(state, repeated("<li ", kHostileBytes), tools::html_to_text);
}
void BM_HtmlConvert_MarkdownUnclosedLi(benchmark::State& state) {
  run(state, repeated("<li ", kHostileBytes), tools::html_to_markdown);
}

BENCHMARK(BM_HtmlConvert_TextPage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HtmlConvert_MarkdownPage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HtmlConvert_TextUnclosedB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HtmlConvert_MarkdownUnclosedB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HtmlConvert_TextUnclosedLi)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HtmlConvert_MarkdownUnclosedLi)->Unit(benchmark::kMillisecond);

}  // namespace
