#pragma once

// The chat-history import commands: `import_chatgpt_export` {path},
// `import_kelivo_backup` and `import_cherry_studio_backup` {path, options:
// {importProviderKeys}}, and the scans `scan_chatgpt_import`,
// `scan_kelivo_import` and `scan_cherry_studio_import` {path}.

#include <vector>

#include "app/dispatch/dispatcher.hpp"

namespace tarsk::app {

std::vector<CommandSpec> import_commands();

}  // namespace tarsk::app
