/*
 * Turns a monitor's rectangle into a full frame with a PNG preview, and later cuts the chosen
 * region out of that frame. A capture goes from the limit check to the screen copy, then through
 * the shrinking step if the frame is too large, and ends in the PNG encoder. The crop ends in the
 * same encoder, so both kinds of picture obey the same pixel and byte limits. The functions share
 * no state and hand failures back as a code with a message.
 */
#include "app/selection_toolbar/capture_image.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <span>

#include "base/huge_pages.hpp"
#include "base/image/png_writer.hpp"
#include "platform/x11/x11_screen_copy.hpp"

namespace tarsk::app {

namespace {

CaptureError capture_error(std::string code, std::string message) {
  return CaptureError{std::move(code), std::move(message)};
}

// One axis of the preview's footprint: the first and one-past-last source
// index, and the fractions of its two ends.
struct Span {
  // When low equals high the footprint has no source index of its own; capture_preview calls that
  // narrow and mixes two neighbours instead.
  std::uint32_t low;
  std::uint32_t high;
  float frac0;
  float frac1;
};

// Output pixel `index` covers the source from index * ratio to one ratio further, with both ends
// rounded up. For 3840 columns the ratio is 1.5: index 0 spans 0 to 1.5 and takes columns 0 and 1,
// index 1 spans 1.5 to 3 and takes column 2, index 2 spans 3 to 4.5 and takes columns 3 and 4.
Span footprint(std::uint32_t index, float ratio, std::uint32_t size) {
  const float a = static_cast<float>(index) * ratio;
  const float b = a + ratio;
  const auto ceil_to = [](float v) { return static_cast<std::uint32_t>(std::ceil(v)); };
  // Holding low inside the source keeps the last pixel of a stretched axis from running off the
  // end. With 100 rows, index 2559 starts at about 99.96, which rounds up to 100 and is held at
  // 99, while high is 100, so it reads row 99. It also keeps low below size, as the clamp needs.
  // The size must be at least 1.
  const std::uint32_t low = std::min(ceil_to(a), size - 1);
  const std::uint32_t high = std::clamp(ceil_to(b), low, size);
  return Span{low, high, a - std::floor(a), b - std::floor(b)};
}

}  // namespace

std::expected<void, CaptureError> check_capture_dimensions(std::uint32_t width,
                                                           std::uint32_t height) {
  if (width == 0 || height == 0) {
    return std::unexpected(capture_error("capture_failed", "The screenshot has no pixels"));
  }
  // Widened before the multiplication: 65536 by 65536 would be 0 in 32 bits and pass. A product
  // equal to the limit, such as 8192 by 4096, is accepted.
  if (std::uint64_t{width} * height > kMaxCapturePixels) {
    return std::unexpected(
        capture_error("capture_too_large", "The screenshot exceeds 32 megapixels"));
  }
  return {};
}

std::expected<std::vector<std::uint8_t>, CaptureError> encode_capture_png(
    const std::vector<std::uint8_t>& rgba, std::uint32_t width, std::uint32_t height) {
  if (auto fits = check_capture_dimensions(width, height); !fits) {
    return std::unexpected(fits.error());
  }
  auto png = base::image::encode_png(rgba, width, height, 4,
                                     {.compression = base::image::PngCompression::Fast,
                                      .filters = base::image::PngFilters::Adaptive});
  if (!png) return std::unexpected(capture_error("capture_failed", png.error()));
  // The byte limit can only be tested after encoding, since the compressed size depends on the
  // content.
  if (png->size() > kMaxCapturePngBytes) {
    return std::unexpected(capture_error("capture_too_large", "The screenshot exceeds 32 MiB"));
  }
  return std::move(*png);
}

// Each axis is scaled on its own, so the shape is not kept: 3840 by 2160 is shrunk 1.5 times
// across and stretched from 2160 to 2560 rows down. One side over the limit is enough to cause
// this.
CapturedFrame capture_preview(const CapturedFrame& frame) {
  const std::uint32_t w = frame.width;
  const std::uint32_t h = frame.height;
  if (w <= kCapturePreviewSide && h <= kCapturePreviewSide) return frame;
  const float rx = static_cast<float>(w) / static_cast<float>(kCapturePreviewSide);
  const float ry = static_cast<float>(h) / static_cast<float>(kCapturePreviewSide);
  constexpr std::size_t kOutBytes = std::size_t{kCapturePreviewSide} * kCapturePreviewSide * 4;
  CapturedFrame out;
  out.width = kCapturePreviewSide;
  out.height = kCapturePreviewSide;
  // The order matters: reserving gives the address without touching the memory, the advice is
  // given for it, and only then does the resize write zeros to its pages. The resize stays within
  // the reserved capacity, so the buffer does not move.
  out.pixels.reserve(kOutBytes);
  base::advise_huge_pages(out.pixels.data(), kOutBytes);
  out.pixels.resize(kOutBytes);
  const std::uint8_t* const src = frame.pixels.data();
  const auto at = [&](std::uint32_t x, std::uint32_t y) {
    return src + (std::size_t{y} * w + x) * 4;
  };
  // The four channels' sums over columns [x0, x1) of rows [y0, y1).
  const auto sums = [&](std::uint32_t x0, std::uint32_t x1, std::uint32_t y0, std::uint32_t y1) {
    // 32 bits hold the sum of up to 16,843,009 pixels at 255, far more than one footprint takes
    // from a frame within the pixel limit.
    std::array<std::uint32_t, 4> sum{};
    for (std::uint32_t y = y0; y < y1; ++y) {
      const std::uint8_t* px = at(x0, y);
      for (std::uint32_t x = x0; x < x1; ++x, px += 4) {
        sum[0] += px[0];
        sum[1] += px[1];
        sum[2] += px[2];
        sum[3] += px[3];
      }
    }
    return sum;
  };
  // The mean of each channel, as a double (the sums of whole values are
  // exact either way).
  const auto means = [&](std::uint32_t x0, std::uint32_t x1, std::uint32_t y0, std::uint32_t y1) {
    const std::array<std::uint32_t, 4> sum = sums(x0, x1, y0, y1);
    const double count = static_cast<double>(x1 - x0) * static_cast<double>(y1 - y0);
    return std::array<double, 4>{sum[0] / count, sum[1] / count, sum[2] / count, sum[3] / count};
  };
  // Column footprints are the same for every output row, so they are worked out once.
  std::vector<Span> columns(kCapturePreviewSide);
  for (std::uint32_t i = 0; i < kCapturePreviewSide; ++i) columns[i] = footprint(i, rx, w);
  // The two source indices a narrow footprint mixes (the first held at 0
  // for a footprint at the very start).
  const auto pair = [](const Span& s) { return std::pair{s.high == 0 ? 0u : s.high - 1, s.high}; };
  for (std::uint32_t j = 0; j < kCapturePreviewSide; ++j) {
    const Span rows = footprint(j, ry, h);
    const bool narrow_y = rows.low == rows.high;
    // The weight of the second neighbour, used only when the axis is narrow. Row 1 of a 100-row
    // frame has ends at 0.0390625 and 0.078125, both rounded up to 1, so it mixes rows 0 and 1
    // with a weight of 0.05859375 for row 1.
    const float fy = (rows.frac0 + rows.frac1) / 2;
    std::uint8_t* px = &out.pixels[std::size_t{j} * kCapturePreviewSide * 4];
    for (std::uint32_t i = 0; i < kCapturePreviewSide; ++i, px += 4) {
      const Span& cols = columns[i];
      const bool narrow_x = cols.low == cols.high;
      const float fx = (cols.frac0 + cols.frac1) / 2;
      std::array<double, 4> value{};
      if (!narrow_x && !narrow_y) {
        // The mean with halves rounded up, in integers (a power of two
        // count, the common one, by a shift).
        const std::array<std::uint32_t, 4> sum = sums(cols.low, cols.high, rows.low, rows.high);
        // Never zero here, as both ranges hold at least one index.
        const std::uint32_t count = (cols.high - cols.low) * (rows.high - rows.low);
        if ((count & (count - 1)) == 0) {
          // The extra one divides by twice the count. Values 3 and 4 give a sum of 7 and a count
          // of 2, so (14 + 2) >> 2 is 4, which is 3.5 rounded up. The division below gives the
          // same result for other counts.
          const int shift = std::countr_zero(count) + 1;
          for (int c = 0; c < 4; ++c)
            px[c] = static_cast<std::uint8_t>((2 * sum[c] + count) >> shift);
        } else {
          for (int c = 0; c < 4; ++c) {
            px[c] = static_cast<std::uint8_t>((2 * sum[c] + count) / (2 * count));
          }
        }
        // The pixel is already written; falling through would overwrite it with the zeros in
        // `value`.
        continue;
      }
      // One axis is averaged and the other mixed: each of the two neighbouring columns is averaged
      // over the rows first, then the two means are weighted. The result is truncated, not rounded
      // as above.
      if (narrow_x && !narrow_y) {
        const auto [a, b] = pair(cols);
        const std::uint32_t b_in = std::min(b, w - 1);
        const auto m0 = means(a, a + 1, rows.low, rows.high);
        const auto m1 = means(b_in, b_in + 1, rows.low, rows.high);
        for (int c = 0; c < 4; ++c) value[c] = std::trunc(m0[c] * (1 - fx) + m1[c] * fx);
      } else if (!narrow_x && narrow_y) {
        const auto [a, b] = pair(rows);
        const std::uint32_t b_in = std::min(b, h - 1);
        const auto m0 = means(cols.low, cols.high, a, a + 1);
        const auto m1 = means(cols.low, cols.high, b_in, b_in + 1);
        for (int c = 0; c < 4; ++c) value[c] = std::trunc(m0[c] * (1 - fy) + m1[c] * fy);
      } else {
        const auto [xa, xb] = pair(cols);
        const auto [ya, yb] = pair(rows);
        const std::uint32_t xb_in = std::min(xb, w - 1);
        const std::uint32_t yb_in = std::min(yb, h - 1);
        const std::uint8_t* p00 = at(xa, ya);
        const std::uint8_t* p10 = at(xb_in, ya);
        const std::uint8_t* p01 = at(xa, yb_in);
        const std::uint8_t* p11 = at(xb_in, yb_in);
        for (int c = 0; c < 4; ++c) {
          const auto v = [c](const std::uint8_t* p) { return static_cast<double>(p[c]); };
          value[c] = std::trunc(v(p00) * (1 - fx) * (1 - fy) + v(p10) * fx * (1 - fy) +
                                v(p01) * (1 - fx) * fy + v(p11) * fx * fy);
        }
      }
      for (int c = 0; c < 4; ++c) {
        px[c] = static_cast<std::uint8_t>(std::clamp(value[c], 0.0, 255.0));
      }
    }
  }
  return out;
}

std::expected<ScreenCapture, CaptureError> capture_screen(const CaptureMonitor& monitor) {
  if (auto fits = check_capture_dimensions(monitor.width, monitor.height); !fits) {
    return std::unexpected(fits.error());
  }
  auto copy =
      platform::x11::copy_screen_rgba(monitor.left, monitor.top, monitor.width, monitor.height);
  if (!copy) return std::unexpected(capture_error("capture_failed", copy.error()));
  ScreenCapture out;
  // The size is read and the buffer moved, so the large pixel array is not copied.
  out.frame = CapturedFrame{copy->width, copy->height, std::move(copy->rgba)};
  const bool fits =
      out.frame.width <= kCapturePreviewSide && out.frame.height <= kCapturePreviewSide;
  // A frame that fits is its own preview, encoded without a copy.
  auto png = fits ? encode_capture_png(out.frame.pixels, out.frame.width, out.frame.height) : [&] {
    // The preview lives only inside this lambda, so its 26,214,400 bytes are freed once the PNG
    // exists, while the full frame is kept for the crop.
    const CapturedFrame preview = capture_preview(out.frame);
    return encode_capture_png(preview.pixels, preview.width, preview.height);
  }();
  // A preview that cannot be encoded fails the whole capture, and the frame is dropped with it.
  if (!png) return std::unexpected(png.error());
  out.preview_png = std::move(*png);
  return out;
}

std::expected<RegionCapture, CaptureError> crop_capture_region(const CapturedFrame& frame,
                                                               const CaptureMonitor& monitor,
                                                               const CaptureRegion& region) {
  // The corner is held to the frame first, so the subtractions below cannot wrap below zero.
  const std::uint32_t x0 = std::min(region.x, frame.width);
  const std::uint32_t y0 = std::min(region.y, frame.height);
  const std::uint32_t w = std::min(frame.width - x0, region.width);
  const std::uint32_t h = std::min(frame.height - y0, region.height);
  std::vector<std::uint8_t> pixels(std::size_t{w} * h * 4);
  for (std::uint32_t i = 0; i < h; ++i) {
    const auto* row = &frame.pixels[(std::size_t{y0 + i} * frame.width + x0) * 4];
    std::copy(row, row + std::size_t{w} * 4, &pixels[std::size_t{i} * w * 4]);
  }
  auto png = encode_capture_png(pixels, w, h);
  if (!png) return std::unexpected(png.error());
  RegionCapture out;
  out.png = std::move(*png);
  // Size and anchor come from the region as asked, not from the clamped w and h. They agree with
  // the PNG when the region lies inside the frame, which the confirm command tests before calling
  // this.
  out.width = region.width;
  out.height = region.height;
  // Unsigned 32-bit sums, as the region's corner is named in frame pixels.
  const std::uint32_t right = region.x + region.width - 1;
  const std::uint32_t bottom = region.y + region.height - 1;
  // The sum is made in doubles because a monitor left of the main one has a negative corner: left
  // -1920 with a region at x 2 and width 3 gives a last column of 4 and an anchor of -1916.
  out.anchor_x = static_cast<double>(monitor.left) + static_cast<double>(right);
  out.anchor_y = static_cast<double>(monitor.top) + static_cast<double>(bottom);
  return out;
}

}  // namespace tarsk::app
