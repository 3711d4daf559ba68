#include "gateway/native/native_relay.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <memory>
#include <mutex>

#include "base/http/charset.hpp"
#include "base/http/status.hpp"
#include "base/json/parse.hpp"
#include "base/redact.hpp"
#include "base/unicode.hpp"
#include "core/repo/gateway/gateway_traffic_repo.hpp"
#include "gateway/body_channel.hpp"
#include "gateway/chat/gateway_api_error.hpp"
#include "gateway/native/native_stream_redaction.hpp"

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

// The coding of an answer's body other than "identity" ("gzip", "br",
// "gzip, identity"): what the answer's Content-Encoding names, none when it
// names nothing else.
std::optional<std::string_view> body_coding(const base::http::ResponseHead& head) {
  for (const auto& header : head.headers) {
    if (!base::unicode::equals_ignoring_ascii_case(header.name, "content-encoding")) continue;
    std::string_view rest = header.value;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      const std::string_view coding = base::unicode::trim_white_space(rest.substr(0, comma));
      if (!coding.empty() && !base::unicode::equals_ignoring_ascii_case(coding, "identity")) {
        return base::unicode::trim_white_space(header.value);
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return std::nullopt;
}

// A redirect (3xx; 304 Not Modified answers the client's own conditional
// request and sends it nowhere): its Location may name any host, and a
// client that follows it would send that host its gateway key, or take
// that host's answer for the model's.
bool is_redirect(int status) { return status >= 300 && status <= 399 && status != 304; }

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
// engine thread; the rows are written and whole answers are sent from the
// short-work pool; the connection's thread frees room in the channel or
// goes. One mutex guards the state. The transfer's own calls that wait for
// a running handler (pause, cancel) are made only on the engine thread,
// where they do not wait; elsewhere the transfer is cancelled without
// waiting.
//
// The handlers hold the exchange; the exchange holds the transfer, which
// holds the handlers: the cycle ends when the exchange lets go of the
// transfer (whole answers once read, streams when they finish).
class NativeExchange : public std::enable_shared_from_this<NativeExchange> {
 public:
  NativeExchange(NativeRecordInputs inputs, std::string url, RelaySecrets secrets,
                 std::shared_ptr<BlockingExecutor> pool, Responder responder)
      : inputs_(std::move(inputs)),
        url_(std::move(url)),
        secrets_(std::move(secrets)),
        pool_(std::move(pool)),
        responder_(std::move(responder)),
        scanner_(native_stream_family(inputs_.operation)),
        redactor_(native_stream_family(inputs_.operation), secrets_.key_texts),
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

  // Before the transfer starts: a client that goes while the answer has not
  // gone out cancels it, and so does the runtime's end.
  void watch(std::stop_token client_gone, const std::shared_ptr<CallRegistry>& calls) {
    std::weak_ptr<NativeExchange> weak = shared_from_this();
    if (calls) {
      registration_ = calls->add([weak] {
        if (auto self = weak.lock()) self->give_up();
      });
    }
    on_client_gone_.emplace(std::move(client_gone), std::function<void()>([weak] {
                              if (auto self = weak.lock()) self->client_left();
                            }));
  }

  void attach(base::http::PushTransfer transfer) {
    auto held = std::make_shared<base::http::PushTransfer>(std::move(transfer));
    bool cancel = false;
    bool pause = false;
    {
      std::lock_guard lock(mutex_);
      // A call may have run to its end before the handle came: then the
      // handle goes at once (kept, it would hold the exchange for ever).
      if (finished_ || (answered_ && phase_ != Phase::Stream)) {
        cancel = true;
      } else {
        transfer_ = held;
        cancel = cancel_wanted_;
        pause = pause_wanted_;
      }
    }
    if (cancel) {
      held->cancel_without_waiting();
    } else if (pause) {
      held->pause();
      std::lock_guard lock(mutex_);
      if (!pause_wanted_) held->resume();
    }
  }

  // The transfer could not start: its row and its 502.
  void refused(const base::http::HttpError& error) {
    std::lock_guard lock(mutex_);
    if (answered_) return;
    answered_ = true;
    fail_later(error_text(error));
  }

 private:
  enum class Phase { Waiting, Whole, Stream };
  static constexpr std::string_view kCodedAnswer =
      "The upstream answered with Content-Encoding {}, which was not asked for";
  static constexpr std::string_view kRedirectAnswer =
      "The upstream answered {}, a redirect, which the gateway does not follow";

  std::string error_text(const base::http::HttpError& error) const {
    return native_error_text(providers::describe_http_error(error), url_, secrets_.texts);
  }

  static bool is_success(int status) { return status >= 200 && status <= 299; }

  // ---- engine thread
  void on_head(const base::http::ResponseHead& head) {
    std::lock_guard lock(mutex_);
    if (answered_) return;
    // A body coded although none was asked for could carry the credential
    // past the redaction: it is not relayed.
    if (const auto coding = body_coding(head)) {
      answered_ = true;
      cancel_from_handler();
      transfer_.reset();
      fail_later(fmt::format(kCodedAnswer, base::redact_secrets(*coding, secrets_.texts)));
      return;
    }
    // Nothing of a redirect reaches the client, on any route: an upstream
    // error, as on the chat route.
    if (is_redirect(head.status)) {
      answered_ = true;
      cancel_from_handler();
      transfer_.reset();
      fail_later(fmt::format(kRedirectAnswer, base::http::http_status_text(head.status)));
      return;
    }
    head_ = head;
    status_ = head.status;
    // An error answer is read whole, also as an event stream, so that what
    // it quotes of the credential can be taken out before it is relayed.
    phase_ = is_event_stream(head) && is_success(status_) ? Phase::Stream : Phase::Whole;
    if (phase_ != Phase::Stream) return;
    answered_ = true;
    GatewayResponse response = build_proxied_response(status_, head_.headers, secrets_);
    response.stream = channel_;
    std::weak_ptr<NativeExchange> weak = shared_from_this();
    channel_->on_receiver_gone([weak] {
      if (auto self = weak.lock()) self->receiver_gone();
    });
    send_answer(std::move(response));
  }

  void on_data(std::string_view data) {
    bool wait_for_room = false;
    {
      std::lock_guard lock(mutex_);
      if (phase_ == Phase::Whole) {
        if (answered_) return;
        if (body_.size() + data.size() > providers::kMaxWholeBodyBytes) {
          answered_ = true;
          cancel_from_handler();
          transfer_.reset();
          fail_later("Failed to read upstream response: " +
                     error_text(base::http::HttpError{base::http::HttpError::Kind::TooLarge,
                                                      fmt::format("response body exceeds {} bytes",
                                                                  providers::kMaxWholeBodyBytes)}));
          return;
        }
        body_.append(data);
        return;
      }
      if (finished_) return;
      scanner_.push_chunk(data);
      std::string chunk = redactor_.push(data);
      // An event cut short waits for its end a moment at most, counted
      // from when the holding began.
      if (!redactor_.holding()) {
        release_asked_ = false;
      } else if (!release_asked_) {
        release_asked_ = true;
        watch_held();
      }
      if (chunk.empty()) return;
      if (pending_) {
        // What the held event's release sent waits already: after it.
        pending_->append(chunk);
        pause_from_handler();
        return;
      }
      switch (channel_->try_send(std::move(chunk))) {
        case BodyChannel::TrySend::Sent:
          return;
        case BodyChannel::TrySend::Full:
          pending_ = std::move(chunk);
          pause_from_handler();
          wait_for_room = true;
          break;
        case BodyChannel::TrySend::Gone:
          cancel_from_handler();
          client_left_ = true;
          finish();
          return;
      }
    }
    if (wait_for_room) watch_room();
  }

  // Under the mutex: the connection calls the release once its time has
  // come.
  void watch_held() {
    std::weak_ptr<NativeExchange> weak = shared_from_this();
    channel_->release_after(kHeldEventRelease, [weak] {
      if (auto self = weak.lock()) self->release_held();
    });
  }

  // On the connection's thread: what the redactor held goes on.
  void release_held() {
    bool wait_for_room = false;
    {
      std::lock_guard lock(mutex_);
      release_asked_ = false;
      if (phase_ != Phase::Stream || finished_) return;
      std::string held = redactor_.release();
      if (held.empty()) return;
      if (pending_) {
        pending_->append(held);
        return;
      }
      switch (channel_->try_send(std::move(held))) {
        case BodyChannel::TrySend::Sent:
        case BodyChannel::TrySend::Gone:
          return;
        case BodyChannel::TrySend::Full:
          // The next chunk from the provider pauses the transfer.
          pending_ = std::move(held);
          wait_for_room = true;
          break;
      }
    }
    if (wait_for_room) watch_room();
  }

  void on_end() {
    bool wait_for_room = false;
    {
      std::lock_guard lock(mutex_);
      upstream_done_ = true;
      if (phase_ == Phase::Whole) {
        if (answered_) return;
        answered_ = true;
        transfer_.reset();
        finish_whole();
        return;
      }
      if (phase_ != Phase::Stream || finished_) return;
      // What the redactor held back, now that no secret can begin there.
      std::string tail = redactor_.finish();
      if (pending_) {
        pending_->append(tail);
        return;
      }
      if (!tail.empty()) {
        switch (channel_->try_send(std::move(tail))) {
          case BodyChannel::TrySend::Sent:
            break;
          case BodyChannel::TrySend::Gone:
            client_left_ = true;
            break;
          case BodyChannel::TrySend::Full:
            pending_ = std::move(tail);
            wait_for_room = true;
            break;
        }
      }
      if (!wait_for_room) finish();
    }
    if (wait_for_room) watch_room();
  }

  void on_error(const base::http::HttpError& error) {
    std::lock_guard lock(mutex_);
    upstream_done_ = true;
    if (phase_ != Phase::Stream) {
      if (answered_) return;
      answered_ = true;
      transfer_.reset();
      const std::string text = error_text(error);
      fail_later(phase_ == Phase::Whole ? "Failed to read upstream response: " + text : text);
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

  void pause_from_handler() {
    pause_wanted_ = true;
    if (transfer_) transfer_->pause();
  }

  // Under the mutex: the exchange lets go of the transfer (on the engine
  // thread dropping it does not wait; elsewhere the caller cancels it
  // without waiting first).
  std::shared_ptr<base::http::PushTransfer> release_transfer() { return std::move(transfer_); }

  // ---- whole answers and failures, under the mutex: the rows and the
  // answer on the pool.
  void finish_whole() {
    auto task = [self = shared_from_this()](std::stop_token) {
      std::optional<NativeUsage> usage;
      std::optional<std::string> error;
      if (is_success(self->status_)) {
        if (auto parsed = base::json::parse_lenient(self->body_)) {
          usage = extract_native_usage(self->inputs_.operation, *parsed);
        }
        self->body_ = base::redact_secrets(self->body_, self->secrets_.key_texts);
      } else {
        // An error answer may quote the credential it was sent ("Incorrect
        // API key provided: sk-…"): neither the client nor the log row sees it.
        self->body_ = base::redact_secrets(self->body_, self->secrets_.texts);
        error = base::http::decode_body_text(self->body_, std::nullopt);
      }
      record_native_request(self->inputs_, self->status_, usage, std::move(error));
      GatewayResponse response =
          build_proxied_response(self->status_, self->head_.headers, self->secrets_);
      response.body = std::move(self->body_);
      self->send_answer(std::move(response));
    };
    if (!pool_ || !pool_->post(std::move(task))) send_answer(GatewayResponse(500));
  }

  void fail_later(std::string message) {
    auto task = [self = shared_from_this(), message = std::move(message)](std::stop_token) {
      record_native_request(self->inputs_, 502, std::nullopt, message);
      self->send_answer(gateway_api_error(502, message));
    };
    if (!pool_ || !pool_->post(std::move(task))) send_answer(GatewayResponse(500));
  }

  void send_answer(GatewayResponse response) {
    Responder responder = std::move(responder_);
    responder.send(std::move(response));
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
    bool watch = false;
    {
      std::lock_guard lock(mutex_);
      if (finished_ || !pending_) return;
      switch (channel_->try_send(std::move(*pending_))) {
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
          watch = true;
          break;
        case BodyChannel::TrySend::Gone:
          transfer = transfer_;
          cancel_wanted_ = true;
          client_left_ = true;
          finish();
          break;
      }
    }
    if (resume) {
      if (transfer) transfer->resume();
    } else if (transfer) {
      transfer->cancel_without_waiting();
    }
    if (watch) watch_room();
  }

  void receiver_gone() {
    std::shared_ptr<base::http::PushTransfer> transfer;
    {
      std::lock_guard lock(mutex_);
      if (finished_) return;
      transfer = transfer_;
      cancel_wanted_ = true;
      client_left_ = true;
      finish();
    }
    if (transfer) transfer->cancel_without_waiting();
  }

  // The client went before its answer went out.
  void client_left() {
    std::shared_ptr<base::http::PushTransfer> transfer;
    {
      std::lock_guard lock(mutex_);
      if (answered_) return;
      answered_ = true;
      cancel_wanted_ = true;
      transfer = release_transfer();
      fail_later(std::string(kClientWentAway));
    }
    if (transfer) transfer->cancel_without_waiting();
  }

  // The runtime ends: the transfer goes, an open stream is cut, and nothing
  // more is written.
  void give_up() {
    std::shared_ptr<base::http::PushTransfer> transfer;
    bool answer = false;
    bool cut = false;
    {
      std::lock_guard lock(mutex_);
      cancel_wanted_ = true;
      transfer = release_transfer();
      answer = !answered_;
      answered_ = true;
      cut = phase_ == Phase::Stream && !finished_;
      finished_ = true;
    }
    if (transfer) transfer->cancel_without_waiting();
    if (cut) channel_->abort();
    if (answer) send_answer(gateway_api_error(502, "The gateway is stopping"));
  }

  // Under the mutex, once: the rows, then the body's end, on the pool (the
  // engine thread writes no rows); the transfer goes with them. A stream
  // its client left before its end keeps its status, and its row says why
  // it ended there.
  void finish() {
    finished_ = true;
    std::optional<std::string> error = stream_error_;
    if (!error && client_left_) error = std::string(kClientWentAway);
    auto task = [inputs = inputs_, status = stream_error_ ? 502 : status_,
                 usage = scanner_.finish(), error = std::move(error),
                 cut = stream_error_.has_value(), channel = channel_,
                 transfer = std::move(transfer_)](std::stop_token) mutable {
      record_native_request(inputs, status, usage, std::move(error));
      // A stream that broke off is cut short for the client too, so that it
      // can tell it from a whole one.
      if (cut) {
        channel->abort();
      } else {
        channel->close();
      }
      if (transfer) transfer->cancel_without_waiting();
      transfer.reset();
    };
    if (!pool_ || !pool_->post(std::move(task))) channel_->abort();
  }

  const NativeRecordInputs inputs_;
  const std::string url_;
  const RelaySecrets secrets_;
  const std::shared_ptr<BlockingExecutor> pool_;
  CallRegistry::Registration registration_;
  std::optional<std::stop_callback<std::function<void()>>> on_client_gone_;

  std::mutex mutex_;
  Responder responder_;
  bool answered_ = false;  // the answer (or the failure's task) is on its way
  Phase phase_ = Phase::Waiting;
  base::http::ResponseHead head_;
  int status_ = 0;
  std::string body_;
  std::shared_ptr<base::http::PushTransfer> transfer_;
  bool pause_wanted_ = false;
  bool cancel_wanted_ = false;
  NativeUsageScanner scanner_;
  NativeStreamRedactor redactor_;
  bool release_asked_ = false;  // the connection calls release_held soon
  std::shared_ptr<BodyChannel> channel_;
  std::optional<std::string> pending_;  // a chunk waiting for room
  bool upstream_done_ = false;
  std::optional<std::string> stream_error_;
  bool client_left_ = false;  // the stream's receiver went before its end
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
  std::optional<core::GatewayUsageInput> usage_row;
  if (usage && status <= 399 && native_operation_writes_usage(inputs.operation)) {
    usage_row =
        core::GatewayUsageInput{inputs.key_id, inputs.provider_id, inputs.model_id, input, output};
  }
  if (inputs.traffic) return inputs.traffic->record(std::move(usage_row), std::move(log));
  if (usage_row) return core::record_gateway_usage_and_log(inputs.db, *usage_row, log);
  (void)core::record_gateway_request_log(inputs.db, log);
}

GatewayResponse build_proxied_response(int status, const std::vector<base::http::Header>& headers,
                                       const RelaySecrets& secrets) {
  GatewayResponse response(status);
  for (const auto& header : headers) {
    if (base::unicode::equals_ignoring_ascii_case(header.name, "connection") ||
        base::unicode::equals_ignoring_ascii_case(header.name, "transfer-encoding") ||
        base::unicode::equals_ignoring_ascii_case(header.name, "content-length")) {
      continue;
    }
    // An upstream may echo the credential in any header, whatever its
    // status (a cookie, a redirect's query, a challenge), its name too; the
    // headers that frame the answer are left as they are.
    response.add_header(
        base::redact_secrets(header.name, secrets.key_texts, base::kRedactedTokenMarker),
        frames_the_answer(header.name) ? header.value
                                       : base::redact_secrets(header.value, secrets.texts));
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

void relay_native_request(const GatewayState& state, const providers::HttpClient& client,
                          base::http::HttpRequest request, NativeRecordInputs inputs,
                          std::string url, RelaySecrets secrets, std::stop_token client_gone,
                          Responder responder) {
  auto exchange = std::make_shared<NativeExchange>(
      std::move(inputs), std::move(url), std::move(secrets), state.executor, std::move(responder));
  exchange->watch(std::move(client_gone), state.calls);
  auto pushed =
      client.with_limits(state.provider_limits).push(std::move(request), exchange->handler());
  if (!pushed) return exchange->refused(pushed.error());
  exchange->attach(std::move(*pushed));
}

}  // namespace tarsk::gateway
