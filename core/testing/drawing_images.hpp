#pragma once

// Small real image files for the drawing tests, made once per test process
// with ImageMagick and cwebp: a 3x2 PNG, JPEG, WebP and GIF (the same red
// picture), and masks for it.

#include <cstddef>
#include <string>

namespace tarsk::core::drawing_testing {

struct DrawingImageFiles {
  std::string png;
  std::string jpeg;
  std::string webp;
  std::string gif;
};

// Empty texts when the tools failed.
const DrawingImageFiles& drawing_image_files();

// Masks for the 3x2 images above: half-transparent RGBA and grey-with-alpha
// PNGs, a lossless WebP with alpha, an RGB PNG without alpha, and an RGB
// PNG of 4x4.
struct DrawingMaskFiles {
  std::string rgba_png;
  std::string grey_alpha_png;
  std::string alpha_webp;
  std::string rgb_png;
  std::string rgb_png_4x4;
};

const DrawingMaskFiles& drawing_mask_files();

// `bytes` followed by zero bytes up to `size` (a file of exactly that size
// that still decodes: image readers stop at the image's end).
std::string padded_to(std::string bytes, std::size_t size);

}  // namespace tarsk::core::drawing_testing
