#include "gateway/native/native_relay.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/http/charset.hpp"
#include "base/json/parse.hpp"
#include "base/redact.hpp"
#include "base/unicode.hpp"
#include "core/repo/gateway/gateway_traffic_repo.hpp"
#include "gateway/body_channel.hpp"
#include "gateway/chat/gateway_api_error.hpp"

namespace tarsk::gateway {
namespace {

std::int32_t row_tokens(std::uint32_t tokens) {
  return static_cast<std::int32_t>(std::min<std::uint32_t>(tokens, INT32_MAX));
}

std::int32_t elapsed_since(std::chrono::steady_clock::time_point start) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(ms, 0, INT32_MAX));
}

bool is_event_stream(const base::http::ResponseHead& head) {
  const auto type = head.header("content-type");
  if (!type) return false;
  for (const char c : *type) {
    if (c < 0x20 || c > 0x7E) {
      if (c != '\t') return false;
    }
  }
  return type->starts_with("text/event-stream");
}

// One native exchange on the engine's push face. The handlers run on the
// engine thread; the route's handler waits for the head (and for a whole
// body); the connection's thread frees room in the channel or goes. One
// mutex guards the state. The transfer's own calls that wait for a running
// handler (pause, cancel) are made under that mutex only on the engine
// thread, where they do not wait, and otherwise after it is released.
//
// The handlers hold the exchange; the exchange holds the transfer, which
// holds the handlers: the cycle ends when the exchange lets go of the
// transfer (whole answers once read, streams when they finish).
class NativeExchange : public std::enable_shared_from_this<NativeExchange> {
 public:
  NativeExchange(NativeRecordInputs inputs, std::string url, std::vector<std::string> secrets,
                 std::shared_ptr<BlockingExecutor> executor)
      : inputs_(std::move(inputs)),
        url_(std::move(url)),
        secrets_(std::move(secrets)),
        executor_(std::move(executor)),
        scanner_(native_stream_family(inputs_.operation)),
        channel_(std::make_shared<BodyChannel>()) {}

  ~NativeExchange() {
    // A stream that never reached its end (the engine went first) is cut.
    if (phase_ == Phase::Stream && !finished_) channel_->abort();
  }

  base::http::PushHandler handler() {
    auto self = shared_from_this();
    base::http::PushHandler handler;
    handler.on_head = [self](const base::http::ResponseHead& head) { self->on_head(head); };
    handler.on_data = [self](std::string_view data) { self->on_data(data); };
    handler.on_end = [self] { self->on_end(); };
    handler.on_error = [self](const base::http::HttpError& error) { self->on_error(error); };
    return handler;
  }

  void attach(base::http::PushTransfer transfer) {
    auto held = std::make_shared<base::http::PushTransfer>(std::move(transfer));
    bool cancel = false;
    bool pause = false;
    {
      std::lock_guard lock(mutex_);
      // A stream may have run to its end before the handle came: then the
      // handle goes at once (kept, it would hold the exchange for ever).
      if (finished_) {
        cancel = true;
      } else {
        transfer_ = held;
        cancel = cancel_wanted_;
        pause = pause_wanted_;
      }
    }
    if (cancel) {
      held->cancel();
    } else if (pause) {
      held->pause();
    }
  }

  // The route's handler: the answer, once the head (and a whole body) came.
  GatewayResponse answer(std::stop_token client_gone) {
    std::stop_callback on_stop(client_gone, [this] { client_left(); });
    std::unique_lock lock(mutex_);
    changed_.wait(lock,
                  [this] { return phase_ != Phase::Waiting || early_error_ || client_gone_; });
    if (phase_ == Phase::Waiting) {
      const std::string text =
          client_gone_ ? std::string(kClientWentAway) : error_text(*early_error_);
      auto transfer = std::move(transfer_);
      lock.unlock();
      record_native_request(inputs_, 502, std::nullopt, text);
      return gateway_api_error(502, text);
    }
    if (phase_ == Phase::Stream) {
      GatewayResponse response = build_proxied_response(status_, head_.headers);
      response.stream = channel_;
      lock.unlock();
      std::weak_ptr<NativeExchange> weak = shared_from_this();
      channel_->on_receiver_gone([weak] {
        if (auto self = weak.lock()) self->receiver_gone();
      });
      return response;
    }
    changed_.wait(lock, [this] { return body_done_ || client_gone_; });
    auto transfer = std::move(transfer_);
    std::optional<std::string> failure;
    if (early_error_) {
      failure = error_text(*early_error_);
    } else if (!body_done_) {
      failure = std::string(kClientWentAway);
    }
    std::string body = std::move(body_);
    lock.unlock();
    if (transfer) transfer->cancel();
    if (failure) {
      const std::string message = "Failed to read upstream response: " + *failure;
      record_native_request(inputs_, 502, std::nullopt, message);
      return gateway_api_error(502, message);
    }
    std::optional<NativeUsage> usage;
    std::optional<std::string> error;
    if (is_success(status_)) {
      if (auto parsed = base::json::parse_lenient(body)) {
        usage = extract_native_usage(inputs_.operation, *parsed);
      }
    } else {
      // An error answer may quote the credential it was sent ("Incorrect
      // API key provided: sk-…"): neither the client nor the log row sees it.
      body = base::redact_secrets(body, secrets_);
      error = base::http::decode_body_text(body, std::nullopt);
    }
    record_native_request(inputs_, status_, usage, std::move(error));
    GatewayResponse response = build_proxied_response(status_, head_.headers);
    response.body = std::move(body);
    return response;
  }

