#pragma once

// The role marketplace: ready-made assistants of two public prompt
// collections (core/role_marketplace/), searched and installed as roles.
// Nothing is cached: every search and install of a source downloads its
// file again, and the built-in sample index stands in when that fails.
//
//   list_role_marketplace_sources {}      (synchronous, no arguments)
//       -> [{"id","name","default"}, ...]: velmora, then qandor-zh
//   search_role_marketplace {sourceId, query}
//       -> [listing], at most 50; never fails once its arguments read.
//          The source id is trimmed (blank: velmora) and must then be a
//          source id exactly, else []. A failed download or parse is
//          replaced by the built-in entries of that source, silently.
//          `installed` marks entries whose reference a stored role carries;
//          when the roles cannot be read, a warning is logged on
//          tarsk_lib::commands::roles and nothing is marked.
//   install_role {sourceKind, sourceRef}
//       -> the stored Role. sourceKind is compared untrimmed:
//          "Unsupported role source kind: {sourceKind}"; the first entry of
//          the source (of the built-in index after a failed load) whose
//          reference or id is sourceRef, else "Role source not found:
//          {sourceRef}"; one without a prompt: "Marketplace role '{name}'
//          is missing systemPrompt"; then the repository's errors. An entry
//          installed twice is stored twice.

#include <vector>

#include "app/dispatch/dispatcher.hpp"

namespace tarsk::app {

std::vector<CommandSpec> role_marketplace_commands();

}  // namespace tarsk::app
