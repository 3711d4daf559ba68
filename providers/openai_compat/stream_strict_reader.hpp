#pragma once

// The strict reader's own reading of a chat-completions event: one pass
// over the event's text, straight into what the stream shows of it, with
// no document and no JSON value built (but for the extra fields of a
// message or delta and the texts read from parts). Every byte of the event
// is checked as base::json::parse checks it, and every record is read as
// read_openai_response reads it (its array forms, repeated and unknown
// keys, the text-value and arguments rules), unknown members included.
// Whatever it does not model it hands on: an error payload, a reply
// without choices, anything that does not read as a reply, text that is
// not valid JSON, a number it cannot vouch for (one whose double could be
// infinite, or one where a record wants an integer). The caller then reads
// the event over simdjson's document (DirectChunkReader) and the built
// value, which decide.
//
//   StrictChunkReader strict;
//   if (const ShownChunk* shown = strict.read(data)) { ... } else { /* DirectChunkReader */ }

#include <string_view>

#include "providers/openai_compat/stream_fast_reader.hpp"

namespace tarsk::providers {

class StrictChunkReader {
 public:
  // The event's data (already trimmed): what the stream shows of it, valid
  // until the next call; none when the event is to be read otherwise.
  const ShownChunk* read(std::string_view data);

 private:
  ShownChunk shown_;
  OpenAIChoice later_;  // the choices after the first, read and dropped
};

}  // namespace tarsk::providers
