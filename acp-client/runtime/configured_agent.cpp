/*
 * Turns an agent record into the JSON object the interface receives.
 */
#include "acp-client/runtime/configured_agent.hpp"

#include <nlohmann/json.hpp>

namespace tarsk::acp {

nlohmann::ordered_json configured_agent_json(const ConfiguredAgent& agent) {
  using Json = nlohmann::ordered_json;
  Json out = Json::object();
  out["id"] = agent.id;
  out["name"] = agent.name;
  out["enabled"] = agent.enabled;
  out["source"] = agent.source;
  out["command"] = agent.command;
  // Created before the loop so that an agent without arguments gives [] and not null; the same
  // holds for env and {}.
  out["args"] = Json::array();
  for (const auto& arg : agent.args) out["args"].push_back(arg);
  out["env"] = Json::object();
  for (const auto& [name, value] : agent.env) out["env"][name] = value;
  out["icon"] = agent.icon ? Json(*agent.icon) : Json();
  out["sort"] = agent.sort;
  return out;
}

}  // namespace tarsk::acp
