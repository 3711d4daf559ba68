#pragma once

// A copy of part of the X screen as RGBA pixels: the root window's
// rectangle read through a shared-memory segment (MIT-SHM) when the server
// offers it, else with XGetImage, each pixel turned into red, green and
// blue by the visual's masks, alpha 255, rows top to bottom. Blocking;
// opens its own connection to `DISPLAY` for the one copy.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace tarsk::platform::x11 {

struct ScreenPixels {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

// The failure names the X call that failed ("XOpenDisplay: …", "XGetImage: …").
std::expected<ScreenPixels, std::string> copy_screen_rgba(std::int32_t left, std::int32_t top,
                                                          std::uint32_t width,
                                                          std::uint32_t height);

}  // namespace tarsk::platform::x11
