#pragma once

// A quick reader for the events of a streamed Gemini reply: a reply object
// whose candidates hold text parts (with or without `thought`), a finish
// reason and usage figures. It gives what read_gemini_response gives for
// such an event, read straight from the text; whenever it cannot vouch for
// that (an error or prompt feedback that is not null, a part with inline
// data or a function call or response, a record written as an array, a
// known key given twice, a value of an unusual kind, text that is not
// plainly valid JSON, an event larger than 64 KiB) it gives none, and the
// caller reads the event with the strict reader, which decides.

#include <memory>
#include <optional>
#include <string_view>

#include "providers/gemini/records.hpp"

namespace tarsk::providers {

class GeminiFastReader {
 public:
  GeminiFastReader();
  ~GeminiFastReader();
  GeminiFastReader(GeminiFastReader&&) noexcept;
  GeminiFastReader& operator=(GeminiFastReader&&) noexcept;

  // `data` is the event's data, trimmed.
  std::optional<GeminiResponse> read(std::string_view data);

 private:
  struct Parser;
  std::unique_ptr<Parser> parser_;
};

}  // namespace tarsk::providers
