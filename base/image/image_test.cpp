// Image kinds and decoding against files made by ImageMagick, cwebp,
// img2webp and cjpeg: sizes and alpha as `identify` reports them, pixels as
// `convert … rgba:` gives them, damaged copies refused, and headers that
// declare more than the budget refused before anything is allocated.

#include "base/image/image.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>

#include "tests/support/command.hpp"
#include "tests/support/files.hpp"
#include "tests/support/script_fixtures.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::base::image {
namespace {

using tarsk::testing::read_file;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Makes every fixture once, with `identify`'s "%w %h %A" and `convert`'s
// RGBA pixels of each (the first frame of an animation).
constexpr const char* kMakeFixtures = R"SH(
set -e
# One thread each: on a busy machine ImageMagick's thread team only waits.
export MAGICK_THREAD_LIMIT=1
C=convert-im6.q16
$C -size 37x23 gradient:'#e02010'-'#2040f0' -fill '#30c060' -draw 'rectangle 5,5 20,15' \
   -fill '#ffee00' -draw 'circle 28,12 31,15' base16.png
$C base16.png -depth 8 rgb8.png
# 32 and 6 colours, so that a palette needs 8 bits and 4 bits.
$C rgb8.png +dither -posterize 16 many.png
$C rgb8.png +dither -posterize 3 few.png
$C rgb8.png -alpha set -channel A -fx 'i/w' +channel rgba8.png
$C rgb8.png -interlace PNG interlaced.png
$C base16.png -depth 16 rgb16.png
$C base16.png -alpha set -channel A -fx 'j/h' +channel -depth 16 rgba16.png
$C many.png -type palette png8:palette.png
$C many.png -transparent "$($C many.png -format '%[pixel:p{10,10}]' info:)" png8:palette_trns.png
$C rgba8.png -colorspace gray -type GrayscaleAlpha -depth 8 grey_alpha.png
$C base16.png -colorspace gray -type Grayscale -depth 16 grey16.png
$C rgb8.png -monochrome grey1.png
$C rgb8.png ppm:- | cjpeg -quality 90 -outfile baseline.jpg
$C rgb8.png ppm:- | cjpeg -progressive -outfile progressive.jpg
$C rgb8.png ppm:- | cjpeg -grayscale -outfile grey.jpg
$C rgb8.png -colorspace CMYK cmyk.jpg
cwebp -quiet -q 80 rgb8.png -o lossy.webp
cwebp -quiet -lossless rgb8.png -o lossless.webp
cwebp -quiet -q 80 rgba8.png -o lossy_alpha.webp
cwebp -quiet -lossless rgba8.png -o lossless_alpha.webp
$C rgb8.png -negate negated.png
img2webp -loop 0 -lossless rgb8.png negated.png -o animated.webp > /dev/null 2>&1
img2webp -loop 0 -lossless rgba8.png negated.png -o animated_alpha.webp > /dev/null 2>&1
$C rgb8.png -type truecolor BMP3:bmp24.bmp
$C many.png -type palette -compress none BMP3:bmp8.bmp
$C few.png -type palette -compress none BMP3:bmp4.bmp
$C rgb8.png -monochrome -type bilevel BMP3:bmp1.bmp
$C many.png -type palette -compress RLE BMP3:bmp8_rle.bmp
$C rgb8.png -type truecolor BMP2:core24.bmp
$C few.png -type palette -compress none BMP2:core4.bmp
$C rgb8.png -type truecolor BMP:v5_24.bmp
$C rgba8.png -type truecoloralpha BMP:v5_32_alpha.bmp
$C rgb8.png -type truecolor -define bmp:subtype=RGB565 BMP:v5_565.bmp
$C rgb8.png -type truecolor -define bmp:subtype=RGB555 BMP:v5_555.bmp
$C rgba8.png -type truecoloralpha -define bmp:subtype=ARGB4444 BMP:v5_4444.bmp
for f in *.png *.jpg *.webp *.bmp; do
  ( identify-im6.q16 -format '%w %h %A\n' "$f[0]" > "$f.identify"
    $C "$f[0]" -depth 8 rgba:"$f.rgba" ) &
done
wait
)SH";

