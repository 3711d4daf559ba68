#pragma once

// WebSearch hands the query to the search provider its creator supplied
// and lays the hits out as a numbered list; without a provider every call
// answers the not-configured error result.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cadrel-kit/types/tool.hpp"

namespace cadrel {

struct WebSearchResult {
  std::string title;
  std::string url;
  std::string snippet;
};

// Called from any thread, possibly several calls at once.
using SearchProvider = std::function<std::expected<std::vector<WebSearchResult>, std::string>(
    const std::string& query, std::uint64_t max_results)>;

std::shared_ptr<Tool> make_web_search_tool(SearchProvider provider = {});

}  // namespace cadrel
