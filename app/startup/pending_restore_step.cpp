/*
 * Finishes or reports a staged restore at start-up, and gives commands the object that stages one
 * and restarts the program. The start-up step runs the apply, turns its result into a record,
 * stores and announces that record, then sweeps old leftovers and registers the record in the
 * shared states. The sweep comes after the record is settled because the record names the one
 * error report to spare. Staging and applying happen in different runs: the staging object writes
 * into the home folder, and the next start picks the work up from there.
 */
#include "app/startup/pending_restore_step.hpp"

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/commands/backup/backup_runs.hpp"
#include "app/commands/backup/restore_outcome_commands.hpp"
#include "app/startup/fatal_exit.hpp"
#include "base/json/parse.hpp"
#include "base/log.hpp"
#include "base/log_fields.hpp"
#include "base/time.hpp"
#include "core/pending_restore/apply.hpp"
#include "core/pending_restore/restore_outcome.hpp"
#include "core/pending_restore/staging.hpp"
#include "core/storage_paths.hpp"
#include "platform/event_sink.hpp"
#include "platform/main_loop.hpp"

namespace tarsk::app {
namespace {

namespace fs = std::filesystem;
using core::pending_restore::RestoreOutcomeRecord;

constexpr std::string_view kRestoreStepTarget = "tarsk_lib";

class StagedBackupRestore final : public BackupRestore {
 public:
  core::Result<std::string> stage(const fs::path& bundle, const fs::path& app_dir,
                                  const fs::path& fallback_documents_root,
                                  const core::pending_restore::StagingContext& context) override {
    // No backup runs on into the restart unsaid: those running end, or are
    // stopped and named for the restored database to record.
    const BackupsHeldForRestore held;
    // The caller's context is const, so the cut runs are added to a copy. The hold above is a
    // local of this method and so lasts until staging has returned.
    core::pending_restore::StagingContext told = context;
    told.cut_backup_runs = held.cut();
    return core::pending_restore::stage_pending_restore(bundle, app_dir, fallback_documents_root,
                                                        told);
  }
  void restart(const AppHandle& app) override { restart_program(app); }
};

// The names this step and the apply write into the home folder, each around
// one restore id (a uuid of new_uuid's form), and nothing else.
enum class RestoreLeftover { None, Staging, Quarantine, Report };

// Matches the whole name, never a part of it. With a 36-character id,
// ".pending-restore.{id}.migrating" must be 17 + 36 + 10 = 63 characters long; a bare
// ".pending-restore" fits no shape and gives None, so the sweep leaves it alone.
RestoreLeftover restore_leftover(std::string_view name) {
  struct Shape {
    std::string_view prefix, suffix;
    RestoreLeftover kind;
  };
  static constexpr Shape kShapes[] = {
      {".pending-restore.", ".migrating", RestoreLeftover::Staging},
      {".pending-restore.failed-", "", RestoreLeftover::Quarantine},
      {".pending-restore-error-", ".json", RestoreLeftover::Report},
      {".replaced-home-", ".migrating", RestoreLeftover::Staging},
  };
  for (const Shape& shape : kShapes) {
    // The exact length is tested first: it keeps prefix, id and suffix from overlapping and makes
    // the 36-character cut below lie within the name.
    if (name.size() != shape.prefix.size() + 36 + shape.suffix.size() ||
        !name.starts_with(shape.prefix) || !name.ends_with(shape.suffix))
      continue;
    if (core::is_new_uuid_text(name.substr(shape.prefix.size(), 36))) return shape.kind;
  }
  return RestoreLeftover::None;
}

// Removes what earlier attempts left: the temporary folders of stagings
// cut short (no staging can run now), the payloads of failed restores (by
// now on record), and the error reports but the one `keep` names.
void sweep_restore_leftovers(const fs::path& home, const std::optional<fs::path>& keep) {
  std::error_code ec;
  // The error_code forms do not throw on a file system error: a home that cannot be listed ends
  // the loop at once, and a failed step ends the sweep early without stopping start-up.
  for (fs::directory_iterator it(home, ec), end; !ec && it != end; it.increment(ec)) {
    const RestoreLeftover kind = restore_leftover(it->path().filename().string());
    if (kind == RestoreLeftover::None) continue;
    std::error_code type_error;
    // The link itself is looked at, not its target, so a symbolic link with a matching name is
    // neither a regular file nor a directory here and stays. An entry whose type cannot be read is
    // passed over too.
    const auto type = it->symlink_status(type_error).type();
    std::error_code removed;
    if (kind == RestoreLeftover::Report) {
      // Paths are compared by their text, not by file identity, so `keep` must spell the home
      // folder as `home` does to spare its report.
      if (type != fs::file_type::regular || (keep && it->path() == *keep)) continue;
      fs::remove(it->path(), removed);
    } else {
      if (type != fs::file_type::directory) continue;
      // A failed removal is neither logged nor returned; the entry still matches at the next
      // start, which tries again.
      fs::remove_all(it->path(), removed);
    }
  }
}

// Expects an outcome other than NotStaged, which the caller ensures: that kind would come out as
// not applied, with no error, and read like a failure.
RestoreOutcomeRecord outcome_record(const core::pending_restore::PendingRestoreOutcome& outcome) {
  using Kind = core::pending_restore::PendingRestoreOutcome::Kind;
  RestoreOutcomeRecord record;
  record.applied = outcome.kind == Kind::Applied;
  record.restore_id = outcome.restore_id;
  // The time at which the record is made, just after the apply has returned.
  record.finished_at = base::time::format_rfc3339_utc(base::time::now_unix_nanos());
  if (outcome.kind == Kind::FailedSafely) {
    record.error = outcome.error;
    if (outcome.report_path) record.report_path = outcome.report_path->string();
  }
  record.before_restore_backup_id = outcome.replaced_home_backup_id;
  return record;
}

}  // namespace

void run_pending_restore_step(const AppHandle& app, const fs::path& home,
                              core::pending_restore::PendingRestoreReads* early_reads) {
  using Kind = core::pending_restore::PendingRestoreOutcome::Kind;
  core::pending_restore::ApplyOptions options;
  if (auto root = core::default_documents_dir()) options.default_documents_root = *root;
  // The clean-up of a committed restore runs once the program answers
  // (`write_replaced_home_backups`), and writes the outcome then.
  options.clean_up_later = true;
  options.early_reads = early_reads;
  const auto outcome = core::pending_restore::apply_pending_restore(home, options);
  // No value means the rollback is unconfirmed, unlike FailedSafely, which is a value and lets
  // start-up go on. The code below reads the outcome unchecked, so it relies on stop_startup not
  // returning.
  if (!outcome) {
    base::log::error(kRestoreStepTarget, "{}",
                     base::log::log_line("Pending restore could not be rolled back safely",
                                         {{"error", outcome.error()}}));
    stop_startup(
        "FATAL: pending restore failed before database startup and a safe rollback could not be "
        "confirmed: " +
        outcome.error() + ".");
  }
  auto last = std::make_shared<LastRestoreOutcome>();
  switch (outcome->kind) {
    case Kind::NotStaged:
      // The earlier record is taken as it is, neither written again nor announced again. It may be
      // empty, which the report lookup below allows for.
      last->record = core::pending_restore::read_restore_outcome(home);
      break;
    case Kind::Applied:
      base::log::info(kRestoreStepTarget, "Pending restore applied before database startup");
      break;
    case Kind::FailedSafely:
      base::log::error(
          kRestoreStepTarget, "{}",
          base::log::log_line(
              "Pending restore failed safely; continuing with the previous database",
              {{"error", outcome->error},
               {"quarantine_path", outcome->quarantine_path.string()},
               {"report_path", outcome->report_path ? outcome->report_path->string() : ""}}));
      break;
  }
  if (outcome->kind != Kind::NotStaged) {
    last->record = outcome_record(*outcome);
    if (outcome->clean_up_pending) {
      // On record with the clean-up, before the staging folder leaves.
    } else if (auto kept = core::pending_restore::write_restore_outcome(home, *last->record);
               !kept) {
      // A record that could not be written does not stop start-up: it is still announced and
      // registered for this run.
      base::log::error(kRestoreStepTarget, "{}",
                       base::log::log_line("Could not keep the restore's outcome",
                                           {{"error", kept.error().display()}}));
    }
    announce_restore_outcome(app, *last->record);
  }
  // Without a record, or with one that names no report, nothing is spared. After a failure naming
  // report A, a leftover report B goes and A stays; once a later restore is applied, its record
  // has no report path and A goes as well.
  const std::optional<fs::path> report = last->record && last->record->report_path
                                             ? std::optional<fs::path>(*last->record->report_path)
                                             : std::nullopt;
  sweep_restore_leftovers(home, report);
  // Registered last because the pointer is moved away here, and the steps above still read the
  // record through it.
  if (app.states != nullptr) app.states->manage(std::move(last));
}

std::shared_ptr<BackupRestore> staged_backup_restore() {
  return std::make_shared<StagedBackupRestore>();
}

void restart_program(const AppHandle& app) {
  if (app.loop == nullptr) return;
  // The exit is requested before the thread check because both cases need it. The loop thread must
  // then return, or the loop could not end; another thread is held below so that its caller does
  // not carry on as if no restart were coming.
  app.loop->request_exit(platform::kRestartExitCode);
  if (app.loop->is_loop_thread()) return;
  // The process is replaced once the loop has ended in order.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace tarsk::app
