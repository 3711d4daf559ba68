#pragma once

// The two registries that keep one running reply per conversation.
//
// The conversation run registry (`AppState::conversation_runs`) holds one
// `ActiveRunEntry` per conversation: who owns the conversation's run, its
// phase and the reply text so far. `begin_conversation_run` is the busy
// check of every reply; the returned guard removes the entry once, and only
// while the entry still carries the guard's run id, so an older run never
// removes a newer one.
//
// The active-stream registry (`AppState::active_streams`) maps a stream id to
// its conversation and cancel flag. `register_active_stream` is the second
// busy check of a chat reply; `cancel_stream` raises flags through it. A
// registration is released once; one dropped unreleased raises its flag (so
// a reply still running stops) and removes its entry.
//
//   auto run = TRY(begin_conversation_run(state, conversation_id, stream_id, stream_id,
//                                         ConversationRunMode::chat));
//   auto stream = TRY(register_active_stream(state, conversation_id, stream_id, cancel, false));
//   announce_conversation_run(app, *state, run);
//
// A run the interface has been told of (an announced guard) is announced
// again when it is removed, however it ends: by `finish`, or by dropping the
// guard when a step before the stream fails.
//
// Both locks are held for one lookup or change only; callers take the run
// registry first, the stream registry second, and never hold both.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/dispatch/app_handle.hpp"
#include "app/dispatch/dispatcher.hpp"
#include "app/state/app_state.hpp"
#include "base/json/value.hpp"

namespace tarsk::app {

inline constexpr std::string_view kConversationBusyText =
    "当前会话已有回复正在生成，请等待完成或停止后再发送";
inline constexpr std::string_view kConversationRunUpdatedEvent = "conversation-run-updated";

enum class ConversationRunMode { chat, agent, multi_model };
enum class ConversationRunPhase { preparing, streaming, stopping, complete, error, cancelled };

std::string_view conversation_run_mode_text(ConversationRunMode mode);
std::string_view conversation_run_phase_text(ConversationRunPhase phase);
// preparing, streaming and stopping.
bool is_active_phase(ConversationRunPhase phase);

struct ActiveRunEntry {
  std::string conversation_id;
  std::string run_id;
  std::optional<std::string> stream_id;
  std::optional<std::string> message_id;
  ConversationRunMode mode = ConversationRunMode::chat;
  ConversationRunPhase phase = ConversationRunPhase::preparing;
  std::uint64_t revision = 1;
  std::string content;
  std::optional<std::string> thinking;
  base::json::JsonBox pending_permission;  // null when none
  base::json::JsonBox pending_ask;         // null when none

  bool operator==(const ActiveRunEntry&) const = default;
};

// The eleven camelCase keys in record order, every one present.
nlohmann::ordered_json active_run_entry_to_json(const ActiveRunEntry& entry);
// {conversationId, revision, snapshot}: revision 0 with a null snapshot.
nlohmann::ordered_json conversation_run_update_json(std::string_view conversation_id,
                                                    const std::optional<ActiveRunEntry>& entry);

// Ends its run once (finish, or when dropped, silently).
class ConversationRunGuard {
 public:
  ConversationRunGuard() = default;
  ConversationRunGuard(AppStatePtr state, std::string conversation_id, std::string run_id);
  ConversationRunGuard(ConversationRunGuard&& other) noexcept;
  ConversationRunGuard& operator=(ConversationRunGuard&& other) noexcept;
  ConversationRunGuard(const ConversationRunGuard&) = delete;
  ConversationRunGuard& operator=(const ConversationRunGuard&) = delete;
  ~ConversationRunGuard();

  // True when this call removed the conversation's entry. The guard counts
  // as ended from the first call on, whatever it returned. An announced
  // guard that removed the entry sends `conversation-run-updated` without a
  // run (revision 0, snapshot null); dropping the guard does the same.
  bool finish();
  // From now on, removing the entry is announced on `events` (which must
  // outlive the guard; null: silent).
  void announce_end(platform::EventSink* events) { events_ = events; }
  // Ends the guard's duty without touching the registry (the owner removes
  // the entry later with end_conversation_run).
  void mark_finished() { finished_ = true; }
  bool finished() const { return finished_; }
  const std::string& conversation_id() const { return conversation_id_; }
  const std::string& run_id() const { return run_id_; }

