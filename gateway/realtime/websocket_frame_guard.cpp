/*
 * Walks the client's bytes as a state machine whose place in the frame is kept between calls, so a
 * header cut across two reads is still understood. Header bytes go through `feed` one at a time,
 * while payload is skipped in one jump per call. `header_done` judges the length, and once it has
 * refused a frame the loop never runs again.
 */
#include "gateway/realtime/websocket_frame_guard.hpp"

#include <algorithm>

namespace tarsk::gateway {

void WebSocketFrameGuard::header_done() {
  ++frames_;
  // A length equal to the limit passes. A refused frame is still counted, and its mask key is
  // never consumed.
  if (length_ > max_payload_) {
    refused_ = true;
    return;
  }
  payload_left_ = length_;
  if (masked_) {
    mask_left_ = 4;
    state_ = State::Mask;
  } else {
    state_ = payload_left_ > 0 ? State::Payload : State::First;
  }
}

bool WebSocketFrameGuard::feed(std::string_view bytes) {
  std::size_t at = 0;
  while (!refused_ && at < bytes.size()) {
    const auto byte = static_cast<unsigned char>(bytes[at]);
    switch (state_) {
      case State::First:
        ++at;
        state_ = State::Second;
        break;
      case State::Second: {
        ++at;
        masked_ = (byte & 0x80) != 0;
        const unsigned length = byte & 0x7f;
        length_ = 0;
        // 126 announces two more length bytes, highest first: 0x01 0x2C gives 1, then 1 * 256 + 44
        // = 300.
        if (length == 126 || length == 127) {
          extended_left_ = length == 126 ? 2 : 8;
          state_ = State::Extended;
        } else {
          length_ = length;
          header_done();
        }
        break;
      }
      case State::Extended:
        ++at;
        // Eight length bytes may overflow a 64-bit count only with the top
        // bit set, which is past any limit anyway.
        length_ = length_ > (~std::uint64_t{0} >> 8) ? ~std::uint64_t{0} : (length_ << 8) | byte;
        if (--extended_left_ == 0) header_done();
        break;
      case State::Mask:
        ++at;
        if (--mask_left_ == 0) state_ = payload_left_ > 0 ? State::Payload : State::First;
        break;
      case State::Payload: {
        const std::uint64_t take = std::min<std::uint64_t>(payload_left_, bytes.size() - at);
        at += static_cast<std::size_t>(take);
        payload_left_ -= take;
        if (payload_left_ == 0) state_ = State::First;
        break;
      }
    }
  }
  return !refused_;
}

}  // namespace tarsk::gateway
