/*
 * Tests the capture limits, the preview, the crop and a real copy from an X screen. Small frames
 * with computed values give results that can be checked by hand, and frames of noise are compared
 * with a second, plainer writing of the preview rule. PNGs are read back through a decoder or an
 * outside program, not just tested for success. The last test needs a virtual X server and the
 * xsetroot and ImageMagick commands.
 */
#include "app/selection_toolbar/capture_image.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <string_view>
#include <utility>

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
      // The three colours are equal, so reading red alone is enough to check a pixel.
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
  // 8192 by 4096 is exactly 33,554,432 pixels and passes; one more row is refused.
  EXPECT_TRUE(check_capture_dimensions(8192, 4096));
  EXPECT_EQ(check_capture_dimensions(8192, 4097).error(),
            (CaptureError{"capture_too_large", "The screenshot exceeds 32 megapixels"}));
  EXPECT_EQ(check_capture_dimensions(0, 10).error(),
            (CaptureError{"capture_failed", "The screenshot has no pixels"}));
  // The product is 2 to the power of 32, which 32-bit arithmetic would turn into 0 and let
  // through.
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
  // The single source row is stretched over all 2560 output rows, so the bottom row must equal the
  // top one.
  EXPECT_EQ(red_at(p, 2, 2559), 4);
  EXPECT_EQ(p.pixels[3], 255);

  // 2561 × 100: rows narrower than a pixel are mixed, truncated.
  const CapturedFrame tall = frame_of(2561, 100, [](auto, auto y) { return y * 100 % 256; });
  const CapturedFrame q = capture_preview(tall);
  EXPECT_EQ(red_at(q, 0, 0), 0);
  // 100 * 0.05859375 is about 5.86, which truncates to 5 where rounding would give 6.
  EXPECT_EQ(red_at(q, 0, 1), 5);     // rows 0 and 1, fy = 0.05859375
  // Rows 1 and 2 hold 100 and 200, so the mix is about 103.5 and truncates to 103.
  EXPECT_EQ(red_at(q, 0, 26), 103);  // rows 1 and 2, fy = 0.03515625
}

// One channel of one preview pixel as the rule reads: the footprint of
// output pixel (i, j) on each axis; a footprint of a pixel or more is
// averaged (halves rounded up when both are), one narrower than a pixel
// mixes its two neighbours by its middle's fraction, truncated.
std::uint8_t preview_channel_by_the_rule(const CapturedFrame& f, std::uint32_t i, std::uint32_t j,
                                         int c) {
  // Works out one channel at a time, with no precomputed columns and no shift for powers of two,
  // so that a slip in those shortcuts of capture_preview shows up as a difference. A deliberate
  // change to the rule has to be made in both places.
  struct Span {
    std::uint32_t low, high;
    float frac0, frac1;
  };
  const auto footprint = [](std::uint32_t index, float ratio, std::uint32_t size) {
    const float a = static_cast<float>(index) * ratio;
    const float b = a + ratio;
    const auto ceil_to = [](float v) { return static_cast<std::uint32_t>(std::ceil(v)); };
    const std::uint32_t low = std::min(ceil_to(a), size - 1);
    const std::uint32_t high = std::clamp(ceil_to(b), low, size);
    return Span{low, high, a - std::floor(a), b - std::floor(b)};
  };
  // The ratios are floats, as in the code under test. With doubles the fractions could differ
  // slightly, and a truncated result could then be off by one.
  const float side = static_cast<float>(kCapturePreviewSide);
  const Span cols = footprint(i, static_cast<float>(f.width) / side, f.width);
  const Span rows = footprint(j, static_cast<float>(f.height) / side, f.height);
  const auto at = [&](std::uint32_t x, std::uint32_t y) -> double {
    return f.pixels[(std::size_t{y} * f.width + x) * 4 + static_cast<std::size_t>(c)];
  };
  const auto mean = [&](std::uint32_t x0, std::uint32_t x1, std::uint32_t y0, std::uint32_t y1) {
    double sum = 0;
    for (std::uint32_t y = y0; y < y1; ++y) {
      for (std::uint32_t x = x0; x < x1; ++x) sum += at(x, y);
    }
    return sum / (static_cast<double>(x1 - x0) * static_cast<double>(y1 - y0));
  };
  const auto pair = [](const Span& s) { return std::pair{s.high == 0 ? 0u : s.high - 1, s.high}; };
  const bool narrow_x = cols.low == cols.high;
  const bool narrow_y = rows.low == rows.high;
  const float fx = (cols.frac0 + cols.frac1) / 2;
  const float fy = (rows.frac0 + rows.frac1) / 2;
  double value = 0;
  if (!narrow_x && !narrow_y) {
    std::uint64_t sum = 0;
    for (std::uint32_t y = rows.low; y < rows.high; ++y) {
      for (std::uint32_t x = cols.low; x < cols.high; ++x)
        sum += static_cast<std::uint64_t>(at(x, y));
    }
    // One 64-bit division covers every count; for values 3 and 4 it is (14 + 2) / 4, which is 4.
    const std::uint64_t count = std::uint64_t{cols.high - cols.low} * (rows.high - rows.low);
    value = static_cast<double>((2 * sum + count) / (2 * count));
  } else if (narrow_x && !narrow_y) {
    const auto [a, b] = pair(cols);
    const std::uint32_t b_in = std::min(b, f.width - 1);
    // Both means are doubles of whole sums and the weights are floats, matching capture_preview.
    // The comparison is exact, so precision and the final truncation must be the same on both
    // sides.
    value = std::trunc(mean(a, a + 1, rows.low, rows.high) * (1 - fx) +
                       mean(b_in, b_in + 1, rows.low, rows.high) * fx);
  } else if (!narrow_x && narrow_y) {
    const auto [a, b] = pair(rows);
    const std::uint32_t b_in = std::min(b, f.height - 1);
    value = std::trunc(mean(cols.low, cols.high, a, a + 1) * (1 - fy) +
                       mean(cols.low, cols.high, b_in, b_in + 1) * fy);
  } else {
    const auto [xa, xb] = pair(cols);
    const auto [ya, yb] = pair(rows);
    const std::uint32_t xb_in = std::min(xb, f.width - 1);
    const std::uint32_t yb_in = std::min(yb, f.height - 1);
    value = std::trunc(at(xa, ya) * (1 - fx) * (1 - fy) + at(xb_in, ya) * fx * (1 - fy) +
                       at(xa, yb_in) * (1 - fx) * fy + at(xb_in, yb_in) * fx * fy);
  }
  return static_cast<std::uint8_t>(std::clamp(value, 0.0, 255.0));
}

