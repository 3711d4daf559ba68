/*
 * Walks one JSON text from front to back, with pos_ as the shared place that the token readers
 * move on and depth_ counting the open brackets. A typed reader looks at the next byte, calls the
 * matching token reader, and lets object_members and list_elements run the separators through
 * object_key, object_next and list_next. A broken token goes through syntax to the reader's fail,
 * and false then travels up the whole call chain. After a failure pos_ and depth_ stay where they
 * were, so the cursor is not meant to go on.
 */
#include "gateway/json_cursor.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>
#include <limits>

#include "base/json/text.hpp"
#include "base/unicode.hpp"

namespace tarsk::gateway {

std::string JsonCursor::position_text(std::size_t taken) const {
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < taken && i < s_.size(); ++i) {
    if (s_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return fmt::format(" at line {} column {}", line, taken - std::min(taken, line_start));
}

// The clamp lets callers pass pos_ + 1 for "including the offending byte" without checking for the
// end of the text.
bool JsonCursor::syntax(std::string_view message, std::size_t taken) {
  return fail(FailureKind::Syntax, message, std::min(taken, s_.size()));
}

void JsonCursor::skip_ws() {
  while (pos_ < s_.size()) {
    char c = s_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
    ++pos_;
  }
}

bool JsonCursor::enter() {
  // The outermost bracket is level 1: with max_depth_ 2, "[[[" fails at its third bracket with 3
  // bytes taken. This bound also limits the recursion of skip_value.
  if (++depth_ > max_depth_) return syntax("recursion limit exceeded", pos_ + 1);
  ++pos_;
  return true;
}

// Does not look at what follows the word: in "nullx" the x is left for the caller's next step to
// refuse.
bool JsonCursor::literal(std::string_view word) {
  for (char expected : word) {
    if (pos_ >= s_.size()) return syntax("EOF while parsing a value", s_.size());
    if (s_[pos_] != expected) return syntax("expected ident", pos_ + 1);
    ++pos_;
  }
  return true;
}

bool JsonCursor::hex4(std::uint32_t& out) {
  out = 0;
  for (int i = 0; i < 4; ++i) {
    if (pos_ >= s_.size()) return syntax("EOF while parsing a string", s_.size());
    char c = s_[pos_++];
    std::uint32_t digit;
    if (c >= '0' && c <= '9')
      digit = static_cast<std::uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f')
      digit = static_cast<std::uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      digit = static_cast<std::uint32_t>(c - 'A' + 10);
    else
      return syntax("invalid escape", pos_);
    out = out * 16 + digit;
  }
  return true;
}

// Copies stretches without escapes in one go and decodes escapes one by one. On failure `out` may
// hold the part decoded so far.
bool JsonCursor::string(std::string& out) {
  out.clear();
  ++pos_;
  for (;;) {
    std::size_t run = pos_;
    while (run < s_.size()) {
      // Unsigned, because bytes from 0x80 up would be negative in a signed char and pass for
      // control characters.
      unsigned char c = static_cast<unsigned char>(s_[run]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++run;
    }
    if (run > pos_) {
      std::string_view plain = s_.substr(pos_, run - pos_);
      // Checking each run alone is enough: a run ends only at an ASCII byte or the end of the
      // text, so no valid multi-byte sequence is split between two runs.
      auto valid = base::unicode::validate_utf8(plain);
      if (!valid) return syntax("invalid unicode code point", pos_ + valid.error().index + 1);
      out.append(plain);
      pos_ = run;
    }
    if (pos_ >= s_.size()) return syntax("EOF while parsing a string", s_.size());
    char c = s_[pos_++];
    if (c == '"') return true;
    if (c != '\\') {
      return syntax("control character (\\u0000-\\u001F) found while parsing a string", pos_);
    }
    if (pos_ >= s_.size()) return syntax("EOF while parsing a string", s_.size());
    char e = s_[pos_++];
    switch (e) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        std::uint32_t unit;
        if (!hex4(unit)) return false;
        // The low half of a surrogate pair may not come first; neither half alone has a UTF-8
        // form.
        if (unit >= 0xDC00 && unit <= 0xDFFF) {
          return syntax("lone leading surrogate in hex escape", pos_);
        }
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          if (pos_ + 1 >= s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u') {
            return syntax("unexpected end of hex escape", std::min(pos_ + 1, s_.size()));
          }
          pos_ += 2;
          std::uint32_t low;
          if (!hex4(low)) return false;
          if (low < 0xDC00 || low > 0xDFFF) {
            return syntax("lone leading surrogate in hex escape", pos_);
          }
          unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        }
        base::unicode::append_utf8(out, static_cast<char32_t>(unit));
        break;
      }
      default:
        return syntax("invalid escape", pos_);
    }
  }
}

