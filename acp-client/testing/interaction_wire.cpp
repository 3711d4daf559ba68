/*
 * Wires a live JSON-RPC connection to an in-process peer so that a test can play the agent. The
 * constructor joins a session route, a notification queue and the interaction handlers to the
 * connection and starts it. request() then writes into the connection's input, answer() and
 * result() read its output, and next_event() and next_request() read the route's events. Lines
 * read while looking for another id are kept in unclaimed_, so answers may be collected in any
 * order.
 */
#include "acp-client/testing/interaction_wire.hpp"

#include <nlohmann/json.hpp>

namespace tarsk::acp::testing {

using Json = nlohmann::ordered_json;

InteractionWire::InteractionWire(std::shared_ptr<PendingInteractions> registry_, bool auto_approve)
    : registry(std::move(registry_)), route(SessionRoute::fresh("binding-1", auto_approve)) {
  // The sending half goes into the route before the connection starts, so the test's receiver is
  // in place when the first request is handled.
  auto [events_tx, events_rx] = base::sync::fifo<RuntimeEvent>();
  events.emplace(std::move(events_rx));
  route.event_sink->install(std::move(events_tx));
  router->flush_session_notifications("s1", route);
  auto [queue_tx, queue_rx] = base::sync::fifo<NotificationWork>();
  queue.emplace(std::move(queue_rx));
  jsonrpc::RpcConnection::Options options;
  options.handlers = agent_handler_set(
      {std::move(queue_tx), router, std::make_shared<RuntimeInteractionHandlers>(registry)});
  options.on_close = on_agent_transport_closed;
  connection = std::make_unique<jsonrpc::RpcConnection>(
      peer.take_connection_input(), peer.take_connection_output(), std::move(options));
  connection->start();
}

// The body runs before the members are destroyed, so the connection shuts down while the peer,
// queue and router still exist.
InteractionWire::~InteractionWire() { connection->shutdown(); }

void InteractionWire::request(int id, std::string_view method, const Json& params) {
  Json line = Json::object();
  line["jsonrpc"] = "2.0";
  line["id"] = id;
  line["method"] = std::string(method);
  line["params"] = params;
  peer.send(base::json::compact(line));
}

std::optional<Json> InteractionWire::answer(int id, std::chrono::milliseconds timeout) {
  // Lines set aside earlier come first: if answer(8) has read past the answer to 7, answer(7)
  // finds it here without touching the pipe.
  for (auto it = unclaimed_.begin(); it != unclaimed_.end(); ++it) {
    if ((*it)["id"] == id) {
      Json out = std::move(*it);
      unclaimed_.erase(it);
      return out;
    }
  }
  // One deadline covers the whole loop, so a stream of unrelated lines cannot extend the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto line = peer.next(left);
    if (!line) return std::nullopt;
    if (line->contains("id") && (*line)["id"] == id) return line;
    unclaimed_.push_back(std::move(*line));
  }
}

std::optional<Json> InteractionWire::result(int id, std::chrono::milliseconds timeout) {
  auto line = answer(id, timeout);
  // An error answer is consumed here too; a test that wants to see the error calls answer()
  // instead.
  if (!line || !line->contains("result")) return std::nullopt;
  return (*line)["result"];
}

std::optional<RuntimeEvent> InteractionWire::next_event(std::chrono::milliseconds timeout) {
  auto event = events->recv(base::sync::Wait::within(timeout));
  if (!event) return std::nullopt;
  return std::move(*event);
}

std::optional<events::InteractionRequested> InteractionWire::next_request(
    std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Events of other kinds are taken off the channel and dropped, so a later next_event() will not
  // return them.
  while (auto event = events->recv(base::sync::Wait{deadline, {}})) {
    if (auto* requested = std::get_if<events::InteractionRequested>(&*event))
      return std::move(*requested);
  }
  return std::nullopt;
}

void InteractionWire::drop_listener() { route.event_sink->install(std::nullopt); }

}  // namespace tarsk::acp::testing
