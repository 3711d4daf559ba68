/*
 * Keeps at most one entry per conversation in a shared map, so that a cancel command can reach the
 * stop source of a run going on elsewhere. Registering, cancelling and removing each work on the
 * map inside `with`, and a guard held by the run's owner does the removal. Run ids are compared
 * before an entry is removed, because a newer run may have taken the slot.
 */
#include "app/commands/agent/agent_runs.hpp"

#include <nlohmann/json.hpp>

#include "base/unicode.hpp"
#include "core/repo/agent/agent_session_repo.hpp"
#include "platform/worker_pool.hpp"

namespace tarsk::app {

void register_agent_run(ActiveAgentRuns& runs, std::string_view conversation_id,
                        std::string_view run_id, const std::stop_source& cancel) {
  ActiveAgentRun entry{std::string(run_id), cancel};
  // The replaced entry is dropped outside the lock.
  std::optional<ActiveAgentRun> replaced;
  runs.with([&](auto& map) {
    // `entry` is passed as an lvalue, so it is still whole for the exchange below when the key
    // already exists.
    auto [it, inserted] = map.try_emplace(std::string(conversation_id), entry);
    if (!inserted) replaced = std::exchange(it->second, std::move(entry));
  });
}

bool remove_agent_run(ActiveAgentRuns& runs, std::string_view conversation_id,
                      std::string_view run_id) {
  // Declared outside the callback so that the entry is destroyed after `with` has returned.
  std::optional<ActiveAgentRun> removed;
  runs.with([&](auto& map) {
    auto it = map.find(std::string(conversation_id));
    if (it == map.end() || it->second.run_id != run_id) return;
    removed = std::move(it->second);
    map.erase(it);
  });
  return removed.has_value();
}

bool cancel_agent_run(ActiveAgentRuns& runs, std::string_view conversation_id,
                      const std::optional<std::string>& stream_id) {
  // An absent id and a blank one both become an empty view, which matches whichever run is
  // registered.
  std::string_view wanted = stream_id ? base::unicode::trim_white_space(*stream_id) : "";
  return runs.with([&](auto& map) {
    auto it = map.find(std::string(conversation_id));
    if (it == map.end()) return false;
    if (!wanted.empty() && it->second.run_id != wanted) return false;
    // Copies of a stop source share one state, so this reaches the tokens of the source the run
    // registered. Asking again changes nothing and still returns true.
    it->second.cancel.request_stop();
    return true;
  });
}

AgentRunGuard::AgentRunGuard(const AppHandle& app, std::shared_ptr<ActiveAgentRuns> runs,
                             std::string conversation_id, std::string run_id)
    : workers_(app.workers),
      runs_(std::move(runs)),
      conversation_id_(std::move(conversation_id)),
      run_id_(std::move(run_id)) {}

AgentRunGuard::AgentRunGuard(AgentRunGuard&& other) noexcept
    : workers_(other.workers_),
      runs_(std::move(other.runs_)),
      conversation_id_(std::move(other.conversation_id_)),
      run_id_(std::move(other.run_id_)) {
  // A null `runs_` marks a guard with nothing to release, so the source's destructor does no
  // removal.
  other.runs_.reset();
}

AgentRunGuard& AgentRunGuard::operator=(AgentRunGuard&& other) noexcept {
  if (this != &other) {
    // Must come before the fields are overwritten, or the ids of the old entry would be lost and
    // it would stay in the registry.
    release();
    workers_ = other.workers_;
    runs_ = std::move(other.runs_);
    other.runs_.reset();
    conversation_id_ = std::move(other.conversation_id_);
    run_id_ = std::move(other.run_id_);
  }
  return *this;
}

AgentRunGuard::~AgentRunGuard() { release(); }

void AgentRunGuard::release() {
  // Emptied first, so a second release, the destructor's included, does nothing.
  auto runs = std::exchange(runs_, nullptr);
  if (!runs) return;
  // Holds the registry and copies of the ids itself, because the task may run after the guard is
  // gone.
  auto remove = [runs, conversation_id = conversation_id_, run_id = run_id_] {
    remove_agent_run(*runs, conversation_id, run_id);
  };
  if (workers_ && workers_->spawn(remove)) return;
  remove();
}

namespace {

CommandResult agent_cancel(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  auto conversation_id = TRY(ctx.string("conversationId"));
  auto stream_id = TRY(ctx.optional_string("streamId"));
  auto conn = TRY(state->db.acquire());
  auto session = TRY(core::find_agent_session(*conn, conversation_id));
  if (!session) return std::unexpected(CommandError(std::string(kAgentSessionNotFoundText)));
  // A missing entry and a stream id that does not match give the same text.
  if (!cancel_agent_run(*state->active_agent_runs, conversation_id, stream_id))
    return std::unexpected(CommandError(std::string(kNoMatchingAgentRunText)));
  return CommandOutput();
}

}  // namespace

std::vector<CommandSpec> agent_run_commands() {
  return {task_command("agent_cancel", agent_cancel)};
}

}  // namespace tarsk::app
