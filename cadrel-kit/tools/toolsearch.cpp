/*
 * Answers queries about a list of tools with a Markdown block for each match. A query is either a
 * list of exact names or a set of keywords, and both paths return pointers into the catalogue,
 * which the call then cuts to the limit and prints. The catalogue sits behind a shared mutex that
 * is held for as long as those pointers are in use. It is a snapshot: refresh_tool_search builds a
 * new tool from the map, so it has to run again after later registrations.
 */
#include "cadrel-kit/tools/toolsearch.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "base/unicode.hpp"
#include "cadrel-kit/tools/tool_support.hpp"

namespace cadrel {

namespace {

namespace unicode = tarsk::base::unicode;

constexpr std::string_view kSelectPrefix = "select:";
constexpr std::uint64_t kDefaultSearchLimit = 5;

struct ToolCatalog {
  std::shared_mutex mutex;
  std::vector<ToolSearchEntry> entries;
};

// Words of the text split at runs of Unicode white space.
std::vector<std::string> keywords_of(std::string_view text) {
  std::vector<std::string> words;
  std::string current;
  for (std::size_t i = 0; i < text.size();) {
    const auto decoded = unicode::decode_utf8(text, i);
    if (decoded.valid() && unicode::is_white_space(decoded.code_point)) {
      // The moved-from string has no promised content, so the clear below is what makes it a fresh
      // word.
      if (!current.empty()) words.push_back(std::move(current));
      current.clear();
    } else {
      // Bytes that do not decode stay in the word as they are and do not split it.
      current.append(text.substr(i, decoded.length));
    }
    i += decoded.length;
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

std::vector<const ToolSearchEntry*> select_exact(const std::vector<ToolSearchEntry>& entries,
                                                 std::string_view names) {
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0;;) {
    const auto comma = names.find(',', start);
    // On the last piece `comma` is npos, and substr clamps the oversized length to the end. White
    // space around names is trimmed, so "read, edit" works.
    pieces.push_back(unicode::trim_white_space(names.substr(start, comma - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  std::vector<const ToolSearchEntry*> matches;
  // Looping over entries rather than pieces gives catalogue order and lists a tool once even when
  // the query names it twice.
  for (const auto& entry : entries) {
    if (std::any_of(pieces.begin(), pieces.end(), [&](std::string_view piece) {
          return unicode::equals_ignoring_ascii_case(entry.name, piece);
        }))
      matches.push_back(&entry);
  }
  return matches;
}

std::vector<const ToolSearchEntry*> score_tools(const std::vector<ToolSearchEntry>& entries,
                                                std::string_view query) {
  // Both sides are lowercased in the same way, so the substring test below ignores case beyond
  // ASCII too.
  const auto keywords = keywords_of(unicode::unicode_lower(query));
  std::vector<std::pair<std::size_t, const ToolSearchEntry*>> scored;
  if (keywords.empty()) return {};
  for (const auto& entry : entries) {
    const std::string name = unicode::unicode_lower(entry.name);
    const std::string description = unicode::unicode_lower(entry.description);
    std::size_t score = 0;
    // A keyword adds one point however often it occurs in the entry, but a keyword repeated in the
    // query counts each time: "file file" gives 2.
    for (const auto& keyword : keywords)
      if (name.find(keyword) != std::string::npos || description.find(keyword) != std::string::npos)
        ++score;
    if (score > 0) scored.emplace_back(score, &entry);
  }
  // Stability matters: entries with equal scores keep their catalogue order, which also decides
  // which of them survive the limit.
  std::stable_sort(scored.begin(), scored.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<const ToolSearchEntry*> out;
  for (const auto& [score, entry] : scored) out.push_back(entry);
  return out;
}

class ToolSearch final : public FixedTool {
 public:
  explicit ToolSearch(std::vector<ToolSearchEntry> entries)
      : FixedTool(
            "ToolSearch",
            "Search for available tools by name or keyword. Use 'select:Read,Edit' for exact "
            "names, or keywords for fuzzy search.",
            true, true,
            object_schema(
                {{"query", parameter("string",
                                     "Search query. Use 'select:Tool1,Tool2' for exact matches, "
                                     "or keywords")},
                 {"max_results", parameter("number", "Maximum results to return (default 5)")}},
                {"query"})),
        catalog_(std::make_shared<ToolCatalog>()) {
    catalog_->entries = std::move(entries);
  }

  ToolOutcome call(const Json& input, const ToolContext&) const override {
    auto query = string_field(input, "query");
    if (!query) return std::unexpected(ToolError::invalid_input("Missing 'query'"));
    // A max_results that is no plain non-negative integer, such as -1 or 2.0, falls back to 5
    // instead of failing. 0 is accepted and leaves no matches.
    const std::uint64_t limit = count_field(input, "max_results").value_or(kDefaultSearchLimit);
    // Held until the return, because `matches` points into the entries.
    std::shared_lock lock(catalog_->mutex);
    auto matches =
        query->starts_with(kSelectPrefix)
            ? select_exact(catalog_->entries, std::string_view(*query).substr(kSelectPrefix.size()))
            : score_tools(catalog_->entries, *query);
    if (matches.size() > limit) matches.resize(limit);
    if (matches.empty()) return ToolResult::text("No tools found matching: " + *query);
    std::string text;
    for (const ToolSearchEntry* entry : matches) {
      text += "## " + entry->name + "\n" + entry->description + "\n\nInput Schema:\n```json\n" +
              tarsk::base::json::pretty(*entry->schema, 2) + "\n```\n\n";
    }
    return ToolResult::text(std::move(text));
  }

 private:
  std::shared_ptr<ToolCatalog> catalog_;
};

}  // namespace

std::shared_ptr<Tool> make_tool_search(std::vector<ToolSearchEntry> catalog) {
  return std::make_shared<ToolSearch>(std::move(catalog));
}

void refresh_tool_search(ToolMap& tools) {
  if (!find_tool_by_name(tools, "ToolSearch")) return;
  std::vector<ToolSearchEntry> catalog;
  for (const auto& [name, tool] : tools) {
    // The search tool must not list itself.
    if (name == "ToolSearch") continue;
    catalog.push_back(ToolSearchEntry{.name = std::string(tool->name()),
                                      .description = std::string(tool->description()),
                                      .schema = tool->input_schema_value()});
  }
  // Registered after the loop, so the map is not changed while it is being iterated.
  register_tool(tools, make_tool_search(std::move(catalog)));
}

}  // namespace cadrel
