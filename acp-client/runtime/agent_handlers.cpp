/*
 * Turns the messages an agent sends over its JSON-RPC connection into queued work or into tasks
 * that ask the user. Notifications are read and pushed onto one queue within the handler call, so
 * they keep their arrival order. Requests are read in the handler call too, but a spawned task
 * then looks up the session and lets the interaction handlers answer. One class template serves
 * the four request kinds, with a small table of function pointers supplying what differs between
 * them. The request handlers share the route lookup and the interaction object, either of which
 * may be null.
 */
#include "acp-client/runtime/agent_handlers.hpp"

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/log_fields.hpp"

namespace tarsk::acp {
namespace {

constexpr std::string_view kHandlersTarget = "tarsk_acp_client::runtime";

using jsonrpc::ConnectionContext;
using jsonrpc::HandlerOutcome;
using jsonrpc::IncomingNotification;
using jsonrpc::IncomingRequest;
using jsonrpc::Responder;
using jsonrpc::RpcError;

class AgentNotificationHandler final : public jsonrpc::MessageHandler {
 public:
  explicit AgentNotificationHandler(NotificationSender queue) : queue_(std::move(queue)) {}

  HandlerOutcome on_notification(IncomingNotification& notification,
                                 const ConnectionContext&) override {
    const Json& params = notification.params.get();
    NotificationWork work;
    // Each branch either fills `work` or returns, so the send below is reached with something to
    // deliver.
    if (notification.method == "session/update") {
      auto read = schema::read_session_notification(params);
      if (!read) return HandlerOutcome::failed(invalid_params_error(read.error(), params));
      work = std::move(*read);
    } else if (notification.method == "elicitation/complete") {
      auto read = schema::read_complete_elicitation(params);
      if (!read) return HandlerOutcome::failed(invalid_params_error(read.error(), params));
      // Returns before the send: a well-formed message leaves nothing on the queue, while a
      // malformed one has already been reported as invalid params.
      return HandlerOutcome::taken();
    } else if (!notification.method.empty() && notification.method.front() == '_') {
      // "_x.ai/session/update" is queued as "x.ai/session/update". The params are moved out here,
      // so the `params` reference must not be read after this line.
      work = ExtensionNotification{notification.method.substr(1), std::move(notification.params)};
    } else {
      return HandlerOutcome::failed(RpcError::method_not_found(notification.method));
    }
    // A false result means the receiving end is gone; the item is lost, and the failure tells the
    // connection so.
    if (!queue_.send(std::move(work)))
      return HandlerOutcome::failed(RpcError::internal("ACP notification state worker exited"));
    return HandlerOutcome::taken();
  }

 private:
  NotificationSender queue_;
};

// One request kind: its method, its params reader, the session it names,
// its cancelled reply and the interaction handler that serves it.
template <typename Request>
struct RequestKind {
  // Views a string literal given in agent_handler_set, so copies of the table entry may outlive
  // the handler.
  std::string_view method;
  base::json::ReadResult<Request> (*read)(const Json&);
  // Returns a pointer into the request, or null when the request names no session.
  const std::string* (*session)(const Request&);
  Json (*cancelled)();
  RequestResult (InteractionHandlers::*serve)(Request, Responder&, SessionRoute, std::stop_token);
};

template <typename Request>
class AgentRequestHandler final : public jsonrpc::MessageHandler {
 public:
  AgentRequestHandler(RequestKind<Request> kind, std::shared_ptr<RouteLookup> routes,
                      std::shared_ptr<InteractionHandlers> interactions)
      : kind_(kind), routes_(std::move(routes)), interactions_(std::move(interactions)) {}

  HandlerOutcome on_request(IncomingRequest& incoming, Responder& responder,
                            const ConnectionContext& connection) override {
    // Declining leaves the message for the next handler in the list.
    if (incoming.method != kind_.method) return HandlerOutcome::declined();
    const Json& params = incoming.params.get();
    auto request = kind_.read(params);
    // The responder has not been moved yet, so the connection can still answer the request with
    // this error.
    if (!request) return HandlerOutcome::failed(invalid_params_error(request.error(), params));
    // The responder goes to the task through a slot, so that a refused
    // task gives it back.
    auto slot = std::make_shared<std::optional<Responder>>(std::move(responder));
    // The task gets its own copies of the table entry and the shared pointers, so it does not
    // refer back to this handler. The lambda is mutable because it moves the request out of its
    // capture.
    auto started = connection.spawn(
        std::string(kind_.method),
        [kind = kind_, routes = routes_, interactions = interactions_,
         request = std::move(*request), slot](std::stop_token stop) mutable -> RequestResult {
          // The responder stays in the task until it ends: a handler that
          // fails ends the connection before an unanswered responder could
          // answer for it.
          return serve(kind, routes, interactions, std::move(request), **slot, std::move(stop));
        });
    if (started) return HandlerOutcome::taken();
    // A refused task has not run, so the slot still holds the responder. It must be back in the
    // caller's reference before either path below answers.
    responder = std::move(**slot);
    if (started.error() == jsonrpc::SpawnRefusal::AtCapacity) {
      base::log::warn(
          kHandlersTarget, "{}",
          base::log::log_line("too many ACP agent requests at once; answering cancelled",
                              {{"method", incoming.method},
                               {"limit", static_cast<std::uint64_t>(connection.max_tasks())}}));
      responder.respond(kind_.cancelled());
      return HandlerOutcome::taken();
    }
    // Refusals other than a full connection become an error outcome, not a cancelled reply.
    return HandlerOutcome::failed(
        jsonrpc::spawn_refusal_error(started.error(), connection.max_tasks()));
  }

