#pragma once

// Where the toolbar window goes: pure computations over monitor records.
// Origins, anchors and monitors are physical pixels as doubles; window
// sizes are logical pixels, multiplied by the monitor's scale. The window
// origin is its top-left corner; the toolbar origin is the top-left corner
// of the 36-pixel bar inside it.

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/selection_toolbar/selection_debounce.hpp"
#include "app/selection_toolbar/toolbar_session.hpp"
#include "core/types/settings/selection_toolbar.hpp"
#include "platform/host.hpp"

namespace tarsk::app {

inline constexpr double kBarHeight = 36;
inline constexpr double kOverflowHeight = 214;
inline constexpr double kResultWidth = 400;
inline constexpr double kResultHeight = 364;

inline constexpr std::string_view kNoToolbarDisplay =
    "No display is available for the selection toolbar";

// The monitor for a screen point: the first listed whose bounds hold it
// (edges included), else the primary one.
std::expected<platform::MonitorInfo, std::string> find_toolbar_monitor(
    const std::vector<platform::MonitorInfo>& monitors,
    const std::optional<platform::MonitorInfo>& primary, double x, double y);

// One geometry to apply: the window origin, the surface, the scale and the
// logical size.
struct ToolbarGeometry {
  double x = 0;
  double y = 0;
  ToolbarSurface surface = ToolbarSurface::Toolbar;
  double scale = 1;
  double width = 0;
  double height = 0;
  bool operator==(const ToolbarGeometry&) const = default;
};

// The window size and position in physical pixels: the size rounded
// (halves away from zero) within 0..2^32-1, the position within the signed
// 32-bit range.
platform::PhysicalSize physical_size(const ToolbarGeometry& geometry);
platform::PhysicalPosition physical_position(const ToolbarGeometry& geometry);

// The logical size of a surface placed at an anchor.
std::pair<double, double> anchored_surface_size(ToolbarSurface surface, double bar_width);

struct AnchorPlacement {
  ToolbarGeometry geometry;
  platform::ScreenPoint toolbar_origin;
  core::ToolbarPlacement placement = core::ToolbarPlacement::Below;
  bool operator==(const AnchorPlacement&) const = default;
};

// Next to an anchor on `monitor` (the one holding the anchor's centre):
// gaps of 8 pixels for a text rectangle, 18·s below and 10·s above a
// pointer; the preferred side unless only the other one fits.
AnchorPlacement plan_anchor_placement(const platform::MonitorInfo& monitor,
                                      const ScreenRect& anchor, AnchorKind kind,
                                      ToolbarSurface surface, double bar_width, bool prefer_below);

// The window origin at a point, kept within the work area; the result
// surface takes `result_size` (else 400 × 364).
ToolbarGeometry plan_point_placement(const platform::MonitorInfo& monitor, double px, double py,
                                     ToolbarSurface surface, double bar_width,
                                     std::optional<std::pair<double, double>> result_size);

// Where the window goes when the overflow menu opens from the toolbar
// origin (tx, ty) with the overflow height h; `monitor` is the one holding
// (tx + b/2, ty + 18).
struct OverflowPlan {
  platform::ScreenPoint origin;
  platform::ScreenPoint toolbar_origin;
  core::ToolbarPlacement grows = core::ToolbarPlacement::Below;  // Below: downward
  double scale = 1;
  bool operator==(const OverflowPlan&) const = default;
};
OverflowPlan plan_overflow_geometry(const platform::MonitorInfo& monitor, double tx, double ty,
                                    double bar_width, double overflow_height);

// The overflow height to use: a finite request within 36..214, else 214.
double clamp_overflow_height(std::optional<double> requested);

// The result panel of `size` opened from the toolbar origin T, the bar
// keeping its place on screen; `monitor` is the one holding (T.x + b/2,
// T.y + 18).
AnchorPlacement plan_result_at_origin(const platform::MonitorInfo& monitor,
                                      platform::ScreenPoint toolbar_origin, double bar_width,
                                      std::pair<double, double> size, bool prefer_below);

}  // namespace tarsk::app
