#pragma once

// The chat-history import commands: `import_chatgpt_export` {path} and
// `import_kelivo_backup` {path, options: {importProviderKeys}}.

#include <vector>

#include "app/dispatch/dispatcher.hpp"

namespace tarsk::app {

std::vector<CommandSpec> import_commands();

}  // namespace tarsk::app
