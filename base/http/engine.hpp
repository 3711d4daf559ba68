#pragma once

// The HTTP client engine: one thread drives every transfer of an engine
// through libcurl's multi interface, so connections (and TLS sessions) are
// kept and reused across requests to the same host and proxy. The thread
// waits in epoll for the sockets libcurl names, so an event runs only the
// transfers whose sockets are ready, however many are open. The engine's
// thread is its own, or (a driven engine) the thread whose event loop made
// it: the gateway's I/O threads each drive one, so that a provider call
// runs beside its client's connection.
//
// Two faces:
// - pull: `HttpEngine::open` gives a ResponseStream; the caller waits for the
//   head and then takes body chunks, each wait bounded by a deadline. The
//   stream holds a bounded amount of body: when the caller falls behind, the
//   transfer is paused (the server is slowed down by TCP flow control) and
//   resumed once the caller has taken what was buffered.
// - push: `HttpEngine::push` calls the caller's handlers on the engine thread
//   as the response arrives; `pause()` and `resume()` from any thread.
// Cancelling (dropping the stream or the push handle, or `cancel()`) reaches
// the engine thread at once and closes the connection.
//
// A kept connection may turn out closed when it is reused: the server closed
// it as the request went out, or closed it instead of answering. libcurl then
// sends the request again on a fresh connection, whatever its method. A
// request marked `send_at_most_once` (request.hpp; provider calls that are
// not idempotent) that got no byte back fails instead, as a fresh connection
// would, with a Transport error "Empty reply from server", and is never sent
// twice. An HTTP/2 stream the server refused unprocessed (RST_STREAM with
// REFUSED_STREAM, or a GOAWAY that names an earlier stream as its last) is
// sent again, whatever the method, after a short pause that doubles with
// each refusal, for as long as the request's connect time-out allows
// counted from the first refusal (within its overall time-out); past that
// it fails "The server refused the stream {n} times in {ms} ms". (libcurl
// 7.88 reports a GOAWAY's refusal as an HTTP/2 error of the closing
// connection: one that ends a stream that got no byte of an answer counts
// as a refusal.) Such a request to an http URL through an
// HTTP proxy takes a connection of its own: proxies that keep no client
// connection close each one after its answer without announcing it. The
// engine's own connections (Driven::own_connections) keep to the same rules.
//
// A kept connection holding unread bytes (what its server sent unasked: a
// second answer, a body longer than its length said) is never used again,
// on either transport: the request goes out on a fresh connection, once.
// Bytes that come after a request went out cannot be told from its answer,
// so a kept connection is reused only by requests of its own scope
// (HttpRequest::connection_scope: a provider's credential): a service that
// goes out of step misleads only callers of the same credential.
//
// The engine's two transports, libcurl's multi interface and its own
// connections, sit in files of their own (curl_transport.hpp,
// own_connections.hpp, and what the engine shares with them in
// transfer.hpp); libcurl stays inside those sources.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/error.hpp"
#include "base/http/request.hpp"

namespace tarsk::base::http {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;
// Wait without a deadline.
inline constexpr Deadline kNoDeadline = Deadline::max();

// Status and headers of the final response (informational 1xx responses are
// skipped). Header names are kept as the server wrote them, in order.
struct ResponseHead {
  int status = 0;
  std::vector<Header> headers;

  std::optional<std::string_view> header(std::string_view name) const {
    return find_header(headers, name);
  }
};

struct Response {
  int status = 0;
  std::vector<Header> headers;
  std::string body;

  std::optional<std::string_view> header(std::string_view name) const {
    return find_header(headers, name);
  }
};

// What waiting for the response head gave.
struct HeadWait {
  enum class Kind {
    Head,      // `head` is set
    TimedOut,  // the deadline passed first; the transfer goes on
    Error,     // `error` is set; the transfer is over
  };
  Kind kind = Kind::TimedOut;
  ResponseHead head;
  HttpError error;
};

// What waiting for the body gave.
struct StreamItem {
  enum class Kind {
    Data,      // `data` holds the next bytes of the body (never empty)
    TimedOut,  // the deadline passed first; the transfer goes on
    End,       // the body is complete
    Error,     // `error` is set; the transfer is over
  };
  Kind kind = Kind::End;
  std::string data;
  HttpError error;
};

// The most body bytes one network read hands on.
inline constexpr std::size_t kReceivePieceBytes = std::size_t{128} << 10;

struct StreamOptions {
  // Body bytes held for the reader before the transfer is paused. The held
  // amount can pass it by at most one network read (kReceivePieceBytes).
  std::size_t max_buffered_bytes = 1 << 20;
};

class EngineCore;
struct Transfer;
struct PullState;
struct PushState;

// The pull face of one transfer. Move-only; destroying it (or `cancel()`)
// stops the transfer and closes its connection if it has not ended.
// `wait_head`, `next` and `cancel` may be called from different threads, but
// only one thread should read at a time.
class ResponseStream {
 public:
  ResponseStream(ResponseStream&& other) noexcept;
  ResponseStream& operator=(ResponseStream&& other) noexcept;
  ResponseStream(const ResponseStream&) = delete;
  ResponseStream& operator=(const ResponseStream&) = delete;
  ~ResponseStream();

