// The page-text helpers as tables, and their linear time on hostile input.

#include "core/builtin_tools/html_text.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/unicode.hpp"

namespace tarsk::core::builtin_tools {
namespace {

TEST(RemoveTagBlocks, RemovesWholeBlocksOnly) {
  struct Case {
    std::string name, text, expected;
  } cases[] = {
      {"script", "a<SCRIPT>x</ScRiPt>b", "ab"},
      {"script", "a<script type=x>1</script>b<script>2</script>c", "abc"},
      {"script", "a<script>x</script >b", "a<script>x</script >b"},  // not the exact form
      {"script", "a<script>x", "a<script>x"},
      {"script", "a<script>1</script>b<script>2", "ab<script>2"},
      {"nav", "a<navbar>x</nav>b", "a<navbar>x</nav>b"},  // a longer name is not nav
      {"nav", "a<nav/>x</nav>b", "ab"},
      {"nav", "a<nav\n>x</nav>b", "ab"},
      {"nav", "a<nav", "a<nav"},
      {"nav", "<nav><nav>x</nav>y</nav>z", "y</nav>z"},  // nested: the first close ends it
      // A cut that joins text into a new opening removes that block too.
      {"nav", "<<nav>x</nav>nav>y</nav>z", "z"},
      {"style", "", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(remove_tag_blocks(c.text, c.name), c.expected) << c.name << ": " << c.text;
}

TEST(StripHtmlTags, RemovesEveryTag) {
  struct Case {
    std::string text, expected;
  } cases[] = {
      {"<p class=\"a\">x</p>", "x"},
      {"a<>b", "a<>b"},
      {"a<b\nc>d", "ad"},
      {"a<<b>c", "ac"},
      {"a < b", "a < b"},
      {"x<y", "x<y"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_html_tags(c.text), c.expected) << c.text;
}

TEST(DecodeHtmlEntities, NamedThenDecimalThenHexadecimal) {
  struct Case {
    std::string text, expected;
  } cases[] = {
      {"&lt;b&gt; &quot;q&quot; &#39;&apos;&#x27; &#x2F; &nbsp;", "<b> \"q\" ''' /  "},
      {"&mdash;&ndash;&laquo;&raquo;&bull;&hellip;&copy;&reg;&trade;",
       "\u2014\u2013\u00AB\u00BB\u2022\u2026\u00A9\u00AE\u2122"},
      {"&amp;lt;", "<"},
      {"&AMP; &eacute; &euro;", "&AMP; &eacute; &euro;"},
      {"&#128512;", "\U0001F600"},
      {"&#X41;&#x6a;", "Aj"},
      {"a&#55296;b&#x110000;c&#4294967296;d&#4294967295;e", "abcde"},
      {"&#\u0664\u0661;", ""},  // Arabic-Indic digits match but are not 0 to 9
      {"&#65 &#;&#x;&#xg;", "&#65 &#;&#x;&#xg;"},
      {"&#38;#65;", "&#65;"},  // replaced text is not searched again
      {"&#38;#x41;", "A"},     // but the next pass sees it
  };
  for (const auto& c : cases) EXPECT_EQ(decode_html_entities(c.text), c.expected) << c.text;
}

TEST(NormalizeWhitespace, AtMostOneEmptyLineAndSingleBlanks) {
  struct Case {
    std::string text, expected;
  } cases[] = {
      {"  a\t\tb  ", "a b"},
      {"a\n\n\n\nb", "a\n\nb"},
      {"a\n \n \nb", "a\n\n\nb"},  // a blank between line feeds resets their count
      {"a\r\nb", "a\nb"},
      {"a \nb", "a \nb"},
      {"a\u00A0\u3000b", "a b"},
      {"\n\u2028x\u2029\n", "x"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_whitespace(c.text), c.expected) << c.text;
}

TEST(HtmlToText, ReadableTextWithBreaksAndBullets) {
  struct Case {
    std::string html, expected;
  } cases[] = {
      {"<html><head><title>T</title><link rel=x><SCRIPT>bad()</sCrIpT></head>"
       "<body><header>top</header><nav>menu</nav><p>One &amp; two</p><div>Three</div>"
       "<footer>bottom</footer></body></html>",
       "T\nOne & two\n\nThree"},
      {"<ul><li>one</li><li class=\"x\">two</li></ul>", "\u2022 one\n\u2022 two"},
      {"a<br>b<BR/>c<br \t/>d<hr>e", "a\nb\nc\nd\n---\ne"},
      {"<script>x</script >y", "xy"},  // not removed as a block; the tags go later
      {"&lt;b&gt;bold&lt;/b&gt;", "<b>bold</b>"},
      // Whole tag names only: param, picture and link are not p and li.
      {"a<param name=x>b<picture>c</picture><link>d", "abcd"},
      {"<p\ndata-x=\"1\">a</p >b", "a\nb"},
      {"x<p", "x<p"},
      {"{\"json\": [1, 2]}", "{\"json\": [1, 2]}"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(html_to_text(c.html), c.expected) << c.html;
}

TEST(HtmlToMarkdown, HeadingsLinksImagesEmphasisCodeAndLists) {
  struct Case {
    std::string html, expected;
  } cases[] = {
      {"<SCRIPT>bad()</sCrIpT><header>Top</header><nav>menu</nav>text<footer>f</footer>",
       "Toptext"},
      {"before<h2 class=\"t\">Hello <em>World</em></h2>after", "before\n\n## Hello World\n\nafter"},
      {"<H1>A</h1><h6>\n F \n</H6>", "# A\n\n###### F"},
      {"<a href=\"/x\"><b>Open</b></a>", "[Open](/x)"},
      {"<a href=\"u\"><img src=\"i.png\"></a>", "[](u)"},
      {"<img src=\"a.png\" alt=\"A\"> <img src=a.png>", "![image](a.png)"},
      {"<IMG\nSRC = 'b.png' />", "![image](b.png)"},
      // The last href of the tag is the one taken; either quote closes it.
      {"<a data-href=\"1\" href=\"2\">t</a>", "[t](2)"},
      {"<a href=\"u'>t</a>", "[t](u)"},
      {"<a href=\"u\">no end", "no end"},
      // An address never runs past the tag's ">".
      {"<a href=\"x>y\">t</a>", "y\">t"},
      {"<a title=\"q\" href=\"\">t</a>", "t"},
      {"<pre><code>x</code></pre>", "```\n`x`\n```"},
      {"<code> a </code>", "` a `"},
      {"<b> <i>x</i> </b>", "***x***"},
      {"<strong>a<b>b</strong>c</b>", "**ab**c"},
      {"<ul><li>one</li><li class=\"x\">two</li></ul>", "- one\n- two"},
      {"<dt>a</dt><dd>b</dd><p>c</p>d<br/>e<hr>f", "ab\nc\nd\ne\n---\nf"},
      {"&lt;b&gt;bold&lt;/b&gt;", "<b>bold</b>"},
      // Whole tag names only: body opens no bold, input and embed no
      // italics, link no list item.
      {"<body>a<link rel=x><input>b<embed>c</b>d</em>e</body>", "abcde"},
      {"{\"json\": [1, 2]}", "{\"json\": [1, 2]}"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(html_to_markdown(c.html), c.expected) << c.html;
}

// Real pages: the HTML documentation Debian packages install.
TEST(HtmlConversions, InstalledDocumentationPages) {
  namespace fs = std::filesystem;
  std::error_code error;
  int pages = 0;
  for (fs::recursive_directory_iterator it("/usr/share/doc", error), end; !error && it != end;
       it.increment(error)) {
    if (pages == 100) break;
    if (it->path().extension() != ".html" || !it->is_regular_file()) continue;
    std::ifstream file(it->path(), std::ios::binary);
    std::stringstream page;
    page << file.rdbuf();
    if (!base::unicode::validate_utf8(page.str())) continue;
    EXPECT_TRUE(base::unicode::validate_utf8(html_to_text(page.str()))) << it->path();
    EXPECT_TRUE(base::unicode::validate_utf8(html_to_markdown(page.str()))) << it->path();
    ++pages;
  }
  if (pages == 0) GTEST_SKIP() << "no HTML documentation installed";
}

TEST(HtmlText, HostileInputStaysLinear) {
  // Quadratic work on these would take minutes; linear work takes
  // milliseconds. The test asserts only the outputs.
  std::string unclosed;
  for (int i = 0; i < 200000; ++i) unclosed += "<script>";
  EXPECT_EQ(remove_tag_blocks(unclosed, "script"), unclosed);
  std::string blocks;
  for (int i = 0; i < 200000; ++i) blocks += "<nav>x</nav>";
  EXPECT_EQ(remove_tag_blocks(blocks + "end", "nav"), "end");
  EXPECT_EQ(strip_html_tags(std::string(1000000, '<')), std::string(1000000, '<'));
  std::string refs;
  for (int i = 0; i < 200000; ++i) refs += "&#";
  EXPECT_EQ(decode_html_entities(refs), refs);
  std::string items;
  for (int i = 0; i < 200000; ++i) items += "<li <p ";
  EXPECT_EQ(html_to_text(items), normalize_whitespace(items));
  EXPECT_EQ(html_to_markdown(items), normalize_whitespace(items));
  // Openings without a close, and links whose values never close.
  std::string open_tags;
  for (int i = 0; i < 100000; ++i) open_tags += "<b><h1 x><a href=\"u\"><code>";
  EXPECT_EQ(html_to_markdown(open_tags), "");
  std::string attributes = "<a href='";
  for (int i = 0; i < 200000; ++i) attributes += " href = x href=";
  attributes += ">t</a>";
  EXPECT_EQ(html_to_markdown(attributes), "t");
}

}  // namespace
}  // namespace tarsk::core::builtin_tools
