// HTTP/2 on one connection (plain with prior knowledge, or TLS after ALPN
// "h2"), through our own adapter on nghttp2's server session: requests are
// dispatched once their headers are complete, their bodies held by flow
// control until a handler reads them, answers sent whole or from a streamed
// body through a deferred data provider, and GOAWAY sent on drain.

#include <nghttp2/nghttp2.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/stream_traits.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <optional>

#include "gateway/body_channel.hpp"
#include "gateway/connection.hpp"

namespace tarsk::gateway::detail {
namespace {

namespace asio = boost::asio;
using ErrorCode = boost::system::error_code;

// Advertised to the client in start(); nghttp2 refuses streams opened beyond it.
constexpr std::uint32_t kMaxConcurrentStreams = 128;
constexpr std::int32_t kStreamWindow = 1024 * 1024;
// The two windows bound the request bytes that no handler has asked for yet. 16 streams that each
// fill their 1 MiB use up the 16 MiB of the connection, and uploads on it then stall until bytes
// are given back.
constexpr std::int32_t kConnectionWindow = 16 * 1024 * 1024;
constexpr std::size_t kWriteBatch = 64 * 1024;

// Handler headers that must not reach an HTTP/2 answer. The hop-by-hop ones are forbidden by the
// protocol; content-length is dropped because on_answer() works it out from the body, and a second
// copy could contradict the first.
bool is_connection_header(std::string_view name) {
  return header_name_equals(name, "connection") || header_name_equals(name, "keep-alive") ||
         header_name_equals(name, "proxy-connection") ||
         header_name_equals(name, "transfer-encoding") || header_name_equals(name, "upgrade") ||
         header_name_equals(name, "content-length");
}

// HTTP/2 field names must be lower case, while a handler may write them as in HTTP/1.1:
// Content-Type goes out as content-type. Only ASCII letters change, whatever the locale.
std::string lower_name(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// One request stream and its answer.
struct H2Stream {
  std::int32_t id = 0;
  std::string method;
  std::string path;
  HeaderList headers;
  std::size_t header_bytes = 0;
  // Handlers get its token. Stop is requested when the stream or the connection closes, also after
  // a complete answer.
  std::stop_source stop;
  // request body
  std::string body;
  // Set by END_STREAM, be it on the request headers, the last DATA frame or trailers.
  bool body_complete = false;
  std::size_t unconsumed = 0;  // received, not yet given back to flow control
  bool discard = false;        // nobody will read the rest
  // Set while a handler waits for the body. The paths that end the wait move it out before calling
  // it, so it runs at most once.
  std::function<void(BodyRead)> body_done;
  std::size_t body_limit = 0;
  // answer
  bool answered = false;
  // A body sent from memory, used when there is no channel; offset counts the bytes already handed
  // to nghttp2.
  std::string whole;
  std::size_t offset = 0;
  std::shared_ptr<BodyChannel> channel;
  std::string pending;  // the part of a chunk not yet sent
  std::size_t pending_offset = 0;
  // True from registering a ready callback with the channel until resume() has seen it, which
  // keeps a second one from being registered.
  bool notified = false;
  std::unique_ptr<asio::steady_timer> idle_timer;
  bool idle_armed = false;
  // Set by the idle timer; provide() then sends one idle chunk if the channel is still empty.
  bool comment_due = false;
  std::unique_ptr<asio::steady_timer> release_timer;
  bool release_armed = false;

  H2Stream() = default;
  H2Stream(const H2Stream&) = delete;
  H2Stream& operator=(const H2Stream&) = delete;
  // Also when its connection goes without its close: the producer may hold
  // itself through the channel while its events wait.
  ~H2Stream() {
    if (channel) channel->receiver_done();
  }

  // Tells the producer that nothing more will be read and drops the channel, so the destructor
  // does not tell it twice. Cancelled timer waits complete with an error and return without
  // acting.
  void end_channel() {
    if (channel) channel->receiver_done();
    channel.reset();
    if (idle_timer) idle_timer->cancel();
    if (release_timer) release_timer->cancel();
  }
};

template <class Stream>
class Http2Connection;

// What a handler reads the body through. It holds the stream's id and a weak connection, since
// either may be gone by the time the posted read runs; read_all() only hops to the connection's
// executor, where read_body() does the work. With the connection gone, the caller still gets a
// Failed result.
template <class Stream>
class Http2Body final : public RequestBodySource {
 public:
  Http2Body(std::weak_ptr<Http2Connection<Stream>> connection, asio::any_io_executor executor,
            std::shared_ptr<IoGate> gate, std::int32_t id)
      : connection_(std::move(connection)),
        executor_(std::move(executor)),
        gate_(std::move(gate)),
        id_(id) {}
  void read_all(std::size_t limit, std::function<void(BodyRead)> done) override {
    gate_->post(
        executor_, [connection = connection_, id = id_, limit, done = std::move(done)]() mutable {
          if (auto self = connection.lock()) return self->read_body(id, limit, std::move(done));
          done(std::unexpected(BodyReadError{BodyReadError::Kind::Failed, "connection closed"}));
        });
  }

 private:
  std::weak_ptr<Http2Connection<Stream>> connection_;
  asio::any_io_executor executor_;
  std::shared_ptr<IoGate> gate_;
  std::int32_t id_;
};

template <class Stream>
class Http2Connection final : public Connection,
                              public std::enable_shared_from_this<Http2Connection<Stream>> {
 public:
  Http2Connection(std::shared_ptr<ConnectionHost> host, std::unique_ptr<Stream> stream,
                  std::string initial)
      : host_(std::move(host)),
        stream_(std::move(stream)),
        executor_(stream_->get_executor()),
        write_deadline_(executor_),
        idle_deadline_(executor_),
        initial_(std::move(initial)) {}

  ~Http2Connection() override {
    if (session_) nghttp2_session_del(session_);
  }

  void start() {
    // Bound here and not in the constructor, where weak_from_this() is still empty.
    write_deadline_.bind(this->weak_from_this(), [this] { close(); });
    idle_deadline_.bind(this->weak_from_this(), [this] { drain_now(); });
    if (!make_session()) return close();
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kStreamWindow)},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE,
         static_cast<std::uint32_t>(host_->options().header_limit)},
    };
    // Only queued here; flush() below writes it as the server's first frame, as HTTP/2 demands.
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    // The settings entry covers stream windows only. The connection's own window starts at 65,535
    // bytes and has to be raised separately, under stream id 0.
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
    // A client that opens no stream in this time is sent GOAWAY; on_begin_headers() clears the
    // deadline.
    idle_deadline_.set(host_->options().head_timeout);
    // These bytes come before anything still to be read from the socket, so they are fed in before
    // the first read.
    if (!initial_.empty()) {
      const auto* data = reinterpret_cast<const std::uint8_t*>(initial_.data());
      if (nghttp2_session_mem_recv(session_, data, initial_.size()) < 0) fatal_ = true;
      initial_.clear();
    }
    flush();
    if (!fatal_) read_more();
  }

  // Posted, so that a call from another thread does not touch the session. The captured shared
  // pointer keeps the connection alive until the work has run; cut() does the same.
  void drain() override {
    asio::post(executor_, [self = this->shared_from_this()] { self->drain_now(); });
  }
  void cut() override {
    asio::post(executor_, [self = this->shared_from_this()] { self->close(); });
  }

  // The reading half of flow control. Until this call on_data() keeps bytes without consuming
  // them, so the client stops at its window; registering body_done and giving back the held bytes
  // lets the rest flow. The result comes at once if the body is complete, too large or lost,
  // otherwise later from on_data(), on_frame() or a close.
  void read_body(std::int32_t id, std::size_t limit, std::function<void(BodyRead)> done) {
    H2Stream* stream = find(id);
    if (closed_ || !stream) {
      return done(std::unexpected(BodyReadError{BodyReadError::Kind::Failed, "stream closed"}));
    }
    // A declared length settles it without waiting for the bytes: 5,000,000 against a limit of
    // 1,000,000 is refused at once. Without a usable length the bytes themselves are counted.
    if (auto length = stream_content_length(*stream); length && *length > limit) {
      return refuse_body(*stream, std::move(done));
    }
    stream->body_limit = limit;
    stream->body_done = std::move(done);
    give_back(*stream);
    if (stream->body.size() > limit) return refuse_body(*stream, std::move(stream->body_done));
    if (stream->body_complete) finish_body(*stream);
    // Sends the window updates that give_back() caused; a client waiting on a full window would
    // otherwise not hear of them until something else is written.
    flush();
  }

 private:
  // ---- nghttp2 callbacks

  static Http2Connection* self_of(void* user_data) {
    return static_cast<Http2Connection*>(user_data);
  }

  // The callbacks are captureless lambdas, because nghttp2 takes plain function pointers, and find
  // the connection again through the user pointer. They run while start(), on_read() or flush() is
  // inside nghttp2.
  bool make_session() {
    nghttp2_session_callbacks* callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(
        callbacks, [](nghttp2_session*, const nghttp2_frame* frame, void* user) {
          return self_of(user)->on_begin_headers(frame);
        });
    nghttp2_session_callbacks_set_on_header_callback(
        callbacks, [](nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                      std::size_t name_length, const std::uint8_t* value, std::size_t value_length,
                      std::uint8_t, void* user) {
          return self_of(user)->on_header(
              frame, std::string_view(reinterpret_cast<const char*>(name), name_length),
              std::string_view(reinterpret_cast<const char*>(value), value_length));
        });
    nghttp2_session_callbacks_set_on_frame_recv_callback(
        callbacks, [](nghttp2_session*, const nghttp2_frame* frame, void* user) {
          return self_of(user)->on_frame(frame);
        });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        callbacks, [](nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                      std::size_t length, void* user) {
          return self_of(user)->on_data(id, reinterpret_cast<const char*>(data), length);
        });
    nghttp2_session_callbacks_set_on_frame_send_callback(
        callbacks, [](nghttp2_session*, const nghttp2_frame* frame, void* user) {
          return self_of(user)->on_frame_sent(frame);
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(
        callbacks, [](nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
          return self_of(user)->on_stream_close(id);
        });
    nghttp2_option* option = nullptr;
    nghttp2_option_new(&option);
    // Request bodies are given back to flow control only as a handler
    // reads them.
    nghttp2_option_set_no_auto_window_update(option, 1);
    // The raw this stays valid for the session's whole life, because the destructor deletes the
    // session.
    const int made = nghttp2_session_server_new2(&session_, callbacks, this, option);
    nghttp2_option_del(option);
    // The session has its own copy of callbacks and options, so both are freed here whether or not
    // it was made.
    nghttp2_session_callbacks_del(callbacks);
    return made == 0;
  }

  // Trailers begin a header block too, but with another category; they must not replace the
  // H2Stream of their request. The entry has to exist before on_header() and on_frame() look it
  // up.
  int on_begin_headers(const nghttp2_frame* frame) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto stream = std::make_unique<H2Stream>();
    stream->id = frame->hd.stream_id;
    streams_[stream->id] = std::move(stream);
    idle_deadline_.clear();
    mark_busy();
    return 0;
  }

  int on_header(const nghttp2_frame* frame, std::string_view name, std::string_view value) {
    H2Stream* stream = find(frame->hd.stream_id);
    if (!stream || stream->answered) return 0;  // trailers
    stream->header_bytes += name.size() + value.size() + 32;
    if (stream->header_bytes > host_->options().header_limit) {
      // Makes nghttp2 reset this one stream; the connection and its other streams go on.
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    if (name == ":method") {
      stream->method = value;
    } else if (name == ":path") {
      stream->path = value;
    } else if (!name.starts_with(':')) {
      stream->headers.emplace_back(std::string(name), std::string(value));
    }
    return 0;
  }

  // The request is dispatched on its headers even if a body follows; END_STREAM on a later DATA or
  // trailer frame completes the body. If no handler has asked for it by then, it waits in the
  // stream for read_body().
  int on_frame(const nghttp2_frame* frame) {
    H2Stream* stream = find(frame->hd.stream_id);
    if (!stream) return 0;
    const bool ends_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      stream->body_complete = ends_stream;
      dispatch(*stream);
      return 0;
    }
    if ((frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) && ends_stream) {
      stream->body_complete = true;
      if (stream->body_done) finish_body(*stream);
    }
    return 0;
  }

  int on_data(std::int32_t id, const char* data, std::size_t length) {
    H2Stream* stream = find(id);
    if (!stream || stream->discard) {
      // Dropped bytes are consumed as well, or they would use up the connection window that the
      // other streams share.
      nghttp2_session_consume(session_, id, length);
      return 0;
    }
    stream->body.append(data, length);
    if (!stream->body_done) {
      // Nobody is reading yet. Leaving the bytes unconsumed keeps the window shrunk, so the client
      // has to stop after 1 MiB at most.
      stream->unconsumed += length;
      return 0;
    }
    nghttp2_session_consume(session_, id, length);
    // Checked after appending, so a body of exactly the limit passes. With a limit of 10, chunks
    // of 6 and 6 reach 12, and the second ends the read as TooLarge.
    if (stream->body.size() > stream->body_limit)
      refuse_body(*stream, std::move(stream->body_done));
    return 0;
  }

  // END_STREAM on a sent HEADERS or DATA frame marks the end of the answer. While body_done is set
  // a handler still wants the upload, so the stream is then left open.
  int on_frame_sent(const nghttp2_frame* frame) {
    if (frame->hd.type != NGHTTP2_DATA && frame->hd.type != NGHTTP2_HEADERS) return 0;
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) return 0;
    H2Stream* stream = find(frame->hd.stream_id);
    // The answer is complete while the client still sends a body nobody
    // reads: end the stream.
    if (stream && !stream->body_complete && !stream->body_done) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_NO_ERROR);
    }
    return 0;
  }

  int on_stream_close(std::int32_t id) {
    auto found = streams_.find(id);
    if (found == streams_.end()) return 0;
    // Taken out of the map first, so that find() no longer returns the stream while stop callbacks
    // and body_done run below.
    std::unique_ptr<H2Stream> stream = std::move(found->second);
    streams_.erase(found);
    stream->stop.request_stop();
    stream->end_channel();
    fail_body(*stream, "stream closed");
    // With its last stream gone, the connection has head_timeout to open another before
    // drain_now() runs.
    if (streams_.empty() && !closed_) {
      idle_deadline_.set(host_->options().head_timeout);
      mark_idle();
    }
    return 0;
  }

  // ---- requests

  H2Stream* find(std::int32_t id) {
    auto found = streams_.find(id);
    return found == streams_.end() ? nullptr : found->second.get();
  }

  // Takes the first content-length field; nullopt means there is none or it has a non-digit. A
  // plain comparison is enough, because nghttp2 accepts only lower-case names from the client.
  static std::optional<std::uint64_t> stream_content_length(const H2Stream& stream) {
    for (const auto& [name, value] : stream.headers) {
      if (name != "content-length") continue;
      std::uint64_t length = 0;
      for (char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        length = length * 10 + static_cast<std::uint64_t>(c - '0');
      }
      return length;
    }
    return std::nullopt;
  }

  // Runs inside nghttp2's receive call, so the answer comes back through the gate to on_answer()
  // and is not submitted from here. A body source is attached only if more is to come; without one
  // RequestBody reads as an empty string.
  void dispatch(H2Stream& stream) {
    GatewayRequest request;
    request.method = stream.method;
    request.set_target(stream.path);
    request.headers = stream.headers;
    request.version = 20;
    request.engine = io_thread_engine();
    request.stop = stream.stop.get_token();
    if (!stream.body_complete) {
      request.body = RequestBody(std::make_shared<Http2Body<Stream>>(
          this->weak_from_this(), executor_, host_->gate(), stream.id));
    }
    const std::int32_t id = stream.id;
    // Weak, so that a handler that is slow to answer does not keep a closed connection alive; its
    // answer is then not sent.
    std::weak_ptr<Http2Connection> weak = this->shared_from_this();
    Responder responder(
        [weak, id, executor = executor_, gate = host_->gate()](GatewayResponse response) {
          auto pending = std::make_shared<PendingAnswer>(std::move(response));
          gate->post(executor, [weak, id, pending] {
            if (auto self = weak.lock()) self->on_answer(id, *pending);
          });
        });
    host_->router().serve(std::move(request), std::move(responder));
  }

  // Gives what was held back to flow control: the client may send more.
  void give_back(H2Stream& stream) {
    if (stream.unconsumed == 0) return;
    nghttp2_session_consume(session_, stream.id, stream.unconsumed);
    stream.unconsumed = 0;
  }

  // Callback and body are moved out before the call, so the stream is already in its final state
  // if done leads back here. Later bytes for it are dropped.
  void finish_body(H2Stream& stream) {
    auto done = std::move(stream.body_done);
    stream.body_done = nullptr;
    std::string body = std::move(stream.body);
    stream.body.clear();
    stream.discard = true;
    if (done) done(std::move(body));
  }

  // Frees what was collected and gives back what was held, then reports TooLarge. The stream
  // itself stays open, so the handler can still answer.
  void refuse_body(H2Stream& stream, std::function<void(BodyRead)> done) {
    stream.body_done = nullptr;
    stream.body.clear();
    stream.discard = true;
    give_back(stream);
    if (done) {
      done(std::unexpected(
          BodyReadError{BodyReadError::Kind::TooLarge, std::string(kBodyLimitText)}));
    }
  }

  static void fail_body(H2Stream& stream, std::string text) {
    auto done = std::move(stream.body_done);
    stream.body_done = nullptr;
    if (done) done(std::unexpected(BodyReadError{BodyReadError::Kind::Failed, std::move(text)}));
  }

  // ---- answers

  void on_answer(std::int32_t id, PendingAnswer& pending) {
    H2Stream* stream = find(id);
    if (closed_ || !stream || stream->answered) return;
    pending.delivered = true;
    GatewayResponse response = std::move(pending.response);
    // 1xx statuses are interim in HTTP and cannot end a request, so a 500 goes out instead.
    if (response.status < 200) response = GatewayResponse(500);
    stream->answered = true;
    const bool head_only = stream->method == "HEAD";

    std::vector<std::string> texts;  // names and values the header list points into
    // The list holds raw pointers into these strings, and a short string keeps its characters
    // inside the object, so a reallocation would leave them dangling. With 3 headers 10 places are
    // reserved and at most 5 used: status, 3 names, length.
    texts.reserve(2 * response.headers.size() + 4);
    texts.push_back(std::to_string(response.status));
    std::vector<nghttp2_nv> list;
    auto add = [&list](const std::string& name, const std::string& value) {
      list.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                                reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())),
                                name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
    };
    static const std::string kStatus = ":status";
    static const std::string kLength = "content-length";
    list.reserve(response.headers.size() + 2);
    add(kStatus, texts.back());
    for (const auto& [name, value] : response.headers) {
      if (is_connection_header(name)) continue;
      texts.push_back(lower_name(name));
      const std::string& lowered = texts.back();
      add(lowered, value);
    }
    const bool bodyless_status = response.status == 204 || response.status == 304;
    // A known body gets a length, also for HEAD, which tells the size without the bytes: 512 bytes
    // held back still give content-length 512. A streamed body has no known size and ends by
    // END_STREAM alone.
    if (!response.stream && !bodyless_status) {
      texts.push_back(std::to_string(response.body.size()));
      add(kLength, texts.back());
    }

    nghttp2_data_provider provider{};
    provider.read_callback = [](nghttp2_session*, std::int32_t stream_id, std::uint8_t* buffer,
                                std::size_t length, std::uint32_t* flags, nghttp2_data_source*,
                                void* user) -> ssize_t {
      return self_of(user)->provide(stream_id, buffer, length, flags);
    };
    // Left null, it means no DATA frames: the HEADERS frame itself then carries END_STREAM.
    const nghttp2_data_provider* body = nullptr;
    if (response.stream) {
      if (head_only) {
        response.stream->receiver_done();
      } else {
        stream->channel = std::move(response.stream);
        stream->idle_timer = std::make_unique<asio::steady_timer>(executor_);
        stream->release_timer = std::make_unique<asio::steady_timer>(executor_);
        body = &provider;
      }
    } else if (!head_only && !bodyless_status && !response.body.empty()) {
      stream->whole = std::move(response.body);
      body = &provider;
    }
    // The header list's pointers stay valid: `texts` does not grow after
    // this point.
    nghttp2_submit_response(session_, id, list.data(), list.size(), body);
    // The handler answered without asking for the body, so what still arrives is dropped and what
    // was held goes back to the windows.
    if (!stream->body_done && !stream->body_complete) {
      stream->discard = true;
      give_back(*stream);
    }
    flush();
  }

  // Called by nghttp2 from within flush() to fill a DATA frame. Returning NGHTTP2_ERR_DEFERRED
  // takes the stream out of sending until nghttp2_session_resume_data() is called for it, so each
  // deferral needs a wake-up from wait_for_chunk().
  ssize_t provide(std::int32_t id, std::uint8_t* buffer, std::size_t length, std::uint32_t* flags) {
    H2Stream* stream = find(id);
    if (!stream) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    if (!stream->channel) {
      // A body of 20,000 bytes asked for in pieces of 16,384 goes out as 16,384 and 3,616; EOF is
      // set together with the last piece.
      const std::size_t n = std::min(length, stream->whole.size() - stream->offset);
      std::memcpy(buffer, stream->whole.data() + stream->offset, n);
      stream->offset += n;
      if (stream->offset == stream->whole.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    }
    // Runs until there is something to send. Inside the switch, continue returns to this condition
    // and so asks the channel again, while break leaves only the switch and goes on to the idle
    // and waiting steps.
    while (stream->pending_offset >= stream->pending.size()) {
      stream->pending.clear();
      stream->pending_offset = 0;
      switch (stream->channel->try_receive(stream->pending)) {
        case BodyChannel::Next::Chunk:
          continue;  // an empty chunk is skipped
        case BodyChannel::Next::End:
          stream->end_channel();
          *flags |= NGHTTP2_DATA_FLAG_EOF;
          return 0;
        case BodyChannel::Next::Aborted:
          // The answer's headers are already out, so the failure can only be shown by resetting
          // the stream; EOF here would make a cut body look complete.
          stream->end_channel();
          return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        case BodyChannel::Next::Empty:
          break;
      }
      if (stream->comment_due) {
        stream->comment_due = false;
        stream->pending = stream->channel->idle_chunk();
        continue;
      }
      wait_for_chunk(*stream);
      return NGHTTP2_ERR_DEFERRED;
    }
    // Something is about to be sent, so the silence measured by the idle timer starts over at the
    // next wait.
    if (stream->idle_armed) {
      stream->idle_armed = false;
      stream->idle_timer->cancel();
    }
    const std::size_t n = std::min(length, stream->pending.size() - stream->pending_offset);
    std::memcpy(buffer, stream->pending.data() + stream->pending_offset, n);
    stream->pending_offset += n;
    return static_cast<ssize_t>(n);
  }

  // Arms up to three wake-ups for a deferred stream: the channel is ready, held-back data falls
  // due, or the silence has lasted idle_after. The flags are needed because a stream woken by one
  // of them can come back here with the others still pending.
  void wait_for_chunk(H2Stream& stream) {
    const std::int32_t id = stream.id;
    if (!stream.notified) {
      stream.notified = true;
      std::weak_ptr<Http2Connection> weak = this->shared_from_this();
      stream.channel->notify_when_ready([weak, id, executor = executor_, gate = host_->gate()] {
        gate->post(executor, [weak, id] {
          if (auto self = weak.lock()) self->resume(id, false);
        });
      });
    }
    // A producer holding back the end of what it has is called once its
    // time has come (it sends what it held then).
    if (const auto due = stream.channel->release_due();
        due != std::chrono::steady_clock::time_point::max() && !stream.release_armed) {
      stream.release_armed = true;
      stream.release_timer->expires_at(due);
      stream.release_timer->async_wait([weak = this->weak_from_this(), id](const ErrorCode& ec) {
        if (ec) return;
        if (auto self = weak.lock()) self->release_held(id);
      });
    }
    if (stream.channel->idle_comment && !stream.idle_armed) {
      stream.idle_armed = true;
      stream.idle_timer->expires_after(stream.channel->idle_after);
      stream.idle_timer->async_wait([weak = this->weak_from_this(), id](const ErrorCode& ec) {
        if (ec) return;
        if (auto self = weak.lock()) self->resume(id, true);
      });
    }
  }

  // Lets the producer send what it held, then resumes the stream so that provide() asks the
  // channel again. If there is still nothing, provide() defers once more.
  void release_held(std::int32_t id) {
    H2Stream* stream = find(id);
    if (closed_ || !stream || !stream->channel) return;
    stream->release_armed = false;
    stream->channel->release_if_due();
    nghttp2_session_resume_data(session_, id);
    flush();
  }

  void resume(std::int32_t id, bool comment) {
    H2Stream* stream = find(id);
    if (closed_ || !stream) return;
    if (comment) {
      stream->idle_armed = false;
      stream->comment_due = true;
    } else {
      // The registered callback is used up, so the next wait registers a new one. After an idle
      // wake-up it is still registered, and the flag stays set.
      stream->notified = false;
    }
    nghttp2_session_resume_data(session_, id);
    flush();
  }

  // ---- I/O

  void read_more() {
    stream_->async_read_some(asio::buffer(read_buffer_),
                             [self = this->shared_from_this()](const ErrorCode& ec, std::size_t n) {
                               self->on_read(ec, n);
                             });
  }

  void on_read(const ErrorCode& ec, std::size_t n) {
    if (closed_) return;
    if (ec) return close();
    const auto* data = reinterpret_cast<const std::uint8_t*>(read_buffer_.data());
    // A negative result ends the session. Closing is left to flush(), which does it now or, if a
    // write is under way, once that has finished.
    if (nghttp2_session_mem_recv(session_, data, n) < 0) fatal_ = true;
    flush();
    if (!closed_ && !fatal_ && nghttp2_session_want_read(session_)) read_more();
  }

  // The way out for whatever nghttp2 has queued, so code that submits or resumes calls it
  // afterwards. out_ must not change during a write, so this returns at once then, and the
  // completion handler calls it again for what was queued meanwhile.
  void flush() {
    if (writing_ || closed_) return;
    out_.clear();
    while (out_.size() < kWriteBatch && !fatal_) {
      const std::uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        fatal_ = true;
        break;
      }
      if (n == 0) break;
      // nghttp2 keeps the piece only until its next call, hence the copy. The batch size is
      // checked before each piece: at 60 KiB another 16 KiB frame is still taken, making 76 KiB.
      out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (out_.empty()) {
      // This is also how a drained connection ends: once GOAWAY is out and the last stream has
      // closed, nghttp2 wants neither to read nor to write.
      if (fatal_ || (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)))
        close();
      return;
    }
    writing_ = true;
    // Set anew for each batch, so a client that stops reading cannot hold the connection for good.
    write_deadline_.set(host_->options().write_timeout);
    asio::async_write(*stream_, asio::buffer(out_),
                      [self = this->shared_from_this()](const ErrorCode& ec, std::size_t) {
                        self->writing_ = false;
                        self->write_deadline_.clear();
                        if (ec) return self->close();
                        self->flush();
                      });
  }

  // Takes no new stream; closes once the open ones are done.
  void drain_now() {
    // Reached from drain() and from the idle deadline; the flag lets only the first send GOAWAY.
    // The last stream id tells the client which requests may have been processed, so it can repeat
    // later ones on another connection.
    if (closed_ || goaway_sent_) return;
    goaway_sent_ = true;
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                          nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                          nullptr, 0);
    flush();
  }

  void close() {
    if (closed_) return;
    // Set before anything else, since the stop callbacks and body_done run below and may lead back
    // here. Work posted earlier sees the flag, or finds no stream, and returns.
    closed_ = true;
    write_deadline_.stop();
    idle_deadline_.stop();
    for (auto& [id, stream] : streams_) {
      stream->stop.request_stop();
      stream->end_channel();
      fail_body(*stream, "connection closed");
    }
    streams_.clear();
    boost::beast::error_code ignored;
    // Closes the socket itself, beneath TLS if there is any. A pending read or write then finishes
    // with an error and lets go of its shared pointer.
    boost::beast::get_lowest_layer(*stream_).close(ignored);
    host_->remove(this);
  }

  std::shared_ptr<ConnectionHost> host_;
  // Members are initialised in this order: executor_ is taken from stream_, and both deadlines are
  // built from executor_, so the order must stay.
  std::unique_ptr<Stream> stream_;
  asio::any_io_executor executor_;
  LazyDeadline write_deadline_;
  LazyDeadline idle_deadline_;
  std::string initial_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::unique_ptr<H2Stream>> streams_;
  std::array<char, 16 * 1024> read_buffer_{};
  std::string out_;
  bool writing_ = false;
  bool fatal_ = false;
  bool goaway_sent_ = false;
  bool closed_ = false;
};

template <class Stream>
void start_http2_on(std::shared_ptr<ConnectionHost> host, std::unique_ptr<Stream> stream,
                    std::string initial) {
  // start() relies on weak_from_this(), so a shared pointer must own the object first. The host is
  // told before start(), which may already close the connection and call remove().
  auto connection =
      std::make_shared<Http2Connection<Stream>>(host, std::move(stream), std::move(initial));
  host->add(connection);
  connection->start();
}

}  // namespace

void start_http2(std::shared_ptr<ConnectionHost> host, std::unique_ptr<TcpSocket> socket,
                 std::string initial) {
  start_http2_on(std::move(host), std::move(socket), std::move(initial));
}

void start_http2(std::shared_ptr<ConnectionHost> host, std::unique_ptr<TlsStream> stream,
                 std::string initial) {
  start_http2_on(std::move(host), std::move(stream), std::move(initial));
}

}  // namespace tarsk::gateway::detail
