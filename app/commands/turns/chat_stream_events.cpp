/*
 * Turns the records of a reply's events into ordered JSON and hands them to the event sink of the
 * app. Each emitter at the end pairs one event name with the builder for its record and passes
 * both to the local emit, which drops the payload when there is no sink. The builders keep no
 * state and do not check the order of events, so callers must send chunks, error and terminal in
 * the right sequence. A missing optional value is either left out or written as null, depending on
 * the key, and readers of the payload see that difference.
 */
#include "app/commands/turns/chat_stream_events.hpp"

#include <nlohmann/json.hpp>

#include <cmath>

#include "core/inline_media_stream.hpp"
#include "platform/event_sink.hpp"

namespace tarsk::app {
namespace {

using Json = nlohmann::ordered_json;

// An empty optional leaves the key out instead of writing null, while an optional holding an empty
// string still writes "". Use it only for keys that a reader expects to be absent at times.
void put_optional(Json& out, std::string_view key, const std::optional<std::string>& value) {
  if (value) out[std::string(key)] = *value;
}

// JSON has no number for NaN or infinity, so such a score becomes null. Widening to double instead
// of using f32_json would print 0.1f as 0.10000000149011612.
Json score_json(float value) { return std::isfinite(value) ? base::json::f32_json(value) : Json(); }

// The arguments go out as the string they are held in, not as parsed JSON, so text that is not
// valid JSON passes through here unchanged.
Json tool_call_json(const core::ToolCall& call) {
  Json function = Json::object();
  function["name"] = call.function.name;
  function["arguments"] = call.function.arguments;
  Json out = Json::object();
  out["id"] = call.id;
  out["type"] = call.type;
  out["function"] = std::move(function);
  return out;
}

// The payload is an argument, so its JSON has already been built when the null check drops it.
void emit(const AppHandle& app, std::string_view name, const Json& payload) {
  if (app.events != nullptr) app.events->emit(name, payload);
}

}  // namespace

// Copies the five ids out of the identity. The optional ones end up set even when the identity's
// text is empty, so a failure made here carries all five id keys in its JSON.
StreamFailure make_stream_failure(const ReplyIdentity& id, std::string message,
                                  std::string_view kind,
                                  std::optional<std::uint64_t> timeout_secs) {
  StreamFailure failure;
  failure.conversation_id = id.conversation_id;
  failure.message_id = id.message_id;
  failure.stream_id = id.stream_id;
  failure.model_id = id.model_id;
  failure.provider_id = id.provider_id;
  failure.message = std::move(message);
  failure.kind = std::string(kind);
  failure.timeout_secs = timeout_secs;
  return failure;
}

StreamFailure unknown_stream_failure(const ReplyIdentity& id) {
  return make_stream_failure(id, "Unknown stream error", "provider_error");
}

Json stream_failure_to_json(const StreamFailure& failure) {
  Json out = Json::object();
  out["conversation_id"] = failure.conversation_id;
  out["message_id"] = failure.message_id;
  put_optional(out, "stream_id", failure.stream_id);
  put_optional(out, "model_id", failure.model_id);
  put_optional(out, "provider_id", failure.provider_id);
  // The record's message goes out under the key "error", beside "kind", which names the sort of
  // failure.
  out["error"] = failure.message;
  put_optional(out, "kind", failure.kind);
  if (failure.timeout_secs) out["timeout_secs"] = *failure.timeout_secs;
  return out;
}

// The ids are masked as well as the error, so an inline image cannot reach the terminal event
// through any text field. A missing error stays missing and does not become an empty string.
ChatStreamTerminal ChatStreamTerminal::make(std::string_view conversation_id,
                                            std::string_view message_id, std::string_view stream_id,
                                            ChatStreamOutcome outcome,
                                            std::optional<std::string> error) {
  ChatStreamTerminal terminal;
  terminal.conversation_id = core::redact_inline_image_data(conversation_id);
  terminal.message_id = core::redact_inline_image_data(message_id);
  terminal.stream_id = core::redact_inline_image_data(stream_id);
  terminal.outcome = outcome;
  if (error) terminal.error = core::redact_inline_image_data(*error);
  return terminal;
}

Json chat_stream_terminal_to_json(const ChatStreamTerminal& terminal) {
  Json out = Json::object();
  out["conversation_id"] = terminal.conversation_id;
  out["message_id"] = terminal.message_id;
  out["stream_id"] = terminal.stream_id;
  // There is no default branch, so a compiler can warn when a new outcome lacks its text here;
  // without a case the "outcome" key would be missing from the payload.
  switch (terminal.outcome) {
    case ChatStreamOutcome::complete:
      out["outcome"] = "complete";
      break;
    case ChatStreamOutcome::error:
      out["outcome"] = "error";
      break;
    case ChatStreamOutcome::cancelled:
      out["outcome"] = "cancelled";
      break;
  }
  // Unlike the optional ids of a failure, this key is written in both cases: null for a reply that
  // ended without an error text.
  out["error"] = terminal.error ? Json(*terminal.error) : Json();
  return out;
}

// The identity's plain strings fill the optional ids, so an event built here writes stream_id,
// model_id and provider_id. The chunk is taken by value and moved in to spare a copy.
ChatStreamChunkEvent chunk_event(const ReplyIdentity& id, core::ChatStreamChunk chunk) {
  return {id.conversation_id, id.message_id,  id.stream_id,
          id.model_id,        id.provider_id, std::move(chunk)};
}

std::string_view finish_reason_text(core::FinishReason reason) {
  switch (reason) {
    case core::FinishReason::Stop:
      return "stop";
    case core::FinishReason::ToolCalls:
      return "tool_calls";
    case core::FinishReason::OutputLimit:
      return "output_limit";
    case core::FinishReason::ContentFilter:
      return "content_filter";
    case core::FinishReason::Other:
      return "other";
  }
  // Reached only by a value outside the listed reasons. The views returned point at string
  // literals and stay valid for the whole run of the program.
  return "other";
}

Json chat_stream_chunk_event_to_json(const ChatStreamChunkEvent& event) {
  const core::ChatStreamChunk& c = event.chunk;
  Json chunk = Json::object();
  // Null means the piece carries no text of this sort, while "" is text that happens to be empty.
  // The keys content, thinking and usage are written either way; is_final, tool_calls and
  // finish_reason appear only when set.
  chunk["content"] = c.content ? Json(*c.content) : Json();
  chunk["thinking"] = c.thinking ? Json(*c.thinking) : Json();
  chunk["done"] = c.done;
  if (c.is_final) chunk["is_final"] = *c.is_final;
  if (c.usage) {
    Json usage = Json::object();
    usage["prompt_tokens"] = c.usage->prompt_tokens;
    usage["completion_tokens"] = c.usage->completion_tokens;
    usage["total_tokens"] = c.usage->total_tokens;
    chunk["usage"] = std::move(usage);
  } else {
    chunk["usage"] = Json();
  }
  // A list that is present but empty is still written, as [].
  if (c.tool_calls) {
    Json calls = Json::array();
    for (const auto& call : *c.tool_calls) calls.push_back(tool_call_json(call));
    chunk["tool_calls"] = std::move(calls);
  }
  if (c.finish_reason) chunk["finish_reason"] = finish_reason_text(*c.finish_reason);

  Json out = Json::object();
  out["conversation_id"] = event.conversation_id;
  out["message_id"] = event.message_id;
  put_optional(out, "stream_id", event.stream_id);
  put_optional(out, "model_id", event.model_id);
  put_optional(out, "provider_id", event.provider_id);
  out["chunk"] = std::move(chunk);
  return out;
}

Json retrieval_sections_json(const std::vector<RetrievalSection>& sections) {
  Json out = Json::array();
  for (const auto& section : sections) {
    Json items = Json::array();
    for (const auto& item : section.items) {
      Json j = Json::object();
      j["content"] = item.content;
      j["score"] = score_json(item.score);
      // Two absences differ here: no rerank score drops the key, while a rerank score that is not
      // finite keeps the key with null.
      if (item.rerank_score) j["rerankScore"] = score_json(*item.rerank_score);
      j["document_id"] = item.document_id;
      j["id"] = item.id;
      put_optional(j, "document_name", item.document_name);
      items.push_back(std::move(j));
    }
    Json s = Json::object();
    s["source_type"] = section.source_type;
    s["container_id"] = section.container_id;
    s["items"] = std::move(items);
    out.push_back(std::move(s));
  }
  return out;
}

Json rag_context_retrieved_to_json(const RagContextRetrieved& event) {
  Json out = Json::object();
  out["conversation_id"] = event.conversation_id;
  out["message_id"] = event.message_id ? Json(*event.message_id) : Json();
  put_optional(out, "stream_id", event.stream_id);
  out["sources"] = retrieval_sections_json(event.context.sources);
  // Errors, empty results and diagnostics appear only when there are some, whereas "sources" is
  // written even as [].
  if (!event.context.errors.empty()) {
    Json errors = Json::array();
    for (const auto& e : event.context.errors) {
      // A braced list of pairs that each start with a string becomes a JSON object in
      // nlohmann::json, not an array of arrays.
      errors.push_back(Json{{"source_type", e.source_type},
                            {"container_id", e.container_id},
                            {"message", e.message}});
    }
    out["errors"] = std::move(errors);
  }
  if (!event.context.empty_results.empty()) {
    Json empty = Json::array();
    for (const auto& e : event.context.empty_results) {
      empty.push_back(Json{
          {"source_type", e.source_type}, {"container_id", e.container_id}, {"reason", e.reason}});
    }
    out["empty_results"] = std::move(empty);
  }
  if (!event.diagnostics.empty()) {
    Json diagnostics = Json::array();
    for (const auto& d : event.diagnostics) {
      Json j = Json::object();
      j["code"] = d.code;
      j["sourceType"] = d.source_type;
      j["containerId"] = d.container_id ? Json(*d.container_id) : Json();
      j["args"] = d.args.get();
      diagnostics.push_back(std::move(j));
    }
    out["diagnostics"] = std::move(diagnostics);
  }
  return out;
}

void emit_chat_stream_chunk(const AppHandle& app, const ChatStreamChunkEvent& event) {
  emit(app, kChatStreamChunkEvent, chat_stream_chunk_event_to_json(event));
}
void emit_chat_stream_error(const AppHandle& app, const StreamFailure& failure) {
  emit(app, kChatStreamErrorEvent, stream_failure_to_json(failure));
}
void emit_chat_stream_terminal(const AppHandle& app, const ChatStreamTerminal& terminal) {
  emit(app, kChatStreamTerminalEvent, chat_stream_terminal_to_json(terminal));
}
void emit_rag_context_retrieved(const AppHandle& app, const RagContextRetrieved& event) {
  emit(app, kRagContextRetrievedEvent, rag_context_retrieved_to_json(event));
}

}  // namespace tarsk::app
