#pragma once

// The main window's saved geometry, `window-state.json` in the home folder:
// its format, reader and writer, and the pure rules that fit a saved
// geometry onto the current monitor and that turn the window's current
// geometry into the state to save.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace tarsk::app {

inline constexpr std::string_view kWindowStateFileName = "window-state.json";

// The last normal geometry of the main window (inner size and outer position
// in logical pixels) and whether it was maximized or fullscreen.
struct PersistedWindowState {
  double width = 0.0;
  double height = 0.0;
  bool maximized = false;
  bool fullscreen = false;
  std::optional<double> x;
  std::optional<double> y;

  bool operator==(const PersistedWindowState&) const = default;
};

// Reads the file's text. Keys may come in any order, unknown keys are
// ignored, integers are accepted for the numbers and null for x and y; the
// same values as an array in field order are accepted too. A repeated key, a
// wrong type, a missing width or height or trailing text give no value.
std::optional<PersistedWindowState> parse_persisted_window_state(std::string_view text);

// The file's text: two-space indentation, keys in field order, numbers in
// their shortest exact form with ".0" for whole values, absent x or y as
// null, no newline at the end.
std::string serialize_persisted_window_state(const PersistedWindowState& state);

// `window-state.json` in `folder`, or no value when it is missing or
// unusable (nothing is logged).
std::optional<PersistedWindowState> load_persisted_window_state(
    const std::filesystem::path& folder);

// Creates `folder` if needed and replaces `window-state.json` in it
// atomically (temporary file, fsync, rename), so that a crash during the
// write leaves the previous file rather than a truncated one.
std::expected<void, std::error_code> save_persisted_window_state(
    const std::filesystem::path& folder, const PersistedWindowState& state);

// ---- fitting a saved geometry onto the screen

// The size, in physical pixels, of the monitor a window is on.
struct MonitorSize {
  double width = 0.0;
  double height = 0.0;
};

// Where a configured main window goes: inner size in logical pixels, and an
// outer position in logical pixels or, without one, centred.
struct WindowPlacement {
  double width = 0.0;
  double height = 0.0;
  std::optional<double> x;  // both set or both empty
  std::optional<double> y;

  bool operator==(const WindowPlacement&) const = default;
};

// Smallest size a saved geometry is fitted to.
inline constexpr double kMinWindowWidth = 640.0;
inline constexpr double kMinWindowHeight = 480.0;

// Fits `state` onto the monitor the window is on. Without a monitor the saved
// values are used unchanged. Otherwise, with the monitor's logical size
// (physical size / scale; a scale that is not a positive finite number counts
// as 1.0): width into [640, 0.9 × width], height into [480, 0.9 × height],
// x into [0, width − 100], y into [0, height − 100]. The bounds are measured
// from the origin of the virtual screen, not from the monitor's own position.
// On a monitor too small for both bounds the upper bound of the size wins
// (the window fits on the screen) and 0 wins for the position (its corner
// stays visible). The position is kept only when both x and y are present.
WindowPlacement fit_window_placement(const PersistedWindowState& state,
                                     const std::optional<MonitorSize>& monitor, double scale);

// What the window reports when its geometry is to be saved. Each query that
// failed is empty; failed flag queries count as false and a failed scale
// query as 1.0.
struct WindowGeometrySample {
  bool maximized = false;
  bool fullscreen = false;
  double scale = 1.0;
  std::optional<MonitorSize> inner_size;  // physical pixels
  std::optional<double> outer_x;          // physical pixels; both set or both empty
  std::optional<double> outer_y;
};

// The state to write for `sample`, given the state saved before (`previous`),
// or no value when nothing is to be written. Maximized or fullscreen keeps
// the previous normal geometry and records the flags (nothing when there is
// no previous state); otherwise the size and position divided by the scale,
// with both flags false (nothing when a size or position query failed).
std::optional<PersistedWindowState> geometry_to_save(
    const std::optional<PersistedWindowState>& previous, const WindowGeometrySample& sample);

// The scale factor as the geometry rules use it: a value that is not a
// positive finite number counts as 1.0.
double usable_scale(double scale);

}  // namespace tarsk::app
