/*
 * Drives the tool through a bench that renders each outcome as one string, so the expected texts
 * show the prefix that tells an error result from invalid input and from a failed execution. A
 * fake provider picks its answer by query and records the limit it was given.
 */
#include "cadrel-kit/tools/websearch.hpp"

#include <gtest/gtest.h>

#include "cadrel-kit/testing/tool_bench.hpp"

namespace cadrel {
namespace {

TEST(WebSearch, WithoutProviderEveryQueryIsTheNotConfiguredError) {
  testing::ToolBench bench({make_web_search_tool()});
  EXPECT_EQ(bench.answer("WebSearch", R"({"query":"x"})"),
            "[error] Web search is not configured. Provide a search function when creating the "
            "agent.");
  // The query is checked before the provider, so a non-string query counts as missing even when
  // nothing is configured.
  EXPECT_EQ(bench.answer("WebSearch", R"({"query":3})"), "Invalid input: Missing 'query' field");
}

TEST(WebSearch, NumberedHitsAndTheLimitPassedOn) {
  std::uint64_t asked = 0;
  testing::ToolBench bench({make_web_search_tool(
      [&](const std::string& query,
          std::uint64_t max) -> std::expected<std::vector<WebSearchResult>, std::string> {
        asked = max;
        if (query == "none") return std::vector<WebSearchResult>{};
        if (query == "down") return std::unexpected("quota used up");
        return std::vector<WebSearchResult>{{"A", "https://a.example", "first"},
                                            {"B", "https://b.example", ""},
                                            {"C", "https://c.example", "third"}};
      })});
  // A fraction, a negative number and a string all fall back to 5, but 0 is a valid count and
  // stays 0.
  static const struct {
    const char* input;
    std::uint64_t asked;
  } limits[] = {{R"({"query":"q","max_results":3})", 3},
                {R"({"query":"q","max_results":3.5})", 5},
                {R"({"query":"q","max_results":-2})", 5},
                {R"({"query":"q","max_results":"2"})", 5},
                {R"({"query":"q","max_results":0})", 0}};
  for (const auto& l : limits) {
    // All three hits appear even for limit 0, and the empty snippet of B still leaves its indented
    // line.
    EXPECT_EQ(bench.answer("WebSearch", l.input),
              "1. **A**\n   URL: https://a.example\n   first\n\n"
              "2. **B**\n   URL: https://b.example\n   \n\n"
              "3. **C**\n   URL: https://c.example\n   third");
    EXPECT_EQ(asked, l.asked) << l.input;
  }
  EXPECT_EQ(bench.answer("WebSearch", R"({"query":"none"})"), "No results found.");
  EXPECT_EQ(bench.answer("WebSearch", R"({"query":"down"})"),
            "Tool execution failed: quota used up");
}

}  // namespace
}  // namespace cadrel
