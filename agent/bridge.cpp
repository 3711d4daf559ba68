/*
 * Translates between the engine's block-based messages and the flat chat messages of a provider
 * adapter, in both directions. create_message() drives the whole path: build_chat_request()
 * flattens the request with convert_engine_message(), the adapter opens a stream, and a loop
 * gathers its chunks into text, reasoning and tool calls while passing deltas on as events. Error
 * texts from the stream go through map_adapter_error(), which reads the HTTP status out of the
 * text. The setters change members that create_message() reads without a lock, so they must be
 * called before the client is shared between threads.
 */
#include "agent/bridge.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

#include "base/json/parse.hpp"
#include "base/log.hpp"
#include "base/log_fields.hpp"

namespace tarsk::agent {

namespace {

constexpr std::string_view kLogTarget = "tarsk_agent::bridge";

// How often a wait looks at the stop token.
constexpr std::chrono::milliseconds kStopPoll{50};

// Membership only decides whether a warning is logged; a type missing here still gets the OpenAI
// style.
constexpr std::array<std::string_view, 8> kOpenAiStyleTypes = {
    "openai", "openai_responses", "custom", "deepseek", "xai", "glm", "siliconflow", "gemini"};

std::string join_texts(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

// Rounds down: 1200 ms gives 1, and a limit under one second is reported as 0.
std::uint64_t whole_seconds(std::chrono::milliseconds duration) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(duration).count());
}

}  // namespace

bool openai_format_for_provider_type(std::string_view provider_type) {
  if (provider_type == "anthropic") return false;
  if (std::find(kOpenAiStyleTypes.begin(), kOpenAiStyleTypes.end(), provider_type) ==
      kOpenAiStyleTypes.end()) {
    base::log::warn(kLogTarget, "Unknown provider type '{}', defaulting to OpenAI compat",
                    provider_type);
  }
  return true;
}

// Sorts the blocks by kind, then picks a shape by role and by what was found. An assistant message
// becomes exactly one chat message, even without text. Any other message becomes one tool message
// per result, or else one multi-part message if it holds images, or else one plain text message.
// Blocks with no place in the chosen shape are left out, such as an assistant's images or the text
// beside tool results.
std::vector<core::ChatMessage> convert_engine_message(const cadrel::ApiMessage& message) {
  std::vector<std::string> texts;
  std::vector<std::string> reasoning;
  std::vector<core::ToolCall> tool_calls;
  // These point into message.content, so they are valid only while the caller's message is.
  std::vector<const cadrel::ToolResultBlock*> results;
  std::vector<const cadrel::ImageBlock*> images;
  for (const auto& block : message.content) {
    if (const auto* b = std::get_if<cadrel::TextBlock>(&block)) {
      texts.push_back(b->text);
    } else if (const auto* b = std::get_if<cadrel::ThinkingBlock>(&block)) {
      // Empty thinking is skipped so that reasoning_content stays unset instead of becoming an
      // empty string.
      if (!b->thinking.empty()) reasoning.push_back(b->thinking);
    } else if (const auto* b = std::get_if<cadrel::ToolUseBlock>(&block)) {
      // The chat form carries arguments as JSON text, so the parsed input is written out again; a
      // null input becomes the text "null".
      tool_calls.push_back(core::ToolCall{
          .id = b->id,
          .type = "function",
          .function = {.name = b->name, .arguments = base::json::compact(*b->input)}});
    } else if (const auto* b = std::get_if<cadrel::ToolResultBlock>(&block)) {
      results.push_back(b);
    } else if (const auto* b = std::get_if<cadrel::ImageBlock>(&block)) {
      images.push_back(b);
    }
  }

  std::vector<core::ChatMessage> out;
  if (message.role == cadrel::ApiRole::Assistant) {
    // Text pieces are joined without a separator, so "Hel" and "lo" give "Hello".
    core::ChatMessage chat = core::text_message("assistant", join_texts(texts, ""));
    if (!reasoning.empty()) chat.reasoning_content = join_texts(reasoning, "");
    if (!tool_calls.empty()) chat.tool_calls = std::move(tool_calls);
    out.push_back(std::move(chat));
    return out;
  }
  // Results are checked before images, so a message with both yields only tool messages, in the
  // order of the results.
  if (!results.empty()) {
    for (const auto* result : results) {
      std::vector<std::string> parts;
      for (const auto& item : result->content) {
        // Only text items are kept: "a", an image and "b" give two lines, "a" and "b". A result
        // without text still gives a message with empty content, so its tool_use_id is still
        // answered.
        if (const auto* t = std::get_if<cadrel::ToolResultText>(&item)) parts.push_back(t->text);
      }
      core::ChatMessage chat = core::text_message("tool", join_texts(parts, "\n"));
      chat.tool_call_id = result->tool_use_id;
      out.push_back(std::move(chat));
    }
    return out;
  }
  if (!images.empty()) {
    std::vector<core::ContentPart> parts;
    // Texts come before images whatever their order in the message; the order within each kind is
    // kept.
    for (const auto& text : texts) {
      parts.push_back(core::ContentPart{.type = "text", .text = text, .image_url = std::nullopt});
    }
    for (const auto* image : images) {
      parts.push_back(
          core::ContentPart{.type = "image_url",
                            .text = std::nullopt,
                            .image_url = core::ImageUrl{"data:" + image->source.media_type +
                                                        ";base64," + image->source.data}});
    }
    out.push_back(core::ChatMessage{.role = "user",
                                    .content = std::move(parts),
                                    .reasoning_content = std::nullopt,
                                    .tool_calls = std::nullopt,
                                    .tool_call_id = std::nullopt});
    return out;
  }
  out.push_back(core::text_message("user", join_texts(texts, "")));
  return out;
}

