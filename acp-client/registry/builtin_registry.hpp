#pragma once

// The registry document compiled into the program: version "1.0.0", 38
// agents, no `source` and no `fetchedAt`. `load_registry` falls back to it
// when there is no readable cache.

#include <string_view>

namespace tarsk::acp {

std::string_view builtin_registry_document();

}  // namespace tarsk::acp
