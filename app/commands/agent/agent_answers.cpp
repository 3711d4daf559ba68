/*
 * Carries a user's reply from a command to the thread that is blocked waiting for it. The two
 * handlers read their arguments, take the parked entry out of its registry in the shared state,
 * and send on the channel that entry holds. Both ends of a channel share one state block, whose
 * mutex guards the stored answer and the two flags telling that an end is gone. Taking the entry
 * comes before sending, so a request whose send fails is used up as well.
 */
#include "app/commands/agent/agent_answers.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

#include "core/error.hpp"

namespace tarsk::app {

// ---- one-shot answer channel

AnswerSender::~AnswerSender() {
  // A moved-from sender has no state, and one that has sent leaves its answer as the final word,
  // so neither marks the channel closed.
  if (!state_ || sent_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->sender_closed = true;
  }
  state_->wake.notify_all();
}

bool AnswerSender::send(std::string answer) {
  if (sent_) return false;
  {
    std::lock_guard lock(state_->mutex);
    // Read under the lock that the receiver's destructor takes, so true means the receiving end
    // still existed when the text was stored. It does not promise that the wait ends as Answered,
    // since a stop wins.
    if (state_->receiver_gone) return false;
    state_->answer = std::move(answer);
  }
  sent_ = true;
  state_->wake.notify_all();
  return true;
}

AnswerReceiver::~AnswerReceiver() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->receiver_gone = true;
}

AnswerWait AnswerReceiver::wait(std::stop_token cancel, std::stop_token abandon) {
  auto& state = *state_;
  // Each callback takes the mutex before notifying, so a stop between the
  // checks below and the wait is not missed. A token stopped already runs
  // its callback here, before the mutex is taken.
  auto wake = [&state] {
    std::lock_guard lock(state.mutex);
    state.wake.notify_all();
  };
  std::stop_callback on_cancel(cancel, wake);
  std::stop_callback on_abandon(abandon, wake);
  // Declared after the callbacks so that it unlocks before they are destroyed. Destroying a stop
  // callback waits for one running on another thread, and that one may need this mutex.
  std::unique_lock lock(state.mutex);
  for (;;) {
    if (cancel.stop_requested()) return {AnswerWait::Kind::Cancelled, {}};
    if (abandon.stop_requested()) return {AnswerWait::Kind::Abandoned, {}};
    // Tests for presence, not for text, so an empty string counts as an answer.
    if (state.answer) return {AnswerWait::Kind::Answered, std::move(*state.answer)};
    if (state.sender_closed) return {AnswerWait::Kind::Closed, {}};
    state.wake.wait(lock);
  }
}

AnswerChannel new_answer_channel() {
  auto state = std::make_shared<answer_channel_detail::State>();
  return {std::make_unique<AnswerSender>(state), AnswerReceiver(state)};
}

// ---- ids

std::string new_permission_request_id() { return "perm_" + core::new_uuid(); }
std::string new_ask_id() { return "ask_" + core::new_uuid(); }

// ---- answers

namespace {

constexpr std::array<std::string_view, 3> kDecisions = {"allow_once", "allow_always", "deny"};

template <typename Entry>
std::shared_ptr<Entry> take_entry(
    Guarded<std::unordered_map<std::string, std::shared_ptr<Entry>>>& registry,
    std::string_view id) {
  // Find and erase share one lock: of two racing answers, one gets the entry and the other gets
  // null.
  return registry.with([&](auto& map) -> std::shared_ptr<Entry> {
    auto found = map.find(std::string(id));
    if (found == map.end()) return nullptr;
    auto entry = std::move(found->second);
    map.erase(found);
    return entry;
  });
}

}  // namespace

std::expected<void, std::string> approve_agent_permission(AppState& state,
                                                          std::string_view tool_use_id,
                                                          std::string_view decision) {
  // Checked before the entry is taken, because taking can't be undone: a misspelt decision leaves
  // the request open for another try. The match is exact, so "Allow_once" is refused.
  if (std::find(kDecisions.begin(), kDecisions.end(), decision) == kDecisions.end()) {
    return std::unexpected(fmt::format("Invalid decision: {}", decision));
  }
  auto entry = take_entry(state.pending_agent_permissions, tool_use_id);
  if (!entry) {
    return std::unexpected(
        fmt::format("No pending permission request for tool_use_id: {}", tool_use_id));
  }
  if (!entry->sender->send(std::string(decision))) {
    return std::unexpected(std::string("Permission channel closed"));
  }
  return {};
}

std::expected<void, std::string> respond_agent_ask(AppState& state, std::string_view ask_id,
                                                   std::string answer) {
  auto entry = take_entry(state.pending_agent_asks, ask_id);
  if (!entry) return std::unexpected(fmt::format("No pending ask request for ask_id: {}", ask_id));
  if (!entry->sender->send(std::move(answer))) {
    return std::unexpected(std::string("Ask user channel closed"));
  }
  return {};
}

namespace {

CommandResult agent_approve(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  // The value is dropped, but the key must still be present for the command to go on.
  TRY(ctx.string("conversationId"));
  auto tool_use_id = TRY(ctx.string("toolUseId"));
  auto decision = TRY(ctx.string("decision"));
  if (auto sent = approve_agent_permission(*state, tool_use_id, decision); !sent) {
    return std::unexpected(CommandError(std::move(sent).error()));
  }
  return CommandOutput();
}

CommandResult agent_respond_ask(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  auto ask_id = TRY(ctx.string("askId"));
  auto answer = TRY(ctx.string("answer"));
  if (auto sent = respond_agent_ask(*state, ask_id, std::move(answer)); !sent) {
    return std::unexpected(CommandError(std::move(sent).error()));
  }
  return CommandOutput();
}

}  // namespace

std::vector<CommandSpec> agent_answer_commands() {
  return {task_command("agent_approve", agent_approve),
          task_command("agent_respond_ask", agent_respond_ask)};
}

}  // namespace tarsk::app
