/*
 * Keeps two maps in AppState, one of conversation runs and one of active streams, and reaches both
 * through their with call. begin_conversation_run and register_active_stream each refuse a
 * conflicting entry or return a move-only style owner that removes its entry when it is finished,
 * released or destroyed. Changes to a run must name its run id, so a late caller from a replaced
 * run changes nothing, and each accepted change raises the revision. Cancelling a stream only
 * raises its shared flag; the entry stays until its owner removes it. The commands at the end
 * expose cancelling, one snapshot and the list of active runs.
 */
#include "app/commands/turns/conversation_runs.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "base/log.hpp"
#include "platform/event_sink.hpp"

namespace tarsk::app {
namespace {

constexpr std::string_view kConversationRunsLogTarget = "tarsk_lib::commands::conversations";

// An absent value becomes JSON null, so the key is still present in the object.
Json optional_text(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json();
}

}  // namespace

std::string_view conversation_run_mode_text(ConversationRunMode mode) {
  switch (mode) {
    case ConversationRunMode::chat:
      return "chat";
    case ConversationRunMode::agent:
      return "agent";
    case ConversationRunMode::multi_model:
      return "multi-model";
  }
  // Reached only by a value outside the enumerators. With no default label, compilers that warn
  // about unhandled enumerators can point out a new mode.
  return "chat";
}

std::string_view conversation_run_phase_text(ConversationRunPhase phase) {
  switch (phase) {
    case ConversationRunPhase::preparing:
      return "preparing";
    case ConversationRunPhase::streaming:
      return "streaming";
    case ConversationRunPhase::stopping:
      return "stopping";
    case ConversationRunPhase::complete:
      return "complete";
    case ConversationRunPhase::error:
      return "error";
    case ConversationRunPhase::cancelled:
      return "cancelled";
  }
  return "preparing";
}

// Decides whether a conversation is busy and whether a run still accepts changes. An entry in
// complete, error or cancelled may stay in the map without blocking the next run.
bool is_active_phase(ConversationRunPhase phase) {
  return phase == ConversationRunPhase::preparing || phase == ConversationRunPhase::streaming ||
         phase == ConversationRunPhase::stopping;
}

Json active_run_entry_to_json(const ActiveRunEntry& entry) {
  Json out = Json::object();
  out["conversationId"] = entry.conversation_id;
  out["runId"] = entry.run_id;
  out["streamId"] = optional_text(entry.stream_id);
  out["messageId"] = optional_text(entry.message_id);
  out["mode"] = conversation_run_mode_text(entry.mode);
  out["phase"] = conversation_run_phase_text(entry.phase);
  out["revision"] = entry.revision;
  out["content"] = entry.content;
  out["thinking"] = optional_text(entry.thinking);
  out["pendingPermission"] = entry.pending_permission.get();
  out["pendingAsk"] = entry.pending_ask.get();
  return out;
}

Json conversation_run_update_json(std::string_view conversation_id,
                                  const std::optional<ActiveRunEntry>& entry) {
  Json out = Json::object();
  out["conversationId"] = conversation_id;
  // Live entries start at revision 1, so 0 goes with a null snapshot and tells the receiver that
  // no run is present.
  out["revision"] = entry ? entry->revision : std::uint64_t{0};
  out["snapshot"] = entry ? active_run_entry_to_json(*entry) : Json();
  return out;
}

// ---- run guard

ConversationRunGuard::ConversationRunGuard(AppStatePtr state, std::string conversation_id,
                                           std::string run_id)
    : state_(std::move(state)),
      conversation_id_(std::move(conversation_id)),
      run_id_(std::move(run_id)),
      finished_(false) {}

ConversationRunGuard::ConversationRunGuard(ConversationRunGuard&& other) noexcept
    : state_(std::move(other.state_)),
      conversation_id_(std::move(other.conversation_id_)),
      run_id_(std::move(other.run_id_)),
      events_(other.events_),
      finished_(other.finished_) {
  // Leaves one guard responsible for the run, so destroying the source does not end it.
  other.finished_ = true;
}

ConversationRunGuard& ConversationRunGuard::operator=(ConversationRunGuard&& other) noexcept {
  if (this != &other) {
    // Ends the run held so far before its ids are overwritten; otherwise its entry would stay and
    // keep the conversation busy. The self-assignment test above keeps this from ending the
    // guard's own run.
    finish();
    state_ = std::move(other.state_);
    conversation_id_ = std::move(other.conversation_id_);
    run_id_ = std::move(other.run_id_);
    events_ = other.events_;
    finished_ = other.finished_;
    other.finished_ = true;
  }
  return *this;
}

// Covers early returns and exceptions: a run whose guard goes out of scope is removed even if
// nobody called finish.
ConversationRunGuard::~ConversationRunGuard() { finish(); }

// Returns true only when this call removed the entry. The flag is set before the work, so a second
// call, such as the destructor's after an explicit finish, does nothing.
bool ConversationRunGuard::finish() {
  if (finished_) return false;
  finished_ = true;
  if (!state_) return false;
  const bool removed = end_conversation_run(*state_, conversation_id_, run_id_);
  // Removal comes first, so a listener that asks for the run on this event does not find the ended
  // one. If a newer run has replaced the entry, nothing was removed and no false end is announced.
  if (removed && events_ != nullptr) {
    events_->emit(kConversationRunUpdatedEvent,
                  conversation_run_update_json(conversation_id_, std::nullopt));
  }
  return removed;
}

std::expected<ConversationRunGuard, std::string> begin_conversation_run(
    const AppStatePtr& state, std::string_view conversation_id, std::string_view run_id,
    std::optional<std::string> stream_id, ConversationRunMode mode) {
  // The busy check and the insert share one with call; split in two, another run could begin
  // between them.
  const bool begun = state->conversation_runs.with([&](auto& runs) {
    const auto found = runs.find(std::string(conversation_id));
    std::uint64_t revision = 1;
    if (found != runs.end() && found->second) {
      if (is_active_phase(found->second->phase)) return false;
      // Replacing a finished entry continues its count, so revision 7 is followed by 8 and the new
      // run does not look older. Once the entry has been erased, counting starts at 1 again.
      revision = found->second->revision + 1;
    }
    auto entry = std::make_shared<ActiveRunEntry>();
    entry->conversation_id = std::string(conversation_id);
    entry->run_id = std::string(run_id);
    entry->stream_id = std::move(stream_id);
    entry->mode = mode;
    entry->phase = ConversationRunPhase::preparing;
    entry->revision = revision;
    runs[std::string(conversation_id)] = std::move(entry);
    return true;
  });
  if (!begun) return std::unexpected(std::string(kConversationBusyText));
  return ConversationRunGuard(state, std::string(conversation_id), std::string(run_id));
}

bool end_conversation_run(AppState& state, std::string_view conversation_id,
                          std::string_view run_id) {
  return state.conversation_runs.with([&](auto& runs) {
    const auto found = runs.find(std::string(conversation_id));
    // The run id must match, so the guard of an earlier run cannot erase a later run of the same
    // conversation.
    if (found == runs.end() || !found->second || found->second->run_id != run_id) return false;
    runs.erase(found);
    return true;
  });
}

std::optional<ActiveRunEntry> get_conversation_run(AppState& state,
                                                   std::string_view conversation_id) {
  return state.conversation_runs.with([&](auto& runs) -> std::optional<ActiveRunEntry> {
    const auto found = runs.find(std::string(conversation_id));
    if (found == runs.end() || !found->second) return std::nullopt;
    // Hands out a copy, so the caller can read the entry after the with call has ended.
    return *found->second;
  });
}

void update_streaming_run(AppState& state, std::string_view conversation_id,
                          std::string_view stream_id, std::string_view message_id,
                          std::string_view text, RunContent how) {
  state.conversation_runs.with([&](auto& runs) {
    const auto found = runs.find(std::string(conversation_id));
    if (found == runs.end() || !found->second || !is_active_phase(found->second->phase) ||
        found->second->run_id != stream_id) {
      return;
    }
    ActiveRunEntry& entry = *found->second;
    entry.phase = ConversationRunPhase::streaming;
    if (entry.message_id != message_id) entry.message_id.emplace(message_id);
    // Replace takes the whole text so far, append only the new part: with "Hel" stored, replacing
    // with "Hello" and appending "lo" both give "Hello".
    if (how == RunContent::replace) {
      entry.content.assign(text);
    } else {
      entry.content.append(text);
    }
    entry.revision += 1;
  });
}

std::optional<ActiveRunEntry> change_conversation_run(
    AppState& state, std::string_view conversation_id, std::string_view run_id,
    const std::function<bool(ActiveRunEntry&)>& change) {
  return state.conversation_runs.with([&](auto& runs) -> std::optional<ActiveRunEntry> {
    const auto found = runs.find(std::string(conversation_id));
    // change is tested last, so it runs only on an active entry with the right run id, and inside
    // the with call. Returning false skips the revision step but undoes no edits, so it should
    // decide before it modifies the entry.
    if (found == runs.end() || !found->second || !is_active_phase(found->second->phase) ||
        found->second->run_id != run_id || !change(*found->second)) {
      return std::nullopt;
    }
    found->second->revision += 1;
    // The copy carries the raised revision and can be passed straight to
    // emit_conversation_run_updated.
    return *found->second;
  });
}

void emit_conversation_run_updated(const AppHandle& app, std::string_view conversation_id,
                                   const std::optional<ActiveRunEntry>& entry) {
  if (app.events == nullptr) return;
  app.events->emit(kConversationRunUpdatedEvent,
                   conversation_run_update_json(conversation_id, entry));
}

void announce_conversation_run(const AppHandle& app, AppState& state, ConversationRunGuard& guard) {
  // The current snapshot goes out before the guard is given the sink, so the start is reported
  // ahead of the end.
  emit_conversation_run_updated(app, guard.conversation_id(),
                                get_conversation_run(state, guard.conversation_id()));
  guard.announce_end(app.events);
}

void finish_conversation_run_and_notify(const AppHandle& app, ConversationRunGuard& guard) {
  // Without a conversation id there is no run to look up, so this path sends no event and does not
  // call finish.
  if (guard.conversation_id().empty()) {
    guard.mark_finished();
    return;
  }
  // Must precede finish, which emits the end only if the guard has a sink.
  guard.announce_end(app.events);
  guard.finish();
}

// ---- stream registrations

ActiveStreamRegistration::ActiveStreamRegistration(AppStatePtr state, std::string stream_id,
                                                   CancelFlag cancel)
    : state_(std::move(state)),
      stream_id_(std::move(stream_id)),
      cancel_(std::move(cancel)),
      released_(false) {}

ActiveStreamRegistration::ActiveStreamRegistration(ActiveStreamRegistration&& other) noexcept
    : state_(std::move(other.state_)),
      stream_id_(std::move(other.stream_id_)),
      cancel_(std::move(other.cancel_)),
      released_(other.released_) {
  other.released_ = true;
}

ActiveStreamRegistration& ActiveStreamRegistration::operator=(
    ActiveStreamRegistration&& other) noexcept {
  if (this != &other) {
    // Drops the stream held so far as the destructor would. This has to happen before the moves
    // below, because remove_entry finds the entry by the old stream id and flag.
    if (!released_) {
      released_ = true;
      if (cancel_) cancel_->store(true);
      remove_entry();
    }
    state_ = std::move(other.state_);
    stream_id_ = std::move(other.stream_id_);
    cancel_ = std::move(other.cancel_);
    released_ = other.released_;
    other.released_ = true;
  }
  return *this;
}

// Destruction without release counts as abandoning the stream: the flag is raised, so whoever
// shares it sees the cancellation. A stream that ended normally calls release first.
ActiveStreamRegistration::~ActiveStreamRegistration() {
  if (released_) return;
  released_ = true;
  if (cancel_) cancel_->store(true);
  remove_entry();
}

void ActiveStreamRegistration::remove_entry() {
  if (!state_) return;
  state_->active_streams.with([&](auto& streams) {
    const auto found = streams.find(stream_id_);
    // Only our own entry: the flag tells it apart from anything else.
    if (found != streams.end() && found->second.cancel == cancel_) streams.erase(found);
  });
}

// Removes the entry without raising the flag. Returns true only for the call that did the release.
bool ActiveStreamRegistration::release() {
  if (released_) return false;
  released_ = true;
  remove_entry();
  return true;
}

std::expected<ActiveStreamRegistration, std::string> register_active_stream(
    const AppStatePtr& state, std::string_view conversation_id, std::string_view stream_id,
    CancelFlag cancel, bool stream_beside) {
  std::optional<std::string> refusal =
      state->active_streams.with([&](auto& streams) -> std::optional<std::string> {
        // A repeated stream id is refused even with stream_beside. If a conversation already has
        // stream s1, adding s2 is busy without stream_beside and accepted with it, while s1 again
        // fails either way.
        if (streams.contains(std::string(stream_id))) {
          return fmt::format("Stream {} is already active", stream_id);
        }
        if (!stream_beside) {
          // The map is keyed by stream id, so finding a conversation's streams takes a full scan.
          for (const auto& [id, stream] : streams) {
            if (stream.conversation_id == conversation_id) {
              return std::string(kConversationBusyText);
            }
          }
        }
        // The map gets a copy of the flag and the registration the original, so both refer to one
        // flag. That link lets a cancel reach the stream and lets remove_entry recognise its own
        // entry. The flag must not be null, since cancel_conversation_streams stores through it
        // directly.
        streams.emplace(std::string(stream_id), ActiveStream{std::string(conversation_id), cancel});
        return std::nullopt;
      });
  if (refusal) return std::unexpected(std::move(*refusal));
  return ActiveStreamRegistration(state, std::string(stream_id), std::move(cancel));
}

std::size_t cancel_conversation_streams(AppState& state, std::string_view conversation_id,
                                        const std::optional<std::string>& stream_id) {
  return state.active_streams.with([&](auto& streams) {
    std::size_t raised = 0;
    if (stream_id) {
      const auto found = streams.find(*stream_id);
      // A stream id that belongs to another conversation is not cancelled and counts as 0.
      if (found != streams.end() && found->second.conversation_id == conversation_id) {
        found->second.cancel->store(true);
        raised = 1;
      }
      return raised;
    }
    // Without a stream id, every stream of the conversation is flagged. Entries remain, so
    // repeating the call before they are removed counts them again.
    for (auto& [id, stream] : streams) {
      if (stream.conversation_id == conversation_id) {
        stream.cancel->store(true);
        ++raised;
      }
    }
    return raised;
  });
}

namespace {

CommandResult cancel_stream(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const std::string conversation_id = TRY(ctx.string("conversationId"));
  const std::optional<std::string> stream_id = TRY(ctx.optional_string("streamId"));
  const std::size_t raised = cancel_conversation_streams(*state, conversation_id, stream_id);
  // Zero matches is answered as an error, so the caller can tell a late or mistaken request from
  // an accepted one.
  if (raised == 0) {
    return std::unexpected(CommandError(fmt::format(
        "No active stream matched the cancellation request for conversation {}", conversation_id)));
  }
  base::log::info(kConversationRunsLogTarget,
                  "[cancel_stream] Cancel requested for conversation {} ({} stream(s))",
                  conversation_id, raised);
  return Json();
}

CommandResult get_conversation_run_snapshot(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const std::string conversation_id = TRY(ctx.string("conversationId"));
  const auto entry = get_conversation_run(*state, conversation_id);
  // Finished phases are returned too while their entry exists; null means there is no entry.
  return entry ? active_run_entry_to_json(*entry) : Json();
}

CommandResult list_active_conversation_runs(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  // Entries are copied inside the with call and turned into JSON afterwards, which keeps the time
  // spent in the map short.
  const auto entries = state->conversation_runs.with([](auto& runs) {
    std::vector<ActiveRunEntry> out;
    for (const auto& [id, entry] : runs) {
      if (entry && is_active_phase(entry->phase)) out.push_back(*entry);
    }
    return out;
  });
  Json out = Json::array();
  for (const auto& entry : entries) out.push_back(active_run_entry_to_json(entry));
  return out;
}

}  // namespace

// The handlers are local to this namespace block, so these specs are the way they are reached; the
// strings are the names they are registered under.
std::vector<CommandSpec> conversation_run_commands() {
  return {
      task_command("cancel_stream", cancel_stream),
      task_command("get_conversation_run_snapshot", get_conversation_run_snapshot),
      task_command("list_active_conversation_runs", list_active_conversation_runs),
  };
}

}  // namespace tarsk::app
