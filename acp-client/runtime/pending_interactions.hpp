#pragma once

// The process-wide registry of questions an agent waits on the user for,
// keyed by a fresh request id (a version-4 UUID, 36 lower-case characters).
//
// A handler registers its interaction (insert), then announces it on the
// session's event sender; a failed announcement takes the entry out again
// silently. From then on exactly one party removes the entry, and whoever
// removes it sends its one terminal event (InteractionClosed) after
// releasing the lock:
//   an answer command     Selected (or what the questionnaire command says)
//   acp_cancel_interaction Cancelled
//   close_session_interactions (the binding ended)  Cancelled
//   the handler's expiry after 600 s (`resolve`)    Expired
// The lock is held only for map operations (and, in the answer commands,
// for the one-shot hand-over, which never waits); never while events are
// sent and never while a handler waits.
//
// The answer wait: 600 s on the monotonic clock from the moment it is set
// up (after the announcement); a deadline beyond the clock's range means
// no deadline. The registry's clock is injectable for tests.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "acp-client/runtime/elicitation_form.hpp"
#include "acp-client/runtime/permission_wire.hpp"
#include "acp-client/runtime/questionnaire.hpp"
#include "acp-client/runtime/runtime_event.hpp"
#include "acp-client/schema/elicitation.hpp"
#include "base/sync/oneshot.hpp"

namespace tarsk::acp {

inline constexpr std::chrono::seconds kInteractionDeadline{600};

struct PermissionAnswer {
  std::string option_id;
  std::optional<std::string> feedback;
};

struct QwenQuestionnaire {
  std::optional<base::sync::OneShotSender<ExtendedRequestPermissionResponse>> sender;
  std::vector<QwenQuestion> questions;
  std::string submit_option_id;
};

struct GrokQuestionnaire {
  std::optional<base::sync::OneShotSender<QuestionnaireAnswer>> sender;
  std::vector<GrokQuestion> questions;
  GrokAskUserMode mode = GrokAskUserMode::Default;
};

struct ElicitationForm {
  std::optional<base::sync::OneShotSender<schema::CreateElicitationResponse>> sender;
  std::vector<ElicitationQuestion> questions;
};

using QuestionnairePayload = std::variant<QwenQuestionnaire, GrokQuestionnaire, ElicitationForm>;

struct PendingInteraction {
  // Plain permission requests and plan reviews.
  std::optional<base::sync::OneShotSender<PermissionAnswer>> responder;
  // Questionnaires and forms (exactly when `responder` is absent).
  std::optional<QuestionnairePayload> questionnaire;
  std::string binding_id;
  std::vector<InteractionOption> options;
  std::optional<std::string> tool_call_id;
  EventSender events;
  InteractionKind kind = InteractionKind::Permission;
};

// Sends InteractionClosed; a closed channel logs the warning "failed to emit
// ACP interaction terminal event" (error, request_id) and drops the event.
void emit_interaction_terminal(const EventSender& events, const std::string& request_id,
                               InteractionKind kind, const std::optional<std::string>& tool_call_id,
                               InteractionCloseReason reason, const InteractionOption* selected);

class PendingInteractions {
 public:
  using Clock = std::chrono::steady_clock;

  std::string new_request_id() const;

  void insert(const std::string& request_id, PendingInteraction interaction);
  // Takes the entry out (no event).
  std::optional<PendingInteraction> remove(const std::string& request_id);
  // Runs `f` on the map under the lock.
  template <typename F>
  decltype(auto) with_lock(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(entries_);
  }

  // The expiry: takes the entry out and, when there was one, sends Expired.
  void resolve(const std::string& request_id);
  // The end of a binding: every entry of `binding_id` taken out, each
  // with its Cancelled event (after the lock is released).
  void close_session_interactions(const std::string& binding_id);

  std::size_t size();
  bool contains(const std::string& request_id);

  // The deadline of a wait set up now; none when it cannot be represented.
  std::optional<Clock::time_point> answer_deadline() const;
  // The wait of a handler for its answer: the value, TimedOut (the channel
  // is closed at once, so a later hand-over fails), Closed (the entry was
  // removed, its sender dropped) or Stopped (the connection ended).
  template <typename T>
  std::expected<T, base::sync::WaitEnd> wait_for_answer(base::sync::OneShotReceiver<T>& receiver,
                                                        std::stop_token stop) const {
    base::sync::Wait wait;
    wait.stop = std::move(stop);
    if (auto deadline = answer_deadline()) wait.deadline = *deadline;
    auto answer = receiver.recv(wait);
    if (answer || answer.error() == base::sync::WaitEnd::Closed) return answer;
    receiver.close();
    // An answer handed over while the wait was ending still counts.
    if (auto late = receiver.try_recv()) return std::move(*late);
    return answer;
  }

  // The monotonic clock the deadlines are counted on.
  void set_clock_for_testing(std::function<Clock::time_point()> now);

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, PendingInteraction> entries_;
  std::function<Clock::time_point()> now_;
};

// The registry every agent process and the answer commands share.
std::shared_ptr<PendingInteractions> pending_interactions();

}  // namespace tarsk::acp
