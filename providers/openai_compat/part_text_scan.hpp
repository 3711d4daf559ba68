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
#include <vector>

#include "base/json/scan.hpp"

namespace tarsk::providers {

class PartTextScanner {
 public:
  // A string value met in the parts: where it stands in the event's text
  // (quotes included), whether its text is not empty, and where its text
  // stands in the text of the parts (npos when it gives none: it lies in a
  // member the rule passes over, or was given up for a better member).
  struct String {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool filled = false;
    std::size_t at = std::string::npos;
    std::size_t length = 0;
  };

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
  // With `strings`, each string value met is listed there, in the order
  // written, its place in `out` as it stands at the end.
  bool append(std::size_t depth, std::string& out, std::vector<String>* strings = nullptr) {
    strings_ = strings;
    return value(depth, out);
  }

 private:
  static constexpr std::array<std::string_view, 7> kKeys = {
      "text", "content", "delta", "parts", "part", "value", "output_text"};

  bool value(std::size_t depth, std::string& out) {
    switch (scan_.next()) {
      case '"': {
        const std::size_t begin = scan_.position();
        if (!scan_.string(&piece_)) return false;
        if (strings_ != nullptr)
          strings_->push_back(
              {begin, scan_.position(), !piece_.empty(), out.size(), piece_.size()});
        out += piece_;
        return true;
      }
      case '[':
        return scan_.array(depth, [&](std::size_t inner) { return value(inner, out); });
      case '{':
        return object(depth, out);
      default:
        return scan_.skip_value(depth);
    }
  }

  // A value whose text the rule does not take, checked and passed over, its
  // strings listed when they are.
  bool skip(std::size_t depth) {
    if (strings_ == nullptr) return scan_.skip_value(depth);
    switch (scan_.next()) {
      case '"': {
        const std::size_t begin = scan_.position();
        if (!scan_.string(nullptr)) return false;
        // Any escape gives a character: the text is empty exactly when
        // nothing stands between the quotes.
        strings_->push_back({begin, scan_.position(), scan_.position() - begin > 2});
        return true;
      }
      case '[':
        return scan_.array(depth, [&](std::size_t inner) { return skip(inner); });
      case '{':
        return scan_.object(depth,
                            [&](std::string_view, std::size_t inner) { return skip(inner); });
      default:
        return scan_.skip_value(depth);
    }
  }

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
        return skip(inner);
      }
      met |= std::uint32_t{1} << key;
      const std::size_t at = out.size();
      if (!value(inner, out)) return false;
      if (out.size() == at) return true;  // no text: a later key may give one
      out.erase(start, at - start);
      if (strings_ != nullptr) {
        for (String& s : *strings_) {
          if (s.at == std::string::npos || s.at < start) continue;
          s.at = s.at < at ? std::string::npos : s.at - (at - start);
        }
      }
      best = key;
      return true;
    });
  }

  base::json::Scanner& scan_;
  std::string piece_;  // a string's text, read before it is appended
  std::vector<String>* strings_ = nullptr;
};

}  // namespace tarsk::providers
