#pragma once

// The notification queue of an agent process: one unbounded first-in-first-
// out queue per process, between the connection's notification handler (and
// the session code's drain requests) and the process's one notification
// worker.
//
// Items, in the order they were queued:
//   schema::SessionNotification  a parsed "session/update"
//   ExtensionNotification        an agent's extension notification: its method
//                                without the leading "_" and its params,
//                                unparsed
//   FlushRequest                 a drain: the worker answers it when it takes
//                                it from the queue, that is once every item
//                                queued before it has been handled
// The connection's reader is the only producer of notifications, so the
// worker sees them in the order the agent wrote them, and a notification is
// queued before any later message of the agent is routed. A producer learns
// that the worker has gone from the item handed back by `send`.

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string>
#include <variant>

#include "acp-client/schema/session_notification.hpp"
#include "base/json/value.hpp"
#include "base/sync/fifo.hpp"
#include "base/sync/oneshot.hpp"

namespace tarsk::acp {

struct ExtensionNotification {
  std::string method;
  base::json::JsonBox params;
};

struct Drained {};

struct FlushRequest {
  base::sync::OneShotSender<Drained> done;
};

using NotificationWork =
    std::variant<schema::SessionNotification, ExtensionNotification, FlushRequest>;
using NotificationSender = base::sync::FifoSender<NotificationWork>;
using NotificationReceiver = base::sync::FifoReceiver<NotificationWork>;

// Puts a drain on the queue and waits for the worker's answer: "ACP
// notification worker exited" when the queue no longer takes items, "ACP
// notification drain failed" when the worker drops the request unanswered.
// A wait given up (its deadline or stop) gives "ACP notification drain
// failed" too.
std::expected<void, std::string> drain_notifications(const NotificationSender& queue,
                                                     const base::sync::Wait& wait = {});

}  // namespace tarsk::acp
