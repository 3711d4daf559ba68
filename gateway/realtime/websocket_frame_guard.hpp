#pragma once

// Watches the frames a WebSocket client sends, as the bytes are read off the
// connection, and tells when a frame's header announces a payload over the
// limit (16 MiB). The WebSocket layer bounds a whole message but not one
// frame, so the realtime session puts this in front of it: the read that
// brings such a header fails before any of the payload is taken in.
//
// It reads only what framing needs (the length forms of RFC 6455 and the
// mask bit); everything else (opcodes, reserved bits, masking, control
// frames) is the WebSocket layer's to check. Linear in the bytes fed, and
// the same verdict however they are cut.

#include <cstdint>
#include <string_view>

namespace tarsk::gateway {

class WebSocketFrameGuard {
 public:
  static constexpr std::uint64_t kMaxFramePayload = std::uint64_t{16} << 20;

  explicit WebSocketFrameGuard(std::uint64_t max_payload = kMaxFramePayload)
      : max_payload_(max_payload) {}

  // The next bytes read; false once a header announced more than the limit
  // (and for every later call).
  bool feed(std::string_view bytes);

  bool refused() const { return refused_; }
  // Frame headers read whole so far.
  std::uint64_t frames() const { return frames_; }

 private:
  enum class State { First, Second, Extended, Mask, Payload };

  // The header is complete: check the length, then the mask or the payload.
  void header_done();

  const std::uint64_t max_payload_;
  State state_ = State::First;
  bool masked_ = false;
  int extended_left_ = 0;  // length bytes still to come
  int mask_left_ = 0;      // mask bytes still to come
  std::uint64_t length_ = 0;
  std::uint64_t payload_left_ = 0;
  std::uint64_t frames_ = 0;
  bool refused_ = false;
};

}  // namespace tarsk::gateway
