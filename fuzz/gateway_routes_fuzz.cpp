// The gateway's route table, key check and HTTPS redirect, called in place
// with a request read from the input (no connection): the first line is the
// method, a blank and the request target; every further line is one header,
// its name up to the first ":" and its value after it (one blank after the
// ":" is dropped; a value may hold any byte but the line feed). "$KEY" in the
// input stands for a valid gateway key of a migrated database.
//
// What holds for any request:
// - a preflight (OPTIONS) is answered 200 with an empty body and the CORS
//   headers, and reaches no handler;
// - every other answer of the route table carries
//   access-control-allow-origin "*" and the CORS `vary`, once each;
// - a handler behind the key check runs only when the request presents the
//   key (the first authorization header is "Bearer " and the key, or with
//   no authorization header the first key header of the route's family:
//   x-goog-api-key on the Gemini routes, x-api-key on the Anthropic ones and
//   the model list), and it then sees that key's record; a request that
//   presents it is never answered 401 on an API route, any other always;
// - a 401 has one of the two bodies, or says that the x-api-key it was
//   sent (with no Authorization) is empty; a 404 and a 405 have none, a 405
//   names the methods its route takes;
// - an absolute-form target ("http://host/path") is answered with the
//   status its path and query alone get;
// - the redirect is 307 with an empty body and a Location alone, made of
//   "https://", a host taken from the first Host header (or "localhost"),
//   the HTTPS port and the target's path and query as received.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/log.hpp"
#include "core/db.hpp"
#include "fuzz/fuzz_check.hpp"
#include "gateway/auth.hpp"
#include "gateway/executor.hpp"
#include "gateway/routes.hpp"
#include "gateway/testing/test_gateway.hpp"

