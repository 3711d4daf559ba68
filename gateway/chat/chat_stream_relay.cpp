// The relay of a streamed chat completion: chunk stream in, server-sent
// events out, then the two rows.

#include <utility>

#include "base/redact.hpp"
#include "core/repo/gateway/gateway_traffic_repo.hpp"
#include "gateway/chat/chat_completions.hpp"

namespace tarsk::gateway {
namespace {

constexpr std::string_view kEndedWithoutTerminal = "Stream ended without a protocol terminal event";
constexpr std::string_view kUnknownFinish = "Provider returned an unknown finish reason";
// How long one wait for the next item lasts before the client is looked at.
constexpr std::chrono::milliseconds kRelaySlice{100};

std::string_view finish_text(std::optional<core::FinishReason> reason) {
  switch (reason.value_or(core::FinishReason::Stop)) {
    case core::FinishReason::Stop:
      return "stop";
    case core::FinishReason::ToolCalls:
      return "tool_calls";
    case core::FinishReason::OutputLimit:
      return "length";
    case core::FinishReason::ContentFilter:
      return "content_filter";
    case core::FinishReason::Other:
      return {};
  }
  return {};
}

std::string event(std::string_view payload) {
  std::string framed;
  framed.reserve(payload.size() + 8);
  framed += "data: ";
  framed += payload;
  framed += "\n\n";
  return framed;
}

std::int32_t token_count(std::uint32_t tokens) {
  return static_cast<std::int32_t>(std::min<std::uint32_t>(tokens, INT32_MAX));
}

}  // namespace

void run_chat_stream_relay(ChatStreamRelay relay, std::stop_token stop) {
  core::TokenUsage usage;
  std::optional<std::string> error_message;
  bool role_sent = false;  // the first chunk names the role
  BodySender& sender = relay.sender;
  auto report = [&](std::string message) {
    sender->send(event(stream_error_payload(message)));
    error_message = std::move(message);
  };

  for (;;) {
    std::optional<providers::ChunkItem> item = std::exchange(relay.first, std::nullopt);
    if (!item) {
      auto next = relay.stream.next(providers::StreamClock::now() + kRelaySlice);
      if (next.kind == providers::ChunkStream::Next::Kind::TimedOut) {
        if (sender->receiver_gone() || stop.stop_requested()) break;
        continue;
      }
      if (next.kind == providers::ChunkStream::Next::Kind::End) {
        report(std::string(kEndedWithoutTerminal));
        break;
      }
      item = std::move(next.item);
    }
    if (!item->has_value()) {
      if (item->error() == providers::stream_ended_without_terminal_error()) {
        report(std::string(kEndedWithoutTerminal));
      } else {
        report(base::redact_secrets(item->error().display(), relay.secrets));
      }
      break;
    }
    const core::ChatStreamChunk& chunk = **item;
    if (chunk.usage) usage = *chunk.usage;
    const std::string payload = stream_content_payload(relay.model_id, chunk, !role_sent);
    if (!payload.empty()) {
      role_sent = true;
      if (!sender->send(event(payload))) break;
    }
    if (!chunk.done) continue;
    const std::string_view finish = finish_text(chunk.finish_reason);
    if (finish.empty()) {
      report(std::string(kUnknownFinish));
      break;
    }
    sender->send(event(stream_final_payload(relay.model_id, finish, usage, !role_sent)));
    sender->send(event("[DONE]"));
    break;
  }

  // Nothing more is read from the provider.
  { providers::ChunkStream dropped = std::move(relay.stream); }
  core::record_gateway_usage_and_log(
      relay.db,
      {relay.key_id, relay.provider_id, relay.model_id, token_count(usage.prompt_tokens),
       token_count(usage.completion_tokens)},
      {relay.key_id, relay.key_name, "POST", "/v1/chat/completions", relay.model_id,
       relay.provider_id, error_message ? 502 : 200, elapsed_ms(relay.start),
       token_count(usage.prompt_tokens), token_count(usage.completion_tokens), error_message});
  sender.close();
}

}  // namespace tarsk::gateway
