/*
 * Keeps a map from key to JSON value in memory for as long as the tool object lives. A call reads
 * the action first and branches on it: "set" stores a value, while "get" and "list" turn stored
 * values back into compact JSON text. Calls are const, so the map and its lock are mutable;
 * reading takes the lock shared and writing takes it exclusive. A missing field yields an
 * invalid-input error, an unknown action an error result.
 */
#include "cadrel-kit/tools/config_tool.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "base/json/value.hpp"
#include "cadrel-kit/tools/tool_support.hpp"

namespace cadrel {

namespace {

// A value that cannot be written as strict JSON becomes an empty string, so the caller still
// answers. Strings keep their JSON quotes: x y is shown as "x y".
std::string value_text(const Json& value) {
  auto text = tarsk::base::json::compact_strict(value);
  return text ? std::move(*text) : std::string();
}

class ConfigTool final : public FixedTool {
 public:
  ConfigTool()
      : FixedTool(
            "Config", "Get or set configuration values. Supports session-scoped settings.", false,
            false,
            object_schema(
                {{"action", parameter("string", "Operation to perform", {"get", "set", "list"})},
                 {"key", parameter("string", "Config key")},
                 {"value", parameter("", "Config value (for set)")}},
                {"action"})) {}

  // Reads ("get", "list") change nothing and may run beside other calls.
  bool is_read_only(const Json& input) const override {
    // A missing or unknown action counts as a write, so such a call is not offered for running
    // beside others.
    auto action = string_field(input, "action");
    return action && (*action == "get" || *action == "list");
  }
  bool is_concurrency_safe(const Json& input) const override { return is_read_only(input); }

  ToolOutcome call(const Json& input, const ToolContext&) const override {
    auto action = string_field(input, "action");
    if (!action) return std::unexpected(ToolError::invalid_input("Missing 'action'"));
    if (*action == "get") {
      auto key = string_field(input, "key");
      if (!key) return std::unexpected(ToolError::invalid_input("key required for get"));
      std::shared_lock lock(mutex_);
      auto it = values_.find(*key);
      // An unknown key is an ordinary text answer, unlike a missing key field, which is invalid
      // input.
      if (it == values_.end()) return ToolResult::text("Config key \"" + *key + "\" not found");
      return ToolResult::text(value_text(*it->second));
    }
    if (*action == "set") {
      auto key = string_field(input, "key");
      if (!key) return std::unexpected(ToolError::invalid_input("key required for set"));
      // Without a "value" field the key is stored as null, so a later "get" finds it and answers
      // null.
      Json value = nullptr;
      if (auto it = input.find("value"); it != input.end()) value = *it;
      // The answer must be built before the value is moved into the map below.
      std::string text = "Config set: " + *key + " = " + value_text(value);
      {
        std::unique_lock lock(mutex_);
        values_.insert_or_assign(*key, tarsk::base::json::JsonBox(std::move(value)));
      }
      return ToolResult::text(std::move(text));
    }
    if (*action == "list") {
      std::shared_lock lock(mutex_);
      if (values_.empty()) return ToolResult::text("No config values set.");
      std::string text;
      for (const auto& [key, value] : values_) {  // the map keeps keys in byte order
        if (!text.empty()) text += '\n';
        text += key + " = " + value_text(*value);
      }
      return ToolResult::text(std::move(text));
    }
    return ToolResult::error("Unknown action: " + *action);
  }

 private:
  mutable std::shared_mutex mutex_;
  mutable std::map<std::string, tarsk::base::json::JsonBox> values_;
};

}  // namespace

std::shared_ptr<Tool> make_config_tool() { return std::make_shared<ConfigTool>(); }

}  // namespace cadrel
