#pragma once

// The event-stream text of one MCP exchange: the bytes of a response body,
// decoded as one continuous UTF-8 stream (a character split between two
// chunks arrives whole; a malformed sequence becomes U+FFFD), with every
// CR LF and every lone CR turned into LF (also across chunks), kept in one
// buffer that every wait of the exchange shares.
//
// A block is the text up to the next blank line ("\n\n"). In a block, a
// line beginning "event:" names the event (the rest, trimmed; the last such
// line wins) and a line beginning "data:" adds a data text (the rest,
// trimmed); other lines are ignored. A wait takes the first block it wants
// and removes it together with everything before it; later blocks stay.
//
// The buffer holds at most one message's bound (kMaxMcpMessageBytes): past
// that the stream is refused.

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/mcp_client/mcp_session.hpp"

namespace tarsk::core::mcp {

struct EventBlock {
  std::optional<std::string> event;
  std::vector<std::string> data;
};

class EventStreamBuffer {
 public:
  static constexpr std::size_t kMaxBufferBytes = kMaxMcpMessageBytes;

  explicit EventStreamBuffer(std::size_t max_bytes = kMaxBufferBytes) : max_bytes_(max_bytes) {}

  // Adds a chunk. Fails with `mcp_message_too_large_text(max)` when the
  // buffer grows past its cap.
  std::expected<void, std::string> append(std::string_view bytes);

  // Looks through the complete blocks from the start; the first for which
  // `want` gives a value is removed (with what precedes it) and its value
  // returned.
  template <typename T>
  std::optional<T> take(const std::function<std::optional<T>(const EventBlock&)>& want) {
    std::size_t from = 0;
    return take(want, from);
  }

  // The same, for a wait that calls it again after each append with the same
  // `want`: the search starts at `scanned` and leaves it after the blocks
  // looked at (reset to 0 when a block is taken), so each block is read once
  // per wait however many chunks the stream arrives in. The blocks passed
  // over stay for later waits.
  template <typename T>
  std::optional<T> take(const std::function<std::optional<T>(const EventBlock&)>& want,
                        std::size_t& scanned) {
    std::size_t start = taken_ + scanned;
    for (;;) {
      std::size_t end = text_.find("\n\n", start);
      if (end == std::string::npos) {
        scanned = start - taken_;
        return std::nullopt;
      }
      EventBlock block = parse_block(std::string_view(text_).substr(start, end - start));
      if (auto value = want(block)) {
        taken_ = end + 2;
        scanned = 0;
        return value;
      }
      start = end + 2;
    }
  }

  // What has not been taken yet.
  std::string_view text() const { return std::string_view(text_).substr(taken_); }

  static EventBlock parse_block(std::string_view block);

 private:
  std::size_t max_bytes_;
  // The text from the stream; its first `taken_` bytes were taken and go at
  // the next append that finds them at least as long as the rest, or the
  // whole past the cap (so that a stream of many small blocks taken one by
  // one is not moved along once for each).
  std::string text_;
  std::size_t taken_ = 0;
  std::string pending_bytes_;  // the start of a character cut by the chunk's end
  bool pending_cr_ = false;
};

}  // namespace tarsk::core::mcp