 private:
  static RequestResult serve(const RequestKind<Request>& kind,
                             const std::shared_ptr<RouteLookup>& routes,
                             const std::shared_ptr<InteractionHandlers>& interactions,
                             Request request, Responder& responder, std::stop_token stop) {
    // Points into `request`, so it must not be used once the request is moved into the interaction
    // handler.
    const std::string* session = kind.session(request);
    std::optional<SessionRoute> route;
    if (session != nullptr && routes) route = routes->find_session_route(*session);
    // A missing session, a null lookup and an unknown id all leave `route` empty and end here. The
    // turn state is tested once, before the user is asked; this function does not look at it
    // again.
    if (!route || route->turn_cancelling()) {
      responder.respond(kind.cancelled());
      return {};
    }
    // A route exists at this point, so `session` is not null and may be dereferenced for the log.
    if (!interactions) {
      base::log::warn(kHandlersTarget, "{}",
                      base::log::log_line("no interaction handler for an ACP agent request; "
                                          "answering cancelled",
                                          {{"method", kind.method}, {"session_id", *session}}));
      responder.respond(kind.cancelled());
      return {};
    }
    // Calls the member function named by the table entry. Its result becomes the task's result, so
    // an error returned there is passed on unchanged.
    return ((*interactions).*kind.serve)(std::move(request), responder, std::move(*route),
                                         std::move(stop));
  }

  RequestKind<Request> kind_;
  std::shared_ptr<RouteLookup> routes_;
  std::shared_ptr<InteractionHandlers> interactions_;
};

const std::string* permission_session(const ExtendedRequestPermissionRequest& r) {
  return &r.session_id;
}
// An elicitation without a session scope yields null, which `serve` answers with the cancelled
// reply.
const std::string* elicitation_session(const schema::CreateElicitationRequest& r) {
  const auto* scope = r.session();
  return scope ? &scope->session_id : nullptr;
}
const std::string* plan_review_session(const GrokExitPlanModeRequest& r) { return &r.session_id; }
const std::string* ask_user_session(const GrokAskUserRequest& r) { return &r.session_id; }

}  // namespace

Json cancelled_permission_reply() {
  return permission_response_json(ExtendedRequestPermissionResponse::cancelled());
}

Json cancelled_elicitation_reply() {
  return schema::elicitation_response_json(
      {schema::CreateElicitationResponse::Action::Cancel, std::nullopt, std::nullopt});
}

// Shared by the plan review and the question request, whose cancelled replies have the same shape.
Json cancelled_grok_reply() {
  Json out = Json::object();
  out["outcome"] = "cancelled";
  return out;
}

// The params are copied into the error, so the agent sees what was rejected. For a permission
// request with {"sessionId":"s"}, "error" is "missing field `options`" and "json" is that same
// object.
RpcError invalid_params_error(const base::json::ReadError& error, const Json& params) {
  Json data = Json::object();
  data["error"] = error.message;
  data["json"] = params;
  data["phase"] = "deserialization";
  return RpcError::invalid_params(std::move(data));
}

std::expected<void, RpcError> on_agent_transport_closed(jsonrpc::ConnectionContext context) {
  // Drops this copy of the context before the error is built.
  context = {};
  return std::unexpected(RpcError::internal("agent transport closed"));
}

std::vector<std::shared_ptr<jsonrpc::MessageHandler>> agent_handler_set(
    AgentHandlerContext context) {
  std::vector<std::shared_ptr<jsonrpc::MessageHandler>> handlers;
  // The queue's sender has a single owner and is moved; the route lookup and interaction object
  // below are copied as shared pointers, since four handlers need them.
  handlers.push_back(std::make_shared<AgentNotificationHandler>(std::move(context.notifications)));
  handlers.push_back(std::make_shared<AgentRequestHandler<ExtendedRequestPermissionRequest>>(
      RequestKind<ExtendedRequestPermissionRequest>{
          "session/request_permission", read_permission_request, permission_session,
          cancelled_permission_reply, &InteractionHandlers::handle_permission_request},
      context.routes, context.interactions));
  handlers.push_back(std::make_shared<AgentRequestHandler<schema::CreateElicitationRequest>>(
      RequestKind<schema::CreateElicitationRequest>{
          "elicitation/create", schema::read_create_elicitation, elicitation_session,
          cancelled_elicitation_reply, &InteractionHandlers::handle_elicitation_request},
      context.routes, context.interactions));
  handlers.push_back(std::make_shared<AgentRequestHandler<GrokExitPlanModeRequest>>(
      RequestKind<GrokExitPlanModeRequest>{"_x.ai/exit_plan_mode", read_grok_exit_plan_mode,
                                           plan_review_session, cancelled_grok_reply,
                                           &InteractionHandlers::handle_grok_plan_review},
      context.routes, context.interactions));
  handlers.push_back(std::make_shared<AgentRequestHandler<GrokAskUserRequest>>(
      RequestKind<GrokAskUserRequest>{"_x.ai/ask_user_question", read_grok_ask_user,
                                      ask_user_session, cancelled_grok_reply,
                                      &InteractionHandlers::handle_grok_ask_user},
      context.routes, context.interactions));
  return handlers;
}

}  // namespace tarsk::acp