// Shares one directory of generated files among the tests of the suite. SetUpTestSuite runs once,
// before the first of them, so the external tools are not started again for each test. The tests
// read files into strings of their own and damage only those copies.
class ImageFixtures : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { dir_ = tarsk::testing::script_fixtures(kMakeFixtures); }

  static std::string fixture(const std::string& name) {
    // Reports an empty file with EXPECT, since gtest's ASSERT macros return without a value and
    // cannot be used in a function that returns a string.
    std::string bytes = read_file(dir_ / name);
    EXPECT_FALSE(bytes.empty()) << name;
    return bytes;
  }

  static std::filesystem::path dir_;
};
std::filesystem::path ImageFixtures::dir_;

// The pixels as RGBA: grey repeated, no alpha read as opaque.
std::string as_rgba(const DecodedImage& image) {
  // Widened before multiplying, as the product of two 32-bit sides could wrap.
  const std::size_t count = static_cast<std::size_t>(image.info.width) * image.info.height;
  const unsigned channels = image.info.channels;
  std::string out(count * 4, '\0');
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* p = &image.pixels[i * channels];
    const bool grey = channels <= 2;
    out[i * 4] = static_cast<char>(p[0]);
    out[i * 4 + 1] = static_cast<char>(grey ? p[0] : p[1]);
    out[i * 4 + 2] = static_cast<char>(grey ? p[0] : p[2]);
    // The alpha is the last channel of the 2 and 4 channel layouts. Grey with alpha (90, 128)
    // becomes (90, 90, 90, 128), and RGB (1, 2, 3) becomes (1, 2, 3, 255).
    out[i * 4 + 3] = static_cast<char>(channels == 2 ? p[1] : channels == 4 ? p[3] : 255);
  }
  return out;
}

// The largest difference of one channel value, and how many differ.
std::pair<int, std::size_t> pixel_difference(const std::string& a, const std::string& b) {
  int most = 0;
  std::size_t count = 0;
  // Stops at the end of the shorter string, so neither is read past its end.
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    // Where char is signed, 0xff would be read as -1 and differ from 0x01 by 2; through uint8_t
    // the difference is 254.
    const int d = std::abs(static_cast<std::uint8_t>(a[i]) - static_cast<std::uint8_t>(b[i]));
    most = std::max(most, d);
    count += d != 0;
  }
  return {most, count};
}

// A marker rather than a real tolerance: two 8-bit values differ by 255 at most, so 1000 cannot be
// mistaken for one.
constexpr int kWidened4 = 1000;

