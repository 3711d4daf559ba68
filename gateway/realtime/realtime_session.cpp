#include "gateway/realtime/realtime_session.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/log.hpp"
#include "core/error.hpp"
#include "gateway/realtime/realtime_messages.hpp"
#include "gateway/realtime/websocket_frame_guard.hpp"

namespace tarsk::gateway {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

constexpr std::string_view kRealtimeTarget = "tarsk_gateway::realtime";
constexpr std::string_view kNotCreated = "Session not created. Send session.create first.";
constexpr std::string_view kNoProvider = "Realtime voice is not yet connected to a provider";
// How long closing waits for the client's answering close frame.
constexpr std::chrono::seconds kCloseTimeout{30};
// A message buffer grown past this is given back after the message.
constexpr std::size_t kKeptBufferBytes = 64 * 1024;
// After the close for a frame over the limit: how long and how much of the
// client's further bytes are read and dropped before the connection closes.
constexpr std::chrono::seconds kLingerTime{2};
constexpr std::size_t kLingerLimit = std::size_t{16} << 20;

class FrameLimitCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "tarsk.websocket"; }
  std::string message(int) const override {
    return "frame too large: more than 16777216 bytes announced";
  }
};

beast::error_code frame_too_large() {
  static const FrameLimitCategory category;
  return {1, category};
}

// The handed-over connection as the WebSocket layer sees it: first the bytes
// that came after the request head, every byte read passed through the
// frame guard, and writes swallowed while the layer "answers" the handshake
// that the route has already answered.
template <class Next>
class HandedOverStream {
 public:
  using executor_type = typename Next::executor_type;

  HandedOverStream(std::unique_ptr<Next> next, std::string buffered)
      : next_(std::move(next)), buffered_(std::move(buffered)) {}

  executor_type get_executor() noexcept { return next_->get_executor(); }
  Next& next_layer() noexcept { return *next_; }
  const Next& next_layer() const noexcept { return *next_; }
  void swallow_writes(bool on) { swallow_ = on; }

  template <class MutableBuffers, class ReadHandler>
  auto async_read_some(const MutableBuffers& buffers, ReadHandler&& handler) {
    return net::async_initiate<ReadHandler, void(beast::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& buffers) {
          if (!buffered_.empty()) {
            const std::size_t n = net::buffer_copy(buffers, net::buffer(buffered_));
            buffered_.erase(0, n);
            const beast::error_code ec = inspect(buffers, n);
            net::post(get_executor(),
                      beast::bind_front_handler(std::move(handler), ec, ec ? 0 : n));
            return;
          }
          next_->async_read_some(buffers, [this, buffers, handler = std::move(handler)](
                                              beast::error_code ec, std::size_t n) mutable {
            if (!ec) ec = inspect(buffers, n);
            std::move(handler)(ec, ec ? 0 : n);
          });
        },
        handler, buffers);
  }

  template <class ConstBuffers, class WriteHandler>
  auto async_write_some(const ConstBuffers& buffers, WriteHandler&& handler) {
    return net::async_initiate<WriteHandler, void(beast::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& buffers) {
          if (swallow_) {
            net::post(get_executor(),
                      beast::bind_front_handler(std::move(handler), beast::error_code(),
                                                net::buffer_size(buffers)));
            return;
          }
          next_->async_write_some(buffers, std::move(handler));
        },
        handler, buffers);
  }

 private:
  template <class Buffers>
  beast::error_code inspect(const Buffers& buffers, std::size_t n) {
    for (auto it = net::buffer_sequence_begin(buffers);
         n > 0 && it != net::buffer_sequence_end(buffers); ++it) {
      const net::const_buffer piece = *it;
      const std::size_t take = std::min(n, piece.size());
      if (!guard_.feed(std::string_view(static_cast<const char*>(piece.data()), take))) {
        return frame_too_large();
      }
      n -= take;
    }
    return {};
  }

  std::unique_ptr<Next> next_;
  std::string buffered_;
  WebSocketFrameGuard guard_;
  bool swallow_ = false;
};

