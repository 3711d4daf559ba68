// BMP, read by hand: the OS/2 core header (12 bytes), the info header (40)
// and its extensions (52, 56, V4 108, V5 124); 1, 2, 4 and 8 bits through a
// palette, 16 and 32 bits through bit fields (the defaults 5-5-5 and
// 8-8-8 without them), 24 bits; RLE8 and RLE4 with their escapes. Every
// read is checked against the end of the data; pixels an RLE stream skips
// stay black.

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <new>

#include <fmt/format.h>

#include "base/image/decoders.hpp"

namespace tarsk::base::image::detail {

namespace {

constexpr std::size_t kBmpFileHeader = 14;

enum BmpCompression : std::uint32_t {
  kBmpRgb = 0,
  kBmpRle8 = 1,
  kBmpRle4 = 2,
  kBmpBitFields = 3,
  // JPEG and PNG are named only so that they get an error message of their own.
  kBmpJpeg = 4,
  kBmpPng = 5,
  kBmpAlphaBitFields = 6,
};

std::unexpected<std::string> bmp_error(std::string_view what) {
  return std::unexpected(fmt::format("BMP: {}", what));
}

// Little-endian. The casts through uint8_t keep a byte of 0x80 or more from being sign-extended
// where char is signed. There is no bounds check here: the caller must have made sure that at + 1
// is inside the data.
std::uint32_t bmp_u16(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[at])) |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[at + 1])) << 8;
}

std::uint32_t bmp_u32(std::string_view bytes, std::size_t at) {
  return bmp_u16(bytes, at) | bmp_u16(bytes, at + 2) << 16;
}

// One colour channel of a bit-field pixel.
struct BmpChannel {
  std::uint32_t mask = 0;
  unsigned shift = 0;
  unsigned bits = 0;

  // Derives shift and width from the mask: 0x07E0 has 5 trailing zeros, leaving a run of 0x3F,
  // which is 6 bits. A zero mask is valid and means the channel is absent.
  static std::expected<BmpChannel, std::string> of(std::uint32_t mask) {
    BmpChannel channel;
    channel.mask = mask;
    if (mask == 0) return channel;
    channel.shift = static_cast<unsigned>(std::countr_zero(mask));
    const std::uint32_t run = mask >> channel.shift;
    // A contiguous run is one less than a power of two, so adding one shares no bit with it: 0x3F
    // & 0x40 is 0, but 0x05 & 0x06 is 4 and is refused. A full 32-bit mask wraps to 0 and passes.
    if ((run & (run + 1)) != 0) return bmp_error("a bit field mask is not contiguous");
    channel.bits = static_cast<unsigned>(std::popcount(run));
    return channel;
  }

  // The channel's value widened (or narrowed) to 8 bits by repeating its
  // bits: 5 bits abcde become abcdeabc. A channel without a mask is 0.
  std::uint8_t value(std::uint32_t pixel) const {
    if (bits == 0) return 0;
    const std::uint32_t v = (pixel & mask) >> shift;
    // Wider channels keep their top 8 bits; a 10-bit value loses its lowest two.
    if (bits >= 8) return static_cast<std::uint8_t>(v >> (bits - 8));
    std::uint32_t out = 0;
    // Copies are placed from the top bit downwards until 8 bits are filled. With 5 bits the
    // positions are 3 and then -2: 31 gives 248 | 7 = 255, so full intensity stays full, which a
    // plain shift would leave at 248.
    for (int at = 8 - static_cast<int>(bits); at > -static_cast<int>(bits);
         at -= static_cast<int>(bits)) {
      out |= at >= 0 ? v << at : v >> -at;
    }
    return static_cast<std::uint8_t>(out);
  }
};

struct BmpLayout {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool top_down = false;
  unsigned bpp = 0;
  // Keeps this default with the 12-byte header, which has no compression field.
  std::uint32_t compression = kBmpRgb;
  std::uint64_t pixel_offset = 0;
  BmpChannel red, green, blue, alpha;
  // BGR entries, at most 256.
  std::vector<std::array<std::uint8_t, 3>> palette;
};

