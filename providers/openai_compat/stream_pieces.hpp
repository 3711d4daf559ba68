#pragma once

// Pieces of the OpenAI-compatible stream reader: events shaped like a
// Gemini streamed reply (some OpenAI-compatible endpoints send them), and the
// merging of streamed tool-call pieces into whole calls.

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/types/chat.hpp"
#include "providers/openai_compat/reply_records.hpp"

namespace tarsk::providers {

// Gemini's finish reason: "STOP" Stop, "MAX_TOKENS" OutputLimit, "SAFETY",
// "RECITATION", "BLOCKLIST", "PROHIBITED_CONTENT", "SPII" ContentFilter,
// anything else (other letter cases included) Other.
core::FinishReason parse_gemini_finish_reason(std::string_view text);

// Reads an event's data as one Gemini-shaped chunk
// ({"candidates": [{"content": {"parts": [{"text", "thought"}]},
// "finishReason"}], "usageMetadata": {…}}) and turns its first candidate into
// a stream chunk: thought parts into `thinking`, other parts into `content`,
// the finish reason and the usage. None when the text does not read as such
// a chunk, when it has no candidate, or when it carries nothing at all. The
// chunk is never done and never carries tool calls.
std::optional<core::ChatStreamChunk> parse_gemini_compat_chunk(std::string_view data);
// The same over data already parsed.
std::optional<core::ChatStreamChunk> gemini_compat_chunk_from_json(
    const nlohmann::ordered_json& value);

// One tool call as its streamed pieces build it up.
struct ToolCallAccumulator {
  std::string id;
  std::string type = "function";
  std::string name;
  std::string arguments;
  bool operator==(const ToolCallAccumulator&) const = default;
};

// The most tool calls one reply may assemble. A piece naming an index past
// it is refused rather than growing the list without bound.
inline constexpr std::size_t kMaxStreamToolCalls = 4096;

// Merges one piece: the list grows with fresh accumulators until the
// piece's index is a position in it; a non-blank id, type or function name
// replaces the stored one (trimmed); arguments are appended as received.
// False, and nothing changed, when the index is kMaxStreamToolCalls or more.
bool accumulate_tool_call_delta(std::vector<ToolCallAccumulator>& calls,
                                const OpenAIToolCallDelta& piece);

}  // namespace tarsk::providers
