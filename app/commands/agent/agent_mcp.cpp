/*
 * Turns stored MCP tool descriptors into tools that an agent run can call, and carries out those
 * calls. build_agent_mcp_tools reads the enabled servers, then gives each descriptor a generated
 * name, label, description and checked schema; one bad descriptor fails the whole set. A tool
 * keeps the server id and tool name from that moment, and call uses them to look up the server and
 * descriptor again before it passes the input to the MCP client. The label and schema helpers
 * serve both paths.
 */
#include "app/commands/agent/agent_mcp.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <set>
#include <unordered_map>

#include "base/json/parse.hpp"
#include "base/unicode.hpp"
#include "core/file_store.hpp"
#include "core/mcp_client/tool_call.hpp"
#include "core/repo/mcp/mcp_server_repo.hpp"

namespace tarsk::app {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::size_t kServerDigestHex = 12;
constexpr std::size_t kPairDigestHex = 16;
// "mcp__" and the two "__" separators take 9 characters, so 9 + 12 + 27 + 16 gives the limit of
// 64.
constexpr std::size_t kCleanedNameMax = 55 - kServerDigestHex - kPairDigestHex;  // 27
constexpr std::int32_t kDefaultExecuteTimeoutSecs = 30;

// Writing the length before each part keeps pairs distinct: "ab" with "c" and "a" with "bc" would
// otherwise join to the same bytes. Shifting the bytes out lowest first gives the same digest
// input whatever the machine's byte order.
void append_length_le64(std::string& out, std::size_t length) {
  auto value = static_cast<std::uint64_t>(length);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// '_' is left out on purpose, so that it collapses together with the replaced bytes. The parameter
// is unsigned so that UTF-8 bytes from 0x80 up compare as large values and fail every range.
bool kept_byte(unsigned char byte) {
  return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
         (byte >= '0' && byte <= '9') || byte == '-';
}

// For example, "get  user__" writes "get", one '_' for the two spaces, "user" and one '_' for the
// last two, then trims to "get_user".
std::string clean_tool_name(std::string_view tool_name) {
  std::string out;
  bool after_underscore = false;
  for (unsigned char byte : tool_name) {
    // '_' itself and every byte not kept write one '_', never two in a row.
    const bool underscore = !kept_byte(byte);
    if (underscore && after_underscore) continue;
    if (out.size() >= kCleanedNameMax) break;
    out.push_back(underscore ? '_' : static_cast<char>(byte));
    after_underscore = underscore;
  }
  // Trimming comes after the length limit, so a cut just behind a '_' leaves no trailing one; the
  // result can then be shorter than 27 bytes.
  const auto first = out.find_first_not_of('_');
  if (first == std::string::npos) return "tool";
  const auto last = out.find_last_not_of('_');
  return out.substr(first, last - first + 1);
}

// Blank after trimming Unicode white space (U+3000 and U+00A0 included).
bool is_blank(std::string_view text) { return base::unicode::trim_white_space(text).empty(); }

cadrel::ToolOutcome failed(std::string message) {
  return std::unexpected(cadrel::ToolError::execution_failed(std::move(message)));
}

}  // namespace

std::string agent_mcp_tool_name(std::string_view server_id, std::string_view tool_name) {
  std::string pair;
  append_length_le64(pair, server_id.size());
  pair.append(server_id);
  append_length_le64(pair, tool_name.size());
  pair.append(tool_name);
  return fmt::format("mcp__{}__{}__{}", core::sha256_hex(server_id).substr(0, kServerDigestHex),
                     clean_tool_name(tool_name),
                     core::sha256_hex(std::string_view(pair)).substr(0, kPairDigestHex));
}

std::string agent_mcp_tool_label(std::string_view server_name, std::string_view tool_name) {
  return fmt::format("MCP · {} · {}", server_name, tool_name);
}

std::string agent_mcp_tool_description(std::string_view label,
                                       const std::optional<std::string>& description) {
  // Trimming serves only this test; a description that is not blank is used with its white space
  // as stored.
  if (!description || is_blank(*description)) return std::string(label);
  return fmt::format("{} — {}", label, *description);
}

std::expected<Json, std::string> mcp_tool_schema_for_agent(
    const std::optional<std::string>& schema_json, std::string_view label) {
  // An absent schema is accepted, but a stored text must parse: an empty string is not treated as
  // absent. Valid JSON such as null or an array is refused further down.
  if (!schema_json) return cadrel::empty_object_schema_json();
  auto parsed = base::json::parse(*schema_json);
  if (!parsed) {
    return std::unexpected(
        fmt::format("Invalid input schema for {}: {}", label, parsed.error().message));
  }
  if (!parsed->is_object()) {
    return std::unexpected(fmt::format("Invalid input schema for {}: expected object", label));
  }
  return std::move(*parsed);
}

AgentMcpTool::AgentMcpTool(std::string name, std::string label, std::string description,
                           std::string server_id, std::string tool_name, Json input_schema,
                           AgentMcpServices services)
    : name_(std::move(name)),
      label_(std::move(label)),
      description_(std::move(description)),
      server_id_(std::move(server_id)),
      tool_name_(std::move(tool_name)),
      input_schema_(std::move(input_schema)),
      services_(std::move(services)) {}

cadrel::ToolInputSchema AgentMcpTool::input_schema() const { return cadrel::empty_object_schema(); }

cadrel::Json AgentMcpTool::input_schema_value() const { return input_schema_.get(); }

cadrel::ToolOutcome AgentMcpTool::call(const cadrel::Json& input,
                                       const cadrel::ToolContext& context) const {
  // Tested before the lookups, so a run that is already stopping does no database work here.
  if (context.abort.stop_requested()) return std::unexpected(cadrel::ToolError::aborted());

  auto server = core::get_mcp_server(services_.db, server_id_);
  if (!server) {
    // The stored label_ is used because no current server name could be read; from here on the
    // label is built from the reloaded row.
    return failed(
        fmt::format("{}: server is no longer available: {}", label_, server.error().display()));
  }
  const std::string label = agent_mcp_tool_label(server->name, tool_name_);
  if (!server->enabled) return failed(label + ": server is disabled");

  auto descriptors = core::list_server_tools(services_.db, server_id_);
  if (!descriptors) {
    return failed(
        fmt::format("{}: descriptor lookup failed: {}", label, descriptors.error().display()));
  }
  auto descriptor = std::find_if(descriptors->begin(), descriptors->end(), [&](const auto& d) {
    return d.server_id == server_id_ && d.name == tool_name_;
  });
  if (descriptor == descriptors->end()) return failed(label + ": tool is no longer available");
  // Only the validity of the current schema matters here. The parsed value is dropped, and
  // input_schema_value() goes on returning the one given at construction.
  if (auto schema = mcp_tool_schema_for_agent(descriptor->input_schema_json, label); !schema) {
    return failed(std::move(schema).error());
  }

  const std::int32_t seconds = server->execute_timeout_secs.value_or(kDefaultExecuteTimeoutSecs);
  // An unset timeout becomes 30 seconds, but a stored zero or negative one is refused, as its
  // deadline would have passed before the call began.
  if (seconds <= 0) return failed(label + ": invalid execute timeout");

  // The steady clock keeps the deadline unaffected by changes to the system time. It starts after
  // the lookups, so their time is not counted.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  auto outcome =
      services_.servers->call_mcp_tool(*server, tool_name_, input, deadline, context.abort);
  // An abort ready together with the answer wins.
  if (context.abort.stop_requested() || outcome.kind == ToolCallOutcome::Kind::Cancelled) {
    return std::unexpected(cadrel::ToolError::aborted());
  }
  switch (outcome.kind) {
    case ToolCallOutcome::Kind::TimedOut:
      return failed(fmt::format("{}: timed out after {}s", label, seconds));
    case ToolCallOutcome::Kind::Failed:
      return failed(fmt::format("{}: {}", label, outcome.text));
    // Cancelled has already returned above; Output goes on to the text handling below.
    case ToolCallOutcome::Kind::Cancelled:
    case ToolCallOutcome::Kind::Output:
      break;
  }
  // The label is added before truncation, so it counts towards the output limit. The text is moved
  // only in the branch that does not format it.
  std::string text =
      outcome.is_error ? fmt::format("{}: {}", label, outcome.text) : std::move(outcome.text);
  text = core::mcp::truncate_mcp_tool_output(std::move(text));
  // An error answered by the tool itself is returned as an error result, whereas a timeout or a
  // failed call returns a ToolError.
  return outcome.is_error ? cadrel::ToolResult::error(std::move(text))
                          : cadrel::ToolResult::text(std::move(text));
}

std::expected<AgentMcpToolSet, std::string> build_agent_mcp_tools(
    const AgentMcpServices& services, const std::vector<std::string>& server_ids) {
  auto servers = core::list_mcp_server_records(services.db);
  if (!servers) {
    return std::unexpected(
        fmt::format("Failed to load MCP servers for Agent: {}", servers.error().display()));
  }
  std::unordered_map<std::string, core::McpServer> enabled;
  for (auto& server : *servers) {
    // std::move is only a cast here: the map entry builds its key from server.id before its value
    // takes over the server, so the id is still intact when copied.
    if (server.enabled) enabled.emplace(server.id, std::move(server));
  }

  AgentMcpToolSet set;
  auto labels = std::make_shared<ToolDisplayNames>();
  std::set<std::string> handled;
  // Shared by all servers of the run, since the model picks a tool by this name alone.
  std::set<std::string> used_names;
  for (const auto& id : server_ids) {
    // The id is recorded before the lookup, so the first occurrence fixes the server's place in
    // the order and repeats do not add its tools twice.
    if (!handled.insert(id).second) continue;
    auto found = enabled.find(id);
    if (found == enabled.end()) continue;
    const core::McpServer& server = found->second;

    auto descriptors = core::list_server_tools(services.db, server.id);
    if (!descriptors) {
      return std::unexpected(fmt::format("Failed to load MCP tools for Agent server '{}': {}",
                                         server.name, descriptors.error().display()));
    }
    // An enabled server without tools ends the build, unlike an unknown or disabled id, which is
    // just skipped.
    if (descriptors->empty()) {
      return std::unexpected(
          fmt::format("Selected MCP server '{}' has no discovered tools", server.name));
    }
    for (const auto& descriptor : *descriptors) {
      if (descriptor.server_id != server.id) {
        return std::unexpected(fmt::format("MCP tool '{}' belongs to unexpected server '{}'",
                                           descriptor.name, descriptor.server_id));
      }
      std::string name = agent_mcp_tool_name(server.id, descriptor.name);
      // The name contains digests of the server id and tool name, so in practice a clash means the
      // same server listed one tool name twice.
      if (!used_names.insert(name).second) {
        return std::unexpected(
            fmt::format("Duplicate MCP tool '{}' on server '{}'", descriptor.name, server.name));
      }
      std::string label = agent_mcp_tool_label(server.name, descriptor.name);
      std::string description = agent_mcp_tool_description(label, descriptor.description);
      auto schema = mcp_tool_schema_for_agent(descriptor.input_schema_json, label);
      if (!schema) return std::unexpected(std::move(schema).error());
      // The map takes copies, and must do so before label is moved into the tool below.
      labels->emplace(name, label);
      set.tools.push_back(
          std::make_shared<AgentMcpTool>(name, std::move(label), std::move(description), server.id,
                                         descriptor.name, std::move(*schema), services));
    }
  }
  // name() returns a view into the tool, so emplace_back makes an owned string from it; going
  // through tools keeps both lists in the same order.
  for (const auto& tool : set.tools) set.names.emplace_back(tool->name());
  set.labels = std::move(labels);
  return set;
}

}  // namespace tarsk::app
