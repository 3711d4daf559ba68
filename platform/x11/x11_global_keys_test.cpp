/*
 * Tests three things in turn: how accelerator text is parsed, how the scripted shortcuts refuse
 * and deliver, and how the X11 implementation behaves against an Xvfb server driven by xdotool. In
 * the X11 test the handler and the checks run on different threads, so its events pass through a
 * recorder with a lock and a condition variable. The counts the test waits for are totals since
 * the start, so its steps depend on their order.
 */
#include "platform/x11/x11_global_keys.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/command.hpp"
#include "tests/support/xvfb.hpp"

namespace tarsk::platform {
namespace {

using namespace std::chrono_literals;

// A trailing plus is the plus key, while a plus inside is a separator: "Control++" gives
// "Control+plus", but "Control++E" has an empty part. Modifiers come out in a fixed order, so
// "Command+Alt+F5" becomes "Alt+Super+F5".
TEST(Accelerator, ParsesTheFacilityNotation) {
  const struct {
    const char* text;
    const char* parsed;  // Accelerator::text(), or the error
  } cases[] = {
      {"CommandOrControl+Shift+E", "Control+Shift+e"},
      {"cmdorctrl + shift + e", "Control+Shift+e"},
      {"Command+Alt+F5", "Alt+Super+F5"},
      {"Meta+Option+PrintScreen", "Alt+Super+Print"},
      {"Ctrl+Space", "Control+space"},
      {"Shift+PageDown", "Shift+Next"},
      {"Control++", "Control+plus"},
      {"Control+Plus", "Control+plus"},
      {"Alt+/", "Alt+slash"},
      {"F24", "F24"},
      {"7", "7"},
      {"", "Invalid shortcut \"\": empty part"},
      {"Control+Shift", "Invalid shortcut \"Control+Shift\": no key"},
      {"Control+E+R", "Invalid shortcut \"Control+E+R\": more than one key"},
      {"E+Control", "Invalid shortcut \"E+Control\": a modifier after the key"},
      {"Control+Hyper+E", "Invalid shortcut \"Control+Hyper+E\": unknown key `Hyper`"},
      {"Control+F25", "Invalid shortcut \"Control+F25\": unknown key `F25`"},
      {"Control+F05", "Invalid shortcut \"Control+F05\": unknown key `F05`"},
      {"Control++E", "Invalid shortcut \"Control++E\": empty part"},
      {"Control+é", "Invalid shortcut \"Control+é\": unknown key `é`"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_accelerator(c.text);
    EXPECT_EQ(parsed ? parsed->text() : parsed.error(), c.parsed) << c.text;
  }
}

TEST(ScriptedGlobalShortcuts, RefusesRepeatsAndRefusedKeys) {
  ScriptedGlobalShortcuts shortcuts;
  const Accelerator e = parse_accelerator("Control+E").value();
  std::vector<ShortcutState> seen;
  // `seen` has no lock and is read right after `send`, so this test relies on the handler having
  // run by the time `send` returns.
  ASSERT_TRUE(shortcuts.register_shortcut(
      e, [&](const Accelerator&, ShortcutState s) { seen.push_back(s); }));
  EXPECT_EQ(shortcuts.register_shortcut(e, {}).error(), "Shortcut Control+e is already registered");
  EXPECT_TRUE(shortcuts.send(e, ShortcutState::Pressed));
  EXPECT_EQ(seen, std::vector{ShortcutState::Pressed});
  const Accelerator f = parse_accelerator("Control+F").value();
  shortcuts.refuse(f, "held elsewhere");
  EXPECT_EQ(shortcuts.register_shortcut(f, {}).error(), "held elsewhere");
  EXPECT_FALSE(shortcuts.is_registered(f));
  // A refused registration leaves nothing behind, so there is no handler for `send` to reach and
  // it answers false.
  EXPECT_FALSE(shortcuts.send(f, ShortcutState::Pressed));
}

// What a registration's handler saw, waited for with a bound.
struct Recorded {
  // Guards `states`, which the handler appends to while the test thread reads it.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<ShortcutState> states;

  GlobalShortcuts::Handler handler() {
    return [this](const Accelerator&, ShortcutState state) {
      {
        std::lock_guard lock(mutex);
        states.push_back(state);
      }
      // Notified after the lock is released, so that the woken thread can take it at once.
      changed.notify_all();
    };
  }
  // `n` counts every state since the start, not since the last wait. States that came before the
  // call count too, and false means ten seconds passed without enough of them.
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return states.size() >= n; });
  }
  std::vector<ShortcutState> taken() {
    std::lock_guard lock(mutex);
    return states;
  }
};

