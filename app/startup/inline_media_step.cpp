/*
 * Finds stored messages that still carry inline images, backs the database up and moves the images
 * out, one message at a time. The scan, the mark and the moves share one leased connection for the
 * whole step, while the backup is handed the pool. The order matters: the mark may pass a message
 * with an image only after a backup exists and the move has been tried, since a later start reads
 * only what follows the mark. The task class runs the step on its own thread and passes it the
 * stop token that each stage checks.
 */
#include "app/startup/inline_media_step.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>

#include "app/startup_diagnostics/log_fields.hpp"
#include "base/log.hpp"
#include "core/backup/local_backup_store.hpp"
#include "core/path_vars.hpp"
#include "core/repo/media/inline_media_migration.hpp"
#include "core/storage_paths.hpp"

namespace tarsk::app {
namespace {

constexpr std::string_view kInlineMediaStepTarget = "tarsk_lib";

// Compared with the number of pieces read, which starts at 1, so the initial -1 never matches.
// Atomic because the step may read it on another thread than the one that set it.
std::atomic<int> kill_after_scan_pieces{-1};

}  // namespace

core::Result<std::string> create_local_backup_id(const core::DbPool& db,
                                                 const std::filesystem::path& folder,
                                                 std::string_view format) {
  auto backup = core::create_local_backup(db, format, folder);
  if (!backup) return std::unexpected(backup.error());
  return std::move(backup->id);
}

core::Result<std::filesystem::path> inline_media_backup_dir(const core::AppSettings& settings) {
  // Checked twice, because a setting that is not empty can still expand to nothing; both cases
  // fall through to the documents root.
  if (settings.backup_dir && !settings.backup_dir->empty()) {
    std::string expanded = core::expand_path_vars(*settings.backup_dir);
    if (!expanded.empty()) return std::filesystem::path(std::move(expanded));
  }
  auto root = core::documents_root();
  if (!root) return std::unexpected(root.error());
  return *root / core::kBackupsBucket;
}

void run_inline_media_startup_step(const core::DbPool& db, const core::AppSettings& settings,
                                   const CreateLocalBackup& create_local_backup,
                                   std::stop_token stop, std::size_t piece_rows) {
  auto lease = db.acquire();
  if (!lease) {
    base::log::error(kInlineMediaStepTarget, "{}",
                     log_line("Failed to inspect historical inline media candidates",
                              {{"error", lease.error().display()}}));
    return;
  }
  base::sqlite::Connection& conn = **lease;
  // Shared by the mark, the scan's start and each piece. It returns void, so the callers can log
  // and leave the step in one return statement.
  auto inspect_failed = [](const core::CoreError& error) {
    base::log::error(kInlineMediaStepTarget, "{}",
                     log_line("Failed to inspect historical inline media candidates",
                              {{"error", error.display()}}));
  };
  auto mark = core::read_inline_media_scan_mark(conn);
  if (!mark) return inspect_failed(mark.error());
  auto scan = core::InlineMediaScan::start(conn, *mark, piece_rows);
  if (!scan) return inspect_failed(scan.error());
  // Records that the scan has read through `through` (a failure to is only
  // a scan again next time).
  std::optional<core::InlineMediaScanMark> kept = *mark;
  auto keep_mark = [&](const std::optional<core::InlineMediaScanMark>& through) {
    // Skips the write when the scan has no position yet or the mark already stands there, so a
    // start with no new messages does not write the same mark again.
    if (!through || through == kept) return;
    if (auto written = core::write_inline_media_scan_mark(conn, *through); !written) {
      if (stop.stop_requested()) return;  // interrupted by the stop
      base::log::warn(kInlineMediaStepTarget, "{}",
                      log_line("Failed to record how far the inline media scan has read",
                               {{"error", written.error().display()}}));
      return;
    }
    kept = through;
  };
  {
    // The scan reads the text of every matching message after the mark, a
    // piece at a time; a stop ends it at once. While it has found nothing
    // to move, the mark follows it piece by piece: a start stopped or
    // killed part-way goes on from there next time.
    std::stop_callback interrupt_scan(stop, [&conn] { conn.interrupt(); });
    for (int pieces = 1; !stop.stop_requested(); ++pieces) {
      auto more = scan->next(conn);
      // Tested before the result is looked at: the interrupt makes the running query fail, and
      // that failure must not be logged as an inspection error.
      if (stop.stop_requested()) break;
      if (!more) return inspect_failed(more.error());
      if (!*more) break;
      // Once a candidate is known the mark stays where it is, before the piece that held it.
      // Moving on would make a start killed before the move skip that message next time.
      if (scan->candidates().empty()) keep_mark(scan->read_through());
      if (kill_after_scan_pieces.load() == pieces) ::raise(SIGKILL);
    }
  }
  // The stop callback went away with the block above, so a stop from here on cannot interrupt the
  // connection in the middle of a move or a mark write. It is noticed only at the explicit checks.
  if (stop.stop_requested()) return;
  const std::vector<std::string>& candidates = scan->candidates();
  if (candidates.empty()) return keep_mark(scan->end());
  const auto candidate_count = static_cast<std::uint64_t>(candidates.size());

  // The backup and the move need the documents root; the backup takes a
  // connection of its own.
  auto root = core::documents_root();
  // A result must hold something from the start; each of the three branches below replaces this
  // placeholder.
  core::Result<std::string> backup_id = std::unexpected(core::CoreError::io(""));
  if (!root) {
    backup_id = std::unexpected(root.error());
  } else if (auto folder = inline_media_backup_dir(settings); !folder) {
    backup_id = std::unexpected(folder.error());
  } else {
    backup_id = create_local_backup(db, *folder, "sqlite");
  }
  if (!backup_id) {
    base::log::error(
        kInlineMediaStepTarget, "{}",
        log_line("Skipped inline media migration because the safety backup failed",
                 {{"error", backup_id.error().display()}, {"candidate_count", candidate_count}}));
    return;
  }
  base::log::info(kInlineMediaStepTarget, "{}",
                  log_line("Created backup before inline media migration",
                           {{"backup_id", *backup_id}, {"candidate_count", candidate_count}}));

  // One message at a time, so that a stop comes between two of them.
  core::InlineMediaMigrationReport report;
  for (const std::string& id : candidates) {
    // Leaving here skips the final mark, so the next scan covers these candidates again.
    if (stop.stop_requested()) return;
    // A span of one string that lives in the scan's list. The call's own error ends the step with
    // the mark unmoved, whereas a message that could not be moved comes back in `failures` and the
    // loop goes on.
    auto one = core::migrate_historical_inline_media(conn, *root, std::span(&id, 1));
    if (!one) {
      base::log::error(kInlineMediaStepTarget, "{}",
                       log_line("Historical inline media migration could not start",
                                {{"error", one.error().display()}}));
      return;
    }
    report.migrated += one->migrated;
    for (auto& failure : one->failures) report.failures.push_back(std::move(failure));
  }
  // Failures do not hold the mark back: a message left unchanged is logged below and not scanned
  // again while the mark stands.
  keep_mark(scan->end());
  base::log::info(kInlineMediaStepTarget, "{}",
                  log_line("Historical inline media migration finished",
                           {{"migrated", report.migrated},
                            {"failed", static_cast<std::uint64_t>(report.failures.size())}}));
  for (const auto& [message_id, error] : report.failures) {
    base::log::error(kInlineMediaStepTarget, "{}",
                     log_line("Historical inline media message was left unchanged",
                              {{"message_id", message_id}, {"error", error}}));
  }
}

void kill_inline_media_scan_after_for_testing(int pieces) { kill_after_scan_pieces.store(pieces); }

// The thread starts inside the initialiser list and uses the mutex, the condition variable and the
// flag, so thread_ has to stay the last member declared. The settings, pool and backup function
// are moved into the closure and need nothing from the caller afterwards. The nice value is set by
// thread id, which on Linux lowers this thread alone.
InlineMediaStartupTask::InlineMediaStartupTask(core::DbPool db, core::AppSettings settings,
                                               CreateLocalBackup create_local_backup)
    : thread_([this, db = std::move(db), settings = std::move(settings),
               backup = std::move(create_local_backup)](std::stop_token stop) {
        // Beside the program's commands, never ahead of them.
        (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
        // An exception leaving a thread's function would terminate the program, so it is logged
        // here instead.
        try {
          run_inline_media_startup_step(db, settings, backup, stop);
        } catch (const std::exception& e) {
          base::log::error(kInlineMediaStepTarget, "{}",
                           log_line("Failed to inspect historical inline media candidates",
                                    {{"error", std::string(e.what())}}));
        }
        // Reached after a normal end, an early return or a caught exception, so a waiter is
        // released in each of these cases.
        std::lock_guard lock(mutex_);
        done_ = true;
        done_changed_.notify_all();
      }) {}

InlineMediaStartupTask::~InlineMediaStartupTask() { stop(); }

// The mutex lets one caller at a time test and join; a second one waits for the first and then
// finds the thread no longer joinable. The id check keeps the step's own thread from joining
// itself, which could never finish.
void InlineMediaStartupTask::stop() {
  thread_.request_stop();
  std::lock_guard lock(join_mutex_);
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

// The predicate covers a step that ended before the wait began as well as spurious wake-ups.
bool InlineMediaStartupTask::wait_until_done(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return done_changed_.wait_for(lock, timeout, [this] { return done_; });
}

}  // namespace tarsk::app
