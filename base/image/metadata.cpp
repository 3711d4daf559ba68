/*
 * Finds the EXIF orientation and detects animation by walking the container's own records, without
 * decoding any pixels. The leading bytes pick the format: JPEG segments are walked in place, while
 * PNG and WebP chunks go to a callback that returns false to stop. Orientation ends in
 * tiff_orientation, which reads the block in the byte order it declares. The code works on views
 * into the caller's bytes and keeps no state between calls.
 */
#include "base/image/metadata.hpp"

namespace tarsk::base::image {

namespace {

// The caller must have checked that four bytes exist at `at`. The cast to uint8_t comes first
// because char may be signed: 0x80 would otherwise widen to 0xFFFFFF80 and overwrite the higher
// bytes.
std::uint32_t be32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at])) << 24 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at + 1])) << 16 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at + 2])) << 8 |
         static_cast<std::uint8_t>(b[at + 3]);
}

std::uint32_t le32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at + 3])) << 24 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at + 1])) << 8 |
         static_cast<std::uint8_t>(b[at]);
}

// The literal holds no zero byte, so the view is exactly eight bytes long; each_png_chunk starts
// at that size.
constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";

bool is_png(std::string_view b) { return b.substr(0, 8) == kPngSignature; }
bool is_webp(std::string_view b) {
  // The size test must come first, since substr(8, 4) throws when fewer than 8 bytes exist. Bytes
  // 4 to 7, the RIFF size, are not compared.
  return b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP";
}
bool is_jpeg(std::string_view b) { return b.size() >= 3 && b.substr(0, 3) == "\xff\xd8\xff"; }

// Calls `visit(type, data)` for each whole chunk of a PNG in order until it
// returns false or the chunks end (a chunk cut short ends them).
template <typename Visit>
void each_png_chunk(std::string_view b, Visit&& visit) {
  std::size_t at = kPngSignature.size();
  // 12 is the cost of an empty chunk: length, type and CRC, four bytes each.
  while (at + 12 <= b.size()) {
    const std::uint32_t length = be32(b, at);
    // The loop condition keeps this subtraction from wrapping, whatever length the file claims.
    if (length > b.size() - at - 12) return;
    if (!visit(b.substr(at + 4, 4), b.substr(at + 8, length))) return;
    at += 12 + static_cast<std::size_t>(length);
  }
}

// The same for the chunks of a WebP's RIFF container (sizes are little
// endian, data padded to an even length).
template <typename Visit>
void each_webp_chunk(std::string_view b, Visit&& visit) {
  std::size_t at = 12;
  while (at + 8 <= b.size()) {
    const std::uint32_t length = le32(b, at + 4);
    if (length > b.size() - at - 8) return;
    if (!visit(b.substr(at, 4), b.substr(at + 8, length))) return;
    // The pad byte is not counted in the length: 5 data bytes advance by 8 + 5 + 1 = 14. If the
    // last pad byte is absent, `at` passes the end and the loop stops.
    at += 8 + static_cast<std::size_t>(length) + (length & 1);
  }
}

// An EXIF block as the containers hold it: the TIFF structure, after an
// optional "Exif\0\0" header.
std::optional<std::uint16_t> exif_orientation(std::string_view block) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the two zero bytes in the comparison; a plain C string would end at
  // "Exif".
  if (block.substr(0, 6) == "Exif\0\0"sv) block.remove_prefix(6);
  return tiff_orientation(block);
}

