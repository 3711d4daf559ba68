#pragma once

// Where a JSON object or array ends, found without reading it: brackets are
// counted outside strings, and each string is passed over to its closing
// quote (sixteen bytes at a time). Nothing else is checked: the value's own
// syntax is for the parser that reads it. It serves the readers that cut a
// large text into its elements and parse each on its own (a ChatGPT
// export's conversations, a Kelivo chats.json's messages). The text may
// come in pieces: a scan that stops short keeps its state, inside a string
// or just after a backslash too, and goes on in the next piece.

#include <cstddef>
#include <string_view>

#include "base/byte_scan.hpp"

namespace tarsk::base::json {

class NestingScan {
 public:
  // Starts a new value; the next byte scanned is its '{' or '['.
  void begin() { *this = NestingScan(); }

  // Takes the bytes of `text` from `at` on: true once the value's last
  // closing bracket is taken (`at` just past it), else false with every
  // byte taken (`at` == text.size()). A byte other than a bracket or a
  // quote outside strings is passed over.
  bool scan(std::string_view text, std::size_t& at) {
    const char* data = text.data();
    const std::size_t size = text.size();
    while (at < size) {
      if (in_string_) {
        if (escaped_) {
          escaped_ = false;
          ++at;
          continue;
        }
        bool non_ascii = false;
        at = find_json_string_stop(text, at, non_ascii);
        if (at == size) break;
        const char c = data[at++];
        if (c == '\\') {
          escaped_ = true;
        } else if (c == '"') {
          in_string_ = false;
        }
        continue;
      }
      const char c = data[at++];
      if (c == '"') {
        in_string_ = true;
      } else if (c == '{' || c == '[') {
        ++depth_;
      } else if ((c == '}' || c == ']') && depth_ > 0 && --depth_ == 0) {
        return true;
      }
    }
    return false;
  }

 private:
  std::size_t depth_ = 0;
  bool in_string_ = false;
  // The last byte taken was a backslash inside a string.
  bool escaped_ = false;
};

}  // namespace tarsk::base::json
