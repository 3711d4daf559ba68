/*
 * Reads typed fields out of a tool call's JSON, builds schema pieces and offers two text helpers.
 * The three readers share one lookup, so a non-object input, an absent key and a wrong type all
 * end as nullopt. No state is kept between calls.
 */
#include "cadrel-kit/tools/tool_input.hpp"

#include <nlohmann/json.hpp>

namespace cadrel {

namespace {

// The pointer leads into `input`, so it holds only while that value lives unchanged.
const Json* field(const Json& input, std::string_view key) {
  if (!input.is_object()) return nullptr;
  auto it = input.find(key);
  return it == input.end() ? nullptr : &*it;
}

}  // namespace

std::optional<std::string> input_string(const Json& input, std::string_view key) {
  const Json* value = field(input, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<bool> input_bool(const Json& input, std::string_view key) {
  const Json* value = field(input, key);
  if (value == nullptr || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

std::optional<std::uint64_t> input_count(const Json& input, std::string_view key) {
  const Json* value = field(input, key);
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  // A count built in code from a signed int is stored as signed, so it needs its own test: 5
  // passes, -1 does not, and 5.0 is a float that reaches neither branch.
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  return std::nullopt;
}

Json schema_property(std::string_view type, std::string_view description) {
  Json property = Json::object();
  property["type"] = type;
  property["description"] = description;
  return property;
}

ToolInputSchema object_input_schema(
    std::initializer_list<std::pair<std::string_view, Json>> properties,
    std::initializer_list<std::string_view> required) {
  ToolInputSchema schema;
  schema.type = "object";
  for (const auto& [name, property] : properties) schema.properties.emplace_back(name, property);
  for (auto name : required) schema.required.emplace_back(name);
  schema.additionalProperties = false;
  return schema;
}

// The views point into `text`, which must outlive them.
std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Only a "\r" right before a "\n" goes: "a\r\nb\r" gives "a" and "b\r".
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    // Without this break, npos + 1 would wrap to 0, nothing would be removed and the loop would
    // not end.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string replace_text(std::string_view text, std::string_view from, std::string_view to,
                         bool all) {
  std::string out;
  std::size_t at = 0;
  // The search resumes after the match, never inside inserted text: "aaa" with "aa" to "b" gives
  // "ba". An empty `from` would match without advancing.
  for (auto found = text.find(from); found != std::string_view::npos; found = text.find(from, at)) {
    out.append(text.substr(at, found - at));
    out.append(to);
    at = found + from.size();
    if (!all) break;
  }
  out.append(text.substr(at));
  return out;
}

}  // namespace cadrel
