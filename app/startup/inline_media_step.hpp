#pragma once

// The start-up step that moves inline images left in stored message text
// into stored files. It runs at every start, on a thread of its own at low
// priority once the application state exists, so that its scan does not
// hold up the first answer. It scans for messages that still need the move
// among those added since the scan's stored mark (all of them without one:
// about half a second of reading on a history of a million messages, the
// first time only; core::InlineMediaScanMark); only when there is one, it
// writes a local "sqlite" backup of the database first, then moves each
// message (one transaction each, which leaves a message edited meanwhile to
// its new text) and logs the outcome under the target "tarsk_lib". The mark
// follows the scan piece by piece while it has found nothing to move (a
// start stopped or killed part-way goes on from there next time) and moves
// to the last message once the moves are done. A failed backup skips the move for
// this start and keeps the mark (the next start tries again, backup first).
// Nothing here stops start-up, and it takes no lock of its own (the backup
// and the moves take the stored-file lock themselves).

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "core/db.hpp"
#include "core/error.hpp"
#include "core/repo/media/inline_media_migration.hpp"
#include "core/types/settings/app_settings.hpp"

namespace tarsk::app {

// Writes one local backup of the database in `format` into `folder` and
// returns the id of the new backup record.
using CreateLocalBackup = std::function<core::Result<std::string>(
    const core::DbPool& db, const std::filesystem::path& folder, std::string_view format)>;

// The program's backup: `core::create_local_backup`, giving the new
// backup's id.
core::Result<std::string> create_local_backup_id(const core::DbPool& db,
                                                 const std::filesystem::path& folder,
                                                 std::string_view format);

// Where the safety backup goes: the `backup_dir` setting with its path
// placeholders expanded, else (absent, or nothing left once expanded)
// "backups" under the documents root.
core::Result<std::filesystem::path> inline_media_backup_dir(const core::AppSettings& settings);

// The step. Logs (error unless said):
//   "Failed to inspect historical inline media candidates" error=
//   "Skipped inline media migration because the safety backup failed"
//     error= candidate_count=
//   info "Created backup before inline media migration" backup_id=
//     candidate_count=
//   "Historical inline media migration could not start" error=
//   info "Historical inline media migration finished" migrated= failed=
//   "Historical inline media message was left unchanged" message_id= error=
//     (one per failure, in order)
//   warn "Failed to record how far the inline media scan has read" error=
// A start without candidates logs nothing and makes no backup. A stop
// request interrupts the scan, or ends the moves before the next message
// (the rest is found again at the next start); the step then logs nothing
// more.
// `piece_rows` is the scan's piece (core::InlineMediaScan).
void run_inline_media_startup_step(const core::DbPool& db, const core::AppSettings& settings,
                                   const CreateLocalBackup& create_local_backup,
                                   std::stop_token stop = {},
                                   std::size_t piece_rows = core::InlineMediaScan::kPieceRows);

// Makes the step kill its process (SIGKILL) once it has read `pieces`
// pieces of its scan and kept their mark, for the tests that stop it there;
// -1 (the default) never.
void kill_inline_media_scan_after_for_testing(int pieces);

// The step on a thread of its own, started at construction.
class InlineMediaStartupTask {
 public:
  InlineMediaStartupTask(core::DbPool db, core::AppSettings settings,
                         CreateLocalBackup create_local_backup);
  // stop().
  ~InlineMediaStartupTask();
  InlineMediaStartupTask(const InlineMediaStartupTask&) = delete;
  InlineMediaStartupTask& operator=(const InlineMediaStartupTask&) = delete;

  // Requests the stop and waits for the thread: a scan is interrupted, a
  // message being moved is finished first. Idempotent.
  void stop();
  // Waits until the step has ended; false after `timeout`.
  bool wait_until_done(std::chrono::milliseconds timeout);

 private:
  std::mutex mutex_;
  std::condition_variable done_changed_;
  bool done_ = false;
  std::mutex join_mutex_;
  std::jthread thread_;
};

}  // namespace tarsk::app