// Each fixture goes through detection, probe and decode in turn, and the results are held against
// the sidecar files the script wrote next to it: `.identify` for size and alpha, `.rgba` for
// pixels. The 16-bit files get a tolerance of 1, since the two sides may round differently when
// scaling to 8 bits.
TEST_F(ImageFixtures, SizesAlphaAndPixelsAgreeWithImageMagick) {
  const struct {
    const char* file;
    ImageKind kind;
    unsigned channels;
    // Per channel value; -1: pixels not compared; kWidened4: ImageMagick
    // reads a 4-bit channel v as v << 4 (15 as 240) where the full scale
    // repeats the bits (15 as 255).
    int tolerance;
  } cases[] = {
      {"rgb8.png", ImageKind::Png, 3, 0},
      {"rgba8.png", ImageKind::Png, 4, 0},
      {"interlaced.png", ImageKind::Png, 3, 0},
      {"rgb16.png", ImageKind::Png, 3, 1},
      {"rgba16.png", ImageKind::Png, 4, 1},
      {"palette.png", ImageKind::Png, 3, 0},
      {"palette_trns.png", ImageKind::Png, 4, 0},
      {"grey_alpha.png", ImageKind::Png, 2, 0},
      {"grey16.png", ImageKind::Png, 1, 1},
      {"grey1.png", ImageKind::Png, 1, 0},
      {"baseline.jpg", ImageKind::Jpeg, 3, 0},
      {"progressive.jpg", ImageKind::Jpeg, 3, 0},
      {"grey.jpg", ImageKind::Jpeg, 1, 0},
      // ImageMagick turns CMYK into RGB its own way.
      {"cmyk.jpg", ImageKind::Jpeg, 3, -1},
      {"lossy.webp", ImageKind::WebP, 3, 0},
      {"lossless.webp", ImageKind::WebP, 3, 0},
      {"lossy_alpha.webp", ImageKind::WebP, 4, 0},
      {"lossless_alpha.webp", ImageKind::WebP, 4, 0},
      {"animated.webp", ImageKind::WebP, 3, 0},
      {"animated_alpha.webp", ImageKind::WebP, 4, 0},
      {"bmp24.bmp", ImageKind::Bmp, 3, 0},
      {"bmp8.bmp", ImageKind::Bmp, 3, 0},
      {"bmp4.bmp", ImageKind::Bmp, 3, 0},
      {"bmp1.bmp", ImageKind::Bmp, 3, 0},
      {"bmp8_rle.bmp", ImageKind::Bmp, 3, 0},
      {"core24.bmp", ImageKind::Bmp, 3, 0},
      {"core4.bmp", ImageKind::Bmp, 3, 0},
      {"v5_24.bmp", ImageKind::Bmp, 3, 0},
      {"v5_32_alpha.bmp", ImageKind::Bmp, 4, 0},
      {"v5_565.bmp", ImageKind::Bmp, 3, 0},
      {"v5_555.bmp", ImageKind::Bmp, 3, 0},
      {"v5_4444.bmp", ImageKind::Bmp, 4, kWidened4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string bytes = fixture(c.file);
    EXPECT_EQ(detect_image_kind(bytes), c.kind);
    auto probed = probe_image(bytes);
    // A failed ASSERT leaves the whole test, not just this case, so the files after it are not
    // tried.
    ASSERT_TRUE(probed.has_value()) << probed.error();
    auto decoded = decode_image(bytes);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    const ImageInfo& info = decoded->info;
    // The defaulted comparison covers decode_bytes too, so the need that the probe states is the
    // same one the full decode reports.
    EXPECT_EQ(info, *probed);
    EXPECT_EQ(info.kind, c.kind);
    EXPECT_EQ(info.channels, c.channels);
    EXPECT_EQ(decoded->pixels.size(), std::size_t{info.width} * info.height * info.channels);
    // Built to match the script's "%w %h %A" format and its newline: rgb8.png, 37 by 23 and
    // opaque, gives "37 23 False".
    EXPECT_EQ(std::to_string(info.width) + " " + std::to_string(info.height) + " " +
                  (info.has_alpha ? "True" : "False") + "\n",
              fixture(std::string(c.file) + ".identify"));
    if (c.tolerance < 0) continue;
    std::string theirs = fixture(std::string(c.file) + ".rgba");
    if (c.tolerance == kWidened4) {
      // Copies the high four bits into the low four: 0xf0 becomes 0xff and 0x90 becomes 0x99,
      // which is 9 * 17, the full-scale value of a 4-bit 9.
      for (char& v : theirs)
        v = static_cast<char>(static_cast<std::uint8_t>(v) | (static_cast<std::uint8_t>(v) >> 4));
    }
    const auto [most, count] = pixel_difference(as_rgba(*decoded), theirs);
    // Once widened, the 4-bit values must match exactly, so the marker is turned into a tolerance
    // of 0 here.
    EXPECT_LE(most, c.tolerance == kWidened4 ? 0 : c.tolerance) << count << " values differ";
  }
}

// Cuts and damages files of each decodable kind. A cut copy must be refused at every length tried,
// while a changed byte may go unnoticed in a format without checksums.
TEST_F(ImageFixtures, TruncatedAndCorruptedCopiesAreRefused) {
  for (const char* file : {"rgb8.png", "interlaced.png", "palette.png", "baseline.jpg",
                           "progressive.jpg", "lossy.webp", "lossless_alpha.webp", "animated.webp",
                           "bmp24.bmp", "bmp8_rle.bmp", "core4.bmp"}) {
    SCOPED_TRACE(file);
    const std::string bytes = fixture(file);
    // The short lengths reach different code. Twelve bytes are just enough to recognise a WebP, so
    // its reader runs with nothing behind the RIFF header. Three bytes still name a JPEG or a BMP,
    // but are too few for the PNG and WebP signatures, which end as an unknown format.
    for (const std::size_t keep : {bytes.size() * 3 / 4, bytes.size() / 2, std::size_t{30},
                                   std::size_t{12}, std::size_t{3}}) {
      SCOPED_TRACE(keep);
      auto cut = decode_image(bytes.substr(0, keep));
      // The streamed width is evaluated only when the expectation fails, which is when `cut` does
      // hold an image.
      EXPECT_FALSE(cut.has_value()) << cut->info.width;
    }
    // A flipped byte in the middle of the data: refused, or (where the
    // format has no check) decoded at the same size.
    std::string damaged = bytes;
    // XOR with a value other than zero changes the byte whatever it was, so the copy is sure to
    // differ from the fixture.
    damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x5a);
    auto flipped = decode_image(damaged);
    if (flipped) {
      // Only the header facts are compared, because a damaged byte that gets through can still
      // alter the pixels.
      EXPECT_EQ(flipped->info, decode_image(bytes)->info);
    }
  }
  std::string png = fixture("rgb8.png");
  // A single bit is enough here, as PNG stores a CRC with every chunk. The error must start with
  // the kind, as probe_image and decode_image promise.
  png[png.size() / 2] = static_cast<char>(png[png.size() / 2] ^ 1);
  EXPECT_THAT(decode_image(png).error(), StartsWith("PNG: "));
}

