#pragma once

// What an OpenAI-style reply message or stream delta gives to the reply:
// its visible text (with the images the model generated appended as
// Markdown image links), its reasoning text, and, at the end of a stream,
// the finished tool calls with their ids.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/error.hpp"
#include "core/types/chat.hpp"
#include "providers/openai_compat/reply_records.hpp"
#include "providers/openai_compat/stream_pieces.hpp"

namespace tarsk::providers {

// Normalised data URLs of the images already shown in one reply. A stream
// keeps one for the whole reply; a whole reply starts with an empty one.
using SeenImages = std::unordered_set<std::string>;

// The largest base64 payload of a generated image that is shown.
inline constexpr std::size_t kMaxImagePayloadChars = 44739246;

// The visible text: `content` when present, else the first of the extra
// keys "text", "part", "parts", "value", "output_text" whose value gives
// text; then each image under the extra key "images" not seen before, as
// "![image](data:{type};base64,{payload})", separated from the text and
// from each other by a blank line. Only base64 data URLs of png, jpeg (jpg
// is written jpeg), webp and gif are shown; anything else is left out
// silently. No text and no image gives none.
std::optional<std::string> reply_text_with_images(const std::optional<std::string>& content,
                                                  const ExtraFields& extra_fields,
                                                  SeenImages& seen);

inline std::optional<std::string> reply_text_with_images(const OpenAIMessageResp& message,
                                                         SeenImages& seen) {
  return reply_text_with_images(message.content, message.extra_fields, seen);
}

// `reasoning_content`, else `reasoning`, else the text of the first
// element of `reasoning_details`; an empty text counts as present.
std::optional<std::string> reasoning_text(const OpenAIMessageResp& message);

// The tool calls of a finished stream, in accumulator order; none for no
// accumulators. A name that is blank fails the whole list with "Tool call
// stream missing function.name" (Provider).
core::Result<std::optional<std::vector<core::ToolCall>>> flush_tool_calls(
    const std::vector<ToolCallAccumulator>& accumulators);

// The id trimmed when not blank; else "call_tarsk_{name chars}_{index}" with
// up to 48 of the name's ASCII letters, digits, "_" and "-"; else
// "call_tarsk_{index}".
std::string tool_call_id_or_fallback(const std::optional<std::string>& id,
                                     const std::optional<std::string>& name, std::size_t index);

}  // namespace tarsk::providers
