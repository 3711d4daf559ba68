// PNG encoding: every channel count and option read back by our decoder and
// by ImageMagick, the options seen in the file itself (zlib's level in the
// stream header, the filter byte of each row), and the refusals.

#include "base/image/png_writer.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "base/image/image.hpp"
#include "tests/support/command.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::base::image {
namespace {

using tarsk::testing::read_file;
using tarsk::testing::run_command;
using tarsk::testing::shell_quote;

// A gradient with a square of noise: compressible, and not the same for
// every filter.
std::vector<std::uint8_t> test_pixels(std::uint32_t width, std::uint32_t height,
                                      unsigned channels) {
  // The same arguments give the same pixels on every run, since the noise starts from a fixed
  // seed. The generator steps once per sample, inside the square or not.
  std::vector<std::uint8_t> pixels(std::size_t{width} * height * channels);
  std::uint32_t noise = 12345;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      for (unsigned c = 0; c < channels; ++c) {
        noise = noise * 1103515245 + 12345;
        // Strict comparisons on both axes: at 61 x 29 the noise covers x 21 to 29 and y 10 to 13,
        // while a 1 x 1 picture has none.
        const bool noisy = x > width / 3 && x < width / 2 && y > height / 3 && y < height / 2;
        // Noise takes bits 16 to 23, because the low bits of such a generator repeat quickly. The
        // gradient can pass 255 in the higher channels and wraps there; the factor c + 1 makes the
        // channels differ.
        pixels[(std::size_t{y} * width + x) * channels + c] = static_cast<std::uint8_t>(
            noisy ? noise >> 16 : (x * 255 / width + y * 37 * (c + 1) / height) & 0xff);
      }
    }
  }
  return pixels;
}

std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
  // A view, not a copy: the vector must outlive it.
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::uint32_t be32(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  // PNG stores integers big-endian. Without the cast a byte of 0x80 or more could be sign-extended
  // and overwrite the higher bits.
  for (int i = 0; i < 4; ++i) value = value << 8 | static_cast<std::uint8_t>(bytes[at + i]);
  return value;
}

// The chunk types in order, and the image data inflated.
struct PngParts {
  std::vector<std::string> chunks;
  std::string idat;
  std::string inflated;
};

PngParts split_png(std::string_view png) {
  PngParts parts;
  // Starts after the 8-byte signature. A chunk is 4 bytes of length, 4 of type, the data and 4 of
  // CRC, so even an empty one takes 12.
  for (std::size_t at = 8; at + 12 <= png.size();) {
    const std::uint32_t length = be32(png, at);
    parts.chunks.emplace_back(png.substr(at + 4, 4));
    // One zlib stream may be spread over several IDAT chunks, so their data is joined before
    // inflating.
    if (parts.chunks.back() == "IDAT") parts.idat += png.substr(at + 8, length);
    at += 12 + length;
  }
  // Each row is its filter byte and its samples.
  const std::uint8_t color_type = static_cast<std::uint8_t>(png[25]);
  // Colour types 0, 4, 2 and 6 have 1, 2, 3 and 4 channels. In the file IHDR's data starts at byte
  // 16: width at 16, height at 20, bit depth at 24, colour type at 25.
  const unsigned channels = color_type == 0 ? 1 : color_type == 4 ? 2 : color_type == 2 ? 3 : 4;
  // One byte more than the rows need, so that a stream one byte too long shows in the size instead
  // of failing to fit. For 200 x 120 with 4 channels this is 120 * 801 + 1 = 96121.
  uLongf size = be32(png, 20) * (std::uint64_t{be32(png, 16)} * channels + 1) + 1;
  parts.inflated.resize(size);
  EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(parts.inflated.data()), &size,
                       reinterpret_cast<const Bytef*>(parts.idat.data()), parts.idat.size()),
            Z_OK);
  // uncompress has replaced size with the number of bytes it wrote.
  parts.inflated.resize(size);
  return parts;
}

