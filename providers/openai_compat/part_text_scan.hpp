#pragma once

// The text-value rule's reading of a list of content parts (or of any other
// value) straight from the event's text, for the stream readers that read
// an event in one pass (stream_fast_reader.cpp, stream_strict_reader.cpp):
// what append_part_text gives for the value base::json::parse builds,
// with no value built. Include only from source files, as base/json/scan.hpp.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json/scan.hpp"

namespace tarsk::providers {

class PartTextScanner {
 public:
  explicit PartTextScanner(base::json::Scanner& scan) : scan_(scan) {}

  // Appends to `out` the text of the value at the next token, inside
  // `depth` containers, as append_part_text takes it: a string as it is, an
  // array element by element, an object through the first of its members
  // "text", "content", "delta", "parts", "part", "value", "output_text"
  // whose value gives at least one character (of a key written twice, the
  // first member, which the built value's look-up finds), anything else
  // nothing. Every byte passed over is checked as the scanner checks it;
  // false (with `out` holding some of the text) where the scanner refuses
  // or cannot vouch for the text, which is then the built value's to read.
  bool append(std::size_t depth, std::string& out) {
    switch (scan_.next()) {
      case '"':
        if (!scan_.string(&piece_)) return false;
        out += piece_;
        return true;
      case '[':
        return scan_.array(depth, [&](std::size_t inner) { return append(inner, out); });
      case '{':
        return object(depth, out);
      default:
        return scan_.skip_value(depth);
    }
  }

 private:
  static constexpr std::array<std::string_view, 7> kKeys = {
      "text", "content", "delta", "parts", "part", "value", "output_text"};

  // The members are met in the order written, not in the keys' order: the
  // text of the best key met so far stands at the end of `out`, and a
  // better one that gives text takes its place.
  bool object(std::size_t depth, std::string& out) {
    const std::size_t start = out.size();
    std::size_t best = kKeys.size();  // whose text stands from `start` on
    std::uint32_t met = 0;
    return scan_.object(depth, [&](std::string_view name, std::size_t inner) {
      const std::size_t key = base::json::scanned_key_index(kKeys, name);
      if (key >= best || ((met >> key) & 1u) != 0) {
        if (key < kKeys.size()) met |= std::uint32_t{1} << key;
        return scan_.skip_value(inner);
      }
      met |= std::uint32_t{1} << key;
      const std::size_t at = out.size();
      if (!append(inner, out)) return false;
      if (out.size() == at) return true;  // no text: a later key may give one
      out.erase(start, at - start);
      best = key;
      return true;
    });
  }

  base::json::Scanner& scan_;
  std::string piece_;  // a string's text, read before it is appended
};

}  // namespace tarsk::providers
