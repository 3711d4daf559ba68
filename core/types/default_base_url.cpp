/*
 * Chooses a provider's base URL: a stored text that holds more than white space wins, otherwise
 * the provider type selects a public host.
 */
#include "core/types/default_base_url.hpp"

#include "base/unicode.hpp"

namespace tarsk::core {

std::string default_provider_base_url(const std::optional<std::string>& stored, ProviderType type) {
  // Trimming only decides whether the text is blank; the stored text itself is returned with its
  // spaces.
  if (stored && !base::unicode::trim_white_space(*stored).empty()) return *stored;
  switch (type) {
    case ProviderType::anthropic:
      return "https://api.anthropic.com/v1";
    case ProviderType::gemini:
      return "https://generativelanguage.googleapis.com/v1beta";
    default:
      return "https://api.openai.com/v1";
  }
}

}  // namespace tarsk::core
