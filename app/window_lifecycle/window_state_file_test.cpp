/*
 * Checks the state file's reader, writer, fitting rule and save rule by their results alone. The
 * parsing, fitting and saving tests walk tables of cases and print the row's text or name on a
 * mismatch, so a new case is one more row; the others work on real files in temporary folders.
 * States are compared with the defaulted `==`, so numbers must match exactly and an absent x or y
 * differs from 0.
 */
#include "app/window_lifecycle/window_state_file.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <fstream>

#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::app {
namespace {

using tarsk::testing::read_file;
using tarsk::testing::write_file;

using State = PersistedWindowState;

// The reader checks form, not sense: width 1 and height 2 are accepted, since the minimum size
// belongs to `fit_window_placement`. An array may stop after the height but not before it, and
// seven elements are too many for six fields. The last row puts an invalid UTF-8 byte in an
// unknown key's value, so even a value that is ignored must be well-formed text.
TEST(WindowStateFile, ParsesTheFileForms) {
  static const struct {
    const char* text;
    std::optional<State> expected;
  } cases[] = {
      {R"({"width": 1184.0, "height": 776.0, "maximized": true, "fullscreen": false,
           "x": 120.0, "y": 64.0})",
       State{1184, 776, true, false, 120.0, 64.0}},
      // Only the size: flags false, no position.
      {R"({"width": 1000, "height": 700})", State{1000, 700, false, false, {}, {}}},
      // Any key order, integers, null position, unknown keys skipped.
      {R"({"y": null, "extra": [1, {"a": 2}], "height": 700, "x": -5, "width": 1000})",
       State{1000, 700, false, false, -5.0, {}}},
      // The array form, trailing values defaulted.
      {"[1000, 700]", State{1000, 700, false, false, {}, {}}},
      {"[1000, 700, false, true, 10, null]", State{1000, 700, false, true, 10.0, {}}},
      {"  {\"width\": 1, \"height\": 2}\n\t ", State{1, 2, false, false, {}, {}}},
      // Unusable files.
      {R"({"height": 700})", std::nullopt},
      {R"({"width": 1000})", std::nullopt},
      {R"({"width": 1000, "height": 700, "width": 900})", std::nullopt},
      {R"({"width": "1000", "height": 700})", std::nullopt},
      {R"({"width": 1000, "height": 700, "maximized": 1})", std::nullopt},
      {R"({"width": 1000, "height": 700, "x": "left"})", std::nullopt},
      {R"({"width": 1000, "height": 700} x)", std::nullopt},
      {R"({"width": 1000, "height": 700}{})", std::nullopt},
      {"[1000]", std::nullopt},
      {"[1000, 700, false, false, 1, 2, 3]", std::nullopt},
      {"null", std::nullopt},
      {"", std::nullopt},
      {"{\"width\": 1000, \"height\": 700, \"k\": \"\xff\"}", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_persisted_window_state(c.text), c.expected) << c.text;
  }
}

// Saves into a folder of which two levels do not exist yet. The state mixes a whole number, a
// fraction and an absent value: 1184 becomes `1184.0`, 776.5 stays as it is and the missing y
// becomes `null`.
TEST(WindowStateFile, WritesTheExactTextAndReadsItBack) {
  tarsk::testing::TempDir dir;
  const State state{1184.0, 776.5, false, true, 120.0, std::nullopt};
  const auto folder = dir.path() / "nested" / ".tarsk";
  ASSERT_TRUE(save_persisted_window_state(folder, state).has_value());

  EXPECT_EQ(read_file(folder / "window-state.json"),
            "{\n"
            "  \"width\": 1184.0,\n"
            "  \"height\": 776.5,\n"
            "  \"maximized\": false,\n"
            "  \"fullscreen\": true,\n"
            "  \"x\": 120.0,\n"
            "  \"y\": null\n"
            "}");
  // The `null` written for y has to come back as an empty optional, not as 0, for this to hold.
  EXPECT_EQ(load_persisted_window_state(folder), state);

  // Shortest exact form for fractions.
  EXPECT_NE(serialize_persisted_window_state(State{0.1, 1200.25, false, false, -0.5, 3.0})
                .find("\"width\": 0.1,"),
            std::string::npos);
}

