#include "platform/headless_host.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace tarsk::platform {
namespace {

WindowConfig config(std::string label) {
  WindowConfig c;
  c.label = std::move(label);
  return c;
}

TEST(HeadlessWindowHostTest, DestroyingTheHostDestroysItsWindowsAndDropsTheHandler) {
  std::weak_ptr<Window> main;
  std::weak_ptr<Window> captured;
  std::shared_ptr<Window> kept;
  {
    HeadlessWindowHost host({config("main"), config("other"), config("third")});
    ASSERT_TRUE(host.create_startup_windows().has_value());
    main = host.get_window("main");
    kept = host.get_window("other");
    // A handler that holds a window of its own host.
    host.set_event_handler([held = host.get_window("third")](Window&, const WindowEvent&) {});
    captured = host.get_window("third");
  }
  EXPECT_TRUE(main.expired());
  EXPECT_TRUE(captured.expired());

  // A handle kept past the host answers like a destroyed window.
  ASSERT_NE(kept, nullptr);
  auto visible = kept->is_visible();
  ASSERT_FALSE(visible.has_value());
  EXPECT_EQ(visible.error(), "window `other` no longer exists");
  auto closed = kept->close();
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error(), "window `other` no longer exists");
}

}  // namespace
}  // namespace tarsk::platform
