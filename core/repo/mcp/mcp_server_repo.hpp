#pragma once

// The MCP server records and their reads: the list the interface shows, one
// server by id, the tools of one server, the lookup of a tool name chosen by
// a model, and the replacement of a server's stored tools after discovery.
//
// Two servers are built into the program ("@tarsk/fetch" and
// "@tarsk/search-file"). They are never rows: their records and their tools
// are made here on every read, and only their enabled flags are stored, as
// settings rows "builtin_mcp:{name}:enabled" holding "true" or "false".

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/value.hpp"
#include "core/db.hpp"
#include "core/entity/mcp_servers.hpp"
#include "core/error.hpp"

namespace tarsk::core {

struct McpServer {
  std::string id;
  std::string name;
  std::string transport;  // "stdio", "sse", "http" or "builtin"
  std::optional<std::string> command;
  std::optional<std::string> args_json;
  std::optional<std::string> endpoint;
  std::optional<std::string> env_json;
  bool enabled = false;
  std::string permission_policy;
  std::string source;
  std::optional<std::int32_t> discover_timeout_secs;
  std::optional<std::int32_t> execute_timeout_secs;
  std::optional<std::string> headers_json;
  std::optional<std::string> icon_type;
  std::optional<std::string> icon_value;

  bool operator==(const McpServer&) const = default;
};

struct ToolDescriptor {
  std::string id;
  std::string server_id;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> input_schema_json;

  bool operator==(const ToolDescriptor&) const = default;
};

// One tool as a server lists it.
struct ListedTool {
  std::string name;
  std::optional<std::string> description;
  std::optional<base::json::JsonBox> input_schema;
};

struct BuiltinServerEntry {
  std::string_view id;
  std::string_view name;
  bool enabled_by_default;
};

inline constexpr std::array<BuiltinServerEntry, 2> kBuiltinServers{{
    {"builtin-fetch", "@tarsk/fetch", true},
    {"builtin-search-file", "@tarsk/search-file", false},
}};

inline constexpr std::string_view kBuiltinSource = "builtin";

// The JSON forms sent to the interface: every key written, null for an
// absent value. The server: id, name, transport, command, argsJson,
// endpoint, envJson, enabled, permissionPolicy, source, discoverTimeoutSecs,
// executeTimeoutSecs, headersJson, iconType, iconValue. The tool: id,
// serverId, name, description, inputSchemaJson.
nlohmann::ordered_json mcp_server_to_json(const McpServer& server);
nlohmann::ordered_json mcp_servers_to_json(const std::vector<McpServer>& servers);
nlohmann::ordered_json tool_descriptor_to_json(const ToolDescriptor& tool);
nlohmann::ordered_json tool_descriptors_to_json(const std::vector<ToolDescriptor>& tools);

// The same descriptors with every text passed through mask_inline_image_data,
// for what goes to the interface.
std::vector<ToolDescriptor> mask_tool_descriptors(std::vector<ToolDescriptor> tools);

McpServer mcp_server_from_row(const McpServerRow& row);

bool is_builtin_id(std::string_view id);
const BuiltinServerEntry* find_builtin_entry(std::string_view id);
// "builtin_mcp:{name}:enabled".
std::string builtin_flag_key(std::string_view name);
// The stored flag: exactly "true" is on, any other text off, no row (or a
// failed read) the default.
bool builtin_mcp_enabled(const DbPool& db, std::string_view name, bool default_enabled);
McpServer builtin_server_record(const BuiltinServerEntry& entry, bool enabled);
// The fixed tools of a built-in server, by its name; `server_id` is the id
// asked for.
std::vector<ToolDescriptor> builtin_tool_descriptors(std::string_view server_name,
                                                     std::string_view server_id);

// The built-in servers (fetch, then file search), then every stored server
// by name in byte order.
Result<std::vector<McpServer>> list_mcp_server_records(const DbPool& db);
// A built-in id always gives the built-in record (a stored row with that id
// is never returned here). NotFound "McpServer {id}".
Result<McpServer> get_mcp_server(const DbPool& db, std::string_view id);
// Stored tools by name; the fixed ones for a built-in id; an unknown id
// gives none.
Result<std::vector<ToolDescriptor>> list_server_tools(const DbPool& db, std::string_view server_id);
// The first enabled server among `server_ids`, in their order, that offers
// a tool named exactly `tool_name`, with that tool. Errors on the way are
// passed over.
std::optional<std::pair<McpServer, ToolDescriptor>> find_tool_server(
    const DbPool& db, std::string_view tool_name, const std::vector<std::string>& server_ids);

// Replaces the stored tools of a server with `tools`, in one transaction,
// each with a new id; gives the stored records in order.
Result<std::vector<ToolDescriptor>> replace_tool_descriptors(const DbPool& db,
                                                             std::string_view server_id,
                                                             const std::vector<ListedTool>& tools);

}  // namespace tarsk::core
