#include "core/context_engine/memory_tool.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <optional>

#include "base/json/value.hpp"
#include "base/result.hpp"
#include "base/unicode.hpp"
#include "core/repo/memory/memory_repo.hpp"

namespace tarsk::core {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kDescription =
    "Read the user's bound memory notebooks. Use browse to list entries, search to find text, "
    "and read to load a full entry by id. Writing memory is not allowed.";
constexpr std::size_t kPreviewChars = 160;
constexpr std::uint64_t kDefaultLimit = 20;
constexpr std::uint64_t kMaxLimit = 50;

struct MemoryToolArgs {
  std::string action;
  std::string query;
  std::string item_id;
  std::uint64_t offset = 0;
  std::uint64_t limit = kDefaultLimit;
};

CoreError invalid(Json args) { return CoreError::coded("MEMORY_TOOL_INVALID_ACTION", args); }

// An optional text: absent and null keep the default.
bool read_text(const Json* value, std::string& out) {
  if (value == nullptr || value->is_null()) return true;
  if (!value->is_string()) return false;
  out = value->get<std::string>();
  return true;
}

// An optional unsigned integer: negative and fractional numbers are refused.
bool read_count(const Json* value, std::uint64_t& out) {
  if (value == nullptr || value->is_null()) return true;
  if (value->is_number_unsigned()) {
    out = value->get<std::uint64_t>();
    return true;
  }
  if (!value->is_number_integer() || value->get<std::int64_t>() < 0) return false;
  out = static_cast<std::uint64_t>(value->get<std::int64_t>());
  return true;
}

std::optional<MemoryToolArgs> read_args(const Json& value) {
  const Json* fields[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};
  if (value.is_object()) {
    static constexpr std::string_view kKeys[5] = {"action", "query", "item_id", "offset", "limit"};
    for (std::size_t i = 0; i < 5; ++i) {
      auto found = value.find(std::string(kKeys[i]));
      if (found != value.end()) fields[i] = &*found;
    }
  } else if (value.is_array() && value.size() == 5) {
    for (std::size_t i = 0; i < 5; ++i) fields[i] = &value[i];
  } else {
    return std::nullopt;
  }
  MemoryToolArgs args;
  if (fields[0] == nullptr || !fields[0]->is_string()) return std::nullopt;
  args.action = fields[0]->get<std::string>();
  if (!read_text(fields[1], args.query) || !read_text(fields[2], args.item_id) ||
      !read_count(fields[3], args.offset) || !read_count(fields[4], args.limit)) {
    return std::nullopt;
  }
  args.limit = std::clamp<std::uint64_t>(args.limit, 1, kMaxLimit);
  return args;
}

struct ListedItem {
  MemoryItem item;
  std::string namespace_name;
};

Result<std::vector<ListedItem>> list_bound_items(const DbPool& db,
                                                 const std::vector<std::string>& namespace_ids) {
  std::map<std::string, std::string> names;
  for (const auto& id : namespace_ids) names[id] = TRY(get_memory_namespace(db, id)).name;
  std::vector<ListedItem> out;
  for (auto& item : TRY(list_memory_items_in_namespaces(db, namespace_ids))) {
    std::string name = names[item.namespace_id];
    out.push_back({std::move(item), std::move(name)});
  }
  return out;
}

std::string folded(std::string_view text) {
  return base::unicode::unicode_lower(base::unicode::nfkc(text));
}

std::string page(const std::vector<ListedItem>& items, const MemoryToolArgs& args, bool matched) {
  Json list = Json::array();
  for (std::uint64_t i = args.offset; i < items.size() && list.size() < args.limit; ++i) {
    const auto& listed = items[static_cast<std::size_t>(i)];
    Json entry = Json::object();
    entry["id"] = listed.item.id;
    entry["title"] = listed.item.title;
    entry["preview"] = memory_preview(listed.item.content);
    entry["namespace"] = listed.namespace_name;
    if (matched) entry["match"] = "text";
    list.push_back(std::move(entry));
  }
  Json out = Json::object();
  out["offset"] = args.offset;
  out["total"] = items.size();
  out["items"] = std::move(list);
  return base::json::compact(out);
}

}  // namespace

ChatTool memory_tool_definition() {
  Json properties = Json::object();
  properties["action"] = Json{{"type", "string"}, {"enum", {"browse", "search", "read"}}};
  properties["query"] = Json{{"type", "string"}};
  properties["item_id"] = Json{{"type", "string"}};
  properties["offset"] = Json{{"type", "integer"}, {"minimum", 0}};
  properties["limit"] = Json{{"type", "integer"}, {"minimum", 1}, {"maximum", kMaxLimit}};
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  schema["required"] = Json::array({"action"});
  return ChatTool{"function",
                  {std::string(kMemoryToolName), std::string(kDescription), std::move(schema)}};
}

std::string memory_preview(std::string_view content) {
  if (base::unicode::count_code_points(content) <= kPreviewChars) return std::string(content);
  return std::string(base::unicode::first_code_points(content, kPreviewChars)) + "…";
}

Result<std::string> execute_memory_tool(const Json& arguments, const DbPool& db,
                                        const std::vector<std::string>& namespace_ids) {
  const auto args = read_args(arguments);
  if (!args) return std::unexpected(invalid({{"reason", "invalid_arguments"}}));

  if (args->action == "read") {
    if (base::unicode::trim_white_space(args->item_id).empty())
      return std::unexpected(invalid({{"reason", "item_id_required"}}));
    for (const auto& item : TRY(list_memory_items_in_namespaces(db, namespace_ids))) {
      if (item.id != args->item_id) continue;
      Json out = Json::object();
      out["id"] = item.id;
      out["title"] = item.title;
      out["content"] = item.content;
      out["updatedAt"] = item.updated_at;
      return base::json::compact(out);
    }
    return std::unexpected(
        CoreError::coded("MEMORY_TOOL_ITEM_NOT_FOUND", Json{{"itemId", args->item_id}}));
  }
  if (args->action == "browse") return page(TRY(list_bound_items(db, namespace_ids)), *args, false);
  if (args->action == "search") {
    if (base::unicode::trim_white_space(args->query).empty())
      return std::unexpected(invalid({{"reason", "query_required"}}));
    const std::string needle = folded(args->query);
    std::vector<ListedItem> matches;
    for (auto& listed : TRY(list_bound_items(db, namespace_ids))) {
      if (folded(listed.item.title).find(needle) != std::string::npos ||
          folded(listed.item.content).find(needle) != std::string::npos) {
        matches.push_back(std::move(listed));
      }
    }
    return page(matches, *args, true);
  }
  return std::unexpected(invalid({{"action", args->action}}));
}

}  // namespace tarsk::core
