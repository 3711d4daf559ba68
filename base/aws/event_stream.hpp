#pragma once

// AWS's binary event-stream framing (`application/vnd.amazon.eventstream`),
// as ConverseStream answers. Each message is
//
//   total length (u32 BE) | headers length (u32 BE) | prelude CRC32 (u32 BE)
//   | headers | payload | message CRC32 (u32 BE)
//
// and each header is a name (u8 length, bytes), a type byte and a typed
// value. The decoder takes the body in whatever pieces it arrives and hands
// out whole messages. It trusts none of the lengths it is told: the prelude
// CRC is checked before any length is believed, a message whose payload
// would exceed 16 MiB or whose headers would exceed 128 KiB is refused
// before anything is allocated for it, and so is a header of an unknown
// type. After an error the decoder stays failed.
//
//   EventStreamDecoder decoder;
//   decoder.feed(bytes);
//   while (auto message = decoder.next()) { ... }       // Result, see below
//
// `encode_event_stream_message` writes the same framing (for tests and
// benchmarks).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarsk::base::aws {

inline constexpr std::size_t kEventStreamMaxPayload = std::size_t{16} << 20;
inline constexpr std::size_t kEventStreamMaxHeaders = std::size_t{128} << 10;

struct EventStreamHeader {
  std::string name;
  // The header's type byte (0 to 9).
  std::uint8_t type = 7;
  // String (7) and byte-array (6) values as their bytes; other types as
  // their raw big-endian bytes (empty for the two boolean types).
  std::string value;
  bool operator==(const EventStreamHeader&) const = default;
};

struct EventStreamMessage {
  std::vector<EventStreamHeader> headers;
  std::string payload;

  // The value of the first string header of that name.
  std::optional<std::string_view> header(std::string_view name) const;
  bool operator==(const EventStreamMessage&) const = default;
};

// Why the bytes are not a valid message stream.
struct EventStreamError {
  std::string message;
};

class EventStreamDecoder {
 public:
  // Appends bytes as they arrive.
  void feed(std::string_view bytes);
  // The next whole message; none when more bytes are needed; an error when
  // the stream is damaged (also on every later call).
  std::expected<std::optional<EventStreamMessage>, EventStreamError> next();
  // True when bytes of an unfinished message are waiting.
  bool has_partial_message() const { return buffer_.size() > offset_; }

 private:
  std::expected<std::optional<EventStreamMessage>, EventStreamError> fail(std::string message);

  std::string buffer_;
  std::size_t offset_ = 0;  // start of the next message in buffer_
  std::optional<EventStreamError> error_;
};

// One whole message: string headers in the given order, then the payload.
std::string encode_event_stream_message(
    const std::vector<std::pair<std::string, std::string>>& string_headers,
    std::string_view payload);

}  // namespace tarsk::base::aws
