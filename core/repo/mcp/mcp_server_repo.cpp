/*
 * Serves MCP server records and their tools from two sources: constant tables for the built-in
 * servers and database rows for the rest. Lookups by id try the built-in table first and turn to
 * the database only when it has no match, so a built-in id takes precedence over a row with the
 * same id. Built-in enabled flags come from settings on each read. find_tool_server combines the
 * tool and server lookups to resolve a tool name, and replace_tool_descriptors rewrites the stored
 * tools of one server. The JSON functions turn the resulting records into the form for the
 * interface.
 */
#include "core/repo/mcp/mcp_server_repo.hpp"

#include <nlohmann/json.hpp>

#include "base/json/value.hpp"
#include "base/result.hpp"
#include "base/sqlite/transaction.hpp"
#include "core/entity/tool_descriptors.hpp"
#include "core/media_refs.hpp"
#include "core/repo/settings_store.hpp"

namespace tarsk::core {
namespace {

using base::json::optional_json;

// One fixed tool of a built-in server. server_name is compared with the name of a
// BuiltinServerEntry, not its id, so the two tables must spell it alike. The views point at string
// literals, which live as long as the program.
struct BuiltinTool {
  std::string_view server_name;
  std::string_view id_suffix;
  std::string_view name;
  std::string_view description;
  std::string_view input_schema_json;
};

// Tools of one server are listed in the order they have here, without sorting. The id_suffix is
// joined to the server id, so it must be unique within a server for tool ids to differ.
constexpr BuiltinTool kBuiltinTools[] = {
    {"@tarsk/search-file", "read-file", "read_file", "Read the contents of a file",
     R"({"type":"object","properties":{"path":{"type":"string","description":"File path to read"}},"required":["path"]})"},
    {"@tarsk/search-file", "list-directory", "list_directory",
     "List files and directories in a given path",
     R"({"type":"object","properties":{"path":{"type":"string","description":"Directory path to list"}},"required":["path"]})"},
    {"@tarsk/search-file", "search-files", "search_files", "Search for files matching a pattern",
     R"({"type":"object","properties":{"path":{"type":"string","description":"Base directory"},"pattern":{"type":"string","description":"Search pattern"}},"required":["path","pattern"]})"},
    {"@tarsk/fetch", "fetch-url", "fetch_url", "Fetch a URL and return its content",
     R"({"type":"object","properties":{"url":{"type":"string","description":"URL to fetch"},"max_length":{"type":"integer","description":"Maximum content length"}},"required":["url"]})"},
    {"@tarsk/fetch", "fetch-markdown", "fetch_markdown",
     "Fetch a URL and convert the content to markdown",
     R"({"type":"object","properties":{"url":{"type":"string","description":"URL to fetch"}},"required":["url"]})"},
};

// Takes the row by value and moves its texts out. The members are filled by position, so the order
// must match ToolDescriptor.
ToolDescriptor descriptor_from_row(ToolDescriptorRow row) {
  return {std::move(row.id), std::move(row.server_id), std::move(row.name),
          std::move(row.description), std::move(row.input_schema_json)};
}

// Keeps an absent text absent instead of turning it into an empty one.
std::optional<std::string> mask(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return mask_inline_image_data(*text);
}

}  // namespace

nlohmann::ordered_json mcp_server_to_json(const McpServer& s) {
  // ordered_json keeps keys in insertion order, so the order of the assignments below is the key
  // order of the output.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = s.id;
  out["name"] = s.name;
  out["transport"] = s.transport;
  out["command"] = optional_json(s.command);
  out["argsJson"] = optional_json(s.args_json);
  out["endpoint"] = optional_json(s.endpoint);
  out["envJson"] = optional_json(s.env_json);
  out["enabled"] = s.enabled;
  out["permissionPolicy"] = s.permission_policy;
  out["source"] = s.source;
  out["discoverTimeoutSecs"] = optional_json(s.discover_timeout_secs);
  out["executeTimeoutSecs"] = optional_json(s.execute_timeout_secs);
  out["headersJson"] = optional_json(s.headers_json);
  out["iconType"] = optional_json(s.icon_type);
  out["iconValue"] = optional_json(s.icon_value);
  return out;
}

nlohmann::ordered_json mcp_servers_to_json(const std::vector<McpServer>& servers) {
  // Starting from an explicit array makes an empty list come out as [] rather than null.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& server : servers) out.push_back(mcp_server_to_json(server));
  return out;
}

nlohmann::ordered_json tool_descriptor_to_json(const ToolDescriptor& t) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = t.id;
  out["serverId"] = t.server_id;
  out["name"] = t.name;
  out["description"] = optional_json(t.description);
  // The schema goes out as a string holding JSON text, not as a nested object, so its quotes are
  // escaped in the output.
  out["inputSchemaJson"] = optional_json(t.input_schema_json);
  return out;
}

