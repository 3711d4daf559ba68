/*
 * Checks the search answer readers and the conversions to common hits on literal inputs, without a
 * network. One table runs bodies through all four readers and looks at success or a piece of the
 * error text. The other tests check that Bocha's nested envelope survives reading, which text a
 * hit takes when several are present, and how the list is cut to a given length.
 */
#include "core/search/search_records.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace tarsk::core {
namespace {

// Whether the body reads, and a piece of the error text when it does not.
std::string read_outcome(std::string_view service, std::string_view body) {
  // A generic lambda, since the four readers return results of different types that share only the
  // success test and the error message.
  const auto describe = [](const auto& result) -> std::string {
    return result ? std::string("ok") : result.error().message;
  };
  if (service == "tavily") return describe(read_tavily_response(body));
  if (service == "exa") return describe(read_exa_response(body));
  if (service == "zhipu") return describe(read_zhipu_response(body));
  // Names not matched above end here, so a misspelled service in a case would quietly test the
  // Bocha reader.
  return describe(read_bocha_response(body));
}

// In `[[{"title": "t"}]]` the outer array is the response given by position, its first value is
// the hit list, and the object is one hit. The Bocha code cases show that numbers are not
// converted: a string, a fraction and 4294967296, which is 2 to the power 32 and so too large for
// 32 bits, are all refused.
TEST(SearchRecords, ReadersFollowTheirShapes) {
  static const struct {
    const char* service;
    const char* body;
    const char* outcome;  // "ok" or a piece of the error
  } cases[] = {
      {"tavily", "{}", "missing field `results`"},
      {"tavily", R"({"results": null})", "expected a sequence"},
      {"tavily", R"({"results": []})", "ok"},
      {"tavily", R"({"results": [{}], "answer": "x", "query": "q"})", "ok"},
      {"tavily", R"({"results": [1]})", "expected struct TavilyResult"},
      {"tavily", R"([[{"title": "t"}]])", "ok"},
      {"tavily", R"({"results": []} x)", "parse error"},
      {"tavily", "<html>busy</html>", "parse error"},
      {"tavily", R"({"results": [], "results": []})", "duplicate field `results`"},
      {"exa", "{}", "missing field `results`"},
      {"exa", R"({"results": [{"highlights": null}]})", "ok"},
      {"exa", R"({"results": [{"highlights": [1]}]})", "expected a string"},
      {"exa", "7", "expected struct ExaResponse"},
      {"zhipu", "{}", "ok"},
      {"zhipu", R"({"search_result": null})", "ok"},
      {"zhipu", R"({"search_result": [{"link": 3}]})", "expected a string"},
      {"bocha", R"({"code": 200})", "ok"},
      {"bocha", R"({"code": 200, "data": {"webPages": null}})", "ok"},
      {"bocha", R"({"code": "200"})", "expected i32"},
      {"bocha", R"({"code": 200.5})", "expected i32"},
      {"bocha", R"({"code": 4294967296})", "expected i32"},
      {"bocha", R"({"data": {"webPages": {"value": [7]}}})", "expected struct BochaWebResult"},
      {"bocha", R"({"data": 1})", "expected struct BochaData"},
  };
  for (const auto& c : cases) {
    const std::string got = read_outcome(c.service, c.body);
    // Success is compared whole, because an error text could happen to contain `ok`. Errors are
    // searched for a piece, so the wording around it may change.
    if (std::string_view(c.outcome) == "ok")
      EXPECT_EQ(got, "ok") << c.service << " " << c.body;
    else
      EXPECT_NE(got.find(c.outcome), std::string::npos)
          << c.service << " " << c.body << ": " << got;
  }
}

TEST(SearchRecords, BochaKeepsItsEnvelope) {
  auto answer = read_bocha_response(
      R"({"code": 200, "msg": null, "data": {"webPages": {"value": [{"name": "N", "url": "U"}]}}})");
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->code, 200);
  EXPECT_FALSE(answer->msg);
  // Each level is an optional of its own. All three must be checked, from the outside in, before
  // the next line dereferences them.
  ASSERT_TRUE(answer->data && answer->data->web_pages && answer->data->web_pages->value);
  EXPECT_EQ(answer->data->web_pages->value->at(0).name, "N");
}

TEST(SearchRecords, ConversionsFillTitlesAndPickContent) {
  EXPECT_EQ(tavily_to_search_results({TavilyResult{}, {"", "c", "u"}}, 10),
            (std::vector<SearchResult>{{"No title", "", ""}, {"", "c", "u"}}));
  EXPECT_EQ(zhipu_to_search_results({{std::nullopt, "c", "L"}}, 10),
            (std::vector<SearchResult>{{"No title", "c", "L"}}));

  // The fields here are name, url, snippet, summary, while a converted hit is title, content, url:
  // `{"a", "u", "P", "S"}` becomes `{"a", "S", "u"}`. The third row has an empty summary, which
  // still beats the snippet.
  const std::vector<BochaWebResult> bocha = {
      {"a", "u", "P", "S"}, {"b", std::nullopt, "P", std::nullopt}, {"c", "u", "P", ""}, {}};
  EXPECT_EQ(bocha_to_search_results(bocha, 10),
            (std::vector<SearchResult>{
                {"a", "S", "u"}, {"b", "P", ""}, {"c", "", "u"}, {"No title", "", ""}}));

  using Strings = std::vector<std::string>;
  // Fields are title, url, text, summary, highlights. The rows walk down the order of preference:
  // filled highlights, an empty list that yields to the summary, text alone, a list holding one
  // empty string that still wins, and nothing at all.
  const std::vector<ExaResult> exa = {
      {"t", "u", "T", "S", Strings{"a", "b"}},
      {"t", "u", "T", "S", Strings{}},
      {"t", "u", "T", std::nullopt, std::nullopt},
      {"t", "u", "T", "S", Strings{""}},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  EXPECT_EQ(exa_to_search_results(exa, 10), (std::vector<SearchResult>{{"t", "a\n\nb", "u"},
                                                                       {"t", "S", "u"},
                                                                       {"t", "T", "u"},
                                                                       {"t", "", "u"},
                                                                       {"No title", "", ""}}));
}

TEST(SearchRecords, ConversionsKeepTheFirstN) {
  std::vector<TavilyResult> five;
  // Each title is its own index, so the comparison shows order as well as length.
  for (int i = 0; i < 5; ++i) five.push_back({std::to_string(i), "", ""});
  static const struct {
    std::size_t n;
    std::vector<std::string> titles;
  } cases[] = {{2, {"0", "1"}}, {0, {}}, {10, {"0", "1", "2", "3", "4"}}};
  for (const auto& c : cases) {
    std::vector<std::string> titles;
    // `five` is passed by value and therefore copied, which leaves it whole for the next case
    // although the conversion moves titles out.
    for (const auto& r : tavily_to_search_results(five, c.n)) titles.push_back(r.title);
    EXPECT_EQ(titles, c.titles) << c.n;
  }
}

}  // namespace
}  // namespace tarsk::core