// Writes the highest byte first, the order PNG uses: 100,000 is 0x000186a0 and is stored as 00 01
// 86 a0. The four bytes must already exist, since the string is overwritten and does not grow.
void put_be32(std::string& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (24 - 8 * i));
}
// The same for BMP, lowest byte first: 100,000 is stored as a0 86 01 00.
void put_le32(std::string& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
}

// Patches the stated size inside otherwise good files, one per kind. The probe must still succeed
// and report the need, and the decode must refuse it with the exact figures.
TEST_F(ImageFixtures, HeadersDeclaringTooManyPixelsAreRefusedFromTheProbe) {
  // PNG: the IHDR of 100,000 x 100,000 with its CRC made good.
  std::string png = fixture("rgb8.png");
  // The 8-byte signature and the chunk's length and type, 4 bytes each, put the width at 16 and
  // the height at 20.
  put_be32(png, 16, 100000);
  put_be32(png, 20, 100000);
  // The CRC covers the 4 type bytes and 13 data bytes starting at offset 12, and so is stored at
  // 12 + 17 = 29. Left stale, it would make the reader fail on the checksum before the size is
  // judged.
  put_be32(
      png, 29,
      static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(png.data() + 12), 17)));
  // BMP: the info header's width and height.
  std::string bmp = fixture("bmp24.bmp");
  // The file header takes 14 bytes and the info header begins with its own 4-byte size, so the
  // width is at 18 and the height follows at 22.
  put_le32(bmp, 18, 100000);
  put_le32(bmp, 22, 100000);
  // JPEG: the frame header's height and width (at most 65,535 each).
  std::string jpeg = fixture("baseline.jpg");
  // Finds the baseline frame marker. After its 2 bytes come a 2-byte segment length and a 1-byte
  // precision, so the height starts at +5 and the width at +7, both high byte first.
  const std::size_t sof = jpeg.find("\xff\xc0");
  ASSERT_NE(sof, std::string::npos);
  // 65,500 is the library's largest.
  jpeg[sof + 5] = jpeg[sof + 7] = '\xff';
  // Completes 0xffdc, which is 65,500, for both sides.
  jpeg[sof + 6] = jpeg[sof + 8] = '\xdc';
  // WebP: a lossy frame's 14-bit width and height at their largest.
  std::string webp = fixture("lossy.webp");
  // The offsets below hold only for this simple layout: 12 bytes of RIFF header, 8 of chunk
  // header, then a 3-byte frame tag and a 3-byte start code put the width at 26 and the height at
  // 28.
  ASSERT_EQ(webp.substr(12, 4), "VP8 ");
  webp[26] = webp[28] = '\xff';
  // With the low byte 0xff this makes 0x3fff, or 16,383. The two bits above are left zero because
  // they hold a scaling hint and not part of the size.
  webp[27] = webp[29] = '\x3f';

  // The cases refer to the strings above instead of copying them. The needs are width * height *
  // 3, for WebP 16,383 * 16,383 * 3 = 805,208,067.
  const struct {
    const std::string& bytes;
    const char* refusal;
  } cases[] = {
      {png,
       "Png image of 100000 x 100000 pixels needs 30000000000 bytes to decode, more than the "
       "limit of 536870912"},
      {bmp,
       "Bmp image of 100000 x 100000 pixels needs 30000000000 bytes to decode, more than the "
       "limit of 536870912"},
      {jpeg,
       "Jpeg image of 65500 x 65500 pixels needs 12870750000 bytes to decode, more than the "
       "limit of 536870912"},
      {webp,
       "WebP image of 16383 x 16383 pixels needs 805208067 bytes to decode, more than the "
       "limit of 536870912"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refusal);
    auto probed = probe_image(c.bytes);
    ASSERT_TRUE(probed.has_value()) << probed.error();
    // The probe applies no limit of its own; it reports a need above the default and leaves the
    // refusal to decode_image.
    EXPECT_GT(probed->decode_bytes, kMaxDecodeBytes);
    auto decoded = decode_image(c.bytes);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error(), c.refusal);
  }
  // The budget is the caller's: the small fixture fits 512 MiB, not 100 bytes.
  EXPECT_EQ(decode_image(fixture("rgb8.png"), 100).error(),
            "Png image of 37 x 23 pixels needs 2553 bytes to decode, more than the limit of 100");
}

