#pragma once

// The reading of a ConverseStream reply: each decoded event-stream message
// is one step of a small state machine that forwards text at once, gathers
// tool-use input per content block, and keeps the last usage and stop
// reason for the final chunk.
//
//   BedrockStreamState state;
//   for each message: auto chunk = TRY(bedrock_stream_step(state, message));
//                     if (chunk) send(*chunk);
//   at the end:       send(TRY(bedrock_stream_finish(state)));

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>

#include "base/aws/event_stream.hpp"
#include "core/error.hpp"
#include "core/types/chat.hpp"
#include "providers/bedrock/client_pieces.hpp"

namespace tarsk::providers {

struct BedrockStreamState {
  std::optional<core::TokenUsage> usage;
  // By content block index, in ascending order.
  std::map<std::int32_t, PendingBedrockToolUse> pending_tool_uses;
  bool message_stop_seen = false;
  std::optional<core::FinishReason> finish_reason;
};

// The finish reason of a stop reason text; unknown texts are Other.
core::FinishReason bedrock_finish_reason(std::string_view stop_reason);

// One message of the stream: a text chunk to send, nothing, or the error
// that ends the stream. Exception and error messages are
// "Bedrock stream failed: service error"; a payload that does not read is
// "Bedrock stream failed: response error".
core::Result<std::optional<core::ChatStreamChunk>> bedrock_stream_step(
    BedrockStreamState& state, const base::aws::EventStreamMessage& message);

// The final chunk once the stream has ended, or "Stream ended without a
// protocol terminal event" when no messageStop came, or the tool-argument
// error.
core::Result<core::ChatStreamChunk> bedrock_stream_finish(BedrockStreamState& state);

}  // namespace tarsk::providers
