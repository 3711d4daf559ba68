#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/entity/entity.hpp"

namespace tarsk::core {

// One MCP server the user added. The built-in servers are not rows.
struct McpServerRow {
  std::string id;
  std::string name;
  std::string transport;  // "stdio" (column default), "sse" or "http"
  std::optional<std::string> command;
  std::optional<std::string> args_json;  // JSON array of strings
  std::optional<std::string> endpoint;
  std::optional<std::string> env_json;                // JSON object of string values
  std::int32_t enabled = 0;                           // column default 1
  std::string permission_policy;                      // "ask" (column default) or "auto"
  std::string source;                                 // column default "custom"
  std::optional<std::int32_t> discover_timeout_secs;  // NULL: 30
  std::optional<std::int32_t> execute_timeout_secs;   // NULL: 30
  std::optional<std::string> headers_json;            // JSON object of header names and values
  std::optional<std::string> icon_type;
  std::optional<std::string> icon_value;
};

template <>
struct entity::EntityDef<McpServerRow> {
  static constexpr std::string_view table = "mcp_servers";
  static constexpr std::size_t key_columns = 1;
  static constexpr auto columns =
      std::tuple{column("id", &McpServerRow::id),
                 column("name", &McpServerRow::name),
                 column("transport", &McpServerRow::transport),
                 column("command", &McpServerRow::command),
                 column("args_json", &McpServerRow::args_json),
                 column("endpoint", &McpServerRow::endpoint),
                 column("env_json", &McpServerRow::env_json),
                 column("enabled", &McpServerRow::enabled),
                 column("permission_policy", &McpServerRow::permission_policy),
                 column("source", &McpServerRow::source),
                 column("discover_timeout_secs", &McpServerRow::discover_timeout_secs),
                 column("execute_timeout_secs", &McpServerRow::execute_timeout_secs),
                 column("headers_json", &McpServerRow::headers_json),
                 column("icon_type", &McpServerRow::icon_type),
                 column("icon_value", &McpServerRow::icon_value)};
};

}  // namespace tarsk::core
