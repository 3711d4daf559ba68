/*
 * Cuts a byte stream into event-stream messages and writes the same framing, with zlib computing
 * the checksums. Fed bytes collect in a buffer, and `next` reads the message at `offset_`: it
 * checks the prelude and the size limits, waits until the whole message is there, checks the
 * message checksum and only then parses headers and payload. The first failure is stored, after
 * which feeding does nothing and `next` repeats that error.
 */
#include "base/aws/event_stream.hpp"

#include <zlib.h>

namespace tarsk::base::aws {

namespace {

constexpr std::size_t kPreludeSize = 12;
constexpr std::size_t kMinimumMessage = 16;  // prelude and message CRC

std::uint32_t read_u32(const char* p) {
  // Read as unsigned, since a plain char of 0x80 or more may be negative and would spoil the upper
  // bits.
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
         std::uint32_t{b[3]};
}

void write_u32(std::string& out, std::uint32_t value) {
  out.push_back(static_cast<char>(value >> 24));
  out.push_back(static_cast<char>(value >> 16));
  out.push_back(static_cast<char>(value >> 8));
  out.push_back(static_cast<char>(value));
}

// `start` takes the result of an earlier call, so a checksum can be continued over the bytes that
// follow.
std::uint32_t crc32_of(const char* data, std::size_t size, std::uint32_t start = 0) {
  uLong crc = start;
  // zlib takes sizes as uInt; a message is at most a few MiB.
  return static_cast<std::uint32_t>(
      ::crc32(crc, reinterpret_cast<const Bytef*>(data), static_cast<uInt>(size)));
}

// The fixed value size of a header type; -1 for the length-prefixed ones,
// -2 for an unknown type.
int value_size(std::uint8_t type) {
  switch (type) {
    case 0:
    case 1:
      return 0;  // true, false
    case 2:
      return 1;  // byte
    case 3:
      return 2;  // short
    case 4:
      return 4;  // integer
    case 5:
      return 8;  // long
    case 6:
    case 7:
      return -1;  // byte array, string
    case 8:
      return 8;  // timestamp
    case 9:
      return 16;  // uuid
    default:
      return -2;
  }
}

// `i` never passes the end, so the differences `bytes.size() - i` cannot wrap. On failure `out`
// may already hold the headers before the bad one; the caller discards them with the message.
bool parse_headers(std::string_view bytes, std::vector<EventStreamHeader>& out,
                   std::string& error) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t name_size = static_cast<unsigned char>(bytes[i++]);
    // The extra one is the type byte that must follow the name. An empty name is refused with the
    // same error.
    if (name_size == 0 || bytes.size() - i < name_size + 1) {
      error = "truncated header name";
      return false;
    }
    EventStreamHeader header;
    header.name.assign(bytes.substr(i, name_size));
    i += name_size;
    header.type = static_cast<unsigned char>(bytes[i++]);
    int size = value_size(header.type);
    if (size == -2) {
      error = "unknown header type " + std::to_string(header.type);
      return false;
    }
    if (size == -1) {
      if (bytes.size() - i < 2) {
        error = "truncated header value";
        return false;
      }
      // Big-endian: the bytes 00 02 give 2. The largest result, 65535, fits an int.
      size = (static_cast<unsigned char>(bytes[i]) << 8) | static_cast<unsigned char>(bytes[i + 1]);
      i += 2;
    }
    if (bytes.size() - i < static_cast<std::size_t>(size)) {
      error = "truncated header value";
      return false;
    }
    header.value.assign(bytes.substr(i, size));
    i += size;
    out.push_back(std::move(header));
  }
  return true;
}

}  // namespace

// A header of that name with another type is passed over. The view points into this message and
// must not outlive it or a change to its headers.
std::optional<std::string_view> EventStreamMessage::header(std::string_view name) const {
  for (const EventStreamHeader& h : headers) {
    if (h.name == name && h.type == 7) return std::string_view(h.value);
  }
  return std::nullopt;
}

void EventStreamDecoder::feed(std::string_view bytes) {
  if (error_) return;
  // Drop what has been handed out before the buffer grows again.
  if (offset_ > 0 && offset_ * 2 >= buffer_.size()) {
    // Erasing only once at least half is used up keeps the copying small: with 600 of 1000 bytes
    // consumed, 400 move to drop 600.
    buffer_.erase(0, offset_);
    offset_ = 0;
  }
  buffer_.append(bytes);
}

std::expected<std::optional<EventStreamMessage>, EventStreamError> EventStreamDecoder::fail(
    std::string message) {
  error_ = EventStreamError{std::move(message)};
  return std::unexpected(*error_);
}

std::expected<std::optional<EventStreamMessage>, EventStreamError> EventStreamDecoder::next() {
  if (error_) return std::unexpected(*error_);
  const std::size_t available = buffer_.size() - offset_;
  if (available < kPreludeSize) return std::nullopt;
  const char* start = buffer_.data() + offset_;
  const std::uint32_t total = read_u32(start);
  const std::uint32_t headers_size = read_u32(start + 4);
  if (crc32_of(start, 8) != read_u32(start + 8)) return fail("prelude checksum mismatch");
  // The first test keeps the subtraction from wrapping. A total of 20 leaves 4 bytes for headers
  // and payload, so 5 header bytes are refused.
  if (total < kMinimumMessage || headers_size > total - kMinimumMessage)
    return fail("invalid message length");
  if (headers_size > kEventStreamMaxHeaders) return fail("headers too large");
  // Cannot wrap, because the check above ensured that the headers fit into the total.
  if (total - kMinimumMessage - headers_size > kEventStreamMaxPayload)
    return fail("payload too large");
  if (available < total) return std::nullopt;

  // Continues from the sum of the first 8 bytes over everything up to the last 4, hence `total -
  // 12`; the prelude's own checksum field is included.
  if (crc32_of(start + 8, total - 12, crc32_of(start, 8)) != read_u32(start + total - 4))
    return fail("message checksum mismatch");
  EventStreamMessage message;
  std::string error;
  if (!parse_headers(std::string_view(start + kPreludeSize, headers_size), message.headers, error))
    return fail(std::move(error));
  message.payload.assign(start + kPreludeSize + headers_size,
                         total - kMinimumMessage - headers_size);
  // Only moves the mark; the bytes stay in the buffer until a later `feed` erases them.
  offset_ += total;
  return message;
}

// The length fields have one byte for a name and two for a value, so a name may be 1 to 255 bytes
// long and a value at most 65535.
std::string encode_event_stream_message(
    const std::vector<std::pair<std::string, std::string>>& string_headers,
    std::string_view payload) {
  std::string headers;
  for (const auto& [name, value] : string_headers) {
    headers.push_back(static_cast<char>(name.size()));
    headers += name;
    headers.push_back(7);
    headers.push_back(static_cast<char>(value.size() >> 8));
    headers.push_back(static_cast<char>(value.size()));
    headers += value;
  }
  std::string out;
  write_u32(out, static_cast<std::uint32_t>(kMinimumMessage + headers.size() + payload.size()));
  write_u32(out, static_cast<std::uint32_t>(headers.size()));
  // The checksum is computed before `write_u32` appends, so it covers just the two lengths.
  write_u32(out, crc32_of(out.data(), 8));
  out += headers;
  out += payload;
  write_u32(out, crc32_of(out.data(), out.size()));
  return out;
}

}  // namespace tarsk::base::aws
