#pragma once

// The most text one reply may hold, shared by chat replies and external
// agents' turns: past it the reply is stopped and stored with
// `reply_too_large_text` as its error.

#include <cstddef>
#include <string>

namespace tarsk::app {

// The most text a reply may hold (its stored form: for a chat reply every
// model call and tool step of it together, for an external agent's turn its
// transcript and tool calls).
inline constexpr std::size_t kMaxReplyTextBytes = std::size_t{64} << 20;

// The failure text of a reply that grew past its bound: "The reply passed
// the limit of 64 MiB of text and was stopped".
std::string reply_too_large_text(std::size_t limit_bytes);

}  // namespace tarsk::app
