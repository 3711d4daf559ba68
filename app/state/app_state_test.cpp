/*
 * Checks that a registry keeps its first record of a type and that earlier handles still reach it,
 * then tries every combination of the four tray flags.
 */
#include "app/state/app_state.hpp"

#include <gtest/gtest.h>

#include "app/state/managed_state.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::app {
namespace {

// States made from one directory open the same database file. Each test declares the directory
// first, so it is destroyed after them.
std::shared_ptr<AppState> make_state(const testing::TempDir& dir) {
  auto db = core::open_database((dir.path() / "tarsk.db").string()).value();
  std::array<std::uint8_t, 32> key{};
  return std::make_shared<AppState>(dir.path(), "sqlite:x", db, core::MasterKey(key));
}

TEST(ManagedStateTest, FirstRegistrationWins) {
  testing::TempDir dir;
  ManagedState states;
  EXPECT_EQ(states.get<AppState>(), nullptr);
  auto first = make_state(dir);
  auto second = make_state(dir);
  EXPECT_TRUE(states.manage(first));
  EXPECT_FALSE(states.manage(second));
  EXPECT_EQ(states.get<AppState>(), first);

  // A handle given out before keeps seeing the same registries.
  auto held = states.get<AppState>();
  auto flag = new_cancel_flag();
  first->active_streams.with([&](auto& streams) { streams["s1"] = ActiveStream{"c1", flag}; });
  held->active_streams.with([](auto& streams) { streams.at("s1").cancel->store(true); });
  EXPECT_TRUE(flag->load());
}

TEST(AppStateTest, ReleasingTheWebViewNeedsAllFourFlags) {
  testing::TempDir dir;
  auto state = make_state(dir);
  // Each bit drives one flag: 7 leaves `tray_enabled` off and expects false, while 15 (1+2+4+8)
  // sets all four and expects true.
  for (int bits = 0; bits < 16; ++bits) {
    state->release_webview_on_tray = bits & 1;
    state->close_to_tray = bits & 2;
    state->tray_present = bits & 4;
    state->tray_enabled = bits & 8;
    EXPECT_EQ(state->should_release_webview_on_hide(), bits == 15) << bits;
  }
}

}  // namespace
}  // namespace tarsk::app
