// The tray's pictures against files made by ImageMagick, cwebp and img2webp:
// formats by content under their exact MIME types, the limits read from the
// headers, animations refused, EXIF orientation, Lanczos fitting beside
// `convert -filter Lanczos -resize`, and stored custom pictures in a real
// migrated database and documents folder.

#include "app/tray/tray_image.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/tray/tray_pictures.hpp"
#include "base/base64.hpp"
#include "base/image/image.hpp"
#include "core/file_store.hpp"
#include "core/repo/media/stored_file_repo.hpp"
#include "core/testing/migrated_database.hpp"
#include "tests/support/files.hpp"
#include "tests/support/script_fixtures.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::app {
namespace {

namespace fs = std::filesystem;
using tarsk::testing::read_file;

// Builds the fixtures in the test's directory; set -e stops the script at the first tool that
// fails. The two .rgba files and the .rgb file are raw reference pixels without a header, so a
// test must know their size and channels. For turned.jpg, tail -c +3 leaves out the first two
// bytes of wide.jpg, because the printed bytes already open the file.
constexpr const char* kMakeTrayFixtures = R"SH(
set -e
export MAGICK_THREAD_LIMIT=1
C=convert-im6.q16
$C -size 128x64 gradient:'#e02010'-'#2040f0' -fill '#30c060' -draw 'circle 64,32 80,40' -depth 8 wide.png
$C -size 32x32 gradient:'#ffee00'-'#2040f0' -alpha set -channel A -fx 'i/w' +channel -depth 8 small.png
$C wide.png -quality 92 wide.jpg
cwebp -quiet -q 90 wide.png -o wide.webp
$C wide.png gif:wide.gif
$C wide.png bmp3:wide.bmp
$C -size 4097x10 xc:red tall.png
$C -size 4096x4096 xc:'#406080' -type TrueColor -sampling-factor 1x1 -interlace JPEG -quality 40 big.jpg
$C wide.png -negate negated.png
img2webp -loop 0 -lossless wide.png negated.png -o animated.webp > /dev/null 2>&1
$C wide.png -filter Lanczos -resize '64x64' -depth 8 rgba:wide64.rgba
$C small.png -filter Lanczos -resize '64x64' -depth 8 rgba:small64.rgba
# Orientation 6 (a quarter clockwise) spliced into the JPEG.
{ printf "\\377\\330\\377\\341\\000\\042Exif\\000\\000MM\\000\\052\\000\\000\\000\\010\\000\\001\\001\\022\\000\\003\\000\\000\\000\\001\\000\\006\\000\\000\\000\\000\\000\\000"
  tail -c +3 wide.jpg; } > turned.jpg
$C turned.jpg -auto-orient -filter Lanczos -resize '512x512' -depth 8 rgb:turned512.rgb
)SH";

// Shares one fixture directory among its tests through a static member. StoredTrayImageTest
// inherits SetUpTestSuite, so GoogleTest runs it for that suite as well and dir_ is set again.
class TrayImageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { dir_ = tarsk::testing::script_fixtures(kMakeTrayFixtures); }
  static std::string fixture(const std::string& name) {
    std::string bytes = read_file(dir_ / name);
    // An empty fixture is reported by name here, since the decoder would otherwise answer with a
    // less telling "tray_icon_size".
    EXPECT_FALSE(bytes.empty()) << name;
    return bytes;
  }
  static std::filesystem::path dir_;
};
std::filesystem::path TrayImageTest::dir_;

// Largest gap between two pixel buffers, channel by channel. A size mismatch is a failure that
// does not stop the test, so the loop runs over the shorter length to stay inside both buffers.
int largest_difference(const std::vector<std::uint8_t>& ours, const std::string& theirs) {
  EXPECT_EQ(ours.size(), theirs.size());
  int most = 0;
  for (std::size_t i = 0; i < std::min(ours.size(), theirs.size()); ++i) {
    // char may be signed: without the cast a reference byte of 200 could read as -56 and differ
    // from our 200 by 256.
    most = std::max(most, std::abs(ours[i] - static_cast<std::uint8_t>(theirs[i])));
  }
  return most;
}

