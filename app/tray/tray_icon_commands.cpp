/*
 * Answers the four tray picture commands by combining three sources: the settings rows, the stored
 * picture files and the in-memory tray runtime. The two picture commands share one routine, in
 * which a missing PNG stands for the built-in picture, while the app scope command has a shorter
 * routine of the same shape. Both load the settings and a connection, take the locks, write their
 * rows and apply the result inside one immediate transaction. Only after the commit do they update
 * the runtime, raise its revision and announce the new status. On failure the error becomes the
 * answer, and the native state is restored if applying had begun.
 */
#include "app/tray/tray_icon_commands.hpp"

#include <nlohmann/json.hpp>

#include <set>

#include "app/startup_diagnostics/log_fields.hpp"
#include "app/state/app_state.hpp"
#include "app/tray/app_icon.hpp"
#include "app/tray/tray_icon.hpp"
#include "app/tray/tray_image.hpp"
#include "base/json/text.hpp"
#include "base/log.hpp"
#include "base/sqlite/transaction.hpp"
#include "core/file_store.hpp"
#include "core/repo/media/media_references.hpp"
#include "core/repo/media/stored_file_repo.hpp"
#include "core/repo/media/tray_icon_settings.hpp"
#include "core/repo/settings_store.hpp"
#include "core/storage_paths.hpp"
#include "core/stored_file_lock.hpp"
#include "core/stored_file_paths.hpp"
#include "platform/event_sink.hpp"