namespace tarsk::fuzz::gateway_routes_target {
namespace {

using namespace tarsk;
using gateway::GatewayRequest;
using gateway::GatewayResponse;
using gateway::GatewayState;

constexpr std::uint16_t kHttpsPort = 8443;
constexpr std::string_view kVary =
    "origin, access-control-request-method, access-control-request-headers";

struct Fixture {
  // In the process folder (fuzz::process_folder), which a later process
  // removes when this one was killed.
  gateway::testing::KeyedDatabase database{fuzz::process_folder()};
  std::shared_ptr<gateway::BlockingExecutor> executor;
  std::shared_ptr<const gateway::Router> routes;
  std::shared_ptr<const gateway::Router> redirect;
};

// What the last request's handler saw; written on the executor, read once
// its answer has come back.
std::atomic<int> handler_calls{0};
std::atomic<bool> handler_saw_key{false};
std::string handler_key_id;

GatewayResponse keyed_handler(const GatewayState&, GatewayRequest& request) {
  handler_calls.fetch_add(1);
  handler_saw_key = request.key.has_value();
  if (request.key) handler_key_id = request.key->key.id;
  return GatewayResponse::text(200, "text/plain", "handled");
}

GatewayResponse public_handler(const GatewayState&, GatewayRequest&) {
  handler_calls.fetch_add(1);
  return GatewayResponse::text(200, "text/plain", "public");
}

Fixture& fixture() {
  static Fixture* made = [] {
    base::log::set_threshold(base::log::Level::Error);
    auto* f = new Fixture;
    f->executor = std::make_shared<gateway::BlockingExecutor>();
    gateway::GatewayHandlers handlers;
    for (auto* handler : {&handlers.chat_completions, &handlers.responses, &handlers.messages,
                          &handlers.count_tokens, &handlers.list_models,
                          &handlers.gemini_list_models, &handlers.gemini_model_action}) {
      *handler = gateway::immediate_handler(keyed_handler);
    }
    handlers.realtime = gateway::immediate_handler(public_handler);
    f->routes = gateway::build_gateway_router(
        GatewayState{f->database.pool(), gateway::testing::test_master_key(), f->executor, nullptr},
        handlers);
    f->redirect = gateway::build_https_redirect_router(kHttpsPort);
    // The executor's threads end first, then the database and its folder go.
    std::atexit([] {
      fixture().executor->shutdown();
      delete &fixture();
    });
    return f;
  }();
  return *made;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

GatewayRequest read_request(std::string_view input) {
  GatewayRequest request;
  std::size_t line_end = input.find('\n');
  std::string_view first = input.substr(0, line_end);
  if (first.ends_with('\r')) first.remove_suffix(1);
  const std::size_t blank = first.find(' ');
  request.method = std::string(first.substr(0, blank));
  request.set_target(blank == std::string_view::npos ? "/" : std::string(first.substr(blank + 1)));
  while (line_end != std::string_view::npos) {
    const std::size_t start = line_end + 1;
    line_end = input.find('\n', start);
    std::string_view line = input.substr(
        start, line_end == std::string_view::npos ? std::string_view::npos : line_end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) continue;
    const std::size_t colon = line.find(':');
    std::string_view name = line.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? "" : line.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
    request.headers.emplace_back(std::string(name), std::string(value));
  }
  return request;
}

GatewayResponse serve(const gateway::Router& router, GatewayRequest request) {
  auto answer = std::make_shared<std::promise<GatewayResponse>>();
  auto future = answer->get_future();
  router.serve(std::move(request), gateway::Responder([answer](GatewayResponse response) {
                 answer->set_value(std::move(response));
               }));
  FUZZ_CHECK(future.wait_for(std::chrono::seconds(10)) == std::future_status::ready);
  return future.get();
}

int count_headers(const GatewayResponse& response, std::string_view name) {
  int count = 0;
  for (const auto& [key, value] : response.headers) count += gateway::header_name_equals(key, name);
  return count;
}

bool is_api_path(std::string_view path) {
  for (std::string_view route : {"/v1/chat/completions", "/v1/responses", "/v1/messages",
                                 "/v1/messages/count_tokens", "/v1/models", "/v1beta/models"}) {
    if (path == route) return true;
  }
  constexpr std::string_view kAction = "/v1beta/models/";
  return path.starts_with(kAction) && path.size() > kAction.size() &&
         path.find('/', kAction.size()) == std::string_view::npos;
}

void check_routes(const Fixture& f, const GatewayRequest& sent, const GatewayResponse& answer,
                  int calls) {
  if (sent.method == "OPTIONS") {
    FUZZ_CHECK(answer.status == 200 && answer.body.empty() && !answer.stream);
    FUZZ_CHECK(calls == 0);
    FUZZ_CHECK(answer.header("access-control-allow-methods") == "*");
    FUZZ_CHECK(answer.header("access-control-allow-headers") == "*");
  }
  FUZZ_CHECK(count_headers(answer, "access-control-allow-origin") == 1);
  FUZZ_CHECK(answer.header("access-control-allow-origin") == "*");
  FUZZ_CHECK(count_headers(answer, "vary") == 1 && answer.header("vary") == kVary);
  FUZZ_CHECK(calls <= 1);
  if (sent.method == "OPTIONS") return;

  const bool keyed = f.database.presented_by(sent);
  if (is_api_path(sent.path)) {
    FUZZ_CHECK(keyed == (answer.status != 401));
    if (calls == 1) FUZZ_CHECK(handler_saw_key && handler_key_id == f.database.key_id());
  }
  switch (answer.status) {
    case 200:
      FUZZ_CHECK(calls == 1 || sent.path == "/health");
      break;
    case 401:
      FUZZ_CHECK(calls == 0);
      if (answer.body == gateway::empty_x_api_key_answer().body) {
        // Said only of an empty x-api-key, the one key header there.
        const auto key = sent.header("x-api-key");
        FUZZ_CHECK(!sent.header("authorization") && key && key->empty());
        break;
      }
      FUZZ_CHECK(answer.body == gateway::missing_authorization_answer().body ||
                 answer.body == gateway::invalid_api_key_answer().body);
      break;
    case 404:
      FUZZ_CHECK(calls == 0 && answer.body.empty() && count_headers(answer, "allow") == 0);
      break;
    case 405:
      FUZZ_CHECK(calls == 0 && answer.body.empty());
      FUZZ_CHECK(answer.header("allow") == "POST" || answer.header("allow") == "GET,HEAD");
      break;
    default:
      FUZZ_CHECK(!"an answer the route table does not give");
  }
}

bool is_visible(std::string_view text) {
  for (unsigned char c : text) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

void check_redirect(const GatewayRequest& sent, const GatewayResponse& answer) {
  FUZZ_CHECK(answer.status == 307 && answer.body.empty() && !answer.stream);
  FUZZ_CHECK(answer.headers.size() == 1 && answer.headers[0].first == "location");
  const std::string_view location = answer.headers[0].second;
  FUZZ_CHECK(location.starts_with("https://"));
  std::string_view host = "localhost";
  if (auto first = sent.header("host"); first && is_visible(*first)) host = *first;
  // The target's path and query: an absolute-form target's from its path on.
  std::string path(gateway::request_target_origin_form(sent.target));
  if (!path.starts_with('/') && path != sent.target) path.insert(0, "/");
  if (!path.starts_with('/')) return;
  const std::string tail = ":" + std::to_string(kHttpsPort) + path;
  FUZZ_CHECK(location.ends_with(tail));
  const std::string_view written = location.substr(8, location.size() - 8 - tail.size());
  FUZZ_CHECK(host.starts_with(written));
  // Only a port is taken off: a host without ":" stays whole, and what
  // remains of a bracketed one still ends with its "]".
  if (host.find(':') == std::string_view::npos) FUZZ_CHECK(written == host);
  if (host.starts_with('[') && host.find("]:") != std::string_view::npos) {
    FUZZ_CHECK(written.ends_with(']'));
  }
}

}  // namespace

extern "C" int TARSK_FUZZ_ENTRY(gateway_routes)(const std::uint8_t* data, std::size_t size) {
  Fixture& f = fixture();
  std::string input(fuzz::as_text(data, size));
  replace_all(input, "$KEY", f.database.key());
  const GatewayRequest sent = read_request(input);

  GatewayRequest copy = read_request(input);
  handler_calls = 0;
  handler_saw_key = false;
  handler_key_id.clear();
  const GatewayResponse answer = serve(*f.routes, std::move(copy));
  check_routes(f, sent, answer, handler_calls.load());

  // An absolute-form target is answered as its path alone would be.
  if (sent.target != sent.path && !sent.target.starts_with('/') && sent.path.starts_with('/')) {
    GatewayRequest origin = read_request(input);
    origin.set_target(sent.path + (sent.query ? "?" + *sent.query : ""));
    FUZZ_CHECK(serve(*f.routes, std::move(origin)).status == answer.status);
  }

  check_redirect(sent, serve(*f.redirect, read_request(input)));
  return 0;
}

}  // namespace tarsk::fuzz::gateway_routes_target
