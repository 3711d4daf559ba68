#pragma once

// What a route handler receives and returns: one request, its body read on
// demand, and one answer (whole, streamed, or a protocol switch).
//
// The route table (gateway/routes.hpp) calls a handler as
//   void handler(const GatewayState& state, GatewayRequest request, Responder responder)
// on a thread of the gateway's short-work pool, where it may read the
// database and decrypt but never waits for the client (the body is read
// with `read_all_async`) or a provider (calls go through the HTTP engine's
// push face). Its answer goes back through the responder, from any thread,
// to the connection, which writes it on its I/O thread. HTTP/1.1 and HTTP/2
// requests look alike here.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/types/gateway.hpp"

namespace tarsk::base::http {
class HttpEngine;
}  // namespace tarsk::base::http

namespace tarsk::gateway {

class BlockingExecutor;
class BodyChannel;
struct UpgradedConnection;  // gateway/upgrade.hpp

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The gateway key that passed the key check, attached to the request for its
// handler (the request's typed context holds one per request).
struct AuthenticatedKey {
  core::GatewayKey key;  // as the lookup returned it
};

// Why a request body could not be read.
struct BodyReadError {
  enum class Kind {
    TooLarge,  // text "length limit exceeded"
    Failed,    // the client went away, sent a malformed body or stalled
  };
  Kind kind = Kind::Failed;
  std::string text;
};
using BodyRead = std::expected<std::string, BodyReadError>;

inline constexpr std::string_view kBodyLimitText = "length limit exceeded";
// The most any reader may ask for: a request body is never held above this.
inline constexpr std::size_t kMaxRequestBody = 256u * 1024 * 1024;

// The connection's side of a request body (implemented by the HTTP/1.1 and
// HTTP/2 connections). `read_all` completes exactly once, from the
// connection's I/O thread.
class RequestBodySource {
 public:
  virtual ~RequestBodySource() = default;
  virtual void read_all(std::size_t limit, std::function<void(BodyRead)> done) = 0;
};

// A request's body, not read until a handler asks: a request refused before
// (wrong content type, key check) never has its body read. An HTTP/1.1
// client that sent `Expect: 100-continue` is told to go on only then. Read
// at most once; a second read fails.
class RequestBody {
 public:
  RequestBody() = default;  // a request without a body: reads give ""
  explicit RequestBody(std::shared_ptr<RequestBodySource> source) : source_(std::move(source)) {}

  // Reads the whole body, at most `limit` bytes (capped at kMaxRequestBody):
  // more is TooLarge. Nothing waits: `done` runs on the connection's I/O
  // thread (or at once, for a request without a body or read before).
  void read_all_async(std::size_t limit, std::function<void(BodyRead)> done);
  // The same for a caller on the short-work pool that goes on there: `then`
  // runs at once on the calling thread when the body is at hand (it came
  // whole with the head), else as a task of `pool` once it is read. A task
  // the pool refuses is dropped.
  void read_all_then(std::size_t limit, const std::shared_ptr<BlockingExecutor>& pool,
                     std::function<void(BodyRead)> then);

 private:
  std::shared_ptr<RequestBodySource> source_;
  bool taken_ = false;
};

struct GatewayRequest {
  std::string method;                // as received ("GET")
  std::string target;                // as received ("/v1/models?limit=5")
  std::string path;                  // the target's origin form up to its '?' ("/" at least)
  std::optional<std::string> query;  // after the '?', absent without one
  // Every header in arrival order, names as received (HTTP/2: lower case;
  // its pseudo-headers are not here). Repeated names stay repeated.
  HeaderList headers;
  // 10 or 11 for HTTP/1.x, 20 for HTTP/2.
  unsigned version = 11;
  // Route parameters by name ("model_action"), as they stand in the path:
  // not percent-decoded (see percent_decode in gateway/routes.hpp).
  std::map<std::string, std::string> params;
  // Set by the key check on the authenticated routes.
  std::optional<AuthenticatedKey> key;
  RequestBody body;
  // Requested when the client goes away (connection closed, HTTP/2 stream
  // reset) or the server cuts the connection at the end of a drain.
  std::stop_token stop;
  // Whether the connection can be taken over after a 101 answer (HTTP/1.1
  // only).
  bool can_upgrade = false;
  // Set when the handler is called on the connection's I/O thread (a route
  // whose handler hands its blocking work to the pool, with a key the cache
  // held): the handler must not wait for anything there.
  bool on_io_thread = false;
  // The HTTP engine of the connection's I/O thread, for the request's
  // provider calls (null: the process-wide one).
  base::http::HttpEngine* engine = nullptr;

  // The first header of that name (ASCII case ignored).
  std::optional<std::string_view> header(std::string_view name) const;

  // Sets `target` as received and `path` and `query` from its origin form
  // (see request_target_origin_form): an absolute-form target
  // ("http://127.0.0.1:8080/health?x=1") routes on its path as an
  // origin-form one does.
  void set_target(std::string received);
};

// The path and query of a request target: the target itself in origin form
// ("/v1/models?limit=5"); in absolute form the part from the first "/" or
// "?" after the authority ("http://host:8080/v1/models" gives "/v1/models",
// "http://host?x" gives "?x" and "http://host" gives ""); any other form
// ("*", an authority) as it is.
std::string_view request_target_origin_form(std::string_view target);

struct GatewayResponse {
  int status = 200;
  // Written in this order. Content-Length and the framing headers are the
  // connection's: do not set them.
  HeaderList headers;
  std::string body;
  // A streamed body (see body_channel.hpp); `body` is then unused.
  std::shared_ptr<BodyChannel> stream;
  // With status 101 on a request that `can_upgrade`: called once the answer
  // is written, with the connection, which from then on is no longer the
  // server's (a drain neither waits for it nor closes it). Not called when
  // the client went away first.
  std::function<void(UpgradedConnection)> on_upgrade;

  GatewayResponse() = default;
  explicit GatewayResponse(int status_) : status(status_) {}
  static GatewayResponse text(int status, std::string content_type, std::string body);
  static GatewayResponse json(int status, std::string body);
  static GatewayResponse streamed(int status, std::shared_ptr<BodyChannel> stream);

  GatewayResponse& add_header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  // The first header of that name (ASCII case ignored).
  std::optional<std::string_view> header(std::string_view name) const;
};

// Delivers one answer to the connection, from any thread, exactly once. A
// responder dropped without answering answers 500 with an empty body.
class Responder {
 public:
  using Deliver = std::function<void(GatewayResponse)>;
  Responder() = default;
  explicit Responder(Deliver deliver) : deliver_(std::move(deliver)) {}
  Responder(Responder&& other) noexcept : deliver_(std::exchange(other.deliver_, nullptr)) {}
  Responder& operator=(Responder&& other) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  void send(GatewayResponse response);
  explicit operator bool() const { return deliver_ != nullptr; }

 private:
  Deliver deliver_;
};

// ASCII case-insensitive comparison of header names.
bool header_name_equals(std::string_view a, std::string_view b);

}  // namespace tarsk::gateway
