/*
 * Holds the shared parts of tools: fixed metadata, input readers, schema builders and time stamps.
 * A tool passes the result of object_schema, itself built from parameter values, to the FixedTool
 * constructor, and reads its call input with the field functions. Those functions report absence
 * and a wrong type alike as nullopt, so the caller decides between an error and a default.
 */
#include "cadrel-kit/tools/tool_support.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <ctime>

#include "cadrel-kit/types/tool_input_schema.hpp"

namespace cadrel {

FixedTool::FixedTool(std::string_view name, std::string_view description, bool read_only,
                     bool concurrency_safe, Json schema)
    : name_(name),
      description_(description),
      read_only_(read_only),
      concurrency_safe_(concurrency_safe),
      schema_(std::move(schema)) {}

// Returns the schema by value, so a caller can change its result without touching the tool.
Json FixedTool::input_schema_value() const { return *schema_; }

std::optional<std::string> string_field(const Json& input, std::string_view key) {
  if (!input.is_object()) return std::nullopt;
  auto it = input.find(key);
  if (it == input.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::uint64_t> count_field(const Json& input, std::string_view key) {
  if (!input.is_object()) return std::nullopt;
  auto it = input.find(key);
  if (it == input.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

std::optional<std::vector<std::string>> string_list_field(const Json& input, std::string_view key) {
  if (!input.is_object()) return std::nullopt;
  auto it = input.find(key);
  if (it == input.end() || !it->is_array()) return std::nullopt;
  std::vector<std::string> out;
  // Elements of other types are skipped, not refused: ["a",1,"b"] gives "a" and "b". An array
  // without strings gives an empty list, which differs from nullopt.
  for (const auto& element : *it)
    if (element.is_string()) out.push_back(element.get<std::string>());
  return out;
}

Json parameter(std::string_view type, std::string_view description,
               std::initializer_list<std::string_view> choices) {
  Json schema = Json::object();
  if (!type.empty()) schema["type"] = type;
  if (choices.size() > 0) {
    Json list = Json::array();
    for (auto choice : choices) list.push_back(choice);
    schema["enum"] = std::move(list);
  }
  schema["description"] = description;
  return schema;
}

Json object_schema(std::vector<std::pair<std::string, Json>> properties,
                   std::vector<std::string> required) {
  ToolInputSchema schema;
  // The parameters are taken by value, so their JSON can be moved out here.
  for (auto& [name, value] : properties) schema.properties.emplace_back(name, std::move(value));
  schema.required = std::move(required);
  schema.additionalProperties = false;
  return tool_input_schema_to_json(schema);
}

std::string rfc3339_utc(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto since = time.time_since_epoch();
  auto seconds = duration_cast<std::chrono::seconds>(since);
  auto nanos = duration_cast<nanoseconds>(since - seconds).count();
  // Durations truncate toward zero, so a time before 1970 can leave a negative rest. Half a second
  // before the epoch gives 0 s and -500,000,000 ns, which becomes -1 s and 500,000,000 ns, written
  // as 23:59:59.500.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    seconds -= std::chrono::seconds(1);
  }
  const std::time_t t = static_cast<std::time_t>(seconds.count());
  std::tm tm{};
  // gmtime_r fills the local tm, so concurrent calls share no buffer.
  gmtime_r(&t, &tm);
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos != 0) {
    // The coarsest unit is tried first: 120,000,000 ns gives ".120", while 1,500,000 ns is no
    // whole number of milliseconds and gives ".001500".
    if (nanos % 1'000'000 == 0) {
      text += fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1000 == 0) {
      text += fmt::format(".{:06}", nanos / 1000);
    } else {
      text += fmt::format(".{:09}", nanos);
    }
  }
  return text + "+00:00";
}

std::string rfc3339_now() { return rfc3339_utc(std::chrono::system_clock::now()); }

}  // namespace cadrel
