/*
 * Replays the journals of interrupted imports at start-up and turns the result into log lines. The
 * spawning function wraps the step in a task and gives it to the worker pool, or runs it at once
 * when there is none. The step itself holds a connection and the stored-file lock until it
 * returns, so its log lines are also written under both.
 */
#include "app/startup/import_journal_step.hpp"

#include <cstdint>
#include <functional>
#include <string>

#include "base/log.hpp"
#include "base/log_fields.hpp"
#include "core/repo/import/import_file_journal.hpp"
#include "core/stored_file_lock.hpp"

namespace tarsk::app {

namespace {
constexpr std::string_view kImportJournalTarget = "tarsk_lib";
}  // namespace

void replay_interrupted_imports(AppState& state) {
  auto lease = state.db.acquire();
  // Without a connection the step ends before it touches the lock or a journal.
  if (!lease) {
    base::log::warn(kImportJournalTarget, "{}",
                    base::log::log_line("Could not remove a file of an interrupted import",
                                        {{"problem", lease.error().display()}}));
    return;
  }
  const core::StoredFileLockGuard lock = core::acquire_stored_file_lock();
  const core::ImportJournalReplay replay =
      core::replay_import_file_journals(**lease, core::import_journal_dir(state.app_dir));
  for (const std::string& problem : replay.problems) {
    base::log::warn(kImportJournalTarget, "{}",
                    base::log::log_line("Could not remove a file of an interrupted import",
                                        {{"problem", problem}}));
  }
  if (replay.journals > 0) {
    base::log::info(
        kImportJournalTarget, "{}",
        base::log::log_line("Removed the files of interrupted imports",
                            {{"journals", static_cast<std::int64_t>(replay.journals)},
                             {"files", static_cast<std::int64_t>(replay.removed_files)}}));
  }
}

void spawn_interrupted_import_replay(const AppHandle& app, const std::shared_ptr<AppState>& state) {
  // The task captures its own shared_ptr, so the state stays alive until the task has run, even if
  // the caller drops its reference first.
  std::function<void()> task = [state] { replay_interrupted_imports(*state); };
  if (app.workers == nullptr) {
    task();
  } else {
    app.workers->spawn(std::move(task));  // refused only once the program is ending
  }
}

}  // namespace tarsk::app