// Maps file coordinates to the output buffer. It holds references only, so the image and the
// layout must outlive it, and the pixel buffer must have its full size before the first write.
struct BmpWriter {
  DecodedImage& image;
  const BmpLayout& layout;

  // BMP rows normally run from the bottom up: with a height of 10, file row 0 lands in output row
  // 9. Both coordinates must be in range, since a file row at or past the height would wrap the
  // unsigned subtraction.
  std::uint8_t* pixel(std::uint32_t x, std::uint32_t file_row) {
    const std::uint32_t y = layout.top_down ? file_row : layout.height - 1 - file_row;
    return image.pixels.data() +
           (static_cast<std::size_t>(y) * layout.width + x) * image.info.channels;
  }

  void put_index(std::uint32_t x, std::uint32_t file_row, unsigned index) {
    std::uint8_t* out = pixel(x, file_row);
    // An index beyond a short palette is drawn black instead of failing the image.
    if (index >= layout.palette.size()) {
      out[0] = out[1] = out[2] = 0;
      return;
    }
    const auto& bgr = layout.palette[index];
    out[0] = bgr[2];
    out[1] = bgr[1];
    out[2] = bgr[0];
  }
};

// Reads and validates everything ahead of the pixels. The decoders rely on what it establishes:
// nonzero dimensions, a known bit depth that fits the compression, and a pixel offset no greater
// than the data size.
std::expected<BmpLayout, std::string> read_bmp_layout(std::string_view bytes) {
  // 18 bytes cover the pixel offset at 10 and the header size at 14, the two fields read before
  // the header's length is known.
  if (bytes.size() < kBmpFileHeader + 4) return bmp_error("the file header is truncated");
  BmpLayout layout;
  layout.pixel_offset = bmp_u32(bytes, 10);
  const std::uint32_t header_size = bmp_u32(bytes, kBmpFileHeader);
  if (header_size != 12 && header_size != 40 && header_size != 52 && header_size != 56 &&
      header_size != 108 && header_size != 124) {
    return bmp_error(fmt::format("unsupported header size {}", header_size));
  }
  if (bytes.size() < kBmpFileHeader + header_size) return bmp_error("the header is truncated");
  const std::size_t h = kBmpFileHeader;
  std::uint32_t planes = 0;
  std::uint32_t colors_used = 0;
  std::size_t palette_entry = 4;
  // The core header has unsigned 16-bit dimensions, so it cannot express a top-down image, and its
  // palette entries are 3 bytes with no filler.
  if (header_size == 12) {
    layout.width = bmp_u16(bytes, h + 4);
    layout.height = bmp_u16(bytes, h + 6);
    planes = bmp_u16(bytes, h + 8);
    layout.bpp = bmp_u16(bytes, h + 10);
    palette_entry = 3;
  } else {
    const auto width = static_cast<std::int32_t>(bmp_u32(bytes, h + 4));
    const auto height = static_cast<std::int32_t>(bmp_u32(bytes, h + 8));
    if (width <= 0) return bmp_error(fmt::format("invalid width {}", width));
    // INT32_MIN has no positive counterpart in 32 bits, so the negation below would overflow.
    if (height == 0 || height == INT32_MIN)
      return bmp_error(fmt::format("invalid height {}", height));
    layout.width = static_cast<std::uint32_t>(width);
    // A negative height marks rows stored from the top down: -200 means 200 rows, the first one on
    // top.
    layout.top_down = height < 0;
    layout.height = static_cast<std::uint32_t>(height < 0 ? -height : height);
    planes = bmp_u16(bytes, h + 12);
    layout.bpp = bmp_u16(bytes, h + 14);
    layout.compression = bmp_u32(bytes, h + 16);
    colors_used = bmp_u32(bytes, h + 32);
  }
  if (layout.width == 0 || layout.height == 0) return bmp_error("empty image");
  if (planes != 1) return bmp_error(fmt::format("invalid plane count {}", planes));
  const unsigned bpp = layout.bpp;
  if (bpp != 1 && bpp != 2 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32) {
    return bmp_error(fmt::format("unsupported bit depth {}", bpp));
  }
  switch (layout.compression) {
    case kBmpRgb:
      break;
    case kBmpRle8:
    case kBmpRle4:
      if (bpp != (layout.compression == kBmpRle8 ? 8u : 4u)) {
        return bmp_error(fmt::format("RLE compression with {} bits per pixel", bpp));
      }
      if (layout.top_down) return bmp_error("a top-down image cannot be RLE compressed");
      break;
    case kBmpBitFields:
    case kBmpAlphaBitFields:
      if (bpp != 16 && bpp != 32) {
        return bmp_error(fmt::format("bit fields with {} bits per pixel", bpp));
      }
      break;
    case kBmpJpeg:
    case kBmpPng:
      return bmp_error("embedded JPEG or PNG data is not supported");
    default:
      return bmp_error(fmt::format("unsupported compression {}", layout.compression));
  }

  // Bit-field masks: inside the header from 52 bytes on, else right after a
  // 40-byte header. The alpha mask counts with a header of 56 bytes or more,
  // or with the alpha bit-field compression.
  std::size_t after_header = h + header_size;
  if (layout.compression == kBmpBitFields || layout.compression == kBmpAlphaBitFields) {
    const bool with_alpha = layout.compression == kBmpAlphaBitFields || header_size >= 56;
    const std::size_t mask_count = with_alpha ? 4 : 3;
    // Masks start 40 bytes into the header, so three end at 52 and four at 56. A 40-byte header
    // with three masks is followed by 12 more bytes, which also push the palette position back.
    const std::size_t masks_end = 40 + 4 * mask_count;
    if (header_size < masks_end) {
      const std::size_t extra = masks_end - header_size;
      // The header was checked to fit, so this subtraction cannot wrap.
      if (bytes.size() - after_header < extra) return bmp_error("the masks are truncated");
      after_header += extra;
    }
    std::uint32_t masks[4] = {0, 0, 0, 0};
    // One offset formula serves both cases, because masks that follow a 40-byte header sit exactly
    // where a longer header holds them.
    for (std::size_t i = 0; i < mask_count; ++i) masks[i] = bmp_u32(bytes, h + 40 + 4 * i);
    for (std::size_t i = 0; i < 4; ++i) {
      auto channel = BmpChannel::of(masks[i]);
      if (!channel) return std::unexpected(std::move(channel).error());
      (i == 0   ? layout.red
       : i == 1 ? layout.green
       : i == 2 ? layout.blue
                : layout.alpha) = *channel;
    }
    if ((masks[0] & masks[1]) | (masks[0] & masks[2]) | (masks[1] & masks[2]) |
        (masks[3] & (masks[0] | masks[1] | masks[2]))) {
      return bmp_error("bit field masks overlap");
    }
  } else if (bpp == 16) {
    // The constant masks are contiguous, so the results can be dereferenced unchecked. The alpha
    // mask stays 0 here and for plain 32 bits, which makes the image three-channel and ignores the
    // spare bits.
    layout.red = *BmpChannel::of(0x7C00);
    layout.green = *BmpChannel::of(0x03E0);
    layout.blue = *BmpChannel::of(0x001F);
  } else if (bpp == 32) {
    layout.red = *BmpChannel::of(0x00FF0000);
    layout.green = *BmpChannel::of(0x0000FF00);
    layout.blue = *BmpChannel::of(0x000000FF);
  }

  if (bpp <= 8) {
    const std::uint32_t most = 1u << bpp;
    // A count of 0 means the full palette, and an excessive one is capped to it: at 4 bits both 0
    // and 300 give 16.
    std::uint64_t entries = colors_used == 0 || colors_used > most ? most : colors_used;
    // The palette ends where the pixels begin, when they begin after it.
    if (layout.pixel_offset >= after_header) {
      entries =
          std::min<std::uint64_t>(entries, (layout.pixel_offset - after_header) / palette_entry);
    }
    // Limits the count to whole entries present in the data, which keeps the reads below in
    // bounds.
    entries = std::min<std::uint64_t>(entries, (bytes.size() - after_header) / palette_entry);
    if (entries == 0) return bmp_error("the palette is missing");
    layout.palette.resize(entries);
    for (std::size_t i = 0; i < entries; ++i) {
      const std::size_t at = after_header + i * palette_entry;
      layout.palette[i] = {static_cast<std::uint8_t>(bytes[at]),
                           static_cast<std::uint8_t>(bytes[at + 1]),
                           static_cast<std::uint8_t>(bytes[at + 2])};
    }
  }
  // Both decoders subtract this offset from the data size, which would wrap if it were larger.
  if (layout.pixel_offset > bytes.size()) return bmp_error("the pixel data offset is past the end");
  return layout;
}