  // Waits for the status and headers. Once given, every call gives the same
  // head. An error before the head is given by every call.
  HeadWait wait_head(Deadline deadline = kNoDeadline);

  // Waits for the next body bytes: everything buffered so far comes as one
  // Data item. After the body, End; after a failure, the Error once and then
  // End. Reading the body before `wait_head` is fine: the head is simply
  // skipped. `spent` may hand back the bytes of an earlier Data item once
  // read: their storage takes the next bytes (a stream read steadily then
  // allocates nothing per piece).
  StreamItem next(Deadline deadline = kNoDeadline, std::string spent = {});

  // Stops the transfer from any thread. A reader waiting now or later gets
  // the Cancelled error (unless the transfer had already ended); buffered
  // body bytes are dropped.
  void cancel();

  // The most body bytes this stream has held at once.
  std::size_t peak_buffered_bytes_for_testing() const;

 private:
  friend class HttpEngine;
  ResponseStream(std::shared_ptr<EngineCore> core, std::shared_ptr<Transfer> transfer,
                 std::shared_ptr<PullState> state);

  std::shared_ptr<EngineCore> core_;
  std::shared_ptr<Transfer> transfer_;
  std::shared_ptr<PullState> state_;
};

// Handlers of the push face. They run on the engine thread, one at a time and
// in order: `on_head` once, `on_data` for each part of the body, then exactly
// one of `on_end` and `on_error`. They must return quickly and must not wait
// for another transfer. They may call pause(), resume() and cancel() of their
// own transfer. Handlers left empty are skipped.
struct PushHandler {
  std::function<void(const ResponseHead&)> on_head;
  std::function<void(std::string_view)> on_data;
  std::function<void()> on_end;
  std::function<void(const HttpError&)> on_error;
};

// The push face of one transfer. Move-only; destroying it cancels.
class PushTransfer {
 public:
  PushTransfer(PushTransfer&& other) noexcept;
  PushTransfer& operator=(PushTransfer&& other) noexcept;
  PushTransfer(const PushTransfer&) = delete;
  PushTransfer& operator=(const PushTransfer&) = delete;
  ~PushTransfer();

  // Stops the delivery of body data: once pause() has returned, on_data is not
  // called until resume(); the transfer stops reading from the network (the
  // low-speed limit does not count the paused time). on_head, on_end and
  // on_error are not held back.
  void pause();
  void resume();

  // Stops the transfer. Once cancel() has returned, no handler runs any more
  // and none is running (when called from a handler, none runs after it).
  // No on_end or on_error is called for a cancelled transfer.
  void cancel();
  // The same without waiting for a handler that runs at this moment on the
  // engine thread: that one finishes, and none starts after it. For callers
  // that must not wait (an I/O thread, a stop callback that a handler may be
  // destroying).
  void cancel_without_waiting();

 private:
  friend class HttpEngine;
  PushTransfer(std::shared_ptr<EngineCore> core, std::shared_ptr<Transfer> transfer,
               std::shared_ptr<PushState> state);

