#include "platform/x11/x11_screen_copy.hpp"

#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <bit>
#include <cstring>

#include "base/huge_pages.hpp"
#include "platform/x11/x11_display.hpp"

namespace tarsk::platform::x11 {

namespace {

struct ImageCloser {
  void operator()(XImage* image) const { XDestroyImage(image); }
};
using ImagePtr = std::unique_ptr<XImage, ImageCloser>;

// The 8-bit value of the channel that `mask` selects.
std::uint8_t channel(unsigned long pixel, unsigned long mask) {
  if (mask == 0) return 0;
  const int shift = std::countr_zero(mask);
  const unsigned long value = (pixel & mask) >> shift;
  const unsigned long max = mask >> shift;
  return static_cast<std::uint8_t>((value * 255 + max / 2) / max);
}

// The rectangle read through a shared-memory segment (MIT-SHM), which
// spares the server's copy over the socket; none when the extension is
// missing (a remote display) or any step fails, and the caller reads the
// plain way. The segment is marked for removal as soon as both sides are
// attached, so it goes with the process whatever happens.
class ShmImage {
 public:
  ~ShmImage() {
    if (attached_) XShmDetach(display_, &info_);
    if (image_) {
      image_->data = nullptr;  // the segment's memory, not Xlib's
      XDestroyImage(image_);
    }
    if (info_.shmaddr && info_.shmaddr != reinterpret_cast<char*>(-1)) shmdt(info_.shmaddr);
  }

  static std::unique_ptr<ShmImage> read(Display* display, Visual* visual, int depth,
                                        std::int32_t left, std::int32_t top, std::uint32_t width,
                                        std::uint32_t height) {
    if (!XShmQueryExtension(display)) return nullptr;
    auto shm = std::unique_ptr<ShmImage>(new ShmImage(display));
    shm->image_ = XShmCreateImage(display, visual, static_cast<unsigned>(depth), ZPixmap, nullptr,
                                  &shm->info_, width, height);
    if (!shm->image_) return nullptr;
    const std::size_t bytes = std::size_t(shm->image_->bytes_per_line) * height;
    shm->info_.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (shm->info_.shmid < 0) return nullptr;
    shm->info_.shmaddr = static_cast<char*>(shmat(shm->info_.shmid, nullptr, 0));
    if (shm->info_.shmaddr == reinterpret_cast<char*>(-1)) {
      shmctl(shm->info_.shmid, IPC_RMID, nullptr);
      return nullptr;
    }
    shm->image_->data = shm->info_.shmaddr;
    shm->info_.readOnly = False;
    const bool attached = XShmAttach(display, &shm->info_) && XSync(display, False);
    shmctl(shm->info_.shmid, IPC_RMID, nullptr);
    if (!attached) return nullptr;
    shm->attached_ = true;
    if (!XShmGetImage(display, DefaultRootWindow(display), shm->image_, left, top, AllPlanes)) {
      return nullptr;
    }
    return shm;
  }

  XImage* image() const { return image_; }

 private:
  explicit ShmImage(Display* display) : display_(display) { info_.shmaddr = nullptr; }

  Display* display_;
  XShmSegmentInfo info_{};
  XImage* image_ = nullptr;
  bool attached_ = false;
};

void convert(const XImage& image, const Visual& visual, std::uint32_t width, std::uint32_t height,
             std::uint8_t* px) {
  const unsigned long red = visual.red_mask;
  const unsigned long green = visual.green_mask;
  const unsigned long blue = visual.blue_mask;
  // The common layout (32-bit pixels, blue in the lowest byte, read on a
  // little-endian machine): each pixel a word whose red and blue bytes swap
  // places, in a loop the compiler runs several pixels at a time.
  if (std::endian::native == std::endian::little && image.bits_per_pixel == 32 &&
      image.byte_order == LSBFirst && red == 0xff0000 && green == 0xff00 && blue == 0xff) {
    for (std::uint32_t y = 0; y < height; ++y) {
      const char* row = image.data + std::size_t(image.bytes_per_line) * y;
      std::uint8_t* out = px + std::size_t{width} * 4 * y;
      for (std::uint32_t x = 0; x < width; ++x) {
        std::uint32_t bgra;
        std::memcpy(&bgra, row + std::size_t{x} * 4, 4);
        const std::uint32_t rgba =
            (bgra >> 16 & 0xff) | (bgra & 0xff00) | (bgra & 0xff) << 16 | std::uint32_t{0xff} << 24;
        std::memcpy(out + std::size_t{x} * 4, &rgba, 4);
      }
    }
    return;
  }
  auto* any = const_cast<XImage*>(&image);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x, px += 4) {
      const unsigned long pixel = XGetPixel(any, static_cast<int>(x), static_cast<int>(y));
      px[0] = channel(pixel, red);
      px[1] = channel(pixel, green);
      px[2] = channel(pixel, blue);
      px[3] = 255;
    }
  }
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
  ScreenPixels out;
  out.width = width;
  out.height = height;
  auto shm = ShmImage::read(dpy, root.visual, root.depth, left, top, width, height);
  ImagePtr plain;
  const XImage* image = shm && !lost ? shm->image() : nullptr;
  if (!image && !lost) {
    plain.reset(
        XGetImage(dpy, DefaultRootWindow(dpy), left, top, width, height, AllPlanes, ZPixmap));
    image = plain.get();
  }
  if (!image || lost) {
    return std::unexpected("XGetImage: the screen rectangle " + std::to_string(width) + "x" +
                           std::to_string(height) + "+" + std::to_string(left) + "+" +
                           std::to_string(top) + " could not be read");
  }
  // Fresh memory: a page fault per 4 KiB unless huge pages back it.
  const std::size_t bytes = std::size_t{width} * height * 4;
  out.rgba.reserve(bytes);
  base::advise_huge_pages(out.rgba.data(), bytes);
  out.rgba.resize(bytes);
  convert(*image, *root.visual, width, height, out.rgba.data());
  return out;
}

}  // namespace tarsk::platform::x11
