/*
 * Builds the table that ties each gateway route to the function answering it. Most entries hand
 * the request and its responder on to the native passthrough, differing in the operation they
 * name; the model list and the realtime upgrade instead return their response directly. The
 * functions here keep no state of their own and work on the state passed in with each call.
 */
#include <string>

#include <variant>

#include "gateway/chat/chat_completions.hpp"
#include "gateway/chat/model_list.hpp"
#include "gateway/chat/request_extraction.hpp"
#include "gateway/native/native_passthrough.hpp"
#include "gateway/realtime/realtime_endpoint.hpp"
#include "gateway/realtime/realtime_session.hpp"
#include "gateway/routes.hpp"

namespace tarsk::gateway {
namespace {

void gemini_model_action(const GatewayState& state, GatewayRequest request, Responder responder) {
  auto parsed = parse_gemini_model_action(request.params["model_action"]);
  // The parse yields either a ready refusal or an action. Returning here keeps the responder to
  // one use, and guarantees that the `std::get` below doesn't meet a refusal, on which it would
  // throw.
  if (auto* refusal = std::get_if<GatewayResponse>(&parsed)) {
    return responder.send(std::move(*refusal));
  }
  auto& action = std::get<GeminiModelAction>(parsed);
  proxy_native_request(state, std::move(request), action.operation, std::move(action.model),
                       std::move(responder));
}

// The operation is a template argument, so each instantiation is a plain function with the
// handler's signature and needs no capture. The model goes on as `nullopt`, unlike in
// `gemini_model_action`, which takes it from the path parameter.
template <NativeOperation operation>
void native_route(const GatewayState& state, GatewayRequest request, Responder responder) {
  proxy_native_request(state, std::move(request), operation, std::nullopt, std::move(responder));
}

}  // namespace

GatewayHandlers gateway_handlers() {
  GatewayHandlers handlers;
  handlers.chat_completions = chat_completions_route;
  handlers.chat_completions_on_io = true;
  handlers.responses = native_route<NativeOperation::Responses>;
  handlers.messages = native_route<NativeOperation::AnthropicMessages>;
  handlers.count_tokens = native_route<NativeOperation::AnthropicCountTokens>;
  handlers.list_models = immediate_handler(
      [](const GatewayState& state, GatewayRequest&) { return handle_list_models(state); });
  handlers.gemini_list_models = native_route<NativeOperation::GeminiListModels>;
  handlers.gemini_model_action = gemini_model_action;
  // The lambda takes the request by reference and returns the response, so it has no responder to
  // call later.
  handlers.realtime = immediate_handler([](const GatewayState& state, GatewayRequest& request) {
    return handle_realtime_upgrade(state, request, start_realtime_session);
  });
  return handlers;
}

}  // namespace tarsk::gateway
