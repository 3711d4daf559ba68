/*
 * Takes each gateway request from its path to an answer: a table finds the route, then the method
 * and the gateway key are checked, and then the handler runs. The work moves to the executor's
 * pool unless the answer is ready at once or the route may go on on the I/O thread with a cached
 * key. A responder travels with the request through these steps, and handlers get it wrapped so
 * that their answers gain the CORS headers. A second router answers with redirects to HTTPS, and
 * small helpers for building handlers and decoding text complete the set.
 */
#include "gateway/routes.hpp"

#include <array>
#include <exception>
#include <memory>
#include <utility>
#include <variant>

#include "base/log.hpp"
#include "gateway/auth.hpp"

namespace tarsk::gateway {
namespace {

constexpr std::string_view kRoutesTarget = "tarsk_gateway::server";
constexpr std::string_view kCorsVary =
    "origin, access-control-request-method, access-control-request-headers";
constexpr std::string_view kGeminiActionPrefix = "/v1beta/models/";

enum class RouteMethod { Get, Post };

// One row of the route table. The handler and the I/O flag are pointers to members, so the table
// can be constant while the values come from the `GatewayHandlers` each router holds.
struct Route {
  std::string_view path;  // "/v1beta/models/" for the one-segment route
  RouteMethod method;
  bool needs_key;
  RouteHandler GatewayHandlers::*handler;  // null: the health probe
  bool one_segment = false;
  // Whether the handler may be called on the I/O thread
  // (GatewayRequest::on_io_thread) when the key check needs no database work.
  bool GatewayHandlers::*serves_on_io = nullptr;
};

// Order does not matter here: no path is listed twice, and no exact path begins with the
// one-segment prefix. `/v1beta/models` and `/v1beta/models/` are therefore separate routes.
constexpr std::array kRoutes = {
    Route{"/v1/chat/completions", RouteMethod::Post, true, &GatewayHandlers::chat_completions,
          false, &GatewayHandlers::chat_completions_on_io},
    Route{"/v1/responses", RouteMethod::Post, true, &GatewayHandlers::responses},
    Route{"/v1/messages", RouteMethod::Post, true, &GatewayHandlers::messages},
    Route{"/v1/messages/count_tokens", RouteMethod::Post, true, &GatewayHandlers::count_tokens},
    Route{"/v1/models", RouteMethod::Get, true, &GatewayHandlers::list_models},
    Route{"/v1beta/models", RouteMethod::Get, true, &GatewayHandlers::gemini_list_models},
    Route{kGeminiActionPrefix, RouteMethod::Post, true, &GatewayHandlers::gemini_model_action,
          true},
    Route{"/health", RouteMethod::Get, false, nullptr},
    Route{"/v1/realtime", RouteMethod::Get, false, &GatewayHandlers::realtime},
};

// Besides finding the route, this fills `params` for the one-segment route: `/v1beta/models/m:x`
// stores "m:x" under "model_action", without decoding it. The result points into the static table,
// so it stays valid in work that runs later.
const Route* match_route(std::string_view path, GatewayRequest& request) {
  for (const Route& route : kRoutes) {
    if (!route.one_segment) {
      if (path == route.path) return &route;
      continue;
    }
    if (!path.starts_with(route.path)) continue;
    std::string_view segment = path.substr(route.path.size());
    // `/v1beta/models/` with nothing after it and `/v1beta/models/a/b` both match no route and end
    // as 404.
    if (segment.empty() || segment.find('/') != std::string_view::npos) continue;
    request.params["model_action"] = std::string(segment);
    return &route;
  }
  return nullptr;
}

std::string_view allow_value(const Route& route) {
  return route.method == RouteMethod::Post ? "POST" : "GET,HEAD";
}

// The gateway's origin replaces any the handler's answer carries (a relayed
// upstream answer may have its own: two would make browsers refuse it);
// `vary` is added beside the answer's own.
GatewayResponse with_cors(GatewayResponse response) {
  std::erase_if(response.headers, [](const auto& header) {
    return header_name_equals(header.first, "access-control-allow-origin");
  });
  response.add_header("access-control-allow-origin", "*");
  response.add_header("vary", std::string(kCorsVary));
  return response;
}

GatewayResponse preflight_answer(const Route* route) {
  GatewayResponse response(200);
  response.add_header("access-control-allow-origin", "*");
  response.add_header("vary", std::string(kCorsVary));
  response.add_header("access-control-allow-methods", "*");
  response.add_header("access-control-allow-headers", "*");
  // An unknown path gets the same 200, only without an `allow` header.
  if (route) response.add_header("allow", std::string(allow_value(*route)));
  return response;
}

// Runs a handler; one that throws before it answered answers 500.
void run_handler(const RouteHandler& handler, const GatewayState& state, GatewayRequest request,
                 Responder responder) {
  // Copied because the request is moved into the handler, and the log lines below still need the
  // path.
  const std::string path = request.path;
  // The responder goes to the handler; a copy of its delivery stays here
  // for a handler that throws before it takes it over.
  auto shared = std::make_shared<Responder>(std::move(responder));
  Responder forward([shared](GatewayResponse response) { shared->send(std::move(response)); });
  try {
    handler(state, std::move(request), std::move(forward));
    return;
  } catch (const std::exception& error) {
    base::log::error(kRoutesTarget, "gateway handler for {} failed: {}", path, error.what());
  } catch (...) {
    base::log::error(kRoutesTarget, "gateway handler for {} failed", path);
  }
  // Reached only after an exception. Callers pass a responder that is already wrapped, so this 500
  // carries the CORS headers too.
  shared->send(GatewayResponse(500));
}

// Adds the CORS headers to whatever answer passes.
Responder with_cors_responder(Responder responder) {
  auto shared = std::make_shared<Responder>(std::move(responder));
  return Responder(
      [shared](GatewayResponse response) { shared->send(with_cors(std::move(response))); });
}

// Holds the state and the handlers for all requests. Work posted to the pool keeps `this` and
// references into `handlers_`, so the router must live until that work has run or been dropped.
class GatewayRouter final : public Router {
 public:
  GatewayRouter(GatewayState state, GatewayHandlers handlers)
      : state_(std::move(state)), handlers_(std::move(handlers)) {}