std::expected<void, std::string> decode_bmp_rows(std::string_view bytes, const BmpLayout& layout,
                                                 BmpWriter& out) {
  // Rows are padded to 4 bytes: 5 pixels of 24 bits take 120 bits, (120 + 31) / 32 = 4 words, so
  // 16 bytes. The width is at least 1, so the stride is never 0 and can be divided by.
  const std::uint64_t stride = (std::uint64_t{layout.width} * layout.bpp + 31) / 32 * 4;
  // Counts whole rows, so the last row must have its padding as well.
  if (layout.height > (bytes.size() - layout.pixel_offset) / stride) {
    return bmp_error("the pixel data is truncated");
  }
  const bool alpha = out.image.info.channels == 4;
  for (std::uint32_t row = 0; row < layout.height; ++row) {
    const std::size_t start = layout.pixel_offset + row * stride;
    for (std::uint32_t x = 0; x < layout.width; ++x) {
      if (layout.bpp <= 8) {
        const std::size_t bit = std::size_t{x} * layout.bpp;
        const auto byte = static_cast<std::uint8_t>(bytes[start + bit / 8]);
        // The leftmost pixel sits in the highest bits. At 4 bits, x = 0 shifts by 4 and x = 1 by
        // 0, and the mask then keeps the low 4 bits.
        const unsigned index = (byte >> (8 - layout.bpp - bit % 8)) & ((1u << layout.bpp) - 1);
        out.put_index(x, row, index);
        continue;
      }
      std::uint8_t* p = out.pixel(x, row);
      if (layout.bpp == 24) {
        const std::size_t at = start + std::size_t{x} * 3;
        p[0] = static_cast<std::uint8_t>(bytes[at + 2]);
        p[1] = static_cast<std::uint8_t>(bytes[at + 1]);
        p[2] = static_cast<std::uint8_t>(bytes[at]);
        continue;
      }
      const std::uint32_t value = layout.bpp == 16 ? bmp_u16(bytes, start + std::size_t{x} * 2)
                                                   : bmp_u32(bytes, start + std::size_t{x} * 4);
      p[0] = layout.red.value(value);
      p[1] = layout.green.value(value);
      p[2] = layout.blue.value(value);
      if (alpha) p[3] = layout.alpha.value(value);
    }
  }
  return {};
}