// Closing a session's connection: the one of the layer below.
template <class Next>
void teardown(beast::role_type role, HandedOverStream<Next>& stream, beast::error_code& ec) {
  using beast::teardown;
  using beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

template <class Next, class TeardownHandler>
void async_teardown(beast::role_type role, HandedOverStream<Next>& stream,
                    TeardownHandler&& handler) {
  using beast::async_teardown;
  using beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<TeardownHandler>(handler));
}

template <class Next>
class RealtimeSession : public std::enable_shared_from_this<RealtimeSession<Next>> {
 public:
  RealtimeSession(std::unique_ptr<Next> next, std::string buffered)
      : ws_(std::move(next), std::move(buffered)),
        linger_timer_(ws_.get_executor()),
        id_(core::new_uuid()) {}

  // Whatever ended the session, the last handler lets it go.
  ~RealtimeSession() { base::log::debug(kRealtimeTarget, "Realtime session {} closed", id_); }

  void start() {
    ws_.read_message_max(kRealtimeMaxMessageBytes);
    websocket::stream_base::timeout timeout{};
    timeout.handshake_timeout = kCloseTimeout;
    timeout.idle_timeout = websocket::stream_base::none();
    timeout.keep_alive_pings = false;
    ws_.set_option(timeout);
    // The route has checked and answered the handshake; the layer is given
    // a well-formed one so that it opens the stream as the server, and what
    // it writes in answer goes nowhere.
    upgrade_ = {beast::http::verb::get, "/v1/realtime", 11};
    upgrade_.set(beast::http::field::host, "localhost");
    upgrade_.set(beast::http::field::connection, "upgrade");
    upgrade_.set(beast::http::field::upgrade, "websocket");
    upgrade_.set(beast::http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    upgrade_.set(beast::http::field::sec_websocket_version, "13");
    ws_.next_layer().swallow_writes(true);
    ws_.async_accept(upgrade_, [self = this->shared_from_this()](beast::error_code ec) {
      self->ws_.next_layer().swallow_writes(false);
      if (!ec) self->read();
    });
  }

 private:
  void read() {
    ws_.async_read(buffer_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      self->on_read(ec);
    });
  }

  void on_read(beast::error_code ec) {
    if (ec) {
      // A close frame or the connection's end is the end of the messages.
      if (ec != websocket::error::closed && ec != net::error::eof &&
          ec != net::error::operation_aborted) {
        base::log::debug(kRealtimeTarget, "WebSocket recv error: {}", ec.message());
      }
      if (ec == frame_too_large()) refuse_frame();
      return;
    }
    if (!ws_.got_text()) {
      release_buffer();
      return read();
    }
    const auto message = read_realtime_client_message(
        std::string_view(static_cast<const char*>(buffer_.data().data()), buffer_.size()));
    release_buffer();
    if (!message) return send_error("Invalid message: " + message.error());
    switch (message->kind) {
      case RealtimeClientMessage::Kind::SessionCreate:
        created_ = true;
        return send({RealtimeServerEvent::Kind::SessionCreated, id_},
                    [](auto self) { self->read(); });
      case RealtimeClientMessage::Kind::AudioAppend:
        if (!created_) return send_error(std::string(kNotCreated));
        // The audio goes nowhere: only how much of it came is kept.
        ++audio_chunks_;
        return read();
      case RealtimeClientMessage::Kind::AudioCommit:
        if (!created_) return send_error(std::string(kNotCreated));
        audio_chunks_ = 0;
        return send({RealtimeServerEvent::Kind::TextDelta, std::string(kNoProvider)},
                    [](auto self) {
                      self->send({RealtimeServerEvent::Kind::ResponseDone, {}},
                                 [](auto again) { again->read(); });
                    });
      case RealtimeClientMessage::Kind::SessionClose:
        ws_.async_close(websocket::close_reason{},
                        [self = this->shared_from_this()](beast::error_code) {});
        return;
    }
  }

