/*
 * Keeps interactions that wait for an answer in a table keyed by request id, and reports the end
 * of those that expire or are cancelled. Taking a record out of the table is the decisive step:
 * whoever removes it owns it and its senders, so two callers cannot both close it. Closing events
 * are sent after the registry's lock is released.
 */
#include "acp-client/runtime/pending_interactions.hpp"

#include "base/log.hpp"
#include "base/log_fields.hpp"
#include "core/error.hpp"

namespace tarsk::acp {
namespace {

constexpr std::string_view kRegistryTarget = "tarsk_acp_client::runtime";

}  // namespace

void emit_interaction_terminal(const EventSender& events, const std::string& request_id,
                               InteractionKind kind, const std::optional<std::string>& tool_call_id,
                               InteractionCloseReason reason, const InteractionOption* selected) {
  events::InteractionClosed closed{request_id,   kind,         tool_call_id, reason,
                                   std::nullopt, std::nullopt, std::nullopt};
  // Without a selected option the three option fields stay empty, as for an expired or cancelled
  // request.
  if (selected != nullptr) {
    closed.selected_option_id = selected->id;
    closed.selected_option_kind = selected->kind;
    closed.selected_option_name = selected->name;
  }
  if (!events.send(std::move(closed))) {
    base::log::warn(kRegistryTarget, "{}",
                    base::log::log_line("failed to emit ACP interaction terminal event",
                                        {{"error", "channel closed"}, {"request_id", request_id}}));
  }
}

std::string PendingInteractions::new_request_id() const { return core::new_uuid(); }

void PendingInteractions::insert(const std::string& request_id, PendingInteraction interaction) {
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign(request_id, std::move(interaction));
}

std::optional<PendingInteraction> PendingInteractions::remove(const std::string& request_id) {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(request_id);
  if (found == entries_.end()) return std::nullopt;
  PendingInteraction out = std::move(found->second);
  entries_.erase(found);
  return out;
}

void PendingInteractions::resolve(const std::string& request_id) {
  auto removed = remove(request_id);
  // An id that is no longer there was already answered or closed, so no second terminal event goes
  // out.
  if (!removed) return;
  emit_interaction_terminal(removed->events, request_id, removed->kind, removed->tool_call_id,
                            InteractionCloseReason::Expired, nullptr);
}

void PendingInteractions::close_session_interactions(const std::string& binding_id) {
  // Records are moved out under the lock and reported after it, so a send never holds up other
  // users of the registry. `erase` returns the next position, hence the step forward only in the
  // other branch.
  std::vector<std::pair<std::string, PendingInteraction>> removed;
  {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->second.binding_id == binding_id) {
        removed.emplace_back(it->first, std::move(it->second));
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& [request_id, interaction] : removed) {
    // The event goes out before the record is dropped, so listeners are sent the closing before
    // the handler is woken.
    emit_interaction_terminal(interaction.events, request_id, interaction.kind,
                              interaction.tool_call_id, InteractionCloseReason::Cancelled, nullptr);
    // Dropping the record drops its senders: the waiting handler wakes.
    PendingInteraction gone = std::move(interaction);
  }
}

std::size_t PendingInteractions::size() {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

bool PendingInteractions::contains(const std::string& request_id) {
  std::lock_guard lock(mutex_);
  return entries_.contains(request_id);
}

std::optional<PendingInteractions::Clock::time_point> PendingInteractions::answer_deadline() const {
  Clock::time_point now;
  {
    std::lock_guard lock(mutex_);
    // The clock runs under the lock, so a test clock must not call back into this registry.
    now = now_ ? now_() : Clock::now();
  }
  // Subtracting from the maximum avoids the overflow that adding first could cause. A time exactly
  // one deadline below the maximum still gives the maximum; one tick later gives no deadline.
  if (now > Clock::time_point::max() - kInteractionDeadline) return std::nullopt;
  return now + kInteractionDeadline;
}

void PendingInteractions::set_clock_for_testing(std::function<Clock::time_point()> now) {
  std::lock_guard lock(mutex_);
  now_ = std::move(now);
}

std::shared_ptr<PendingInteractions> pending_interactions() {
  // Built once, on first use, even when several threads arrive together; callers share ownership
  // of the same registry.
  static const std::shared_ptr<PendingInteractions> registry =
      std::make_shared<PendingInteractions>();
  return registry;
}

}  // namespace tarsk::acp
