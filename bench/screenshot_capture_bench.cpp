// The screenshot capture's image work, each beside ImageMagick doing the
// same job, in interleaved rounds (min and median of each):
//   - a 3840 × 2160 Xvfb screen (a plaid root pattern) copied into the frame
//     and shrunk to its 2560 × 2560 preview (area-averaged), encoded as PNG
//     at zlib level 1 with adaptive filters (`capture_screen`), beside
//     `import-im6.q16 -window root -filter Box -resize 2560x2560!` (a box
//     filter: the area average) writing PNG at level 1
//     with adaptive filters on the same display: the same copy, shrink and
//     encoding (a whole process: its start-up is in its figure, as ours has
//     its own X connection in ours). The screen copy alone is printed
//     beside, and so is plain `import -window root png:-` (the whole screen
//     at the default level: more pixels to encode, no shrinking);
//   - a 4000 × 3000 frame of noise cropped whole to PNG
//     (`crop_capture_region`: copy, then zlib level 1 with adaptive filters;
//     noise makes a PNG above the 32 MiB limit, so the crop ends with
//     capture_too_large after encoding), beside `convert-im6.q16` writing the
//     same pixels (read from a raw RGBA file) as PNG at zlib level 1 with
//     adaptive filters.
// Both ratios (ours over ImageMagick's medians) are printed.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "app/selection_toolbar/capture_image.hpp"
#include "bench/side_by_side.hpp"
#include "platform/x11/x11_screen_copy.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/xvfb.hpp"

namespace {

using namespace tarsk;

bool run_quietly(const std::string& command) { return std::system(command.c_str()) == 0; }

void BM_CaptureScreen4K_BesideImport(benchmark::State& state) {
  testing::XvfbServer server("3840x2160x24");
  if (!server.ok()) return state.SkipWithError(server.error().c_str());
  if (!run_quietly("xsetroot -mod 16 16 -fg orange -bg navy")) {
    return state.SkipWithError("xsetroot failed");
  }
  const app::CaptureMonitor monitor{std::nullopt, 1.0, 0, 0, 3840, 2160};
  const std::string same_work =
      "import-im6.q16 -window root -filter Box -resize 2560x2560! -define png:compression-level=1 "
      "-define png:compression-filter=5 png:- > /dev/null";
  bench::Samples ours, peer, copy_only, plain_import;
  std::size_t preview_bytes = 0;
  for (auto _ : state) {
    auto copied =
        copy_only.time_ms([] { return platform::x11::copy_screen_rgba(0, 0, 3840, 2160); });
    if (!copied) return state.SkipWithError(copied.error().c_str());
    auto capture = ours.time_ms([&] { return app::capture_screen(monitor); });
    if (!capture) return state.SkipWithError(capture.error().message.c_str());
    preview_bytes = capture->preview_png.size();
    if (!peer.time_ms([&] { return run_quietly(same_work); })) {
      return state.SkipWithError("import failed");
    }
    if (!plain_import.time_ms(
            [] { return run_quietly("import-im6.q16 -window root png:- > /dev/null"); })) {
      return state.SkipWithError("import failed");
    }
  }
  state.counters["ours_median_ms"] = ours.median();
  state.counters["import_median_ms"] = peer.median();
  state.counters["ratio"] = ours.median() / peer.median();
  state.counters["preview_bytes"] = static_cast<double>(preview_bytes);
  bench::print_side_by_side("3840x2160 screen to frame and 2560x2560 preview PNG (level 1)", ours,
                            "import -filter Box -resize 2560x2560! png level 1", peer, "ms");
  std::fprintf(stderr, "  of which the screen copy alone (MIT-SHM): min %.2f median %.2f ms\n",
               copy_only.min(), copy_only.median());
  std::fprintf(stderr,
               "  plain import -window root png:- (whole screen, default level): min %.2f "
               "median %.2f ms\n",
               plain_import.min(), plain_import.median());
}
BENCHMARK(BM_CaptureScreen4K_BesideImport)->Unit(benchmark::kMillisecond)->Iterations(7);

void BM_NoiseCropToPng_BesideConvert(benchmark::State& state) {
  constexpr std::uint32_t w = 4000, h = 3000;
  app::CapturedFrame frame{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4)};
  std::mt19937 random(7);
  for (std::size_t i = 0; i < frame.pixels.size(); i += 4) {
    const auto bits = random();
    frame.pixels[i] = static_cast<std::uint8_t>(bits);
    frame.pixels[i + 1] = static_cast<std::uint8_t>(bits >> 8);
    frame.pixels[i + 2] = static_cast<std::uint8_t>(bits >> 16);
    frame.pixels[i + 3] = 255;
  }
  testing::TempDir dir;
  const auto raw = dir / "noise.rgba";
  testing::write_file(raw, std::string(frame.pixels.begin(), frame.pixels.end()));
  const std::string convert =
      "convert-im6.q16 -size 4000x3000 -depth 8 rgba:'" + raw.string() +
      "' -define png:compression-level=1 -define png:compression-filter=5 png:- > /dev/null";
  bench::Samples ours, peer;
  std::string outcome;
  for (auto _ : state) {
    auto cropped = ours.time_ms([&] {
      return app::crop_capture_region(frame, {std::nullopt, 1.0, 0, 0, w, h}, {0, 0, w, h});
    });
    outcome = cropped ? "png" : cropped.error().code;
    if (!peer.time_ms([&] { return run_quietly(convert); })) {
      return state.SkipWithError("convert failed");
    }
  }
  state.SetLabel(outcome);
  state.counters["ours_median_ms"] = ours.median();
  state.counters["convert_median_ms"] = peer.median();
  state.counters["ratio"] = ours.median() / peer.median();
  bench::print_side_by_side("4000x3000 noise crop to PNG (level 1, adaptive)", ours,
                            "convert png:- level 1", peer, "ms");
}
BENCHMARK(BM_NoiseCropToPng_BesideConvert)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