// Takes one or more digits, so "1.", "1e+" and "-" are refused. It moves the caller's `at`; pos_
// stays at the number's start until the whole number has been accepted.
bool JsonCursor::digits(std::size_t& at) {
  if (at >= s_.size() || s_[at] < '0' || s_[at] > '9') {
    return syntax(at >= s_.size() ? "EOF while parsing a value" : "invalid number", at + 1);
  }
  while (at < s_.size() && s_[at] >= '0' && s_[at] <= '9') ++at;
  return true;
}

bool JsonCursor::number(NumberToken& out) {
  std::size_t start = pos_;
  std::size_t at = pos_;
  // Reads without a bounds check: the caller must have seen '-' or a digit here.
  bool negative = s_[at] == '-';
  if (negative) ++at;
  if (at < s_.size() && s_[at] == '0') {
    ++at;
    // A leading zero stands alone: "0" and "0.5" pass, "01" does not.
    if (at < s_.size() && s_[at] >= '0' && s_[at] <= '9') return syntax("invalid number", at + 1);
  } else if (!digits(at)) {
    return false;
  }
  bool is_float = false;
  if (at < s_.size() && s_[at] == '.') {
    is_float = true;
    ++at;
    if (!digits(at)) return false;
  }
  if (at < s_.size() && (s_[at] == 'e' || s_[at] == 'E')) {
    is_float = true;
    ++at;
    if (at < s_.size() && (s_[at] == '+' || s_[at] == '-')) ++at;
    if (!digits(at)) return false;
  }
  pos_ = at;
  std::string_view text = s_.substr(start, at - start);
  if (!is_float) {
    std::string_view magnitude = negative ? text.substr(1) : text;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(magnitude.data(), magnitude.data() + magnitude.size(), value);
    if (ec == std::errc()) {
      if (!negative) {
        out.kind = NumberToken::Kind::Unsigned;
        out.unsigned_value = value;
        return true;
      }
      // The magnitude may reach 2^63, one more than the largest int64, since the smallest int64 is
      // -2^63. Anything beyond falls through to the floating-point path.
      if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
        out.kind = NumberToken::Kind::Negative;
        // Negated while unsigned, where wrapping is defined; negating 2^63 as a signed value would
        // overflow. "-0" ends up as Negative with value 0.
        out.negative_value = static_cast<std::int64_t>(0 - value);
        return true;
      }
    }
  }
  // A fraction, an exponent, or an integer too large for 64 bits.
  std::string copy(text);
  char* end = nullptr;
  double value = std::strtod(copy.c_str(), &end);
  // "1e999" is refused here, while a number too small for a double is accepted as strtod rounds
  // it. pos_ is already past the number, so the position counts all of it.
  if (value == std::numeric_limits<double>::infinity() ||
      value == -std::numeric_limits<double>::infinity()) {
    return syntax("number out of range", pos_);
  }
  out.kind = NumberToken::Kind::Float;
  out.float_value = value;
  return true;
}

// Runs the same readers as a wanted value, so a skipped one still fails on a bad escape, invalid
// UTF-8, a number out of range or too deep nesting.
bool JsonCursor::skip_value() {
  skip_ws();
  int c = peek();
  switch (c) {
    case -1:
      return syntax("EOF while parsing a value", s_.size());
    case '"': {
      std::string scratch;
      return string(scratch);
    }
    case 'n':
      return literal("null");
    case 't':
      return literal("true");
    case 'f':
      return literal("false");
    case '{':
      return object_members([this](const std::string&) { return skip_value(); });
    case '[':
      return list_elements([this](std::size_t) { return skip_value(); });
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        NumberToken scratch;
        return number(scratch);
      }
      return syntax("expected value", pos_ + 1);
  }
}

