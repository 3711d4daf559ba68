/*
 * Checks the input, asks the provider given at construction for hits and turns the outcome into
 * text or an error for the caller. Bad input is reported before a missing provider, and only a
 * non-empty hit list reaches the formatting loop.
 */
#include "cadrel-kit/tools/websearch.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cadrel-kit/tools/tool_support.hpp"

namespace cadrel {

namespace {

class WebSearch final : public FixedTool {
 public:
  explicit WebSearch(SearchProvider provider)
      : FixedTool(
            "WebSearch", "Searches the web for information. Requires a configured search provider.",
            true, true,
            object_schema(
                {{"query", parameter("string", "The search query")},
                 {"max_results", parameter("number", "Maximum number of results (default 5)")}},
                {"query"})),
        provider_(std::move(provider)) {}

  ToolOutcome call(const Json& input, const ToolContext&) const override {
    auto query = string_field(input, "query");
    if (!query) return std::unexpected(ToolError::invalid_input("Missing 'query' field"));
    // An absent or unusable count becomes 5, while an explicit 0 is passed on as 0.
    const std::uint64_t max_results = count_field(input, "max_results").value_or(5);
    if (!provider_) {
      return ToolResult::error(
          "Web search is not configured. Provide a search function when creating the agent.");
    }
    // The limit is only handed to the provider. Hits are not cut here, so 7 hits returned for a
    // limit of 5 are all listed.
    auto hits = provider_(*query, max_results);
    if (!hits) return std::unexpected(ToolError::execution_failed(std::move(hits).error()));
    if (hits->empty()) return ToolResult::text("No results found.");
    std::string text;
    for (std::size_t i = 0; i < hits->size(); ++i) {
      const auto& hit = (*hits)[i];
      // The blank line goes before each entry but the first, so the text has no trailing
      // separator.
      if (i > 0) text += "\n\n";
      text += fmt::format("{}. **{}**\n   URL: {}\n   {}", i + 1, hit.title, hit.url, hit.snippet);
    }
    return ToolResult::text(std::move(text));
  }

 private:
  SearchProvider provider_;
};

}  // namespace

std::shared_ptr<Tool> make_web_search_tool(SearchProvider provider) {
  return std::make_shared<WebSearch>(std::move(provider));
}

}  // namespace cadrel
