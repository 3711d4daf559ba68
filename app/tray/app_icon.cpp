/*
 * Turns one PNG into the icon pair that the app-icon windows carry, or puts their default icon
 * back. Applying first records the followed picture, then renders both sizes, stores the pair and
 * hands it to the open windows. A window created later is served from that recorded state, with no
 * new rendering. The two mutexes are taken one after the other, never nested, and no window is
 * called while either is held.
 */
#include "app/tray/app_icon.hpp"

#include "app/startup_diagnostics/log_fields.hpp"
#include "app/tray/tray_image.hpp"
#include "app/window_lifecycle/main_window.hpp"
#include "base/log.hpp"

namespace tarsk::app {

namespace {

constexpr std::string_view kAppIconTarget = "tarsk_lib::app_icon";

// The fallback is one static record for the whole process, so handles that cannot hold states
// share it, and what one records the others see.
std::shared_ptr<AppIconRecords> records(const AppHandle& app) {
  auto found = managed_or_new<AppIconRecords>(app);
  if (found) return found;
  // A handle without states (a test of a single piece) still works.
  static auto fallback = std::make_shared<AppIconRecords>();
  return fallback;
}

// Copies the pair out and unlocks before touching the window, so a slow window call never blocks
// the store. An empty store is an error, not a reset to the default icon.
std::expected<void, std::string> set_window_app_icon(AppIconRecords& icons,
                                                     platform::Window& window) {
  std::optional<platform::WindowIcons> pair;
  {
    std::lock_guard lock(icons.store_mutex);
    pair = icons.prepared;
  }
  if (!pair) return std::unexpected(std::string("Windows app icon has not been prepared"));
  return window.set_app_icon(std::move(pair));
}

std::expected<void, std::string> reset_window_app_icon(platform::Window& window) {
  return window.set_app_icon(std::nullopt);
}

std::expected<void, std::string> apply_app_icon_to_windows(const AppHandle& app,
                                                           AppIconRecords& icons,
                                                           const std::optional<std::string>& png) {
  if (png) {
    // Both sizes are rendered before the store changes, so a PNG that fails at 32 pixels cannot
    // leave a new 512 picture beside an old small one.
    auto large = render_tray_png(*png, kLargeAppIconSide);
    if (!large) return std::unexpected(std::move(large).error());
    auto small = render_tray_png(*png, kSmallAppIconSide);
    if (!small) return std::unexpected(std::move(small).error());
    {
      std::lock_guard lock(icons.store_mutex);
      icons.prepared = platform::WindowIcons{std::move(*large), std::move(*small)};
    }
    // The lock must be released by now, because set_window_app_icon takes store_mutex again for
    // each window. The first failure ends the loop: if the second of three windows fails, the
    // first keeps the new icon and the third is not touched.
    for (const auto& window : app_icon_windows(app)) {
      if (auto set = set_window_app_icon(icons, *window); !set) return set;
    }
    return {};
  }
  for (const auto& window : app_icon_windows(app)) {
    if (auto reset = reset_window_app_icon(*window); !reset) return reset;
  }
  // Reached only when every window was reset; after a failure above, the prepared pair stays.
  std::lock_guard lock(icons.store_mutex);
  icons.prepared.reset();
  return {};
}

}  // namespace

std::expected<void, std::string> apply_app_icon(const AppHandle& app,
                                                std::optional<std::string> png) {
  auto icons = records(app);
  {
    std::lock_guard lock(icons->source_mutex);
    icons->png = png;
    icons->follows = png.has_value();
  }
  return apply_app_icon_to_windows(app, *icons, png);
}

AppIconSource read_app_icon_source(const AppHandle& app) {
  auto icons = records(app);
  std::lock_guard lock(icons->source_mutex);
  return {icons->png, icons->follows};
}

std::vector<std::shared_ptr<platform::Window>> app_icon_windows(const AppHandle& app) {
  std::vector<std::shared_ptr<platform::Window>> out;
  if (app.windows == nullptr) return out;
  for (auto& window : app.windows->windows()) {
    if (is_app_window_label(window->label())) out.push_back(std::move(window));
  }
  return out;
}

void sync_app_icon_on_window(const AppHandle& app, platform::Window& window) {
  if (!is_app_window_label(window.label())) return;
  auto icons = records(app);
  const AppIconSource source = read_app_icon_source(app);
  auto synced = source.png && source.follows ? set_window_app_icon(*icons, window)
                                             : reset_window_app_icon(window);
  if (!synced) {
    base::log::warn(kAppIconTarget, "{}",
                    log_line("Failed to sync runtime app icon on a window",
                             {{"label", window.label()}, {"error", synced.error()}}));
  }
}

}  // namespace tarsk::app