 private:
  enum class Phase { Waiting, Whole, Stream };
  static constexpr std::string_view kClientWentAway = "the client went away";

  std::string error_text(const base::http::HttpError& error) const {
    return native_error_text(providers::describe_http_error(error), url_, secrets_);
  }

  static bool is_success(int status) { return status >= 200 && status <= 299; }

  // ---- engine thread
  void on_head(const base::http::ResponseHead& head) {
    std::lock_guard lock(mutex_);
    head_ = head;
    status_ = head.status;
    // An error answer is read whole, also as an event stream, so that what
    // it quotes of the credential can be taken out before it is relayed.
    phase_ = is_event_stream(head) && is_success(status_) ? Phase::Stream : Phase::Whole;
    changed_.notify_all();
  }

  void on_data(std::string_view data) {
    bool wait_for_room = false;
    {
      std::lock_guard lock(mutex_);
      if (phase_ == Phase::Whole) {
        if (body_.size() + data.size() > providers::kMaxWholeBodyBytes) {
          early_error_ = base::http::HttpError{
              base::http::HttpError::Kind::TooLarge,
              fmt::format("response body exceeds {} bytes", providers::kMaxWholeBodyBytes)};
          body_done_ = true;
          cancel_from_handler();
          changed_.notify_all();
          return;
        }
        body_.append(data);
        return;
      }
      if (finished_) return;
      scanner_.push_chunk(data);
      switch (channel_->try_send(std::string(data))) {
        case BodyChannel::TrySend::Sent:
          return;
        case BodyChannel::TrySend::Full:
          pending_ = std::string(data);
          if (transfer_) {
            transfer_->pause();
          } else {
            pause_wanted_ = true;
          }
          wait_for_room = true;
          break;
        case BodyChannel::TrySend::Gone:
          cancel_from_handler();
          finish();
          return;
      }
    }
    if (wait_for_room) watch_room();
  }

  void on_end() {
    std::lock_guard lock(mutex_);
    upstream_done_ = true;
    if (phase_ == Phase::Whole) {
      body_done_ = true;
      changed_.notify_all();
    } else if (phase_ == Phase::Stream && !pending_ && !finished_) {
      finish();
    }
  }

  void on_error(const base::http::HttpError& error) {
    std::lock_guard lock(mutex_);
    upstream_done_ = true;
    if (phase_ != Phase::Stream) {
      early_error_ = error;
      body_done_ = true;
      changed_.notify_all();
      return;
    }
    if (finished_) return;
    stream_error_ = "Stream error: " + error_text(error);
    pending_.reset();
    finish();
  }

  void cancel_from_handler() {
    if (transfer_) {
      transfer_->cancel();
    } else {
      cancel_wanted_ = true;
    }
  }

  // ---- other threads
  void watch_room() {
    std::weak_ptr<NativeExchange> weak = shared_from_this();
    channel_->on_room([weak] {
      if (auto self = weak.lock()) self->room();
    });
  }

  void room() {
    std::shared_ptr<base::http::PushTransfer> transfer;
    bool resume = false;
    {
      std::lock_guard lock(mutex_);
      if (finished_ || !pending_) return;
      switch (channel_->try_send(*pending_)) {
        case BodyChannel::TrySend::Sent:
          pending_.reset();
          if (upstream_done_) {
            finish();
            return;
          }
          transfer = transfer_;
          resume = true;
          pause_wanted_ = false;
          break;
        case BodyChannel::TrySend::Full:
          break;
        case BodyChannel::TrySend::Gone:
          transfer = transfer_;
          cancel_wanted_ = true;
          finish();
          break;
      }
    }
    if (resume) {
      if (transfer) transfer->resume();
    } else if (transfer) {
      transfer->cancel();
    } else {
      watch_room();
    }
  }

  void receiver_gone() {
    std::shared_ptr<base::http::PushTransfer> transfer;
    {
      std::lock_guard lock(mutex_);
      if (finished_) return;
      transfer = transfer_;
      cancel_wanted_ = true;
      finish();
    }
    if (transfer) transfer->cancel();
  }

