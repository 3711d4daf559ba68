// HTTP/1.1 on one connection (plain or TLS): one request at a time, its head
// read under a deadline and a size limit, its body read only when a handler
// asks for it, the answer written whole, streamed in chunks, or followed by
// a hand-over of the connection (101).

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>

#include "gateway/body_channel.hpp"
#include "gateway/connection.hpp"

namespace tarsk::gateway::detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

constexpr std::size_t kLingerLimit = 1024 * 1024;
constexpr auto kLingerTime = std::chrono::seconds(2);

template <class Stream>
class Http1Connection;

// The body of the request in progress, read on the connection's strand.
template <class Stream>
class Http1Body final : public RequestBodySource {
 public:
  Http1Body(std::weak_ptr<Http1Connection<Stream>> connection, asio::any_io_executor executor,
            std::shared_ptr<IoGate> gate)
      : connection_(std::move(connection)),
        executor_(std::move(executor)),
        gate_(std::move(gate)) {}
  void read_all(std::size_t limit, std::function<void(BodyRead)> done) override {
    gate_->post(executor_, [connection = connection_, limit, done = std::move(done)]() mutable {
      if (auto self = connection.lock()) return self->read_body(limit, std::move(done));
      done(std::unexpected(BodyReadError{BodyReadError::Kind::Failed, "connection closed"}));
    });
  }

 private:
  std::weak_ptr<Http1Connection<Stream>> connection_;
  asio::any_io_executor executor_;
  std::shared_ptr<IoGate> gate_;
};

// A body that came whole with its head: read at once, on the reader's
// thread, within the reader's limit.
class ReadyBody final : public RequestBodySource {
 public:
  explicit ReadyBody(std::string body) : body_(std::move(body)) {}
  void read_all(std::size_t limit, std::function<void(BodyRead)> done) override {
    if (body_.size() > limit) {
      return done(std::unexpected(
          BodyReadError{BodyReadError::Kind::TooLarge, std::string(kBodyLimitText)}));
    }
    done(std::move(body_));
  }

 private:
  std::string body_;
};