TEST(PngWriterTest, EveryChannelCountAndOptionReadsBackAsTheSamePixels) {
  const PngEncodeOptions options[] = {
      {PngCompression::Fast, PngFilters::Adaptive},
      {PngCompression::Fast, PngFilters::None},
      {PngCompression::Default, PngFilters::Adaptive},
      {PngCompression::Best, PngFilters::None},
  };
  for (unsigned channels = 1; channels <= 4; ++channels) {
    // An ordinary picture, a single pixel, and a column where each row holds one pixel.
    for (const auto& [width, height] :
         {std::pair{61u, 29u}, std::pair{1u, 1u}, std::pair{1u, 40u}}) {
      const auto pixels = test_pixels(width, height, channels);
      for (const auto& option : options) {
        SCOPED_TRACE(::testing::Message() << channels << " channels, " << width << " x " << height
                                          << ", level " << static_cast<int>(option.compression)
                                          << ", filters " << static_cast<int>(option.filters));
        auto png = encode_png(pixels, width, height, static_cast<std::uint8_t>(channels), option);
        ASSERT_TRUE(png.has_value()) << png.error();
        auto decoded = decode_image(as_text(*png));
        ASSERT_TRUE(decoded.has_value()) << decoded.error();
        EXPECT_EQ(decoded->info.kind, ImageKind::Png);
        EXPECT_EQ(decoded->info.width, width);
        EXPECT_EQ(decoded->info.height, height);
        EXPECT_EQ(decoded->info.channels, channels);
        // Two and four channels are the layouts with alpha.
        EXPECT_EQ(decoded->info.has_alpha, channels % 2 == 0);
        EXPECT_EQ(decoded->pixels, pixels);
        // Nothing but the header, the data and the end; the same bytes again.
        auto parts = split_png(as_text(*png));
        EXPECT_EQ(parts.chunks.front(), "IHDR");
        EXPECT_EQ(parts.chunks.back(), "IEND");
        // The image data may be split, so any number of IDAT chunks is accepted between the two
        // ends.
        for (std::size_t i = 1; i + 1 < parts.chunks.size(); ++i) {
          EXPECT_EQ(parts.chunks[i], "IDAT");
        }
        // Compares whole results, so the second encode must succeed as well as give equal bytes.
        EXPECT_EQ(encode_png(pixels, width, height, static_cast<std::uint8_t>(channels), option),
                  png);
      }
    }
  }
}

TEST(PngWriterTest, ImageMagickReadsWhatIsWritten) {
  tarsk::testing::TempDir dir;
  // Indexed by channels - 1, in the order of the colour types in encode_png.
  const char* kTypes[] = {"Grayscale", "GrayscaleAlpha", "TrueColor", "TrueColorAlpha"};
  for (unsigned channels = 1; channels <= 4; ++channels) {
    SCOPED_TRACE(channels);
    const auto pixels = test_pixels(45, 17, channels);
    auto png = encode_png(pixels, 45, 17, static_cast<std::uint8_t>(channels),
                          {PngCompression::Fast, PngFilters::Adaptive});
    ASSERT_TRUE(png.has_value()) << png.error();
    const auto file = dir.path() / "out.png";
    tarsk::testing::write_file(file, as_text(*png));
    const auto rgba = dir.path() / "out.rgba";
    // Two commands joined by &&: the conversion to raw RGBA runs only if identify succeeds, and a
    // failure of either shows in the exit code. The format ends without a newline, so the output
    // can be compared exactly.
    const auto identified =
        run_command("MAGICK_THREAD_LIMIT=1 identify-im6.q16 -format '%w %h %A %[type]' " +
                    shell_quote(file.string()) + " && convert-im6.q16 " +
                    shell_quote(file.string()) + " -depth 8 rgba:" + shell_quote(rgba.string()));
    ASSERT_EQ(identified.exit_code, 0) << identified.output;
    EXPECT_EQ(identified.output, std::string("45 17 ") + (channels % 2 == 0 ? "True " : "False ") +
                                     kTypes[channels - 1]);
    // The RGBA bytes that the conversion should give: grey repeated in three channels, and alpha
    // 255 where the source has none. A grey and alpha pixel (90, 40) becomes (90, 90, 90, 40).
    std::string expected;
    for (std::size_t i = 0; i < pixels.size(); i += channels) {
      const bool grey = channels <= 2;
      expected += static_cast<char>(pixels[i]);
      expected += static_cast<char>(grey ? pixels[i] : pixels[i + 1]);
      expected += static_cast<char>(grey ? pixels[i] : pixels[i + 2]);
      expected += static_cast<char>(channels == 2   ? pixels[i + 1]
                                    : channels == 4 ? pixels[i + 3]
                                                    : 255);
    }
    EXPECT_EQ(read_file(rgba), expected);
  }
}

