#pragma once

// The reply side of the OpenAI Responses API: the typed events of a streamed
// reply and the whole reply record. `process_responses_event` handles one
// server-sent event against the stream's state and says what to send; it
// does no I/O, so the stream task is a thin loop around it.
//
//   ResponsesStreamState state;
//   for each event:
//     auto step = process_responses_event(state, event.event, event.data);
//     if (!step) { send(step.error()); stop; }
//     if (*step) { send(**step); if ((*step)->done) stop; }

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/json/error.hpp"
#include "base/json/value.hpp"
#include "core/error.hpp"
#include "core/types/chat.hpp"

namespace tarsk::providers {

struct ResponsesUsage {
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
  std::uint32_t total_tokens = 0;
  bool operator==(const ResponsesUsage&) const = default;
};

// A whole reply (the body of a non-streaming call, or the `response` of a
// terminal event). The `output` items stay untyped JSON.
struct ResponsesResponse {
  std::optional<std::string> id;
  std::optional<std::string> model;
  std::vector<base::json::JsonBox> output;
  std::optional<ResponsesUsage> usage;
  bool operator==(const ResponsesResponse&) const = default;
};

// Absent or null members read as absent; counts read as 0 when absent.
base::json::ReadResult<ResponsesResponse> read_responses_response(
    const nlohmann::ordered_json& value);
// One JSON value (white space after it allowed) read as a reply.
base::json::ReadResult<ResponsesResponse> parse_responses_response(std::string_view body);

struct PendingResponsesToolCall {
  std::string call_id;
  std::string name;
  std::string arguments;
  bool operator==(const PendingResponsesToolCall&) const = default;
};

// What the stream task keeps between events.
struct ResponsesStreamState {
  std::unordered_map<std::uint64_t, std::string> item_ids_by_output_index;
  // Ordered by the byte order of the item ids.
  std::map<std::string, PendingResponsesToolCall> pending_tool_calls;
  bool text_emitted = false;
};

// The entry an argument event addresses: by item id when it has one, else by
// output index; "Responses tool arguments arrived before tool item" when
// neither finds one.
core::Result<PendingResponsesToolCall*> locate_responses_tool_call(
    ResponsesStreamState& state, const std::optional<std::string>& item_id,
    const std::optional<std::uint64_t>& output_index);

struct ResponsesOutput {
  std::string text;
  std::optional<std::vector<core::ToolCall>> tool_calls;  // absent when none
  bool operator==(const ResponsesOutput&) const = default;
};

// The reply text (the "output_text" parts of message items, concatenated)
// and the function calls of a reply's output.
ResponsesOutput extract_responses_output(const std::vector<base::json::JsonBox>& output);

// The terminal chunk: pending tool calls (in item id order; taken out of the
// state) merged with the reply's own, the reply text unless text was already
// streamed, the usage, and the finish reason (Stop becomes ToolCalls when
// there are tool calls).
core::ChatStreamChunk responses_final_chunk(ResponsesStreamState& state,
                                            const ResponsesResponse& response,
                                            core::FinishReason reason);

// Handles one event (its name and data). Gives the chunk to send, nothing
// when the event sends nothing, or the error that ends the stream. After a
// chunk whose `done` is set the stream is over.
core::Result<std::optional<core::ChatStreamChunk>> process_responses_event(
    ResponsesStreamState& state, std::string_view event_name, std::string_view data);

}  // namespace tarsk::providers