TEST_F(TrayImageTest, FormatsAreTakenByContentUnderTheirExactMimeType) {
  // The rows also pin the order of the checks. The run of 'x' is one byte over the limit and of no
  // known format, yet it must report the size; the GIF and BMP carry their right MIME types and
  // must still fail on the format. big.jpg is exactly 4096 a side, so it passes the side check and
  // is stopped by the decoded-bytes limit alone.
  const struct {
    const char* file;  // nullptr: the bytes below
    std::string bytes;
    const char* mime;
    std::string outcome;  // "ok" or the error text (a beginning of it)
  } cases[] = {
      {"wide.png", "", "image/png", "ok"},
      {"wide.jpg", "", "image/jpeg", "ok"},
      {"wide.webp", "", "image/webp", "ok"},
      {"wide.jpg", "", "image/jpg", "tray_icon_format"},
      {"wide.png", "", "IMAGE/PNG", "tray_icon_format"},
      {"wide.png", "", "image/jpeg", "tray_icon_format"},
      {"wide.png", "", "", "tray_icon_format"},
      {"wide.gif", "", "image/gif", "tray_icon_format"},
      {"wide.bmp", "", "image/bmp", "tray_icon_format"},
      {nullptr, "not a picture", "image/png",
       "tray_icon_invalid: the image format could not be determined"},
      {nullptr, "", "image/png", "tray_icon_size"},
      {nullptr, std::string(kMaxTrayIconBytes + 1, 'x'), "image/png", "tray_icon_size"},
      {"animated.webp", "", "image/webp",
       "tray_icon_invalid: the image uses an unsupported feature: animation"},
      {"tall.png", "", "image/png",
       "tray_icon_invalid: the image of 4097 x 10 pixels is larger than 4096 x 4096"},
      {"big.jpg", "", "image/jpeg", "tray_icon_invalid: Jpeg image of 4096 x 4096 pixels needs "},
  };
  for (const auto& c : cases) {
    // A row with a null file name uses its own bytes, which lets the empty input through without
    // tripping the check in fixture().
    const std::string bytes = c.file ? fixture(c.file) : c.bytes;
    SCOPED_TRACE(std::string(c.file ? c.file : "bytes") + " as " + c.mime);
    auto decoded = decode_tray_icon_image(bytes, c.mime);
    const std::string outcome = decoded ? "ok" : decoded.error();
    // Compared as a beginning, because the big.jpg text goes on with a byte count that the row
    // leaves out.
    EXPECT_TRUE(outcome.starts_with(c.outcome)) << outcome;
  }
  // The limit of the decoded pixels comes from the header, before decoding.
  EXPECT_TRUE(decode_tray_icon_image(fixture("big.jpg"), "image/jpeg")
                  .error()
                  .ends_with("more than the limit of 67108864"));
}

TEST_F(TrayImageTest, PicturesFitTheTrayAsImageMagickResizesThem) {
  // One picture is wider than the tray and one is smaller, so both directions of resampling are
  // covered. The references hold 64 x 32 x 4 = 8,192 and 64 x 64 x 4 = 16,384 bytes.
  const struct {
    const char* file;
    std::uint32_t width, height;
    const char* theirs;
  } cases[] = {
      {"wide.png", 64, 32, "wide64.rgba"},    // shrunk, aspect kept
      {"small.png", 64, 64, "small64.rgba"},  // enlarged
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto picture = render_tray_png(fixture(c.file), kTrayPictureSide);
    // Stops the test here, because the lines below dereference the picture.
    ASSERT_TRUE(picture) << picture.error();
    EXPECT_EQ(picture->width, c.width);
    EXPECT_EQ(picture->height, c.height);
    // One level per channel is allowed for rounding that differs between the two resamplers.
    EXPECT_LE(largest_difference(picture->pixels, fixture(c.theirs)), 1);
  }
  // The built-in picture is exactly the tray's size and has no PNG source.
  auto builtin = builtin_tray_image();
  ASSERT_TRUE(builtin) << builtin.error();
  EXPECT_EQ(builtin->key, "builtin:false");
  EXPECT_EQ(std::pair(builtin->picture.width, builtin->picture.height), std::pair(64u, 64u));
  EXPECT_FALSE(builtin->png);
  EXPECT_FALSE(builtin->is_template);
  // The icon that build_tray_menu puts on its "show" item. That code falls back to a plain item
  // when decoding fails, so a broken icon would go unnoticed without this check.
  auto menu = base::image::decode_image(tray_menu_icon_png());
  ASSERT_TRUE(menu);
  EXPECT_EQ(std::pair(menu->info.width, menu->info.height), std::pair(32u, 32u));
  EXPECT_EQ(menu->info.channels, 4);
}

TEST_F(TrayImageTest, UploadsAreTurnedFittedAndStoredAsPng) {
  // A JPEG that asks to be turned a quarter: 128 x 64 becomes 64 x 128, then
  // 256 x 512 within the stored bound.
  auto png = prepare_tray_icon_upload(base::base64_encode(fixture("turned.jpg")), "image/jpeg");
  // The upload runs the whole chain: base64, decoding, turning, fitting and encoding. The result
  // is decoded again below, so the test judges the PNG that would be stored.
  ASSERT_TRUE(png) << png.error();
  auto stored = base::image::decode_image(*png);
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->info.kind, base::image::ImageKind::Png);
  // The turn must come before the fitting: 64 x 128 scaled by 4 gives 256 x 512, while the
  // unturned 128 x 64 would give 512 x 256.
  EXPECT_EQ(std::pair(stored->info.width, stored->info.height), std::pair(256u, 512u));
  EXPECT_EQ(stored->info.channels, 3);  // its colour type is kept
  // ImageMagick decodes the JPEG with another IDCT: a few levels apart.
  EXPECT_LE(largest_difference(stored->pixels, fixture("turned512.rgb")), 4);

  // An alpha PNG keeps its alpha.
  auto alpha = prepare_tray_icon_upload(base::base64_encode(fixture("small.png")), "image/png");
  ASSERT_TRUE(alpha);
  // Reading the header is enough here, as the pixels are not compared. The 32 x 32 source also
  // shows that small uploads are enlarged to the stored bound.
  EXPECT_EQ(base::image::probe_image(*alpha)->channels, 4);
  EXPECT_EQ(base::image::probe_image(*alpha)->width, 512u);

  // One character over the limit. The text is refused by its length before any decoding, so what
  // it holds does not matter.
  EXPECT_EQ(
      prepare_tray_icon_upload(std::string(kMaxTrayIconBase64Chars + 1, 'A'), "image/png").error(),
      "tray_icon_size");
  // The twelve characters up to the padding are valid base64, so the decoder stops at the '!'
  // behind them: character code 33 at offset 12. Its message arrives behind the usual prefix.
  EXPECT_EQ(prepare_tray_icon_upload("iVBORw0KGgo=!", "image/png").error(),
            "tray_icon_invalid: Invalid symbol 33, offset 12.");
  // Empty text passes the length check and decodes to no bytes; the size check in
  // decode_tray_icon_image then refuses it.
  EXPECT_EQ(prepare_tray_icon_upload("", "image/png").error(), "tray_icon_size");
}

