#pragma once

// The answers of the four web-search services and their conversion into one
// result shape.
//
// Readers take the whole body text: exactly one JSON value (white space
// around it allowed), each record an object or an array of its values in
// field order, unknown keys skipped, a listed key given twice or of the
// wrong kind refused, null for an optional key meaning absent. Errors name
// the record as "struct TavilyResponse", "struct ExaResult", …

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/error.hpp"

namespace tarsk::core {

struct TavilyResult {
  std::optional<std::string> title;
  std::optional<std::string> content;
  std::optional<std::string> url;
};
struct TavilyResponse {
  std::vector<TavilyResult> results;  // required
};

struct ExaResult {
  std::optional<std::string> title;
  std::optional<std::string> url;
  std::optional<std::string> text;
  std::optional<std::string> summary;
  std::optional<std::vector<std::string>> highlights;
};
struct ExaResponse {
  std::vector<ExaResult> results;  // required
};

struct ZhipuResult {
  std::optional<std::string> title;
  std::optional<std::string> content;
  std::optional<std::string> link;
};
struct ZhipuResponse {
  std::optional<std::vector<ZhipuResult>> search_result;
};

struct BochaWebResult {
  std::optional<std::string> name;
  std::optional<std::string> url;
  std::optional<std::string> snippet;
  std::optional<std::string> summary;
};
struct BochaWebPages {
  std::optional<std::vector<BochaWebResult>> value;
};
struct BochaData {
  std::optional<BochaWebPages> web_pages;  // "webPages"
};
struct BochaResponse {
  std::optional<std::int32_t> code;
  std::optional<std::string> msg;
  std::optional<BochaData> data;
};

base::json::ReadResult<TavilyResponse> read_tavily_response(std::string_view body);
base::json::ReadResult<ExaResponse> read_exa_response(std::string_view body);
base::json::ReadResult<ZhipuResponse> read_zhipu_response(std::string_view body);
base::json::ReadResult<BochaResponse> read_bocha_response(std::string_view body);

// One search hit whatever the service: no field is ever absent.
struct SearchResult {
  std::string title;    // "No title" when the service gave none
  std::string content;  // empty when none
  std::string url;      // empty when none

  bool operator==(const SearchResult&) const = default;
};

// Each keeps the first `n` entries in order and converts them; a present
// but empty text is used as it is. Bocha prefers the summary to the
// snippet; Exa prefers non-empty highlights (joined by a blank line) to the
// summary and the summary to the text.
std::vector<SearchResult> tavily_to_search_results(std::vector<TavilyResult> results,
                                                   std::size_t n);
std::vector<SearchResult> zhipu_to_search_results(std::vector<ZhipuResult> results, std::size_t n);
std::vector<SearchResult> bocha_to_search_results(std::vector<BochaWebResult> results,
                                                  std::size_t n);
std::vector<SearchResult> exa_to_search_results(std::vector<ExaResult> results, std::size_t n);

}  // namespace tarsk::core
