// The desktop integration's heavy steps, each beside a peer on the same
// input in interleaved rounds:
//   - preparing a custom tray picture from a 4.9 MiB JPEG upload that asks
//     to be turned (EXIF orientation 6): decode, turn, Lanczos to 512 and PNG,
//     then the 64 x 64 tray picture from that PNG; beside
//     `convert-im6.q16 {file} -auto-orient -filter Lanczos -resize 512x512 png:`
//     (one thread);
//   - list_system_fonts' enumeration beside `fc-list : family`.
// Each prints min and median of both and the ratio of the medians (above 1:
// ours is slower). The JPEG is made once under .cache/bench/desktop.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/tray/tray_image.hpp"
#include "base/base64.hpp"
#include "bench/side_by_side.hpp"
#include "platform/system_fonts.hpp"
#include "tests/support/files.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path& desktop_dir() {
  static const fs::path dir = [] {
    const fs::path made = fs::absolute(".cache/bench/desktop");
    fs::create_directories(made);
    if (!fs::exists(made / "done")) {
      // A noisy photo-like picture, then the EXIF block of orientation 6
      // spliced in after SOI.
      const std::string script =
          "cd '" + made.string() +
          "' && export MAGICK_THREAD_LIMIT=1 && "
          "convert-im6.q16 -seed 7 -size 3600x2700 gradient:'#e02010'-'#2040f0' -attenuate 0.43 "
          "+noise Gaussian -quality 91 plain.jpg && "
          "{ printf '\\377\\330\\377\\341\\000\\042Exif\\000\\000MM\\000\\052\\000\\000\\000\\010"
          "\\000\\001\\001\\022\\000\\003\\000\\000\\000\\001\\000\\006\\000\\000\\000\\000\\000"
          "\\000'; tail -c +3 plain.jpg; } > upload.jpg && touch done";
      if (std::system(script.c_str()) != 0)
        std::fprintf(stderr, "desktop_bench: making files failed\n");
    }
    return made;
  }();
  return dir;
}

int run(const std::string& command) { return std::system(command.c_str()); }

void BM_TrayUpload_PrepareBesideConvert(benchmark::State& state) {
  const fs::path file = desktop_dir() / "upload.jpg";
  const std::string bytes = tarsk::testing::read_file(file);
  const std::string upload = tarsk::base::base64_encode(bytes);
  const std::string convert = "MAGICK_THREAD_LIMIT=1 convert-im6.q16 '" + file.string() +
                              "' -auto-orient -filter Lanczos -resize 512x512 png:/dev/null";
  tarsk::bench::Samples ours;
  tarsk::bench::Samples peer;
  for (auto _ : state) {
    auto picture = ours.time_ms([&] {
      auto png = tarsk::app::prepare_tray_icon_upload(upload, "image/jpeg");
      if (!png)
        return std::expected<tarsk::app::RgbaPicture, std::string>(std::unexpected(png.error()));
      return tarsk::app::render_tray_png(*png, tarsk::app::kTrayPictureSide);
    });
    if (!picture) state.SkipWithError(picture.error().c_str());
    benchmark::DoNotOptimize(picture);
    peer.time_ms([&] { return run(convert); });
  }
  state.counters["ours_median_ms"] = ours.median();
  state.counters["convert_median_ms"] = peer.median();
  state.counters["ratio"] = ours.median() / peer.median();
  std::fprintf(stderr, "upload of %zu bytes: ", bytes.size());
  tarsk::bench::print_side_by_side("tray upload to 512 PNG and 64 picture", ours,
                                   "convert -auto-orient -filter Lanczos -resize 512x512", peer,
                                   "ms");
}
BENCHMARK(BM_TrayUpload_PrepareBesideConvert)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_SystemFonts_FamiliesBesideFcList(benchmark::State& state) {
  tarsk::bench::Samples ours;
  tarsk::bench::Samples peer;
  std::size_t families = 0;
  for (auto _ : state) {
    auto listed = ours.time_ms([] { return tarsk::platform::list_system_font_families(); });
    families = listed.size();
    benchmark::DoNotOptimize(listed);
    peer.time_ms([] { return run("fc-list : family > /dev/null"); });
  }
  state.counters["families"] = static_cast<double>(families);
  state.counters["ratio"] = ours.median() / peer.median();
  tarsk::bench::print_side_by_side("list_system_fonts (" + std::to_string(families) + " families)",
                                   ours, "fc-list : family", peer, "ms");
}
BENCHMARK(BM_SystemFonts_FamiliesBesideFcList)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
