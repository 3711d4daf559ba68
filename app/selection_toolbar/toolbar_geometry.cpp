/*
 * Computes window and bar positions from monitor records and numbers alone, without touching a
 * window. Logical sizes are multiplied by the scale, and the window is then clamped into the work
 * area. Planners that choose a side do so from the unclamped positions, and derive the bar's
 * origin from the clamped window, so the two stay consistent. Results remain doubles until the two
 * physical conversions round them.
 */
#include "app/selection_toolbar/toolbar_geometry.hpp"

#include <cmath>
#include <limits>

namespace tarsk::app {

namespace {

// The work area as doubles.
struct Area {
  double x, y, width, height, scale;
};

Area area_of(const platform::MonitorInfo& monitor) {
  const auto work = monitor.work_area_or_bounds();
  return {static_cast<double>(work.position.x), static_cast<double>(work.position.y),
          static_cast<double>(work.size.width), static_cast<double>(work.size.height),
          monitor.scale_factor};
}

// `value` within low..high; a value that is not a number goes to `low`.
double clamp_into(double value, double low, double high) {
  // Negated because comparisons with a NaN are false. Callers must pass a `high` that isn't below
  // `low`.
  if (!(value >= low)) return low;
  if (value > high) return high;
  return value;
}

// Both edges count, so x = 1920 lies on a monitor spanning 0 to 1920 and also on its neighbour
// starting at 1920; the search then takes the first listed.
bool holds(const platform::MonitorInfo& m, double x, double y) {
  const double left = m.position.x, top = m.position.y;
  return x >= left && x <= left + m.size.width && y >= top && y <= top + m.size.height;
}

// The side rule: the preferred side unless only the other one fits.
bool goes_below(bool prefer_below, bool fits_below, bool fits_above) {
  // When both sides fit, or neither does, the preference stands.
  if (prefer_below) return !(fits_above && !fits_below);
  return !fits_above && fits_below;
}

}  // namespace

std::expected<platform::MonitorInfo, std::string> find_toolbar_monitor(
    const std::vector<platform::MonitorInfo>& monitors,
    const std::optional<platform::MonitorInfo>& primary, double x, double y) {
  for (const auto& monitor : monitors) {
    if (holds(monitor, x, y)) return monitor;
  }
  if (primary) return *primary;
  return std::unexpected(std::string(kNoToolbarDisplay));
}

// Clamping comes before the cast, since converting a double outside the integer's range is
// undefined. A height of 214 at scale 1.25 is 267.5 and becomes 268.
platform::PhysicalSize physical_size(const ToolbarGeometry& g) {
  auto round = [](double v) {
    return static_cast<std::uint32_t>(clamp_into(std::round(v), 0, 4294967295.0));
  };
  return {round(g.width * g.scale), round(g.height * g.scale)};
}

platform::PhysicalPosition physical_position(const ToolbarGeometry& g) {
  auto round = [](double v) {
    return static_cast<std::int32_t>(clamp_into(std::round(v), -2147483648.0, 2147483647.0));
  };
  return {round(g.x), round(g.y)};
}

std::pair<double, double> anchored_surface_size(ToolbarSurface surface, double bar_width) {
  switch (surface) {
    case ToolbarSurface::Toolbar:
      return {bar_width, kBarHeight};
    case ToolbarSurface::Overflow:
      return {bar_width, kOverflowHeight};
    case ToolbarSurface::Result:
      return {kResultWidth, kResultHeight};
  }
  // Reached only by a value outside the enumeration, which is sized like the plain bar.
  return {bar_width, kBarHeight};
}

// Example at scale 1 in a work area of height 1040 from 0: a 36-high bar for text at y 1000 with
// height 20 would start at 1028 below, past the limit of 1004. Above gives 1000 - 8 - 36 = 956,
// which fits, so even a preference for below ends up above.
AnchorPlacement plan_anchor_placement(const platform::MonitorInfo& monitor,
                                      const ScreenRect& anchor, AnchorKind kind,
                                      ToolbarSurface surface, double bar_width, bool prefer_below) {
  const Area a = area_of(monitor);
  const double s = a.scale;
  const auto [w, h] = anchored_surface_size(surface, bar_width);
  // A window larger than the work area would put the limit before the area's start; the maximum
  // pins it to the left or top edge instead.
  const double max_x = std::max(a.x + a.width - w * s, a.x);
  const double max_y = std::max(a.y + a.height - h * s, a.y);
  const bool pointer = kind == AnchorKind::Pointer;
  // Pointer gaps grow with the scale, text gaps don't: at scale 2 they are 36 below and 20 above a
  // pointer, but 8 around text.
  const double gap_below = pointer ? 18 * s : 8;
  const double gap_above = pointer ? 10 * s : 8;
  const double below_y = anchor.y + anchor.height + gap_below;
  const double above_y = anchor.y - gap_above - h * s;
  const bool below = goes_below(prefer_below, below_y <= max_y, above_y >= a.y);
  AnchorPlacement out;
  out.geometry.y = clamp_into(below ? below_y : above_y, a.y, max_y);
  out.geometry.x = clamp_into(anchor.x + anchor.width / 2 - w * s / 2, a.x, max_x);
  out.geometry.surface = surface;
  out.geometry.scale = s;
  out.geometry.width = w;
  out.geometry.height = h;
  // The bar is centred across the window and sits at the edge facing the anchor: the top when
  // below, the bottom when above. A 364-high result above an anchor at scale 1 has its bar 328
  // pixels down.
  out.toolbar_origin.x = out.geometry.x + (w - bar_width) * s / 2;
  out.toolbar_origin.y = below ? out.geometry.y : out.geometry.y + h * s - kBarHeight * s;
  out.placement = below ? core::ToolbarPlacement::Below : core::ToolbarPlacement::Above;
  return out;
}

ToolbarGeometry plan_point_placement(const platform::MonitorInfo& monitor, double px, double py,
                                     ToolbarSurface surface, double bar_width,
                                     std::optional<std::pair<double, double>> result_size) {
  const Area a = area_of(monitor);
  const double s = a.scale;
  auto [w, h] = anchored_surface_size(surface, bar_width);
  // A given size counts for the result surface only; other surfaces ignore it.
  if (surface == ToolbarSurface::Result && result_size) std::tie(w, h) = *result_size;
  ToolbarGeometry g;
  g.x = clamp_into(px, a.x, std::max(a.x + a.width - w * s, a.x));
  g.y = clamp_into(py, a.y, std::max(a.y + a.height - h * s, a.y));
  g.surface = surface;
  g.scale = s;
  g.width = w;
  g.height = h;
  return g;
}

// Only the height beyond the bar needs room, because the bar is already on screen. At scale 1,
// height 214 needs 178 more: a bar at y 1000 in an area ending at 1040 has 4 below, so the window
// starts at 822 and grows upward.
OverflowPlan plan_overflow_geometry(const platform::MonitorInfo& monitor, double tx, double ty,
                                    double b, double h) {
  const Area a = area_of(monitor);
  const double s = a.scale;
  const double total = h * s;
  const double extra = std::max(total - kBarHeight * s, 0.0);
  const double room_below = a.y + a.height - (ty + kBarHeight * s);
  const double room_above = ty - a.y;
  bool down = extra <= room_below;
  // Reached when downward doesn't fit. It is still chosen if upward doesn't fit either and the
  // room below is at least as large.
  if (!down) down = room_below >= room_above && extra > room_above;
  const double y0 = down ? ty : ty - extra;
  OverflowPlan out;
  out.origin.x = clamp_into(tx, a.x, std::max(a.x + a.width - b * s, a.x));
  out.origin.y = clamp_into(y0, a.y, std::max(a.y + a.height - total, a.y));
  // Taken from the clamped origin, so the bar moves along if the window had to be pushed back.
  out.toolbar_origin = {out.origin.x, down ? out.origin.y : out.origin.y + extra};
  out.grows = down ? core::ToolbarPlacement::Below : core::ToolbarPlacement::Above;
  out.scale = s;
  return out;
}

double clamp_overflow_height(std::optional<double> requested) {
  // Infinities and NaN are sorted out first, since clamping a NaN would not give a usable height.
  if (!requested || !std::isfinite(*requested)) return kOverflowHeight;
  return std::clamp(*requested, kBarHeight, kOverflowHeight);
}

// Centres the panel on the bar and extends it down from the bar's top or up from its bottom. At
// scale 1, a 364-high panel for a bar at y 900 in an area of 0 to 1040 goes up to 572, and its bar
// lands at 572 + 364 - 36 = 900 again.
AnchorPlacement plan_result_at_origin(const platform::MonitorInfo& monitor, platform::ScreenPoint t,
                                      double b, std::pair<double, double> size, bool prefer_below) {
  const Area a = area_of(monitor);
  const double s = a.scale;
  const auto [w, h] = size;
  const double x0 = t.x - (w * s - b * s) / 2;
  const bool fits_below = t.y + h * s <= a.y + a.height;
  const double above_y = t.y - (h * s - kBarHeight * s);
  const bool below = goes_below(prefer_below, fits_below, above_y >= a.y);
  const double y0 = below ? t.y : above_y;
  AnchorPlacement out;
  out.geometry.x = clamp_into(x0, a.x, std::max(a.x + a.width - w * s, a.x));
  out.geometry.y = clamp_into(y0, a.y, std::max(a.y + a.height - h * s, a.y));
  out.geometry.surface = ToolbarSurface::Result;
  out.geometry.scale = s;
  out.geometry.width = w;
  out.geometry.height = h;
  // Clamping can shift the bar: for width 300 at x 20, a 400-wide panel would start at -30, is
  // held at a left edge of 0, and the bar moves to 50.
  out.toolbar_origin.x = out.geometry.x + (w * s - b * s) / 2;
  out.toolbar_origin.y = below ? out.geometry.y : out.geometry.y + h * s - kBarHeight * s;
  out.placement = below ? core::ToolbarPlacement::Below : core::ToolbarPlacement::Above;
  return out;
}

}  // namespace tarsk::app