template <class Stream>
class Http1Connection final : public Connection,
                              public std::enable_shared_from_this<Http1Connection<Stream>> {
 public:
  Http1Connection(std::shared_ptr<ConnectionHost> host, std::unique_ptr<Stream> stream,
                  std::string initial)
      : host_(std::move(host)),
        stream_(std::move(stream)),
        executor_(stream_->get_executor()),
        deadline_(executor_),
        idle_timer_(executor_),
        release_timer_(executor_) {
    if (!initial.empty()) {
      auto space = buffer_.prepare(initial.size());
      std::memcpy(space.data(), initial.data(), initial.size());
      buffer_.commit(initial.size());
    }
  }

  // A connection that goes without its close (its context ended first)
  // still lets go of its stream's producer, which may hold itself through
  // the channel while its events wait.
  ~Http1Connection() override {
    if (channel_) channel_->receiver_done();
  }
  Http1Connection(const Http1Connection&) = delete;
  Http1Connection& operator=(const Http1Connection&) = delete;

  void start() {
    deadline_.bind(this->weak_from_this(), [this] { close(); });
    read_head();
  }

  void drain() override {
    asio::post(executor_, [self = this->shared_from_this()] {
      self->draining_ = true;
      if (self->idle_between_requests()) self->close();
    });
  }
  void cut() override {
    asio::post(executor_, [self = this->shared_from_this()] { self->close(); });
  }

  void read_body(std::size_t limit, std::function<void(BodyRead)> done) {
    if (closed_) return fail_read(done, "connection closed");
    if (!body_pending_) return done(std::string());
    if (auto length = parser_->content_length(); length && *length > limit) {
      return done(std::unexpected(
          BodyReadError{BodyReadError::Kind::TooLarge, std::string(kBodyLimitText)}));
    }
    parser_->body_limit(limit);
    body_done_ = std::move(done);
    if (!expect_continue_) return read_body_some();
    expect_continue_ = false;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    asio::async_write(*stream_, asio::buffer(kContinue.data(), kContinue.size()),
                      [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                        if (ec) return self->close();
                        self->read_body_some();
                      });
  }

 private:
  using Clock = std::chrono::steady_clock;
  enum class Phase { Head, Handling, Streaming, Closed };

  bool idle_between_requests() const {
    return (phase_ == Phase::Head || head_wanted_) && buffer_.size() == 0;
  }

  static void fail_read(std::function<void(BodyRead)>& done, std::string text) {
    auto call = std::move(done);
    done = nullptr;
    if (call) call(std::unexpected(BodyReadError{BodyReadError::Kind::Failed, std::move(text)}));
  }

  // ---- request head

  void read_head() {
    phase_ = Phase::Head;
    head_wanted_ = false;
    this->mark_idle();
    if (draining_ && buffer_.size() == 0) return close();
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(host_->options().header_limit));
    parser_->body_limit(boost::none);
    deadline_.set(host_->options().head_timeout);
    http::async_read_header(*stream_, buffer_, *parser_,
                            [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                              self->on_head(ec);
                            });
  }

  void on_head(beast::error_code ec) {
    if (closed_) return;
    if (ec == http::error::header_limit) return refuse(431);
    if (ec) {
      if (ec == http::error::end_of_stream || ec == asio::error::eof ||
          ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
          ec == asio::error::bad_descriptor || ec == asio::ssl::error::stream_truncated) {
        return close();
      }
      return refuse(400);
    }
    deadline_.clear();
    this->mark_busy();
    const auto& head = parser_->get();
    version_ = head.version();
    keep_alive_ = head.keep_alive();
    head_only_ = head.method() == http::verb::head;
    body_pending_ = !parser_->is_done();

    GatewayRequest request;
    request.method = std::string(head.method_string());
    request.set_target(std::string(head.target()));
    request.headers.reserve(16);
    for (const auto& field : head) {
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    request.version = version_;
    request.engine = io_thread_engine();
    expect_continue_ = false;
    answer_begun_ = false;
    if (auto expect = request.header("expect"); expect && version_ >= 11 && body_pending_) {
      expect_continue_ = header_name_equals(*expect, "100-continue");
    }
    can_upgrade_ = version_ == 11 &&
                   (request.header("upgrade").has_value() || head.method() == http::verb::connect);
    request.can_upgrade = can_upgrade_;
    stop_ = std::stop_source();
    request.stop = stop_.get_token();
    if (auto ready = take_buffered_body()) {
      request.body = RequestBody(std::make_shared<ReadyBody>(std::move(*ready)));
    } else if (body_pending_) {
      request.body = RequestBody(
          std::make_shared<Http1Body<Stream>>(this->weak_from_this(), executor_, host_->gate()));
    }
    phase_ = Phase::Handling;
    if (!body_pending_ && !can_upgrade_) watch_peer();

    // The answer's way back keeps the connection alive while the request is
    // handled (nothing else may be under way on it meanwhile).
    // A whole answer given in a turn of this thread's engine (the end of a
    // provider call) is written at once, before the engine lets go of the
    // call. A stream or a hand-over is posted, as is every answer given
    // elsewhere: its handler may answer under a lock of its own, and a
    // stream nobody receives calls back into it.
    Responder responder([self = this->shared_from_this()](GatewayResponse response) {
      if (!response.stream && !response.on_upgrade && in_io_engine_turn() &&
          self->on_own_thread()) {
        PendingAnswer pending(std::move(response));
        return self->on_answer(pending);
      }
      auto pending = std::make_shared<PendingAnswer>(std::move(response));
      self->host_->gate()->post(self->executor_, [self, pending] { self->on_answer(*pending); });
    });
    host_->router().serve(std::move(request), std::move(responder));
  }

  // A body of known length whose bytes all came with the head (the common
  // small request) is taken from the buffer at once, so that its reader
  // need not come back to this thread for it. Not for a client waiting for
  // 100 Continue, a chunked body or one larger than any reader takes.
  std::optional<std::string> take_buffered_body() {
    if (!body_pending_ || expect_continue_) return std::nullopt;
    const auto length = parser_->content_length();
    if (!length || *length > buffer_.size() || *length > kMaxRequestBody) return std::nullopt;
    parser_->body_limit(*length);
    parser_->eager(true);
    beast::error_code ec;
    const std::size_t used = parser_->put(buffer_.data(), ec);
    if (ec || !parser_->is_done()) return std::nullopt;  // read as usual, which fails the same
    buffer_.consume(used);
    body_pending_ = false;
    return std::move(parser_->get().body());
  }

  // Reads whatever the client sends while its request is handled: a
  // reset ends the connection (and asks the handler to stop); the end of
  // the client's sending side may be a half-close (`shutdown(SHUT_WR)`,
  // `nc -N`, a hop that passes the FIN on), whose answer is still written
  // whole, the connection closing after it, or a client that closed for
  // good, which looks the same: while a whole answer is awaited,
  // watch_closed_client tells them apart (a stream's next write does).
  // Bytes of a next request are kept for it. A client that has pipelined
  // its next request (its bytes are in the buffer already) is not watched:
  // it waits for its answers, and a read now could wait for ever for bytes
  // it will not send before them (a streamed answer still looks for its
  // end: watch_pipelined_peer).
  void watch_peer() {
    if (watching_ || peer_ended_ || closed_ || buffer_.size() > 0) return;
    watching_ = true;
    stream_->async_read_some(asio::buffer(scratch_),
                             [self = this->shared_from_this()](
                                 beast::error_code ec, std::size_t n) { self->on_watch(ec, n); });
  }

  void on_watch(beast::error_code ec, std::size_t n) {
    watching_ = false;
    if (closed_) return;
    if (n > 0) {
      auto space = buffer_.prepare(n);
      std::memcpy(space.data(), scratch_.data(), n);
      buffer_.commit(n);
    }
    if (ec) {
      if (ec != asio::error::eof && ec != asio::ssl::error::stream_truncated) return close();
      peer_ended_ = true;
      keep_alive_ = false;
      // Between answers there is nothing left to answer.
      if (head_wanted_) return close();
      if (phase_ == Phase::Handling && !answer_begun_) watch_closed_client();
      return;
    }
    if (head_wanted_) return read_head();
  }

  // The client ended its sending side while its whole answer is awaited:
  // one that only did so (and still reads) and one that closed its socket
  // for good send the same FIN, and nothing the client did not ask for may
  // be written to tell them apart (an interim 100 it did not ask for makes
  // Node's fetch, and so the SDKs built on it, destroy the connection). The
  // system tells instead: TCP keep-alive probes, every closed_client_probe,
  // are acknowledged by a client that still reads, and answered with a
  // reset once a closed client's FIN_WAIT2 state has timed out (60 s by
  // default on Linux), which ends the connection and with it the provider
  // call, whose row says the client went away. Until then, and where the
  // system never tells, the answer runs to its end.
  void watch_closed_client() {
    if (reset_watched_ || closed_) return;
    reset_watched_ = true;
    const int fd = beast::get_lowest_layer(*stream_).native_handle();
    const int on = 1;
    const int every = static_cast<int>(std::max<std::int64_t>(
        1, std::chrono::duration_cast<std::chrono::seconds>(host_->options().closed_client_probe)
               .count()));
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &every, sizeof every);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &every, sizeof every);
    // A reset (or the probes' time-out) ends the connection, at any time
    // until the answer has been written.
    beast::get_lowest_layer(*stream_).async_wait(
        asio::socket_base::wait_error, [self = this->shared_from_this()](beast::error_code ec) {
          if (ec || self->closed_ || self->phase_ == Phase::Head) return;
          self->close();
        });
  }

  // A client whose next request was in the buffer already when its answer
  // began to stream is not read from (see above), but its end is looked
  // for all the same, without reading: a wait, then a peek at what came.
  // The end of its sending side (or a reset) ends the stream, as it does
  // for any client, and with it the provider call; bytes it sent are left
  // for its next request, and end the looking.
  void watch_pipelined_peer() {
    if (peeking_ || watching_ || peer_ended_ || closed_) return;
    peeking_ = true;
    beast::get_lowest_layer(*stream_).async_wait(
        asio::socket_base::wait_read,
        [self = this->shared_from_this()](beast::error_code ec) { self->on_peek(ec); });
  }

  void on_peek(beast::error_code ec) {
    peeking_ = false;
    if (ec || closed_ || phase_ != Phase::Streaming) return;
    char byte = 0;
    const ssize_t got = ::recv(beast::get_lowest_layer(*stream_).native_handle(), &byte, 1,
                               MSG_PEEK | MSG_DONTWAIT);
    if (got > 0) return;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      return watch_pipelined_peer();
    }
    peer_ended_ = true;
    keep_alive_ = false;
    close();
  }

  // ---- request body

  void read_body_some() {
    deadline_.set(host_->options().body_timeout);
    http::async_read_some(*stream_, buffer_, *parser_,
                          [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                            self->on_body(ec);
                          });
  }

  void on_body(beast::error_code ec) {
    if (closed_) return;
    if (ec == http::error::body_limit) {
      keep_alive_ = false;
      deadline_.clear();
      auto done = std::move(body_done_);
      body_done_ = nullptr;
      return done(std::unexpected(
          BodyReadError{BodyReadError::Kind::TooLarge, std::string(kBodyLimitText)}));
    }
    if (ec) {
      keep_alive_ = false;
      body_pending_ = false;  // what is left of it is not ours to read
      deadline_.clear();
      // A body that does not parse (a bad chunk size) is the handler's to
      // answer (400); the connection closes after that answer. A transport
      // failure, the client's end of stream among them, ends the connection
      // at once.
      const bool malformed =
          ec.category() == http::make_error_code(http::error::bad_chunk).category() &&
          ec != http::error::partial_message && ec != http::error::end_of_stream;
      if (!malformed) {
        fail_read(body_done_, ec.message());
        return close();
      }
      body_broken_ = true;
      fail_read(body_done_, ec.message());
      return;
    }
    if (!parser_->is_done()) return read_body_some();
    deadline_.clear();
    body_pending_ = false;
    auto done = std::move(body_done_);
    body_done_ = nullptr;
    done(std::move(parser_->get().body()));
    if (phase_ == Phase::Handling && !can_upgrade_) watch_peer();
  }

  // ---- answer

  bool on_own_thread() const {
    const auto* io = executor_.target<asio::io_context::executor_type>();
    return io != nullptr && io->running_in_this_thread();
  }

  void on_answer(PendingAnswer& pending) {
    if (closed_ || phase_ != Phase::Handling) return;
    pending.delivered = true;
    GatewayResponse response = std::move(pending.response);
    answer_begun_ = true;
    if (response.status == 101) {
      if (response.on_upgrade && can_upgrade_ && !body_pending_) return switch_protocols(response);
      response = GatewayResponse(500);
    } else if (response.status < 200) {
      response = GatewayResponse(500);
    }
    if (response.stream) return start_stream(std::move(response));
    write_whole(std::move(response));
  }

  bool keep_after_answer() const {
    return keep_alive_ && !draining_ && !body_pending_ && !peer_ended_;
  }

  template <class Message>
  void fill_head(Message& message, const GatewayResponse& response) {
    message.version(version_);
    message.result(static_cast<unsigned>(response.status));
    for (const auto& [name, value] : response.headers) message.insert(name, value);
  }

  void write_whole(GatewayResponse response) {
    auto message = std::make_shared<http::response<http::string_body>>();
    fill_head(*message, response);
    message->keep_alive(keep_after_answer());
    message->body() = std::move(response.body);
    message->prepare_payload();
    if (head_only_) {
      // The length the GET answer has, without its body.
      const auto length = message->body().size();
      message->body().clear();
      message->content_length(length);
    }
    deadline_.set(host_->options().write_timeout);
    http::async_write(
        *stream_, *message,
        [self = this->shared_from_this(), message](beast::error_code ec, std::size_t) {
          if (ec) return self->close();
          self->after_answer(message->keep_alive());
        });
  }

  void after_answer(bool keep) {
    deadline_.clear();
    phase_ = Phase::Head;
    // A client that ended its side while its answer was written sends
    // nothing more: another read would only wait for the head limit.
    if (keep && !peer_ended_) {
      // A watch read still under way takes the next request's first bytes.
      if (watching_) {
        head_wanted_ = true;
        this->mark_idle();
        deadline_.set(host_->options().head_timeout);
        if (draining_ && buffer_.size() == 0) close();
        return;
      }
      return read_head();
    }
    if (body_pending_ || body_broken_) return linger_close();
    finish_close();
  }

  void switch_protocols(GatewayResponse& response) {
    auto message = std::make_shared<http::response<http::empty_body>>();
    fill_head(*message, response);
    auto upgrade = std::move(response.on_upgrade);
    deadline_.set(host_->options().write_timeout);
    http::async_write(*stream_, *message,
                      [self = this->shared_from_this(), message, upgrade = std::move(upgrade)](
                          beast::error_code ec, std::size_t) mutable {
                        if (ec || self->closed_) return self->close();
                        self->hand_over(std::move(upgrade));
                      });
  }

  // The connection leaves the server: no deadline, no drain, no cut.
  void hand_over(std::function<void(UpgradedConnection)> upgrade) {
    closed_ = true;
    phase_ = Phase::Closed;
    deadline_.stop();
    idle_timer_.cancel();
    UpgradedConnection connection;
    connection.buffered = beast::buffers_to_string(buffer_.data());
    connection.stream = std::move(stream_);
    host_->remove(this);
    upgrade(std::move(connection));
  }

  // ---- streamed answer

  void start_stream(GatewayResponse response) {
    channel_ = std::move(response.stream);
    stream_head_ = std::make_shared<http::response<http::empty_body>>();
    fill_head(*stream_head_, response);
    if (head_only_) {
      channel_->receiver_done();
      channel_.reset();
      stream_head_->keep_alive(keep_after_answer());
      deadline_.set(host_->options().write_timeout);
      http::async_write(*stream_, *stream_head_,
                        [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                          if (ec) return self->close();
                          self->after_answer(self->stream_head_->keep_alive());
                        });
      return;
    }
    chunked_ = version_ >= 11;
    stream_keep_ = chunked_ && keep_after_answer();
    stream_head_->keep_alive(stream_keep_);
    if (chunked_) stream_head_->chunked(true);
    phase_ = Phase::Streaming;
    watch_pipelined_peer();
    writing_ = true;
    serializer_.emplace(*stream_head_);
    deadline_.set(host_->options().write_timeout);
    http::async_write_header(*stream_, *serializer_,
                             [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                               self->writing_ = false;
                               self->deadline_.clear();
                               if (ec) return self->close();
                               self->last_write_ = std::chrono::steady_clock::now();
                               self->pump();
                             });
  }

  void pump() {
    if (writing_ || phase_ != Phase::Streaming || closed_) return;
    switch (channel_->try_receive(chunk_)) {
      case BodyChannel::Next::Chunk:
        return write_chunk();
      case BodyChannel::Next::End:
        return finish_stream();
      case BodyChannel::Next::Aborted:
        return close();
      case BodyChannel::Next::Empty:
        break;
    }
    if (comment_due_) {
      comment_due_ = false;
      chunk_ = channel_->idle_chunk();
      return write_chunk();
    }
    // The wait holds the connection, as a write does: while nothing else
    // is under way on it (a pipelined client, whose next request is in the
    // buffer already, is not watched), it would otherwise go with its
    // socket and leave the channel's producer waiting for a receiver that
    // is never gone. The channel lets go of the wait when the receiver is
    // done (the connection closed).
    if (!notified_) {
      notified_ = true;
      channel_->notify_when_ready(
          [self = this->shared_from_this(), executor = executor_, gate = host_->gate()] {
            gate->post(executor, [self] {
              self->notified_ = false;
              self->pump();
            });
          });
    }
    // A producer holding back the end of what it has is called once its
    // time has come (it sends what it held then). The timer belongs to the
    // stream that armed it: a stream that ends first lets go of it, and a
    // wake-up already queued for it does nothing for the streams after it.
    if (const auto due = channel_->release_due();
        due != std::chrono::steady_clock::time_point::max() && !release_armed_) {
      release_armed_ = true;
      release_timer_.expires_at(due);
      release_timer_.async_wait(
          [weak = this->weak_from_this(), stream = stream_number_](beast::error_code ec) {
            if (ec) return;
            auto self = weak.lock();
            if (!self || self->stream_number_ != stream) return;
            self->release_armed_ = false;
            if (self->channel_) self->channel_->release_if_due();
            self->pump();
          });
    }
    // The idle timer is set for the quiet time after the last write and
    // left alone by the writes that follow (a chunk costs no timer work):
    // when it fires early, it is set again for the rest.
    if (channel_ && channel_->idle_comment && !idle_armed_) {
      idle_armed_ = true;
      idle_timer_.expires_at(last_write_ + channel_->idle_after);
      idle_timer_.async_wait([weak = this->weak_from_this()](beast::error_code ec) {
        if (ec) return;
        if (auto self = weak.lock()) {
          self->idle_armed_ = false;
          if (!self->writing_ && self->channel_ &&
              std::chrono::steady_clock::now() - self->last_write_ >= self->channel_->idle_after) {
            self->comment_due_ = true;
          }
          self->pump();
        }
      });
    }
  }

  void write_chunk() {
    writing_ = true;
    deadline_.set(host_->options().write_timeout);
    auto done = [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      self->writing_ = false;
      self->deadline_.clear();
      if (ec) return self->close();
      self->last_write_ = std::chrono::steady_clock::now();
      self->pump();
    };
    if (chunked_) {
      asio::async_write(*stream_, http::make_chunk(asio::buffer(chunk_)), std::move(done));
    } else {
      asio::async_write(*stream_, asio::buffer(chunk_), std::move(done));
    }
  }

  void finish_stream() {
    channel_->receiver_done();
    channel_.reset();
    disarm_release();
    if (idle_armed_) {
      idle_armed_ = false;
      idle_timer_.cancel();
    }
    if (!chunked_) return finish_close();
    writing_ = true;
    deadline_.set(host_->options().write_timeout);
    asio::async_write(*stream_, http::make_chunk_last(),
                      [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                        self->writing_ = false;
                        if (ec) return self->close();
                        self->after_answer(self->stream_keep_ && self->keep_after_answer());
                      });
  }

  void disarm_release() {
    ++stream_number_;
    release_armed_ = false;
    release_timer_.cancel();
  }

  // ---- refusals and closing

  // A request that cannot be read: an empty answer, then the connection
  // ends.
  void refuse(unsigned status) {
    phase_ = Phase::Handling;
    keep_alive_ = false;
    version_ = 11;
    head_only_ = false;
    body_pending_ = false;
    write_whole(GatewayResponse(static_cast<int>(status)));
  }

  // After an answer sent without reading the request's body: what the
  // client still sends is read and dropped for a moment, so that closing
  // does not reset the connection before the client has read the answer.
  void linger_close() {
    beast::error_code ignored;
    beast::get_lowest_layer(*stream_).shutdown(asio::socket_base::shutdown_send, ignored);
    deadline_.set(kLingerTime);
    linger();
  }

  void linger() {
    stream_->async_read_some(asio::buffer(scratch_), [self = this->shared_from_this()](
                                                         beast::error_code ec, std::size_t n) {
      self->lingered_ += n;
      if (ec || self->lingered_ > kLingerLimit) return self->close();
      self->linger();
    });
  }

  void finish_close() {
    if (closed_) return;
    beast::error_code ignored;
    beast::get_lowest_layer(*stream_).shutdown(asio::socket_base::shutdown_send, ignored);
    close();
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    phase_ = Phase::Closed;
    deadline_.stop();
    idle_timer_.cancel();
    disarm_release();
    stop_.request_stop();
    if (channel_) {
      channel_->receiver_done();
      channel_.reset();
    }
    fail_read(body_done_, "connection closed");
    beast::error_code ignored;
    beast::get_lowest_layer(*stream_).close(ignored);
    host_->remove(this);
  }

  std::shared_ptr<ConnectionHost> host_;
  std::unique_ptr<Stream> stream_;
  asio::any_io_executor executor_;
  LazyDeadline deadline_;
  asio::steady_timer idle_timer_;
  asio::steady_timer release_timer_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::array<char, 4096> scratch_{};
  Phase phase_ = Phase::Head;
  unsigned version_ = 11;
  bool keep_alive_ = true;
  bool head_only_ = false;
  bool body_pending_ = false;
  bool expect_continue_ = false;
  bool can_upgrade_ = false;
  bool body_broken_ = false;  // the body did not parse: close after the answer
  bool watching_ = false;
  bool peeking_ = false;
  bool head_wanted_ = false;
  bool peer_ended_ = false;
  bool draining_ = false;
  bool closed_ = false;
  bool answer_begun_ = false;   // the request's answer is being written
  bool reset_watched_ = false;  // watch_closed_client is watching
  std::size_t lingered_ = 0;
  std::stop_source stop_;
  std::function<void(BodyRead)> body_done_;
  // streamed answer
  std::shared_ptr<BodyChannel> channel_;
  std::shared_ptr<http::response<http::empty_body>> stream_head_;
  std::optional<http::response_serializer<http::empty_body>> serializer_;
  std::string chunk_;
  bool chunked_ = true;
  bool stream_keep_ = false;
  bool writing_ = false;
  bool notified_ = false;
  bool idle_armed_ = false;
  bool release_armed_ = false;
  // Counts the streamed answers ended on this connection (see the release
  // timer in `pump`).
  std::uint64_t stream_number_ = 0;
  bool comment_due_ = false;
  // When the head or the last chunk of a streamed answer was written.
  std::chrono::steady_clock::time_point last_write_;
};

template <class Stream>
void start_http1_on(std::shared_ptr<ConnectionHost> host, std::unique_ptr<Stream> stream,
                    std::string initial) {
  auto connection =
      std::make_shared<Http1Connection<Stream>>(host, std::move(stream), std::move(initial));
  host->add(connection);
  connection->start();
}

}  // namespace

void start_http1(std::shared_ptr<ConnectionHost> host, std::unique_ptr<TcpSocket> socket,
                 std::string initial) {
  start_http1_on(std::move(host), std::move(socket), std::move(initial));
}

void start_http1(std::shared_ptr<ConnectionHost> host, std::unique_ptr<TlsStream> stream,
                 std::string initial) {
  start_http1_on(std::move(host), std::move(stream), std::move(initial));
}

}  // namespace tarsk::gateway::detail