  void serve(GatewayRequest request, Responder responder) const override {
    const std::string path = request.path;
    const Route* route = match_route(path, request);
    // Comes before the key check, because browsers send a preflight without the credentials of the
    // request it asks about.
    if (request.method == "OPTIONS") return responder.send(preflight_answer(route));
    if (!route) return responder.send(with_cors(GatewayResponse(404)));

    const bool get_like = request.method == "GET" || request.method == "HEAD";
    const bool method_ok = route->method == RouteMethod::Get ? get_like : request.method == "POST";
    if (!method_ok) {
      if (!route->needs_key)
        return responder.send(wrong_method_answer(*route, GatewayResponse(405)));
      // On a route that needs a key, the key is checked before the method is reported: a caller
      // without a valid one gets the refusal instead of the 405. Either answer names the allowed
      // methods.
      return on_pool(std::move(request), std::move(responder),
                     [this, route](GatewayRequest call, Responder answer) {
                       auto checked = require_gateway_key(state_, call);
                       if (auto* refusal = std::get_if<GatewayResponse>(&checked))
                         return answer.send(wrong_method_answer(*route, std::move(*refusal)));
                       answer.send(wrong_method_answer(*route, GatewayResponse(405)));
                     });
    }
    // Must come before the next line, which would otherwise apply a null member pointer. The
    // health answer needs neither a key nor the pool.
    if (!route->handler) return responder.send(with_cors(handle_health()));
    const RouteHandler& handler = handlers_.*(route->handler);
    // The router checks no key for such a route and leaves `request.key` unset, so the handler
    // cannot count on one.
    if (!route->needs_key) {
      return on_pool(std::move(request), std::move(responder),
                     [this, &handler](GatewayRequest call, Responder answer) {
                       run_handler(handler, state_, std::move(call),
                                   with_cors_responder(std::move(answer)));
                     });
    }
    // The table says which flag to ask, and the flag says whether this set of handlers allows it.
    // The null test has to come first, since most rows name no flag.
    if (route->serves_on_io && handlers_.*(route->serves_on_io)) {
      // A key the cache holds (or a malformed header) is decided here, and
      // the handler goes on on this thread.
      if (auto checked = cached_gateway_key(state_, request)) {
        if (auto* refusal = std::get_if<GatewayResponse>(&*checked))
          return responder.send(with_cors(std::move(*refusal)));
        request.key = std::move(std::get<AuthenticatedKey>(*checked));
        // Set before the call so that the handler can tell it is holding up an I/O thread.
        request.on_io_thread = true;
        return run_handler(handler, state_, std::move(request),
                           with_cors_responder(std::move(responder)));
      }
    }
    on_pool(std::move(request), std::move(responder),
            [this, &handler](GatewayRequest call, Responder answer) {
              auto checked = require_gateway_key(state_, call);
              if (auto* refusal = std::get_if<GatewayResponse>(&checked))
                return answer.send(with_cors(std::move(*refusal)));
              call.key = std::move(std::get<AuthenticatedKey>(checked));
              run_handler(handler, state_, std::move(call), with_cors_responder(std::move(answer)));
            });
  }

