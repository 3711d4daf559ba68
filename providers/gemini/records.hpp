#pragma once

// The records of the Gemini generateContent exchange that requests and
// replies share: a turn (`GeminiContent`) with its parts, and the reply
// envelope that is the whole body of a non-streamed reply and the data of
// every streamed event.
//
// Reading is strict: keys are matched exactly and unknown ones skipped; null
// reads as absent; a missing required member, a wrong type, a key given
// twice or text after the value makes the whole reply unreadable; token
// counts are unsigned 32-bit whole numbers; a record may also be given as an
// array of its members in order (exactly as many as it has).
//
// Writing is compact JSON with members in declaration order, absent ones
// left out.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/error.hpp"
#include "base/json/value.hpp"
#include "core/types/chat.hpp"

namespace tarsk::providers {

struct GeminiInlineData {
  std::string mime_type;  // "mimeType"
  std::string data;       // standard base64
  bool operator==(const GeminiInlineData&) const = default;
};

struct GeminiFunctionCall {
  std::string name;
  base::json::JsonBox args;  // required; normally an object
  bool operator==(const GeminiFunctionCall&) const = default;
};

struct GeminiFunctionResponse {
  std::string name;
  base::json::JsonBox response;
  bool operator==(const GeminiFunctionResponse&) const = default;
};

// One piece of a turn; normally exactly one payload is set, and `thought`
// goes with `text` (true: the text is the model's reasoning).
struct GeminiPart {
  std::optional<std::string> text;
  std::optional<bool> thought;
  std::optional<GeminiInlineData> inline_data;              // "inlineData"
  std::optional<GeminiFunctionCall> function_call;          // "functionCall"
  std::optional<GeminiFunctionResponse> function_response;  // "functionResponse"
  bool operator==(const GeminiPart&) const = default;
};

struct GeminiContent {
  std::optional<std::string> role;
  std::vector<GeminiPart> parts;  // required when read
  bool operator==(const GeminiContent&) const = default;
};

struct GeminiCandidate {
  std::optional<GeminiContent> content;
  std::optional<std::string> finish_reason;  // "finishReason"
  bool operator==(const GeminiCandidate&) const = default;
};

struct GeminiUsageMetadata {
  std::optional<std::uint32_t> prompt_token_count;
  std::optional<std::uint32_t> candidates_token_count;
  std::optional<std::uint32_t> total_token_count;
  bool operator==(const GeminiUsageMetadata&) const = default;
};

struct GeminiResponse {
  std::optional<base::json::JsonBox> error;            // kept as sent
  std::optional<base::json::JsonBox> prompt_feedback;  // "promptFeedback", kept as sent
  std::optional<std::vector<GeminiCandidate>> candidates;
  std::optional<GeminiUsageMetadata> usage_metadata;  // "usageMetadata"
  bool operator==(const GeminiResponse&) const = default;
};

// Exactly one JSON value (white space around it allowed) read as a reply.
base::json::ReadResult<GeminiResponse> read_gemini_response(std::string_view text);

// The content as a JSON object: "role" when set, then "parts" (each part's
// members in the order text, thought, inlineData, functionCall,
// functionResponse, each only when set).
nlohmann::ordered_json gemini_content_json(const GeminiContent& content);

// prompt, candidates and total counts, each 0 when absent (the total is
// never computed).
core::TokenUsage gemini_usage(const GeminiUsageMetadata& usage);

}  // namespace tarsk::providers
