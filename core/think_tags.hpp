#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarsk::core {

// Removes <think>…</think> reasoning blocks from a reply that arrives in
// pieces. push() returns the visible text that can be released now; the end
// of a piece that may still turn into a tag is held back in `pending` until
// the next piece decides it. Reasoning text is dropped, not returned.
//
// Tags are matched byte for byte: the opening tag is "<think" followed by '>'
// or by ASCII white space and then anything up to the first '>' (attributes);
// the closing tag is exactly "</think>". Blocks do not nest.
struct ThinkTagSplitter {
  // Held-back input: a possible beginning of a tag, or an opening tag whose
  // '>' has not arrived.
  std::string pending;
  // The input so far ends inside a reasoning block.
  bool in_think = false;
  // Set once a reasoning block held a character other than white space.
  bool saw_reasoning = false;

  std::string push(std::string_view piece);
  // The held-back text that becomes visible at the end of the stream: empty
  // when the stream ended inside a reasoning block. Empties `pending`.
  std::string finish();
};

// The length of the longest proper beginning of `tag` (1 to tag length - 1
// bytes) that `text` ends with, or 0.
std::size_t partial_tag_suffix_len(std::string_view text, std::string_view tag);

}  // namespace tarsk::core