  void client_left() {
    std::shared_ptr<base::http::PushTransfer> transfer;
    {
      std::lock_guard lock(mutex_);
      client_gone_ = true;
      cancel_wanted_ = true;
      transfer = transfer_;
      changed_.notify_all();
    }
    if (transfer) transfer->cancel();
  }

  // Under the mutex, once: the rows, then the body's end, on the executor
  // (the engine thread writes no rows); the transfer goes with them.
  void finish() {
    finished_ = true;
    auto task = [inputs = inputs_, status = stream_error_ ? 502 : status_,
                 usage = scanner_.finish(), error = stream_error_, channel = channel_,
                 transfer = std::move(transfer_)](std::stop_token) mutable {
      const bool cut = error.has_value();
      record_native_request(inputs, status, usage, std::move(error));
      // A stream that broke off is cut short for the client too, so that it
      // can tell it from a whole one.
      if (cut) {
        channel->abort();
      } else {
        channel->close();
      }
      transfer.reset();
    };
    if (!executor_ || !executor_->post(std::move(task))) task(std::stop_token());
  }

  const NativeRecordInputs inputs_;
  const std::string url_;
  const std::vector<std::string> secrets_;
  const std::shared_ptr<BlockingExecutor> executor_;

  std::mutex mutex_;
  std::condition_variable changed_;
  Phase phase_ = Phase::Waiting;
  base::http::ResponseHead head_;
  int status_ = 0;
  std::optional<base::http::HttpError> early_error_;  // before the head, or of a whole body
  std::string body_;
  bool body_done_ = false;
  bool client_gone_ = false;
  std::shared_ptr<base::http::PushTransfer> transfer_;
  bool pause_wanted_ = false;
  bool cancel_wanted_ = false;
  NativeUsageScanner scanner_;
  std::shared_ptr<BodyChannel> channel_;
  std::optional<std::string> pending_;  // a chunk waiting for room
  bool upstream_done_ = false;
  std::optional<std::string> stream_error_;
  bool finished_ = false;
};

}  // namespace

bool native_operation_writes_usage(NativeOperation operation) {
  return (static_cast<int>(operation) & 2) == 0;
}

void record_native_request(const NativeRecordInputs& inputs, int status,
                           const std::optional<NativeUsage>& usage,
                           std::optional<std::string> error_message) {
  const std::int32_t input = usage ? row_tokens(usage->input_tokens) : 0;
  const std::int32_t output = usage ? row_tokens(usage->output_tokens) : 0;
  core::GatewayRequestLogInput log{inputs.key_id,
                                   inputs.key_name,
                                   inputs.method,
                                   inputs.path,
                                   inputs.model_id,
                                   inputs.provider_id,
                                   status,
                                   elapsed_since(inputs.start),
                                   input,
                                   output,
                                   std::move(error_message)};
  if (usage && status <= 399 && native_operation_writes_usage(inputs.operation)) {
    core::record_gateway_usage_and_log(
        inputs.db, {inputs.key_id, inputs.provider_id, inputs.model_id, input, output}, log);
    return;
  }
  (void)core::record_gateway_request_log(inputs.db, log);
}

GatewayResponse build_proxied_response(int status, const std::vector<base::http::Header>& headers) {
  GatewayResponse response(status);
  for (const auto& header : headers) {
    if (base::unicode::equals_ignoring_ascii_case(header.name, "connection") ||
        base::unicode::equals_ignoring_ascii_case(header.name, "transfer-encoding") ||
        base::unicode::equals_ignoring_ascii_case(header.name, "content-length")) {
      continue;
    }
    response.add_header(header.name, header.value);
  }
  return response;
}

std::string native_error_text(std::string_view text, std::string_view url,
                              const std::vector<std::string>& secrets) {
  std::string out(text);
  const auto question = url.find('?');
  if (question != std::string_view::npos) {
    const std::string query(url.substr(question));
    for (auto at = out.find(query); at != std::string::npos; at = out.find(query, at)) {
      out.erase(at, query.size());
    }
  }
  return base::redact_secrets(out, secrets);
}

GatewayResponse relay_native_request(const GatewayState& state, const providers::HttpClient& client,
                                     base::http::HttpRequest request, NativeRecordInputs inputs,
                                     std::string url, std::vector<std::string> secrets,
                                     std::stop_token client_gone) {
  auto exchange = std::make_shared<NativeExchange>(inputs, url, secrets, state.executor);
  auto pushed = client.push(std::move(request), exchange->handler());
  if (!pushed) {
    const std::string text =
        native_error_text(providers::describe_http_error(pushed.error()), url, secrets);
    record_native_request(inputs, 502, std::nullopt, text);
    return gateway_api_error(502, text);
  }
  exchange->attach(std::move(*pushed));
  return exchange->answer(std::move(client_gone));
}

}  // namespace tarsk::gateway
