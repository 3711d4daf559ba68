#pragma once

// The backups running in this process, and the restore that must not cut
// them unsaid.
//
// Every backup (`create_backup`, the automatic one, a WebDAV or S3 run, by
// command or by its loop) holds a `BackupRun` for as long as it runs. A
// restore about to be staged holds the backups (`BackupsHeldForRestore`):
// from then on, and while a restore is staged in the home folder, a backup
// that would begin is refused with Validation kBackupDuringRestore. The
// restore first waits up to kRestoreWaitForBackups for the backups running
// to end; those still running are then stopped (their stop token, which
// each run heeds as it heeds its own) and waited for again. A local backup
// so stopped answers kBackupCutByRestore; the remote runs so stopped are
// named (`cut`), for staging to write them into the restored database as
// running, so that the next start records each as failed
// (core/pending_restore/staging.hpp `cut_backup_runs`). Once the restore
// is staged, its staging folder holds the backups until the program
// restarts; a restore that fails to stage lets them go again.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/pending_restore/staging.hpp"

namespace tarsk::app {

inline constexpr std::string_view kBackupDuringRestore =
    "A restore is staged and the program restarts to apply it; back up again after that";
inline constexpr std::string_view kBackupCutByRestore =
    "The backup was stopped for the restore that was asked for; back up again after the program "
    "restarts";

inline constexpr std::chrono::seconds kRestoreWaitForBackups{10};

class BackupRun {
 public:
  // `service`: "local", "webdav" or "s3". Validation kBackupDuringRestore
  // while a restore is staged in `home` or held.
  static core::Result<BackupRun> begin(const std::filesystem::path& home, std::string_view service);

  BackupRun(BackupRun&& other) noexcept;
  BackupRun& operator=(BackupRun&&) = delete;
  ~BackupRun();

  // A token stopped when `caller` is, or when a restore stops the run.
  std::stop_token joined(const std::stop_token& caller);
  // Whether a restore stopped it.
  bool cut_by_restore() const;

 private:
  explicit BackupRun(std::uint64_t id, std::stop_source stop) : id_(id), stop_(std::move(stop)) {}
  std::uint64_t id_ = 0;
  std::stop_source stop_;
  std::unique_ptr<std::stop_callback<std::function<void()>>> linked_;
};

class BackupsHeldForRestore {
 public:
  // Holds the backups and waits as said above (`wait` before stopping
  // those still running; as long again for them to end once stopped).
  explicit BackupsHeldForRestore(std::chrono::milliseconds wait = kRestoreWaitForBackups);
  BackupsHeldForRestore(const BackupsHeldForRestore&) = delete;
  BackupsHeldForRestore& operator=(const BackupsHeldForRestore&) = delete;
  // Lets the backups go again (a staged restore's folder goes on holding
  // them).
  ~BackupsHeldForRestore();

  // The remote runs it stopped, each with its start.
  const std::vector<core::pending_restore::CutBackupRun>& cut() const { return cut_; }

 private:
  std::vector<core::pending_restore::CutBackupRun> cut_;
};

}  // namespace tarsk::app
