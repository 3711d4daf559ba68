#pragma once

// An agent connection whose far end is the test, with the real handler set
// and interaction handlers over one route: the agent session "s1" of the
// binding "binding-1", whose events the test reads. The test writes the
// agent's requests and reads the client's answers.
//
//   InteractionWire wire;
//   wire.request(7, "session/request_permission", params);
//   auto requested = wire.next_event();       // what the interface is told
//   respond_permission(*wire.registry, id, "allow", std::nullopt);
//   auto result = wire.result(7);              // what the agent received

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string_view>

#include "acp-client/jsonrpc/connection.hpp"
#include "acp-client/runtime/interactions.hpp"
#include "acp-client/runtime/notification_router.hpp"
#include "acp-client/testing/pipe_peer.hpp"

namespace tarsk::acp::testing {

class InteractionWire {
 public:
  explicit InteractionWire(
      std::shared_ptr<PendingInteractions> registry = std::make_shared<PendingInteractions>(),
      bool auto_approve = false);
  ~InteractionWire();

  void request(int id, std::string_view method, const nlohmann::ordered_json& params);
  // The result of request `id`; none at the time-out or for an error answer.
  std::optional<nlohmann::ordered_json> result(int id, std::chrono::milliseconds timeout = 10s);
  // The whole answer line of request `id`.
  std::optional<nlohmann::ordered_json> answer(int id, std::chrono::milliseconds timeout = 10s);
  std::optional<RuntimeEvent> next_event(std::chrono::milliseconds timeout = 10s);
  // The next InteractionRequested, skipping other events.
  std::optional<events::InteractionRequested> next_request(std::chrono::milliseconds timeout = 10s);
  // Nobody listens to the session any more.
  void drop_listener();

  std::shared_ptr<PendingInteractions> registry;
  std::shared_ptr<NotificationRouter> router = std::make_shared<NotificationRouter>();
  SessionRoute route;
  std::optional<EventReceiver> events;
  PipePeer peer;
  std::optional<NotificationReceiver> queue;
  std::unique_ptr<jsonrpc::RpcConnection> connection;

 private:
  std::deque<nlohmann::ordered_json> unclaimed_;
};

}  // namespace tarsk::acp::testing
