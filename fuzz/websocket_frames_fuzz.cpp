// The realtime session's frame guard over the bytes a client sends.
//
// Whatever the input (the first byte picks a limit from 0 to 255 bytes, or
// the real 16 MiB when it is odd): the same verdict and frame count however
// the bytes are cut; the verdict is the one of a plain walk over the whole
// input, frame by frame; a refused guard stays refused.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "gateway/realtime/websocket_frame_guard.hpp"

using namespace tarsk;
using gateway::WebSocketFrameGuard;

namespace tarsk::fuzz::websocket_frames_target {
namespace {

struct Walk {
  bool refused = false;
  std::uint64_t frames = 0;
};

// Frame by frame over the whole input: header, length, mask, payload.
Walk walk(std::string_view bytes, std::uint64_t limit) {
  Walk out;
  std::size_t at = 0;
  while (at + 2 <= bytes.size()) {
    const auto second = static_cast<unsigned char>(bytes[at + 1]);
    std::size_t header = 2;
    std::uint64_t length = second & 0x7f;
    if (length >= 126) {
      const std::size_t extra = length == 126 ? 2 : 8;
      if (at + 2 + extra > bytes.size()) return out;
      length = 0;
      for (std::size_t i = 0; i < extra; ++i) {
        const auto byte = static_cast<unsigned char>(bytes[at + 2 + i]);
        length = length > (~std::uint64_t{0} >> 8) ? ~std::uint64_t{0} : (length << 8) | byte;
      }
      header += extra;
    }
    ++out.frames;
    if (length > limit) {
      out.refused = true;
      return out;
    }
    if (second & 0x80) header += 4;
    const std::uint64_t left = bytes.size() - at;
    if (header + length >= left) return out;
    at += header + static_cast<std::size_t>(length);
  }
  return out;
}

}  // namespace

extern "C" int TARSK_FUZZ_ENTRY(websocket_frames)(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint64_t limit = (data[0] & 1) ? WebSocketFrameGuard::kMaxFramePayload : data[0];
  const std::string_view bytes = fuzz::as_text(data + 1, size - 1);

  WebSocketFrameGuard whole(limit);
  const bool whole_ok = whole.feed(bytes);
  WebSocketFrameGuard cut(limit);
  bool cut_ok = true;
  for (const auto piece : fuzz::split_pieces(bytes)) cut_ok = cut.feed(piece);
  FUZZ_CHECK(whole_ok == cut_ok);
  FUZZ_CHECK(whole.frames() == cut.frames());
  FUZZ_CHECK(whole.refused() == !whole_ok);

  const Walk reference = walk(bytes, limit);
  FUZZ_CHECK(reference.refused == !whole_ok);
  FUZZ_CHECK(reference.frames == whole.frames());
  if (!whole_ok) FUZZ_CHECK(!whole.feed("\x81\x00"));
  return 0;
}

}  // namespace tarsk::fuzz::websocket_frames_target
