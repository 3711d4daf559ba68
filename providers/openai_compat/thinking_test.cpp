/*
 * Runs two tables of requests through the thinking code: the first compares what
 * resolve_thinking_params returns, the second the exact body text that each variant produces. Both
 * build their requests with thinking_request and loop over their rows with non-fatal checks, so
 * one wrong row doesn't hide the ones after it. The row number in a failure counts from 0 in table
 * order, so a row inserted in the middle shifts the numbers after it.
 */
#include "providers/openai_compat/thinking.hpp"

#include <gtest/gtest.h>

#include <string>

#include "providers/openai_compat/request.hpp"

namespace tarsk::providers {
namespace {

using S = ThinkingParamStyle;
using V = OpenAiRequestVariant;

// Arguments left out stay none in the request, which is different from a zero budget or the level
// "none". No messages are added, which is why the body test expects an empty "messages" array.
core::ChatRequest thinking_request(std::optional<std::string> level,
                                   std::optional<std::uint32_t> budget = {},
                                   std::optional<std::string> style = {}) {
  core::ChatRequest request;
  // The contribution test overwrites this, because its Xai rows depend on the model name.
  request.model = "m";
  request.thinking_level = std::move(level);
  request.thinking_budget = budget;
  request.thinking_param_style = std::move(style);
  return request;
}

TEST(ResolveThinkingParams, FollowsStyleLevelAndBudgetTables) {
  // style_text is the request's own style and default_style the one the adapter would pass. An
  // expected nullopt means that no thinking result comes back at all, unlike a result whose
  // `active` is false.
  struct Case {
    std::optional<std::string> level;
    std::optional<std::uint32_t> budget;
    std::optional<std::string> style_text;
    std::optional<S> default_style;
    std::optional<ResolvedThinking> expected;
  };
  using R = ResolvedThinking;
  // The R values are positional: level, effort, gemini_level, budget_tokens, active,
  // enable_thinking, style. Reordering the struct's fields means rewriting these rows. A budget
  // only selects a level, and the level then sets the tokens: 2048 gives "low" and 1024, 2049
  // gives "medium" and 4096, 6145 and 12288 both give "high" and 8192, and 50000 gives "xhigh" and
  // 16384.
  const Case cases[] = {
      // Nothing asked, or "default": no result.
      {{}, {}, {}, S::openai_reasoning_effort, std::nullopt},
      {"default", 8000, {}, S::openai_reasoning_effort, std::nullopt},
      // No style at all, or a style text outside the table.
      {"high", {}, {}, std::nullopt, std::nullopt},
      {"high", {}, "effort", S::openai_reasoning_effort, std::nullopt},
      {"high", {}, "Reasoning_effort", S::glm_thinking, std::nullopt},
      // Effort styles.
      {"high",
       {},
       {},
       S::openai_reasoning_effort,
       R{"high", "high", {}, {}, true, {}, S::openai_reasoning_effort}},
      {"off",
       {},
       {},
       S::anthropic_adaptive,
       R{"off", "none", {}, {}, false, {}, S::anthropic_adaptive}},
      {"High",
       {},
       {},
       S::openai_reasoning_effort,
       R{"High", {}, {}, {}, true, {}, S::openai_reasoning_effort}},
      {"max",
       {},
       "reasoning_effort",
       S::glm_thinking,
       R{"max", "max", {}, {}, true, {}, S::openai_reasoning_effort}},
      {"low",
       {},
       "openai_responses_reasoning",
       {},
       R{"low", "low", {}, {}, true, {}, S::openai_responses_reasoning}},
      // The budget re-quantised through a derived level.
      {{}, 0, {}, S::glm_thinking, R{"none", {}, {}, {}, false, {}, S::glm_thinking}},
      {{},
       2048,
       {},
       S::anthropic_budget_tokens,
       R{"low", {}, {}, 1024, true, {}, S::anthropic_budget_tokens}},
      {{},
       2049,
       {},
       S::anthropic_budget_tokens,
       R{"medium", {}, {}, 4096, true, {}, S::anthropic_budget_tokens}},
      {{},
       3000,
       {},
       S::siliconflow_enable_thinking,
       R{"medium", {}, {}, 4096, true, true, S::siliconflow_enable_thinking}},
      {{},
       6145,
       {},
       S::gemini_thinking_budget,
       R{"high", {}, {}, 8192, true, {}, S::gemini_thinking_budget}},
      {{},
       12288,
       {},
       S::gemini_thinking_budget,
       R{"high", {}, {}, 8192, true, {}, S::gemini_thinking_budget}},
      {{},
       50000,
       {},
       S::gemini_thinking_budget,
       R{"xhigh", {}, {}, 16384, true, {}, S::gemini_thinking_budget}},
      // A level wins over a budget.
      {"low",
       50000,
       {},
       S::anthropic_budget_tokens,
       R{"low", {}, {}, 1024, true, {}, S::anthropic_budget_tokens}},
      {"minimal",
       {},
       {},
       S::anthropic_budget_tokens,
       R{"minimal", {}, {}, {}, true, {}, S::anthropic_budget_tokens}},
      {"odd",
       {},
       "enable_thinking",
       {},
       R{"odd", {}, {}, {}, true, true, S::siliconflow_enable_thinking}},
      {"none",
       {},
       {},
       S::siliconflow_enable_thinking,
       R{"none", {}, {}, 0, false, false, S::siliconflow_enable_thinking}},
      // Gemini levels: four levels only, never active.
      {"minimal",
       {},
       "gemini_thinking_level",
       {},
       R{"minimal", {}, "minimal", {}, false, {}, S::gemini_thinking_level}},
      {"high",
       {},
       {},
       S::gemini_thinking_level,
       R{"high", {}, "high", {}, false, {}, S::gemini_thinking_level}},
      {"max", {}, "gemini_thinking_level", {}, std::nullopt},
      {"off", {}, {}, S::gemini_thinking_level, std::nullopt},
      {{}, 50000, {}, S::gemini_thinking_level, std::nullopt},
  };
  int row = 0;
  for (const auto& c : cases) {
    const auto request = thinking_request(c.level, c.budget, c.style_text);
    // Compares the whole struct, so a field that is set when it should be absent fails the row
    // just as a wrong value does.
    EXPECT_EQ(resolve_thinking_params(request, c.default_style), c.expected) << "row " << row;
    ++row;
  }
}

// The thinking part of a body: everything after "stream":false. The request
// carries temperature and top_p, so a body without them shows omitted
// sampling.
TEST(ThinkingContribution, WritesEachVariantsKeysAndSamplingRule) {
  // `style` is the request's own style text; the variant supplies the default. `sampling_kept`
  // tells whether temperature and top_p must appear in the body.
  struct Case {
    V variant;
    std::string model;
    std::optional<std::string> level;
    std::optional<std::uint32_t> budget;
    std::optional<std::string> style;
    bool sampling_kept;
    std::string tail;  // after "stream":false
  };
  // Levels are mapped per vendor: DeepSeek writes "max" for "xhigh" and "high" for "medium", while
  // Xai writes nothing for "xhigh" or "minimal", and nothing for the model "grok-4". Sampling
  // doesn't simply follow the written effort: OpenAi drops it for the unrecognised "High" though
  // no effort is written, yet keeps it for a budget of 9000 under anthropic_adaptive, which does
  // write "high". SiliconFlow turns 3000 into 4096, and a budget of 0 gives enable_thinking false
  // without a thinking_budget key.
  const Case cases[] = {
      {V::OpenAi, "gpt", {}, {}, {}, true, ""},
      {V::OpenAi, "gpt", "none", {}, {}, true, ""},
      {V::OpenAi, "gpt", "minimal", {}, {}, false, R"(,"reasoning_effort":"minimal")"},
      {V::OpenAi, "gpt", "High", {}, {}, false, ""},
      {V::OpenAi, "gpt", "high", {}, "glm_thinking", true, ""},
      {V::OpenAi, "gpt", "high", {}, "nonsense", true, ""},
      {V::OpenAi, "gpt", {}, 9000, "anthropic_adaptive", true, R"(,"reasoning_effort":"high")"},
      {V::DeepSeek,
       "ds",
       "xhigh",
       {},
       {},
       false,
       R"(,"reasoning_effort":"max","thinking":{"type":"enabled"})"},
      {V::DeepSeek,
       "ds",
       "medium",
       {},
       {},
       false,
       R"(,"reasoning_effort":"high","thinking":{"type":"enabled"})"},
      {V::DeepSeek, "ds", "off", {}, {}, true, R"(,"thinking":{"type":"disabled"})"},
      {V::DeepSeek, "ds", "odd", {}, {}, false, R"(,"thinking":{"type":"enabled"})"},
      {V::DeepSeek, "ds", {}, {}, {}, true, ""},
      {V::Xai, "grok-4.3-fast", "off", {}, {}, true, R"(,"reasoning_effort":"none")"},
      {V::Xai, "Grok-4.3", "high", {}, {}, true, R"(,"reasoning_effort":"high")"},
      {V::Xai, "grok-4.3-fast", "xhigh", {}, {}, true, ""},
      {V::Xai, "grok-4.3-fast", "minimal", {}, {}, true, ""},
      {V::Xai, "grok-4", "high", {}, {}, true, ""},
      {V::Xai, "grok-4", "high", {}, "reasoning_effort", true, ""},
      {V::Glm,
       "glm",
       "off",
       {},
       {},
       true,
       R"(,"thinking":{"type":"disabled","clear_thinking":true})"},
      {V::Glm,
       "glm",
       "high",
       {},
       {},
       false,
       R"(,"thinking":{"type":"enabled","clear_thinking":true})"},
      // A model's own style still gives GLM's object, never an effort.
      {V::Glm,
       "glm",
       "high",
       {},
       "openai_reasoning_effort",
       false,
       R"(,"thinking":{"type":"enabled","clear_thinking":true})"},
      {V::SiliconFlow,
       "qwen",
       {},
       3000,
       {},
       false,
       R"(,"enable_thinking":true,"thinking_budget":4096)"},
      {V::SiliconFlow, "qwen", {}, 0, {}, true, R"(,"enable_thinking":false)"},
      {V::SiliconFlow, "qwen", "minimal", {}, {}, false, R"(,"enable_thinking":true)"},
      {V::SiliconFlow, "qwen", "high", {}, "openai_reasoning_effort", false, ""},
  };
  int row = 0;
  for (const auto& c : cases) {
    core::ChatRequest request = thinking_request(c.level, c.budget, c.style);
    request.model = c.model;
    request.temperature = 0.5;
    request.top_p = 0.9;
    const std::string sampling = c.sampling_kept ? R"("temperature":0.5,"top_p":0.9,)" : "";
    // The comparison is on text, so key order counts too. The DeepSeek "off" row, for example,
    // expects model "ds", the empty messages, both sampling values, "stream":false and then the
    // disabled thinking object, in that order.
    const std::string expected = R"({"model":")" + c.model + R"(","messages":[],)" + sampling +
                                 R"("stream":false)" + c.tail + "}";
    EXPECT_EQ(openai_chat_request_text(build_openai_chat_request(c.variant, request, false)),
              expected)
        << "row " << row;
    ++row;
  }
}

}  // namespace
}  // namespace tarsk::providers
