#pragma once

// The routing of an agent process's notifications to the logical sessions
// that live on it: one router and one notification worker per process.
//
// The router (one lock over everything):
//   routes   agent session id → SessionRoute
//   capture  the route of the session being opened right now, if any
//   held     agent session id → updates that came while the id had no route
//            and a capture was set
//   replay   (update, route) pairs waiting for the next drain
//
// The worker takes the process's queue one item at a time, in order, until
// the queue is closed and empty (or its stop is requested):
//   - a session update whose id has a route is applied with that route (the
//     router unlocked meanwhile), after whatever waits in the replay queue
//     (those came in earlier); without a route it is held while a
//     capture is set, else dropped with the warning "ignoring ACP update for
//     an unknown logical session" (session_id);
//   - a Grok retry notification becomes the StatusMessage of
//     `grok_retry_status` on its session's current sender (unknown session:
//     warning "ignoring Grok retry update for an unknown logical session");
//     any other extension notification is dropped with the debug line
//     "ignoring unsupported ACP extension notification" (method);
//   - a drain takes the whole replay queue, applies it in order, then
//     answers: everything queued before the drain, and everything in the
//     replay queue when the worker reached it, has been applied.
//
// Opening a session (the session runtime's steps):
//   begin_capture(route)            before session/new, load or resume: the
//                                   held updates emptied, the capture set
//   flush_session_notifications     after success: the routes of the same
//                                   binding replaced by id → route; when
//                                   the capture is this binding's, it is
//                                   cleared, the id's held updates move to
//                                   the replay queue and every other held
//                                   update is discarded
//   cancel_capture(binding_id)      after failure: that binding's routes
//                                   removed, and the capture with the held
//                                   updates when it is this binding's
// Ending a binding: `forget(session id, binding id)` removes the route of
// the id when it is this binding's and clears the capture when it is.

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "acp-client/runtime/agent_handlers.hpp"
#include "acp-client/runtime/notification_queue.hpp"
#include "acp-client/runtime/process_slots.hpp"
#include "acp-client/runtime/session_route.hpp"

namespace tarsk::acp {

class NotificationRouter final : public RouteLookup {
 public:
  std::optional<SessionRoute> find_session_route(std::string_view session_id) override;

  void begin_capture(const SessionRoute& route);
  void cancel_capture(std::string_view binding_id);
  void flush_session_notifications(std::string_view session_id, const SessionRoute& route);
  void forget(std::string_view session_id, std::string_view binding_id);

  // Each logical session with a route once, in no fixed order.
  std::vector<SessionRoute> routed_sessions();

  // The worker's side.
  enum class Placement { Routed, Held, Unknown };
  // The route of the update's id, or the update held, or neither.
  std::pair<Placement, std::optional<SessionRoute>> place(
      const schema::SessionNotification& update);
  std::deque<std::pair<schema::SessionNotification, SessionRoute>> take_replay();

  // What tests look at.
  std::size_t held_for_testing(std::string_view session_id);
  bool capturing_for_testing();

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, SessionRoute> routes_;
  std::optional<SessionRoute> capture_;
  std::unordered_map<std::string, std::vector<schema::SessionNotification>> held_;
  std::deque<std::pair<schema::SessionNotification, SessionRoute>> replay_;
};

// The worker's loop (see above); returns when the queue is closed and empty
// or `stop` is requested.
void route_agent_notifications(NotificationReceiver queue,
                               std::shared_ptr<NotificationRouter> router,
                               std::shared_ptr<MetadataSlot> metadata, std::stop_token stop);

// The worker on a thread of its own; dropping it stops and joins it.
class NotificationWorker {
 public:
  NotificationWorker(NotificationReceiver queue, std::shared_ptr<NotificationRouter> router,
                     std::shared_ptr<MetadataSlot> metadata);
  NotificationWorker(const NotificationWorker&) = delete;
  NotificationWorker& operator=(const NotificationWorker&) = delete;
  ~NotificationWorker() = default;

  bool finished() const;

 private:
  std::shared_ptr<std::atomic<bool>> finished_ = std::make_shared<std::atomic<bool>>(false);
  std::jthread thread_;
};

}  // namespace tarsk::acp
