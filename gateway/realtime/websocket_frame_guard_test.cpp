// The frame guard over hand-made frame headers: the three length forms, the
// mask, the limit's edge, and the same verdict byte by byte.

#include "gateway/realtime/websocket_frame_guard.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarsk::gateway {
namespace {

// A frame header for `length` bytes of payload, masked or not (the mask key
// follows), in the shortest form unless `form` asks for 2 or 8 length bytes.
std::string header(std::uint64_t length, bool masked, int form = 0) {
  std::string out(1, '\x81');
  const char mask = masked ? '\x80' : '\0';
  if (form == 8 || (form == 0 && length > 0xffff)) {
    out += static_cast<char>(mask | 127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((length >> shift) & 0xff);
  } else if (form == 2 || (form == 0 && length > 125)) {
    out += static_cast<char>(mask | 126);
    out += static_cast<char>((length >> 8) & 0xff);
    out += static_cast<char>(length & 0xff);
  } else {
    out += static_cast<char>(mask | static_cast<char>(length));
  }
  if (masked) out += "\x01\x02\x03\x04";
  return out;
}

bool fed_whole(const std::string& bytes, std::uint64_t limit) {
  WebSocketFrameGuard guard(limit);
  return guard.feed(bytes);
}

bool fed_bytewise(const std::string& bytes, std::uint64_t limit) {
  WebSocketFrameGuard guard(limit);
  bool ok = true;
  for (char c : bytes) ok = guard.feed(std::string_view(&c, 1));
  return ok;
}

TEST(WebSocketFrameGuardTest, LengthsAgainstTheLimit) {
  const std::uint64_t limit = WebSocketFrameGuard::kMaxFramePayload;
  const struct {
    std::string bytes;
    bool ok;
  } cases[] = {
      {header(0, true), true},
      {header(5, true) + "hello" + header(0, false), true},
      {header(125, false) + std::string(125, 'x') + header(126, true), true},
      {header(limit, true), true},
      {header(limit + 1, true), false},
      {header(17u << 20, true), false},
      {header(300, true, 8) + std::string(300, 'y') + header(limit + 1, false), false},
      {header(~std::uint64_t{0}, true), false},
      {header(std::uint64_t{1} << 63, false), false},
      {header(0xffff, true, 2), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fed_whole(c.bytes, limit), c.ok);
    EXPECT_EQ(fed_bytewise(c.bytes, limit), c.ok);
  }
}

TEST(WebSocketFrameGuardTest, PayloadIsNotReadAsHeaders) {
  // A payload full of bytes that would announce huge frames is skipped.
  const std::string payload(200, '\x7f');
  WebSocketFrameGuard guard(1000);
  EXPECT_TRUE(guard.feed(header(200, true) + payload + header(10, true)));
  EXPECT_EQ(guard.frames(), 2u);
  EXPECT_FALSE(guard.feed(std::string(10, 'z') + header(1001, true)));
  EXPECT_TRUE(guard.refused());
  EXPECT_FALSE(guard.feed(""));  // stays refused
}

}  // namespace
}  // namespace tarsk::gateway
