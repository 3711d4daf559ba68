// JPEG through TurboJPEG: grey stays grey, colour becomes RGB, CMYK and
// YCCK are decoded as CMYK and turned into RGB. A warning of the library
// (a truncated file among them) fails the decode, and a progressive file
// may have at most 500 scans.

#include <turbojpeg.h>

#include <memory>
#include <new>

#include <fmt/format.h>

#include "base/image/decoders.hpp"

namespace tarsk::base::image::detail {

namespace {

struct TurboJpegDeleter {
  void operator()(void* handle) const { tjDestroy(handle); }
};
using TurboJpegHandle = std::unique_ptr<void, TurboJpegDeleter>;

std::uint8_t jpeg_byte(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint8_t>(bytes[at]);
}

// Whether the frame header (the first SOFn marker) is progressive. The
// library reads the file itself; this only sizes the coefficient buffers a
// progressive decode keeps for the whole image.
bool jpeg_is_progressive(std::string_view bytes) {
  std::size_t pos = 2;
  while (pos + 4 <= bytes.size()) {
    if (jpeg_byte(bytes, pos) != 0xFF) return false;
    const std::uint8_t marker = jpeg_byte(bytes, pos + 1);
    if (marker == 0xFF) {  // fill byte
      ++pos;
      continue;
    }
    if ((marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) {
      pos += 2;
      continue;
    }
    if (marker == 0xD9 || marker == 0xDA) return false;
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      return marker == 0xC2 || marker == 0xC6 || marker == 0xCA || marker == 0xCE;
    }
    const std::size_t length =
        (std::size_t{jpeg_byte(bytes, pos + 2)} << 8) | jpeg_byte(bytes, pos + 3);
    pos += 2 + length;
  }
  return false;
}

std::string tj_error(void* handle) { return std::string("JPEG: ") + tjGetErrorStr2(handle); }

}  // namespace

ReadResult read_jpeg(std::string_view bytes, std::optional<std::uint64_t> budget) {
  TurboJpegHandle handle(tjInitDecompress());
  if (!handle) return std::unexpected(std::string("JPEG: ") + tjGetErrorStr2(nullptr));
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto size = static_cast<unsigned long>(bytes.size());
  int width = 0;
  int height = 0;
  int subsampling = 0;
  int colorspace = 0;
  if (tjDecompressHeader3(handle.get(), data, size, &width, &height, &subsampling, &colorspace) !=
      0) {
    return std::unexpected(tj_error(handle.get()));
  }
  if (width <= 0 || height <= 0) return std::unexpected(std::string("JPEG: empty image"));
  const bool grey = colorspace == TJCS_GRAY;
  const bool cmyk = colorspace == TJCS_CMYK || colorspace == TJCS_YCCK;
  const int components = grey ? 1 : cmyk ? 4 : 3;

  DecodedImage image;
  ImageInfo& info = image.info;
  info.kind = ImageKind::Jpeg;
  info.width = static_cast<std::uint32_t>(width);
  info.height = static_cast<std::uint32_t>(height);
  info.channels = grey ? 1 : 3;
  // The decoded pixels (CMYK before it becomes RGB), and for a progressive
  // file the library's 16-bit coefficients of every component.
  const std::uint64_t pixels = area_bytes(info.width, info.height, components);
  const std::uint64_t coefficients =
      jpeg_is_progressive(bytes) ? area_bytes(info.width, info.height, 2 * components) : 0;
  info.decode_bytes = pixels > UINT64_MAX - coefficients ? UINT64_MAX : pixels + coefficients;
  if (!budget) return image;
  if (info.decode_bytes > *budget) return std::unexpected(over_budget(info, *budget));

  try {
    image.pixels.resize(pixels);
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("JPEG: out of memory"));
  }
  const int format = grey ? TJPF_GRAY : cmyk ? TJPF_CMYK : TJPF_RGB;
  if (tjDecompress2(handle.get(), data, size, image.pixels.data(), width, 0, height, format,
                    TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS) != 0) {
    return std::unexpected(tj_error(handle.get()));
  }
  if (cmyk) {
    // Inverted CMYK, as Adobe's applications write it (and the library
    // hands out): each colour is its channel scaled by K.
    std::uint8_t* out = image.pixels.data();
    const std::uint8_t* in = image.pixels.data();
    const std::size_t count = static_cast<std::size_t>(info.width) * info.height;
    for (std::size_t i = 0; i < count; ++i, in += 4, out += 3) {
      const unsigned k = in[3];
      const std::uint8_t c = in[0], m = in[1], y = in[2];
      out[0] = static_cast<std::uint8_t>((c * k + 127) / 255);
      out[1] = static_cast<std::uint8_t>((m * k + 127) / 255);
      out[2] = static_cast<std::uint8_t>((y * k + 127) / 255);
    }
    image.pixels.resize(count * 3);
  }
  return image;
}

}  // namespace tarsk::base::image::detail