TEST(WindowStateFile, ReplacesTheFileAtomically) {
  tarsk::testing::TempDir dir;
  const auto file = dir.path() / "window-state.json";
  // Not a valid state, so the load below succeeds only if the whole content was replaced.
  write_file(file, "old content");
  // A reader holding the old file keeps seeing the old bytes: the file is
  // replaced by a rename, not truncated in place.
  std::ifstream held(file, std::ios::binary);
  ASSERT_TRUE(
      save_persisted_window_state(dir.path(), State{800, 600, false, false, {}, {}}).has_value());
  // The stream was opened before the save and is read only now. After a rename it still refers to
  // the replaced file; a write in place could show the new JSON or a cut-off text here.
  std::string old{std::istreambuf_iterator<char>(held), std::istreambuf_iterator<char>()};
  EXPECT_EQ(old, "old content");
  EXPECT_EQ(load_persisted_window_state(dir.path()), (State{800, 600, false, false, {}, {}}));
  // No temporary file is left beside it.
  std::size_t entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

// A caller can't tell the failures apart: no file, text that does not parse and a folder under the
// file's name load as no value.
TEST(WindowStateFile, MissingOrUnreadableFileIsAbsent) {
  tarsk::testing::TempDir dir;
  EXPECT_EQ(load_persisted_window_state(dir.path()), std::nullopt);
  write_file(dir.path() / "window-state.json", "{not json");
  EXPECT_EQ(load_persisted_window_state(dir.path()), std::nullopt);
  // A folder in the file's place.
  tarsk::testing::TempDir other;
  std::filesystem::create_directory(other.path() / "window-state.json");
  EXPECT_EQ(load_persisted_window_state(other.path()), std::nullopt);
  // The rename cannot put a regular file over a directory, so the save has to report an error.
  EXPECT_FALSE(
      save_persisted_window_state(other.path(), State{800, 600, false, false, {}, {}}).has_value());
}

// On the 1920 × 1080 monitor at scale 1.0 the size is limited to 0.9 × 1920 = 1728 by 0.9 × 1080 =
// 972, and the position to 1820 and 980. The 600 × 400 monitor gives 540 × 360, below the usual
// minimum, and x = 300 stays because it is under 500. On the 80 × 60 one the upper bound for x is
// 80 − 100 = −20, so 0 wins.
TEST(WindowStateFile, FitsASavedGeometryOntoTheMonitor) {
  const MonitorSize full_hd{1920, 1080};
  static const struct {
    const char* name;
    State saved;
    // In physical pixels, unlike `saved`: 2880 × 1620 at scale 1.5 is the logical 1920 × 1080.
    std::optional<MonitorSize> monitor;
    double scale;
    WindowPlacement expected;
  } cases[] = {
      {"fits as saved",
       {1200, 800, false, false, 100.0, 50.0},
       full_hd,
       1.0,
       {1200, 800, 100.0, 50.0}},
      {"huge is 0.9 of the monitor",
       {3000, 2000, false, false, 10.0, 10.0},
       full_hd,
       1.0,
       {1728, 972, 10.0, 10.0}},
      {"tiny grows to the minimum",
       {300, 200, false, false, 10.0, 10.0},
       full_hd,
       1.0,
       {640, 480, 10.0, 10.0}},
      {"off-screen right and below",
       {1000, 700, false, false, 5000.0, 3000.0},
       full_hd,
       1.0,
       {1000, 700, 1820.0, 980.0}},
      {"off-screen left and above",
       {1000, 700, false, false, -50.0, -10.0},
       full_hd,
       1.0,
       {1000, 700, 0.0, 0.0}},
      // The bounds come from the virtual screen's origin, so a window saved on
      // a second monitor to the right is pulled back within the first width.
      {"second monitor",
       {1000, 700, false, false, 2500.0, 100.0},
       full_hd,
       1.0,
       {1000, 700, 1820.0, 100.0}},
      {"only x is centred",
       {1000, 700, false, false, 100.0, std::nullopt},
       full_hd,
       1.0,
       {1000, 700, std::nullopt, std::nullopt}},
      {"only y is centred",
       {1000, 700, false, false, std::nullopt, 100.0},
       full_hd,
       1.0,
       {1000, 700, std::nullopt, std::nullopt}},
      {"scale 1.5: logical 1920 x 1080",
       {3000, 2000, false, false, 5000.0, 5000.0},
       MonitorSize{2880, 1620},
       1.5,
       {1728, 972, 1820.0, 980.0}},
      {"broken scale counts as 1",
       {3000, 2000, false, false, 0.0, 0.0},
       full_hd,
       0.0,
       {1728, 972, 0.0, 0.0}},
      {"no monitor: unchanged",
       {3000, 100, false, false, -50.0, 9000.0},
       std::nullopt,
       1.0,
       {3000, 100, -50.0, 9000.0}},
      // A monitor smaller than the minimum: the window still fits on it and
      // its corner stays on screen.
      {"monitor below the minimum",
       {1000, 700, false, false, 300.0, 300.0},
       MonitorSize{600, 400},
       1.0,
       {540, 360, 300.0, 300.0}},
      {"monitor below 100",
       {1000, 700, false, false, 30.0, 30.0},
       MonitorSize{80, 60},
       1.0,
       {72, 54, 0.0, 0.0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fit_window_placement(c.saved, c.monitor, c.scale), c.expected) << c.name;
  }
}

// The first row divides each physical value by the scale: 1800 / 1.5 = 1200, 1200 / 1.5 = 800, 150
// / 1.5 = 100 and −30 / 1.5 = −20, so a negative position is saved as it is. A maximized or
// fullscreen sample lends just its flags, which is why the fullscreen row saves a state although
// its size and position queries failed.
TEST(WindowStateFile, TurnsTheWindowGeometryIntoTheStateToSave) {
  const State previous{1200, 800, false, false, 40.0, 30.0};
  static const struct {
    const char* name;
    std::optional<State> previous;
    WindowGeometrySample sample;
    std::optional<State> expected;
  } cases[] = {
      {"normal, scale 1.5",
       std::nullopt,
       {false, false, 1.5, MonitorSize{1800, 1200}, 150.0, -30.0},
       State{1200, 800, false, false, 100.0, -20.0}},
      {"maximized keeps the normal geometry",
       previous,
       {true, false, 1.0, MonitorSize{1920, 1080}, 0.0, 0.0},
       State{1200, 800, true, false, 40.0, 30.0}},
      {"fullscreen keeps the normal geometry",
       previous,
       {false, true, 1.0, std::nullopt, std::nullopt, std::nullopt},
       State{1200, 800, false, true, 40.0, 30.0}},
      {"maximized without a saved state writes nothing",
       std::nullopt,
       {true, false, 1.0, MonitorSize{1920, 1080}, 0.0, 0.0},
       std::nullopt},
      {"back to normal clears the flags",
       State{1200, 800, true, true, 40.0, 30.0},
       {false, false, 1.0, MonitorSize{1000, 700}, 5.0, 6.0},
       State{1000, 700, false, false, 5.0, 6.0}},
      {"size query failed", previous, {false, false, 1.0, std::nullopt, 1.0, 1.0}, std::nullopt},
      {"position query failed",
       previous,
       {false, false, 1.0, MonitorSize{1000, 700}, std::nullopt, std::nullopt},
       std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(geometry_to_save(c.previous, c.sample), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace tarsk::app
