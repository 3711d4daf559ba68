#include "platform/x11/x11_desktop.hpp"

#include <gtest/gtest.h>

#include "tests/support/command.hpp"
#include "tests/support/xvfb.hpp"

namespace tarsk::platform::x11 {
namespace {

using tarsk::testing::run_command;

void run(const std::string& line) {
  auto result = run_command(line);
  ASSERT_EQ(result.exit_code, 0) << line << ": " << result.output;
}

TEST(XftDpiScale, ReadsTheResourceLine) {
  EXPECT_EQ(xft_dpi_scale("Xft.dpi:\t144\nXft.hinting:\t1\n"), 1.5);
  EXPECT_EQ(xft_dpi_scale("Xcursor.size: 24\n  Xft.dpi :  192"), 2.0);
  EXPECT_FALSE(xft_dpi_scale("Xft.dpi:\tlots\n"));
  EXPECT_FALSE(xft_dpi_scale("Xft.dpi:\t0\n"));
  EXPECT_FALSE(xft_dpi_scale(""));
}

TEST(X11Desktop, MonitorsWorkAreasScaleAndPointer) {
  tarsk::testing::XvfbServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  X11Desktop desktop;
  auto single = desktop.monitors();
  ASSERT_TRUE(single) << single.error();
  ASSERT_EQ(single->monitors.size(), 1u);
  EXPECT_EQ(single->monitors[0].size, (PhysicalSize{1280, 800}));
  EXPECT_EQ(single->monitors[0].scale_factor, 1.0);
  EXPECT_FALSE(single->monitors[0].work_area) << "no window manager, no work area";

  // Two monitors side by side, the right one primary (xrandr's "*"); a
  // panel of 30 px at the top; 144 dpi.
  run("xrandr --setmonitor '*right' 640/160x800/100+640+0 none");
  run("xrandr --setmonitor left 640/160x800/100+0+0 none");
  run("xprop -root -f _NET_WORKAREA 32c -set _NET_WORKAREA '0, 30, 1280, 770'");
  run("echo 'Xft.dpi: 144' | xrdb -merge");
  auto layout = desktop.monitors();
  ASSERT_TRUE(layout) << layout.error();
  ASSERT_EQ(layout->monitors.size(), 3u) << "the screen's own monitor stays, listed last";
  EXPECT_EQ(layout->monitors[0].name, "right");
  EXPECT_EQ(layout->primary, 0u);
  EXPECT_EQ(layout->monitors[0].position, (PhysicalPosition{640, 0}));
  EXPECT_EQ(layout->monitors[1].name, "left");
  EXPECT_EQ(layout->monitors[0].scale_factor, 1.5);
  ASSERT_TRUE(layout->monitors[0].work_area);
  EXPECT_EQ(*layout->monitors[0].work_area, (PhysicalRect{{640, 30}, {640, 770}}));

  run("xdotool mousemove 321 123");
  EXPECT_EQ(desktop.pointer().value(), (ScreenPoint{321, 123}));
}

TEST(X11Desktop, TheClientOfAWindowAtAPointAndOfTheFocus) {
  tarsk::testing::XvfbServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  auto window = tarsk::testing::X11Client::fixture({"window", "fixture"});
  ASSERT_TRUE(window->ok());
  X11Desktop desktop;
  EXPECT_EQ(desktop.window_process_at(100, 100), window->pid());
  EXPECT_FALSE(desktop.window_process_at(1000, 700)) << "only the root there";
  EXPECT_FALSE(desktop.foreground_process_id()) << "nothing has the focus yet";
  run("xdotool search --name fixture windowfocus --sync");
  EXPECT_EQ(desktop.foreground_process_id(), window->pid());
  EXPECT_EQ(desktop.send_copy_keys(), 4);
}

}  // namespace
}  // namespace tarsk::platform::x11