std::expected<void, std::string> decode_bmp_rle(std::string_view bytes, const BmpLayout& layout,
                                                BmpWriter& out) {
  const bool four = layout.compression == kBmpRle4;
  std::size_t pos = layout.pixel_offset;
  std::uint64_t x = 0;
  std::uint64_t row = 0;
  // Pixels past the right edge are dropped but still advance x, so an overlong run neither wraps
  // into the next row nor writes outside the image.
  const auto put = [&](unsigned index) {
    if (x < layout.width && row < layout.height) {
      out.put_index(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(row), index);
    }
    ++x;
  };
  // Also ends once all rows are done, so a stream without an end-of-bitmap marker is accepted.
  while (row < layout.height) {
    // pos never passes the end, since each advance follows a check like this one, so the
    // subtraction cannot wrap.
    if (bytes.size() - pos < 2) return bmp_error("the RLE data is truncated");
    const auto count = static_cast<std::uint8_t>(bytes[pos]);
    const auto value = static_cast<std::uint8_t>(bytes[pos + 1]);
    pos += 2;
    if (count > 0) {
      for (unsigned i = 0; i < count; ++i) {
        // An RLE4 run alternates the two halves of its byte, high half first: count 3 with 0x12
        // draws 1, 2, 1.
        put(four ? (i % 2 == 0 ? value >> 4 : value & 0x0F) : value);
      }
      continue;
    }
    if (value == 0) {  // end of line
      x = 0;
      ++row;
    } else if (value == 1) {  // end of bitmap
      return {};
    } else if (value == 2) {  // move right and up
      if (bytes.size() - pos < 2) return bmp_error("the RLE data is truncated");
      // The move is relative and keeps the column: from x 3, row 1, the bytes 2 and 1 lead to x 5,
      // row 2.
      x += static_cast<std::uint8_t>(bytes[pos]);
      row += static_cast<std::uint8_t>(bytes[pos + 1]);
      pos += 2;
    } else {  // `value` pixels as they are, padded to an even byte count
      // Five RLE4 pixels need 3 bytes and occupy 4; five RLE8 pixels need 5 and occupy 6. The
      // padding must be present too.
      const std::size_t data = four ? (value + 1u) / 2 : value;
      const std::size_t padded = (data + 1) & ~std::size_t{1};
      if (bytes.size() - pos < padded) return bmp_error("the RLE data is truncated");
      for (unsigned i = 0; i < value; ++i) {
        const auto byte = static_cast<std::uint8_t>(bytes[pos + (four ? i / 2 : i)]);
        put(four ? (i % 2 == 0 ? byte >> 4 : byte & 0x0F) : byte);
      }
      pos += padded;
    }
  }
  return {};
}

}  // namespace

