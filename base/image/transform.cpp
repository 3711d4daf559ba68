/*
 * Turns, resamples and widens decoded images held as interleaved 8-bit samples. Resampling works
 * on one axis at a time: make_taps computes which source pixels feed each output position and with
 * what weight, filter applies them along rows or columns, and resize_lanczos3 runs both passes in
 * floating point and rounds once at the end. Turning copies whole pixels and so loses nothing. The
 * public functions share no state and do not call each other; fit_within only computes a size that
 * a caller can pass on to the resize.
 */
#include "base/image/transform.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>
#include <vector>

namespace tarsk::base::image {

namespace {

constexpr double kLanczosRadius = 3.0;

double sinc(double x) {
  // The limit at 0, where the formula below would be 0 / 0.
  if (x == 0.0) return 1.0;
  const double px = std::numbers::pi * x;
  return std::sin(px) / px;
}

// The kernel is 1 at distance 0, practically 0 at distances 1 and 2, and negative between 1 and 2,
// which is why results can overshoot the range of the input.
double lanczos3(double x) {
  x = std::abs(x);
  if (x >= kLanczosRadius) return 0.0;
  return sinc(x) * sinc(x / kLanczosRadius);
}

// The source pixels and normalised weights of every output position along
// one axis.
struct Taps {
  std::vector<std::uint32_t> first;  // first source index per output
  std::vector<std::uint32_t> count;  // taps per output
  std::vector<double> weights;       // `count` weights per output, in order
  std::vector<std::size_t> offset;   // where each output's weights begin
};

Taps make_taps(std::uint32_t in, std::uint32_t out) {
  Taps taps;
  const double factor = static_cast<double>(out) / in;
  // Shrinking widens the filter so that every source pixel counts.
  const double widen = std::max(1.0 / factor, 1.0);
  const double support = kLanczosRadius * widen;
  const double scale = 1.0 / widen;
  taps.first.resize(out);
  taps.count.resize(out);
  taps.offset.resize(out);
  for (std::uint32_t x = 0; x < out; ++x) {
    // Pixel centres lie at half positions, hence the 0.5 here and in the distance below; without
    // it the picture would shift.
    const double center = (x + 0.5) / factor;
    // The window is cut at the picture's edges, start included and stop excluded.
    const auto start = static_cast<std::int64_t>(std::max(center - support + 0.5, 0.0));
    const auto stop = static_cast<std::int64_t>(std::min(center + support + 0.5, double(in)));
    taps.first[x] = static_cast<std::uint32_t>(start);
    taps.offset[x] = taps.weights.size();
    double total = 0.0;
    for (std::int64_t j = start; j < stop; ++j) {
      const double w = lanczos3(scale * (static_cast<double>(j) - center + 0.5));
      taps.weights.push_back(w);
      total += w;
    }
    std::uint32_t n = static_cast<std::uint32_t>(std::max<std::int64_t>(stop - start, 0));
    if (n == 0) {  // cannot happen for in >= 1, but never divide by nothing
      taps.weights.push_back(1.0);
      taps.first[x] = std::min<std::uint32_t>(static_cast<std::uint32_t>(center), in - 1);
      n = 1;
      total = 1.0;
    }
    // Weights are scaled to add up to 1, so a flat area keeps its value even where the window was
    // cut at an edge.
    if (total != 0.0) {
      for (std::uint32_t k = 0; k < n; ++k) taps.weights[taps.offset[x] + k] /= total;
    }
    taps.count[x] = n;
  }
  return taps;
}

// One pass along rows (`horizontal`) or columns. With an alpha channel
// (`alpha` is its index) colours are weighted by alpha and divided by the
// weighted alpha again. Each pass clamps to the 0..255 range, as tools that
// keep their samples in integers between passes do.
std::vector<float> filter(const std::vector<float>& in, std::uint32_t in_w, std::uint32_t in_h,
                          std::uint32_t out_w, std::uint32_t out_h, unsigned channels,
                          std::optional<unsigned> alpha, bool horizontal) {
  // A horizontal pass needs in_h equal to out_h and a vertical one in_w equal to out_w, because
  // the same line number indexes both input and output.
  const Taps taps = horizontal ? make_taps(in_w, out_w) : make_taps(in_h, out_h);
  std::vector<float> out(static_cast<std::size_t>(out_w) * out_h * channels);
  const std::uint32_t lines = horizontal ? out_h : out_w;
  const std::uint32_t positions = horizontal ? out_w : out_h;
  std::vector<double> sum(channels);
  for (std::uint32_t line = 0; line < lines; ++line) {
    for (std::uint32_t pos = 0; pos < positions; ++pos) {
      std::fill(sum.begin(), sum.end(), 0.0);
      double weighted_alpha = 0.0;
      // Every position has at least one weight, so this element exists.
      const double* w = &taps.weights[taps.offset[pos]];
      for (std::uint32_t k = 0; k < taps.count[pos]; ++k) {
        const std::uint32_t src = taps.first[pos] + k;
        const std::size_t at = horizontal ? (std::size_t{line} * in_w + src) * channels
                                          : (std::size_t{src} * in_w + line) * channels;
        // The share of this pixel in the colours: its weight, reduced by its alpha where there is
        // one.
        const double a = alpha ? w[k] * in[at + *alpha] / 255.0 : w[k];
        weighted_alpha += a;
        for (unsigned c = 0; c < channels; ++c) {
          // Alpha itself is averaged with the plain weights; weighting it by itself would falsify
          // it.
          sum[c] += (alpha && c == *alpha ? w[k] : a) * in[at + c];
        }
      }
      const std::size_t at = horizontal ? (std::size_t{line} * out_w + pos) * channels
                                        : (std::size_t{pos} * out_w + line) * channels;
      // Weights of 0.5 on an opaque 200 and a fully transparent 40 give a sum of 100 and a
      // weighted alpha of 0.5, so the colour is 200 again and alpha 127.5. Where the weighted
      // alpha is practically 0 the colours become 0 instead of being divided by it.
      const double norm =
          alpha ? (std::abs(weighted_alpha) < 1e-12 ? 0.0 : 1.0 / weighted_alpha) : 1.0;
      for (unsigned c = 0; c < channels; ++c) {
        const double v = alpha && c != *alpha ? sum[c] * norm : sum[c];
        out[at + c] = static_cast<float>(std::clamp(v, 0.0, 255.0));
      }
    }
  }
  return out;
}

}  // namespace

DecodedImage apply_orientation(DecodedImage image, std::uint16_t orientation) {
  // 1 is already upright, and values outside 1 to 8 are returned alike.
  if (orientation < 2 || orientation > 8) return image;
  const std::uint32_t w = image.info.width;
  const std::uint32_t h = image.info.height;
  const unsigned c = image.info.channels;
  const bool swap = orientation >= 5;
  const std::uint32_t out_w = swap ? h : w;
  const std::uint32_t out_h = swap ? w : h;
  std::vector<std::uint8_t> out(image.pixels.size());
  for (std::uint32_t y = 0; y < out_h; ++y) {
    for (std::uint32_t x = 0; x < out_w; ++x) {
      // The source pixel that lands at (x, y).
      std::uint32_t sx = x, sy = y;
      // Maps output back to source, so each output pixel is written once. For orientation 6 and a
      // 3 x 2 source the output is 2 x 3: (0, 0) takes source (0, 1), the bottom left, and (1, 0)
      // takes (0, 0), the top left.
      switch (orientation) {
        case 2:
          sx = w - 1 - x;
          sy = y;
          break;
        case 3:
          sx = w - 1 - x;
          sy = h - 1 - y;
          break;
        case 4:
          sx = x;
          sy = h - 1 - y;
          break;
        case 5:
          sx = y;
          sy = x;
          break;
        case 6:
          sx = y;
          sy = h - 1 - x;
          break;
        case 7:
          sx = w - 1 - y;
          sy = h - 1 - x;
          break;
        case 8:
          sx = w - 1 - y;
          sy = x;
          break;
      }
      std::copy_n(&image.pixels[(std::size_t{sy} * w + sx) * c], c,
                  &out[(std::size_t{y} * out_w + x) * c]);
    }
  }
  image.pixels = std::move(out);
  image.info.width = out_w;
  image.info.height = out_h;
  return image;
}

DecodedImage resize_lanczos3(const DecodedImage& image, std::uint32_t width, std::uint32_t height) {
  width = std::max<std::uint32_t>(width, 1);
  height = std::max<std::uint32_t>(height, 1);
  const std::uint32_t in_w = image.info.width;
  const std::uint32_t in_h = image.info.height;
  const unsigned channels = image.info.channels;
  std::optional<unsigned> alpha;
  // Alpha, where present, is the last channel.
  if (channels == 2 || channels == 4) alpha = channels - 1;
  // Floats keep the fractions between the passes, so rounding happens once.
  const std::vector<float> samples(image.pixels.begin(), image.pixels.end());
  // Along rows first when the width keeps more of itself than the height,
  // else along columns first (the order ImageMagick takes).
  std::vector<float> done;
  // 90 x 60 to 200 x 133 compares 2.222 with 2.217 and goes along rows first; to 17 x 90 it
  // compares 0.19 with 1.5 and goes along columns first. The order affects the result, since each
  // pass clamps.
  if (static_cast<double>(width) / in_w > static_cast<double>(height) / in_h) {
    auto across = filter(samples, in_w, in_h, width, in_h, channels, alpha, true);
    done = filter(across, width, in_h, width, height, channels, alpha, false);
  } else {
    auto down = filter(samples, in_w, in_h, in_w, height, channels, alpha, false);
    done = filter(down, in_w, height, width, height, channels, alpha, true);
  }
  DecodedImage out;
  // Carries over the kind, channels and alpha flag; the fields that depend on size are replaced
  // below.
  out.info = image.info;
  out.info.width = width;
  out.info.height = height;
  out.info.decode_bytes = std::uint64_t{width} * height * channels;
  out.pixels.resize(done.size());
  for (std::size_t i = 0; i < done.size(); ++i) {
    // filter has clamped to 0..255, so the rounded value fits a byte.
    out.pixels[i] = static_cast<std::uint8_t>(std::lround(done[i]));
  }
  return out;
}

std::pair<std::uint32_t, std::uint32_t> fit_within(std::uint32_t width, std::uint32_t height,
                                                   std::uint32_t bound) {
  // 600 x 300 into 512 gives min(0.853, 1.707), hence 512 x 256. For 4096 x 3 the factor is 0.125
  // and the height 0.375 rounds to 0, which is raised to 1. Neither side may be 0, as both are
  // divisors.
  const double factor =
      std::min(static_cast<double>(bound) / width, static_cast<double>(bound) / height);
  const auto side = [&](std::uint32_t v) {
    return static_cast<std::uint32_t>(std::max(1.0, std::round(v * factor)));
  };
  return {side(width), side(height)};
}

DecodedImage to_rgba(DecodedImage image) {
  const unsigned channels = image.info.channels;
  if (channels == 4) return image;
  const std::size_t count = std::size_t{image.info.width} * image.info.height;
  std::vector<std::uint8_t> out(count * 4);
  for (std::size_t i = 0; i < count; ++i) {
    // Points into the old pixels, which are therefore replaced only after the loop.
    const std::uint8_t* p = &image.pixels[i * channels];
    const bool grey = channels <= 2;
    out[i * 4] = p[0];
    out[i * 4 + 1] = grey ? p[0] : p[1];
    out[i * 4 + 2] = grey ? p[0] : p[2];
    out[i * 4 + 3] = channels == 2 ? p[1] : 255;
  }
  image.pixels = std::move(out);
  image.info.channels = 4;
  // Set even if every alpha is 255: the flag tells of the channel, not of transparency in use.
  image.info.has_alpha = true;
  image.info.decode_bytes = count * 4;
  return image;
}

}  // namespace tarsk::base::image
