#pragma once

// What the quick readers of streamed replies share. Each reads the events
// that make up nearly all of a stream straight into records with simdjson,
// and gives none whenever it cannot vouch that the strict reader
// (base/json/parse.hpp and the record readers) would read the event the same
// way; the caller then reads the event with the strict reader, which
// decides. Include only from source files: simdjson is large.

#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarsk::providers::fast_json {

namespace dom = simdjson::dom;

// Larger events always go to the strict reader (and the buffers stay small).
inline constexpr std::size_t kMaxEventBytes = std::size_t{64} << 10;

// One reusable parser.
class EventParser {
 public:
  EventParser();

  // The event's data (already trimmed) as a JSON object; none for anything
  // else (a byte-order mark, an array, a bare value, text that is not
  // JSON, more than kMaxEventBytes, nesting deeper than 64).
  std::optional<dom::object> object(std::string_view data);

 private:
  dom::parser parser_;
  bool usable_ = false;
};

// A string as it is, null as none; false for any other kind.
bool optional_string(dom::element value, std::optional<std::string>& out);

// An integer from 0 to `max`; false for any other value. The strict reader
// takes "-0" for a floating-point number, which simdjson reads as the
// integer 0: a zero is taken only when no value of the event (`data`) can be
// "-0".
bool unsigned_integer(dom::element value, std::uint64_t max, std::string_view data,
                      std::uint64_t& out);

// Whether a "-0" follows a ':', ',' or '[' (white space between allowed)
// anywhere in `data`, where a number may start. Text inside strings can look
// like that too; such events simply go to the strict reader.
bool may_hold_negative_zero(std::string_view data);

}  // namespace tarsk::providers::fast_json
