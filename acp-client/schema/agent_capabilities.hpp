#pragma once

// What an agent says it can do, from its `initialize` answer
// ("agentCapabilities"). Every member is optional and read leniently: a
// member of the wrong kind takes its default (false, or absent), so the
// record itself never fails to read. Unknown members are dropped.
//
// Written back in the protocol's form (for the session state sent to the
// interface): the booleans always, the nested capability objects always,
// their optional members and every "_meta" only when present.

#include <nlohmann/json_fwd.hpp>

#include <optional>

#include "acp-client/schema/fields.hpp"

namespace tarsk::acp::schema {

struct PromptCapabilities {
  bool image = false;
  bool audio = false;
  bool embedded_context = false;
  std::optional<JsonBox> meta;
  bool operator==(const PromptCapabilities&) const = default;
};

struct McpCapabilities {
  bool http = false;
  bool sse = false;
  std::optional<JsonBox> meta;
  bool operator==(const McpCapabilities&) const = default;
};

// Each session ability is an object when the agent offers it (its content
// is kept as sent), absent otherwise.
struct SessionCapabilities {
  std::optional<JsonBox> list;
  std::optional<JsonBox> delete_;
  std::optional<JsonBox> additional_directories;
  std::optional<JsonBox> system_prompt;
  std::optional<JsonBox> resume;
  std::optional<JsonBox> close;
  std::optional<JsonBox> meta;
  bool operator==(const SessionCapabilities&) const = default;
};

struct AgentAuthCapabilities {
  std::optional<JsonBox> logout;
  std::optional<JsonBox> meta;
  bool operator==(const AgentAuthCapabilities&) const = default;
};

struct AgentCapabilities {
  bool load_session = false;
  PromptCapabilities prompt_capabilities;
  McpCapabilities mcp_capabilities;
  SessionCapabilities session_capabilities;
  AgentAuthCapabilities auth;
  std::optional<JsonBox> meta;
  bool operator==(const AgentCapabilities&) const = default;
};

AgentCapabilities read_agent_capabilities(const Json& value);
Json agent_capabilities_json(const AgentCapabilities& capabilities);

}  // namespace tarsk::acp::schema
