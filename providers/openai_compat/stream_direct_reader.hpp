#pragma once

// The strict reader's reading of a chat-completions event straight from
// simdjson's document: every record shape the strict reader takes is read
// from the document itself, with no JSON value built, and gives exactly what
// base::json::parse and read_openai_response give for the text. The quick
// reader (stream_fast_reader.hpp) goes further on the commonest chunks; this
// one takes whatever the parse takes, and leaves to the built value only
// what it cannot vouch for.
//
//   DirectChunkReader direct;
//   Json value;
//   switch (direct.read(data, value)) {
//     case DirectChunkReader::Outcome::Shown:     /* direct.shown() */
//     case DirectChunkReader::Outcome::Value:     /* read `value` */
//     case DirectChunkReader::Outcome::Undecided: /* base::json::parse(data) */
//   }

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <string_view>

#include "providers/openai_compat/stream_fast_reader.hpp"

namespace tarsk::base::json::quick {
class EventParser;
}

namespace tarsk::providers {

class DirectChunkReader {
 public:
  enum class Outcome {
    // A reply with at least one choice and no error payload: `shown()`
    // holds its usage and first choice (the rest read and checked).
    Shown,
    // Any other JSON object (an error payload, a reply without choices,
    // something that does not read as a reply): `value` holds what
    // base::json::parse gives for the text.
    Value,
    // The built value decides (a text simdjson refuses or that is not an
    // object, more than 64 KiB, nesting deeper than 64, a number that may be
    // "-0"): `value` is left as it was.
    Undecided,
  };

  DirectChunkReader();
  ~DirectChunkReader();
  DirectChunkReader(DirectChunkReader&&) noexcept;
  DirectChunkReader& operator=(DirectChunkReader&&) noexcept;

  // The event's data, already trimmed.
  Outcome read(std::string_view data, nlohmann::ordered_json& value);
  // What the last read that gave Shown read.
  const ShownChunk& shown() const { return shown_; }

 private:
  std::unique_ptr<base::json::quick::EventParser> parser_;
  ShownChunk shown_;
};

}  // namespace tarsk::providers
