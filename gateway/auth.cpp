#include "gateway/auth.hpp"

#include <string_view>

#include "core/repo/gateway/gateway_key_repo.hpp"

namespace tarsk::gateway {
namespace {

constexpr std::string_view kBearerPrefix = "Bearer ";

GatewayResponse key_refusal(std::string_view body) {
  return GatewayResponse::json(401, std::string(body));
}

// Only bytes a header value may carry as text: 0x20-0x7E and the tab.
bool is_visible_header_text(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

}  // namespace

GatewayResponse missing_authorization_answer() {
  return key_refusal(
      R"({"error":{"message":"Missing or invalid Authorization header. Expected: Bearer <api-key>","type":"invalid_request_error","code":"invalid_api_key"}})");
}

GatewayResponse invalid_api_key_answer() {
  return key_refusal(
      R"({"error":{"message":"Invalid or disabled API key","type":"invalid_request_error","code":"invalid_api_key"}})");
}

std::variant<AuthenticatedKey, GatewayResponse> require_gateway_key(const GatewayState& state,
                                                                    const GatewayRequest& request) {
  const auto value = request.header("authorization");
  if (!value || !is_visible_header_text(*value) || !value->starts_with(kBearerPrefix)) {
    return missing_authorization_answer();
  }
  const std::string_view presented = value->substr(kBearerPrefix.size());
  auto found = core::find_enabled_gateway_key_by_hash(state.db, presented);
  if (!found) return invalid_api_key_answer();
  if (state.executor) {
    state.executor->post([db = state.db, id = found->id](std::stop_token) {
      (void)core::touch_gateway_key_last_used(db, id);
    });
  }
  return AuthenticatedKey{std::move(*found)};
}

}  // namespace tarsk::gateway
