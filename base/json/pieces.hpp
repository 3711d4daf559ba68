#pragma once

// A large JSON text read a value at a time where its bytes lie, for the
// readers that cut a document into its elements and parse each on its own
// (a Cherry Studio data.json's tables, a Kelivo chats.json's lists): from
// bytes held whole, or from a stream in pieces, holding only the value being
// read (and the piece it ends in). It checks the punctuation between values
// and finds where each value ends (NestingScan); a value's own syntax is for
// the parser its caller hands it to. Anything else it meets (an escape in a
// key, a value larger than its bound, a text that ends too soon, a source
// that fails) stops it: it answers false or none, and the caller leaves the
// text to a reader that decides.
//
//   JsonPieces text(source, 64 << 20);
//   if (!text.take('{')) ...;
//   std::string key;
//   while (text.key(key)) { auto value = text.value(); ...; if (!text.take(',')) break; }

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/nesting_scan.hpp"
#include "base/json/parse.hpp"

namespace tarsk::base::json {

class JsonPieces {
 public:
  // Past every value's text at least this many bytes are readable (what
  // simdjson reads past a text it parses where it lies).
  static constexpr std::size_t kPadding = 64;

  // Over bytes held whole: `room` bytes may be read from bytes.data() (a
  // string's capacity; a value too near the end is copied). No value may
  // hold more than `max_value` bytes.
  JsonPieces(std::string_view bytes, std::size_t room, std::size_t max_value);
  // Over the text `source` gives, read `piece` bytes at a time.
  JsonPieces(const TextSource& source, std::size_t max_value, std::size_t piece = 256 * 1024);

  JsonPieces(const JsonPieces&) = delete;
  JsonPieces& operator=(const JsonPieces&) = delete;

  // Takes `c` after white space; false, nothing taken but the white space,
  // when another byte (or the end) stands there.
  bool take(char c);
  // Whether the next byte after white space is `c`, taking nothing else.
  bool next_is(char c);
  // A member's key of printable ASCII bytes without a backslash, after
  // white space, and the colon after it.
  bool key(std::string& out);
  // The next value after white space, whole: its text, valid until the next
  // call, with kPadding readable bytes past it. None at the end of the text,
  // for a value that does not end or holds more than the bound.
  std::optional<std::string_view> value();
  // Only white space remains, and then the text ends.
  bool at_end();

 private:
  const char* data() const { return source_ ? text_.data() : whole_.data(); }
  std::size_t size() const { return source_ ? text_.size() : whole_.size(); }
  // Whether a byte stands at `at_`, reading the next piece when needed;
  // `keep` is where the value being read begins (kept with what follows).
  bool more(std::size_t& keep);
  bool more() {
    std::size_t keep = at_;
    return more(keep);
  }
  void white_space();
  // Scans the value from `begin` (its first byte at at_) to its end.
  bool scan_value(std::size_t& begin);

  std::string_view whole_;
  std::size_t room_ = 0;
  const TextSource* source_ = nullptr;
  std::size_t piece_ = 0;
  std::size_t max_value_ = 0;
  std::string text_;
  std::string padded_;
  std::size_t at_ = 0;
  bool ended_ = false;
};

}  // namespace tarsk::base::json