// Adds a database and a documents folder of its own to each test, next to the shared fixtures.
class StoredTrayImageTest : public TrayImageTest {
 protected:
  // A fatal failure in SetUp keeps GoogleTest from running the test body, so no test goes on
  // without an open database.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(db_.open()); }

  // Stores the bytes as the tray commands do and inserts their record.
  core::StoredFile store(const std::string& id, const std::string& bytes,
                         const std::string& mime = "image/png") {
    auto outcome = core::store_file_bytes(docs_.path(), bytes, "tray-icon-" + id + ".png", mime);
    EXPECT_TRUE(outcome) << outcome.error().display();
    // The hash, size and path come from what store_file_bytes reported, so the record agrees with
    // the file until a test changes one of them.
    core::StoredFile file{id,
                          outcome->hash,
                          "tray-icon-" + id + ".png",
                          mime,
                          static_cast<std::int64_t>(outcome->size_bytes),
                          outcome->storage_path,
                          std::nullopt,
                          ""};
    EXPECT_TRUE(core::insert_stored_file(db_.conn(), file));
    return file;
  }
  std::expected<TrayImage, std::string> load(const std::string& id) {
    return load_stored_tray_image(db_.conn(), docs_.path(), id);
  }

  core::db_testing::TestDatabase db_;
  tarsk::testing::TempDir docs_;
};

TEST_F(StoredTrayImageTest, StoredPicturesAreCheckedBeforeTheyAreShown) {
  const std::string png = fixture("wide.png");
  const core::StoredFile good = store("good", png);
  auto image = load("good");
  ASSERT_TRUE(image) << image.error();
  // The key joins the file id and the hash of the whole PNG, not of the fitted pixels.
  EXPECT_EQ(image->key, "good:" + core::sha256_hex(png));
  EXPECT_EQ(image->png, png);
  EXPECT_EQ(std::pair(image->picture.width, image->picture.height), std::pair(64u, 32u));

  // Each record from here on breaks one rule. This file and its hash are in order, but the
  // record's type is not "image/png".
  store("jpeg", fixture("wide.jpg"), "image/jpeg");
  // Inserted directly, to get a PNG record whose path lies outside "images/". No file is made for
  // it, since the path is refused before a read.
  db_.exec(
      "INSERT INTO stored_files (id, hash, original_name, mime_type, size_bytes, "
      "storage_path) VALUES ('filed', 'h', 'x.png', 'image/png', 1, 'files/x.png')");
  // The record keeps the hash of small.png while the file then receives wide.png. The new bytes
  // are a valid PNG, so the hash comparison is what must catch them.
  const core::StoredFile replaced = store("replaced", fixture("small.png"));
  tarsk::testing::write_file(docs_.path() / replaced.storage_path, fixture("wide.png"));
  // The file grows to 5,242,881 bytes, the most that load_stored_tray_image reads, and fails on
  // its size. That shares its text with a wrong hash.
  const core::StoredFile grown = store("grown", fixture("small.png"));
  tarsk::testing::write_file(docs_.path() / grown.storage_path,
                             std::string(kMaxTrayIconBytes + 1, 'x'));

  const struct {
    const char* id;
    const char* error;
  } refused[] = {
      {"missing", "Not found: StoredFile missing"},
      {"jpeg", "tray_icon_invalid: invalid stored media type"},
      {"filed", "tray_icon_invalid: invalid stored media type"},
      {"replaced", "tray_icon_invalid: stored image hash or size mismatch"},
      {"grown", "tray_icon_invalid: stored image hash or size mismatch"},
  };
  for (const auto& r : refused) EXPECT_EQ(load(r.id).error(), r.error) << r.id;
  // The record stays while its file goes away, so a load that worked above must now fail. The text
  // is not compared because it may come from the system.
  fs::remove(docs_.path() / good.storage_path);
  EXPECT_FALSE(load("good"));
}

}  // namespace
}  // namespace tarsk::app
