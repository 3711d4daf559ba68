/*
 * Stores the window's size, position and flags as JSON and converts between what the host measures
 * and what the file holds. Saved values are in logical pixels, so geometry_to_save divides by the
 * scale, and fit_window_placement divides the monitor size by the scale before comparing. Loading
 * treats a missing, unreadable or malformed file alike, as no saved state.
 */
#include "app/window_lifecycle/window_state_file.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

#include "base/atomic_file.hpp"
#include "base/json/parse.hpp"
#include "base/json/read.hpp"
#include "base/json/record_table.hpp"
#include "base/json/value.hpp"
#include "base/result.hpp"

namespace tarsk::app {
namespace {

namespace json = base::json;
using Json = json::Json;

// The position goes through the optional readers, matching the null that the serializer writes for
// a missing x or y.
json::ReadResult<PersistedWindowState> read_state(const Json& value) {
  using S = PersistedWindowState;
  static constexpr auto kTable = json::record_table<PersistedWindowState>(
      "PersistedWindowState", {
                                  json::member<&S::width, json::read_f64>({"width", true}),
                                  json::member<&S::height, json::read_f64>({"height", true}),
                                  json::member<&S::maximized, json::read_bool>({"maximized"}),
                                  json::member<&S::fullscreen, json::read_bool>({"fullscreen"}),
                                  json::member<&S::x, json::read_optional_f64>({"x"}),
                                  json::member<&S::y, json::read_optional_f64>({"y"}),
                              });
  return kTable.read(value);
}

// A number as the file holds it. JSON has no text for infinity or NaN; such a
// value is written as null, so the file reads back as unusable rather than
// as a wrong size.
Json number(double value) {
  if (!std::isfinite(value)) return nullptr;
  return value;
}

Json optional_number(const std::optional<double>& value) {
  if (!value) return nullptr;
  return number(*value);
}

// Clamps into [lo, hi]; when the range is empty, `prefer_upper` says which
// bound wins.
double clamp_to(double value, double lo, double hi, bool prefer_upper) {
  // std::clamp has undefined behaviour when hi is below lo, so an empty range must be settled
  // first.
  if (hi < lo) return prefer_upper ? hi : lo;
  return std::clamp(value, lo, hi);
}

}  // namespace

std::optional<PersistedWindowState> parse_persisted_window_state(std::string_view text) {
  auto root = json::parse(text);
  if (!root) return std::nullopt;
  auto state = read_state(*root);
  if (!state) return std::nullopt;
  return *state;
}

std::string serialize_persisted_window_state(const PersistedWindowState& state) {
  Json out = Json::object();
  out["width"] = number(state.width);
  out["height"] = number(state.height);
  out["maximized"] = state.maximized;
  out["fullscreen"] = state.fullscreen;
  out["x"] = optional_number(state.x);
  out["y"] = optional_number(state.y);
  return json::pretty(out, 2);
}

std::optional<PersistedWindowState> load_persisted_window_state(
    const std::filesystem::path& folder) {
  // Read with stdio: a stream iterator would throw on a folder in the
  // file's place, which must count as a missing file.
  const auto path = folder / kWindowStateFileName;
  // The unique_ptr closes the file on each return path and skips fclose when fopen gave null.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                       &std::fclose);
  if (!file) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, file.get());
    text.append(buffer, n);
    // A short read means end of file or an error. A file of exactly 4096 bytes takes a second read
    // that returns 0.
    if (n < sizeof buffer) break;
  }
  // Tells an error from the end of the file, so a partly read text is never parsed. A folder that
  // fopen accepts is caught here, when reading it fails.
  if (std::ferror(file.get())) return std::nullopt;
  return parse_persisted_window_state(text);
}

std::expected<void, std::error_code> save_persisted_window_state(
    const std::filesystem::path& folder, const PersistedWindowState& state) {
  std::error_code ec;
  // A folder that already exists is not an error, so this can run before each save.
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(ec);
  // Mode 0600 lets the owner alone read and write the file.
  return base::write_file_atomically(folder / kWindowStateFileName,
                                     serialize_persisted_window_state(state), 0600);
}

// Callers divide by the result, so zero, negative, infinite and NaN scales become 1.
double usable_scale(double scale) { return std::isfinite(scale) && scale > 0.0 ? scale : 1.0; }

// On a 1920 by 1080 monitor at scale 1.5 the logical size is 1280 by 720, so the width is capped
// at 1152 and the height at 648. A saved x of 1500 becomes 1180, which keeps 100 logical pixels on
// the monitor. Without a monitor the saved values pass through unclamped.
WindowPlacement fit_window_placement(const PersistedWindowState& state,
                                     const std::optional<MonitorSize>& monitor, double scale) {
  WindowPlacement placement{state.width, state.height, state.x, state.y};
  if (monitor) {
    const double s = usable_scale(scale);
    const double logical_width = monitor->width / s;
    const double logical_height = monitor->height / s;
    // When the minimum width exceeds 90 percent of the monitor, the upper bound wins, so the
    // window still fits.
    placement.width = clamp_to(state.width, kMinWindowWidth, 0.9 * logical_width, true);
    placement.height = clamp_to(state.height, kMinWindowHeight, 0.9 * logical_height, true);
    if (placement.x) placement.x = clamp_to(*placement.x, 0.0, logical_width - 100.0, false);
    if (placement.y) placement.y = clamp_to(*placement.y, 0.0, logical_height - 100.0, false);
  }
  // A position is used as a pair, so one missing coordinate drops the other.
  if (!placement.x || !placement.y) {
    placement.x.reset();
    placement.y.reset();
  }
  return placement;
}

std::optional<PersistedWindowState> geometry_to_save(
    const std::optional<PersistedWindowState>& previous, const WindowGeometrySample& sample) {
  // A maximized or fullscreen sample updates the flags and keeps the previous normal geometry;
  // with no previous state nothing is saved.
  if (sample.maximized || sample.fullscreen) {
    if (!previous) return std::nullopt;
    PersistedWindowState state = *previous;
    state.maximized = sample.maximized;
    state.fullscreen = sample.fullscreen;
    return state;
  }
  // An incomplete sample is dropped whole rather than saved with gaps.
  if (!sample.inner_size || !sample.outer_x || !sample.outer_y) return std::nullopt;
  const double s = usable_scale(sample.scale);
  PersistedWindowState state;
  // An inner width of 1650 at scale 1.5 is stored as 1100. The flags keep their defaults, which
  // clears an earlier maximized state.
  state.width = sample.inner_size->width / s;
  state.height = sample.inner_size->height / s;
  state.x = *sample.outer_x / s;
  state.y = *sample.outer_y / s;
  return state;
}

}  // namespace tarsk::app
