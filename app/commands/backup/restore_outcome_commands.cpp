/*
 * Gives the interface the last restore's outcome by two routes that share one JSON form: a command
 * reading the registered record, and an event sent to the app's sink. The command works on a copy
 * taken under the lock, so a replacement meanwhile can't change what it is writing.
 */
#include "app/commands/backup/restore_outcome_commands.hpp"

#include <nlohmann/json.hpp>

#include "base/json/parse.hpp"
#include "platform/event_sink.hpp"

namespace tarsk::app {
namespace {

CommandResult get_restore_outcome(CommandContext& ctx) {
  auto last = managed<LastRestoreOutcome>(ctx.app());
  if (!last) return CommandOutput();
  const auto record = last->get();
  if (!record) return CommandOutput();
  return CommandOutput::json_text(core::pending_restore::restore_outcome_json(*record));
}

}  // namespace

std::optional<core::pending_restore::RestoreOutcomeRecord> LastRestoreOutcome::get() const {
  std::lock_guard lock(mutex_);
  return record;
}

bool LastRestoreOutcome::replace_with_kept(
    const core::pending_restore::RestoreOutcomeRecord& found) {
  std::lock_guard lock(mutex_);
  // The stored record must be an applied one of the same restore. It then gives way only if `kept`
  // differs or `found` names a backup id it lacks, so repeating the same call returns false.
  if (!record || !record->applied || record->restore_id != found.restore_id ||
      (record->kept == found.kept &&
       (record->before_restore_backup_id || !found.before_restore_backup_id)))
    return false;
  record = found;
  return true;
}

void announce_restore_outcome(const AppHandle& app,
                              const core::pending_restore::RestoreOutcomeRecord& record) {
  if (app.events == nullptr) return;
  auto payload = base::json::parse(core::pending_restore::restore_outcome_json(record));
  if (payload) app.events->emit(kRestoreOutcomeEvent, *payload);
}

std::vector<CommandSpec> restore_outcome_commands() {
  return {task_command("get_restore_outcome", get_restore_outcome)};
}

}  // namespace tarsk::app
