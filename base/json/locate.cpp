/*
 * Finds the place in a JSON text that a failed read was about. A trace registers itself in a
 * thread-local pointer, and readers add the ordinals of the elements an error passes out of.
 * Afterwards the text is walked again from the outside in along those ordinals, and the byte
 * offset reached is turned into a line and column.
 */
#include "base/json/locate.hpp"

#include <fmt/format.h>

namespace tarsk::base::json {

namespace {

thread_local ReadTrace* active_read_trace = nullptr;

// A walk over a text the parser accepted: it skips without checking.
class TextWalk {
 public:
  explicit TextWalk(std::string_view text) : text_(text) {}

  std::size_t pos = 0;

  bool at(char c) const { return pos < text_.size() && text_[pos] == c; }
  void space() {
    while (pos < text_.size() &&
           (text_[pos] == ' ' || text_[pos] == '\t' || text_[pos] == '\n' || text_[pos] == '\r'))
      ++pos;
  }
  // Starts on the opening quote and ends past the closing one. A backslash takes the next byte
  // with it, so an escaped quote does not end the string.
  void string() {
    ++pos;
    while (pos < text_.size() && text_[pos] != '"') pos += text_[pos] == '\\' ? 2 : 1;
    ++pos;
  }
  // Expects `pos` on the value's first byte. Inside a container, commas, colons and scalars are
  // passed byte by byte until the depth is back at zero.
  void value() {
    std::size_t depth = 0;
    do {
      if (pos >= text_.size()) return;
      const char c = text_[pos];
      if (c == '"') {
        string();
      } else if (c == '{' || c == '[') {
        ++depth;
        ++pos;
      } else if (c == '}' || c == ']') {
        --depth;
        ++pos;
      } else {
        ++pos;
        // A scalar outside containers ends where its token does.
        if (depth == 0) {
          while (pos < text_.size() && text_[pos] != ',' && text_[pos] != '}' &&
                 text_[pos] != ']' && text_[pos] != ' ' && text_[pos] != '\t' &&
                 text_[pos] != '\n' && text_[pos] != '\r')
            ++pos;
        }
      }
    } while (depth > 0);
  }
  // From the opening bracket to element or member `ordinal`: at its value,
  // or (`key`) just past its key. False when there is none.
  bool enter(std::size_t ordinal, bool key) {
    const bool object = at('{');
    if (!object && !at('[')) return false;
    ++pos;
    for (std::size_t i = 0;; ++i) {
      space();
      if (at('}') || at(']')) return false;
      if (object) {
        string();
        if (i == ordinal && key) return true;
        space();
        ++pos;  // ':'
        space();
      }
      if (i == ordinal) return true;
      value();
      space();
      if (at(',')) ++pos;
    }
  }

 private:
  std::string_view text_;
};

}  // namespace

// Traces nest: the newest is active and the one before returns when it is destroyed, so they must
// end in reverse order on their own thread.
ReadTrace::ReadTrace() : outer_(active_read_trace) { active_read_trace = this; }

ReadTrace::~ReadTrace() { active_read_trace = outer_; }

ReadTrace* ReadTrace::active() { return active_read_trace; }

void ReadTrace::passed_through(std::size_t ordinal, bool key) {
  // The innermost reader reports first, so only that first call decides whether the error is about
  // a key.
  if (steps_.empty()) key_ = key;
  steps_.push_back(ordinal);
}

std::size_t ReadTrace::offset_in(std::string_view text) const {
  TextWalk walk(text);
  // A byte order mark is stepped over but still counts in the offset.
  if (text.starts_with("\xEF\xBB\xBF")) walk.pos = 3;
  walk.space();
  // Steps are stored innermost first, so they are followed from the back; index 0 is the
  // innermost.
  for (std::size_t i = steps_.size(); i-- > 0;) {
    if (!walk.enter(steps_[i], i == 0 && key_)) return walk.pos;
  }
  if (!(key_ && !steps_.empty())) walk.value();
  // In {"a": 300} with step 0, the walk enters at 6 and ends at 9, giving offset 8, the last
  // digit.
  return walk.pos > 0 ? walk.pos - 1 : 0;
}

std::string ReadTrace::position_in(std::string_view text) const {
  return line_column_text(text, offset_in(text));
}

std::string line_column_text(std::string_view text, std::size_t offset) {
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    // A newline at `offset` itself still belongs to the line it ends.
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return fmt::format(" at line {} column {}", line, offset - line_start + 1);
}

}  // namespace tarsk::base::json
