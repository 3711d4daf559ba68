#include "gateway/routes.hpp"

#include <array>
#include <exception>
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

struct Route {
  std::string_view path;  // "/v1beta/models/" for the one-segment route
  RouteMethod method;
  bool needs_key;
  RouteHandler GatewayHandlers::*handler;  // null: the health probe
  bool one_segment = false;
};

constexpr std::array kRoutes = {
    Route{"/v1/chat/completions", RouteMethod::Post, true, &GatewayHandlers::chat_completions},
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

const Route* match_route(std::string_view path, GatewayRequest& request) {
  for (const Route& route : kRoutes) {
    if (!route.one_segment) {
      if (path == route.path) return &route;
      continue;
    }
    if (!path.starts_with(route.path)) continue;
    std::string_view segment = path.substr(route.path.size());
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
  if (route) response.add_header("allow", std::string(allow_value(*route)));
  return response;
}

GatewayResponse run_handler(const RouteHandler& handler, const GatewayState& state,
                            GatewayRequest& request) {
  try {
    return handler(state, request);
  } catch (const std::exception& error) {
    base::log::error(kRoutesTarget, "gateway handler for {} failed: {}", request.path,
                     error.what());
  } catch (...) {
    base::log::error(kRoutesTarget, "gateway handler for {} failed", request.path);
  }
  return GatewayResponse(500);
}

class GatewayRouter final : public Router {
 public:
  GatewayRouter(GatewayState state, GatewayHandlers handlers)
      : state_(std::move(state)), handlers_(std::move(handlers)) {}

  void serve(GatewayRequest request, Responder responder) const override {
    const std::string path = request.path;
    const Route* route = match_route(path, request);
    if (request.method == "OPTIONS") return responder.send(preflight_answer(route));
    if (!route) return responder.send(with_cors(GatewayResponse(404)));

    const bool get_like = request.method == "GET" || request.method == "HEAD";
    const bool method_ok = route->method == RouteMethod::Get ? get_like : request.method == "POST";
    if (!method_ok) {
      if (!route->needs_key)
        return responder.send(wrong_method_answer(*route, GatewayResponse(405)));
      return on_executor(std::move(request), std::move(responder),
                         [this, route](GatewayRequest& call) {
                           auto checked = require_gateway_key(state_, call);
                           if (auto* refusal = std::get_if<GatewayResponse>(&checked))
                             return wrong_method_answer(*route, std::move(*refusal));
                           return wrong_method_answer(*route, GatewayResponse(405));
                         });
    }
    if (!route->handler) return responder.send(with_cors(handle_health()));
    const RouteHandler& handler = handlers_.*(route->handler);
    if (!route->needs_key) {
      return on_executor(std::move(request), std::move(responder),
                         [this, &handler](GatewayRequest& call) {
                           return with_cors(run_handler(handler, state_, call));
                         });
    }
    on_executor(std::move(request), std::move(responder), [this, &handler](GatewayRequest& call) {
      auto checked = require_gateway_key(state_, call);
      if (auto* refusal = std::get_if<GatewayResponse>(&checked))
        return with_cors(std::move(*refusal));
      call.key = std::move(std::get<AuthenticatedKey>(checked));
      return with_cors(run_handler(handler, state_, call));
    });
  }

 private:
  static GatewayResponse wrong_method_answer(const Route& route, GatewayResponse response) {
    response.add_header("allow", std::string(allow_value(route)));
    return with_cors(std::move(response));
  }

  template <typename Work>
  void on_executor(GatewayRequest request, Responder responder, Work work) const {
    auto task = [request = std::move(request), responder = std::move(responder),
                 work = std::move(work)](std::stop_token) mutable {
      responder.send(work(request));
    };
    // A refused post (the executor is shutting down) drops the task, whose
    // responder then answers 500.
    if (state_.executor) state_.executor->post(std::move(task));
  }

  GatewayState state_;
  GatewayHandlers handlers_;
};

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
  if (host.starts_with('[')) {
    if (auto end = host.find("]:"); end != std::string::npos) host.resize(end + 1);
  } else if (auto colon = host.rfind(':'); colon != std::string::npos) {
    host.resize(colon);
  }
  const std::string_view path = request_target_origin_form(request.target);
  std::string location = "https://" + host + ":" + std::to_string(https_port);
  if (path.empty() || path.starts_with('?')) location += '/';
  location += path;
  GatewayResponse response(307);
  response.add_header("location", std::move(location));
  return response;
}

GatewayResponse handle_health() { return GatewayResponse::json(200, R"({"status":"ok"})"); }

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_digit_value(text[i + 1]);
      const int low = hex_digit_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace tarsk::gateway
