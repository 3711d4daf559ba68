#pragma once

// The reply side of the Anthropic Messages API: the whole JSON reply of a
// non-streamed call, and the state machine that turns the server-sent events
// of a streamed call into stream chunks.
//
// A stream's events, fed in order to `process_anthropic_event`, give:
// - a text chunk per "text_delta" and a thinking chunk per "thinking_delta";
// - a usage chunk for every "message_delta" that carries `usage`;
// - tool uses gathered from "content_block_start", "input_json_delta"
//   fragments and "content_block_stop", handed out only with the last chunk;
// - the last chunk (done, finish reason, usage unless both counts are 0) on
//   "message_stop";
// - an error for an "error" event (its message, else "Anthropic stream
//   error") or for data that is not JSON ("Malformed stream event").
// Blank data, "ping" and unknown events give nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/types/chat.hpp"
#include "providers/adapter.hpp"
#include "providers/anthropic/stream_fast_reader.hpp"

namespace tarsk::providers {

// "end_turn" and "stop_sequence" Stop, "tool_use" ToolCalls, "max_tokens"
// OutputLimit, "refusal" ContentFilter, anything else Other.
core::FinishReason parse_anthropic_stop_reason(std::string_view text);

// Reads a whole reply ({"id", "model", "content": [blocks], "usage":
// {"input_tokens", "output_tokens"}}, other keys skipped) into the chat's
// answer: the texts of the "text" blocks run together, the "thinking" texts
// likewise (absent when there are none), one tool call per "tool_use" block
// that has an id and a name (arguments: `input` as compact JSON, empty when
// absent). A reply that does not read fails with "Parse error: {}".
core::Result<ChatResponse> parse_anthropic_response(std::string_view body);

struct AnthropicStreamState {
  std::optional<core::FinishReason> finish_reason;
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
  // Tool uses closed by "content_block_stop", in order.
  std::vector<core::ToolCall> finished_tool_calls;
  // The tool use being streamed; its arguments grow by fragments.
  std::optional<core::ToolCall> open_tool_call;
  // Text and thinking deltas are read by the quick reader first; with this
  // off, every event goes to the strict reader (the chunks are the same;
  // tests compare the two).
  bool quick_reading = true;
  AnthropicFastReader quick;
};

// One event (`event_name` is its "event" line, empty when it had none): a
// chunk to send (done set on the last one, after which the stream ends),
// nothing, or the error that ends the stream.
core::Result<std::optional<core::ChatStreamChunk>> process_anthropic_event(
    AnthropicStreamState& state, std::string_view event_name, std::string_view data);

// The events the quick reader takes (text and thinking deltas, nearly every
// event), their chunk appended to `items` as process_anthropic_event would
// give it; false, nothing appended, for any other event, which
// process_anthropic_event then reads.
bool append_quick_anthropic_delta(AnthropicStreamState& state, std::string_view data,
                                  std::vector<core::Result<core::ChatStreamChunk>>& items);

}  // namespace tarsk::providers
