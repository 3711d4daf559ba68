#pragma once

// What the built-in tools share: a base for tools whose name, description,
// schema and flags are fixed, the lenient input readers, parameter schemas,
// and the time stamps tools write.
//
// Input is read leniently: a field counts only when the input is an object
// and the field holds the JSON type asked for; anything else is "missing".

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/value.hpp"
#include "cadrel-kit/types/tool.hpp"

namespace cadrel {

class FixedTool : public Tool {
 public:
  FixedTool(std::string_view name, std::string_view description, bool read_only,
            bool concurrency_safe, Json schema);
  std::string_view name() const override { return name_; }
  std::string_view description() const override { return description_; }
  Json input_schema_value() const override;
  bool is_read_only(const Json&) const override { return read_only_; }
  bool is_concurrency_safe(const Json&) const override { return concurrency_safe_; }

 private:
  std::string name_;
  std::string description_;
  bool read_only_;
  bool concurrency_safe_;
  tarsk::base::json::JsonBox schema_;
};

// The field when it holds a string.
std::optional<std::string> string_field(const Json& input, std::string_view key);
// The field when it holds a non-negative integer written without decimal
// point or exponent.
std::optional<std::uint64_t> count_field(const Json& input, std::string_view key);
// The field when it holds an array: its string elements in order.
std::optional<std::vector<std::string>> string_list_field(const Json& input, std::string_view key);

// A parameter's schema: {"type":…,"enum":[…],"description":…} ("enum" only
// when given; no "type" when `type` is empty).
Json parameter(std::string_view type, std::string_view description,
               std::initializer_list<std::string_view> choices = {});
// {"type":"object","properties":{…},"required":[…],"additionalProperties":false}
// ("required" left out when empty).
Json object_schema(std::vector<std::pair<std::string, Json>> properties,
                   std::vector<std::string> required = {});

// UTC in RFC 3339 with "+00:00"; the fraction of the second left out when
// zero, else written with 3, 6 or 9 digits, the fewest that hold it.
std::string rfc3339_utc(std::chrono::system_clock::time_point time);
std::string rfc3339_now();

}  // namespace cadrel