  // A frame header announced more than the limit. The WebSocket layer has
  // failed the read and sends nothing more, so the close frame (1009,
  // message too big) is written to the connection itself; then the sending
  // side ends (over TLS with its close_notify first), and what the client
  // still sends (the frame's payload) is read and dropped for a moment, so
  // that closing does not reset the connection before the client has read
  // the close frame.
  void refuse_frame() {
    static constexpr unsigned char kCloseTooBig[] = {0x88, 0x02, 0x03, 0xF1};
    linger_timer_.expires_after(kLingerTime);
    linger_timer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
      if (!ec) self->close_socket();
    });
    auto& next = ws_.next_layer().next_layer();
    net::async_write(next, net::buffer(kCloseTooBig),
                     [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                       if (ec) return self->close_socket();
                       if constexpr (std::is_same_v<Next, TcpSocket>) {
                         self->linger();
                       } else {
                         self->ws_.next_layer().next_layer().async_shutdown(
                             [self](beast::error_code) { self->linger(); });
                       }
                     });
  }

  void linger() {
    auto& socket = beast::get_lowest_layer(ws_.next_layer().next_layer());
    if (!lingering_) {
      lingering_ = true;
      beast::error_code ignored;
      socket.shutdown(net::socket_base::shutdown_send, ignored);
    }
    socket.async_read_some(net::buffer(scratch_),
                           [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
                             self->lingered_ += n;
                             if (ec || self->lingered_ > kLingerLimit) return self->close_socket();
                             self->linger();
                           });
  }

  void close_socket() {
    linger_timer_.cancel();
    beast::error_code ignored;
    beast::get_lowest_layer(ws_.next_layer().next_layer()).close(ignored);
  }

  void release_buffer() {
    buffer_.consume(buffer_.size());
    if (buffer_.capacity() > kKeptBufferBytes) buffer_.shrink_to_fit();
  }

  // Sends one event; `then` runs once it is written. A failed send ends
  // the session.
  void send(RealtimeServerEvent event, std::function<void(std::shared_ptr<RealtimeSession>)> then) {
    out_ = realtime_event_text(event);
    ws_.text(true);
    ws_.async_write(net::buffer(out_), [self = this->shared_from_this(), then = std::move(then)](
                                           beast::error_code ec, std::size_t) {
      if (!ec) then(self);
    });
  }

  // An "error" event; the session goes on whether or not it could be sent.
  void send_error(std::string message) {
    out_ = realtime_event_text({RealtimeServerEvent::Kind::Error, std::move(message)});
    ws_.text(true);
    ws_.async_write(net::buffer(out_), [self = this->shared_from_this()](
                                           beast::error_code, std::size_t) { self->read(); });
  }

  websocket::stream<HandedOverStream<Next>> ws_;
  net::steady_timer linger_timer_;
  std::array<char, 16 * 1024> scratch_{};
  std::size_t lingered_ = 0;
  bool lingering_ = false;
  beast::http::request<beast::http::empty_body> upgrade_;
  beast::flat_buffer buffer_;
  std::string out_;
  const std::string id_;
  bool created_ = false;
  std::uint64_t audio_chunks_ = 0;
};

template <class Next>
void start_on(std::unique_ptr<Next> next, std::string buffered) {
  auto executor = next->get_executor();
  auto session = std::make_shared<RealtimeSession<Next>>(std::move(next), std::move(buffered));
  net::dispatch(executor, [session] { session->start(); });
}

}  // namespace

void start_realtime_session(UpgradedConnection connection) {
  std::visit(
      [&](auto& stream) {
        if (stream) start_on(std::move(stream), std::move(connection.buffered));
      },
      connection.stream);
}

}  // namespace tarsk::gateway
