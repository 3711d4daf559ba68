#pragma once

// The reading of a streamed Gemini reply: one chunk per event (answer text,
// reasoning text from parts marked `thought`, tool calls from function-call
// parts, usage), the finish reason held back until the server ends the
// stream, then a last chunk with `done` set.
//
//   GeminiStreamState state;
//   for each event:  auto chunk = process_gemini_event(state, event.data);  // error ends
//   at the end:      auto last = finish_gemini_stream(state);

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/types/chat.hpp"
#include "providers/gemini/records.hpp"
#include "providers/gemini/stream_fast_reader.hpp"

namespace tarsk::providers {

// Nanoseconds since 1970-01-01 UTC from the system clock (0 before 1970).
std::uint64_t gemini_clock_nanos();

// The ids of the tool calls of one reply: "gemini_" and the clock in
// nanoseconds, each larger than the one before it, so that two calls made
// within one tick of the clock can still be told apart.
class GeminiToolCallIds {
 public:
  using Clock = std::function<std::uint64_t()>;
  explicit GeminiToolCallIds(Clock clock = gemini_clock_nanos) : clock_(std::move(clock)) {}

  std::string next();

 private:
  Clock clock_;
  std::optional<std::uint64_t> last_;
};

// The tool call of a function-call part: the next id, type "function", the
// name, and the arguments as compact JSON ("{}" for an empty object).
core::ToolCall gemini_tool_call(const GeminiFunctionCall& call, GeminiToolCallIds& ids);

struct GeminiStreamState {
  std::optional<core::FinishReason> pending_finish_reason;
  std::optional<core::TokenUsage> last_usage;
  GeminiToolCallIds ids;
  // Events are read by the quick reader first; with this off, every event
  // goes to the strict reader (the chunks are the same; tests compare the
  // two).
  bool quick_reading = true;
  GeminiFastReader quick;
};

// One event's data (trimmed; blank data gives nothing). An event that does
// not read as a reply fails with "Malformed stream event"; one that carries
// `error` fails with its message, or "Gemini stream error" when it has no
// text message. Otherwise the event's chunk, sent even when empty: prompt
// feedback with a block reason makes the pending finish reason
// content_filter, the first candidate's finish reason replaces it, and its
// parts give the chunk's text, thinking and tool calls; `usageMetadata`
// gives the chunk's usage and replaces the last usage.
core::Result<std::optional<core::ChatStreamChunk>> process_gemini_event(GeminiStreamState& state,
                                                                        std::string_view data);

// The last chunk (the pending finish reason and the last usage, done set),
// or, when no finish reason came, "Stream ended without a protocol terminal
// event".
core::Result<core::ChatStreamChunk> finish_gemini_stream(const GeminiStreamState& state);

}  // namespace tarsk::providers
