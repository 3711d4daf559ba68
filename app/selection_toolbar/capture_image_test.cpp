#include "app/selection_toolbar/capture_image.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string_view>

#include "base/image/image.hpp"
#include "tests/support/command.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/xvfb.hpp"

namespace tarsk::app {
namespace {

// A frame whose channel values come from `value(x, y)` (alpha 255).
template <typename Value>
CapturedFrame frame_of(std::uint32_t w, std::uint32_t h, Value value) {
  CapturedFrame frame{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4)};
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* px = &frame.pixels[(std::size_t{y} * w + x) * 4];
      px[0] = px[1] = px[2] = value(x, y);
      px[3] = 255;
    }
  }
  return frame;
}

std::uint8_t red_at(const CapturedFrame& f, std::uint32_t x, std::uint32_t y) {
  return f.pixels[(std::size_t{y} * f.width + x) * 4];
}

TEST(CaptureImage, LimitsPassTheEqualValues) {
  EXPECT_TRUE(check_capture_dimensions(8192, 4096));
  EXPECT_EQ(check_capture_dimensions(8192, 4097).error(),
            (CaptureError{"capture_too_large", "The screenshot exceeds 32 megapixels"}));
  EXPECT_EQ(check_capture_dimensions(0, 10).error(),
            (CaptureError{"capture_failed", "The screenshot has no pixels"}));
  EXPECT_EQ(check_capture_dimensions(65536, 65536).error().code, "capture_too_large");
}

TEST(CaptureImage, PreviewAveragesAndMixesExactly) {
  // Small frames are their own preview.
  const CapturedFrame small = frame_of(2560, 3, [](auto x, auto) { return x % 256; });
  EXPECT_EQ(capture_preview(small).pixels, small.pixels);

  // 3840 wide: footprints of 1.5 columns; means with halves rounded up.
  const CapturedFrame wide = frame_of(3840, 1, [](auto x, auto) { return x % 256; });
  const CapturedFrame p = capture_preview(wide);
  ASSERT_EQ(p.width, 2560u);
  ASSERT_EQ(p.height, 2560u);
  EXPECT_EQ(red_at(p, 0, 0), 1);  // (0 + 1) / 2
  EXPECT_EQ(red_at(p, 1, 0), 2);  // column 2
  EXPECT_EQ(red_at(p, 2, 0), 4);  // (3 + 4) / 2
  EXPECT_EQ(red_at(p, 2, 2559), 4);
  EXPECT_EQ(p.pixels[3], 255);

  // 2561 × 100: rows narrower than a pixel are mixed, truncated.
  const CapturedFrame tall = frame_of(2561, 100, [](auto, auto y) { return y * 100 % 256; });
  const CapturedFrame q = capture_preview(tall);
  EXPECT_EQ(red_at(q, 0, 0), 0);
  EXPECT_EQ(red_at(q, 0, 1), 5);     // rows 0 and 1, fy = 0.05859375
  EXPECT_EQ(red_at(q, 0, 26), 103);  // rows 1 and 2, fy = 0.03515625
}

TEST(CaptureImage, CropsWithAnchorsAndReadsBack) {
  const CapturedFrame frame = frame_of(6, 4, [](auto x, auto y) { return y * 10 + x; });
  const CaptureMonitor left_monitor{std::nullopt, 1.0, -1920, 0, 6, 4};
  auto corner = crop_capture_region(frame, left_monitor, {0, 0, 1, 1});
  ASSERT_TRUE(corner);
  EXPECT_EQ(corner->anchor_x, -1920);
  EXPECT_EQ(corner->anchor_y, 0);
  auto whole = crop_capture_region(frame, {std::nullopt, 1.0, 100, 50, 6, 4}, {0, 0, 6, 4});
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->anchor_x, 105);
  EXPECT_EQ(whole->anchor_y, 53);
  auto part = crop_capture_region(frame, left_monitor, {2, 1, 3, 2});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->width, 3u);
  const auto png =
      std::string_view(reinterpret_cast<const char*>(part->png.data()), part->png.size());
  auto decoded = base::image::decode_image(png);
  ASSERT_TRUE(decoded) << decoded.error();
  ASSERT_EQ(decoded->pixels.size(), 3u * 2 * 4);
  EXPECT_EQ(decoded->pixels[0], 12);      // (2, 1)
  EXPECT_EQ(decoded->pixels[5 * 4], 24);  // (4, 2)
  EXPECT_EQ(decoded->pixels[5 * 4 + 3], 255);
}

TEST(CaptureImage, NoiseTooLargeForThePngLimit) {
  std::mt19937 random(7);
  CapturedFrame noise{4000, 3000, std::vector<std::uint8_t>(std::size_t{4000} * 3000 * 4)};
  for (auto& byte : noise.pixels) byte = static_cast<std::uint8_t>(random());
  auto cropped = crop_capture_region(noise, {}, {0, 0, 4000, 3000});
  ASSERT_FALSE(cropped);
  EXPECT_EQ(cropped.error(), (CaptureError{"capture_too_large", "The screenshot exceeds 32 MiB"}));
}

// ImageMagick's reading of a PNG: "WxH" and the first pixel.
std::string identify(const std::vector<std::uint8_t>& png) {
  tarsk::testing::TempDir dir;
  const auto file = dir / "capture.png";
  tarsk::testing::write_file(file, std::string(png.begin(), png.end()));
  const auto out =
      tarsk::testing::run_command("identify-im6.q16 -format '%wx%h' '" + file.string() + "'");
  return out.exit_code == 0 ? out.output : "identify failed: " + out.output;
}

TEST(CaptureScreenX11, LargeBlueScreenGivesFrameAndPreview) {
  tarsk::testing::XvfbServer server("3840x2160x24");
  ASSERT_TRUE(server.ok()) << server.error();
  ASSERT_EQ(tarsk::testing::run_command("xsetroot -solid blue").exit_code, 0);
  auto capture = capture_screen({std::nullopt, 1.0, 0, 0, 3840, 2160});
  ASSERT_TRUE(capture) << capture.error().message;
  EXPECT_EQ(capture->frame.width, 3840u);
  EXPECT_EQ(capture->frame.height, 2160u);
  EXPECT_EQ(
      std::vector<std::uint8_t>(capture->frame.pixels.begin(), capture->frame.pixels.begin() + 4),
      (std::vector<std::uint8_t>{0, 0, 255, 255}));
  EXPECT_EQ(identify(capture->preview_png), "2560x2560");
  auto region = crop_capture_region(capture->frame, {}, {100, 200, 300, 40});
  ASSERT_TRUE(region);
  EXPECT_EQ(identify(region->png), "300x40");
  EXPECT_EQ(region->anchor_x, 399);
  EXPECT_EQ(region->anchor_y, 239);

  // The limits come before any screen read; a rectangle off the screen
  // names the X call.
  EXPECT_EQ(capture_screen({std::nullopt, 1.0, 0, 0, 8192, 4097}).error().code,
            "capture_too_large");
  auto off = capture_screen({std::nullopt, 1.0, 3000, 0, 1920, 1080});
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().code, "capture_failed");
  EXPECT_TRUE(off.error().message.starts_with("XGetImage: ")) << off.error().message;
}

}  // namespace
}  // namespace tarsk::app
