#pragma once

// The gateway's HTTP API: which method and path reach which handler, which
// routes need a gateway key, the CORS layer, the answers for paths and
// methods that no route takes, and the plain port's redirect to HTTPS.
//
// Routes: literal paths, matched case-sensitively, with no tolerance for a
// trailing or doubled "/"; `{model_action}` is exactly one non-empty segment
// (never spanning a "/"), handed over as it stands in `params`.
//
//   behind the key check (gateway/auth.hpp):
//     POST /v1/chat/completions            handlers.chat_completions
//     POST /v1/responses                   handlers.responses
//     POST /v1/messages                    handlers.messages
//     POST /v1/messages/count_tokens       handlers.count_tokens
//     GET  /v1/models                      handlers.list_models
//     GET  /v1beta/models                  handlers.gemini_list_models
//     POST /v1beta/models/{model_action}   handlers.gemini_model_action
//   public:
//     GET  /health                         {"status":"ok"}
//     GET  /v1/realtime                    handlers.realtime (checks a key of its own)
//
// Dispatch of one request:
//   1. OPTIONS, on any path: 200 at once, empty body, with
//      access-control-allow-origin, -methods and -headers "*" and `vary`
//      "origin, access-control-request-method, access-control-request-headers"
//      (plus `allow` on a routed path). No key check, no handler.
//   2. No route for the path: 404, empty body, no key check.
//   3. A GET route also takes HEAD (the handler runs; the connection sends
//      the answer without its body). Another method: on an API route the key
//      check runs first (401), else 405 with an empty body; every answer of
//      this wrong-method path carries `allow` "POST" or "GET,HEAD".
//   4. API routes: the key check, then the handler with the key attached;
//      public routes: the handler.
//   Every answer but the preflight then gets access-control-allow-origin "*"
//   in place of any of its own (a relayed upstream answer's), and the `vary`
//   above, beside any `vary` of its own.
//
// The path is the target's origin form: an absolute-form target
// ("GET http://127.0.0.1:8080/health") routes on its path.
//
// The key check and the handlers run on the gateway's short-work pool (the
// health probe runs in place, on the connection's I/O thread). The chat
// route's handler of this build runs on the I/O thread instead when the
// state's cache holds the request's key (GatewayRequest::on_io_thread): it
// hands what needs the database to the pool itself. A handler
// answers through its responder, at once or later from any thread. A
// handler that throws before it answered answers 500 with an empty body; the
// error is logged.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "gateway/gateway_state.hpp"
#include "gateway/http_types.hpp"

namespace tarsk::gateway {

// A route's handler. It runs on the short-work pool and never waits for a
// client or a provider there: it reads the request body with
// `read_all_async` and reaches providers through the HTTP engine's push
// face, and answers through `responder` when it has the answer. `state` is
// valid during the call only: work that goes on afterwards takes a copy.
using RouteHandler =
    std::function<void(const GatewayState& state, GatewayRequest request, Responder responder)>;

// A handler whose answer is ready at once: `answer` runs on the pool and
// must not wait for a client or a provider.
RouteHandler immediate_handler(
    std::function<GatewayResponse(const GatewayState& state, GatewayRequest& request)> answer);

// The handlers behind the routes.
struct GatewayHandlers {
  RouteHandler chat_completions;
  RouteHandler responses;
  RouteHandler messages;
  RouteHandler count_tokens;
  RouteHandler list_models;
  RouteHandler gemini_list_models;
  RouteHandler gemini_model_action;
  RouteHandler realtime;
  // `chat_completions` may be called on the I/O thread (it never waits
  // there; see GatewayRequest::on_io_thread).
  bool chat_completions_on_io = false;
};

// The handlers of this build (gateway/handlers.cpp).
GatewayHandlers gateway_handlers();

class Router {
 public:
  virtual ~Router() = default;
  // Called on the connection's I/O thread; answers through `responder`, now
  // or later, from any thread.
  virtual void serve(GatewayRequest request, Responder responder) const = 0;
};

// The route table over `state`. Built once per listener; shared read-only by
// its connections.
std::shared_ptr<const Router> build_gateway_router(GatewayState state,
                                                   GatewayHandlers handlers = gateway_handlers());

// The plain port's router under force-SSL: every method and path is answered
// with `redirect_to_https`; no CORS, no key check, the body never read.
std::shared_ptr<const Router> build_https_redirect_router(std::uint16_t https_port);

// 307 with an empty body and Location "https://" + host + ":" + port + the
// target's path and query ("/" without one). The host is the first Host
// header when every byte of it is visible ASCII or a tab ("localhost"
// otherwise, or without one), with its port taken off ("[::1]:8080" and
// "[::1]" give "[::1]"). The port is always written.
GatewayResponse redirect_to_https(std::uint16_t https_port, const GatewayRequest& request);

// 200, content type "application/json", body {"status":"ok"}.
GatewayResponse handle_health();

// Decodes %XX escapes (either case); a malformed escape stays as written.
// The result may hold any bytes.
std::string percent_decode(std::string_view text);

}  // namespace tarsk::gateway
