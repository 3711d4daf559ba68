#include "platform/x11/x11_screen_copy.hpp"

#include <X11/Xutil.h>

#include <bit>

#include "platform/x11/x11_display.hpp"

namespace tarsk::platform::x11 {

namespace {

struct ImageCloser {
  void operator()(XImage* image) const { XDestroyImage(image); }
};

// The 8-bit value of the channel that `mask` selects.
std::uint8_t channel(unsigned long pixel, unsigned long mask) {
  if (mask == 0) return 0;
  const int shift = std::countr_zero(mask);
  const unsigned long value = (pixel & mask) >> shift;
  const unsigned long max = mask >> shift;
  return static_cast<std::uint8_t>((value * 255 + max / 2) / max);
}

}  // namespace

std::expected<ScreenPixels, std::string> copy_screen_rgba(std::int32_t left, std::int32_t top,
                                                          std::uint32_t width,
                                                          std::uint32_t height) {
  bool lost = false;
  auto display = open_watch_display(&lost);
  if (!display) return std::unexpected("XOpenDisplay: " + display.error());
  Display* dpy = display->get();
  XWindowAttributes root{};
  if (!XGetWindowAttributes(dpy, DefaultRootWindow(dpy), &root) || !root.visual) {
    return std::unexpected(std::string("XGetWindowAttributes: the root window is unreadable"));
  }
  std::unique_ptr<XImage, ImageCloser> image(XGetImage(dpy, DefaultRootWindow(dpy), left, top,
                                                       width, height, AllPlanes, ZPixmap));
  if (!image || lost) {
    return std::unexpected("XGetImage: the screen rectangle " + std::to_string(width) + "x" +
                           std::to_string(height) + "+" + std::to_string(left) + "+" +
                           std::to_string(top) + " could not be read");
  }
  const unsigned long red = root.visual->red_mask;
  const unsigned long green = root.visual->green_mask;
  const unsigned long blue = root.visual->blue_mask;
  ScreenPixels out;
  out.width = width;
  out.height = height;
  out.rgba.resize(std::size_t{width} * height * 4);
  std::uint8_t* px = out.rgba.data();
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x, px += 4) {
      const unsigned long pixel = XGetPixel(image.get(), static_cast<int>(x), static_cast<int>(y));
      px[0] = channel(pixel, red);
      px[1] = channel(pixel, green);
      px[2] = channel(pixel, blue);
      px[3] = 255;
    }
  }
  return out;
}

}  // namespace tarsk::platform::x11
