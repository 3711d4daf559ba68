#pragma once

// The route of one bound agent session: what the notification worker and the
// agent-request handlers need to reach the logical session that owns an
// agent session id. A route is a bundle of shared handles, so copies are
// cheap and every copy sees the same state.
//
//   binding_id        the session instance id of the binding (a fresh
//                     version-4 UUID per logical session record); it tags the
//                     pending interactions the session raises
//   session_state     the logical session's record (options, modes, agent
//                     session id) behind its lock
//   event_sink        the current event sender (none while nobody listens)
//                     behind its lock
//   auto_approve      the binding's permission policy flag
//   prompt_state      the binding's turn state (PromptState)
//   interaction_lock  held by an agent-request handler from its intake until
//                     its interaction has been announced, never while the
//                     user decides
//
// Lock order: a request handler takes `event_sink` (to copy the sender and
// release it), then `interaction_lock`, then briefly the pending-interaction
// registry; an update takes `session_state` before the process's metadata.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "acp-client/runtime/runtime_event.hpp"
#include "acp-client/runtime/session_metadata.hpp"

namespace tarsk::acp {

enum class PromptState : std::uint8_t { Idle = 0, Starting = 1, Prompting = 2, Cancelling = 3 };

struct SessionStateCell {
  std::mutex mutex;
  SessionMetadata state;
};

struct EventSinkCell {
  std::mutex mutex;
  std::optional<EventSender> sender;

  // A copy of the current sender, taken under the lock.
  std::optional<EventSender> copy() {
    std::lock_guard lock(mutex);
    return sender;
  }
  void install(std::optional<EventSender> next) {
    std::lock_guard lock(mutex);
    sender = std::move(next);
  }
};

struct SessionRoute {
  std::string binding_id;
  std::shared_ptr<SessionStateCell> session_state;
  std::shared_ptr<EventSinkCell> event_sink;
  std::shared_ptr<std::atomic<bool>> auto_approve;
  std::shared_ptr<std::atomic<std::uint8_t>> prompt_state;
  std::shared_ptr<std::mutex> interaction_lock;

  // A route with fresh handles: an empty session, no listener, Idle.
  static SessionRoute fresh(std::string binding_id, bool auto_approve = false);

  PromptState prompt() const { return static_cast<PromptState>(prompt_state->load()); }
  void set_prompt(PromptState state) const {
    prompt_state->store(static_cast<std::uint8_t>(state));
  }
  // True while the session's current turn is being cancelled.
  bool turn_cancelling() const { return prompt() == PromptState::Cancelling; }
};

}  // namespace tarsk::acp