// Does not skip white space before the key. Repeated names are not noticed here; each reaches the
// member callback.
bool JsonCursor::object_key(std::string& key) {
  int c = peek();
  if (c == -1) return syntax("EOF while parsing an object", s_.size());
  if (c != '"') return syntax("key must be a string", pos_ + 1);
  if (!string(key)) return false;
  skip_ws();
  c = peek();
  if (c == -1) return syntax("EOF while parsing an object", s_.size());
  if (c != ':') return syntax("expected `:`", pos_ + 1);
  ++pos_;
  return true;
}

// True means either "another member follows" or "the object ended"; closed_ tells which, and
// object_members resets it at once so that an enclosing list or object does not take it for its
// own end.
bool JsonCursor::object_next() {
  skip_ws();
  int c = peek();
  if (c == ',') {
    ++pos_;
    skip_ws();
    if (peek() == '}') return syntax("trailing comma", pos_ + 1);
    return true;
  }
  if (c == '}') {
    ++pos_;
    closed_ = true;
    return true;
  }
  if (c == -1) return syntax("EOF while parsing an object", s_.size());
  return syntax("expected `,` or `}`", pos_ + 1);
}

bool JsonCursor::list_next() {
  skip_ws();
  int c = peek();
  if (c == ',') {
    ++pos_;
    // list_elements does not skip white space between elements, so this leaves the cursor right on
    // the next value.
    skip_ws();
    // For "[1,]" the bracket at index 3 is counted as taken, giving column 4.
    if (peek() == ']') return syntax("trailing comma", pos_ + 1);
    return true;
  }
  if (c == ']') {
    ++pos_;
    closed_ = true;
    return true;
  }
  if (c == -1) return syntax("EOF while parsing a list", s_.size());
  return syntax("expected `,` or `]`", pos_ + 1);
}

// A scalar is read in full, so a syntax error inside it is reported in place of a type error.
bool JsonCursor::describe_next(std::string& found, std::size_t& taken) {
  skip_ws();
  int c = peek();
  switch (c) {
    case -1:
      return syntax("EOF while parsing a value", s_.size());
    case '{':
      found = "map";
      taken = pos_ + 1;
      return true;
    case '[':
      found = "sequence";
      taken = pos_ + 1;
      return true;
    case 'n':
      if (!literal("null")) return false;
      found = "null";
      break;
    case 't':
      if (!literal("true")) return false;
      found = "boolean `true`";
      break;
    case 'f':
      if (!literal("false")) return false;
      found = "boolean `false`";
      break;
    case '"': {
      std::string text;
      if (!string(text)) return false;
      found = "string " + base::json::quote_text(text);
      break;
    }
    default: {
      if (c != '-' && (c < '0' || c > '9')) return syntax("expected value", pos_ + 1);
      NumberToken n;
      if (!number(n)) return false;
      found = number_text(n);
      break;
    }
  }
  taken = pos_;
  return true;
}

std::string JsonCursor::number_text(const NumberToken& n) {
  switch (n.kind) {
    case NumberToken::Kind::Unsigned:
      return fmt::format("integer `{}`", n.unsigned_value);
    case NumberToken::Kind::Negative:
      return fmt::format("integer `{}`", n.negative_value);
    case NumberToken::Kind::Float:
      return fmt::format("floating point `{}`", base::json::float_text(n.float_value));
  }
  return {};
}

bool JsonCursor::wrong_type(std::string_view expected) {
  std::string found;
  std::size_t taken = 0;
  // The syntax failure has already been reported, so a second message is not added.
  if (!describe_next(found, taken)) return false;
  return data(base::json::invalid_type_found(found, expected), taken);
}

bool JsonCursor::null_next() {
  skip_ws();
  // No other JSON value starts with 'n', so one byte decides. "nope" also gives true, and the
  // mistake shows when the caller reads the literal. False here is an answer, not a reported
  // failure.
  if (peek() != 'n') return false;
  return true;
}

}  // namespace tarsk::gateway
