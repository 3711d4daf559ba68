#pragma once

// The request side of the Gemini generateContent API: a chat request
// becomes the `GeminiRequest` body, the same for the non-streamed and the
// streamed call.
//
//   GeminiRequest body = build_gemini_request(request);
//   gemini_request_body(http_request, body);   // JSON, Content-Type unless set
//
// Nothing else is sent: no safety settings, stop sequences, tool choice,
// response modalities or thought-inclusion flag; `extra_body`, `stream`,
// `reasoning_profile` and `use_max_completion_tokens` are not used.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/value.hpp"
#include "core/types/chat.hpp"
#include "providers/gemini/records.hpp"

namespace tarsk::base::http {
struct HttpRequest;
}

namespace tarsk::providers {

struct GeminiThinkingConfig {
  std::optional<std::uint32_t> thinking_budget;  // "thinkingBudget"
  std::optional<std::string> thinking_level;     // "thinkingLevel"
  bool operator==(const GeminiThinkingConfig&) const = default;
};

struct GeminiGenerationConfig {
  std::optional<double> temperature;
  std::optional<double> top_p;                          // "topP"
  std::optional<std::uint32_t> max_output_tokens;       // "maxOutputTokens"
  std::optional<GeminiThinkingConfig> thinking_config;  // "thinkingConfig"
  bool operator==(const GeminiGenerationConfig&) const = default;
};

struct GeminiFunctionDeclaration {
  std::string name;
  std::string description;  // always written, empty when the tool has none
  std::optional<base::json::JsonBox> parameters;
  bool operator==(const GeminiFunctionDeclaration&) const = default;
};

struct GeminiTool {
  std::vector<GeminiFunctionDeclaration> function_declarations;  // "functionDeclarations"
  bool operator==(const GeminiTool&) const = default;
};

struct GeminiRequest {
  std::vector<GeminiContent> contents;
  std::optional<GeminiContent> system_instruction;          // "systemInstruction", no role
  std::optional<GeminiGenerationConfig> generation_config;  // "generationConfig"
  std::optional<std::vector<GeminiTool>> tools;
  bool operator==(const GeminiRequest&) const = default;
};

struct GeminiConversation {
  std::optional<GeminiContent> system_instruction;
  std::vector<GeminiContent> contents;
  bool operator==(const GeminiConversation&) const = default;
};

// Message by message, in order, nothing merged:
// - "system": the system instruction (the last one wins), never a content;
// - "tool": a "user" turn with one functionResponse named after the call
//   its `tool_call_id` answers ("unknown" when none matches; a later call
//   with the same id wins), the text parsed as JSON or {"result": text};
// - "assistant" with a tool-call list: a "model" turn with the text (when
//   not empty) and one functionCall per call (arguments parsed, or {});
// - other "assistant" messages become "model", other roles stay as given.
// Text content gives one text part (also when empty); parts convert with
// gemini_content_part. Reasoning content is never sent.
GeminiConversation gemini_convert_request(const std::vector<core::ChatMessage>& messages);

// A text part for a part with text; an inlineData part for an image given as
// a base64 data URL; nothing otherwise (web addresses are dropped).
std::optional<GeminiPart> gemini_content_part(const core::ContentPart& part);

// Temperature, top-p, the output limit and the thinking configuration;
// absent when none of them is set. Thinking follows the model id: the
// thinking-level style when the lower-cased id contains "3.", "gemini-3" or
// "-3-", the budget style otherwise, unless the request names its own style.
std::optional<GeminiGenerationConfig> gemini_generation_config(const core::ChatRequest& request);

// One tool holding a declaration per chat tool (any number, zero included);
// absent when the request has no tool list.
std::optional<std::vector<GeminiTool>> gemini_tools(
    const std::optional<std::vector<core::ChatTool>>& tools);

GeminiRequest build_gemini_request(const core::ChatRequest& request);

// The compact JSON body: contents, systemInstruction, generationConfig,
// tools, absent members left out.
std::string gemini_request_json(const GeminiRequest& request);
// Sets the body and "Content-Type: application/json" unless one is set.
void gemini_request_body(base::http::HttpRequest& http_request, const GeminiRequest& request);

}  // namespace tarsk::providers