// For each marker only the first occurrence is examined, the longer marker first. "OpenAI API
// error 401 Unauthorized" gives 401; "request error 404: gone" lacks the first marker and gives
// 404 by the second. A rejected number moves on to the next marker, not to a later occurrence of
// the same one.
std::optional<std::uint16_t> status_in_error_text(std::string_view text) {
  for (std::string_view marker : {std::string_view("API error "), std::string_view("error ")}) {
    const std::size_t at = text.find(marker);
    if (at == std::string_view::npos) continue;
    const std::size_t start = at + marker.size();
    std::size_t end = start;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    if (end == start || end >= text.size()) continue;
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(text.data() + start, text.data() + end, value);
    // 99999999 fits in unsigned and is stopped by the 65535 check; a digit run too long for
    // unsigned makes from_chars report an error.
    if (ec != std::errc() || ptr != text.data() + end || value > 65535) continue;
    if (value < 100 || value > 599) continue;
    return static_cast<std::uint16_t>(value);
  }
  return std::nullopt;
}

cadrel::ApiError map_adapter_error(std::string_view text, bool content_seen) {
  std::string message(text);
  if (content_seen) return cadrel::ApiError::stream_interrupted(std::move(message));
  const auto status = status_in_error_text(text);
  if (!status) return cadrel::ApiError::network(std::move(message));
  if (*status == 401 || *status == 403) return cadrel::ApiError::authentication(std::move(message));
  if (*status == 429) return cadrel::ApiError::rate_limit(std::move(message));
  // A server error is told as one (the retry takes it as it takes a network
  // failure).
  if (*status >= 400 && *status <= 599) return cadrel::ApiError::http(*status, std::move(message));
  // Reached by a status from 100 to 399, such as 301.
  return cadrel::ApiError::network(std::move(message));
}

// The style is worked out once here, so an unknown provider type is warned about once per client
// and not on each call.
ProviderBridgeClient::ProviderBridgeClient(
    std::shared_ptr<const providers::ProviderAdapter> adapter,
    providers::ProviderRequestContext context, std::string_view provider_type)
    : adapter_(std::move(adapter)),
      context_(std::move(context)),
      openai_format_(openai_format_for_provider_type(provider_type)) {}

void ProviderBridgeClient::set_param_overrides(std::optional<core::ModelParamOverrides> overrides) {
  param_overrides_ = std::move(overrides);
}

void ProviderBridgeClient::set_max_output_tokens(std::optional<std::uint32_t> max_output_tokens) {
  max_output_tokens_ = max_output_tokens;
}

void ProviderBridgeClient::set_timeouts(std::optional<std::chrono::milliseconds> first_packet,
                                        std::optional<std::chrono::milliseconds> idle) {
  first_packet_timeout_ = first_packet;
  idle_timeout_ = idle;
}

void ProviderBridgeClient::set_timeouts_secs(std::uint64_t first_packet_secs,
                                             std::uint64_t idle_secs) {
  // Seconds are capped at the largest 32-bit signed value, so the conversion to milliseconds
  // cannot overflow: 2147483647 s is about 2.1e12 ms.
  auto to_limit = [](std::uint64_t secs) -> std::optional<std::chrono::milliseconds> {
    if (secs == 0) return std::nullopt;
    return std::chrono::seconds(static_cast<std::int64_t>(
        std::min<std::uint64_t>(secs, std::numeric_limits<std::int32_t>::max())));
  };
  set_timeouts(to_limit(first_packet_secs), to_limit(idle_secs));
}

