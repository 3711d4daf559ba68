#pragma once

// The API base a provider falls back to when none is stored: the public
// host of its type with the version path.

#include <optional>
#include <string>

#include "core/types/provider_type.hpp"

namespace tarsk::core {

// `stored` exactly as given (untrimmed) when it holds anything but white
// space; otherwise by type: anthropic "https://api.anthropic.com/v1", gemini
// "https://generativelanguage.googleapis.com/v1beta", every other type
// "https://api.openai.com/v1".
std::string default_provider_base_url(const std::optional<std::string>& stored, ProviderType type);

}  // namespace tarsk::core
