/*
 * Makes pictures by running command-line tools in a temporary folder and keeps their bytes in
 * memory. Each set is a function-local static: the first call runs the tools, and later calls
 * return the same object. A failure is kept too, so the texts then stay empty for the rest of the
 * process.
 */
#include "core/testing/drawing_images.hpp"

#include "tests/support/command.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::core::drawing_testing {
namespace {

// Runs `script` in a fresh folder with ImageMagick limited to one thread;
// false when it fails.
bool make_in(const tarsk::testing::TempDir& dir, const std::string& script) {
  // The steps are joined with `&&`, so a folder that can't be entered or a failing tool stops the
  // chain and gives a nonzero exit code.
  const auto made =
      tarsk::testing::run_command("cd " + tarsk::testing::shell_quote(dir.path().string()) +
                                  " && export MAGICK_THREAD_LIMIT=1 && " + script);
  return made.exit_code == 0;
}

}  // namespace

const DrawingImageFiles& drawing_image_files() {
  static const DrawingImageFiles files = [] {
    tarsk::testing::TempDir dir;
    // The PNG comes first because the other three formats are converted from it.
    if (!make_in(dir,
                 "convert-im6.q16 -size 3x2 xc:'#e02010' a.png"
                 " && convert-im6.q16 a.png a.jpg && convert-im6.q16 a.png a.gif"
                 " && cwebp -quiet -lossless a.png -o a.webp")) {
      return DrawingImageFiles{};
    }
    return DrawingImageFiles{
        tarsk::testing::read_file(dir / "a.png"), tarsk::testing::read_file(dir / "a.jpg"),
        tarsk::testing::read_file(dir / "a.webp"), tarsk::testing::read_file(dir / "a.gif")};
  }();
  return files;
}

// The colour type is forced for each PNG, since ImageMagick may otherwise choose a more compact
// one, such as a palette for a single-colour picture. The WebP is made from `rgba.png`, so that
// step has to follow it.
const DrawingMaskFiles& drawing_mask_files() {
  static const DrawingMaskFiles files = [] {
    tarsk::testing::TempDir dir;
    // PNG colour types: 6 RGBA, 4 grey with alpha, 2 RGB.
    if (!make_in(dir,
                 "convert-im6.q16 -size 3x2 xc:'rgba(200,100,50,0.5)' -define png:color-type=6 "
                 "rgba.png"
                 " && convert-im6.q16 -size 3x2 xc:'rgba(128,128,128,0.5)' -colorspace Gray "
                 "-define png:color-type=4 ga.png"
                 " && convert-im6.q16 -size 3x2 xc:'#e02010' -define png:color-type=2 rgb.png"
                 " && convert-im6.q16 -size 4x4 xc:'#e02010' -define png:color-type=2 big.png"
                 " && cwebp -quiet -lossless -exact rgba.png -o alpha.webp")) {
      return DrawingMaskFiles{};
    }
    return DrawingMaskFiles{
        tarsk::testing::read_file(dir / "rgba.png"), tarsk::testing::read_file(dir / "ga.png"),
        tarsk::testing::read_file(dir / "alpha.webp"), tarsk::testing::read_file(dir / "rgb.png"),
        tarsk::testing::read_file(dir / "big.png")};
  }();
  return files;
}

std::string padded_to(std::string bytes, std::size_t size) {
  // Only grows: 10 bytes with size 4 stay 10, where a bare `resize` would cut the image.
  if (bytes.size() < size) bytes.resize(size, '\0');
  return bytes;
}

}  // namespace tarsk::core::drawing_testing
