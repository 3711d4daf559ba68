#include "platform/x11/x11_screen_copy.hpp"

#include <gtest/gtest.h>

#include "tests/support/command.hpp"
#include "tests/support/xvfb.hpp"

namespace tarsk::platform::x11 {
namespace {

TEST(X11ScreenCopy, BlueRootGivesOpaqueBlueAndBadRectanglesFail) {
  tarsk::testing::XvfbServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  const auto painted = tarsk::testing::run_command("xsetroot -solid blue");
  ASSERT_EQ(painted.exit_code, 0) << painted.output;
  auto copy = copy_screen_rgba(10, 20, 30, 2);
  ASSERT_TRUE(copy) << copy.error();
  EXPECT_EQ(copy->width, 30u);
  ASSERT_EQ(copy->rgba.size(), 30u * 2 * 4);
  for (std::size_t i = 0; i < copy->rgba.size(); i += 4) {
    ASSERT_EQ(copy->rgba[i], 0);
    ASSERT_EQ(copy->rgba[i + 1], 0);
    ASSERT_EQ(copy->rgba[i + 2], 255);
    ASSERT_EQ(copy->rgba[i + 3], 255);
  }
  // A rectangle reaching past the screen is refused by the server.
  auto outside = copy_screen_rgba(-5, 0, 10, 10);
  ASSERT_FALSE(outside);
  EXPECT_TRUE(outside.error().starts_with("XGetImage: ")) << outside.error();
}

}  // namespace
}  // namespace tarsk::platform::x11
