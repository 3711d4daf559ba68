#pragma once

// The handler set every agent connection carries, in the order the
// connection offers a message to them:
//   1. the notification handler: "session/update" (read as
//      schema::SessionNotification) and every "_"-prefixed extension
//      notification (method without the "_", params unread) go onto the
//      process's notification queue; "elicitation/complete" is read and has
//      no effect; any other notification fails with -32601 "Method not
//      found"; a gone notification worker fails it with -32603 data "ACP
//      notification state worker exited" (the connection logs either and
//      goes on). It declines every request.
//   2.–5. one request handler per method, matched byte for byte:
//      "session/request_permission"  ExtendedRequestPermissionRequest
//      "elicitation/create"          schema::CreateElicitationRequest
//      "_x.ai/exit_plan_mode"        GrokExitPlanModeRequest
//      "_x.ai/ask_user_question"     GrokAskUserRequest
//   Params that do not read are answered -32602 "Invalid params" with data
//   {"error": the reader's message, "json": the params, "phase":
//   "deserialization"}. A request that reads is taken at once and runs as a
//   task of the connection (its own thread):
//     - the session it names (an elicitation's session scope; none: the
//       cancelled reply) is looked up in the `RouteLookup`; no route, or a
//       route whose turn is being cancelled: the cancelled reply;
//     - otherwise the `InteractionHandlers` method of its kind asks the user
//       and answers; without interaction handlers the request gets its
//       cancelled reply and a warning.
//   When the connection already runs as many tasks as it may, the request
//   gets its cancelled reply at once, with a warning.
// Cancelled replies: permission {"outcome": {"outcome": "cancelled"}};
// elicitation {"action": "cancel"}; the Grok requests {"outcome": "cancelled"}.
//
// Seams for the session runtime and the interaction code:
// - `RouteLookup` finds the route of an agent session id; the session runtime
//   implements it over its route table (taking its lock only for the look-up).
// - The route found is the session's `SessionRoute` (session_route.hpp); a
//   request task tests its turn state and hands it to the interaction
//   handlers.
// - `InteractionHandlers` asks the user; each method answers through the
//   responder exactly once (its cancelled reply when the question ends without
//   an answer) or returns an error, which ends the whole connection without an
//   answer to the request (the responder stays with the task until then). It
//   runs on its own thread and may wait, but must return once `stop` is
//   requested (the connection has ended).
// No lock may be held by these seams while a user is asked.

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>
#include <vector>

#include "acp-client/jsonrpc/connection.hpp"
#include "acp-client/runtime/grok_wire.hpp"
#include "acp-client/runtime/notification_queue.hpp"
#include "acp-client/runtime/permission_wire.hpp"
#include "acp-client/runtime/session_route.hpp"
#include "acp-client/schema/elicitation.hpp"

namespace tarsk::acp {

class RouteLookup {
 public:
  virtual ~RouteLookup() = default;
  // A copy of the route registered for the agent session id (exact text).
  virtual std::optional<SessionRoute> find_session_route(std::string_view session_id) = 0;
};

using RequestResult = std::expected<void, jsonrpc::RpcError>;

class InteractionHandlers {
 public:
  virtual ~InteractionHandlers() = default;
  virtual RequestResult handle_permission_request(ExtendedRequestPermissionRequest request,
                                                  jsonrpc::Responder& responder, SessionRoute route,
                                                  std::stop_token stop) = 0;
  virtual RequestResult handle_elicitation_request(schema::CreateElicitationRequest request,
                                                   jsonrpc::Responder& responder,
                                                   SessionRoute route, std::stop_token stop) = 0;
  virtual RequestResult handle_grok_plan_review(GrokExitPlanModeRequest request,
                                                jsonrpc::Responder& responder, SessionRoute route,
                                                std::stop_token stop) = 0;
  virtual RequestResult handle_grok_ask_user(GrokAskUserRequest request,
                                             jsonrpc::Responder& responder, SessionRoute route,
                                             std::stop_token stop) = 0;
};

// What the handler set holds: the producer side of the process's
// notification queue, the route lookup (null: no session has a route) and
// the interaction handlers (null: routed requests are answered cancelled).
struct AgentHandlerContext {
  NotificationSender notifications;
  std::shared_ptr<RouteLookup> routes;
  std::shared_ptr<InteractionHandlers> interactions;
};

std::vector<std::shared_ptr<jsonrpc::MessageHandler>> agent_handler_set(
    AgentHandlerContext context);

// The connection's close callback: releases the context and always returns
// -32603 "Internal error" with data "agent transport closed".
std::expected<void, jsonrpc::RpcError> on_agent_transport_closed(
    jsonrpc::ConnectionContext context);

// -32602 "Invalid params" with data {"error", "json", "phase": "deserialization"}.
jsonrpc::RpcError invalid_params_error(const base::json::ReadError& error, const Json& params);

Json cancelled_permission_reply();
Json cancelled_elicitation_reply();
Json cancelled_grok_reply();

}  // namespace tarsk::acp
