/*
 * Turns the JSON answers of four web-search services into typed records, and those into one common
 * list of hits. Constant tables describe each answer from the inside out: one hit, then the list
 * of hits, then the envelope around it. The public readers hand the body and the outermost table
 * to one shared helper, which parses the text and then fills the record. Conversion is a separate
 * step that takes only the hit list, so the caller unwraps the envelope in between.
 */
#include "core/search/search_records.hpp"

#include <nlohmann/json.hpp>

#include <utility>

#include "base/json/parse.hpp"
#include "base/json/read.hpp"
#include "base/json/record_table.hpp"
#include "base/result.hpp"

namespace tarsk::core {
namespace {

namespace json = base::json;
using json::Json;
using json::member;
using json::nested;
using json::ReadResult;

constexpr auto kOptText = json::read_optional_string;

// Keep the members in the order of the struct's fields: a record may also arrive as an array of
// its values, and then position alone decides which field a value fills.
constexpr auto kTavilyResult = json::record_table<TavilyResult>(
    "TavilyResult", {
                        member<&TavilyResult::title, kOptText>({"title"}),
                        member<&TavilyResult::content, kOptText>({"content"}),
                        member<&TavilyResult::url, kOptText>({"url"}),
                    });
// A named function, because `member` takes its reader as a template argument. One element of the
// wrong kind fails the whole list: `[1]` yields an error, not an empty result.
ReadResult<std::vector<TavilyResult>> read_tavily_results(const Json& v) {
  return json::read_list(v, [](const Json& e) { return kTavilyResult.read(e); });
}
// The `true` marks the key as required, so `{}` is refused. The reader is not wrapped in
// `read_nullable`, so `null` is refused as well.
constexpr auto kTavilyResponse = json::record_table<TavilyResponse>(
    "TavilyResponse", {member<&TavilyResponse::results, read_tavily_results>({"results", true})});

constexpr auto kExaResult = json::record_table<ExaResult>(
    "ExaResult",
    {
        member<&ExaResult::title, kOptText>({"title"}),
        member<&ExaResult::url, kOptText>({"url"}),
        member<&ExaResult::text, kOptText>({"text"}),
        member<&ExaResult::summary, kOptText>({"summary"}),
        member<&ExaResult::highlights, json::read_optional_string_list>({"highlights"}),
    });
ReadResult<std::vector<ExaResult>> read_exa_results(const Json& v) {
  return json::read_list(v, [](const Json& e) { return kExaResult.read(e); });
}
constexpr auto kExaResponse = json::record_table<ExaResponse>(
    "ExaResponse", {member<&ExaResponse::results, read_exa_results>({"results", true})});

constexpr auto kZhipuResult = json::record_table<ZhipuResult>(
    "ZhipuResult", {
                       member<&ZhipuResult::title, kOptText>({"title"}),
                       member<&ZhipuResult::content, kOptText>({"content"}),
                       member<&ZhipuResult::link, kOptText>({"link"}),
                   });
ReadResult<std::vector<ZhipuResult>> read_zhipu_results(const Json& v) {
  return json::read_list(v, [](const Json& e) { return kZhipuResult.read(e); });
}
// Here the list may be missing or null, and both leave `search_result` absent. An empty array, by
// contrast, gives a present but empty list.
constexpr auto kZhipuResponse = json::record_table<ZhipuResponse>(
    "ZhipuResponse",
    {member<&ZhipuResponse::search_result, json::read_nullable<read_zhipu_results>>(
        {"search_result"})});

constexpr auto kBochaWebResult = json::record_table<BochaWebResult>(
    "BochaWebResult", {
                          member<&BochaWebResult::name, kOptText>({"name"}),
                          member<&BochaWebResult::url, kOptText>({"url"}),
                          member<&BochaWebResult::snippet, kOptText>({"snippet"}),
                          member<&BochaWebResult::summary, kOptText>({"summary"}),
                      });
ReadResult<std::vector<BochaWebResult>> read_bocha_results(const Json& v) {
  return json::read_list(v, [](const Json& e) { return kBochaWebResult.read(e); });
}
constexpr auto kBochaWebPages = json::record_table<BochaWebPages>(
    "BochaWebPages",
    {member<&BochaWebPages::value, json::read_nullable<read_bocha_results>>({"value"})});
// `nested` reads the member through another record's table, so that table has to be defined first.
// A wrong kind is reported under the inner record's name, as in `expected struct BochaData`.
constexpr auto kBochaData = json::record_table<BochaData>(
    "BochaData", {nested<&BochaData::web_pages, kBochaWebPages>({"webPages"})});
constexpr auto kBochaResponse = json::record_table<BochaResponse>(
    "BochaResponse", {
                         member<&BochaResponse::code, json::read_optional_i32>({"code"}),
                         member<&BochaResponse::msg, kOptText>({"msg"}),
                         nested<&BochaResponse::data, kBochaData>({"data"}),
                     });

// `Record` appears only in the return type and cannot be deduced, so callers name it. `TRY` leaves
// at once with the parse error, and the table sees only well-formed JSON.
template <typename Record, typename Table>
ReadResult<Record> read_body(std::string_view body, const Table& table) {
  const Json value = TRY(json::parse(body));
  return table.read(value);
}

// Shortens the list in place and leaves one of `n` or fewer items as it is. `resize` requires a
// default-constructible `T` even though it only shrinks here.
template <typename T>
std::vector<T> first_n(std::vector<T> items, std::size_t n) {
  if (items.size() > n) items.resize(n);
  return items;
}

// Moves the text out of the caller's optional, which stays engaged with a moved-from string. Call
// it once per item and do not read the title afterwards.
std::string title_or_default(std::optional<std::string>& title) {
  return title ? std::move(*title) : std::string("No title");
}

}  // namespace

ReadResult<TavilyResponse> read_tavily_response(std::string_view body) {
  return read_body<TavilyResponse>(body, kTavilyResponse);
}
ReadResult<ExaResponse> read_exa_response(std::string_view body) {
  return read_body<ExaResponse>(body, kExaResponse);
}
ReadResult<ZhipuResponse> read_zhipu_response(std::string_view body) {
  return read_body<ZhipuResponse>(body, kZhipuResponse);
}
ReadResult<BochaResponse> read_bocha_response(std::string_view body) {
  return read_body<BochaResponse>(body, kBochaResponse);
}

// The list returned by `first_n` lives until the loop ends, so `r` may refer to its elements and
// have its title moved out.
std::vector<SearchResult> tavily_to_search_results(std::vector<TavilyResult> results,
                                                   std::size_t n) {
  std::vector<SearchResult> out;
  for (auto& r : first_n(std::move(results), n))
    out.push_back({title_or_default(r.title), r.content.value_or(""), r.url.value_or("")});
  return out;
}

std::vector<SearchResult> zhipu_to_search_results(std::vector<ZhipuResult> results, std::size_t n) {
  std::vector<SearchResult> out;
  for (auto& r : first_n(std::move(results), n))
    out.push_back({title_or_default(r.title), r.content.value_or(""), r.link.value_or("")});
  return out;
}

std::vector<SearchResult> bocha_to_search_results(std::vector<BochaWebResult> results,
                                                  std::size_t n) {
  std::vector<SearchResult> out;
  for (auto& r : first_n(std::move(results), n)) {
    // Presence decides, not length: with summary `""` and snippet `P` the content is empty. The
    // snippet is used only when the summary is absent.
    std::string content = r.summary ? std::move(*r.summary) : r.snippet.value_or("");
    out.push_back({title_or_default(r.name), std::move(content), r.url.value_or("")});
  }
  return out;
}

std::vector<SearchResult> exa_to_search_results(std::vector<ExaResult> results, std::size_t n) {
  std::vector<SearchResult> out;
  for (auto& r : first_n(std::move(results), n)) {
    std::string content;
    // Only the list is tested for emptiness, not its texts. With summary `S`, highlights `{}` fall
    // through to `S`, while highlights `{""}` win and give empty content.
    if (r.highlights && !r.highlights->empty()) {
      for (std::size_t i = 0; i < r.highlights->size(); ++i) {
        // The separator goes before each piece but the first, so `a` and `b` give `a\n\nb` with
        // nothing trailing.
        if (i > 0) content += "\n\n";
        content += (*r.highlights)[i];
      }
    } else if (r.summary) {
      content = std::move(*r.summary);
    } else if (r.text) {
      content = std::move(*r.text);
    }
    out.push_back({title_or_default(r.title), std::move(content), r.url.value_or("")});
  }
  return out;
}

}  // namespace tarsk::core