// Frames of noise of every shape (footprints wide, narrow, both or mixed):
// the preview is the rule's, pixel for pixel, on rows from the top, the
// middle and the bottom.
TEST(CaptureImage, PreviewOfNoiseIsTheRulesPixelForPixel) {
  // A fixed seed gives the same noise on every run, so a failing pixel can be found again.
  std::mt19937 random(5);
  // The first shape averages columns and has narrow rows, and the second turns that around. The
  // next two are over the limit on both axes, so every pixel is averaged, and the last stretches
  // 40 rows to 2560.
  for (const auto& [w, h] :
       {std::pair{3840u, 2160u}, std::pair{2160u, 3840u}, std::pair{2600u, 2600u},
        std::pair{5000u, 2600u}, std::pair{2561u, 40u}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    CapturedFrame frame{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4)};
    // Alpha is noise here as well, so it is checked as a fourth averaged channel and not as a
    // constant 255.
    for (auto& byte : frame.pixels) byte = static_cast<std::uint8_t>(random());
    const CapturedFrame preview = capture_preview(frame);
    // Stops here on a wrong size, since the loops below index straight into the pixels.
    ASSERT_EQ(preview.pixels.size(), std::size_t{kCapturePreviewSide} * kCapturePreviewSide * 4);
    // Nine rows of 2560 pixels are 92,160 channel values per frame, against more than 26 million
    // for the whole preview, which the plain rule would work through slowly.
    for (std::uint32_t j : {0u, 1u, 2u, 3u, 977u, 1280u, 1281u, 2558u, 2559u}) {
      for (std::uint32_t i = 0; i < kCapturePreviewSide; ++i) {
        for (int c = 0; c < 4; ++c) {
          const auto got = preview.pixels[(std::size_t{j} * kCapturePreviewSide + i) * 4 + c];
          ASSERT_EQ(got, preview_channel_by_the_rule(frame, i, j, c))
              << "pixel " << i << "," << j << " channel " << c;
        }
      }
    }
  }
}