TEST(PngWriterTest, TheOptionsShowInTheFile) {
  const std::uint32_t width = 200, height = 120;
  const auto pixels = test_pixels(width, height, 4);
  // Levels 1, 6 and 9 each leave a different FLEVEL, so a mix-up between the three settings would
  // be seen here.
  const struct {
    PngEncodeOptions options;
    int flevel;  // zlib's FLEVEL bits: 0 fastest, 2 default, 3 best
    bool all_rows_unfiltered;
  } cases[] = {
      {{PngCompression::Fast, PngFilters::Adaptive}, 0, false},
      {{PngCompression::Fast, PngFilters::None}, 0, true},
      {{PngCompression::Default, PngFilters::Adaptive}, 2, false},
      {{PngCompression::Best, PngFilters::Adaptive}, 3, false},
  };
  std::size_t fast_size = 0, best_size = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flevel);
    auto png = encode_png(pixels, width, height, 4, c.options);
    ASSERT_TRUE(png.has_value()) << png.error();
    const auto parts = split_png(as_text(*png));
    ASSERT_GE(parts.idat.size(), 2u);
    // FLEVEL is the top two bits of the second byte of the zlib stream.
    EXPECT_EQ(static_cast<std::uint8_t>(parts.idat[1]) >> 6, c.flevel);
    // 120 rows of 1 + 800 bytes, 96120 in all; the filter byte of row y is therefore at y * 801.
    ASSERT_EQ(parts.inflated.size(), std::size_t{height} * (width * 4 + 1));
    std::size_t filtered = 0;
    for (std::uint32_t y = 0; y < height; ++y) {
      const auto filter = static_cast<std::uint8_t>(parts.inflated[y * (width * 4 + 1)]);
      // PNG defines filter types 0 to 4, and 0 means unfiltered.
      EXPECT_LE(filter, 4);
      filtered += filter != 0;
    }
    // Adaptive need not filter every row, only at least one; None must leave all of them at 0.
    EXPECT_EQ(filtered == 0, c.all_rows_unfiltered) << filtered << " rows filtered";
    // Only the adaptive Fast case is kept, so that the sizes compared at the end differ in level
    // and not in filters.
    if (c.options.compression == PngCompression::Fast &&
        c.options.filters == PngFilters::Adaptive) {
      fast_size = png->size();
    }
    if (c.options.compression == PngCompression::Best) best_size = png->size();
  }
  EXPECT_LT(best_size, fast_size);
}

TEST(PngWriterTest, SidesPastAMillionPixelsAreWritten) {
  // libpng's reading limit is a million pixels a side; writing has none.
  const std::vector<std::uint8_t> row(1'000'001 * 2, 0x80);
  // One pixel past the limit that run_png_write_job raises with png_set_user_limits. The single
  // row has 2000002 bytes, two for each pixel.
  auto png = encode_png(row, 1'000'001, 1, 2, {PngCompression::Fast, PngFilters::None});
  ASSERT_TRUE(png.has_value()) << png.error();
  EXPECT_EQ(be32(as_text(*png), 16), 1'000'001u);
  EXPECT_EQ(be32(as_text(*png), 20), 1u);
}

TEST(PngWriterTest, BadInputIsRefusedWithItsReason) {
  const std::vector<std::uint8_t> twelve(12, 0);
  // Each case reaches its own check. With a side of 0 the expected size is 0 and matches the empty
  // span, so only the check for no pixels can refuse it. Too many bytes are refused like too few,
  // and sides past the limit are reported before the byte count is compared.
  const struct {
    std::uint32_t width, height;
    std::uint8_t channels;
    std::size_t bytes;
    const char* error;
  } cases[] = {
      {0, 3, 4, 0, "PNG: the image has no pixels"},
      {3, 0, 4, 0, "PNG: the image has no pixels"},
      {3, 1, 0, 12, "PNG: 0 channels per pixel are not supported"},
      {3, 1, 5, 12, "PNG: 5 channels per pixel are not supported"},
      {2, 2, 4, 12, "PNG: 12 bytes of pixels given, 16 expected for 2 x 2 pixels of 4 channels"},
      {2, 1, 4, 12, "PNG: 12 bytes of pixels given, 8 expected for 2 x 1 pixels of 4 channels"},
      {0x80000000u, 1, 1, 12, "PNG: 2147483648 x 1 pixels are more than a PNG file holds"},
      {1, 0xffffffffu, 1, 12, "PNG: 1 x 4294967295 pixels are more than a PNG file holds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // The span is cut to the case's byte count, which must not exceed the twelve bytes available.
    auto png = encode_png(std::span(twelve).first(c.bytes), c.width, c.height, c.channels);
    ASSERT_FALSE(png.has_value());
    EXPECT_EQ(png.error(), c.error);
  }
}

}  // namespace
}  // namespace tarsk::base::image