std::optional<std::uint16_t> jpeg_orientation(std::string_view b) {
  // Skips SOI; the third byte matched by is_jpeg is already the 0xff of the next marker.
  std::size_t at = 2;
  while (at + 4 <= b.size()) {
    if (static_cast<std::uint8_t>(b[at]) != 0xff) return std::nullopt;
    const std::uint8_t marker = static_cast<std::uint8_t>(b[at + 1]);
    if (marker == 0xff) {  // fill byte
      ++at;
      continue;
    }
    // Markers without a length: TEM, the restart markers and SOI.
    if (marker == 0x01 || (marker >= 0xd0 && marker <= 0xd8)) {
      at += 2;
      continue;
    }
    // The scan (and EOI) end the headers.
    if (marker == 0xda || marker == 0xd9) return std::nullopt;
    const std::size_t length =
        static_cast<std::uint8_t>(b[at + 2]) << 8 | static_cast<std::uint8_t>(b[at + 3]);
    // The length counts its own two bytes, so below 2 the `length - 2` would wrap. A length of 16
    // means 14 data bytes and a next marker 18 bytes on.
    if (length < 2 || length > b.size() - at - 2) return std::nullopt;
    const std::string_view data = b.substr(at + 4, length - 2);
    // APP1 also carries other data such as XMP, so a segment without the Exif header is passed
    // over. The first one with it decides, even when it yields none.
    if (marker == 0xe1 && data.substr(0, 6) == std::string_view("Exif\0\0", 6)) {
      return exif_orientation(data);
    }
    at += 2 + length;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint16_t> tiff_orientation(std::string_view t) {
  if (t.size() < 8) return std::nullopt;
  bool little = false;
  if (t.substr(0, 4) == std::string_view("II*\0", 4)) {
    little = true;
  } else if (t.substr(0, 4) != std::string_view("MM\0*", 4)) {
    return std::nullopt;
  }
  const auto u16 = [&](std::size_t at) -> std::uint16_t {
    const auto a = static_cast<std::uint8_t>(t[at]);
    const auto b = static_cast<std::uint8_t>(t[at + 1]);
    return static_cast<std::uint16_t>(little ? (b << 8 | a) : (a << 8 | b));
  };
  const std::uint32_t ifd = little ? le32(t, 4) : be32(t, 4);
  // The directory offset counts from the start of the TIFF block. The first test keeps the
  // subtraction in the second from wrapping.
  if (ifd > t.size() || t.size() - ifd < 2) return std::nullopt;
  const std::uint16_t count = u16(ifd);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t entry = ifd + 2 + std::size_t{i} * 12;
    // The entry count comes from the file, so each 12-byte entry must fit before it is read.
    if (entry + 12 > t.size()) return std::nullopt;
    if (u16(entry) != 0x0112) continue;
    // SHORT, one value, held in the first two bytes of the value field.
    if (u16(entry + 2) != 3) return std::nullopt;
    const std::uint32_t values = little ? le32(t, entry + 4) : be32(t, entry + 4);
    if (values < 1) return std::nullopt;
    // A SHORT sits at the start of the field in both byte orders: big-endian 00 06 00 00 is 6
    // here, but would be 0x00060000 if read as 32 bits.
    const std::uint16_t value = u16(entry + 8);
    if (value < 1 || value > 8) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

std::optional<std::uint16_t> image_orientation(std::string_view b) {
  std::optional<std::uint16_t> found;
  if (is_jpeg(b)) return jpeg_orientation(b);
  if (is_png(b)) {
    each_png_chunk(b, [&](std::string_view type, std::string_view data) {
      if (type == "eXIf") {
        found = exif_orientation(data);
        return false;
      }
      // eXIf may follow the image data, so the walk continues past IDAT.
      return type != "IEND";
    });
  } else if (is_webp(b)) {
    each_webp_chunk(b, [&](std::string_view type, std::string_view data) {
      if (type == "EXIF") {
        found = exif_orientation(data);
        return false;
      }
      return true;
    });
  }
  return found;
}

bool is_animated_image(std::string_view b) {
  bool animated = false;
  if (is_png(b)) {
    each_png_chunk(b, [&](std::string_view type, std::string_view) {
      if (type == "acTL") animated = true;
      return !animated && type != "IDAT" && type != "IEND";
    });
  } else if (is_webp(b)) {
    each_webp_chunk(b, [&](std::string_view type, std::string_view data) {
      // The animation bit is in the first byte of VP8X; the empty test guards data[0].
      if ((type == "VP8X" && !data.empty() && (static_cast<std::uint8_t>(data[0]) & 0x02) != 0) ||
          type == "ANIM" || type == "ANMF") {
        animated = true;
      }
      return !animated;
    });
  }
  return animated;
}

}  // namespace tarsk::base::image