 private:
  AppStatePtr state_;
  std::string conversation_id_;
  std::string run_id_;
  platform::EventSink* events_ = nullptr;
  bool finished_ = true;
};

// Refuses a conversation whose entry is in an active phase with
// kConversationBusyText; otherwise inserts a new preparing entry (revision:
// the finished entry's plus one, else 1).
std::expected<ConversationRunGuard, std::string> begin_conversation_run(
    const AppStatePtr& state, std::string_view conversation_id, std::string_view run_id,
    std::optional<std::string> stream_id, ConversationRunMode mode);
// Removes the entry only when it carries `run_id`; true when it did.
bool end_conversation_run(AppState& state, std::string_view conversation_id,
                          std::string_view run_id);
// A copy of the conversation's entry, whatever its phase.
std::optional<ActiveRunEntry> get_conversation_run(AppState& state,
                                                   std::string_view conversation_id);
// The update of a reply's entry as its text arrives (a chat reply's stream
// consumption, an agent run's transcript): only when the conversation's run
// id equals `stream_id` (the run's id), the phase becomes streaming, the
// message id is set, the content becomes `text` (replace) or has `text`
// added at its end (append: a long reply is not copied whole for every
// piece), and the revision grows by one. No event.
enum class RunContent { replace, append };
void update_streaming_run(AppState& state, std::string_view conversation_id,
                          std::string_view stream_id, std::string_view message_id,
                          std::string_view text, RunContent how = RunContent::replace);

// Any run's change to its entry: only when the conversation's run id is
// `run_id` and the run is active, `change` edits the entry; when it says it
// changed something the revision grows by one. Returns the entry as it then
// stands (none when it did not change), for the caller to announce.
std::optional<ActiveRunEntry> change_conversation_run(
    AppState& state, std::string_view conversation_id, std::string_view run_id,
    const std::function<bool(ActiveRunEntry&)>& change);

void emit_conversation_run_updated(const AppHandle& app, std::string_view conversation_id,
                                   const std::optional<ActiveRunEntry>& entry);
// Announces the run `guard` began (its entry as it stands) and makes the
// guard announce the entry's removal.
void announce_conversation_run(const AppHandle& app, AppState& state, ConversationRunGuard& guard);
// Finishes the guard; when that removed the entry, announces the
// conversation without a run.
void finish_conversation_run_and_notify(const AppHandle& app, ConversationRunGuard& guard);

// A stream id in the active-stream registry, released once.
class ActiveStreamRegistration {
 public:
  ActiveStreamRegistration() = default;
  ActiveStreamRegistration(AppStatePtr state, std::string stream_id, CancelFlag cancel);
  ActiveStreamRegistration(ActiveStreamRegistration&& other) noexcept;
  ActiveStreamRegistration& operator=(ActiveStreamRegistration&& other) noexcept;
  ActiveStreamRegistration(const ActiveStreamRegistration&) = delete;
  ActiveStreamRegistration& operator=(const ActiveStreamRegistration&) = delete;
  // An unreleased registration raises its cancel flag and removes its entry.
  ~ActiveStreamRegistration();

  // Removes the stream id; true when this call released it, false when it
  // had been released already. The cancel flag is not changed.
  bool release();
  bool released() const { return released_; }
  const std::string& stream_id() const { return stream_id_; }
  const CancelFlag& cancel_flag() const { return cancel_; }

 private:
  void remove_entry();
  AppStatePtr state_;
  std::string stream_id_;
  CancelFlag cancel_;
  bool released_ = true;
};

// Refuses, with kConversationBusyText, a conversation that already has a
// stream (unless `stream_beside`), and refuses a stream id that is already
// registered ("Stream {id} is already active"), so that a running reply's
// flag can never be replaced.
std::expected<ActiveStreamRegistration, std::string> register_active_stream(
    const AppStatePtr& state, std::string_view conversation_id, std::string_view stream_id,
    CancelFlag cancel, bool stream_beside);

// Raises the flags of the conversation's streams (with a stream id: only
// that stream, and only when it belongs to the conversation). Returns how
// many flags were raised.
std::size_t cancel_conversation_streams(AppState& state, std::string_view conversation_id,
                                        const std::optional<std::string>& stream_id);

// cancel_stream, get_conversation_run_snapshot, list_active_conversation_runs.
std::vector<CommandSpec> conversation_run_commands();

}  // namespace tarsk::app
