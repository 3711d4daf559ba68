// Orientation and Lanczos resampling against ImageMagick: JPEG files written
// with each EXIF orientation and turned by `convert -auto-orient`, resizes
// beside `convert -filter Lanczos -resize WxH!`; the metadata readers over
// those files and over hand-made chunks.

#include "base/image/transform.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "base/image/metadata.hpp"
#include "base/image/png_writer.hpp"
#include "tests/support/files.hpp"
#include "tests/support/script_fixtures.hpp"

namespace tarsk::base::image {
namespace {

using tarsk::testing::read_file;

// Draws one 90 x 60 picture whose shapes lie off centre, so that no mirrored or turned version
// equals another. Results to compare with are stored as raw samples without a header. tail drops
// the first two bytes of base.jpg, the SOI that printf has already written. The "!" in a resize
// forces the exact size regardless of aspect. In rgba.png alpha rises from left to right, in
// grey_alpha.png from top to bottom, so alpha weighting is tried along both axes.
constexpr const char* kMakeTransformFixtures = R"SH(
set -e
export MAGICK_THREAD_LIMIT=1
C=convert-im6.q16
$C -size 90x60 gradient:'#e02010'-'#2040f0' -fill '#30c060' -draw 'rectangle 10,10 40,30' \
   -fill '#ffee00' -draw 'circle 60,30 70,40' -depth 8 photo.png
$C photo.png -alpha set -channel A -fx 'i/w' +channel rgba.png
$C photo.png -quality 95 base.jpg
# The EXIF block of each orientation spliced in after SOI: a big-endian TIFF
# with one entry.
for n in 1 2 3 4 5 6 7 8; do
  o=$(printf '%03o' $n)
  { printf "\\377\\330\\377\\341\\000\\042Exif\\000\\000MM\\000\\052\\000\\000\\000\\010\\000\\001\\001\\022\\000\\003\\000\\000\\000\\001\\000\\$o\\000\\000\\000\\000\\000\\000"
    tail -c +3 base.jpg; } > orient-$n.jpg
  $C orient-$n.jpg -auto-orient -depth 8 rgb:orient-$n.rgb
  cwebp -quiet -metadata exif orient-$n.jpg -o orient-$n.webp
done
$C photo.png -filter Lanczos -resize '64x43!' -depth 8 rgb:down.rgb
$C photo.png -filter Lanczos -resize '200x133!' -depth 8 rgb:up.rgb
$C photo.png -filter Lanczos -resize '17x90!' -depth 8 rgb:mixed.rgb
$C rgba.png -filter Lanczos -resize '32x21!' -depth 8 rgba:rgba_down.rgba
$C photo.png -colorspace gray -alpha set -channel A -fx 'j/h' +channel -type GrayscaleAlpha grey_alpha.png
$C grey_alpha.png -filter Lanczos -resize '45x30!' -depth 8 -colorspace gray graya:grey_down.graya
img2webp -loop 0 -lossless photo.png rgba.png -o animated.webp > /dev/null 2>&1
cwebp -quiet -lossless photo.png -o still.webp
)SH";

class TransformTest : public ::testing::Test {
 protected:
  // Runs once for the suite, so all its tests share one set of fixtures; this is why dir_ is
  // static.
  static void SetUpTestSuite() { dir_ = tarsk::testing::script_fixtures(kMakeTransformFixtures); }
  static std::string fixture(const std::string& name) {
    std::string bytes = read_file(dir_ / name);
    // A missing or empty file is reported under its name here, not only as a later mismatch.
    EXPECT_FALSE(bytes.empty()) << name;
    return bytes;
  }
  static DecodedImage decoded(const std::string& name) {
    auto image = decode_image(fixture(name));
    // The message is evaluated only on failure, so error() is not called on a result that holds an
    // image.
    EXPECT_TRUE(image.has_value()) << name << ": " << image.error();
    // After a failed decode the test goes on with an empty image.
    return image ? std::move(*image) : DecodedImage{};
  }
  static std::filesystem::path dir_;
};
std::filesystem::path TransformTest::dir_;

// The largest difference of one value, and the mean difference.
std::pair<int, double> value_difference(const std::vector<std::uint8_t>& ours,
                                        const std::string& theirs) {
  int most = 0;
  double total = 0;
  // Different sizes fail the test, but the common part is still compared, without reading past the
  // shorter one.
  EXPECT_EQ(ours.size(), theirs.size());
  const std::size_t n = std::min(ours.size(), theirs.size());
  for (std::size_t i = 0; i < n; ++i) {
    // The cast matters: a sample of 200 held in a signed char would count as -56.
    const int d = std::abs(ours[i] - static_cast<std::uint8_t>(theirs[i]));
    most = std::max(most, d);
    total += d;
  }
  return {most, n ? total / n : 0.0};
}

TEST_F(TransformTest, EveryOrientationReadsAndTurnsAsImageMagickDoes) {
  for (std::uint16_t value = 1; value <= 8; ++value) {
    const std::string name = "orient-" + std::to_string(value);
    SCOPED_TRACE(name);
    const std::string jpeg = fixture(name + ".jpg");
    // The same value must be found in both containers, the JPEG and the WebP made from it.
    EXPECT_EQ(image_orientation(jpeg), value);
    EXPECT_EQ(image_orientation(fixture(name + ".webp")), value);
    const DecodedImage turned = apply_orientation(decoded(name + ".jpg"), value);
    // From 5 on the sides are swapped, so 90 x 60 becomes 60 x 90.
    EXPECT_EQ(turned.info.width, value >= 5 ? 60u : 90u);
    EXPECT_EQ(turned.info.height, value >= 5 ? 90u : 60u);
    const auto [most, mean] = value_difference(turned.pixels, fixture(name + ".rgb"));
    // One level is allowed for rounding, while a wrong turn would move the shapes and differ by
    // far more.
    EXPECT_LE(most, 1);
  }
  // Without orientation data the answer is nullopt, not 1.
  EXPECT_EQ(image_orientation(fixture("photo.png")), std::nullopt);
  EXPECT_EQ(image_orientation(fixture("still.webp")), std::nullopt);
}

std::string png_chunk(std::string_view type, std::string_view data) {
  std::string out(4, '\0');
  // The big-endian length counts the data alone, without type or CRC.
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(data.size() >> (24 - 8 * i));
  std::string body = std::string(type) + std::string(data);
  out += body;
  // PNG's CRC covers the type and the data but not the length.
  const auto crc = static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
  for (int i = 0; i < 4; ++i) out += static_cast<char>(crc >> (24 - 8 * i));
  return out;
}

// A PNG of ours with `extra` chunks put right after IHDR.
std::string png_with(std::string_view extra) {
  // 3 x 2 pixels of 4 channels, 24 bytes.
  const std::vector<std::uint8_t> pixels(4 * 3 * 2, 0x80);
  auto png = encode_png(pixels, 3, 2, 4);
  EXPECT_TRUE(png.has_value());
  std::string bytes(png->begin(), png->end());
  // The signature takes 8 bytes and IHDR 25 (13 of data and 12 around it), so byte 33 is where the
  // next chunk begins.
  return bytes.substr(0, 33) + std::string(extra) + bytes.substr(33);
}

TEST(ImageMetadataTest, ReadsTiffOrientationAndAnimationChunks) {
  using namespace std::string_literals;
  // Big- and little-endian TIFF with the orientation as the second entry.
  const std::string big = "MM\0*\0\0\0\x08\0\x02"s + "\x01\x00\0\x03\0\0\0\x01\0\0\0\0"s +
                          "\x01\x12\0\x03\0\0\0\x01\0\x06\0\0"s;
  const std::string little = "II*\0\x08\0\0\0\x01\0"s + "\x12\x01\x03\0\x01\0\0\0\x08\0\0\0"s;
  EXPECT_EQ(tiff_orientation(big), 6);
  EXPECT_EQ(tiff_orientation(little), 8);
  // The TIFF block is accepted both directly in the chunk and, on the next line, behind an "Exif"
  // prefix.
  EXPECT_EQ(image_orientation(png_with(png_chunk("eXIf", big))), 6);
  EXPECT_EQ(image_orientation(png_with(png_chunk("eXIf", "Exif\0\0"s + little))), 8);
  const struct {
    std::string tiff;
    const char* why;
  } refused[] = {
      {"II*\0\x08\0\0\0\x01\0"s + "\x12\x01\x03\0\x01\0\0\0\x09\0\0\0"s, "value 9"},
      {"II*\0\x08\0\0\0\x01\0"s + "\x12\x01\x04\0\x01\0\0\0\x06\0\0\0"s, "type LONG"},
      {"II*\0\x08\0\0\0\x02\0"s + "\x12\x01\x03\0\x01\0\0\0"s, "entry cut short"},
      {"II*\0\xff\0\0\0"s, "directory past the end"},
      {"XX*\0\x08\0\0\0"s, "no byte order"},
  };
  // Each malformed block must give nullopt rather than a guessed orientation; the reason is
  // printed if one does not.
  for (const auto& r : refused) EXPECT_EQ(tiff_orientation(r.tiff), std::nullopt) << r.why;

  const std::string actl = png_chunk("acTL", "\0\0\0\x02\0\0\0\0"s);
  EXPECT_TRUE(is_animated_image(png_with(actl)));
  EXPECT_FALSE(is_animated_image(png_with("")));
  // acTL after the image data is not an animated PNG.
  std::string late = png_with("");
  // The closing IEND chunk has no data and takes 12 bytes, so this puts acTL between the image
  // data and IEND.
  late.insert(late.size() - 12, actl);
  EXPECT_FALSE(is_animated_image(late));
}

TEST_F(TransformTest, AnimatedWebPIsTold) {
  // Built from two pictures, against a still WebP and a JPEG that must not count as animated.
  EXPECT_TRUE(is_animated_image(fixture("animated.webp")));
  EXPECT_FALSE(is_animated_image(fixture("still.webp")));
  EXPECT_FALSE(is_animated_image(fixture("orient-1.jpg")));
}

TEST_F(TransformTest, LanczosResizesAgreeWithImageMagick) {
  // Both sides smaller, both larger, then one smaller and one larger; the last two sources have
  // alpha. 64 x 43 and 17 x 90 go along columns first in resize_lanczos3, 200 x 133 along rows
  // first, so both orders are covered.
  const struct {
    const char* source;
    std::uint32_t width, height;
    const char* theirs;
  } cases[] = {
      {"photo.png", 64, 43, "down.rgb"},
      {"photo.png", 200, 133, "up.rgb"},
      {"photo.png", 17, 90, "mixed.rgb"},
      {"rgba.png", 32, 21, "rgba_down.rgba"},
      {"grey_alpha.png", 45, 30, "grey_down.graya"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.theirs);
    const DecodedImage source = decoded(c.source);
    const DecodedImage ours = resize_lanczos3(source, c.width, c.height);
    EXPECT_EQ(ours.info.width, c.width);
    EXPECT_EQ(ours.info.height, c.height);
    EXPECT_EQ(ours.info.channels, source.info.channels);
    const auto [most, mean] = value_difference(ours.pixels, fixture(c.theirs));
    // No sample may be off by more than one level; the mean below also limits how many are off at
    // all.
    EXPECT_LE(most, 1);
    EXPECT_LE(mean, 0.6);  // ImageMagick rounds from 16 bits
  }
}

TEST(FitWithinTest, KeepsTheAspectAndGrowsSmallPictures) {
  // Covers growing, shrinking and the lower limit of 1. For 100 x 150 into 64 the factor is 0.427,
  // so the width of 42.67 rounds up to 43; for 1 x 1000 the width of 0.064 would round to 0 and is
  // kept at 1.
  const struct {
    std::uint32_t w, h, bound, out_w, out_h;
  } cases[] = {
      {32, 32, 64, 64, 64},   {128, 64, 64, 64, 32}, {600, 300, 512, 512, 256},
      {600, 300, 32, 32, 16}, {1, 1000, 64, 1, 64},  {4096, 3, 512, 512, 1},
      {100, 150, 64, 43, 64},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fit_within(c.w, c.h, c.bound), std::pair(c.out_w, c.out_h)) << c.w << "x" << c.h;
  }
}

}  // namespace
}  // namespace tarsk::base::image
