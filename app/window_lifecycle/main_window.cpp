/*
 * Places, restores, rebuilds and hides the main window, keeping its state in records found through
 * the app handle. Configuring a window parks the saved flags in MainWindowStartup and applies the
 * fitted geometry. A restore posts a forced presentation when the window exists; otherwise it
 * resets that record, takes main_window_rebuilding and starts a thread that builds, configures and
 * posts the finishing step to the main loop. Hiding may destroy the window and set
 * webview_released, which a later successful build clears. Geometry is saved through one
 * registered WindowStateWriter, and configuring reads the saved state back from it.
 */
#include "app/window_lifecycle/main_window.hpp"

#include <exception>
#include <thread>

#include "app/dispatch/app_handle.hpp"
#include "app/startup_diagnostics/log_fields.hpp"
#include "app/startup_diagnostics/startup_phase.hpp"
#include "app/state/app_state.hpp"
#include "app/state/managed_state.hpp"
#include "app/tray/app_icon.hpp"
#include "app/window_lifecycle/startup_presentation.hpp"
#include "app/window_lifecycle/window_state_file.hpp"
#include "app/window_lifecycle/window_state_writer.hpp"
#include "base/log.hpp"
#include "platform/main_loop.hpp"

namespace tarsk::app {
namespace {

constexpr std::string_view kTarget = "tarsk_lib::window_lifecycle";
constexpr std::string_view kShellTarget = "tarsk_lib";

// Posts `task` to the main loop; false when there is no loop or it stopped.
bool post_to_main(const AppHandle& app, platform::MainLoop::Task task) {
  // The task runs after this call has returned, so it must own what it uses; the callers capture
  // the handle and the window's shared_ptr by copy.
  return app.loop != nullptr && app.loop->post(std::move(task));
}

// The registered writer of `window-state.json`; registered here on first use
// (with the program's timer thread) when start-up did not register one.
std::shared_ptr<WindowStateWriter> window_state_writer(const AppHandle& app) {
  if (!app.states) return nullptr;
  // AppState is needed only for its directory, so a writer that is already registered serves even
  // when AppState is missing.
  if (auto writer = app.states->get<WindowStateWriter>()) return writer;
  auto state = app.states->get<AppState>();
  if (!state) return nullptr;
  return register_window_state_writer(*app.states, state->app_dir,
                                      std::make_shared<ThreadTimerService>());
}

// No writer and no saved state look the same to the caller: the window then stays where its
// configuration put it.
std::optional<PersistedWindowState> saved_window_state(const AppHandle& app) {
  if (auto writer = window_state_writer(app)) return writer->current();
  return std::nullopt;
}

void warn_restore_failed(std::string_view error) {
  base::log::warn(kTarget, "Failed to restore main window: {}", error);
}

// Runs on the rebuild thread. The first failing step ends it and its text goes back to
// build_main_window_from_config, which logs it.
platform::HostResult<void> rebuild_main_window(const AppHandle& app) {
  if (!app.windows) return std::unexpected(std::string("main window config not found"));
  auto config = app.windows->window_config(kMainWindowLabel);
  if (!config) return std::unexpected(std::string("main window config not found"));
  base::log::info(
      kTarget, "{}",
      log_line(
          "Preparing Tarsk main window builder from config",
          {{"label", config->label}, {"create", config->create}, {"visible", config->visible}}));
  base::log::info(kTarget, "Tarsk main window builder created from config");
  auto window = app.windows->build_window(*config);
  if (!window) return std::unexpected(window.error());
  base::log::info(kTarget, "Tarsk main window WebView build completed");
  // The window's icon follows the custom tray picture when it should.
  sync_app_icon_on_window(app, **window);
  // Configuring must come before the finishing task is posted: it stores the pending state which
  // that task looks for. In the other order the loop could run the task first and find nothing to
  // apply.
  if (auto configured = configure_main_window(app, **window); !configured) {
    return std::unexpected(configured.error());
  }
  // The copy captured by the task keeps the window object alive until the loop gets to it, after
  // this function's locals are gone.
  std::shared_ptr<platform::Window> built = *window;
  if (!post_to_main(app, [app, built] { finish_restored_main_window(app, *built); })) {
    return std::unexpected(std::string("the main loop has stopped"));
  }
  return {};
}

}  // namespace

// The main label must match whole, the popout label only by its prefix, colon included:
// "conversation-popout:7f3c-42" passes, while "conversation-popout" and "main2" do not.
bool is_app_window_label(std::string_view label) {
  return label == kMainWindowLabel || label.starts_with(kPopoutLabelPrefix);
}

std::shared_ptr<WindowStateWriter> register_window_state_writer(
    ManagedState& states, const std::filesystem::path& app_dir,
    std::shared_ptr<TimerService> timers) {
  if (auto existing = states.get<WindowStateWriter>()) return existing;
  states.manage(std::make_shared<WindowStateWriter>(app_dir, std::move(timers)));
  // Asks the registry again instead of returning the object just made, so the caller gets the
  // writer that is really registered even if another registration came in after the check above.
  return states.get<WindowStateWriter>();
}

// Results of the window setters are dropped on purpose: a window that refuses a decoration or a
// size is still usable. The start-up record is required only once there is a saved state to park
// in it.
platform::HostResult<void> configure_main_window(const AppHandle& app, platform::Window& window) {
  (void)window.set_decorations(false);
  (void)window.set_minimizable(true);
  (void)window.set_maximizable(true);

  auto saved = saved_window_state(app);
  if (!saved) return {};

  auto startup = managed<MainWindowStartup>(app);
  if (!startup) return std::unexpected(std::string("Main window startup state is not registered"));
  // The whole state is stored, even with both flags false; apply_pending_window_state discards it
  // then. A rebuilt window needs this again because the earlier presentation took the previous
  // one.
  startup->set_pending_state(*saved);

  std::optional<MonitorSize> monitor;
  double scale = 1.0;
  // The first test covers a failed query, the second an answer without a monitor. Either way the
  // monitor stays empty and the scale 1.0.
  if (auto found = window.current_monitor(); found && *found) {
    monitor = MonitorSize{static_cast<double>((*found)->size.width),
                          static_cast<double>((*found)->size.height)};
    scale = window.scale_factor().value_or(1.0);
  }
  // Saved values are independent of the scale and the result is in physical pixels: 1000x700 at
  // 10,20 on a 3840x2160 monitor with scale 2 becomes 2000x1400 at 20,40.
  const auto placement = fit_window_placement(*saved, monitor, scale);
  (void)window.set_size(placement.width, placement.height);
  // One coordinate alone counts as none, so a state with only x is centred.
  if (placement.x && placement.y) {
    (void)window.set_position(*placement.x, *placement.y);
  } else {
    (void)window.center();
  }
  return {};
}

platform::HostResult<void> setup_main_window(const AppHandle& app) {
  auto window = app.windows ? app.windows->get_window(kMainWindowLabel) : nullptr;
  // A missing window counts as success, so start-up goes on and a later restore can build the
  // window.
  if (!window) {
    base::log::warn(kTarget, "Tarsk main window was not found during setup");
    return {};
  }
  base::log::info(kTarget, "Tarsk main window found during setup");
  if (auto configured = configure_main_window(app, *window); !configured) return configured;
  base::log::info(kTarget, "Tarsk main window configured");
  return {};
}

void restore_main_window(const AppHandle& app) {
  auto window = app.windows ? app.windows->get_window(kMainWindowLabel) : nullptr;
  auto state = managed<AppState>(app);

  if (window) {
    // Cleared on the calling thread, before the posted task runs, so the window already counts as
    // present when this call returns.
    if (state) state->webview_released.store(false);
    // The presentation is forced because a window presented earlier has its applied mark set, and
    // an unforced call would return without touching it.
    const bool scheduled = post_to_main(app, [app, window] {
      auto applied = apply_startup_presentation(app, *window, /*force_visible=*/true);
      if (!applied) {
        base::log::error(
            kTarget, "{}",
            log_line("Could not restore Tarsk main window", {{"error", applied.error()}}));
      }
    });
    if (!scheduled) {
      base::log::error(kTarget, "{}",
                       log_line("Could not schedule Tarsk main window restore",
                                {{"error", "the main loop has stopped"}}));
    }
    return;
  }

  auto startup = managed<MainWindowStartup>(app);
  if (!startup || !state) {
    base::log::error(kTarget, "{}",
                     log_line("Could not request Tarsk main window restore",
                              {{"error", !startup ? "Main window startup state is not registered"
                                                  : "AppState is not registered"}}));
    return;
  }
  // Without this reset the mark left by the destroyed window would make the interface's next
  // presentation request a no-op, and the rebuilt window would stay invisible.
  startup->reset_startup_presentation();
  // Testing and setting in one step lets one caller through: of three quick restores the first
  // builds, and the other two return and rely on it.
  if (state->main_window_rebuilding.exchange(true)) return;

  try {
    // Only the holder of the flag gets here, so two restores cannot both register a record.
    auto rebuild = app.states->get<MainWindowRebuild>();
    if (!rebuild) {
      app.states->manage(std::make_shared<MainWindowRebuild>());
      rebuild = app.states->get<MainWindowRebuild>();
    }
    rebuild->start([app] { build_main_window_from_config(app); });
  } catch (const std::exception& e) {
    // No thread could be started: the flag must not stay set, or no later
    // restore would try again.
    state->main_window_rebuilding.store(false);
    warn_restore_failed(e.what());
  }
}

// The work must not call start or join on the same record, because it would be joining its own
// thread.
void MainWindowRebuild::start(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  if (thread_.joinable()) thread_.join();
  thread_ = std::jthread(std::move(work));
}

void MainWindowRebuild::join() {
  std::lock_guard lock(mutex_);
  if (thread_.joinable()) thread_.join();
}

void join_main_window_rebuild(const AppHandle& app) {
  if (auto rebuild = managed<MainWindowRebuild>(app)) rebuild->join();
}

// Takes the handle by value because it runs on a thread that outlives the restore call.
void build_main_window_from_config(AppHandle app) {
  auto state = managed<AppState>(app);
  platform::HostResult<void> outcome;
  // An exception leaving a thread's function would end the program, so each one becomes a logged
  // outcome and the flag below is still cleared.
  try {
    outcome = rebuild_main_window(app);
  } catch (const std::exception& e) {
    outcome = std::unexpected(std::string(e.what()));
  } catch (...) {
    outcome = std::unexpected(std::string("unknown error"));
  }
  if (outcome) {
    // After a failure the flag stays set, since there is still no web view.
    if (state) state->webview_released.store(false);
  } else {
    warn_restore_failed(outcome.error());
  }
  // Cleared last, so a restore that takes the flag next finds this outcome already recorded.
  if (state) state->main_window_rebuilding.store(false);
}

void finish_restored_main_window(const AppHandle& app, platform::Window& window) {
  auto startup = managed<MainWindowStartup>(app);
  if (!startup) {
    base::log::error(kTarget, "{}",
                     log_line("Could not finish restored Tarsk window configuration",
                              {{"error", "Main window startup state is not registered"}}));
    return;
  }
  // Not being ready is the usual case: the interface has not asked for its presentation yet, and
  // apply_startup_presentation will take the pending state when it does.
  if (!startup->ready_for_pending_state()) return;
  if (auto applied = apply_pending_window_state(app, window); !applied) {
    base::log::error(kTarget, "{}",
                     log_line("Could not finish restored Tarsk window configuration",
                              {{"error", applied.error()}}));
  }
}

void on_second_instance(const AppHandle& app, const std::vector<std::string>& /*args*/,
                        const std::filesystem::path& /*cwd*/) {
  base::log::info(kShellTarget, "Tarsk single-instance callback reached");
  restore_main_window(app);
}

platform::HostResult<void> hide_main_window_to_tray(const AppHandle& app,
                                                    platform::Window& window) {
  auto state = managed<AppState>(app);
  if (state && state->should_release_webview_on_hide()) {
    // Set before the destroy, so code that runs while the window goes away already reads it as
    // released.
    state->webview_released.store(true);
    if (auto destroyed = window.destroy(); !destroyed) {
      state->webview_released.store(false);
      return destroyed;
    }
  } else {
    update_taskbar_visibility(window, true);
    if (auto hidden = window.hide(); !hidden) return hidden;
  }
  // Reached only after success. verify_main_window_visibility stops at the cancelled mark, so a
  // window hidden on purpose is not reported as a failed start.
  if (auto phase = managed<StartupPhase>(app); phase && phase->state) {
    cancel_startup_monitoring(*phase->state);
  }
  return {};
}

void save_window_geometry(const AppHandle& app, platform::Window& window) {
  auto writer = window_state_writer(app);
  if (!writer) return;

  WindowGeometrySample sample;
  sample.maximized = window.is_maximized().value_or(false);
  sample.fullscreen = window.is_fullscreen().value_or(false);
  sample.scale = window.scale_factor().value_or(1.0);
  const auto previous = writer->current();
  // The size of a maximized or fullscreen window is not the one to return to, so it is left unset
  // and the previous normal geometry is kept.
  if (!sample.maximized && !sample.fullscreen) {
    if (auto size = window.inner_size()) {
      sample.inner_size =
          MonitorSize{static_cast<double>(size->width), static_cast<double>(size->height)};
    }
    if (auto position = window.outer_position()) {
      sample.outer_x = static_cast<double>(position->x);
      sample.outer_y = static_cast<double>(position->y);
    }
  }
  const auto to_save = geometry_to_save(previous, sample);
  if (to_save) writer->save(*to_save);
}

void flush_window_state(const AppHandle& app) {
  // Looks the writer up without registering one: if none exists, no geometry can be waiting.
  if (auto writer = managed<WindowStateWriter>(app)) writer->flush();
}

}  // namespace tarsk::app