core::ChatRequest ProviderBridgeClient::build_chat_request(
    const cadrel::ModelRequest& request) const {
  core::ChatRequest chat;
  chat.model = std::string(request.model);

  // A system prompt that is present but empty still adds a message; only an unset one adds none.
  if (request.system) {
    std::vector<std::string> texts;
    for (const auto& block : *request.system) texts.push_back(block.text);
    const bool as_user = param_overrides_ && param_overrides_->no_system_role.value_or(false);
    chat.messages.push_back(
        core::text_message(as_user ? "user" : "system", join_texts(texts, "\n\n")));
  }
  for (const auto& message : request.messages) {
    // One engine message can become several chat messages, so the two lists need not have the same
    // length.
    for (auto& converted : convert_engine_message(message))
      chat.messages.push_back(std::move(converted));
  }

  // An empty tool list is passed on as an empty list, while an unset one leaves chat.tools unset.
  if (request.tools) {
    std::vector<core::ChatTool> tools;
    tools.reserve(request.tools->size());
    for (const auto& tool : *request.tools) {
      tools.push_back(core::ChatTool{.type = "function",
                                     .function = {.name = tool.name,
                                                  .description = tool.description,
                                                  .parameters = tool.input_schema}});
    }
    chat.tools = std::move(tools);
  }

  // Zero means that no limit was requested. The field then stays unset unless force_max_tokens is
  // on, which sends the override's max_tokens or, without one, 4096.
  if (request.max_tokens == 0) {
    if (param_overrides_ && param_overrides_->force_max_tokens.value_or(false)) {
      chat.max_tokens = param_overrides_->max_tokens.value_or(4096);
    }
  } else {
    // Capping before the cast keeps a 64-bit count above the 32-bit range from wrapping to a small
    // number. With 8192 requested, a model limit of 4096 sends 4096 and logs a warning; a limit of
    // 16384 sends 8192.
    const auto start = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(request.max_tokens, std::numeric_limits<std::uint32_t>::max()));
    if (max_output_tokens_ && *max_output_tokens_ < start) {
      base::log::warn(kLogTarget, "{}",
                      base::log::log_line("Clamped agent output tokens to the model metadata limit",
                                          {{"configured_max_tokens", request.max_tokens},
                                           {"model_max_output_tokens",
                                            static_cast<std::uint64_t>(*max_output_tokens_)}}));
      chat.max_tokens = *max_output_tokens_;
    } else {
      chat.max_tokens = start;
    }
  }

  chat.stream = true;
  if (request.thinking && request.thinking->budget_tokens) {
    chat.thinking_budget = request.thinking->budget_tokens;
  }
  // Only these overrides are copied into the request; others, such as temperature, have no effect
  // here.
  if (param_overrides_) {
    chat.thinking_param_style = param_overrides_->thinking_param_style;
    chat.reasoning_profile = param_overrides_->reasoning_profile;
    chat.use_max_completion_tokens = param_overrides_->use_max_completion_tokens;
    chat.extra_body = param_overrides_->extra_body;
  }
  return chat;
}

