// WebP through libwebp: a still image is decoded straight into our buffer
// (RGBA when it has alpha, else RGB); of an animation, the first frame as
// the animation decoder composes it on the canvas.

#include <webp/decode.h>
#include <webp/demux.h>

#include <cstring>
#include <memory>
#include <new>

#include <fmt/format.h>

#include "base/image/decoders.hpp"

namespace tarsk::base::image::detail {

namespace {

std::string_view webp_status_text(VP8StatusCode status) {
  switch (status) {
    case VP8_STATUS_OK:
      return "ok";
    case VP8_STATUS_OUT_OF_MEMORY:
      return "out of memory";
    case VP8_STATUS_INVALID_PARAM:
      return "invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR:
      return "bitstream error";
    case VP8_STATUS_UNSUPPORTED_FEATURE:
      return "unsupported feature";
    case VP8_STATUS_SUSPENDED:
      return "decoding suspended";
    case VP8_STATUS_USER_ABORT:
      return "decoding aborted";
    case VP8_STATUS_NOT_ENOUGH_DATA:
      return "the data ends too early";
  }
  // Reached only by a status outside the enumerators above; the switch has no default, so a
  // compiler can still warn when one is left unhandled.
  return "unknown error";
}

std::string webp_error(VP8StatusCode status) {
  return fmt::format("WebP: {}", webp_status_text(status));
}

// Lets unique_ptr release the decoder on every return path below.
struct AnimDecoderDeleter {
  void operator()(WebPAnimDecoder* decoder) const { WebPAnimDecoderDelete(decoder); }
};

// The first frame of an animation, composed on its canvas, as RGBA.
std::expected<void, std::string> decode_first_frame(std::string_view bytes, DecodedImage& image) {
  WebPAnimDecoderOptions options;
  // Init compares the ABI version of the headers with that of the linked library, and fails when
  // they do not fit together.
  if (!WebPAnimDecoderOptionsInit(&options)) {
    return std::unexpected(std::string("WebP: library version mismatch"));
  }
  options.color_mode = MODE_RGBA;
  options.use_threads = 0;
  // WebPData only points at the bytes, so `bytes` has to stay unchanged for as long as the decoder
  // lives.
  const WebPData data{reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
  std::unique_ptr<WebPAnimDecoder, AnimDecoderDeleter> decoder(WebPAnimDecoderNew(&data, &options));
  if (!decoder) return std::unexpected(std::string("WebP: invalid animation"));
  WebPAnimInfo anim;
  // The pixel buffer was sized from the header's width and height. A canvas of another size would
  // make the copies below run past the buffer or the frame, so it is refused here.
  if (!WebPAnimDecoderGetInfo(decoder.get(), &anim) || anim.canvas_width != image.info.width ||
      anim.canvas_height != image.info.height) {
    return std::unexpected(std::string("WebP: invalid animation"));
  }
  // The decoder owns the frame it hands out and frees it when deleted, so the pixels are copied
  // before this function returns.
  std::uint8_t* frame = nullptr;
  int timestamp = 0;
  if (!WebPAnimDecoderGetNext(decoder.get(), &frame, &timestamp) || frame == nullptr) {
    return std::unexpected(std::string("WebP: the first frame could not be decoded"));
  }
  const std::size_t count = static_cast<std::size_t>(image.info.width) * image.info.height;
  if (image.info.channels == 4) {
    std::memcpy(image.pixels.data(), frame, count * 4);
  } else {
    // Drops the alpha byte of each pixel: pixel 2 is read from frame bytes 8 to 10 and lands in
    // bytes 6 to 8 of the packed RGB buffer.
    for (std::size_t i = 0; i < count; ++i) std::memcpy(&image.pixels[i * 3], frame + i * 4, 3);
  }
  return {};
}

}  // namespace

// Without a budget, only the header is read and the result has its info filled in but no pixels.
// With one, the estimated memory is checked before the pixel buffer is allocated.
ReadResult read_webp(std::string_view bytes, std::optional<std::uint64_t> budget) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) {
    return std::unexpected(std::string("WebP: library version mismatch"));
  }
  const VP8StatusCode features = WebPGetFeatures(data, bytes.size(), &config.input);
  if (features != VP8_STATUS_OK) return std::unexpected(webp_error(features));
  const WebPBitstreamFeatures& input = config.input;
  if (input.width <= 0 || input.height <= 0) {
    return std::unexpected(std::string("WebP: empty image"));
  }
  DecodedImage image;
  ImageInfo& info = image.info;
  info.kind = ImageKind::WebP;
  info.width = static_cast<std::uint32_t>(input.width);
  info.height = static_cast<std::uint32_t>(input.height);
  info.has_alpha = input.has_alpha != 0;
  info.channels = info.has_alpha ? 4 : 3;
  // Our buffer, plus what the library holds for the whole image: the ARGB
  // rows of a lossless (or alpha) bitstream; for an animation the canvas,
  // the previous canvas and the frame being decoded.
  const std::uint64_t ours = area_bytes(info.width, info.height, info.channels);
  // For an animation, 12 is three buffers of four bytes a pixel. Format 1 is lossy, so an opaque
  // lossy still image adds nothing to our own buffer.
  const std::uint64_t library = input.has_animation ? area_bytes(info.width, info.height, 12)
                                : (input.format != 1 || input.has_alpha)
                                    ? area_bytes(info.width, info.height, 4)
                                    : 0;
  // The sum stops at UINT64_MAX instead of wrapping round to a small number that would pass the
  // budget check.
  info.decode_bytes = ours > UINT64_MAX - library ? UINT64_MAX : ours + library;
  if (!budget) return image;
  if (info.decode_bytes > *budget) return std::unexpected(over_budget(info, *budget));

  try {
    image.pixels.resize(ours);
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("WebP: out of memory"));
  }
  if (input.has_animation) {
    auto decoded = decode_first_frame(bytes, image);
    if (!decoded) return std::unexpected(std::move(decoded).error());
    return image;
  }
  WebPDecBuffer& output = config.output;
  output.colorspace = info.has_alpha ? MODE_RGBA : MODE_RGB;
  // With external memory the library writes into image.pixels and allocates no output buffer of
  // its own. The vector must not be resized until WebPDecode has returned.
  output.is_external_memory = 1;
  output.u.RGBA.rgba = image.pixels.data();
  // Rows are packed without padding: 10 RGB pixels give a stride of 30 bytes.
  output.u.RGBA.stride = static_cast<int>(info.width * info.channels);
  output.u.RGBA.size = image.pixels.size();
  const VP8StatusCode status = WebPDecode(data, bytes.size(), &config);
  // Leaves our external pixels alone and runs before the status check, so success and failure both
  // pass through it.
  WebPFreeDecBuffer(&output);
  if (status != VP8_STATUS_OK) return std::unexpected(webp_error(status));
  return image;
}

}  // namespace tarsk::base::image::detail
