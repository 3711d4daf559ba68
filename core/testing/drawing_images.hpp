#pragma once

// Small real image files for the drawing tests, made once per test process
// with ImageMagick and cwebp: a 3x2 PNG, JPEG, WebP and GIF.

#include <filesystem>
#include <string>

#include "tests/support/command.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::core::drawing_testing {

struct DrawingImageFiles {
  std::string png;
  std::string jpeg;
  std::string webp;
  std::string gif;
};

inline const DrawingImageFiles& drawing_image_files() {
  static const DrawingImageFiles files = [] {
    tarsk::testing::TempDir dir;
    const std::string folder = tarsk::testing::shell_quote(dir.path().string());
    auto made = tarsk::testing::run_command(
        "cd " + folder +
        " && export MAGICK_THREAD_LIMIT=1 && convert-im6.q16 -size 3x2 xc:'#e02010' a.png"
        " && convert-im6.q16 a.png a.jpg && convert-im6.q16 a.png a.gif"
        " && cwebp -quiet -lossless a.png -o a.webp");
    if (made.exit_code != 0) return DrawingImageFiles{};
    return DrawingImageFiles{tarsk::testing::read_file(dir / "a.png"),
                             tarsk::testing::read_file(dir / "a.jpg"),
                             tarsk::testing::read_file(dir / "a.webp"),
                             tarsk::testing::read_file(dir / "a.gif")};
  }();
  return files;
}

}  // namespace tarsk::core::drawing_testing
