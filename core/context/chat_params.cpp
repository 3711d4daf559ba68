/*
 * Settles temperature, top-p and the output limit for one chat request. Each value is taken from
 * the first source that holds one, tested by presence, so an explicit 0 wins over later sources.
 * The limit is resolved apart from the sampling values and is lowered to the model's maximum last,
 * whichever source it came from.
 */
#include "core/context/chat_params.hpp"

#include "base/log.hpp"

namespace tarsk::core {

namespace {

constexpr std::string_view kTarget = "tarsk_lib::chat_params";

std::optional<double> widen(std::optional<float> value) {
  if (!value) return std::nullopt;
  return static_cast<double>(*value);
}

}  // namespace

ChatParams clamp_output_tokens(std::optional<float> conversation_temperature,
                               std::optional<float> conversation_top_p,
                               std::optional<std::uint32_t> conversation_max_tokens,
                               std::optional<std::uint32_t> model_max_output_tokens,
                               const AppSettings& settings,
                               const std::optional<ModelParamOverrides>& overrides,
                               std::optional<bool> force_max_tokens) {
  ChatParams params;
  // Omitting skips this block only: both sampling values stay empty, while the output limit below
  // is still worked out.
  if (!(overrides && overrides->omit_sampling_params.value_or(false))) {
    std::optional<float> temperature = conversation_temperature;
    if (!temperature && overrides) temperature = overrides->temperature;
    if (!temperature) temperature = settings.default_temperature;
    std::optional<float> top_p = conversation_top_p;
    if (!top_p && overrides) top_p = overrides->top_p;
    if (!top_p) top_p = settings.default_top_p;
    params.temperature = widen(temperature);
    params.top_p = widen(top_p);
  }

  if (conversation_max_tokens) {
    params.max_tokens = conversation_max_tokens;
  } else if (force_max_tokens.value_or(false)) {
    if (overrides && overrides->max_tokens) {
      params.max_tokens = overrides->max_tokens;
    } else {
      params.max_tokens = settings.default_max_tokens.value_or(kForcedMaxTokensFallback);
    }
  } else {
    params.max_tokens = settings.default_max_tokens;
  }

  // Both values must be present: a known model maximum alone sets no limit. The forced fallback
  // 4096 with a maximum of 1024 becomes 1024; equal values pass without a warning.
  if (params.max_tokens && model_max_output_tokens &&
      *model_max_output_tokens < *params.max_tokens) {
    // Logged before the assignment below, which would overwrite the configured number.
    base::log::warn(kTarget,
                    "Clamped chat output tokens to the model metadata limit "
                    "configured_max_tokens={} model_max_output_tokens={}",
                    *params.max_tokens, *model_max_output_tokens);
    params.max_tokens = model_max_output_tokens;
  }
  return params;
}

}  // namespace tarsk::core