// Runs one sample per signature, plus near misses: a RIFF file that is not WebP, and a PCX version
// byte of 1, which the detector leaves out.
TEST(ImageKindTest, LeadingBytesNameTheKind) {
  using namespace std::string_literals;
  // Makes 58 bytes, above the detector's minimum of 44. The leading zeros match no signature, so
  // only the footer can name the kind.
  const std::string tga = std::string(40, '\0') + "TRUEVISION-XFILE.\0"s;
  // Samples with zero bytes need the s suffix, or the string would end at the first one. The Avif
  // sample is split in two because the f after \x1c would otherwise be read as another hex digit.
  const struct {
    std::string bytes;
    const char* name;  // nullptr: unknown
  } cases[] = {
      {"\x89PNG\r\n\x1a\nrest", "Png"},
      {"\xff\xd8\xff\xe0", "Jpeg"},
      {"GIF89a...", "Gif"},
      {"GIF87a...", "Gif"},
      {"RIFF\x10\0\0\0WEBPVP8 "s, "WebP"},
      {"RIFF\x10\0\0\0WAVEfmt "s, nullptr},
      {"P6\n1 1\n255\n", "Pnm"},
      {"P7\nWIDTH 1\n", "Pnm"},
      {"II*\0\x08\0\0\0"s, "Tiff"},
      {"MM\0*\0\0\0\x08"s, "Tiff"},
      {tga, "Tga"},
      {"DDS |\0\0\0"s, "Dds"},
      {"BM\x36\0\0\0"s, "Bmp"},
      {"\0\0\1\0\1\0"s, "Ico"},
      {"#?RADIANCE\n", "Hdr"},
      {"\x76\x2f\x31\x01\x02\0\0\0"s, "OpenExr"},
      {"farbfeld\0\0\0\1"s, "Farbfeld"},
      {"\0\0\0\x1c"
       "ftypavif"s,
       "Avif"},
      {"qoif\0\0\0\1"s, "Qoi"},
      {"\x0a\x05\x01\x08"s, "Pcx"},
      {"\x0a\x01\x01\x08"s, nullptr},
      {"<svg>", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name ? c.name : c.bytes);
    const auto kind = detect_image_kind(c.bytes);
    ASSERT_EQ(kind.has_value(), c.name != nullptr);
    if (!kind) {
      EXPECT_EQ(decode_image(c.bytes).error(), kUnknownImageFormat);
      continue;
    }
    EXPECT_EQ(image_kind_name(*kind), c.name);
    // Decodable kinds are skipped, as these samples are mere signatures and would fail inside
    // their readers with other texts.
    if (!is_decodable_image_kind(*kind)) {
      EXPECT_EQ(decode_image(c.bytes).error(),
                std::string("the image format ") + c.name + " is not supported");
    }
  }
}

