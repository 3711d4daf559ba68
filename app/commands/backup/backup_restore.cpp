/*
 * Gathers what staging needs from the running program, and turns a staged restore into the
 * command's answer followed by a restart. A restore command builds its context with
 * staging_context, stages through whatever backup_restore returns, and passes the resulting id to
 * answer_staged_restore. With nothing registered, the fallback refuses to stage, so that command
 * ends with an error before any answer or restart.
 */
#include "app/commands/backup/backup_restore.hpp"

#include "base/json/writer.hpp"
#include "core/backup/local_backup_store.hpp"
#include "core/backup/remote_upload_record.hpp"
#include "core/pending_restore/replaced_home.hpp"
#include "core/storage_paths.hpp"

namespace tarsk::app {
namespace {

class UnavailableBackupRestore final : public BackupRestore {
 public:
  core::Result<std::string> stage(const std::filesystem::path&, const std::filesystem::path&,
                                  const std::filesystem::path&,
                                  const core::pending_restore::StagingContext&) override {
    return std::unexpected(core::CoreError::gateway("Restore is not available in this build"));
  }
  void restart(const AppHandle&) override {}
};

}  // namespace

core::Result<core::pending_restore::StagingContext> staging_context(const AppState& state) {
  core::pending_restore::StagingContext context;
  context.current_documents_root = TRY(core::documents_root());
  // One connection serves both queries below. Each TRY returns at the first error, so the caller
  // gets a complete context or none.
  auto conn = TRY(state.db.acquire());
  context.kept_backups = TRY(core::backup_rows_with_files(*conn));
  context.kept_uploads = TRY(core::load_every_remote_upload(*conn));
  return context;
}

CommandOutput staged_restore_answer(const std::string& restore_id,
                                    std::optional<std::uint64_t> before_restore_bytes) {
  base::json::JsonTextWriter out;
  out.begin_object();
  out.key("restoreId");
  out.string(restore_id);
  out.key("restarting");
  out.boolean(true);
  out.key("beforeRestoreBackupBytes");
  if (before_restore_bytes)
    out.number_unsigned(*before_restore_bytes);
  else
    out.null();
  out.end_object();
  return CommandOutput::json_text(out.take());
}

namespace {

// Best effort: the restore is already staged when this runs, so a missing state, documents root or
// connection gives nullopt, which the answer writes as null, instead of failing the command.
std::optional<std::uint64_t> before_restore_bytes(CommandContext& ctx) {
  auto state = ctx.app_state();
  if (!state) return std::nullopt;
  auto root = core::documents_root();
  auto conn = (*state)->db.acquire();
  if (!root || !conn) return std::nullopt;
  // The first star on conn unwraps the Result, the second the connection handle inside it.
  return core::pending_restore::estimate_replaced_home_bytes((*state)->app_dir, **conn, *root);
}

}  // namespace

CommandOutput answer_staged_restore(CommandContext& ctx, BackupRestore& restore,
                                    const std::string& restore_id) {
  CommandOutput answer = staged_restore_answer(restore_id, before_restore_bytes(ctx));
  ctx.answer_now(answer);
  restore.restart(ctx.app());
  return answer;
}

std::shared_ptr<BackupRestore> restore_unavailable() {
  // Built once on the first call and shared by every caller, which works because the object keeps
  // no state.
  static const auto unavailable = std::make_shared<UnavailableBackupRestore>();
  return unavailable;
}

std::shared_ptr<BackupRestore> backup_restore(const AppHandle& app) {
  if (auto registered = managed<BackupRestore>(app)) return registered;
  return restore_unavailable();
}

}  // namespace tarsk::app
