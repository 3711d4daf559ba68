/*
 * Turns a request's thinking level or token budget into the fields that each OpenAI-compatible
 * vendor expects. resolve_thinking_params settles the style and the level and looks up effort,
 * budget and active flag in one table; thinking_contribution then picks what a vendor gets from
 * that result. An empty result means nothing is said about thinking, which differs from a level of
 * "off". No state is kept between calls.
 */
#include "providers/openai_compat/thinking.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

namespace tarsk::providers {

namespace {

using base::json::Json;

// What a level stands for in the styles that take an effort word and in those that take a token
// budget; an unset member means the level has no such form.
struct LevelRow {
  std::optional<std::string_view> effort;
  std::optional<std::uint32_t> budget;
  bool active = true;
};

// "minimal" has an effort but no budget. An unknown level has neither, yet counts as active, so it
// can switch thinking on without saying how much.
LevelRow level_row(std::string_view level) {
  if (level == "off" || level == "none") return {"none", 0, false};
  if (level == "minimal") return {"minimal", std::nullopt, true};
  if (level == "low") return {"low", 1024, true};
  if (level == "medium") return {"medium", 4096, true};
  if (level == "high") return {"high", 8192, true};
  if (level == "xhigh") return {"xhigh", 16384, true};
  if (level == "max") return {"max", 32768, true};
  return {std::nullopt, std::nullopt, true};
}

// Rounds a budget to a named level, and the exact number is lost: 5000 becomes "medium", whose row
// holds 4096. The result is never "minimal" or "max", so 40000 becomes "xhigh" with 16384.
std::string_view level_from_budget(std::uint32_t budget) {
  if (budget == 0) return "none";
  if (budget <= 2048) return "low";
  if (budget <= 6144) return "medium";
  if (budget <= 12288) return "high";
  return "xhigh";
}

std::string thinking_lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Matches at the start of the name only and ignores ASCII case: "Grok-4.3-fast" matches, a name
// with something in front of "grok" does not.
bool starts_with_grok_4_3(std::string_view model) {
  return thinking_lower_ascii(model).starts_with("grok-4.3");
}

// Whether the resolution asks for thinking: a result whose level is active
// and whose own flag is set.
bool thinking_on(const std::optional<ResolvedThinking>& resolved) {
  // The two checks can differ: the gemini_thinking_level style clears the flag even for "high", so
  // sampling settings are kept there.
  return resolved && level_is_active(resolved->level) && resolved->active;
}

Json thinking_type(bool enabled) {
  Json object = Json::object();
  object["type"] = enabled ? "enabled" : "disabled";
  return object;
}

}  // namespace

std::optional<ThinkingParamStyle> thinking_param_style_from_text(std::string_view text) {
  using S = ThinkingParamStyle;
  if (text == "openai_reasoning_effort" || text == "reasoning_effort")
    return S::openai_reasoning_effort;
  if (text == "openai_responses_reasoning") return S::openai_responses_reasoning;
  if (text == "glm_thinking") return S::glm_thinking;
  if (text == "gemini_thinking_level") return S::gemini_thinking_level;
  if (text == "gemini_thinking_budget") return S::gemini_thinking_budget;
  if (text == "anthropic_adaptive") return S::anthropic_adaptive;
  if (text == "anthropic_budget_tokens") return S::anthropic_budget_tokens;
  if (text == "siliconflow_enable_thinking" || text == "enable_thinking") {
    return S::siliconflow_enable_thinking;
  }
  return std::nullopt;
}

// Compares exact text, so an unknown level or "OFF" counts as active, in line with the last row of
// level_row.
bool level_is_active(std::string_view level) { return level != "none" && level != "off"; }

std::optional<ResolvedThinking> resolve_thinking_params(
    const core::ChatRequest& request, std::optional<ThinkingParamStyle> default_style) {
  std::optional<ThinkingParamStyle> style = default_style;
  if (request.thinking_param_style) {
    // A style named by the request replaces the default even when its text is unknown; the style
    // is then empty and no thinking fields result.
    style = thinking_param_style_from_text(*request.thinking_param_style);
  }
  if (!style) return std::nullopt;

  std::string level;
  if (request.thinking_level) {
    // "default" gives no result at all, and a budget in the same request is not looked at, since a
    // level takes precedence.
    if (*request.thinking_level == "default") return std::nullopt;
    level = *request.thinking_level;
  } else if (request.thinking_budget) {
    level = std::string(level_from_budget(*request.thinking_budget));
  } else {
    return std::nullopt;
  }

  const LevelRow row = level_row(level);
  ResolvedThinking out;
  out.style = *style;
  out.active = row.active;
  using S = ThinkingParamStyle;
  switch (*style) {
    case S::openai_reasoning_effort:
    case S::openai_responses_reasoning:
    case S::anthropic_adaptive:
      if (row.effort) out.effort = std::string(*row.effort);
      break;
    case S::glm_thinking:
      break;
    case S::gemini_thinking_level:
      // This style has just four levels, so "off", "xhigh" and "max" give no result instead of a
      // nearby level.
      if (level != "low" && level != "medium" && level != "high" && level != "minimal") {
        return std::nullopt;
      }
      out.gemini_level = level;
      out.active = false;
      break;
    case S::gemini_thinking_budget:
    case S::anthropic_budget_tokens:
      // For "off" this is a budget of 0, not an unset one; for "minimal" it stays unset.
      out.budget_tokens = row.budget;
      break;
    case S::siliconflow_enable_thinking:
      out.budget_tokens = row.budget;
      out.enable_thinking = row.active;
      break;
  }
  // Moved only now, because the switch above still reads level.
  out.level = std::move(level);
  return out;
}

ThinkingContribution apply_siliconflow_thinking(const core::ChatRequest& request) {
  ThinkingContribution out;
  const auto resolved =
      resolve_thinking_params(request, ThinkingParamStyle::siliconflow_enable_thinking);
  if (!resolved) return out;
  // Set only by the siliconflow style; if the request names another style, this key is left out.
  if (resolved->enable_thinking) {
    out.extra_keys.emplace_back("enable_thinking", Json(*resolved->enable_thinking));
  }
  // "high" sends enable_thinking true with a budget of 8192. "off" sends only enable_thinking
  // false, as its budget of 0 is held back here.
  if (resolved->budget_tokens && *resolved->budget_tokens > 0) {
    out.extra_keys.emplace_back("thinking_budget", Json(*resolved->budget_tokens));
  }
  out.omit_sampling = thinking_on(resolved);
  return out;
}

ThinkingContribution thinking_contribution(OpenAiRequestVariant variant,
                                           const core::ChatRequest& request) {
  using S = ThinkingParamStyle;
  ThinkingContribution out;
  switch (variant) {
    case OpenAiRequestVariant::OpenAi: {
      const auto resolved = resolve_thinking_params(request, S::openai_reasoning_effort);
      if (!resolved) return out;
      // The row for "off" has the effort "none", so without the level check that word would be
      // sent.
      if (resolved->effort && level_is_active(resolved->level)) {
        out.reasoning_effort = resolved->effort;
      }
      out.omit_sampling =
          thinking_on(resolved) && (resolved->style == S::openai_reasoning_effort ||
                                    resolved->style == S::openai_responses_reasoning);
      return out;
    }
    case OpenAiRequestVariant::DeepSeek: {
      // Pass-back depends only on the conversation: DeepSeek wants the
      // reasoning of earlier tool-calling turns sent back while tools are on.
      const bool has_tools = request.tools && !request.tools->empty();
      const bool has_reasoning = std::any_of(
          request.messages.begin(), request.messages.end(), [](const core::ChatMessage& message) {
            return message.role == "assistant" && message.reasoning_content.has_value();
          });
      // Set before the early return below, so reasoning is passed back even if the request says
      // nothing about thinking.
      out.pass_back_reasoning = has_tools && has_reasoning;
      const auto resolved = resolve_thinking_params(request, S::openai_reasoning_effort);
      if (!resolved) return out;
      const bool active_level = level_is_active(resolved->level);
      if (resolved->effort && active_level) {
        const std::string& effort = *resolved->effort;
        // Six efforts shrink to two: "minimal" to "high" become "high", the two above become
        // "max". With an unknown level no effort is sent, but thinking is still enabled.
        if (effort == "low" || effort == "medium" || effort == "high" || effort == "minimal") {
          out.reasoning_effort = "high";
        } else if (effort == "xhigh" || effort == "max") {
          out.reasoning_effort = "max";
        }
      }
      out.extra_keys.emplace_back("thinking", thinking_type(active_level));
      out.omit_sampling = thinking_on(resolved);
      return out;
    }
    case OpenAiRequestVariant::Xai: {
      const bool grok_4_3 = starts_with_grok_4_3(request.model);
      const auto resolved = resolve_thinking_params(
          request, grok_4_3 ? std::optional(S::openai_reasoning_effort) : std::nullopt);
      // Models other than grok-4.3 get nothing, even if the request names a style itself.
      if (!resolved || !grok_4_3 || !resolved->effort) return out;
      const std::string& effort = *resolved->effort;
      // "none" is let through here, so "off" is sent as an explicit effort; "minimal", "xhigh" and
      // "max" are left out.
      if (effort == "low" || effort == "medium" || effort == "high" || effort == "none") {
        out.reasoning_effort = effort;
      }
      return out;
    }
    case OpenAiRequestVariant::Glm: {
      const auto resolved = resolve_thinking_params(request, S::glm_thinking);
      if (!resolved) return out;
      Json thinking = thinking_type(level_is_active(resolved->level));
      // Added whether thinking is on or off, so "off" gives type "disabled" along with
      // clear_thinking true.
      thinking["clear_thinking"] = true;
      out.extra_keys.emplace_back("thinking", std::move(thinking));
      out.omit_sampling = thinking_on(resolved);
      return out;
    }
    case OpenAiRequestVariant::SiliconFlow:
      return apply_siliconflow_thinking(request);
  }
  return out;
}

}  // namespace tarsk::providers
