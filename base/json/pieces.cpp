/*
 * Moves one cursor, at_, forward over a JSON text and hands out its values unparsed. Each step
 * asks more() for a byte; with a source this may read another piece and drop what lies before the
 * value being read, so at_ and the value's begin are offsets that shift together. A refusal does
 * not put the cursor back: key() and value() may stop midway. The text value() returns points into
 * the buffer, which the next call may move.
 */
#include "base/json/pieces.hpp"

#include <algorithm>
#include <cstring>
#include <span>
#include <utility>

#include "base/byte_scan.hpp"

namespace tarsk::base::json {

namespace {

bool is_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_delimiter(char c) { return c == ',' || c == '}' || c == ']' || is_white_space(c); }

}  // namespace

JsonPieces::JsonPieces(std::string_view bytes, std::size_t room, std::size_t max_value)
    : whole_(bytes), room_(std::max(room, bytes.size())), max_value_(max_value) {}

JsonPieces::JsonPieces(const TextSource& source, std::size_t max_value, std::size_t piece)
    : source_(&source), piece_(piece), max_value_(max_value) {}

bool JsonPieces::more(std::size_t& keep) {
  if (at_ < size()) return true;
  if (source_ == nullptr || ended_) return false;
  // What lies before the value being read goes; the value stays.
  if (keep > 0) {
    text_.erase(0, keep);
    at_ -= keep;
    keep = 0;
  }
  // After the drop the buffer starts at the value being read, so this keeps it to at most
  // max_value_ plus one piece.
  if (text_.size() > max_value_) return false;
  const std::size_t had = text_.size();
  text_.reserve(had + piece_ + kPadding);
  text_.resize(had + piece_);
  const std::size_t got = (*source_)(std::span<char>(text_.data() + had, piece_));
  text_.resize(had + got);
  if (got == 0) ended_ = true;
  return got > 0;
}

void JsonPieces::white_space() {
  while (more() && is_white_space(data()[at_])) ++at_;
}

bool JsonPieces::take(char c) {
  white_space();
  if (!more() || data()[at_] != c) return false;
  ++at_;
  return true;
}

bool JsonPieces::next_is(char c) {
  white_space();
  return more() && data()[at_] == c;
}

bool JsonPieces::key(std::string& out) {
  if (!take('"')) return false;
  out.clear();
  for (;;) {
    if (!more()) return false;
    // The key is gathered byte by byte because more() may drop the bytes already passed when the
    // key spans two pieces.
    const char c = data()[at_++];
    if (c == '"') break;
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7F || c == '\\') return false;
    out += c;
  }
  return take(':');
}

bool JsonPieces::scan_value(std::size_t& begin) {
  const char first = data()[at_];
  if (first == '{' || first == '[') {
    // One scan serves the whole value, going on from at_ after each new piece rather than starting
    // again at begin.
    NestingScan scan;
    for (;;) {
      if (scan.scan(std::string_view(data(), size()), at_)) return true;
      if (at_ - begin > max_value_ || !more(begin)) return false;
    }
  }
  if (first == '"') {
    ++at_;
    bool escaped = false;
    for (;;) {
      while (at_ < size()) {
        // The flag outlives a piece: with a backslash as a piece's last byte and a quote first in
        // the next, that quote is skipped and does not end the string.
        if (std::exchange(escaped, false)) {
          ++at_;
          continue;
        }
        bool non_ascii = false;
        at_ = find_json_string_stop(std::string_view(data(), size()), at_, non_ascii);
        if (at_ == size()) break;
        const char c = data()[at_++];
        if (c == '\\') {
          escaped = true;
        } else if (c == '"') {
          return true;
        }
      }
      if (at_ - begin > max_value_ || !more(begin)) return false;
    }
  }
  // A number or a literal: up to the next delimiter or the end of the text.
  for (;;) {
    while (at_ < size() && !is_delimiter(data()[at_])) ++at_;
    if (at_ < size()) break;
    // Running out of text ends a number, so "12" at the very end is a value; one over the bound is
    // refused by value().
    if (at_ - begin > max_value_ || !more(begin)) break;
  }
  return at_ > begin;
}

std::optional<std::string_view> JsonPieces::value() {
  white_space();
  if (!more()) return std::nullopt;
  std::size_t begin = at_;
  if (!scan_value(begin) || at_ - begin > max_value_) return std::nullopt;
  const std::size_t length = at_ - begin;
  const char* text = data() + begin;
  if (source_ != nullptr) {
    // The stream's buffer keeps its room past the bytes it holds.
    if (text_.capacity() - at_ < kPadding) {
      text_.reserve(text_.size() + kPadding);
      text = text_.data() + begin;
    }
  } else if (room_ - at_ < kPadding) {
    // Room is reserved first so that the padding lies in the same allocation. For {"a": [1]} with
    // a room of 10, at_ is 9 after the value, and the one byte left is too few.
    padded_.reserve(length + kPadding);
    padded_.assign(text, length);
    text = padded_.data();
  }
  return std::string_view(text, length);
}

bool JsonPieces::at_end() {
  white_space();
  return !more();
}

}  // namespace tarsk::base::json
