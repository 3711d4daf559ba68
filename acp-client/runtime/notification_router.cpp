/*
 * Moves queued notifications to the event sinks of the sessions they name. The worker loop takes
 * one item at a time and asks the router, whose tables sit behind one mutex, where an update
 * belongs; routes come back as copies, so updates are applied with the lock released. Opening a
 * session sets a capture, under which updates for ids without a route are held, and ends by
 * registering the id or cancelling. Registering passes the id's held updates to a replay queue,
 * which the loop empties before the next routed update or at a drain.
 */
#include "acp-client/runtime/notification_router.hpp"

#include <nlohmann/json.hpp>

#include <unordered_set>

#include "acp-client/runtime/session_updates.hpp"
#include "base/log.hpp"
#include "base/log_fields.hpp"

namespace tarsk::acp {
namespace {

constexpr std::string_view kRouterTarget = "tarsk_acp_client::runtime";

void route_extension_notification(const ExtensionNotification& notification,
                                  NotificationRouter& router) {
  auto status = grok_retry_status(notification.method, notification.params.get());
  if (!status) {
    base::log::debug(kRouterTarget, "{}",
                     base::log::log_line("ignoring unsupported ACP extension notification",
                                         {{"method", notification.method}}));
    return;
  }
  auto route = router.find_session_route(status->session_id);
  if (!route) {
    base::log::warn(kRouterTarget, "{}",
                    base::log::log_line("ignoring Grok retry update for an unknown logical session",
                                        {{"session_id", status->session_id}}));
    return;
  }
  // The sender is looked up per status, so a listener installed later gets the next one. Without a
  // sender, or with a closed one, the status is lost and the worker goes on.
  if (auto sender = route->event_sink->copy())
    (void)sender->send(events::StatusMessage{status->text});
}

}  // namespace

std::optional<SessionRoute> NotificationRouter::find_session_route(std::string_view session_id) {
  std::lock_guard lock(mutex_);
  auto found = routes_.find(std::string(session_id));
  if (found == routes_.end()) return std::nullopt;
  return found->second;
}

void NotificationRouter::begin_capture(const SessionRoute& route) {
  std::lock_guard lock(mutex_);
  // There is one capture slot: a second begin replaces the first, and emptying the held updates
  // keeps those of an earlier opening out of this session's replay.
  held_.clear();
  capture_ = route;
}

void NotificationRouter::cancel_capture(std::string_view binding_id) {
  std::lock_guard lock(mutex_);
  std::erase_if(routes_, [&](const auto& entry) { return entry.second.binding_id == binding_id; });
  if (capture_ && capture_->binding_id == binding_id) {
    capture_.reset();
    held_.clear();
  }
}

void NotificationRouter::flush_session_notifications(std::string_view session_id,
                                                     const SessionRoute& route) {
  std::lock_guard lock(mutex_);
  // Erasing goes by binding, so it has to come before the insert: the other way round it would
  // remove the new entry too. Moving "binding-a" from "s-a" to "s-a2" leaves only "s-a2".
  std::erase_if(routes_,
                [&](const auto& entry) { return entry.second.binding_id == route.binding_id; });
  routes_.insert_or_assign(std::string(session_id), route);
  if (capture_ && capture_->binding_id == route.binding_id) {
    capture_.reset();
    auto held = held_.find(std::string(session_id));
    std::vector<schema::SessionNotification> taken;
    if (held != held_.end()) taken = std::move(held->second);
    held_.clear();
    // The route and the replay entries appear under one lock, so the worker never finds the route
    // without the held updates being queued. Each pair carries its own copy of the route and no
    // longer depends on the table.
    for (auto& update : taken) replay_.emplace_back(std::move(update), route);
  }
}

void NotificationRouter::forget(std::string_view session_id, std::string_view binding_id) {
  std::lock_guard lock(mutex_);
  auto found = routes_.find(std::string(session_id));
  // The id may since have been registered by another binding; a late call for the old one must
  // leave that route alone.
  if (found != routes_.end() && found->second.binding_id == binding_id) routes_.erase(found);
  if (capture_ && capture_->binding_id == binding_id) capture_.reset();
}

std::vector<SessionRoute> NotificationRouter::routed_sessions() {
  std::lock_guard lock(mutex_);
  std::vector<SessionRoute> out;
  std::unordered_set<std::string> seen;
  for (const auto& [id, route] : routes_) {
    if (seen.insert(route.binding_id).second) out.push_back(route);
  }
  return out;
}

std::pair<NotificationRouter::Placement, std::optional<SessionRoute>> NotificationRouter::place(
    const schema::SessionNotification& update) {
  std::lock_guard lock(mutex_);
  auto found = routes_.find(update.session_id);
  // A route wins over a capture, so sessions already open keep receiving updates while another one
  // opens.
  if (found != routes_.end()) return {Placement::Routed, found->second};
  if (capture_) {
    // The capture does not say which id is being opened, so updates are kept per id until
    // registration names the one to replay.
    held_[update.session_id].push_back(update);
    return {Placement::Held, std::nullopt};
  }
  return {Placement::Unknown, std::nullopt};
}

std::deque<std::pair<schema::SessionNotification, SessionRoute>> NotificationRouter::take_replay() {
  std::lock_guard lock(mutex_);
  return std::exchange(replay_, {});
}

std::size_t NotificationRouter::held_for_testing(std::string_view session_id) {
  std::lock_guard lock(mutex_);
  auto found = held_.find(std::string(session_id));
  return found == held_.end() ? 0 : found->second.size();
}

bool NotificationRouter::capturing_for_testing() {
  std::lock_guard lock(mutex_);
  return capture_.has_value();
}

void route_agent_notifications(NotificationReceiver queue,
                               std::shared_ptr<NotificationRouter> router,
                               std::shared_ptr<MetadataSlot> metadata, std::stop_token stop) {
  while (true) {
    auto item = queue.recv(base::sync::Wait::until_stopped(stop));
    if (!item) return;
    if (auto* update = std::get_if<schema::SessionNotification>(&*item)) {
      // Placing comes before taking the replay: Routed means the id is registered, so its held
      // updates are already in the replay queue. Taken in the other order, a registration in
      // between would let this update overtake them.
      auto [placement, route] = router->place(*update);
      if (placement == NotificationRouter::Placement::Routed) {
        // Updates held while a session opened came in before this one: they
        // are applied first, so a session's updates never change places.
        for (auto& [held, held_route] : router->take_replay())
          apply_session_update(held, held_route, *metadata);
        apply_session_update(*update, *route, *metadata);
      } else if (placement == NotificationRouter::Placement::Unknown) {
        base::log::warn(kRouterTarget, "{}",
                        base::log::log_line("ignoring ACP update for an unknown logical session",
                                            {{"session_id", update->session_id}}));
      }
    } else if (auto* extension = std::get_if<ExtensionNotification>(&*item)) {
      route_extension_notification(*extension, *router);
    } else if (auto* flush = std::get_if<FlushRequest>(&*item)) {
      // A session that gets no further update depends on this step: nothing else would bring its
      // held updates out of the replay queue.
      for (auto& [held, route] : router->take_replay())
        apply_session_update(held, route, *metadata);
      (void)flush->done.send(Drained{});
    }
  }
}

NotificationWorker::NotificationWorker(NotificationReceiver queue,
                                       std::shared_ptr<NotificationRouter> router,
                                       std::shared_ptr<MetadataSlot> metadata)
    : thread_([queue = std::move(queue), router = std::move(router), metadata = std::move(metadata),
               finished = finished_](std::stop_token stop) mutable {
        // An exception leaving a thread function would end the process, so standard exceptions are
        // logged here. The queue is moved into the loop's parameter, so the receiver is destroyed
        // before `finished` turns true, on a normal return and on a caught exception alike.
        try {
          route_agent_notifications(std::move(queue), std::move(router), std::move(metadata), stop);
        } catch (const std::exception& error) {
          base::log::error(
              kRouterTarget, "{}",
              base::log::log_line("ACP notification worker failed", {{"error", error.what()}}));
        }
        finished->store(true);
      }) {}

bool NotificationWorker::finished() const { return finished_->load(); }

}  // namespace tarsk::acp
