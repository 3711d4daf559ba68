#pragma once

// A quick reader for the events that make up nearly all of a streamed
// chat-completions reply: one object with a non-empty `choices` list whose
// deltas carry text, reasoning text, a finish reason, tool-call pieces, and
// perhaps a usage record.
//
// It reads such an event straight into the reply record, without building a
// JSON value first, and gives exactly what read_openai_response gives for
// it, except that the extra fields of a message or delta (role, refusal, …)
// are left out: they never change what the stream shows. Whenever it
// cannot vouch for that (an error payload, an empty or absent choices list,
// a value of an unusual kind, a repeated key, a key whose value would show
// up in the text such as "images", anything that is not plainly valid JSON,
// an event larger than 64 KiB) it gives none, and the caller reads the event
// with the strict reader, which decides.
//
//   FastChunkReader fast;
//   if (auto reply = fast.read(data)) { ... } else { /* strict reader */ }

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "providers/openai_compat/reply_records.hpp"

namespace tarsk::providers {

class FastChunkReader {
 public:
  // Larger events always go to the strict reader (and the reader's buffers
  // stay small).
  static constexpr std::size_t kMaxEventBytes = std::size_t{64} << 10;

  FastChunkReader();
  ~FastChunkReader();
  FastChunkReader(FastChunkReader&&) noexcept;
  FastChunkReader& operator=(FastChunkReader&&) noexcept;

  // The event's data (trimmed) as a reply record, or none when the strict
  // reader has to decide.
  std::optional<OpenAIResponse> read(std::string_view data);

 private:
  struct Parser;
  std::unique_ptr<Parser> parser_;
};

}  // namespace tarsk::providers
