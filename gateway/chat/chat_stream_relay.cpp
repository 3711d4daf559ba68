#include "gateway/chat/chat_stream_relay.hpp"

#include <fmt/format.h>

#include <utility>

#include "base/redact.hpp"
#include "core/repo/gateway/gateway_traffic_repo.hpp"
#include "gateway/chat/chat_completions.hpp"
#include "gateway/chat/gateway_api_error.hpp"

namespace tarsk::gateway {
namespace {

constexpr std::string_view kEndedWithoutTerminal = "Stream ended without a protocol terminal event";
constexpr std::string_view kUnknownFinish = "Provider returned an unknown finish reason";
constexpr std::string_view kStalled = "The stream made no progress for {} seconds";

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

ChatStreamRelay::ChatStreamRelay(ChatStreamRecord record)
    : record_(std::move(record)),
      channel_(std::make_shared<BodyChannel>()),
      call_(std::make_shared<providers::ChatCall>()),
      content_redactor_(record_.text_secrets),
      thinking_redactor_(record_.text_secrets) {
  channel_->idle_comment = ":\n\n";
  channel_->stall_after = record_.stall_after;
}

// A relay that goes without having closed its body cuts it, so that its
// client sees the answer end short rather than wait for it for ever.
ChatStreamRelay::~ChatStreamRelay() { channel_->abort(); }

std::shared_ptr<providers::ChatCall> ChatStreamRelay::call() const {
  std::lock_guard lock(mutex_);
  return call_;
}

void ChatStreamRelay::begin() {
  std::weak_ptr<ChatStreamRelay> weak = shared_from_this();
  channel_->on_receiver_gone([weak] {
    if (auto self = weak.lock()) self->receiver_gone();
  });
  channel_->on_stall([weak] {
    if (auto self = weak.lock()) self->stalled();
  });
}

void ChatStreamRelay::abandon() {
  std::shared_ptr<providers::ChatCall> call;
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
    rows_started_ = true;
    call = std::move(call_);
  }
  if (call) call->cancel_without_waiting();
}

// False once the client's end is gone (the event is dropped).
bool ChatStreamRelay::enqueue(std::string text) {
  if (gone_) return false;
  if (!pending_.empty()) {
    pending_.push_back(std::move(text));
    return true;
  }
  switch (channel_->try_send(std::move(text))) {
    case BodyChannel::TrySend::Sent:
      return true;
    case BodyChannel::TrySend::Full:
      pending_.push_back(std::move(text));  // a refused chunk is left as it was
      break;
    case BodyChannel::TrySend::Gone:
      mark_gone();
      return false;
  }
  return true;
}

// Under the mutex: the client's end is gone, before the stream's end
// reached it when the stream had not finished or events still waited.
void ChatStreamRelay::mark_gone() {
  if (!finished_ || !pending_.empty()) client_left_ = true;
  gone_ = true;
}

void ChatStreamRelay::report(std::string message) {
  enqueue(event(stream_error_payload(message)));
  error_message_ = std::move(message);
}

void ChatStreamRelay::finish(std::optional<std::string> error_message) {
  finished_ = true;
  if (error_message) error_message_ = std::move(error_message);
}

void ChatStreamRelay::take(std::vector<providers::ChunkItem>& items) {
  bool watch = false;
  std::shared_ptr<providers::ChatCall> dropped;
  {
    std::lock_guard lock(mutex_);
    for (providers::ChunkItem& item : items) {
      if (finished_) break;
      if (!item.has_value()) {
        flush_held_text();
        if (item.error() == providers::stream_ended_without_terminal_error()) {
          report(std::string(kEndedWithoutTerminal));
        } else {
          report(base::redact_secrets(item.error().display(), record_.secrets));
        }
        finish(std::nullopt);
        break;
      }
      core::ChatStreamChunk& chunk = *item;
      redact(chunk, chunk.done);
      if (chunk.usage) usage_ = *chunk.usage;
      const std::string payload = stream_content_payload(record_.model_id, chunk, !role_sent_);
      if (!payload.empty()) {
        role_sent_ = true;
        if (!enqueue(event(payload))) {
          finish(std::nullopt);
          break;
        }
      }
      if (!chunk.done) continue;
      const std::string_view reason = finish_text(chunk.finish_reason);
      if (reason.empty()) {
        report(std::string(kUnknownFinish));
      } else {
        enqueue(event(stream_final_payload(record_.model_id, reason, usage_, !role_sent_)));
        enqueue(event("[DONE]"));
      }
      finish(std::nullopt);
    }
    // Events refused by a full channel go out once it has room, the last
    // ones (the final chunk, "[DONE]") too: the body closes only after them.
    watch = !pending_.empty();
    if (finished_) {
      // Nothing more is read from the provider.
      dropped = std::move(call_);
      close_when_drained();
    } else if (watch && call_) {
      call_->pause();
      paused_ = true;
    }
  }
  if (dropped) dropped->cancel_without_waiting();
  if (watch) watch_room();
}

// The watch holds the relay: once the call is dropped (the stream's end
// came while the channel was full) nothing else may, and the events that
// wait, the final chunk and "[DONE]" among them, would go with it. The
// channel lets go of the watch when it fires, which it does when room comes
// or the receiver is done.
void ChatStreamRelay::watch_room() {
  channel_->on_room([self = shared_from_this()] { self->room(); });
}

void ChatStreamRelay::room() {
  bool watch = false;
  std::shared_ptr<providers::ChatCall> resumed;
  std::shared_ptr<providers::ChatCall> dropped;
  {
    std::lock_guard lock(mutex_);
    while (!pending_.empty() && !gone_) {
      const auto sent = channel_->try_send(std::move(pending_.front()));
      if (sent == BodyChannel::TrySend::Sent) {
        pending_.pop_front();
      } else if (sent == BodyChannel::TrySend::Full) {
        watch = true;
        break;
      } else {
        mark_gone();
      }
    }
    if (gone_) {
      pending_.clear();
      watch = false;
      if (!finished_) finish(std::nullopt);
      dropped = std::move(call_);
    }
    if (pending_.empty()) {
      if (finished_) {
        close_when_drained();
      } else {
        resumed = call_;
        paused_ = false;
      }
    }
  }
  if (dropped) dropped->cancel_without_waiting();
  if (resumed) resumed->resume();
  if (watch) watch_room();
}

void ChatStreamRelay::receiver_gone() {
  std::shared_ptr<providers::ChatCall> dropped;
  {
    std::lock_guard lock(mutex_);
    mark_gone();
    pending_.clear();
    if (!finished_) finish(std::nullopt);
    dropped = std::move(call_);
    close_when_drained();
  }
  if (dropped) dropped->cancel_without_waiting();
}

void ChatStreamRelay::redact(core::ChatStreamChunk& chunk, bool last) {
  if (record_.text_secrets.empty()) return;
  const auto redact_text = [last](base::StreamRedactor& redactor,
                                  std::optional<std::string>& text) {
    std::string out = text ? redactor.push(*text) : std::string();
    if (last) out += redactor.finish();
    if (text || !out.empty()) text = std::move(out);
  };
  redact_text(content_redactor_, chunk.content);
  redact_text(thinking_redactor_, chunk.thinking);
  if (!chunk.tool_calls) return;
  for (core::ToolCall& call : *chunk.tool_calls) {
    call.id = base::redact_secrets(call.id, record_.text_secrets);
    call.function.name = base::redact_secrets(call.function.name, record_.text_secrets);
    call.function.arguments = base::redact_secrets(call.function.arguments, record_.text_secrets);
  }
}

void ChatStreamRelay::flush_held_text() {
  if (content_redactor_.held() == 0 && thinking_redactor_.held() == 0) return;
  core::ChatStreamChunk held;
  held.content = content_redactor_.finish();
  held.thinking = thinking_redactor_.finish();
  const std::string payload = stream_content_payload(record_.model_id, held, !role_sent_);
  if (payload.empty()) return;
  role_sent_ = true;
  enqueue(event(payload));
}

// The client has waited for an event for the whole stall time. A call
// that is neither paused nor done waits for its provider, whose own idle
// limit ends it; anything else can no longer move: the events that wait
// go, the error event takes their place (the body is cut when even it
// finds no room), and the rows say why.
void ChatStreamRelay::stalled() {
  std::shared_ptr<providers::ChatCall> dropped;
  {
    std::lock_guard lock(mutex_);
    if (rows_started_ || gone_) return;
    if (!finished_ && call_ && !paused_ && pending_.empty()) return;
    pending_.clear();
    report(fmt::format(kStalled, record_.stall_after.count() / 1000));
    if (!pending_.empty()) {
      pending_.clear();
      channel_->abort();
    }
    finish(std::nullopt);
    dropped = std::move(call_);
    close_when_drained();
  }
  if (dropped) dropped->cancel_without_waiting();
}

namespace {

// A stream its client left before its end keeps its status (200), its row
// saying why it ended there.
std::pair<core::GatewayUsageInput, core::GatewayRequestLogInput> stream_rows(
    const ChatStreamRecord& r, const core::TokenUsage& usage,
    const std::optional<std::string>& failure, bool client_left) {
  std::optional<std::string> error = failure;
  if (!error && client_left) error = std::string(kClientWentAway);
  return {
      core::GatewayUsageInput{r.key_id, r.provider_id, r.model_id, token_count(usage.prompt_tokens),
                              token_count(usage.completion_tokens)},
      core::GatewayRequestLogInput{r.key_id, r.key_name, "POST", "/v1/chat/completions", r.model_id,
                                   r.provider_id, failure ? 502 : 200, elapsed_ms(r.start),
                                   token_count(usage.prompt_tokens),
                                   token_count(usage.completion_tokens), error}};
}

}  // namespace

void ChatStreamRelay::close_when_drained() {
  if (!finished_ || !pending_.empty() || rows_started_) return;
  rows_started_ = true;
  if (record_.traffic) {
    auto [usage, log] = stream_rows(record_, usage_, error_message_, client_left_);
    record_.traffic->record(std::move(usage), std::move(log));
    channel_->close();
    return;
  }
  auto task = [self = shared_from_this(), usage = usage_, error = error_message_,
               left = client_left_](std::stop_token) mutable {
    auto [usage_row, log] = stream_rows(self->record_, usage, error, left);
    core::record_gateway_usage_and_log(self->record_.db, usage_row, log);
    self->channel_->close();
  };
  if (!record_.pool || !record_.pool->post(std::move(task))) channel_->close();
}

}  // namespace tarsk::gateway
