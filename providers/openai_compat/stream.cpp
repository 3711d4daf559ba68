/*
 * Runs a streamed chat from request to terminal item. openai_compat_chat_stream gathers what the
 * request needs into a task and spawns it; the task posts the request, turns a failed reply into
 * one error, and otherwise feeds each event to a parser. The parser tries its cheaper readers
 * first and builds a JSON value for what they leave, and these paths meet in handle_choice or
 * handle_gemini_chunk. Finish reason, usage and tool call pieces gather in state_ until
 * terminal_item hands them over. Events must therefore go to one parser in arrival order, stopping
 * once on_event returns true, with on_end called only if it never did.
 */
#include "providers/openai_compat/stream.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/http/sse.hpp"
#include "base/json/parse.hpp"
#include "providers/openai_compat/shared_records.hpp"
#include "providers/sse_events.hpp"

namespace tarsk::providers {

namespace {

using base::json::Json;

// The three counts are passed by position, so their order here has to match core::TokenUsage.
core::TokenUsage token_usage(const OpenAIUsage& usage) {
  return {usage.prompt_tokens, usage.completion_tokens, usage.total_tokens};
}

ChunkItem stream_provider_error(std::string message) {
  return std::unexpected(core::CoreError::provider(std::move(message)));
}

}  // namespace

std::string_view openai_compat_error_label(OpenAiVendor vendor) {
  switch (vendor) {
    case OpenAiVendor::OpenAi:
    case OpenAiVendor::Custom:
      return "OpenAI API";
    case OpenAiVendor::DeepSeek:
      return "DeepSeek API";
    case OpenAiVendor::Xai:
      return "xAI API";
    case OpenAiVendor::Glm:
      return "GLM API";
    case OpenAiVendor::SiliconFlow:
      return "SiliconFlow API";
  }
  // Reached only by a value that is none of the listed enumerators. The switch has no default, so
  // a compiler that warns about unhandled enumerators can point out a newly added vendor.
  return "OpenAI API";
}

OpenAiRequestVariant openai_compat_request_variant(OpenAiVendor vendor) {
  switch (vendor) {
    case OpenAiVendor::OpenAi:
    case OpenAiVendor::Custom:
      return OpenAiRequestVariant::OpenAi;
    case OpenAiVendor::DeepSeek:
      return OpenAiRequestVariant::DeepSeek;
    case OpenAiVendor::Xai:
      return OpenAiRequestVariant::Xai;
    case OpenAiVendor::Glm:
      return OpenAiRequestVariant::Glm;
    case OpenAiVendor::SiliconFlow:
      return OpenAiRequestVariant::SiliconFlow;
  }
  return OpenAiRequestVariant::OpenAi;
}

std::string format_provider_http_error(std::string_view label, int status, std::string_view body) {
  std::string message(body);
  // A body that is not JSON, or has no text at error.message, is no failure here: message then
  // stays the whole body.
  if (auto parsed = base::json::parse(body); parsed && parsed->is_object()) {
    const auto error = parsed->find("error");
    if (error != parsed->end() && error->is_object()) {
      const auto inner = error->find("message");
      if (inner != error->end() && inner->is_string()) message = inner->get<std::string>();
    }
  }
  // The search runs over message, so when error.message is text the rest of the body is not looked
  // at.
  if (message.find("max_completion_tokens is too large") != std::string::npos) {
    return fmt::format(
        "{} error {}: The requested max_completion_tokens is too large. Lower the model Max "
        "Tokens parameter to the provider-supported value shown by upstream, or disable Use "
        "max_completion_tokens. Do not use the context window size as the output token limit. "
        "Upstream: {}",
        label, http_status_text(status), message);
  }
  // The ordinary error passes on the body as received, not the extracted message.
  return status_error_text(label, status, body);
}

namespace {

std::optional<std::string> stream_error_of(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto error = value.find("error");
  if (error == value.end() || error->is_null()) return std::nullopt;
  if (error->is_object()) {
    const auto message = error->find("message");
    if (message != error->end() && message->is_string()) return message->get<std::string>();
  }
  if (error->is_string()) return error->get<std::string>();
  // Reached by an object without a text message and by values such as numbers or booleans:
  // {"error":{"code":7}} gives {"code":7}, and {"error":false} gives "false", which still counts
  // as an error.
  return base::json::compact(*error);
}

}  // namespace

std::optional<std::string> extract_stream_error(std::string_view data) {
  auto parsed = base::json::parse(data);
  if (!parsed) return std::nullopt;
  return stream_error_of(*parsed);
}

bool OpenAiCompatStreamParser::on_event(std::string_view raw, std::vector<ChunkItem>& out) {
  // Trimming first lets " [DONE] " match the exact comparison below, and makes data of white space
  // alone an event without effect.
  const std::string_view data = trim_ascii_white_space(raw);
  if (data.empty()) return false;
  if (data == "[DONE]") {
    // The item may be an error if the gathered tool calls cannot be finished; the reply is over
    // either way.
    out.push_back(terminal_item());
    return true;
  }
  // Nearly every event is a plain chunk, which the quick reader reads
  // without building a JSON value.
  if (reading_ == Reading::Quick) {
    if (const ShownChunk* shown = fast_.read_shown(data)) {
      bool finished = false;
      handle_choice(shown->usage, shown->first_choice, out, finished);
      return finished;
    }
  }
  // Quick arrives here when the fast reader gave nothing. A null from the strict reader is no
  // error either, it only passes the event on to the next reader.
  if (reading_ == Reading::Quick || reading_ == Reading::Strict) {
    if (const ShownChunk* shown = strict_.read(data)) {
      bool finished = false;
      handle_choice(shown->usage, shown->first_choice, out, finished);
      return finished;
    }
  }
  // Shown means the usage and first choice are already held by direct_; Value means the JSON value
  // was built on the way, so the text need not be parsed again.
  if (reading_ != Reading::StrictTree) {
    Json value;
    switch (direct_.read(data, value)) {
      case DirectChunkReader::Outcome::Shown: {
        bool finished = false;
        handle_choice(direct_.shown().usage, direct_.shown().first_choice, out, finished);
        return finished;
      }
      case DirectChunkReader::Outcome::Value:
        return on_value(value, out);
      // Leaves the switch only, so the full parse below decides, for instance for a zero that may
      // have been written "-0".
      case DirectChunkReader::Outcome::Undecided:
        break;
    }
  }
  // Text that is not JSON is none of what on_value reads.
  auto parsed = base::json::parse(data);
  if (!parsed) {
    out.push_back(stream_provider_error("Malformed stream event"));
    return true;
  }
  return on_value(*parsed, out);
}

bool OpenAiCompatStreamParser::on_value(const Json& value, std::vector<ChunkItem>& out) {
  // Read as an error payload, an OpenAI chunk, or a Gemini-shaped chunk, in
  // that order.
  if (auto message = stream_error_of(value)) {
    out.push_back(stream_provider_error(std::move(*message)));
    return true;
  }
  if (auto reply = read_openai_response(value)) {
    bool finished = false;
    handle_reply(*reply, value, out, finished);
    return finished;
  }
  if (auto chunk = gemini_compat_chunk_from_json(value)) {
    handle_gemini_chunk(std::move(*chunk), out);
    // A Gemini-shaped chunk does not end the reply, even when it brings a finish reason: that is
    // remembered, and the terminal item follows from "[DONE]" or on_end.
    return false;
  }
  out.push_back(stream_provider_error("Malformed stream event"));
  return true;
}

void OpenAiCompatStreamParser::handle_reply(const OpenAIResponse& reply, const Json& data,
                                            std::vector<ChunkItem>& out, bool& finished) {
  if (!reply.choices.empty()) {
    handle_choice(reply.usage, reply.choices.front(), out, finished);
    return;
  }
  // An event may hold usage alone:
  // {"choices":[],"usage":{"prompt_tokens":5,"completion_tokens":7,"total_tokens":12}} gives a
  // chunk with 5, 7 and 12. The same data is then tried as a Gemini-shaped chunk, which can add a
  // second item.
  if (reply.usage) {
    state_.last_usage = token_usage(*reply.usage);
    out.emplace_back()->usage = state_.last_usage;
  }
  if (auto chunk = gemini_compat_chunk_from_json(data)) handle_gemini_chunk(std::move(*chunk), out);
}

namespace {

// The visible text of a message or delta: its content itself when nothing
// else of it could show (which the text-value rule keeps non-empty).
std::optional<std::string> shown_text(const OpenAIMessageResp& message, SeenImages& seen) {
  if (message.extra_fields.empty()) return message.content;
  return reply_text_with_images(message, seen);
}

}  // namespace

// Updates the state first and then appends at most one chunk. Tool call pieces are merged into the
// state and not shown as they arrive; the finished calls go out with the terminal chunk.
void OpenAiCompatStreamParser::handle_choice(const std::optional<OpenAIUsage>& usage,
                                             const OpenAIChoice& choice,
                                             std::vector<ChunkItem>& out, bool& finished) {
  std::optional<core::TokenUsage> event_usage;
  if (usage) {
    event_usage = token_usage(*usage);
    // Later usage replaces earlier usage and is not added to it: totals of 12 and then 20 leave 20
    // for the terminal chunk.
    state_.last_usage = event_usage;
  }

  // An event without a finish reason keeps the one seen before.
  if (choice.finish_reason)
    state_.finish_reason = parse_openai_finish_reason(*choice.finish_reason);

  // A delta that has a tool call list wins over the message, even if its list is empty, so pieces
  // present in both are not merged twice.
  const std::vector<OpenAIToolCallDelta>* pieces = nullptr;
  if (choice.delta && choice.delta->tool_calls) {
    pieces = &*choice.delta->tool_calls;
  } else if (choice.message && choice.message->tool_calls) {
    pieces = &*choice.message->tool_calls;
  }
  if (pieces != nullptr) {
    for (const auto& piece : *pieces) {
      if (!accumulate_tool_call_delta(state_.tool_calls, piece)) {
        // Ends the reply before any text of this event is read, so the error stays the last item.
        out.push_back(stream_provider_error(
            fmt::format("Tool call index {} is out of range (at most {} tool calls per reply)",
                        piece.index, kMaxStreamToolCalls)));
        finished = true;
        return;
      }
    }
  }

  std::optional<std::string> thinking;
  if (choice.delta) thinking = reasoning_text(*choice.delta);
  // The message is consulted only when the delta gave nothing, so text repeated in both is shown
  // once. Content below follows the same rule.
  if (!thinking && choice.message) thinking = reasoning_text(*choice.message);

  std::optional<std::string> content;
  if (choice.delta) content = shown_text(*choice.delta, state_.seen_images);
  if (!content && choice.message) content = shown_text(*choice.message, state_.seen_images);

  // An event with nothing but tool call pieces gives no chunk while no finish reason is known. The
  // one that brings the reason gives a chunk even without text, though the reason itself is not
  // set on it.
  if (event_usage || content || thinking || state_.finish_reason) {
    core::ChatStreamChunk& chunk = *out.emplace_back();
    chunk.content = std::move(content);
    chunk.thinking = std::move(thinking);
    chunk.usage = event_usage;
  }
}

void OpenAiCompatStreamParser::handle_gemini_chunk(core::ChatStreamChunk chunk,
                                                   std::vector<ChunkItem>& out) {
  if (chunk.finish_reason) state_.finish_reason = chunk.finish_reason;
  if (chunk.usage) state_.last_usage = chunk.usage;
  // The finish reason goes out with the terminal chunk only.
  chunk.finish_reason.reset();
  chunk.tool_calls.reset();
  // Clearing the end marks keeps terminal_item the one place that sends a chunk with done set.
  chunk.done = false;
  chunk.is_final.reset();
  out.push_back(std::move(chunk));
}

ChunkItem OpenAiCompatStreamParser::terminal_item() {
  auto calls = flush_tool_calls(state_.tool_calls);
  // A failed flush takes the place of the terminal chunk, so the consumer gets either the finished
  // calls or an error, not both.
  if (!calls) return std::unexpected(std::move(calls).error());
  core::ChatStreamChunk chunk;
  chunk.done = true;
  chunk.usage = state_.last_usage;
  chunk.tool_calls = std::move(*calls);
  // Stays empty when "[DONE]" came without any finish reason before it; on_end, in contrast, does
  // not accept that case.
  chunk.finish_reason = state_.finish_reason;
  return chunk;
}

ChunkItem OpenAiCompatStreamParser::on_end() {
  if (state_.finish_reason) return terminal_item();
  return std::unexpected(stream_ended_without_terminal_error());
}

std::vector<ChunkItem> parse_openai_compat_sse_body(std::string_view body,
                                                    OpenAiCompatStreamParser::Reading reading) {
  std::vector<ChunkItem> items;
  base::http::SseReader reader;
  std::vector<base::http::SseEvent> events;
  auto fed = reader.feed(body, events);
  // The reader is finished only if feeding succeeded. Events gathered before a failure are still
  // parsed below, and a terminal one among them returns before the failure is reported.
  if (fed) fed = reader.finish(events);
  OpenAiCompatStreamParser parser(reading);
  for (const auto& event : events) {
    if (parser.on_event(event.data, items)) return items;
  }
  // A reading failure is itself the terminal item, so on_end is not asked, even if a finish reason
  // was seen.
  if (!fed) {
    items.push_back(stream_provider_error(fed.error().message));
    return items;
  }
  items.push_back(parser.on_end());
  return items;
}

void openai_compat_stream_parser(OpenAiCompatStreamTask task, ChunkSender& out) {
  base::http::HttpRequest request = new_request("POST", std::move(task.url));
  set_bearer_auth(request, task.api_key);
  openai_chat_request_body(request, task.body);
  apply_custom_headers(request, task.custom_headers);
  set_identity_encoding(request);

  auto response = task.client.send(std::move(request), out.stop_token());
  if (!response) {
    out.send_error(request_failed_error(response.error()));
    return;
  }
  if (!response->is_success()) {
    const int status = response->status();
    // A body that cannot be read counts as empty, so the status is still reported.
    const std::string body = response->text().value_or(std::string());
    out.send_error(core::CoreError::provider(format_provider_http_error(task.label, status, body)));
    return;
  }
  // A success status does not prove an event stream, so this check comes before the response is
  // moved into the event reader.
  if (auto page = web_page_instead_of_events(*response, task.label)) {
    out.send_error(std::move(*page));
    return;
  }

  // The parser is handed over with the events and keeps its state between them. The first
  // callback's result tells that the reply is over, the second supplies the item for a body that
  // just ends, and the last passes errors on unchanged.
  hand_over_event_reading(
      out, parse_sse_events(std::move(*response)), OpenAiCompatStreamParser(),
      [](OpenAiCompatStreamParser& parser, const SseEvent& event, std::vector<ChunkItem>& items) {
        return parser.on_event(event.data, items);
      },
      [](OpenAiCompatStreamParser& parser, std::vector<ChunkItem>& items) {
        items.push_back(parser.on_end());
      },
      [](core::CoreError error) { return error; });
}

ChunkStream openai_compat_chat_stream(const HttpClient& default_client,
                                      const ProviderRequestContext& ctx,
                                      const core::ChatRequest& request, OpenAiVendor vendor) {
  auto client = http_client_for_provider(default_client, ctx);
  // Client and URL failures are found before anything is spawned, and reach the caller through the
  // stream like later errors.
  if (!client) return ChunkStream::from_error(std::move(client).error());
  auto url = chat_completions_url(vendor, ctx);
  if (!url) return ChunkStream::from_error(std::move(url).error());

  // The task holds its own copies of the key and headers and a body already built, because it can
  // outlive ctx and request, which are only borrowed here.
  OpenAiCompatStreamTask task{
      .client = std::move(*client),
      .url = std::move(*url),
      .api_key = ctx.api_key,
      .custom_headers = ctx.custom_headers,
      .body = build_openai_chat_request(openai_compat_request_variant(vendor), request, true),
      .label = std::string(openai_compat_error_label(vendor)),
  };
  // The lambda is mutable so that it can move the task out, which makes it good for a single run.
  return spawn_provider_stream([task = std::move(task)](ChunkSender& out) mutable {
    openai_compat_stream_parser(std::move(task), out);
  });
}

}  // namespace tarsk::providers
