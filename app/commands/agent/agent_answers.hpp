#pragma once

// How an agent run waits for the user: a one-shot answer channel parked in
// a registry of the shared state, and the two commands that answer it.
//
//   agent_approve      {conversationId, toolUseId, decision}  → null
//   agent_respond_ask  {askId, answer}                         → null
//
// A waiting call registers the sending end under its id before it tells the
// interface, so an answer sent at once finds it. An answer takes the entry
// out (under the registry's lock, for that one removal) and then sends on
// it, so every request is answered at most once. The conversation id of
// `agent_approve` is not part of the look-up.
//
// `PendingAnswer` is owned by the wait: when the wait ends without an
// answer (the run was cancelled, the engine gave up on the call, or the
// waiting thread unwinds) it removes its registry entry, so no entry
// outlives the call that parked it.

#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/dispatch/dispatcher.hpp"
#include "app/state/app_state.hpp"

namespace tarsk::app {

std::vector<CommandSpec> agent_answer_commands();

// ---- one-shot answer channel

namespace answer_channel_detail {
struct State {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::optional<std::string> answer;
  bool sender_closed = false;
  bool receiver_gone = false;
};
}  // namespace answer_channel_detail

// The sending end. Dropping it unsent closes the channel.
class AnswerSender {
 public:
  explicit AnswerSender(std::shared_ptr<answer_channel_detail::State> state)
      : state_(std::move(state)) {}
  AnswerSender(AnswerSender&&) = default;
  AnswerSender& operator=(AnswerSender&&) = delete;
  AnswerSender(const AnswerSender&) = delete;
  ~AnswerSender();
  // Delivers the answer; false when the receiving end is gone (or an answer
  // was sent already). Never blocks.
  bool send(std::string answer);

 private:
  std::shared_ptr<answer_channel_detail::State> state_;
  bool sent_ = false;
};

// How a wait ended. Cancelled: `cancel` was requested; Abandoned: `abandon`
// was requested. When several are ready at once, a stop wins over an answer
// and cancellation over abandonment.
struct AnswerWait {
  enum class Kind { Answered, Closed, Cancelled, Abandoned };
  Kind kind = Kind::Closed;
  std::string answer;
};

// The receiving end. Dropping it makes later sends fail.
class AnswerReceiver {
 public:
  explicit AnswerReceiver(std::shared_ptr<answer_channel_detail::State> state)
      : state_(std::move(state)) {}
  AnswerReceiver(AnswerReceiver&&) = default;
  AnswerReceiver& operator=(AnswerReceiver&&) = delete;
  AnswerReceiver(const AnswerReceiver&) = delete;
  ~AnswerReceiver();
  // Waits with no time limit for the answer, the sender's closing, or a stop
  // of either token.
  AnswerWait wait(std::stop_token cancel, std::stop_token abandon);

 private:
  std::shared_ptr<answer_channel_detail::State> state_;
};

struct AnswerChannel {
  std::unique_ptr<AnswerSender> sender;
  AnswerReceiver receiver;
};
AnswerChannel new_answer_channel();

// ---- registry entries

struct PendingAgentPermission {
  std::unique_ptr<AnswerSender> sender;
};
struct PendingAgentAsk {
  std::unique_ptr<AnswerSender> sender;
};

using PendingPermissions =
    Guarded<std::unordered_map<std::string, std::shared_ptr<PendingAgentPermission>>>;
using PendingAsks = Guarded<std::unordered_map<std::string, std::shared_ptr<PendingAgentAsk>>>;

// One parked wait: registers a new channel's sending end under `id` and
// keeps the receiving end. Destruction removes the entry when it is still
// there (an answer has taken it out already), dropping the sender.
template <typename Entry>
class PendingAnswer {
 public:
  using Registry = Guarded<std::unordered_map<std::string, std::shared_ptr<Entry>>>;

  // `state` keeps the registry alive for as long as the wait.
  PendingAnswer(std::shared_ptr<AppState> state, Registry& registry, std::string id)
      : state_(std::move(state)), registry_(registry), id_(std::move(id)) {
    auto channel = new_answer_channel();
    auto entry = std::make_shared<Entry>();
    entry->sender = std::move(channel.sender);
    receiver_.emplace(std::move(channel.receiver));
    registry_.with([&](auto& map) { map[id_] = std::move(entry); });
  }
  PendingAnswer(const PendingAnswer&) = delete;
  PendingAnswer& operator=(const PendingAnswer&) = delete;
  ~PendingAnswer() {
    registry_.with([&](auto& map) { map.erase(id_); });
  }

  const std::string& id() const { return id_; }
  // A stop takes the entry out at once, on the thread that asks for it: once
  // a run's cancellation has been asked for (and before its end is
  // announced), an answer to its question is refused as unknown.
  AnswerWait wait(std::stop_token cancel, std::stop_token abandon) {
    auto drop = [this] { registry_.with([&](auto& map) { map.erase(id_); }); };
    std::stop_callback drop_on_cancel(cancel, drop);
    std::stop_callback drop_on_abandon(abandon, drop);
    return receiver_->wait(std::move(cancel), std::move(abandon));
  }

 private:
  std::shared_ptr<AppState> state_;
  Registry& registry_;
  std::string id_;
  std::optional<AnswerReceiver> receiver_;
};

// "perm_" / "ask_" followed by a new record id.
std::string new_permission_request_id();
std::string new_ask_id();

// The answers, as the commands give them (null or the error text).
std::expected<void, std::string> approve_agent_permission(AppState& state,
                                                          std::string_view tool_use_id,
                                                          std::string_view decision);
std::expected<void, std::string> respond_agent_ask(AppState& state, std::string_view ask_id,
                                                   std::string answer);

}  // namespace tarsk::app