namespace tarsk::app {

namespace {

constexpr std::string_view kTrayCommandsTarget = "tarsk_lib::commands::tray_icon";

// `error` repeats the failure recorded in the runtime by an earlier attempt; a command that fails
// itself answers a CommandError instead of this object. `warnings` holds problems met after a
// change was already saved.
struct TrayIconStatus {
  std::uint64_t revision = 0;
  std::optional<std::string> file_id;
  bool applied = false;
  bool use_as_app_icon = false;
  std::string app_icon_state;
  std::optional<std::string> error;
  std::vector<std::string> warnings;
};

// Keys come out in the order they are assigned here, and the tests compare the dumped text, so
// moving a line changes the answer. Missing optionals are written as null, never left out.
Json status_json(const TrayIconStatus& status) {
  Json out = Json::object();
  out["revision"] = status.revision;
  out["trayIconFileId"] = status.file_id ? Json(*status.file_id) : Json(nullptr);
  out["applied"] = status.applied;
  out["useAsAppIcon"] = status.use_as_app_icon;
  out["appIconState"] = status.app_icon_state;
  out["error"] = status.error ? Json(*status.error) : Json(nullptr);
  out["warnings"] = status.warnings;
  return out;
}

// The caller must hold the runtime's mutex, since the revision and the last error are read from
// it. The file id and scope are passed in because the runtime is not the source of the saved
// values.
TrayIconStatus build_tray_icon_status(const AppHandle& app, const TrayIconRuntime& runtime,
                                      std::optional<std::string> file_id, bool use_as_app_icon) {
  TrayIconStatus status;
  status.revision = runtime.revision;
  status.file_id = std::move(file_id);
  // A recorded error settles this as false without asking the tray. With no error the tray itself
  // is asked, so a runtime at revision 0 with no icon also reports false.
  status.applied = !runtime.last_error && query_system_tray(app);
  status.use_as_app_icon = use_as_app_icon;
  const AppIconSource source = read_app_icon_source(app);
  // Following is not enough: the built-in picture has no PNG, so the windows keep their own icon
  // and the state is "default". "deferred" means there is a picture to show but no app window to
  // carry it.
  if (source.follows && source.png) {
    status.app_icon_state = app_icon_windows(app).empty() ? "deferred" : "applied";
  } else {
    status.app_icon_state = "default";
  }
  status.error = runtime.last_error;
  return status;
}

// Takes the status by value so that a warning can be added for the caller. The change is already
// saved at this point, so a failed announcement must not turn the answer into an error.
Json emit_tray_icon_changed(const AppHandle& app, TrayIconStatus status) {
  bool sent = false;
  // This text is logged as it stands when no sink is set; an exception from the sink replaces it.
  std::string failure = "the program has no event sink";
  if (app.events) {
    try {
      app.events->emit(kTrayIconChangedEvent, status_json(status));
      sent = true;
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }
  if (!sent) {
    base::log::warn(
        kTrayCommandsTarget, "{}",
        log_line("Tray icon saved but change notification failed", {{"error", failure}}));
    status.warnings.push_back("tray_icon_notification_failed");
  }
  return status_json(status);
}

void log_change_failure(std::string_view message, const std::string& error) {
  base::log::error(kTrayCommandsTarget, "{}", log_line(message, {{"error", error}}));
}

// Commits or rolls back: the texts of a failure inside the transaction, of
// its roll-back and of its commit.
std::expected<void, std::string> finish_transaction(
    base::sqlite::Transaction& transaction, const std::expected<void, std::string>& inside) {
  // The first failure stays at the front of the text and a failed roll-back is only appended, so
  // the cause is not hidden.
  if (!inside) {
    if (auto rolled = transaction.rollback(); !rolled) {
      return std::unexpected(inside.error() + "; database rollback failed: " +
                             core::CoreError(rolled.error()).display());
    }
    return inside;
  }
  // A failed commit comes after the picture was applied, so the callers treat it like a failed
  // application and restore the old one.
  if (auto committed = transaction.commit(); !committed) {
    return std::unexpected("Tray icon commit failed: " +
                           core::CoreError(committed.error()).display());
  }
  return {};
}

// Without `png` the built-in picture is applied and the setting becomes null. The guards are
// locals, so they are released in reverse order on every return: stored-file lock, runtime mutex,
// then connection.
CommandResult change_tray_icon(CommandContext& ctx, std::optional<std::string> png) {
  const AppHandle& app = ctx.app();
  auto state = TRY(ctx.app_state());
  auto runtime = tray_icon_runtime(app);
  // Every connection is taken before the stored-file lock (that lock's rule).
  const core::AppSettings settings = TRY(core::load_settings(state->db));
  auto lease = TRY(state->db.acquire());
  std::lock_guard runtime_lock(runtime->mutex);
  const core::StoredFileLockGuard stored_files = core::acquire_stored_file_lock();
  const std::filesystem::path root = TRY(core::documents_root());
  const std::string id = core::new_uuid();
  const std::string name = "tray-icon-" + id + ".png";

  // Decoded before anything is written, so a picture that cannot be used returns here with
  // database, disk and tray unchanged.
  auto prepared = png ? decode_tray_png(*png, id) : builtin_tray_image();
  if (!prepared) return std::unexpected(CommandError(prepared.error()));

  // The same picture as the one in use: nothing is stored, it is applied again.
  if (png && settings.tray_icon_file_id) {
    const std::string& current_id = *settings.tray_icon_file_id;
    // The key joins the stored id and the SHA-256 of the PNG bytes: for id `a1`, the upload
    // matches if `a1:` plus its own hash gives the same key. A current picture that cannot be read
    // does not stop the change; it is logged and then replaced.
    auto current = load_stored_tray_image(*lease, root, current_id);
    if (!current) {
      base::log::warn(kTrayCommandsTarget, "{}",
                      log_line("Replacing an unreadable custom tray image",
                               {{"error", std::string_view(current.error())}}));
    } else if (current->key == current_id + ":" + core::sha256_hex(*png)) {
      const bool follows = settings.use_tray_icon_as_app_icon;
      // No row changes on this path, so a failure needs only the native restore and no roll-back.
      if (auto applied = apply_tray_image(app, settings, *current, follows); !applied) {
        return std::unexpected(CommandError(
            restore_tray_icon_after_failure(app, settings, *runtime, applied.error())));
      }
      runtime->applied = std::move(*current);
      runtime->app_icon_follows = follows;
      runtime->last_error.reset();
      ++runtime->revision;
      refresh_tray_presence(app);
      return emit_tray_icon_changed(app,
                                    build_tray_icon_status(app, *runtime, current_id, follows));
    }
  }

  std::optional<core::StoreOutcome> stored;
  if (png) {
    // The file is written before the transaction begins, so a roll-back does not remove it; the
    // failure branch below has to.
    auto written = core::store_file_bytes(root, *png, name, "image/png");
    if (!written) return std::unexpected(CommandError(written.error()));
    stored = std::move(*written);
  }

  // Set just before applying, whatever the outcome, because a failed application may have changed
  // part of the native state. While it is false the tray was not touched and no restore is needed.
  bool marked_applied = false;
  std::vector<std::string> old_paths;
  auto changed = [&]() -> std::expected<void, std::string> {
    // An immediate transaction takes SQLite's write lock at once, so no other writer can change
    // the old id between reading it and replacing it.
    auto transaction = base::sqlite::Transaction::begin_immediate(*lease);
    if (!transaction) return std::unexpected(core::CoreError(transaction.error()).display());
    auto inside = [&]() -> std::expected<void, std::string> {
      auto old_id = core::load_tray_icon_settings(*lease);
      if (!old_id) return std::unexpected(old_id.error().display());
      if (stored) {
        core::StoredFile record{id,
                                stored->hash,
                                name,
                                "image/png",
                                static_cast<std::int64_t>(stored->size_bytes),
                                stored->storage_path,
                                std::nullopt,
                                ""};
        if (auto inserted = core::insert_stored_file(*lease, record); !inserted) {
          return std::unexpected(inserted.error().display());
        }
      }
      // The row holds JSON text: id `a1` is stored with its quotes, and a reset stores the word
      // null instead of deleting the row.
      const std::string value = png ? base::json::compact_string(id) : std::string("null");
      if (auto written = core::write_setting_row(*lease, core::kTrayIconFileIdKey, value);
          !written) {
        return std::unexpected(written.error().display());
      }
      std::set<std::string> candidates;
      if (*old_id) candidates.insert(**old_id);
      // Only the previous picture is a candidate, and it is kept if something else still refers to
      // it. The records go now, but the files wait for the commit, so a roll-back never restores a
      // record whose file was deleted here.
      auto paths = core::purge_unreferenced_stored_files(*lease, candidates, root);
      if (!paths) return std::unexpected(paths.error().display());
      old_paths = std::move(*paths);
      marked_applied = true;
      // Applied last, so that a refusal by the tray undoes all the rows above and only the commit
      // can still fail afterwards.
      return apply_tray_image(app, settings, *prepared, settings.use_tray_icon_as_app_icon);
    }();
    return finish_transaction(*transaction, inside);
  }();

  if (!changed) {
    std::string error = changed.error();
    if (marked_applied) error = restore_tray_icon_after_failure(app, settings, *runtime, error);
    // Bytes that were already on disk before this call are left alone. For new ones the record is
    // looked up after the roll-back, and the file is deleted only if no record names its path; if
    // the lookup fails, the file stays and the error text says so.
    if (stored && stored->newly_written) {
      auto named = core::find_stored_file_by_path(*lease, stored->storage_path);
      if (!named) {
        error += "; new image cleanup failed: " + named.error().display();
      } else if (!*named) {
        if (auto removed = core::delete_stored_file_bytes(root, stored->storage_path); !removed) {
          error += "; new image cleanup failed: " + removed.error().display();
        }
      }
    }
    log_change_failure("Tray icon change failed", error);
    return std::unexpected(CommandError(error));
  }

  // Updated only after the commit, so until then the runtime still holds the last good picture for
  // a restore.
  runtime->applied = std::move(*prepared);
  runtime->app_icon_follows = settings.use_tray_icon_as_app_icon;
  // Must be cleared before the status is built, which reports `applied` as false while an error is
  // recorded.
  runtime->last_error.reset();
  ++runtime->revision;
  refresh_tray_presence(app);
  TrayIconStatus status =
      build_tray_icon_status(app, *runtime, png ? std::optional<std::string>(id) : std::nullopt,
                             settings.use_tray_icon_as_app_icon);
  // The new picture is committed, so a file that cannot be deleted costs a log line and a warning,
  // not the command.
  for (const std::string& path : old_paths) {
    if (auto removed = core::delete_stored_file_bytes(root, path); !removed) {
      base::log::warn(kTrayCommandsTarget, "{}",
                      log_line("Tray icon saved but old image cleanup failed",
                               {{"error", removed.error().display()}, {"path", path}}));
      status.warnings.push_back("tray_icon_cleanup_failed");
    }
  }
  return emit_tray_icon_changed(app, std::move(status));
}

// Changes hold the same mutex from before their transaction until the runtime is updated, so the
// rows and the revision read here belong together. After a failed change this answers the old id
// along with the recorded error.
CommandResult get_tray_icon_status(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  auto runtime = tray_icon_runtime(ctx.app());
  auto lease = TRY(state->db.acquire());
  std::lock_guard lock(runtime->mutex);
  auto file_id = TRY(core::load_tray_icon_settings(*lease));
  const bool scope = TRY(core::load_tray_icon_app_scope(*lease));
  return status_json(build_tray_icon_status(ctx.app(), *runtime, std::move(file_id), scope));
}

CommandResult set_custom_tray_icon(CommandContext& ctx) {
  const std::string data = TRY(ctx.string("data"));
  const std::string mime = TRY(ctx.string("mimeType"));
  // Decoding and encoding happen before any lock is taken.
  auto png = prepare_tray_icon_upload(data, mime);
  if (!png) return std::unexpected(CommandError(png.error()));
  return change_tray_icon(ctx, std::move(*png));
}

// With no PNG the same-picture shortcut does not apply, so a repeated reset runs the whole
// transaction again.
CommandResult reset_tray_icon(CommandContext& ctx) { return change_tray_icon(ctx, std::nullopt); }

// Changes only the windows' icon: the tray picture and the runtime's `applied` entry stay as they
// are.
CommandResult set_tray_icon_app_scope(CommandContext& ctx) {
  const bool enabled = TRY(ctx.boolean("enabled"));
  const AppHandle& app = ctx.app();
  auto state = TRY(ctx.app_state());
  auto runtime = tray_icon_runtime(app);
  // Every connection is taken before the stored-file lock (that lock's rule).
  const core::AppSettings settings = TRY(core::load_settings(state->db));
  auto lease = TRY(state->db.acquire());
  std::lock_guard runtime_lock(runtime->mutex);
  const core::StoredFileLockGuard stored_files = core::acquire_stored_file_lock();
  // Stays empty when disabling and also when enabling with the built-in picture; in both cases the
  // windows are given no picture. A load failure returns before the transaction, leaving the
  // revision as it was.
  std::optional<TrayImage> image;
  if (enabled && settings.tray_icon_file_id) {
    const std::filesystem::path root = TRY(core::documents_root());
    auto loaded = load_stored_tray_image(*lease, root, *settings.tray_icon_file_id);
    if (!loaded) return std::unexpected(CommandError(loaded.error()));
    image = std::move(*loaded);
  }

  bool marked_applied = false;
  auto changed = [&]() -> std::expected<void, std::string> {
    auto transaction = base::sqlite::Transaction::begin_immediate(*lease);
    if (!transaction) return std::unexpected(core::CoreError(transaction.error()).display());
    auto inside = [&]() -> std::expected<void, std::string> {
      if (auto written = core::write_setting_row(*lease, core::kTrayIconAppScopeKey,
                                                 enabled ? "true" : "false");
          !written) {
        return std::unexpected(written.error().display());
      }
      marked_applied = true;
      return apply_app_icon(app, image ? image->png : std::nullopt);
    }();
    return finish_transaction(*transaction, inside);
  }();
  if (!changed) {
    std::string error = changed.error();
    // This command stores no file, so the roll-back and the native restore are the whole clean-up.
    if (marked_applied) error = restore_tray_icon_after_failure(app, settings, *runtime, error);
    log_change_failure("Tray icon app scope change failed", error);
    return std::unexpected(CommandError(error));
  }
  runtime->app_icon_follows = enabled;
  runtime->last_error.reset();
  ++runtime->revision;
  return emit_tray_icon_changed(
      app, build_tray_icon_status(app, *runtime, settings.tray_icon_file_id, enabled));
}

}  // namespace

std::vector<CommandSpec> tray_icon_commands() {
  return {
      task_command("get_tray_icon_status", get_tray_icon_status),
      task_command("set_custom_tray_icon", set_custom_tray_icon),
      task_command("reset_tray_icon", reset_tray_icon),
      task_command("set_tray_icon_app_scope", set_tray_icon_app_scope),
  };
}

}  // namespace tarsk::app