nlohmann::ordered_json tool_descriptors_to_json(const std::vector<ToolDescriptor>& tools) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& tool : tools) out.push_back(tool_descriptor_to_json(tool));
  return out;
}

// Works on its own copy of the list, so a caller that passes an lvalue keeps the unmasked texts.
std::vector<ToolDescriptor> mask_tool_descriptors(std::vector<ToolDescriptor> tools) {
  for (auto& t : tools) {
    t.id = mask_inline_image_data(t.id);
    t.server_id = mask_inline_image_data(t.server_id);
    t.name = mask_inline_image_data(t.name);
    t.description = mask(t.description);
    t.input_schema_json = mask(t.input_schema_json);
  }
  return tools;
}

McpServer mcp_server_from_row(const McpServerRow& row) {
  // Filled by position in the declaration order of McpServer. Many neighbours share a type, so a
  // swapped pair would compile and silently mix up fields.
  return {row.id,
          row.name,
          row.transport,
          row.command,
          row.args_json,
          row.endpoint,
          row.env_json,
          row.enabled != 0,
          row.permission_policy,
          row.source,
          row.discover_timeout_secs,
          row.execute_timeout_secs,
          row.headers_json,
          row.icon_type,
          row.icon_value};
}

bool is_builtin_id(std::string_view id) { return find_builtin_entry(id) != nullptr; }

// The pointer refers to the constant table, so it stays valid for the whole run and needs no
// release. Null means the id is not built in; the match is exact.
const BuiltinServerEntry* find_builtin_entry(std::string_view id) {
  for (const auto& entry : kBuiltinServers)
    if (entry.id == id) return &entry;
  return nullptr;
}

// Built from the name, not the id: "@tarsk/fetch" gives "builtin_mcp:@tarsk/fetch:enabled".
// Another format would no longer find flags already stored.
std::string builtin_flag_key(std::string_view name) {
  return "builtin_mcp:" + std::string(name) + ":enabled";
}

bool builtin_mcp_enabled(const DbPool& db, std::string_view name, bool default_enabled) {
  auto stored = get_setting(db, builtin_flag_key(name));
  // The outer level is the read result and the inner one the optional value. Both must be checked
  // before the double dereference below.
  if (!stored || !*stored) return default_enabled;
  return **stored == "true";
}

// Command, endpoint, timeouts and the other optional members are left unset, so they appear as
// null in JSON.
McpServer builtin_server_record(const BuiltinServerEntry& entry, bool enabled) {
  McpServer server;
  server.id = std::string(entry.id);
  server.name = std::string(entry.name);
  server.transport = "builtin";
  server.enabled = enabled;
  server.permission_policy = "auto";
  server.source = std::string(kBuiltinSource);
  return server;
}

std::vector<ToolDescriptor> builtin_tool_descriptors(std::string_view server_name,
                                                     std::string_view server_id) {
  std::vector<ToolDescriptor> tools;
  for (const auto& tool : kBuiltinTools) {
    if (tool.server_name != server_name) continue;
    // The server builtin-fetch and the suffix fetch-url give the id builtin-fetch-fetch-url. It is
    // the same on every read, unlike the new ids that replace_tool_descriptors hands out.
    tools.push_back({std::string(server_id) + "-" + std::string(tool.id_suffix),
                     std::string(server_id), std::string(tool.name), std::string(tool.description),
                     std::string(tool.input_schema_json)});
  }
  return tools;
}

Result<std::vector<McpServer>> list_mcp_server_records(const DbPool& db) {
  std::vector<McpServer> servers;
  // The flags are read before this function takes its own lease, because builtin_mcp_enabled goes
  // to the pool itself. A failed flag read falls back to the default and does not fail the list.
  for (const auto& entry : kBuiltinServers)
    servers.push_back(builtin_server_record(
        entry, builtin_mcp_enabled(db, entry.name, entry.enabled_by_default)));
  auto conn = TRY(db.acquire());
  auto rows = TRY(
      entity::find<McpServerRow>().order_by(entity::col(&McpServerRow::name) + " ASC").all(*conn));
  for (const auto& row : rows) servers.push_back(mcp_server_from_row(row));
  return servers;
}

