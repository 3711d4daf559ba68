/*
 * Checks the decoder with messages from the encoder and with frames built by hand. The hand-built
 * ones get valid checksums from a separate CRC32, so a wrong length or type reaches the check
 * meant for it instead of failing as a checksum mismatch. The cases cover delivery in single
 * bytes, the header types, damaged and oversized frames, and a payload exactly at the limit.
 */
#include "base/aws/event_stream.hpp"

#include <gtest/gtest.h>

namespace tarsk::base::aws {
namespace {

std::string event(std::string_view type, std::string_view payload) {
  return encode_event_stream_message({{":event-type", std::string(type)},
                                      {":content-type", "application/json"},
                                      {":message-type", "event"}},
                                     payload);
}

// Overwrites four bytes in place, highest first, so `bytes` must already reach to `at + 4`.
void put_u32(std::string& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (24 - 8 * i));
}

// CRC32 (IEEE), bytewise: an independent check of the decoder's.
std::uint32_t crc32(std::string_view bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (char c : bytes) {
    crc ^= static_cast<unsigned char>(c);
    // `0u - (crc & 1u)` is all ones when the low bit is set and zero otherwise, so the polynomial
    // is applied only for a set bit, without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Seals `bytes` (a message without its last four bytes) with the message CRC.
std::string sealed(std::string bytes) {
  // Taken before the four placeholder bytes are added, since the checksum must not cover its own
  // field.
  const std::uint32_t crc = crc32(bytes);
  bytes += std::string(4, '\0');
  put_u32(bytes, bytes.size() - 4, crc);
  return bytes;
}

// A prelude with a valid checksum, so that a lying length gets past it.
std::string with_prelude(std::uint32_t total, std::uint32_t headers) {
  std::string bytes(12, '\0');
  put_u32(bytes, 0, total);
  put_u32(bytes, 4, headers);
  put_u32(bytes, 8, crc32(std::string_view(bytes).substr(0, 8)));
  return bytes;
}

TEST(EventStreamTest, DecodesMessagesFedByteByByte) {
  const std::string stream = event("messageStart", R"({"role":"assistant"})") +
                             event("contentBlockDelta", R"({"delta":{"text":"Hi"}})");
  EventStreamDecoder decoder;
  std::vector<EventStreamMessage> messages;
  // One byte can complete at most one message, so a single `next` per byte is enough. Until then
  // it returns an empty optional, which is not an error.
  for (char byte : stream) {
    decoder.feed(std::string_view(&byte, 1));
    auto next = decoder.next();
    ASSERT_TRUE(next.has_value()) << next.error().message;
    if (*next) messages.push_back(std::move(**next));
  }
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_FALSE(decoder.has_partial_message());
  EXPECT_EQ(messages[0].header(":event-type"), "messageStart");
  EXPECT_EQ(messages[0].header(":message-type"), "event");
  EXPECT_EQ(messages[0].payload, R"({"role":"assistant"})");
  EXPECT_EQ(messages[1].header(":event-type"), "contentBlockDelta");
  EXPECT_EQ(messages[1].header(":missing"), std::nullopt);
}

TEST(EventStreamTest, ReadsEveryHeaderType) {
  // bool true, bool false, byte, short, int, long, bytes, timestamp, uuid.
  std::string headers;
  // Writes a header up to its type byte; the value, if the type has one, is appended after the
  // call.
  auto name = [&](std::string_view n, char type) {
    headers.push_back(static_cast<char>(n.size()));
    headers += n;
    headers.push_back(type);
  };
  name("t", 0);
  name("f", 1);
  name("b", 2), headers += "\x01";
  // The length is given because the literal starts with a zero byte and would otherwise end there.
  name("s", 3), headers += std::string("\x00\x02", 2);
  name("i", 4), headers += std::string(4, '\x03');
  name("l", 5), headers += std::string(8, '\x04');
  // A two-byte length of 2, then the bytes "zz"; only the latter end up in the parsed value.
  name("y", 6), headers += std::string("\x00\x02zz", 4);
  name("d", 8), headers += std::string(8, '\x05');
  name("u", 9), headers += std::string(16, '\x06');
  // 16 bytes of framing, the headers, and 1 for the payload "p".
  std::string bytes = with_prelude(static_cast<std::uint32_t>(16 + headers.size() + 1),
                                   static_cast<std::uint32_t>(headers.size()));
  bytes = sealed(bytes + headers + "p");

  EventStreamDecoder decoder;
  decoder.feed(bytes);
  auto next = decoder.next();
  ASSERT_TRUE(next.has_value()) << next.error().message;
  ASSERT_TRUE(*next);
  const auto& parsed = (*next)->headers;
  ASSERT_EQ(parsed.size(), 9u);
  EXPECT_EQ(parsed[0], (EventStreamHeader{"t", 0, ""}));
  EXPECT_EQ(parsed[6], (EventStreamHeader{"y", 6, "zz"}));
  EXPECT_EQ(parsed[8].value.size(), 16u);
  EXPECT_EQ((*next)->payload, "p");
}

TEST(EventStreamTest, RefusesDamagedOrOversizedFrames) {
  const std::string good = event("messageStop", R"({"stopReason":"end_turn"})");
  // Works on a copy, so `good` stays intact and can be fed after the failure below.
  auto flip = [&](std::size_t at) {
    std::string bytes = good;
    bytes[at] ^= 0x01;
    return bytes;
  };
  // Re-sealed, so that only the header's type byte is wrong.
  std::string unknown_type = encode_event_stream_message({{"x", "y"}}, "");
  // The prelude takes bytes 0 to 11, the name length is byte 12 and "x" byte 13, which puts the
  // type at 14.
  unknown_type[12 + 2] = 10;
  unknown_type = sealed(unknown_type.substr(0, unknown_type.size() - 4));

  // Offset 9 lies in the prelude checksum and 3 in the total length, while 6 from the end is still
  // payload, just before the last payload byte and the 4 checksum bytes. A total of 20 leaves 4
  // bytes after the framing, one fewer than the 5 header bytes claimed.
  const struct {
    std::string_view name;
    std::string bytes;
    std::string_view error;
  } cases[] = {
      {"prelude CRC", flip(9), "prelude checksum mismatch"},
      {"length changed", flip(3), "prelude checksum mismatch"},
      {"payload byte", flip(good.size() - 6), "message checksum mismatch"},
      {"message CRC", flip(good.size() - 1), "message checksum mismatch"},
      {"total below 16", with_prelude(15, 0), "invalid message length"},
      {"headers beyond the total", with_prelude(20, 5), "invalid message length"},
      // Declared sizes far beyond the limits are refused from the prelude
      // alone, before a byte of the body arrives.
      {"payload over 16 MiB", with_prelude(16 + (16u << 20) + 1, 0), "payload too large"},
      {"headers over 128 KiB", with_prelude(16 + (128u << 10) + 1, (128u << 10) + 1),
       "headers too large"},
      {"unknown header type", unknown_type, "unknown header type 10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EventStreamDecoder decoder;
    decoder.feed(c.bytes);
    auto next = decoder.next();
    ASSERT_FALSE(next.has_value());
    EXPECT_EQ(next.error().message, c.error);
    // It stays failed, whatever comes next.
    decoder.feed(good);
    // `good` would decode on a fresh decoder, so an error here can only come from the stored
    // failure.
    EXPECT_FALSE(decoder.next().has_value());
  }

  // Exactly at the limit is allowed: the decoder waits for the bytes.
  EventStreamDecoder at_limit;
  at_limit.feed(with_prelude(16 + (16u << 20), 0));
  auto next = at_limit.next();
  ASSERT_TRUE(next.has_value());
  // No error and no message: the prelude was accepted and the body is still awaited.
  EXPECT_FALSE(*next);
  EXPECT_TRUE(at_limit.has_partial_message());
}

}  // namespace
}  // namespace tarsk::base::aws
