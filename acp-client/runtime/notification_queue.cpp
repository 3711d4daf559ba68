/*
 * Makes queue order a barrier: a request carrying a one-shot sender joins the queue, and the
 * caller blocks until the worker answers, drops it or the wait ends.
 */
#include "acp-client/runtime/notification_queue.hpp"

namespace tarsk::acp {

std::expected<void, std::string> drain_notifications(const NotificationSender& queue,
                                                     const base::sync::Wait& wait) {
  auto [done, answer] = base::sync::oneshot<Drained>();
  if (!queue.send(FlushRequest{std::move(done)}))
    return std::unexpected(std::string("ACP notification worker exited"));
  if (!answer.recv(wait)) return std::unexpected(std::string("ACP notification drain failed"));
  return {};
}

}  // namespace tarsk::acp
