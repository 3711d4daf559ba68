/*
 * Keeps the native tray icon and the windows' icon in step with the settings and the stored
 * picture. An application loads the wanted image, compares it with the one recorded in the
 * runtime, and calls the host only when something differs. A failed host change is answered by
 * putting the recorded image back, so the record is replaced only after success. Host calls go
 * through the main-thread helper, while the runtime is read and written on the calling thread
 * under its mutex.
 */
#include "app/tray/tray_icon.hpp"

#include <nlohmann/json.hpp>

#include "app/startup_diagnostics/log_fields.hpp"
#include "app/state/app_state.hpp"
#include "app/tray/app_icon.hpp"
#include "app/tray/main_thread_task.hpp"
#include "app/tray/tray_menu.hpp"
#include "app/window_lifecycle/main_window.hpp"
#include "base/log.hpp"
#include "base/result.hpp"
#include "core/repo/media/tray_icon_settings.hpp"
#include "core/storage_paths.hpp"
#include "core/stored_file_lock.hpp"
#include "core/types/settings/app_settings.hpp"

namespace tarsk::app {

namespace {

constexpr std::string_view kTrayIconTarget = "tarsk_lib::tray";
constexpr std::string_view kTrayIconCommandsTarget = "tarsk_lib::commands::tray_icon";

using HostOutcome = std::expected<void, std::string>;

// The main-thread task's outcome with the task's own failure folded in.
HostOutcome on_main_thread(const AppHandle& app, std::function<HostOutcome()> work) {
  // Two results are nested here: the outer one fails when the task did not run or did not finish
  // in time, the inner one when the work itself reported an error. Callers see a single error
  // text.
  auto ran = run_on_main_thread<HostOutcome>(app, std::move(work));
  if (!ran) return std::unexpected(std::move(ran).error());
  return std::move(*ran);
}

// Calls the tray host directly, so it has to run inside a main-thread task, as sync_tray_image
// does it. The menu sync starts only once the icon exists.
HostOutcome create_tray(const AppHandle& app, const core::AppSettings& settings,
                        const TrayImage& image) {
  if (app.tray == nullptr) return std::unexpected(std::string("system tray is unavailable"));
  platform::TrayIconConfig config;
  config.id = std::string(kTrayIconId);
  config.picture = image.picture;
  config.is_template = image.is_template;
  config.menu = build_tray_menu(settings.language, {}, false);
  config.menu_on_left_click = false;
  config.tooltip = std::string(kTrayTooltip);
  if (auto created = app.tray->create_icon(config); !created) return created;
  spawn_tray_menu_sync(app);
  return {};
}

std::string joined(const std::string& first, const std::string& second) {
  return first + "; " + second;
}

}  // namespace

std::shared_ptr<TrayIconRuntime> tray_icon_runtime(const AppHandle& app) {
  if (auto found = managed_or_new<TrayIconRuntime>(app)) return found;
  static auto fallback = std::make_shared<TrayIconRuntime>();
  return fallback;
}

bool query_system_tray(const AppHandle& app) {
  if (app.tray == nullptr) return false;
  auto present =
      run_on_main_thread<bool>(app, [tray = app.tray] { return tray->has_icon(kTrayIconId); });
  if (!present) {
    base::log::warn(kTrayIconTarget, "Failed to query system tray on the main thread: {}",
                    present.error());
    // An unanswered query counts as present, which steers sync_tray_image to changing a picture
    // rather than creating a second icon under the same id.
    return true;
  }
  return *present;
}

void refresh_tray_presence(const AppHandle& app) {
  const bool present = query_system_tray(app);
  if (auto state = managed<AppState>(app)) state->tray_present.store(present);
}

std::expected<void, std::string> sync_tray_image(const AppHandle& app,
                                                 const core::AppSettings& settings,
                                                 const TrayImage& image) {
  if (!settings.tray_enabled) return {};
  if (query_system_tray(app)) {
    // The closure owns copies of the handle and the picture because it may still run after the
    // wait has timed out and this frame is gone. It checks for the icon again, since the query
    // above also says true when it got no answer, and the icon may have gone in between.
    return on_main_thread(app, [app, picture = image.picture]() -> HostOutcome {
      if (app.tray == nullptr || !app.tray->has_icon(kTrayIconId)) {
        return std::unexpected(std::string("system tray does not exist"));
      }
      return app.tray->set_picture(kTrayIconId, picture);
    });
  }
  return on_main_thread(app,
                        [app, settings, image]() { return create_tray(app, settings, image); });
}

std::expected<void, std::string> apply_tray_image(const AppHandle& app,
                                                  const core::AppSettings& settings,
                                                  const TrayImage& image, bool follows) {
  // The tray goes first; if it fails, the windows' icon has not been touched yet.
  TRY(sync_tray_image(app, settings, image));
  return apply_app_icon(app, follows ? image.png : std::nullopt);
}

std::expected<void, std::string> restore_tray_image(const AppHandle& app,
                                                    const core::AppSettings& settings,
                                                    const std::optional<TrayImage>& image,
                                                    bool follows) {
  // Starts out as success. Without an image it stays so, because destroy_tray only logs its
  // failures; the empty source then gives the windows their default icon.
  HostOutcome tray_side;
  std::optional<std::string> source;
  if (image) {
    tray_side = sync_tray_image(app, settings, *image);
    if (follows) source = image->png;
  } else {
    destroy_tray(app);
  }
  HostOutcome app_side = apply_app_icon(app, std::move(source));
  if (!tray_side && !app_side) return std::unexpected(joined(tray_side.error(), app_side.error()));
  if (!tray_side) return tray_side;
  return app_side;
}

void destroy_tray(const AppHandle& app) {
  if (app.tray == nullptr) return;
  auto removed = on_main_thread(app, [tray = app.tray]() -> HostOutcome {
    // A missing icon is not an error, so removing twice is harmless.
    if (tray->has_icon(kTrayIconId)) (void)tray->remove_icon(kTrayIconId);
    return {};
  });
  if (!removed) {
    base::log::warn(kTrayIconTarget, "Failed to destroy system tray: {}", removed.error());
  }
}

std::expected<void, std::string> apply_tray_icon(const AppHandle& app,
                                                 const core::AppSettings& settings,
                                                 TrayIconRuntime& runtime) {
  auto state = managed<AppState>(app);
  // The work sits in a lambda so that every early return still passes through the bookkeeping
  // after it.
  const auto run = [&]() -> HostOutcome {
    if (!state) return std::unexpected(std::string("the application state is not ready"));
    // A connection first, then the stored-file lock (that lock's rule).
    auto lease = state->db.acquire();
    if (!lease) return std::unexpected(lease.error().display());
    // Held until the lambda returns, so the stored picture is read and applied under one lock; the
    // presence refresh at the end runs after its release.
    const core::StoredFileLockGuard stored_files = core::acquire_stored_file_lock();
    auto file_id = core::load_tray_icon_settings(**lease);
    if (!file_id) return std::unexpected(file_id.error().display());
    auto app_scope = core::load_tray_icon_app_scope(**lease);
    if (!app_scope) return std::unexpected(app_scope.error().display());
    // A placeholder error that both branches below replace.
    std::expected<TrayImage, std::string> image = std::unexpected(std::string());
    if (*file_id) {
      auto root = core::documents_root();
      if (!root) return std::unexpected(root.error().display());
      image = load_stored_tray_image(**lease, *root, **file_id);
    } else {
      image = builtin_tray_image();
    }
    if (!image) return std::unexpected(std::move(image).error());

    // Switching the tray off is handled here because sync_tray_image does nothing for a disabled
    // tray. The main window is restored along with the removal.
    if (!settings.tray_enabled && query_system_tray(app)) {
      destroy_tray(app);
      restore_main_window(app);
    }
    // A recorded error rules out the shortcut, so the run after a failure applies again even when
    // the key is the same. With the tray enabled, the icon must also exist: if it vanished while
    // the key stayed equal, it is created anew.
    const bool tray_unchanged =
        !runtime.last_error &&
        (!settings.tray_enabled ||
         (query_system_tray(app) && runtime.applied && runtime.applied->key == image->key));
    // Compares the windows' side separately: on the first run nothing is applied yet, so this is
    // false and the image is applied in full.
    const bool app_unchanged = runtime.app_icon_follows == *app_scope && runtime.applied &&
                               same_app_icon_source(runtime.applied->png, image->png);
    if (tray_unchanged && app_unchanged) {
      if (settings.tray_enabled) spawn_tray_menu_sync(app);
      // The record is renewed even though no host call was made. With the tray disabled, the
      // image's key may have changed while its app icon source did not.
      runtime.applied = std::move(*image);
      runtime.app_icon_follows = *app_scope;
      return {};
    }
    // The rollback uses the runtime's image, which still holds the previous success at this point.
    // On a first run there is none, so the tray icon is removed. The original error is returned
    // even when the rollback works.
    if (auto applied = apply_tray_image(app, settings, *image, *app_scope); !applied) {
      auto restored = restore_tray_image(app, settings, runtime.applied, runtime.app_icon_follows);
      if (!restored)
        return std::unexpected(applied.error() + "; native rollback failed: " + restored.error());
      return applied;
    }
    runtime.applied = std::move(*image);
    runtime.app_icon_follows = *app_scope;
    if (settings.tray_enabled) spawn_tray_menu_sync(app);
    return {};
  };
  // The outcome is stored only after the run, because the run reads the previous last_error.
  // Errors from loading the image land here too, without a rollback.
  HostOutcome outcome = run();
  runtime.last_error = outcome ? std::nullopt : std::optional<std::string>(outcome.error());
  ++runtime.revision;
  refresh_tray_presence(app);
  return outcome;
}

std::expected<void, std::string> setup_tray_icon(const AppHandle& app,
                                                 const core::AppSettings& settings) {
  auto runtime = tray_icon_runtime(app);
  // The runtime pointer is declared before the lock, so the mutex outlives the guard. The mutex is
  // not recursive: calling this while already holding it would deadlock.
  std::lock_guard lock(runtime->mutex);
  return apply_tray_icon(app, settings, *runtime);
}

// Takes no lock itself although it changes the runtime, so the caller must hold the runtime's
// mutex.
std::string restore_tray_icon_after_failure(const AppHandle& app, const core::AppSettings& settings,
                                            TrayIconRuntime& runtime, std::string error) {
  if (auto restored = restore_tray_image(app, settings, runtime.applied, runtime.app_icon_follows);
      !restored) {
    error += "; native rollback failed: " + restored.error();
  }
  runtime.last_error = error;
  ++runtime.revision;
  base::log::error(kTrayIconCommandsTarget, "{}",
                   log_line("Tray icon change could not be applied", {{"error", error}}));
  refresh_tray_presence(app);
  return error;
}

// The returned lock does not keep the runtime alive; that rests on the registered record or the
// static fallback.
std::unique_lock<std::mutex> TrayIconControl::lock_state() {
  return std::unique_lock(tray_icon_runtime(app_)->mutex);
}

std::expected<void, std::string> TrayIconControl::apply_tray_icon(
    const core::AppSettings& settings) {
  // Expects the lock from lock_state to be held by the caller, since nothing on this path takes
  // it.
  return app::apply_tray_icon(app_, settings, *tray_icon_runtime(app_));
}

bool TrayIconControl::query_system_tray() { return app::query_system_tray(app_); }

void TrayIconControl::sync_tray_menu_in_background() { spawn_tray_menu_sync(app_); }

}  // namespace tarsk::app
