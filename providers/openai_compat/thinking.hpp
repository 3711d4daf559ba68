#pragma once

// How a chat request's thinking level or budget becomes a vendor's thinking
// parameters. `resolve_thinking_params` is the one vendor-neutral resolution
// every adapter calls with its own default style; the thinking contribution
// of each OpenAI-style request variant is what that variant then writes into
// its chat-completions body.
//
//   auto resolved = resolve_thinking_params(request, ThinkingParamStyle::glm_thinking);
//   // level "off": {level "off", active false, style glm_thinking}

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/value.hpp"
#include "core/types/chat.hpp"

namespace tarsk::providers {

enum class ThinkingParamStyle {
  openai_reasoning_effort,
  openai_responses_reasoning,
  glm_thinking,
  gemini_thinking_level,
  gemini_thinking_budget,
  anthropic_adaptive,
  anthropic_budget_tokens,
  siliconflow_enable_thinking,
};

// The style a `thinking_param_style` text names (exact, case-sensitive;
// "reasoning_effort" and "enable_thinking" are second names), or none.
std::optional<ThinkingParamStyle> thinking_param_style_from_text(std::string_view text);

struct ResolvedThinking {
  // The requested level unchanged, or the level derived from the budget.
  std::string level;
  // openai_reasoning_effort, openai_responses_reasoning, anthropic_adaptive:
  // the canonical effort word; absent for an unrecognised level.
  std::optional<std::string> effort;
  // gemini_thinking_level only.
  std::optional<std::string> gemini_level;
  // gemini_thinking_budget, anthropic_budget_tokens,
  // siliconflow_enable_thinking; absent for "minimal" and unknown levels.
  std::optional<std::uint32_t> budget_tokens;
  // False for "off" and "none"; always false for gemini_thinking_level.
  bool active = false;
  // siliconflow_enable_thinking only, equal to `active`.
  std::optional<bool> enable_thinking;
  ThinkingParamStyle style = ThinkingParamStyle::openai_reasoning_effort;

  bool operator==(const ResolvedThinking&) const = default;
};

// The request's own `thinking_param_style` wins over `default_style`; a text
// naming no style gives no result whatever the default. The level is
// `thinking_level` ("default" gives no result), else derived from
// `thinking_budget`; with neither there is no result.
std::optional<ResolvedThinking> resolve_thinking_params(
    const core::ChatRequest& request, std::optional<ThinkingParamStyle> default_style);

// False exactly for "none" and "off".
bool level_is_active(std::string_view level);

// The five chat-completions request variants: OpenAi serves the provider
// types openai and custom, the others their own vendor.
enum class OpenAiRequestVariant { OpenAi, DeepSeek, Xai, Glm, SiliconFlow };

// What a variant's thinking adds to a chat-completions body.
struct ThinkingContribution {
  std::optional<std::string> reasoning_effort;
  // Top-level keys for the body's extra map, in order.
  std::vector<std::pair<std::string, base::json::JsonBox>> extra_keys;
  // Leave temperature and top_p out of the body.
  bool omit_sampling = false;
  // Keep reasoning_content on assistant messages that carry tool calls.
  bool pass_back_reasoning = false;
};

ThinkingContribution thinking_contribution(OpenAiRequestVariant variant,
                                           const core::ChatRequest& request);

// The SiliconFlow variant's contribution: "enable_thinking", then
// "thinking_budget" when the budget is known and above 0.
ThinkingContribution apply_siliconflow_thinking(const core::ChatRequest& request);

}  // namespace tarsk::providers
