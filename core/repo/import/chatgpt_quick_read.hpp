#pragma once

// The quick reading of a ChatGPT export (chatgpt_import.hpp): the common
// shape of conversations.json, a top-level list of conversation objects,
// read a conversation at a time with simdjson straight into the records the
// strict reader gives. It stops as soon as the text holds anything it
// cannot vouch that the strict reader reads the same way (another top-level
// shape, a syntax error, a value of an unexpected kind, a repeated member,
// nesting deeper than 64, a zero that may be "-0"): the strict reader then
// reads the export again from its start, passing over the conversations
// handed over already, and decides, with its exact error texts. So an
// export that fails is always answered by the strict reader.

#include <cstddef>
#include <optional>

#include "base/json/parse.hpp"
#include "core/error.hpp"
#include "core/repo/import/chatgpt_import.hpp"

namespace tarsk::core {

struct ChatGptQuickRead {
  enum class End {
    // The whole list was read and handed over; nothing follows it.
    Read,
    // The strict reader has to decide, from the start of the text.
    LeftToStrict,
    // The taker failed (`stopped_by`); the reading stopped there.
    Stopped,
  };
  End end = End::LeftToStrict;
  // The conversations handed over, the first ones of the list.
  std::size_t handed_over = 0;
  std::optional<CoreError> stopped_by;
};

// Reads the text `text` gives until it ends or the strict reader has to
// decide. Holds the piece of the text being read and one conversation.
ChatGptQuickRead read_chatgpt_list_quickly(const base::json::TextSource& text,
                                           const ChatGptConversationSink& on_conversation);

}  // namespace tarsk::core
