#pragma once

// Tools of MCP servers lent to an agent run: one `AgentMcpTool` per stored
// tool descriptor of each server selected for the run.
//
// The name the model sees is
//   "mcp__" + 12 hex (server id digest) + "__" + cleaned tool name
//          + "__" + 16 hex (server id + tool name digest),
// at most 64 characters, all from [A-Za-z0-9_-]; the second digest keeps two
// tools apart whose names clean to the same text. The label that the user
// sees is "MCP · {server} · {tool}".
//
// A call reloads the server and its descriptors, so a server disabled,
// removed, renamed or re-discovered since the run started is noticed; every
// failure of a call is an execution-failed tool error whose message starts
// with the label (the server's current name).

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands/agent/agent_run_stream.hpp"
#include "app/commands/turns/turn_services.hpp"
#include "cadrel-kit/types/tool.hpp"
#include "core/db.hpp"

namespace tarsk::app {

// "mcp__{12 hex}__{cleaned}__{16 hex}"; the cleaned part keeps ASCII
// letters, digits, "_" and "-", turns every other byte into "_", never
// writes two "_" in a row, stops at 27 bytes, is trimmed of "_" and is
// "tool" when nothing is left.
std::string agent_mcp_tool_name(std::string_view server_id, std::string_view tool_name);

// "MCP · {server_name} · {tool_name}".
std::string agent_mcp_tool_label(std::string_view server_name, std::string_view tool_name);

// "{label} — {description}" when the description is not blank, else the
// label.
std::string agent_mcp_tool_description(std::string_view label,
                                       const std::optional<std::string>& description);

// The schema a run offers for a stored descriptor schema: none gives the
// empty object schema; "Invalid input schema for {label}: {parse error}" or
// "...: expected object".
std::expected<nlohmann::ordered_json, std::string> mcp_tool_schema_for_agent(
    const std::optional<std::string>& schema_json, std::string_view label);

// What a call needs: the store and the MCP client.
struct AgentMcpServices {
  core::DbPool db;
  std::shared_ptr<ToolServers> servers;
};

class AgentMcpTool final : public cadrel::Tool {
 public:
  AgentMcpTool(std::string name, std::string label, std::string description, std::string server_id,
               std::string tool_name, nlohmann::ordered_json input_schema,
               AgentMcpServices services);

  std::string_view name() const override { return name_; }
  std::string_view description() const override { return description_; }
  // The model sees the server's own schema; the engine's typed schema is
  // the empty object schema.
  cadrel::ToolInputSchema input_schema() const override;
  cadrel::Json input_schema_value() const override;
  cadrel::ToolOutcome call(const cadrel::Json& input,
                           const cadrel::ToolContext& context) const override;

  const std::string& label() const { return label_; }
  const std::string& server_id() const { return server_id_; }
  const std::string& tool_name() const { return tool_name_; }

 private:
  std::string name_;
  std::string label_;
  std::string description_;
  std::string server_id_;
  std::string tool_name_;
  cadrel::JsonBox input_schema_;
  AgentMcpServices services_;
};

struct AgentMcpToolSet {
  std::vector<std::shared_ptr<AgentMcpTool>> tools;  // by server (in the asked order), then tool
  std::vector<std::string> names;                    // the tools' names, in that order
  std::shared_ptr<const ToolDisplayNames> labels;    // generated name → label
};

// The MCP tools of a run over the servers `server_ids` (unknown, disabled
// and repeated ids are skipped). The server list is read even when no id is
// asked for. Errors are the texts that end the run.
std::expected<AgentMcpToolSet, std::string> build_agent_mcp_tools(
    const AgentMcpServices& services, const std::vector<std::string>& server_ids);

}  // namespace tarsk::app
