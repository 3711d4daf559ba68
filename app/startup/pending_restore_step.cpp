#include "app/startup/pending_restore_step.hpp"

#include <chrono>
#include <thread>

#include "app/startup/fatal_exit.hpp"
#include "base/log.hpp"
#include "base/log_fields.hpp"
#include "core/pending_restore/apply.hpp"
#include "core/pending_restore/staging.hpp"
#include "platform/main_loop.hpp"

namespace tarsk::app {
namespace {

constexpr std::string_view kRestoreStepTarget = "tarsk_lib";

class StagedBackupRestore final : public BackupRestore {
 public:
  core::Result<void> stage(const std::filesystem::path& bundle,
                           const std::filesystem::path& app_dir,
                           const std::filesystem::path& fallback_documents_root,
                           const core::pending_restore::StagingContext& context) override {
    return core::pending_restore::stage_pending_restore(bundle, app_dir, fallback_documents_root,
                                                        context);
  }
  void restart(const AppHandle& app) override { restart_program(app); }
};

}  // namespace

void run_pending_restore_step(const std::filesystem::path& home) {
  using Kind = core::pending_restore::PendingRestoreOutcome::Kind;
  // A staging that was cut short (the process ended while it ran) leaves its
  // temporary folder; no staging can run now, so it goes.
  std::error_code ec;
  for (std::filesystem::directory_iterator it(home, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(".pending-restore.") && name.ends_with(".migrating") &&
        name.find(".failed-") == std::string::npos) {
      std::error_code removed;
      std::filesystem::remove_all(it->path(), removed);
    }
  }
  const auto outcome = core::pending_restore::apply_pending_restore(home);
  if (!outcome) {
    base::log::error(kRestoreStepTarget, "{}",
                     base::log::log_line("Pending restore could not be rolled back safely",
                                         {{"error", outcome.error()}}));
    stop_startup(
        "FATAL: pending restore failed before database startup and a safe rollback could not be "
        "confirmed: " +
        outcome.error() + ".");
  }
  switch (outcome->kind) {
    case Kind::NotStaged:
      return;
    case Kind::Applied:
      base::log::info(kRestoreStepTarget, "Pending restore applied before database startup");
      return;
    case Kind::FailedSafely:
      base::log::error(
          kRestoreStepTarget, "{}",
          base::log::log_line(
              "Pending restore failed safely; continuing with the previous database",
              {{"error", outcome->error},
               {"quarantine_path", outcome->quarantine_path.string()},
               {"report_path", outcome->report_path ? outcome->report_path->string() : ""}}));
      return;
  }
}

std::shared_ptr<BackupRestore> staged_backup_restore() {
  return std::make_shared<StagedBackupRestore>();
}

void restart_program(const AppHandle& app) {
  if (app.loop == nullptr) return;
  app.loop->request_exit(platform::kRestartExitCode);
  if (app.loop->is_loop_thread()) return;
  // The process is replaced once the loop has ended in order.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace tarsk::app
