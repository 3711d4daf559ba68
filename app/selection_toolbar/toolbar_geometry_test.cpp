/*
 * Feeds hand-made monitors, anchors and bar positions to the toolbar's geometry functions and
 * compares the results with worked-out pixel values. The functions plan and the tests compare: no
 * window is opened, and each test builds its own monitors. Positions are in physical pixels, while
 * bar and panel sizes are given before scaling, so a case at scale 2 expects a 142 wide bar to
 * take up 284 pixels. Expected values are often written as sums, so that the gap, bar height or
 * panel size behind them stays readable.
 */
#include "app/selection_toolbar/toolbar_geometry.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tarsk::app {
namespace {

using core::ToolbarPlacement;

// Leaves work_area as MonitorInfo sets it up, and the cases built this way expect clamping against
// the full monitor bounds. A test that needs a panel or dock sets work_area itself.
platform::MonitorInfo monitor(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h,
                              double scale = 1.0, std::string name = "m") {
  platform::MonitorInfo m;
  m.name = std::move(name);
  m.position = {x, y};
  m.size = {w, h};
  m.scale_factor = scale;
  return m;
}

TEST(FindToolbarMonitor, FirstListedHoldingThePointThenThePrimary) {
  const std::vector<platform::MonitorInfo> monitors = {monitor(0, 0, 1000, 800, 1, "left"),
                                                       monitor(1000, 0, 1000, 800, 1, "right")};
  // The primary is the second monitor on purpose: a fallback to the primary then gives "right" and
  // cannot be mistaken for simply taking the first in the list.
  const auto primary = monitors[1];
  struct Case {
    double x, y;
    std::string name;
  };
  const Case cases[] = {
      {10, 10, "left"},
      {1000, 400, "left"},   // the shared edge belongs to the first listed
      {1500, 800, "right"},  // the bottom edge is included
      {-50, 10, "right"},    // outside every monitor: the primary
      {std::nan(""), 0, "right"},
  };
  for (const auto& c : cases) {
    auto found = find_toolbar_monitor(monitors, primary, c.x, c.y);
    // Stops the test here when nothing was found, since the next line dereferences the result.
    ASSERT_TRUE(found) << c.x;
    EXPECT_EQ(found->name, c.name) << c.x << "," << c.y;
  }
  EXPECT_EQ(find_toolbar_monitor(monitors, std::nullopt, -50, 10),
            std::unexpected(std::string("No display is available for the selection toolbar")));
}

TEST(PlanAnchorPlacement, GapsSidesAndClamps) {
  struct Case {
    std::string what;
    platform::MonitorInfo monitor;
    ScreenRect anchor;
    AnchorKind kind;
    ToolbarSurface surface;
    bool prefer_below;
    double x, y, toolbar_x, toolbar_y;
    ToolbarPlacement placement;
  };
  const auto screen = monitor(0, 0, 1920, 1080);
  // With a bar of 142 by 36, the first case centres on the rectangle: 400 + 200 / 2 - 71 = 429,
  // and 300 + 20 + 8 = 328. At scale 1.5 the pointer case has a bar of 213 by 54: 500.5 - 106.5 =
  // 394. The result panel would end at 1028 + 364 = 1392 below its anchor, past 1080, so it goes
  // above: 1000 - 8 - 364 = 628, with the bar at 628 + 328 = 956.
  const Case cases[] = {
      {"text rectangle, below: 8 px gap",
       screen,
       {400, 300, 200, 20},
       AnchorKind::SelectionRect,
       ToolbarSurface::Toolbar,
       true,
       429,
       328,
       429,
       328,
       ToolbarPlacement::Below},
      {"text rectangle near the top, above preferred: below with 8 px, at any scale",
       monitor(0, 0, 1920, 1080, 2),
       {400, 10, 200, 20},
       AnchorKind::SelectionRect,
       ToolbarSurface::Toolbar,
       false,
       358,
       38,
       358,
       38,
       ToolbarPlacement::Below},
      {"pointer at scale 1.5: 27 px below the 1 px box",
       monitor(0, 0, 1920, 1080, 1.5),
       {500, 400, 1, 1},
       AnchorKind::Pointer,
       ToolbarSurface::Toolbar,
       true,
       394,
       428,
       394,
       428,
       ToolbarPlacement::Below},
      {"pointer near the bottom at 1.5: 15 px plus the height above",
       monitor(0, 0, 1920, 1080, 1.5),
       {500, 1060, 1, 1},
       AnchorKind::Pointer,
       ToolbarSurface::Toolbar,
       true,
       394,
       991,
       394,
       991,
       ToolbarPlacement::Above},
      {"result panel above a selection: the bar at its bottom, 328 px down",
       screen,
       {400, 1000, 200, 20},
       AnchorKind::SelectionRect,
       ToolbarSurface::Result,
       true,
       300,
       628,
       429,
       956,
       ToolbarPlacement::Above},
      {"clamped into the work area on the left",
       screen,
       {0, 300, 10, 10},
       AnchorKind::SelectionRect,
       ToolbarSurface::Toolbar,
       true,
       0,
       318,
       0,
       318,
       ToolbarPlacement::Below},
  };
  for (const auto& c : cases) {
    auto placed =
        plan_anchor_placement(c.monitor, c.anchor, c.kind, c.surface, 142, c.prefer_below);
    EXPECT_DOUBLE_EQ(placed.geometry.x, c.x) << c.what;
    EXPECT_DOUBLE_EQ(placed.geometry.y, c.y) << c.what;
    EXPECT_DOUBLE_EQ(placed.toolbar_origin.x, c.toolbar_x) << c.what;
    EXPECT_DOUBLE_EQ(placed.toolbar_origin.y, c.toolbar_y) << c.what;
    EXPECT_EQ(placed.placement, c.placement) << c.what;
  }
}

TEST(PlanAnchorPlacement, UsesTheWorkAreaNotTheBounds) {
  auto m = monitor(0, 0, 1920, 1080);
  m.work_area = platform::PhysicalRect{{0, 40}, {1920, 1000}};
  // Just below the panel at the top: above does not fit in the work area.
  auto placed = plan_anchor_placement(m, {500, 50, 100, 20}, AnchorKind::SelectionRect,
                                      ToolbarSurface::Toolbar, 142, false);
  // Above, the bar's top would be 50 - 8 - 36 = 6: inside the monitor, but over the strip that
  // ends at 40. A plan made from the bounds would answer Above here.
  EXPECT_EQ(placed.placement, ToolbarPlacement::Below);
  auto bottom = plan_anchor_placement(m, {500, 1020, 100, 20}, AnchorKind::SelectionRect,
                                      ToolbarSurface::Toolbar, 142, true);
  // Below, the bar would end at 1020 + 20 + 8 + 36 = 1084, past the work area, so the preference
  // for below gives way.
  EXPECT_EQ(bottom.placement, ToolbarPlacement::Above);
  EXPECT_DOUBLE_EQ(bottom.geometry.y, 1020 - 8 - 36);
}

TEST(PlanOverflowGeometry, GrowsTowardsTheRoomAndKeepsTheBar) {
  // The bar's top 100 px above the work area's bottom and 500 px below its top.
  auto m = monitor(0, 0, 1920, 600);
  // The full height of 214 adds 178 to the bar's 36. Only 600 - 536 = 64 are free below, so the
  // window starts 178 higher and the bar is its bottom row.
  auto up = plan_overflow_geometry(m, 300, 500, 142, 214);
  EXPECT_EQ(up.grows, ToolbarPlacement::Above);
  EXPECT_DOUBLE_EQ(up.origin.y, 500 - 178);
  EXPECT_DOUBLE_EQ(up.toolbar_origin.y, 500) << "the bar stays where it was";
  // 100 px free below the bar and 64 above: downward, lifted to the top.
  auto small = monitor(0, 0, 1920, 200);
  // Neither side has room for the extra 178, so the larger one wins. From 64 the window would end
  // at 278, past 200, and the clamp moves it up to the top edge.
  auto down = plan_overflow_geometry(small, 300, 64, 142, 214);
  EXPECT_EQ(down.grows, ToolbarPlacement::Below);
  EXPECT_DOUBLE_EQ(down.origin.y, 0);
  EXPECT_DOUBLE_EQ(down.toolbar_origin.y, 0) << "the bar lifted with it";
  // Heights outside 36..214 and not numbers.
  EXPECT_EQ(clamp_overflow_height(500), 214);
  EXPECT_EQ(clamp_overflow_height(10), 36);
  // NaN compares false with both limits, so a plain clamp would let it through; it has to end up
  // as the full height, like a missing value.
  EXPECT_EQ(clamp_overflow_height(std::numeric_limits<double>::quiet_NaN()), 214);
  EXPECT_EQ(clamp_overflow_height(std::nullopt), 214);
  EXPECT_EQ(clamp_overflow_height(100), 100);
}

TEST(PlanResultAtOrigin, ThePanelOpensAwayFromTheBar) {
  auto m = monitor(0, 0, 1920, 1080);
  // The panel is centred on the bar, so its left edge is 700 - 129 = 571, and the bar is its top
  // row.
  auto below = plan_result_at_origin(m, {700, 300}, 142, {400, 364}, true);
  EXPECT_EQ(below.placement, ToolbarPlacement::Below);
  EXPECT_DOUBLE_EQ(below.geometry.x, 700 - (400 - 142) / 2.0);
  EXPECT_DOUBLE_EQ(below.toolbar_origin.x, 700);
  EXPECT_DOUBLE_EQ(below.toolbar_origin.y, 300);
  // No room below: the panel opens upwards and the bar stays at its bottom.
  auto above = plan_result_at_origin(m, {700, 900}, 142, {400, 364}, true);
  // Downwards the panel would end at 900 + 364 = 1264, past 1080. Upwards it starts at 572, which
  // leaves the bar at 572 + 328 = 900.
  EXPECT_EQ(above.placement, ToolbarPlacement::Above);
  EXPECT_DOUBLE_EQ(above.geometry.y, 900 - (364 - 36));
  EXPECT_DOUBLE_EQ(above.toolbar_origin.y, 900);
  // A remembered size.
  auto sized = plan_result_at_origin(m, {700, 300}, 142, {600, 500}, true);
  EXPECT_DOUBLE_EQ(sized.geometry.width, 600);
  EXPECT_DOUBLE_EQ(sized.geometry.height, 500);
}

TEST(PhysicalGeometry, RoundsHalvesAwayFromZeroAndClamps) {
  // The position is rounded but not scaled: 2.5 gives 3, where scaling by 1.5 first would give 4.
  // The size is scaled: 82 * 1.5 = 123 and 36 * 1.5 = 54.
  ToolbarGeometry g{-0.5, 2.5, ToolbarSurface::Toolbar, 1.5, 82, 36};
  EXPECT_EQ(physical_position(g), (platform::PhysicalPosition{-1, 3}));
  EXPECT_EQ(physical_size(g), (platform::PhysicalSize{123, 54}));
  ToolbarGeometry huge{1e12, -1e12, ToolbarSurface::Toolbar, 1, -5, 1e12};
  // The lowest 32-bit value is written as a subtraction because 2147483648 does not fit an int,
  // and its negation would be a narrowing conversion inside the braces.
  EXPECT_EQ(physical_position(huge), (platform::PhysicalPosition{2147483647, -2147483647 - 1}));
  EXPECT_EQ(physical_size(huge), (platform::PhysicalSize{0, 4294967295u}));
}

TEST(PlanPointPlacement, KeepsTheWindowInsideTheWorkArea) {
  auto m = monitor(0, 0, 1920, 1080, 2);
  auto g = plan_point_placement(m, 1900, 1070, ToolbarSurface::Toolbar, 142, std::nullopt);
  // At scale 2 the bar covers 284 by 72 pixels, so from 1900, 1070 it would stick out on both axes
  // and is pulled back to 1636, 1008.
  EXPECT_DOUBLE_EQ(g.x, 1920 - 284);
  EXPECT_DOUBLE_EQ(g.y, 1080 - 72);
  auto result =
      plan_point_placement(m, 10, 10, ToolbarSurface::Result, 142, std::pair(500.0, 450.0));
  // The plan keeps the given size unscaled, although the monitor's scale is 2.
  EXPECT_DOUBLE_EQ(result.width, 500);
  EXPECT_DOUBLE_EQ(result.height, 450);
}

}  // namespace
}  // namespace tarsk::app
