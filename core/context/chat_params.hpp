#pragma once

// The sampling values of a chat request (temperature, top-p and the output
// token limit), resolved in one place from the conversation, the model's
// parameter overrides and the settings defaults, with the limit lowered to
// the largest output the model's metadata knows.

#include <cstdint>
#include <optional>

#include "core/types/model.hpp"
#include "core/types/settings/app_settings.hpp"

namespace tarsk::core {

struct ChatParams {
  std::optional<double> temperature;
  std::optional<double> top_p;
  std::optional<std::uint32_t> max_tokens;

  bool operator==(const ChatParams&) const = default;
};

// The output limit sent when a model forces one and nothing sets it.
inline constexpr std::uint32_t kForcedMaxTokensFallback = 4096;

// Precedence:
//   - temperature and top-p: the conversation's value, else the overrides',
//     else the settings' default; both absent when the overrides set
//     omit_sampling_params. Widened from the stored 32-bit floats.
//   - output limit: the conversation's max_tokens; else, when
//     force_max_tokens is true, the overrides' max_tokens, else the settings'
//     default_max_tokens, else 4096; else the settings' default_max_tokens
//     (possibly absent; the overrides' value is then not consulted).
// A limit above model_max_output_tokens is lowered to it, with a warning in
// the log (target tarsk_lib::chat_params).
ChatParams clamp_output_tokens(std::optional<float> conversation_temperature,
                               std::optional<float> conversation_top_p,
                               std::optional<std::uint32_t> conversation_max_tokens,
                               std::optional<std::uint32_t> model_max_output_tokens,
                               const AppSettings& settings,
                               const std::optional<ModelParamOverrides>& overrides,
                               std::optional<bool> force_max_tokens);

}  // namespace tarsk::core
