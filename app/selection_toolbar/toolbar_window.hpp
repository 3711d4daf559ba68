#pragma once

// The toolbar window "selection-toolbar": built hidden, placed and sized
// for each surface, shown, focused and hidden. Every operation runs its
// window work on the main loop and waits for it (directly when there is no
// loop, or on the loop thread itself); a window call that fails gives its
// error text.

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "app/dispatch/app_handle.hpp"
#include "app/selection_toolbar/toolbar_geometry.hpp"
#include "platform/host.hpp"

namespace tarsk::app {

inline constexpr std::string_view kMainLoopStopped = "the main loop has stopped";

// Runs `work` on the main loop and waits for it (directly without a loop,
// or when called on the loop thread); false when the loop has stopped.
bool run_on_main_loop(const AppHandle& app, const std::function<void()>& work);

// The same for work with an answer; kMainLoopStopped when it never ran.
template <typename T>
platform::HostResult<T> on_main_loop(const AppHandle& app,
                                     const std::function<platform::HostResult<T>()>& work) {
  std::optional<platform::HostResult<T>> answer;
  if (!run_on_main_loop(app, [&] { answer = work(); }) || !answer) {
    return std::unexpected(std::string(kMainLoopStopped));
  }
  return std::move(*answer);
}

inline constexpr std::string_view kToolbarWindowUnavailable =
    "Selection toolbar window is unavailable";
inline constexpr std::string_view kToolbarWindowNotAvailable =
    "Selection toolbar window is not available";

// The window's configuration entry: "Tarsk Selection Toolbar", 320 × 36,
// hidden, borderless, transparent, not resizable, always on top, neither
// focused nor focusable, no taskbar entry, no shadow, first click taken.
platform::WindowConfig toolbar_window_config();

// The toolbar window, built when it does not exist.
platform::HostResult<std::shared_ptr<platform::Window>> precreate_toolbar_window(
    const AppHandle& app);

// The monitor for a screen point (toolbar_geometry.hpp).
platform::HostResult<platform::MonitorInfo> find_toolbar_monitor(const AppHandle& app, double x,
                                                                 double y);

// Applies one geometry, in this order: the minimum size (400 × 364 for the
// result panel, none otherwise), resizable (result only), the physical
// size, the physical position, focusable (result only), show, then
// always-on-top off and on again (those two failures ignored).
platform::HostResult<void> apply_toolbar_geometry(platform::Window& window,
                                                  const ToolbarGeometry& geometry);

// Builds the window when needed and places it next to the anchor.
platform::HostResult<AnchorPlacement> place_toolbar_window(const AppHandle& app,
                                                           const ScreenRect& anchor,
                                                           AnchorKind kind, ToolbarSurface surface,
                                                           double bar_width, bool prefer_below);

// Builds the window when needed and puts its origin at a point within the
// work area; the origin used.
platform::HostResult<platform::ScreenPoint> place_toolbar_at_point(
    const AppHandle& app, double px, double py, ToolbarSurface surface, double bar_width,
    std::optional<std::pair<double, double>> result_size);

// Plans the overflow menu from the toolbar origin without touching the
// window, and the same plan applied (surface Overflow, b × h).
platform::HostResult<OverflowPlan> plan_overflow(const AppHandle& app, double tx, double ty,
                                                 double bar_width, double overflow_height);
platform::HostResult<OverflowPlan> apply_overflow_geometry(const AppHandle& app, double tx,
                                                           double ty, double bar_width,
                                                           double overflow_height);

// The result panel at the toolbar origin (window built when needed).
platform::HostResult<AnchorPlacement> place_result_at_origin(const AppHandle& app,
                                                             platform::ScreenPoint toolbar_origin,
                                                             double bar_width,
                                                             std::pair<double, double> size,
                                                             bool prefer_below);

// The window's outer position; none when it does not exist or cannot tell.
std::optional<platform::ScreenPoint> toolbar_window_position(const AppHandle& app);
// Its outer rectangle (position and outer size); none likewise.
std::optional<ScreenRect> toolbar_outer_rect(const AppHandle& app);
// Whether it exists and shows; a failed query counts as hidden.
bool toolbar_window_visible(const AppHandle& app);
// Hides it when it exists; the error text when that fails.
std::optional<std::string> hide_toolbar_window(const AppHandle& app);
// Gives it the keyboard focus; kToolbarWindowNotAvailable without it.
platform::HostResult<void> focus_toolbar_window(const AppHandle& app);

// A window's outer position, inner size and scale, read on the main loop;
// `missing` is the text when the window does not exist.
struct WindowFrame {
  platform::PhysicalPosition position;
  platform::PhysicalSize size;
  double scale = 1;
};
platform::HostResult<WindowFrame> read_window_frame(const AppHandle& app, std::string_view label,
                                                    std::string_view missing);

// What the toolbar's own result panel reads: its outer position, inner
// size and scale (kToolbarWindowUnavailable without the window).
struct ToolbarWindowGeometry {
  platform::ScreenPoint position;
  double width = 0;   // physical
  double height = 0;  // physical
  double scale = 1;
};
platform::HostResult<ToolbarWindowGeometry> read_toolbar_geometry(const AppHandle& app);

// "dark" when the main window exists and reports the dark theme, else
// "light".
std::string main_window_theme(const AppHandle& app);

}  // namespace tarsk::app
