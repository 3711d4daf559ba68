#pragma once

// A quick reader for the events that make up nearly all of a streamed
// Anthropic reply: "content_block_delta" events whose delta is a
// "text_delta" or a "thinking_delta". It gives the chunk that
// process_anthropic_event gives for such an event, read straight from the
// text; for any other event, and whenever it cannot vouch for the strict
// reader's result (text that is not plainly valid JSON, a data "type" that
// is not the text "content_block_delta", an event larger than 64 KiB, …), it
// gives none and the caller reads the event with the strict reader. Like the
// strict reader it takes the first of repeated keys.

#include <memory>
#include <optional>
#include <string_view>

#include "core/types/chat.hpp"

namespace tarsk::providers {

class AnthropicFastReader {
 public:
  AnthropicFastReader();
  ~AnthropicFastReader();
  AnthropicFastReader(AnthropicFastReader&&) noexcept;
  AnthropicFastReader& operator=(AnthropicFastReader&&) noexcept;

  // `data` is the event's data, trimmed.
  std::optional<core::ChatStreamChunk> read_delta(std::string_view data);
  // The same into `out` (a chunk with nothing set): false, and `out` left
  // as it was, when the strict reader has to decide.
  bool read_delta_into(std::string_view data, core::ChatStreamChunk& out);

 private:
  // Any other way of writing such a delta, through the parser.
  std::optional<core::ChatStreamChunk> read_parsed_delta(std::string_view data);

  struct Parser;
  std::unique_ptr<Parser> parser_;
};

}  // namespace tarsk::providers