TEST(X11GlobalKeys, PressesOncePerHoldThroughLocksAndRefusesAnotherClientsKey) {
  tarsk::testing::XvfbServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  auto keys = x11::X11GlobalKeys::open();
  ASSERT_TRUE(keys) << keys.error();
  const Accelerator e = parse_accelerator("CommandOrControl+Shift+E").value();
  Recorded recorded;
  ASSERT_TRUE((*keys)->register_shortcut(e, recorded.handler()));
  EXPECT_EQ((*keys)->register_shortcut(e, recorded.handler()).error(),
            "Shortcut Control+Shift+e is already registered");

  // One press and its release.
  ASSERT_EQ(tarsk::testing::run_command("xdotool key ctrl+shift+e").exit_code, 0);
  ASSERT_TRUE(recorded.wait_for(2));
  EXPECT_EQ(recorded.taken(), (std::vector{ShortcutState::Pressed, ShortcutState::Released}));

  // Held for a while (the server repeats the key): still one press. With
  // CapsLock on, the press is seen too.
  ASSERT_EQ(tarsk::testing::run_command("xdotool keydown ctrl+shift+e sleep 1.2 keyup ctrl+shift+e")
                .exit_code,
            0);
  ASSERT_TRUE(recorded.wait_for(4));
  ASSERT_EQ(
      tarsk::testing::run_command("xdotool key Caps_Lock key ctrl+shift+e key Caps_Lock").exit_code,
      0);
  ASSERT_TRUE(recorded.wait_for(6));
  // `wait_for` returns as soon as the sixth state is there; the pause lets a surplus one arrive
  // and fail the exact comparison below.
  std::this_thread::sleep_for(200ms);  // nothing more arrives
  EXPECT_EQ(recorded.taken(), (std::vector{ShortcutState::Pressed, ShortcutState::Released,
                                           ShortcutState::Pressed, ShortcutState::Released,
                                           ShortcutState::Pressed, ShortcutState::Released}));

  // Another client grabbed Control+Shift+F first.
  auto other = tarsk::testing::X11Client::fixture({"grab", "f", "--control", "--shift"});
  ASSERT_TRUE(other->ok());
  const Accelerator f = parse_accelerator("Control+Shift+F").value();
  EXPECT_EQ((*keys)->register_shortcut(f, recorded.handler()).error(),
            "Shortcut Control+Shift+f is already taken by another program");
  EXPECT_FALSE((*keys)->is_registered(f));
  // Once it has gone, the key can be had.
  other.reset();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Starts as an error so that the loop makes at least one attempt.
  std::expected<void, std::string> again = std::unexpected(std::string("not tried"));
  // The server drops the other client's grab when it notices the closed connection, which may be
  // after `reset` returns, hence the retries.
  while (!again && std::chrono::steady_clock::now() < deadline) {
    again = (*keys)->register_shortcut(f, recorded.handler());
    if (!again) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(again) << again.error();
  EXPECT_TRUE((*keys)->unregister_shortcut(e));
  EXPECT_FALSE((*keys)->is_registered(e));
}

}  // namespace
}  // namespace tarsk::platform