 private:
  static GatewayResponse wrong_method_answer(const Route& route, GatewayResponse response) {
    response.add_header("allow", std::string(allow_value(route)));
    return with_cors(std::move(response));
  }

  // Runs `work` on the short-work pool with the request and the responder.
  template <typename Work>
  void on_pool(GatewayRequest request, Responder responder, Work work) const {
    // The task is mutable because it moves the request and the responder out of its own captures,
    // so it can run only once.
    auto task = [request = std::move(request), responder = std::move(responder),
                 work = std::move(work)](std::stop_token) mutable {
      work(std::move(request), std::move(responder));
    };
    // A refused post (the pool is shutting down) drops the task, whose
    // responder then answers 500.
    if (state_.executor) state_.executor->post(std::move(task));
  }

  GatewayState state_;
  GatewayHandlers handlers_;
};

// Gives every request the same kind of answer, whatever its path or method, without a key check or
// CORS headers.
class RedirectRouter final : public Router {
 public:
  explicit RedirectRouter(std::uint16_t port) : port_(port) {}
  void serve(GatewayRequest request, Responder responder) const override {
    responder.send(redirect_to_https(port_, request));
  }

 private:
  std::uint16_t port_;
};

bool is_visible_host_text(std::string_view value) {
  // Reading the bytes as unsigned makes those from 0x80 up compare as large values, so they fail
  // the upper bound. Spaces and tabs pass, but CR and LF do not.
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Turns a plain function into a handler that answers before it returns, on whatever thread called
// it. If `answer` throws, nothing has been sent yet, and `run_handler` answers 500.
RouteHandler immediate_handler(
    std::function<GatewayResponse(const GatewayState& state, GatewayRequest& request)> answer) {
  return
      [answer = std::move(answer)](const GatewayState& state, GatewayRequest request,
                                   Responder responder) { responder.send(answer(state, request)); };
}

std::shared_ptr<const Router> build_gateway_router(GatewayState state, GatewayHandlers handlers) {
  return std::make_shared<GatewayRouter>(std::move(state), std::move(handlers));
}

std::shared_ptr<const Router> build_https_redirect_router(std::uint16_t https_port) {
  return std::make_shared<RedirectRouter>(https_port);
}

GatewayResponse redirect_to_https(std::uint16_t https_port, const GatewayRequest& request) {
  std::string host = "localhost";
  if (auto value = request.header("host"); value && is_visible_host_text(*value)) {
    host = std::string(*value);
  }
  // A bracketed IPv6 address has colons of its own, so only "]:" marks a port: "[::1]:8080" is cut
  // to "[::1]", and "[::1]" stays whole. Cutting at the last colon would leave "[:" of the latter.
  if (host.starts_with('[')) {
    if (auto end = host.find("]:"); end != std::string::npos) host.resize(end + 1);
  } else if (auto colon = host.rfind(':'); colon != std::string::npos) {
    host.resize(colon);
  }
  const std::string_view path = request_target_origin_form(request.target);
  std::string location = "https://" + host + ":" + std::to_string(https_port);
  // Keeps a slash between port and query: "?x=1" becomes ":8443/?x=1".
  if (path.empty() || path.starts_with('?')) location += '/';
  location += path;
  // 307 makes the client repeat the same method and body at the new address, so a POST stays a
  // POST.
  GatewayResponse response(307);
  response.add_header("location", std::move(location));
  return response;
}

GatewayResponse handle_health() { return GatewayResponse::json(200, R"({"status":"ok"})"); }

// Decodes in a single pass, so "%2541" becomes "%41" and not "A". Malformed escapes such as "%zz"
// or a trailing "%4" are kept as they are, and "+" is not turned into a space.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text: in "%41" the last index is 2, below the size of 3.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_digit_value(text[i + 1]);
      const int low = hex_digit_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        // Skips the two digits; the loop's own step passes the percent sign.
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace tarsk::gateway
