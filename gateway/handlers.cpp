#include <string>

#include "gateway/routes.hpp"

namespace tarsk::gateway {
namespace {

// A route whose handler this build does not have yet: 501 with the general
// error answer.
GatewayResponse not_available(const GatewayState&, GatewayRequest&) {
  return GatewayResponse::json(
      501, R"({"error":{"message":"This gateway route is not available in this build","type":"api_error"}})");
}

}  // namespace

GatewayHandlers gateway_handlers() {
  GatewayHandlers handlers;
  handlers.chat_completions = not_available;
  handlers.responses = not_available;
  handlers.messages = not_available;
  handlers.count_tokens = not_available;
  handlers.list_models = not_available;
  handlers.gemini_list_models = not_available;
  handlers.gemini_model_action = not_available;
  handlers.realtime = not_available;
  return handlers;
}

}  // namespace tarsk::gateway
