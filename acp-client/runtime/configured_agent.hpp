#pragma once

// One configured external agent: an entry of the `agents` array of the agent
// configuration file. Only the record and its JSON form; reading and writing
// the file belong to the configuration code.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarsk::acp {

struct ConfiguredAgent {
  std::string id;
  std::string name;
  bool enabled = true;
  // "registry" marks an agent added from the registry; any other text is a
  // custom agent.
  std::string source;
  std::string command;
  std::vector<std::string> args;
  // Set (or replace) in the child's copy of the program's environment.
  std::map<std::string, std::string> env;
  std::optional<std::string> icon;
  std::int32_t sort = 0;

  bool operator==(const ConfiguredAgent&) const = default;
};

// The form the interface receives (the configuration result's agents, a
// launch plan's `configured`): id, name, enabled, source, command, args, env
// (an object), icon (null when none), sort.
nlohmann::ordered_json configured_agent_json(const ConfiguredAgent& agent);

}  // namespace tarsk::acp