  std::shared_ptr<EngineCore> core_;
  std::shared_ptr<Transfer> transfer_;
  std::shared_ptr<PushState> state_;
};

// How many connections an engine keeps for later requests, and for how
// long, on both of its transports (libcurl's and its own): the one place of
// these limits. A connection is kept once its answer has ended, for the next
// request to its address in its scope (HttpRequest::connection_scope).
// One whose server closed it, or sent what nobody asked for, is closed at
// once.
struct KeptConnectionLimits {
  // For one address and scope (libcurl: for one scope), while requests come:
  // as many as are in flight and at least this many...
  std::size_t per_scope = 32;
  // ...and this many in all, the one kept longest giving way.
  std::size_t in_all = 512;
  // Once no request of a scope has started for `idle_time`, its connections
  // past the `pool` used last are closed (libcurl keeps a scope's
  // connections in one cache, which goes whole: a scope with more than
  // `pool` goes, with all of its connections, and then starts afresh).
  std::chrono::milliseconds idle_time{std::chrono::seconds(30)};
  std::size_t pool = 4;
  // None is kept idle longer than this (libcurl's own limit).
  std::chrono::milliseconds max_idle{std::chrono::seconds(118)};
};

struct FetchOptions {
  // A larger body fails the fetch with a TooLarge error.
  std::size_t max_body_bytes = 64 << 20;
  // Cancels the fetch when a stop is requested.
  std::stop_token stop;
};

class HttpEngine {
 public:
  // Starts an engine with its own thread and connection cache.
  HttpEngine();
  // An engine without a thread of its own, driven by the event loop of the
  // thread that makes it: that loop watches `descriptor()` and calls
  // `drive()` on that thread once it is readable or the last turn's `due`
  // has come, and at once when the last turn said `more`. The handlers of
  // the push face run there; the pull face's waits (and `fetch`) belong on
  // other threads, since nothing drives the engine while its own thread
  // waits. `shutdown()` is called on that thread, or on any once it drives
  // the engine no more; it ends the transfers there and then.
  struct Driven {
    // When set, called on the driving thread in place of making the
    // descriptor readable when that thread itself gives the engine work (a
    // transfer started, cancelled or resumed from one of its handlers): the
    // loop then runs a turn soon, as for a readable descriptor, and saves
    // the eventfd's write and read. Work from other threads makes the
    // descriptor readable as before.
    std::function<void()> wake;
    // When set, a plain-HTTP request to an IP address that goes through no
    // proxy and asks for nothing only libcurl does (a connect guard,
    // redirects, a body file) is sent over the engine's own HTTP/1.1
    // connections: kept open between requests as libcurl's are, and read
    // by Http1ResponseReader (http1_response.hpp). A local model server
    // answers a gateway that way without libcurl's cost per request.
    // Everything else still goes through libcurl.
    bool own_connections = false;
    KeptConnectionLimits kept{};
  };
  explicit HttpEngine(Driven);
  // Shuts down (see shutdown()).
  ~HttpEngine();
  HttpEngine(const HttpEngine&) = delete;
  HttpEngine& operator=(const HttpEngine&) = delete;

  // The process-wide engine, started on first use. It is never destroyed;
  // the program calls shutdown() on its way out.
  static HttpEngine& shared();

  // Starts a transfer. Fails at once with InvalidRequest when the request
  // does not pass validate_request or the transport refuses an option, and
  // with Shutdown after shutdown(); every other failure comes through the
  // stream.
  HttpResult<ResponseStream> open(HttpRequest request, StreamOptions options = {});
  HttpResult<PushTransfer> push(HttpRequest request, PushHandler handler);

  // Sends the request and reads the whole response.
  HttpResult<Response> fetch(HttpRequest request, FetchOptions options = {});

  // Stops the engine thread: every unfinished transfer ends with a Shutdown
  // error ("HTTP engine shut down") and later requests fail with it. Streams
  // and push handles may outlive the engine. Idempotent.
  void shutdown();

  // A driven engine's descriptor: readable when a turn has work.
  int descriptor() const;
  struct Turn {
    Clock::time_point due = Clock::time_point::max();
    bool more = false;
  };
  // One turn of a driven engine; it waits for nothing.
  Turn drive();

  // Transfers started and not yet ended (as the engine thread last saw them).
  std::size_t active_transfers_for_testing() const;

 private:
  std::shared_ptr<EngineCore> core_;
};

// Whether the error is the low-speed window's (request.hpp): nothing, or
// too little, moved on the link for the whole window, a stall of the link
// or of its server.
bool is_low_speed_timeout(const HttpError& error);
// Whether the error is the rate floor's (request.hpp): the transfer moves,
// but too slowly to finish in any reasonable time.
bool is_rate_floor_timeout(const HttpError& error);

// The same on the shared engine.
HttpResult<ResponseStream> open_stream(HttpRequest request, StreamOptions options = {});
HttpResult<Response> fetch(HttpRequest request, FetchOptions options = {});

}  // namespace tarsk::base::http