TEST(CaptureImage, CropsWithAnchorsAndReadsBack) {
  // Each value spells out its place, y * 10 + x, so a wrong offset or row length shows in the
  // decoded pixel.
  const CapturedFrame frame = frame_of(6, 4, [](auto x, auto y) { return y * 10 + x; });
  const CaptureMonitor left_monitor{std::nullopt, 1.0, -1920, 0, 6, 4};
  auto corner = crop_capture_region(frame, left_monitor, {0, 0, 1, 1});
  ASSERT_TRUE(corner);
  // The anchor is the last pixel inside the region: for a width of 1 that is 0 + 1 - 1, which
  // leaves the monitor's own left edge, here negative.
  EXPECT_EQ(corner->anchor_x, -1920);
  EXPECT_EQ(corner->anchor_y, 0);
  auto whole = crop_capture_region(frame, {std::nullopt, 1.0, 100, 50, 6, 4}, {0, 0, 6, 4});
  ASSERT_TRUE(whole);
  // 100 + 6 - 1 is 105 across, and 50 + 4 - 1 is 53 down.
  EXPECT_EQ(whole->anchor_x, 105);
  EXPECT_EQ(whole->anchor_y, 53);
  // Covers columns 2 to 4 of rows 1 and 2, six pixels in all, so index 5 below is the bottom-right
  // one.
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
  // 12 million pixels are well within the pixel limit, but they are 48,000,000 bytes of noise that
  // hardly compresses, so only the test on the finished PNG can refuse them.
  CapturedFrame noise{4000, 3000, std::vector<std::uint8_t>(std::size_t{4000} * 3000 * 4)};
  for (auto& byte : noise.pixels) byte = static_cast<std::uint8_t>(random());
  auto cropped = crop_capture_region(noise, {}, {0, 0, 4000, 3000});
  ASSERT_FALSE(cropped);
  EXPECT_EQ(cropped.error(), (CaptureError{"capture_too_large", "The screenshot exceeds 32 MiB"}));
}

// ImageMagick's reading of a PNG: "WxH" and the first pixel.
std::string identify(const std::vector<std::uint8_t>& png) {
  // Removed when the function returns, after the command has finished reading the file.
  tarsk::testing::TempDir dir;
  const auto file = dir / "capture.png";
  tarsk::testing::write_file(file, std::string(png.begin(), png.end()));
  // The format asks for the width and height alone, so the answer can be compared with text such
  // as "300x40".
  const auto out =
      tarsk::testing::run_command("identify-im6.q16 -format '%wx%h' '" + file.string() + "'");
  // A failed run comes back as text, so the comparison in the test prints the reason.
  return out.exit_code == 0 ? out.output : "identify failed: " + out.output;
}

TEST(CaptureScreenX11, LargeBlueScreenGivesFrameAndPreview) {
  tarsk::testing::XvfbServer server("3840x2160x24");
  ASSERT_TRUE(server.ok()) << server.error();
  // The exit code shows that the tool ran; without the painted background the colour test below
  // would mean nothing.
  ASSERT_EQ(tarsk::testing::run_command("xsetroot -solid blue").exit_code, 0);
  auto capture = capture_screen({std::nullopt, 1.0, 0, 0, 3840, 2160});
  ASSERT_TRUE(capture) << capture.error().message;
  EXPECT_EQ(capture->frame.width, 3840u);
  EXPECT_EQ(capture->frame.height, 2160u);
  // Blue in third place with a full alpha shows that the screen copy arrives in RGBA order.
  EXPECT_EQ(
      std::vector<std::uint8_t>(capture->frame.pixels.begin(), capture->frame.pixels.begin() + 4),
      (std::vector<std::uint8_t>{0, 0, 255, 255}));
  // The preview is square although the screen is not, because each axis is scaled on its own.
  EXPECT_EQ(identify(capture->preview_png), "2560x2560");
  auto region = crop_capture_region(capture->frame, {}, {100, 200, 300, 40});
  ASSERT_TRUE(region);
  EXPECT_EQ(identify(region->png), "300x40");
  // The default monitor has its corner at 0, 0, so the anchor is 100 + 300 - 1 and 200 + 40 - 1.
  EXPECT_EQ(region->anchor_x, 399);
  EXPECT_EQ(region->anchor_y, 239);

  // The limits come before any screen read; a rectangle off the screen
  // names the X call.
  EXPECT_EQ(capture_screen({std::nullopt, 1.0, 0, 0, 8192, 4097}).error().code,
            "capture_too_large");
  // The size itself is allowed, but 3000 + 1920 reaches past the 3840 columns of the screen, so
  // the refusal comes from the X server.
  auto off = capture_screen({std::nullopt, 1.0, 3000, 0, 1920, 1080});
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().code, "capture_failed");
  EXPECT_TRUE(off.error().message.starts_with("XGetImage: ")) << off.error().message;
}

}  // namespace
}  // namespace tarsk::app
