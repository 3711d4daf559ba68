#pragma once

// ToolSearch answers the name, description and input schema of tools from
// a catalogue: by exact names ("select:Read,Edit", ASCII case ignored, in
// catalogue order) or by keywords scored against names and descriptions.

#include <memory>
#include <string>
#include <vector>

#include "base/json/value.hpp"
#include "cadrel-kit/types/tool.hpp"

namespace cadrel {

struct ToolSearchEntry {
  std::string name;
  std::string description;
  tarsk::base::json::JsonBox schema;
};

// A tool over a fixed catalogue (empty until the tool set is complete).
std::shared_ptr<Tool> make_tool_search(std::vector<ToolSearchEntry> catalog = {});

// Once every other tool is registered: when a "ToolSearch" is among the
// tools, replaces it with one whose catalogue lists every other tool, in
// the map's order.
void refresh_tool_search(ToolMap& tools);

}  // namespace cadrel
