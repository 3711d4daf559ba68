/*
 * Answers the WebSocket handshake for realtime sessions. handle_realtime_upgrade gathers the
 * `api_key` values from the query, runs the handshake checks, looks the key up and then builds the
 * 101 answer. The session starter is not run here; it travels in the response's on_upgrade. The
 * order of the checks decides which refusal a request with several faults gets, and the accept
 * value relies on the header check made before it.
 */
#include "gateway/realtime/realtime_endpoint.hpp"

#include <openssl/sha.h>

#include <optional>
#include <vector>

#include "base/base64.hpp"
#include "base/unicode.hpp"
#include "core/repo/gateway/gateway_key_repo.hpp"
#include "gateway/auth.hpp"
#include "gateway/routes.hpp"

namespace tarsk::gateway {
namespace {

constexpr std::string_view kPlainText = "text/plain; charset=utf-8";
// The fixed string that RFC 6455 has both sides append to the client's key; with any other text,
// clients would reject the answer.
constexpr std::string_view kWebSocketGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

GatewayResponse plain_refusal(int status, std::string body) {
  return GatewayResponse::text(status, std::string(kPlainText), std::move(body));
}

// The form-decoded values of the query's `api_key` parameters.
std::vector<std::string> api_key_values(const std::optional<std::string>& query) {
  std::vector<std::string> values;
  if (!query) return values;
  std::string_view rest = *query;
  while (!rest.empty()) {
    // With no "&" left, substr(0, npos) takes the whole remainder and rest becomes empty, which
    // ends the loop. Empty items, as in "a=1&&b=2", are passed over.
    const auto amp = rest.find('&');
    const std::string_view item = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (item.empty()) continue;
    const auto equals = item.find('=');
    auto form_decode = [](std::string_view text) {
      std::string spaced(text);
      // Plus signs are replaced before percent decoding, so an encoded plus survives: "a+b%2Bc"
      // becomes "a b+c".
      for (char& c : spaced) {
        if (c == '+') c = ' ';
      }
      return percent_decode(spaced);
    };
    // The name is decoded as well, so "api%5Fkey" counts as `api_key`, while "API_KEY" does not.
    if (form_decode(item.substr(0, equals)) != "api_key") continue;
    // A bare `api_key` without "=" counts as an empty value. It is therefore refused as missing
    // when alone, and as a duplicate next to a second one.
    values.push_back(equals == std::string_view::npos ? std::string()
                                                      : form_decode(item.substr(equals + 1)));
  }
  return values;
}

// A refusal when the request is no WebSocket handshake we can take.
std::optional<GatewayResponse> handshake_refusal(const GatewayRequest& request) {
  // Comes before the method check, so that an HTTP/2 request sent with GET is told about CONNECT.
  if (request.version >= 20) return plain_refusal(405, "Request method must be `CONNECT`");
  if (request.method != "GET") return plain_refusal(405, "Request method must be `GET`");
  const auto connection = request.header("connection");
  // The header may be a list such as "keep-alive, Upgrade", hence the search for a substring in
  // lower case. `Upgrade` below must match as a whole.
  if (!connection || !base::unicode::validate_utf8(*connection) ||
      base::unicode::unicode_lower(*connection).find("upgrade") == std::string::npos) {
    return plain_refusal(400, "Connection header did not include 'upgrade'");
  }
  const auto upgrade = request.header("upgrade");
  if (!upgrade || !base::unicode::equals_ignoring_ascii_case(*upgrade, "websocket")) {
    return plain_refusal(400, "`Upgrade` header did not include 'websocket'");
  }
  if (!request.header("sec-websocket-key")) {
    return plain_refusal(400, "`Sec-WebSocket-Key` header missing");
  }
  // An absent header compares unequal to "13" and gets the same refusal.
  if (request.header("sec-websocket-version") != "13") {
    return plain_refusal(400, "`Sec-WebSocket-Version` header did not include '13'");
  }
  // Checked last, so 426 means that the headers were in order but the connection cannot be taken
  // over.
  if (!request.can_upgrade) {
    return plain_refusal(
        426, "WebSocket request couldn't be upgraded since no upgrade state was present");
  }
  return std::nullopt;
}

// The key refusals carry no content-type.
GatewayResponse key_refusal(std::string body) {
  GatewayResponse response(401);
  response.body = std::move(body);
  return response;
}

}  // namespace

std::string websocket_accept_value(std::string_view client_key) {
  // The client's key is hashed as the text it was sent as, without base64 decoding.
  std::string text(client_key);
  text += kWebSocketGuid;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  // The length is given explicitly because the 20 digest bytes may include zeros. They encode to
  // 28 characters.
  return base::base64_encode(
      std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

GatewayResponse handle_realtime_upgrade(const GatewayState& state, const GatewayRequest& request,
                                        RealtimeSessionStarter start_session) {
  const std::vector<std::string> keys = api_key_values(request.query);
  // Tested before the handshake, so a repeated key gives this 400 even when the headers are wrong
  // too.
  if (keys.size() > 1) {
    return plain_refusal(400, "Failed to deserialize query string: duplicate field `api_key`");
  }
  if (auto refusal = handshake_refusal(request)) return std::move(*refusal);
  if (keys.empty() || keys.front().empty()) {
    return key_refusal(
        R"({"error":{"message":"Missing api_key query parameter","type":"invalid_request_error","code":"invalid_api_key"}})");
  }
  auto found = core::find_enabled_gateway_key_by_hash(state.db, keys.front());
  if (!found) {
    return key_refusal(
        R"({"error":{"message":"Invalid or disabled API key","type":"invalid_request_error","code":"invalid_api_key"}})");
  }
  // Reached after every refusal has been ruled out, so a failed attempt does not change the key's
  // last use.
  stamp_gateway_key_last_use(state, found->id);

  GatewayResponse response(101);
  response.add_header("connection", "upgrade");
  response.add_header("upgrade", "websocket");
  // The header has a value here because handshake_refusal has already turned away requests without
  // it.
  response.add_header("sec-websocket-accept",
                      websocket_accept_value(*request.header("sec-websocket-key")));
  response.on_upgrade = std::move(start_session);
  return response;
}

}  // namespace tarsk::gateway