Result<McpServer> get_mcp_server(const DbPool& db, std::string_view id) {
  // Answered without a NotFound path: even when the flag can't be read, a built-in id gives a
  // record with its default state.
  if (const auto* entry = find_builtin_entry(id))
    return builtin_server_record(*entry,
                                 builtin_mcp_enabled(db, entry->name, entry->enabled_by_default));
  auto conn = TRY(db.acquire());
  auto row = TRY(entity::find_by_id<McpServerRow>(*conn, std::string(id)));
  if (!row) return std::unexpected(CoreError::not_found("McpServer " + std::string(id)));
  return mcp_server_from_row(*row);
}

Result<std::vector<ToolDescriptor>> list_server_tools(const DbPool& db,
                                                      std::string_view server_id) {
  if (const auto* entry = find_builtin_entry(server_id))
    return builtin_tool_descriptors(entry->name, server_id);
  auto conn = TRY(db.acquire());
  // No check is made that the server exists, so an unknown id and a server without tools both give
  // an empty list.
  auto rows =
      TRY(entity::find<ToolDescriptorRow>()
              .where(entity::col(&ToolDescriptorRow::server_id) + " = ?", std::string(server_id))
              .order_by(entity::col(&ToolDescriptorRow::name) + " ASC")
              .all(*conn));
  std::vector<ToolDescriptor> tools;
  tools.reserve(rows.size());
  for (auto& row : rows) tools.push_back(descriptor_from_row(std::move(row)));
  return tools;
}

std::optional<std::pair<McpServer, ToolDescriptor>> find_tool_server(
    const DbPool& db, std::string_view tool_name, const std::vector<std::string>& server_ids) {
  // The order of server_ids decides between servers offering the same tool. With off disabled,
  // {off, a, b} gives a and {b, a} gives b.
  for (const auto& id : server_ids) {
    auto tools = list_server_tools(db, id);
    if (!tools) continue;
    const ToolDescriptor* match = nullptr;
    for (const auto& tool : *tools) {
      if (tool.name == tool_name) {
        match = &tool;
        break;
      }
    }
    // Tools are checked first, so the server record is read only for a server that offers the
    // name. A disabled or unreadable server doesn't end the search; the next id gets its turn.
    if (!match) continue;
    auto server = get_mcp_server(db, id);
    if (!server || !server->enabled) continue;
    // match points into tools, which ends with this iteration, so the descriptor is copied into
    // the pair. The server is no longer needed here and is moved.
    return std::pair{std::move(*server), *match};
  }
  return std::nullopt;
}

Result<std::vector<ToolDescriptor>> replace_tool_descriptors(const DbPool& db,
                                                             std::string_view server_id,
                                                             const std::vector<ListedTool>& tools) {
  auto conn = TRY(db.acquire());
  // An immediate transaction takes SQLite's write lock at the start, before the old tools are
  // deleted. An empty tools list is valid and leaves the server with none.
  auto tx = TRY(base::sqlite::Transaction::begin_immediate(*conn));
  TRY(conn->run("DELETE FROM " + entity::table_name<ToolDescriptorRow>() + " WHERE " +
                    entity::col(&ToolDescriptorRow::server_id) + " = ?",
                std::string(server_id)));
  std::vector<ToolDescriptor> stored;
  stored.reserve(tools.size());
  for (const auto& tool : tools) {
    entity::Active<ToolDescriptorRow> active;
    // The first dereference opens the optional, the second the JsonBox. The schema is stored as
    // compact text, and a tool without one gets NULL.
    active.set(&ToolDescriptorRow::id, new_uuid())
        .set(&ToolDescriptorRow::server_id, std::string(server_id))
        .set(&ToolDescriptorRow::name, tool.name)
        .set(&ToolDescriptorRow::description, tool.description)
        .set(&ToolDescriptorRow::input_schema_json,
             tool.input_schema ? std::optional(base::json::compact(**tool.input_schema))
                               : std::nullopt);
    auto row = TRY(entity::insert(*conn, active));
    // The result is built from the row the insert gives back, so it holds the new id and keeps the
    // order of tools, not the name order of list_server_tools.
    stored.push_back(descriptor_from_row(std::move(row)));
  }
  // Commit comes after the last insert, so readers see either the old set or the complete new one.
  TRY(tx.commit());
  return stored;
}

}  // namespace tarsk::core