// A BMP with a 40-byte info header, the given palette (BGR0 entries) and
// pixel data.
std::string info_bmp(std::int32_t width, std::int32_t height, unsigned bpp,
                     std::uint32_t compression, const std::string& palette,
                     const std::string& pixels) {
  // The file header's 14 bytes and the info header's 40; fields not set below stay zero. For
  // compression 3 the tests pass the three colour masks as `palette`, since they sit in the same
  // place, right after the header.
  std::string bytes(54, '\0');
  bytes[0] = 'B';
  bytes[1] = 'M';
  put_le32(bytes, 2, static_cast<std::uint32_t>(54 + palette.size() + pixels.size()));
  // The pixel data starts right behind the palette: with two 4-byte entries at 54 + 8 = 62.
  put_le32(bytes, 10, static_cast<std::uint32_t>(54 + palette.size()));
  put_le32(bytes, 14, 40);
  put_le32(bytes, 18, static_cast<std::uint32_t>(width));
  // The cast keeps the bits of a negative height, which marks a top-down image: -2 is stored as fe
  // ff ff ff.
  put_le32(bytes, 22, static_cast<std::uint32_t>(height));
  bytes[26] = 1;
  bytes[28] = static_cast<char>(bpp);
  put_le32(bytes, 30, compression);
  return bytes + palette + pixels;
}

// The pixels as rows of palette letters: "a" for the first colour, "-"
// for black (pixels an RLE stream skipped).
std::string letters(const DecodedImage& image, const std::map<std::uint32_t, char>& names) {
  std::string out;
  for (std::uint32_t y = 0; y < image.info.height; ++y) {
    if (y > 0) out += '|';
    for (std::uint32_t x = 0; x < image.info.width; ++x) {
      // Steps 3 bytes per pixel, so it suits only images decoded to RGB, as the palette files here
      // are.
      const std::uint8_t* p = &image.pixels[(std::size_t{y} * image.info.width + x) * 3];
      const std::uint32_t rgb = std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2];
      const auto name = names.find(rgb);
      // A colour outside the map becomes '?', so it spoils the comparison visibly instead of being
      // dropped.
      out += name == names.end() ? '?' : name->second;
    }
  }
  return out;
}

