/*
 * Consumes the decoded events of a Bedrock reply one at a time and turns them into chat chunks.
 * Each step checks the headers, parses the payload and dispatches on the event type. Text goes out
 * at once, while tool input, usage and the stop reason are gathered in the caller's
 * `BedrockStreamState`. When the events are over, the finish function builds the closing chunk
 * from that state, and it fails if no stop event was recorded.
 */
#include "providers/bedrock/stream.hpp"

#include <nlohmann/json.hpp>

#include <limits>
#include <utility>

#include "base/json/parse.hpp"
#include "base/result.hpp"
#include "providers/chunk_stream.hpp"

namespace tarsk::providers {

namespace {

using Json = nlohmann::ordered_json;

// Shorthand for errors of the Provider kind, which all failures worded in this code use.
core::CoreError provider(std::string_view text) {
  return core::CoreError::provider(std::string(text));
}

core::CoreError stream_failed(std::string_view category) {
  return provider("Bedrock stream failed: " + std::string(category));
}

// A payload that does not have the shape the service documents.
core::CoreError bad_shape() { return stream_failed("response error"); }

// The member, or null when it is absent or null; the value must be an
// object.
core::Result<const Json*> member(const Json& object, std::string_view key) {
  // Guards the lookup: a payload that is an array or a number ends as a shape error.
  if (!object.is_object()) return std::unexpected(bad_shape());
  auto it = object.find(key);
  // A null pointer is not an error at this level. Callers decide: `string_member` and
  // `index_member` refuse it, `count` reads it as 0, and the event handler skips the event. The
  // returned pointer refers into `object` and must not outlive it.
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

core::Result<std::string> string_member(const Json& object, std::string_view key) {
  const Json* value = TRY(member(object, key));
  if (value == nullptr || !value->is_string()) return std::unexpected(bad_shape());
  return value->get<std::string>();
}

// The index ties a tool's deltas to its start, so a missing or fractional one is refused instead
// of defaulted.
core::Result<std::int32_t> index_member(const Json& object) {
  const Json* value = TRY(member(object, "contentBlockIndex"));
  if (value == nullptr || !value->is_number_integer()) return std::unexpected(bad_shape());
  // Signed and unsigned numbers are stored differently, so each is tested in its own type before
  // narrowing: 2147483647 passes, 2147483648 is refused.
  if (value->is_number_unsigned()) {
    if (value->get<std::uint64_t>() > std::numeric_limits<std::int32_t>::max())
      return std::unexpected(bad_shape());
    return static_cast<std::int32_t>(value->get<std::uint64_t>());
  }
  const auto index = value->get<std::int64_t>();
  if (index < std::numeric_limits<std::int32_t>::min()) return std::unexpected(bad_shape());
  return static_cast<std::int32_t>(index);
}

// A token count; negative counts are 0, counts beyond 32 bits the largest.
core::Result<std::uint32_t> count(const Json& usage, std::string_view key) {
  const Json* value = TRY(member(usage, key));
  if (value == nullptr) return 0u;
  if (!value->is_number_integer()) return std::unexpected(bad_shape());
  if (value->is_number_unsigned()) {
    // Clamps before the cast, which would otherwise wrap: 4294967296 becomes 4294967295 and not 0.
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(
        value->get<std::uint64_t>(), std::numeric_limits<std::uint32_t>::max()));
  }
  return 0u;
}

// The one member of a union-shaped object ({"text": …}, {"toolUse": …}).
core::Result<std::pair<std::string, const Json*>> only_member(const Json& object) {
  // The size test also makes begin() valid to read below. A second member is refused, since it
  // would be unclear which kind is meant.
  if (!object.is_object() || object.size() != 1) return std::unexpected(bad_shape());
  return std::pair<std::string, const Json*>{object.begin().key(), &object.begin().value()};
}

using Step = core::Result<std::optional<core::ChatStreamChunk>>;

// An empty optional means the event was taken in but gives the caller nothing to emit; only text
// deltas produce a chunk. `payload` must stay alive during the call, as the member pointers refer
// into it.
Step handle_event(BedrockStreamState& state, std::string_view type, const Json& payload) {
  if (type == "contentBlockDelta") {
    const Json* delta = TRY(member(payload, "delta"));
    if (delta == nullptr) return std::nullopt;
    const auto [kind, value] = TRY(only_member(*delta));
    if (kind == "text") {
      if (!value->is_string()) return std::unexpected(bad_shape());
      core::ChatStreamChunk chunk;
      chunk.content = value->get<std::string>();
      return chunk;
    }
    if (kind == "toolUse") {
      const std::int32_t index = TRY(index_member(payload));
      const std::string input = TRY(string_member(*value, "input"));
      // find and not operator[], which would quietly create a tool use without id and name.
      auto it = state.pending_tool_uses.find(index);
      if (it == state.pending_tool_uses.end())
        return std::unexpected(provider("Bedrock tool delta arrived before tool start"));
      // Fragments are only joined here, as a piece such as {"q": is not JSON by itself. Parsing
      // waits for `bedrock_stream_finish`.
      it->second.input += input;
      return std::nullopt;
    }
    if (kind == "reasoningContent")
      return std::unexpected(
          provider("AWS Bedrock does not support reasoning content persistence"));
    return std::unexpected(provider("AWS Bedrock does not support this stream delta"));
  }
  if (type == "contentBlockStart") {
    const Json* start = TRY(member(payload, "start"));
    // A start without details is skipped; the index is not even read.
    if (start == nullptr) return std::nullopt;
    const auto [kind, value] = TRY(only_member(*start));
    if (kind != "toolUse")
      return std::unexpected(provider("AWS Bedrock does not support this stream content block"));
    // All three values are read before the state changes, so a malformed start leaves an earlier
    // entry as it was.
    const std::int32_t index = TRY(index_member(payload));
    std::string id = TRY(string_member(*value, "toolUseId"));
    std::string name = TRY(string_member(*value, "name"));
    // A second start under an index replaces the first, input and all.
    state.pending_tool_uses[index] = PendingBedrockToolUse{std::move(id), std::move(name), {}};
    return std::nullopt;
  }
  // The end of a block triggers nothing: its tool use stays pending until the whole stream is
  // finished.
  if (type == "contentBlockStop" || type == "messageStart") return std::nullopt;
  if (type == "messageStop") {
    const std::string reason = TRY(string_member(payload, "stopReason"));
    // Set only after the stop reason was read, so a malformed stop event does not count as the end
    // of the reply.
    state.message_stop_seen = true;
    state.finish_reason = bedrock_finish_reason(reason);
    return std::nullopt;
  }
  if (type == "metadata") {
    const Json* usage = TRY(member(payload, "usage"));
    if (usage == nullptr) return std::nullopt;
    // Replaces earlier usage as a whole and does not add to it. If one count has the wrong type,
    // the old usage stays.
    state.usage =
        core::TokenUsage{TRY(count(*usage, "inputTokens")), TRY(count(*usage, "outputTokens")),
                         TRY(count(*usage, "totalTokens"))};
    return std::nullopt;
  }
  return std::unexpected(provider("Bedrock returned an unknown stream event"));
}

}  // namespace

// Maps known stop reasons by exact text. An unknown one becomes `Other` and not an error, so an
// unfamiliar reason does not fail a complete reply.
core::FinishReason bedrock_finish_reason(std::string_view stop_reason) {
  if (stop_reason == "end_turn" || stop_reason == "stop_sequence") return core::FinishReason::Stop;
  if (stop_reason == "tool_use") return core::FinishReason::ToolCalls;
  if (stop_reason == "max_tokens") return core::FinishReason::OutputLimit;
  if (stop_reason == "content_filtered" || stop_reason == "guardrail_intervened")
    return core::FinishReason::ContentFilter;
  return core::FinishReason::Other;
}

// Call once per message, in order of arrival and with the same state, since tool deltas depend on
// an earlier start.
Step bedrock_stream_step(BedrockStreamState& state, const base::aws::EventStreamMessage& message) {
  const auto message_type = message.header(":message-type");
  if (!message_type) return std::unexpected(stream_failed("response error"));
  // Exceptions (throttling, validation, model stream errors) and protocol
  // errors are answers of the service.
  if (*message_type != "event") return std::unexpected(stream_failed("service error"));
  const auto event_type = message.header(":event-type");
  if (!event_type) return std::unexpected(stream_failed("response error"));
  // Parsed before the event type is looked at, so even events whose content is ignored need a
  // valid JSON payload.
  auto payload = base::json::parse(message.payload);
  if (!payload) return std::unexpected(stream_failed("response error"));
  return handle_event(state, *event_type, *payload);
}

// Call after the last event, not at the stop event itself: usage comes in a separate event and
// would be missed if it followed the stop.
core::Result<core::ChatStreamChunk> bedrock_stream_finish(BedrockStreamState& state) {
  // Without this test a connection cut midway would look like a complete answer.
  if (!state.message_stop_seen) return std::unexpected(stream_ended_without_terminal_error());
  core::ChatStreamChunk chunk;
  if (!state.pending_tool_uses.empty()) {
    std::vector<core::ToolCall> calls;
    // Pending tools are reported whatever the stop reason was. One tool with invalid JSON input
    // fails the whole finish, so no partial list is returned.
    for (const auto& [index, tool_use] : state.pending_tool_uses) {
      auto call = bedrock_tool_use_to_tool_call(tool_use);
      if (!call) return std::unexpected(std::move(call).error());
      calls.push_back(std::move(*call));
    }
    chunk.tool_calls = std::move(calls);
  }
  chunk.usage = state.usage;
  chunk.done = true;
  chunk.finish_reason = state.finish_reason;
  return chunk;
}

}  // namespace tarsk::providers