// Runs one streaming call and returns either the whole answer or one error. What was gathered
// before an error is dropped, although its deltas have already been sent to events. All state of a
// call lives in locals, so the const method leaves the client as it was.
cadrel::ApiResult ProviderBridgeClient::create_message(const cadrel::ModelRequest& request,
                                                       const cadrel::SdkSender& events,
                                                       std::stop_token stop) const {
  using Clock = providers::StreamClock;
  core::ChatRequest chat = build_chat_request(request);
  // The context is copied so that this call's stop token is not stored in the shared client.
  providers::ProviderRequestContext context = context_;
  context.stop = stop;
  providers::ChunkStream stream = adapter_->chat_stream(context, std::move(chat));

  auto send = [&](cadrel::SDKMessage message) {
    // Without a sender the progress messages are skipped and the answer is assembled all the same.
    if (events) events.send(std::move(message), stop);
  };
  send(cadrel::sdk::Stage{
      .stage = "waiting_model", .retry_attempt = std::nullopt, .retry_wait_ms = std::nullopt});

  std::string text;
  std::string reasoning;
  std::optional<std::vector<core::ToolCall>> tool_calls;
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  std::optional<core::FinishReason> finish_reason;
  // Decides which time-out applies, how an adapter error is mapped and when the "streaming" stage
  // is sent. It never goes back to false within a call.
  bool content_seen = false;

  for (;;) {
    // The deadline starts afresh for each chunk, so a limit bounds the gap between chunks and not
    // the whole call. A chunk with only a role or usage leaves content_seen false, and the
    // first-packet limit goes on applying.
    const auto& limit = content_seen ? idle_timeout_ : first_packet_timeout_;
    const auto deadline = limit ? Clock::now() + *limit : providers::kNoStreamDeadline;
    providers::ChunkStream::Next next;
    for (;;) {
      if (stop.stop_requested())
        return std::unexpected(cadrel::ApiError::network("Request cancelled"));
      // The wait is cut into slices of at most 50 ms so that the stop token is looked at even
      // while the stream is silent. A slice that times out ends the call only once the real
      // deadline has passed.
      const auto slice = std::min(deadline, Clock::now() + kStopPoll);
      next = stream.next(slice);
      if (next.kind != providers::ChunkStream::Next::Kind::TimedOut) break;
      if (Clock::now() >= deadline) {
        return std::unexpected(cadrel::ApiError::stream_timeout(
            whole_seconds(*limit), content_seen ? "idle" : "first_packet"));
      }
    }
    if (next.kind == providers::ChunkStream::Next::Kind::End) {
      return std::unexpected(
          cadrel::ApiError::stream_interrupted("Stream ended without a protocol terminal event"));
    }
    if (!next.item->has_value()) {
      const core::CoreError& error = next.item->error();
      // The stream stands in this error for an end without a terminal chunk.
      if (error == providers::stream_ended_without_terminal_error()) {
        return std::unexpected(cadrel::ApiError::stream_interrupted(error.message()));
      }
      return std::unexpected(map_adapter_error(error.display(), content_seen));
    }
    const core::ChatStreamChunk& chunk = **next.item;
    bool has_content = false;
    // The finish reason and the usage may come in chunks before the last one, so the latest of
    // each is kept until the loop ends.
    if (chunk.finish_reason) finish_reason = chunk.finish_reason;
    if (chunk.content && !chunk.content->empty()) {
      text += *chunk.content;
      has_content = true;
      send(cadrel::sdk::TextDelta{.text = *chunk.content});
    }
    if (chunk.thinking && !chunk.thinking->empty()) {
      reasoning += *chunk.thinking;
      has_content = true;
      send(cadrel::sdk::ThinkingDelta{.thinking = *chunk.thinking});
    }
    if (chunk.tool_calls && !chunk.tool_calls->empty()) {
      has_content = true;
      // Each list replaces the one before, so the adapter must deliver complete calls and not
      // fragments. No event is sent for them, but they count as content.
      tool_calls = *chunk.tool_calls;
    }
    if (chunk.usage) {
      prompt_tokens = chunk.usage->prompt_tokens;
      completion_tokens = chunk.usage->completion_tokens;
    }
    // This runs after the deltas were sent, so the first delta reaches the receiver before the
    // "streaming" stage does.
    if (has_content && !content_seen) {
      content_seen = true;
      send(cadrel::sdk::Stage{
          .stage = "streaming", .retry_attempt = std::nullopt, .retry_wait_ms = std::nullopt});
    }
    // A chunk marked done is the only way out of the loop that leads to an answer; the others
    // return an error.
    if (chunk.done) break;
  }

  const bool has_tool_calls = tool_calls && !tool_calls->empty();
  // Checked before the answer is built, so a filtered reply is an error even if text has already
  // been streamed.
  if (finish_reason == core::FinishReason::ContentFilter) {
    return std::unexpected(cadrel::ApiError::stream_interrupted("Provider filtered the response"));
  }
  // The limit may have cut the arguments short, so calls are not handed on. Cut text without calls
  // is still returned, with the stop reason "max_tokens".
  if (finish_reason == core::FinishReason::OutputLimit && has_tool_calls) {
    return std::unexpected(
        cadrel::ApiError::stream_interrupted("Output limit reached before tool calls completed"));
  }

  cadrel::ModelResponse response;
  response.role = cadrel::ApiRole::Assistant;
  // The blocks stand in a fixed order, thinking, text, then tool calls, whatever order the chunks
  // came in.
  if (!reasoning.empty()) {
    response.content.push_back(
        cadrel::ThinkingBlock{.thinking = std::move(reasoning), .signature = std::nullopt});
  }
  if (!text.empty()) response.content.push_back(cadrel::TextBlock{std::move(text)});
  if (has_tool_calls) {
    for (const auto& call : *tool_calls) {
      // Arguments that do not parse give a null input; the call keeps its id and name, and the
      // answer as a whole still succeeds.
      auto input = base::json::parse_lenient(call.function.arguments);
      response.content.push_back(
          cadrel::ToolUseBlock{.id = call.id,
                               .name = call.function.name,
                               .input = input ? std::move(*input) : cadrel::Json()});
    }
  }
  // The presence of calls decides here, not the provider's finish reason. OutputLimit then
  // overrides "end_turn" only, since that reason together with calls has already returned an
  // error.
  response.stop_reason = has_tool_calls ? "tool_use" : "end_turn";
  if (finish_reason == core::FinishReason::OutputLimit) {
    response.stop_reason = "max_tokens";
    base::log::warn(
        kLogTarget,
        "[agent] Provider stopped at the output-token limit; the reply may be incomplete");
  }
  response.usage.input_tokens = prompt_tokens;
  response.usage.output_tokens = completion_tokens;
  return response;
}

}  // namespace tarsk::agent
