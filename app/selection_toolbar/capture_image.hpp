#pragma once

// The image work of a screenshot capture: the limits every captured image
// obeys (32 megapixels, 32 MiB of PNG), the preview a large frame is shrunk
// to (exactly 2560 × 2560, area-averaged), the crop of the confirmed region
// with the screen position of its bottom-right pixel, and the PNG encoding
// (fast compression, adaptive filters). Blocking; the capture session runs
// these on a worker.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace tarsk::app {

inline constexpr std::uint64_t kMaxCapturePixels = 33'554'432;
inline constexpr std::size_t kMaxCapturePngBytes = 33'554'432;
inline constexpr std::uint32_t kCapturePreviewSide = 2560;

struct CaptureError {
  std::string code;  // "capture_failed", "capture_too_large", …
  std::string message;
  bool operator==(const CaptureError&) const = default;
};

// A full-resolution capture: RGBA, rows top to bottom, alpha 255.
struct CapturedFrame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

struct CaptureMonitor {
  std::optional<std::string> name;
  double scale_factor = 1.0;
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct CaptureRegion {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct RegionCapture {
  std::vector<std::uint8_t> png;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double anchor_x = 0;
  double anchor_y = 0;
};

struct ScreenCapture {
  CapturedFrame frame;
  std::vector<std::uint8_t> preview_png;
};

// The monitor's whole rectangle copied from the screen, with its preview's
// PNG; the limits checked before anything is read.
std::expected<ScreenCapture, CaptureError> capture_screen(const CaptureMonitor& monitor);

std::expected<void, CaptureError> check_capture_dimensions(std::uint32_t width,
                                                           std::uint32_t height);
std::expected<std::vector<std::uint8_t>, CaptureError> encode_capture_png(
    const std::vector<std::uint8_t>& rgba, std::uint32_t width, std::uint32_t height);
// The frame itself when it fits in 2560 × 2560, else exactly 2560 × 2560.
CapturedFrame capture_preview(const CapturedFrame& frame);
// The region (clamped into the frame as a guard) as a PNG, with the screen
// position of its bottom-right pixel.
std::expected<RegionCapture, CaptureError> crop_capture_region(const CapturedFrame& frame,
                                                               const CaptureMonitor& monitor,
                                                               const CaptureRegion& region);

}  // namespace tarsk::app