// Decodes small 4 x 2 streams and compares them as letters, top row first, although RLE data
// starts with the bottom row.
TEST(BmpReaderTest, RleStreamsWithEscapes) {
  // Palette: 0 black, 1 red, 2 green, 3 blue (stored as B, G, R, 0).
  using namespace std::string_literals;
  const std::string palette =
      "\0\0\0\0"
      "\0\0\xff\0"
      "\0\xff\0\0"
      "\xff\0\0\0"s;
  const std::map<std::uint32_t, char> names = {
      {0x000000, '-'}, {0xff0000, 'r'}, {0x00ff00, 'g'}, {0x0000ff, 'b'}};
  // In the first stream, 03 01 is a run of three reds and 00 00 ends the row. Then 00 03 starts an
  // absolute run of 02 03 02, padded with a zero to an even length, and 00 01 ends the bitmap. In
  // the delta stream one red leaves the position at x = 1; moving 2 right and 1 up puts the green
  // at x = 3 of the top row.
  const struct {
    const char* name;
    unsigned bpp;
    std::uint32_t compression;
    std::string data;
    const char* expected;  // top row first; or the error
  } cases[] = {
      // Bottom row: 3 red, end of line; next: absolute g b g, end of bitmap.
      {"rle8", 8, 1, "\x03\x01\0\0\0\x03\x02\x03\x02\0\0\x01"s, "gbg-|rrr-"},
      // A delta of 2 right and 1 up leaves pixels black.
      {"rle8 delta", 8, 1, "\x01\x01\0\x02\x02\x01\x02\x02\0\x01"s, "---g|r---"},
      // RLE4: 4 pixels alternating red and green, end of line; absolute
      // run of 3 (b r g), end of bitmap.
      {"rle4", 4, 2, "\x04\x12\0\0\0\x03\x31\x20\0\x01"s, "brg-|rgrg"},
      // Runs past the row's end are cut; rows past the top are ignored.
      {"rle8 overrun", 8, 1, "\x09\x01\0\0\x09\x02\0\0\x09\x03\0\x01"s, "gggg|rrrr"},
      {"rle8 no end", 8, 1, "\x03\x01"s, "BMP: the RLE data is truncated"},
      {"rle8 cut absolute run", 8, 1, "\0\x05\x01\x02"s, "BMP: the RLE data is truncated"},
      {"rle8 cut delta", 8, 1, "\0\x02\x01"s, "BMP: the RLE data is truncated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_image(info_bmp(4, 2, c.bpp, c.compression, palette, c.data));
    // Image and error share one column: a stream expected to fail shows its letters if it decodes,
    // and one expected to decode shows its error if it does not.
    EXPECT_EQ(decoded ? letters(*decoded, names) : decoded.error(), c.expected);
  }
}

// Starts with files that must decode, to pin down row order and mask handling, then goes through
// headers that must each be refused with their own text.
TEST(BmpReaderTest, HeadersMasksAndOffsetsAreChecked) {
  using namespace std::string_literals;
  const std::string palette =
      "\0\0\0\0"
      "\0\0\xff\0"s;
  // 2 x 2, 1 bit: rows padded to 4 bytes.
  const std::string one_bit = "\x40\0\0\0\x80\0\0\0"s;
  // The high bit is the left pixel: 0x40 starts with bits 01, giving "-r", and 0x80 with 10,
  // giving "r-". The height is positive, so the first row stored is the bottom one.
  auto ok = decode_image(info_bmp(2, 2, 1, 0, palette, one_bit));
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(letters(*ok, {{0, '-'}, {0xff0000, 'r'}}), "r-|-r");
  // Top-down: the first row in the file is the top one.
  EXPECT_EQ(
      letters(*decode_image(info_bmp(2, -2, 1, 0, palette, one_bit)), {{0, '-'}, {0xff0000, 'r'}}),
      "-r|r-");

  // The masks are 0xf800, 0x07e0 and 0x001f, low byte first. The pixel 0xffff fills all three, and
  // the two zeros pad the row to 4 bytes.
  std::string masks_40 =
      info_bmp(1, 1, 16, 3, "\0\xf8\0\0\xe0\x07\0\0\x1f\0\0\0"s, "\xff\xff\0\0"s);
  auto rgb565 = decode_image(masks_40);
  ASSERT_TRUE(rgb565.has_value()) << rgb565.error();
  EXPECT_EQ(as_rgba(*rgb565), "\xff\xff\xff\xff");
  // A zero mask leaves its channel at 0.
  auto no_red =
      decode_image(info_bmp(1, 1, 16, 3, "\0\0\0\0\xe0\x07\0\0\x1f\0\0\0"s, "\xff\xff\0\0"s));
  ASSERT_TRUE(no_red.has_value()) << no_red.error();
  // Red stays 0 though the pixel has all its bits set; the final 0xff is the opaque alpha that
  // as_rgba adds.
  EXPECT_EQ(as_rgba(*no_red), "\0\xff\xff\xff"s);

  // A row of two 24-bit pixels takes 6 bytes, padded to 8, so two rows need 16. The "short pixels"
  // case below passes 15, one too few.
  std::string far_offset = info_bmp(2, 2, 24, 0, "", std::string(16, '\0'));
  // The file is only 54 + 16 = 70 bytes long.
  put_le32(far_offset, 10, 1'000'000);
  // Most cases change one thing in an otherwise plausible file. The split mask is 0x0101, with
  // bits 0 and 8 set and a gap between; the overlapping masks give red and blue the same 0x1f;
  // "masks cut" supplies 3 of the 12 mask bytes. The last two are built by hand, because info_bmp
  // always writes a complete 40-byte header.
  const struct {
    const char* name;
    std::string bytes;
    const char* error;
  } cases[] = {
      {"short pixels", info_bmp(2, 2, 24, 0, "", std::string(15, '\0')),
       "BMP: the pixel data is truncated"},
      {"offset past the end", far_offset, "BMP: the pixel data offset is past the end"},
      {"no palette", info_bmp(2, 2, 8, 0, "", "\0\0\0\0\0\0\0\0"s), "BMP: the palette is missing"},
      {"zero width", info_bmp(0, 2, 24, 0, "", ""), "BMP: invalid width 0"},
      {"zero height", info_bmp(2, 0, 24, 0, "", ""), "BMP: invalid height 0"},
      {"bit depth", info_bmp(2, 2, 7, 0, "", ""), "BMP: unsupported bit depth 7"},
      {"rle with 24 bits", info_bmp(2, 2, 24, 1, "", ""),
       "BMP: RLE compression with 24 bits per pixel"},
      {"top-down rle", info_bmp(2, -2, 8, 1, palette, "\0\x01"s),
       "BMP: a top-down image cannot be RLE compressed"},
      {"embedded png", info_bmp(2, 2, 24, 5, "", ""),
       "BMP: embedded JPEG or PNG data is not supported"},
      {"embedded jpeg", info_bmp(2, 2, 24, 4, "", ""),
       "BMP: embedded JPEG or PNG data is not supported"},
      {"split mask", info_bmp(1, 1, 16, 3, "\x01\x01\0\0\xe0\x07\0\0\x1f\0\0\0"s, "\0\0\0\0"s),
       "BMP: a bit field mask is not contiguous"},
      {"overlapping masks", info_bmp(1, 1, 16, 3, "\x1f\0\0\0\xe0\x07\0\0\x1f\0\0\0"s, "\0\0\0\0"s),
       "BMP: bit field masks overlap"},
      {"masks cut", info_bmp(1, 1, 16, 3, "\x1f\0\0"s, ""), "BMP: the masks are truncated"},
      {"header size", "BM"s + std::string(12, '\0') + "\x41\0\0\0"s + std::string(64, '\0'),
       "BMP: unsupported header size 65"},
      {"header cut", "BM"s + std::string(12, '\0') + "\x28\0\0\0"s + std::string(20, '\0'),
       "BMP: the header is truncated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_image(c.bytes);
    // An unexpected success appears as the word "decoded" in the failure message.
    EXPECT_EQ(decoded ? "decoded" : decoded.error(), c.error);
  }
}

TEST_F(ImageFixtures, AV4HeaderReadsLikeItsV5Copy) {
  // The V4 header is the V5 header without its last 16 bytes.
  const std::string v5 = fixture("v5_32_alpha.bmp");
  // Keeps the 14-byte file header and the first 108 bytes of the V5 header, then goes on after its
  // full 124, dropping bytes 122 to 137.
  std::string v4 = v5.substr(0, 14 + 108) + v5.substr(14 + 124);
  put_le32(v4, 2, static_cast<std::uint32_t>(v4.size()));
  // The pixels moved 16 bytes forward, from 138 to 122, so the stored offset must follow or the
  // reader would start too far into them.
  put_le32(v4, 10, 138 - 16);
  // This size field tells a reader which header version it has.
  put_le32(v4, 14, 108);
  auto from_v4 = decode_image(v4);
  auto from_v5 = decode_image(v5);
  ASSERT_TRUE(from_v4.has_value()) << from_v4.error();
  ASSERT_TRUE(from_v5.has_value()) << from_v5.error();
  EXPECT_TRUE(from_v4->info.has_alpha);
  EXPECT_EQ(from_v4->pixels, from_v5->pixels);
}

}  // namespace
}  // namespace tarsk::base::image
