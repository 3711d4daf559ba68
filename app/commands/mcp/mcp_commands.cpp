/*
 * Answers the MCP server commands: each handler reads typed arguments, changes or lists rows
 * through the core repositories and turns the records into JSON. Create, update and delete write
 * the database first and only then refresh or drop the server's stdio client, so a client failure
 * never undoes what was stored. The manager's per-server lock keeps such steps for one id from
 * interleaving. Input keys stay apart as absent, null or value until a column is set. For exit,
 * the manager's slots are turned into callbacks that close them one by one.
 */
#include "app/commands/mcp/mcp_commands.hpp"

#include <nlohmann/json.hpp>

#include "app/startup_diagnostics/log_fields.hpp"
#include "base/json/error.hpp"
#include "base/json/read.hpp"
#include "base/json/value.hpp"
#include "base/log.hpp"
#include "base/result.hpp"
#include "core/entity/mcp_servers.hpp"
#include "core/mcp_client/discovery.hpp"
#include "core/media_refs.hpp"
#include "core/repo/conversation/tool_execution_repo.hpp"
#include "core/repo/mcp/mcp_server_repo.hpp"
#include "core/repo/settings_store.hpp"

namespace tarsk::app {
namespace {

using core::McpServer;
using core::McpServerRow;
using core::mcp::StdioClientManager;

constexpr std::string_view kTarget = "tarsk_lib::commands::mcp";

void warn(std::string_view message, std::string_view server_id, std::string_view error) {
  base::log::warn(kTarget, "{}", log_line(message, {{"server_id", server_id}, {"error", error}}));
}

// A key of the input: absent, null, or a value.
template <typename T>
struct Member {
  bool present = false;
  std::optional<T> value;
  bool is_null() const { return present && !value; }
};

// The input of create and update, keys told apart as absent, null or value.
struct ServerInput {
  Member<std::string> name, transport, command, endpoint, permission_policy, source, headers_json,
      icon_type, icon_value;
  Member<std::string> args_json, env_json;  // arrive as JSON, kept as compact text
  Member<bool> enabled;
  Member<std::int32_t> discover_timeout_secs, execute_timeout_secs;
};

// Leaves `out` untouched for an absent key and marks it present without a value for an allowed
// null. With `null_allowed` false a null goes to `read`, whose type error is then returned. An
// absent key is no error here, whatever the flag; defaults are left to the caller.
template <typename T, typename Read>
base::json::ReadResult<void> read_member(const Json& input, std::string_view key, Member<T>& out,
                                         Read&& read, bool null_allowed = true) {
  auto it = input.find(std::string(key));
  if (it == input.end()) return {};
  out.present = true;
  if (it->is_null() && null_allowed) return {};
  auto value = read(*it);
  if (!value) return std::unexpected(std::move(value).error());
  out.value = std::move(*value);
  return {};
}

// The list is read only to check that each item is a string; the text kept is the input itself in
// compact form, so ["-y", "pkg"] becomes ["-y","pkg"].
base::json::ReadResult<std::string> read_args_text(const Json& value) {
  auto list = base::json::read_string_list(value);
  if (!list) return std::unexpected(std::move(list).error());
  return base::json::compact(value);
}

// A value that is not a string, such as {"A":1}, fails the whole input; numbers are not turned
// into text.
base::json::ReadResult<std::string> read_env_text(const Json& value) {
  if (!value.is_object()) return std::unexpected(base::json::invalid_type(value, "a map"));
  Json env = Json::object();
  for (const auto& [name, item] : value.items()) {
    auto text = base::json::read_string(item);
    if (!text) return std::unexpected(std::move(text).error());
    env[name] = *text;
  }
  return base::json::compact(env);
}

// `create` changes two things: the struct name quoted when the input is not an object, and whether
// a null `name` or `transport` is refused (create) or read as no value (update).
ArgResult<ServerInput> read_server_input(CommandContext& ctx, bool create) {
  auto input = TRY(ctx.value("input"));
  auto fail = [&](const std::string& message) {
    return std::unexpected(invalid_arg_error(ctx.command(), "input", message));
  };
  if (!input.is_object())
    return fail(base::json::invalid_type(
                    input, create ? "struct CreateMcpServerInput" : "struct UpdateMcpServerInput")
                    .message);
  ServerInput in;
  base::json::ReadResult<void> read;
  // Keeps the first error. The later members are still read, since arguments are evaluated before
  // the call, but their errors are dropped, so the message names the first bad key in the order
  // below, not in the input's order.
  auto step = [&](auto&& r) {
    if (read) read = std::forward<decltype(r)>(r);
  };
  step(read_member(input, "name", in.name, base::json::read_string, !create));
  step(read_member(input, "transport", in.transport, base::json::read_string, !create));
  step(read_member(input, "command", in.command, base::json::read_string));
  step(read_member(input, "args", in.args_json, read_args_text));
  step(read_member(input, "endpoint", in.endpoint, base::json::read_string));
  step(read_member(input, "env", in.env_json, read_env_text));
  step(read_member(input, "enabled", in.enabled, base::json::read_bool));
  step(read_member(input, "permissionPolicy", in.permission_policy, base::json::read_string));
  step(read_member(input, "source", in.source, base::json::read_string));
  step(read_member(input, "discoverTimeoutSecs", in.discover_timeout_secs, base::json::read_i32));
  step(read_member(input, "executeTimeoutSecs", in.execute_timeout_secs, base::json::read_i32));
  step(read_member(input, "headersJson", in.headers_json, base::json::read_string));
  step(read_member(input, "iconType", in.icon_type, base::json::read_string));
  step(read_member(input, "iconValue", in.icon_value, base::json::read_string));
  if (!read) return fail(read.error().message);
  return in;
}

ArgResult<std::shared_ptr<StdioClientManager>> stdio_manager(CommandContext& ctx) {
  return ctx.state<StdioClientManager>("manager");
}

// Only `name` and `transport` fall back to empty text here, and no transport is refused. Null and
// absent mean the same on create, as just the values are used. Empty texts are stored as they are,
// whereas an update would turn an empty command into null.
CommandResult create_mcp_server(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  auto manager = TRY(stdio_manager(ctx));
  auto in = TRY(read_server_input(ctx, true));

  McpServerRow row;
  row.id = core::new_uuid();
  row.name = in.name.value.value_or("");
  row.transport = in.transport.value.value_or("");
  row.command = in.command.value;
  row.args_json = in.args_json.value;
  row.endpoint = in.endpoint.value;
  row.env_json = in.env_json.value;
  row.enabled = in.enabled.value.value_or(true) ? 1 : 0;
  row.permission_policy = in.permission_policy.value.value_or("ask");
  row.source = in.source.value.value_or("custom");
  row.discover_timeout_secs = in.discover_timeout_secs.value;
  row.execute_timeout_secs = in.execute_timeout_secs.value;
  row.headers_json = in.headers_json.value;
  row.icon_type = in.icon_type.value;
  row.icon_value = in.icon_value.value;
  {
    auto conn = TRY(state->db.acquire());
    auto active = core::entity::Active<McpServerRow>::unchanged(row);
    // Marks each column as set, because `unchanged` starts with none marked; the insert then
    // carries the nulls and defaults chosen above too.
    active.set_all();
    TRY(core::entity::insert(*conn, active));
  }
  TRY(core::get_mcp_server(state->db, row.id));
  auto guard = manager->lock_stdio_server_operations(row.id);
  // The insert ran without the lock, so another command may have changed the new row since.
  // Reading it again under the lock gives the manager and the answer the state that is stored now;
  // a row already deleted ends in a not-found error.
  auto record = TRY(core::get_mcp_server(state->db, row.id));
  // The match is exact: "STDIO" is stored but gets no client state.
  if (record.transport == "stdio") {
    if (auto refreshed = manager->refresh_stdio_client_for_server(record, false); !refreshed)
      warn("Could not initialize MCP stdio client state", record.id, refreshed.error());
  }
  return core::mcp_server_to_json(record);
}

// Text that cannot be emptied: an empty text keeps the stored one.
void keep_or_set(core::entity::Active<McpServerRow>& active, std::string McpServerRow::*column,
                 const Member<std::string>& member) {
  if (member.value && !member.value->empty()) active.set(column, *member.value);
}

// Three-state text: null or empty clears, any other text sets.
void clear_or_set(core::entity::Active<McpServerRow>& active,
                  std::optional<std::string> McpServerRow::*column,
                  const Member<std::string>& member) {
  if (!member.present) return;
  if (!member.value || member.value->empty())
    active.set(column, std::optional<std::string>());
  else
    active.set(column, member.value);
}

// The lock is held from before the row is read until the client is refreshed, so two updates of
// one server cannot mix one's row with the other's client. `source` is checked for its type when
// given, but no column is set from it.
CommandResult update_mcp_server(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  auto manager = TRY(stdio_manager(ctx));
  auto id = TRY(ctx.string("id"));
  auto in = TRY(read_server_input(ctx, false));
  auto guard = manager->lock_stdio_server_operations(id);

  // A restart is due when something that shapes the process was sent, even as null for command,
  // args and env. So {"args":null} restarts, {"enabled":false} refreshes without a restart, and
  // {"name":"x"} or a new endpoint does neither.
  const bool restart = in.transport.value.has_value() || in.command.present ||
                       in.args_json.present || in.env_json.present;
  const bool refresh = restart || in.enabled.value.has_value();

  McpServer result;
  // Built-in servers are settled by a settings flag, not by a row: the other keys are ignored, and
  // the record is rebuilt from the entry.
  if (const auto* entry = core::find_builtin_entry(id)) {
    // Absent or null counts as true, so an update of a built-in server without `enabled` stores
    // "true", whatever the flag was before.
    const bool enabled = in.enabled.value.value_or(true);
    TRY(core::set_setting(state->db, core::builtin_flag_key(entry->name),
                          enabled ? "true" : "false"));
    result = core::builtin_server_record(*entry, enabled);
  } else {
    {
      // The block ends the connection's use before `get_mcp_server` below goes to the pool itself.
      auto conn = TRY(state->db.acquire());
      auto row = TRY(core::entity::find_by_id<McpServerRow>(*conn, id));
      if (!row) return std::unexpected(core::CoreError::not_found("McpServer " + id));
      auto active = core::entity::Active<McpServerRow>::unchanged(*row);
      keep_or_set(active, &McpServerRow::name, in.name);
      keep_or_set(active, &McpServerRow::transport, in.transport);
      // For the flag, the policy and both time limits a null is the same as an absent key: the
      // stored value stays, and a time limit once set cannot be cleared from here.
      if (in.enabled.value) active.set(&McpServerRow::enabled, *in.enabled.value ? 1 : 0);
      if (in.permission_policy.value)
        active.set(&McpServerRow::permission_policy, *in.permission_policy.value);
      if (in.discover_timeout_secs.value)
        active.set(&McpServerRow::discover_timeout_secs, in.discover_timeout_secs.value);
      if (in.execute_timeout_secs.value)
        active.set(&McpServerRow::execute_timeout_secs, in.execute_timeout_secs.value);
      clear_or_set(active, &McpServerRow::command, in.command);
      clear_or_set(active, &McpServerRow::endpoint, in.endpoint);
      clear_or_set(active, &McpServerRow::headers_json, in.headers_json);
      clear_or_set(active, &McpServerRow::icon_type, in.icon_type);
      clear_or_set(active, &McpServerRow::icon_value, in.icon_value);
      // Args and env are cleared by null only. An empty list is a value of its own and is stored
      // as "[]", unlike the texts above, where empty means null.
      if (in.args_json.present) active.set(&McpServerRow::args_json, in.args_json.value);
      if (in.env_json.present) active.set(&McpServerRow::env_json, in.env_json.value);
      // With no column marked, as for an empty input or one holding just {"name":""}, there is
      // nothing to write; the statement is skipped and the stored record is returned.
      bool changed = false;
      const std::size_t columns = core::entity::column_names<McpServerRow>().size();
      for (std::size_t i = 0; i < columns; ++i) changed |= active.is_set(i);
      if (changed) TRY(core::entity::update(*conn, active));
    }
    result = TRY(core::get_mcp_server(state->db, id));
  }
  if (refresh) {
    // `result` is the record as read back after the write, so the client follows what was stored
    // rather than what was asked for.
    if (auto refreshed = manager->refresh_stdio_client_for_server(result, restart); !refreshed)
      warn("Could not update MCP stdio client state", id, refreshed.error());
  }
  return core::mcp_server_to_json(result);
}

// The record is read first so that a built-in server is refused with its own message instead of a
// not-found error. The client is dropped only once the row is gone: if the delete fails, the
// running connection stays as it was.
CommandResult delete_mcp_server(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  auto manager = TRY(stdio_manager(ctx));
  auto id = TRY(ctx.string("id"));
  auto guard = manager->lock_stdio_server_operations(id);
  auto server = TRY(core::get_mcp_server(state->db, id));
  if (server.source == core::kBuiltinSource)
    return std::unexpected(core::CoreError::gateway("Cannot delete built-in MCP server"));
  {
    auto conn = TRY(state->db.acquire());
    auto deleted = TRY(core::entity::delete_by_id<McpServerRow>(*conn, id));
    // The row can still vanish between the read above and this statement; zero deleted rows is
    // then reported like an unknown id.
    if (deleted == 0) return std::unexpected(core::CoreError::not_found("McpServer " + id));
  }
  if (auto removed = manager->mark_stdio_server_removed(id); !removed)
    warn("Could not remove deleted MCP stdio client", id, removed.error().display());
  return CommandOutput();
}

// Built-in servers pass without any exchange. For others the tool listing itself is the test, and
// its error becomes the answer. The capabilities are a fixed list, not what the server reported.
CommandResult test_mcp_server(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  auto manager = TRY(stdio_manager(ctx));
  auto id = TRY(ctx.string("id"));
  auto server = TRY(core::get_mcp_server(state->db, id));
  if (server.source != core::kBuiltinSource) {
    // The server answers a real listing; nothing is stored.
    auto listed = core::mcp::list_server_offered_tools(*manager, server);
    if (!listed) return std::unexpected(CommandError(std::move(listed).error()));
  }
  Json out = Json::object();
  out["ok"] = true;
  out["capabilities"] = Json::array({"tools"});
  return out;
}

CommandResult discover_mcp_tools(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  auto manager = TRY(stdio_manager(ctx));
  auto id = TRY(ctx.string("id"));
  auto tools = core::mcp::discover_mcp_tools(state->db, *manager, id);
  if (!tools) return std::unexpected(CommandError(std::move(tools).error()));
  return core::tool_descriptors_to_json(*tools);
}

CommandResult list_mcp_servers(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  auto servers = TRY(core::list_mcp_server_records(state->db));
  return core::mcp_servers_to_json(servers);
}

// Reads stored descriptors and contacts no server. An id without any gives an empty list rather
// than an error.
CommandResult list_mcp_tools(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  auto id = TRY(ctx.string("serverId"));
  auto tools = TRY(core::list_server_tools(state->db, id));
  return core::tool_descriptors_to_json(core::mask_tool_descriptors(std::move(tools)));
}

// Keeps none as none, so a null column is still null in the answer instead of turning into empty
// text.
std::optional<std::string> masked(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return core::mask_inline_image_data(*text);
}

CommandResult list_tool_executions(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  auto id = TRY(ctx.string("conversationId"));
  auto conn = TRY(state->db.acquire());
  auto executions = TRY(core::list_tool_executions(*conn, id));
  // Masks the texts in place through pointers to the fields, ids included. A text field added to
  // the record is masked only if it is also put in one of these two lists.
  for (auto& e : executions) {
    for (std::string* text :
         {&e.id, &e.conversation_id, &e.server_id, &e.tool_name, &e.status, &e.created_at})
      *text = core::mask_inline_image_data(*text);
    for (std::optional<std::string>* text :
         {&e.message_id, &e.input_preview, &e.output_preview, &e.error_message, &e.approval_status})
      *text = masked(*text);
  }
  return core::tool_executions_to_json(executions);
}

}  // namespace

std::vector<McpStdioClients::TakenConnection> McpStdioRegistry::take_all_for_exit() {
  std::vector<TakenConnection> taken;
  for (auto& [id, slot] : manager_->take_all_for_exit()) {
    // The callback runs after this method has returned, so it holds its own copies of the id and
    // the slot pointer and shares ownership of the manager. Nothing is closed until it is called,
    // and the stop token given then is passed on to the close.
    taken.push_back({id, [manager = manager_, id = id, slot = slot](std::stop_token stop) {
                       return manager->close_active_stdio_connection(*slot, id, std::move(stop));
                     }});
  }
  return taken;
}

std::vector<CommandSpec> mcp_commands() {
  return {
      task_command("list_mcp_servers", list_mcp_servers),
      task_command("create_mcp_server", create_mcp_server),
      task_command("update_mcp_server", update_mcp_server),
      task_command("delete_mcp_server", delete_mcp_server),
      task_command("test_mcp_server", test_mcp_server),
      task_command("discover_mcp_tools", discover_mcp_tools),
      task_command("list_mcp_tools", list_mcp_tools),
      task_command("list_tool_executions", list_tool_executions),
  };
}

}  // namespace tarsk::app