// Without a budget only the image information is returned, with no pixels allocated; the headers
// have been validated by then, but the pixel data has not been looked at.
ReadResult read_bmp(std::string_view bytes, std::optional<std::uint64_t> budget) {
  auto layout = read_bmp_layout(bytes);
  if (!layout) return std::unexpected(std::move(layout).error());
  DecodedImage image;
  ImageInfo& info = image.info;
  info.kind = ImageKind::Bmp;
  info.width = layout->width;
  info.height = layout->height;
  info.has_alpha = layout->alpha.mask != 0;
  info.channels = info.has_alpha ? 4 : 3;
  info.decode_bytes = area_bytes(info.width, info.height, info.channels);
  if (!budget) return image;
  // Compared before the allocation, so dimensions claimed by a small file cannot reserve more than
  // the budget.
  if (info.decode_bytes > *budget) return std::unexpected(over_budget(info, *budget));
  try {
    // The zero fill supplies the black of pixels an RLE stream never writes, such as those after
    // an early end of bitmap.
    image.pixels.assign(info.decode_bytes, 0);
  } catch (const std::bad_alloc&) {
    return bmp_error("out of memory");
  }
  BmpWriter writer{image, *layout};
  const bool rle = layout->compression == kBmpRle8 || layout->compression == kBmpRle4;
  if (rle && info.has_alpha) return bmp_error("RLE with an alpha mask");
  auto decoded =
      rle ? decode_bmp_rle(bytes, *layout, writer) : decode_bmp_rows(bytes, *layout, writer);
  if (!decoded) return std::unexpected(std::move(decoded).error());
  return image;
}

}  // namespace tarsk::base::image::detail
