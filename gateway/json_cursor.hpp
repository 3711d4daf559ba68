#pragma once

// A cursor over one JSON text for the gateway's typed readers of client
// messages (the chat-completions body, the realtime client messages): it
// reads tokens in place, checks syntax as it goes, and reports each failure
// with the bytes taken so far, so that the reader can say " at line L
// column C" as the clients' own libraries do. What a reader makes of the
// values (records, paths, its own messages) is the reader's.
//
// Syntax messages: "EOF while parsing a value", "expected value",
// "trailing comma", "expected `,` or `}`", "key must be a string",
// "invalid escape", "number out of range", "recursion limit exceeded", ….
// Arrays and objects nest at most `max_depth` levels (the text counted).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/json/error.hpp"

namespace tarsk::gateway {

class JsonCursor {
 public:
  enum class FailureKind {
    Syntax,  // not well-formed JSON, ends early, too deep, trailing text
    Data,    // well-formed, but not what the reader takes
  };

  JsonCursor(std::string_view text, int max_depth) : s_(text), max_depth_(max_depth) {}
  virtual ~JsonCursor() = default;
  JsonCursor(const JsonCursor&) = delete;
  JsonCursor& operator=(const JsonCursor&) = delete;

  // " at line L column C" for `taken` bytes: the line from 1, the bytes of
  // that line taken.
  std::string position_text(std::size_t taken) const;

 protected:
  // A JSON number as read: its kind decides what typed fields take.
  struct NumberToken {
    enum class Kind { Unsigned, Negative, Float } kind = Kind::Unsigned;
    std::uint64_t unsigned_value = 0;
    std::int64_t negative_value = 0;
    double float_value = 0.0;
  };

  // Told about each failure as it happens (the reader then unwinds with
  // false); `taken` is at most the text's size.
  virtual bool fail(FailureKind kind, std::string_view message, std::size_t taken) = 0;
  bool syntax(std::string_view message, std::size_t taken);
  bool data(const base::json::ReadError& error, std::size_t taken) {
    return fail(FailureKind::Data, error.message, taken);
  }

  // ---- lexing
  void skip_ws();
  int peek() const { return pos_ < s_.size() ? static_cast<unsigned char>(s_[pos_]) : -1; }
  // At '[' or '{': one level deeper, past the bracket.
  bool enter();
  bool literal(std::string_view word);
  // At '"'; the decoded text into `out`.
  bool string(std::string& out);
  // At '-' or a digit.
  bool number(NumberToken& out);
  // Checks the next value's syntax and moves past it.
  bool skip_value();
  // At a member's key (white space skipped): reads it and its ':'.
  bool object_key(std::string& key);
  // After a member: ',' (then another member) or '}' (sets closed_).
  bool object_next();
  // After an element: ',' (then another element) or ']' (sets closed_).
  bool list_next();
  // At '{': `member(key)` for each member, which takes its value; then past
  // the '}'.
  template <typename Member>
  bool object_members(Member&& member) {
    if (!enter()) return false;
    skip_ws();
    if (peek() == '}') {
      ++pos_;
      --depth_;
      return true;
    }
    std::string key;
    for (;;) {
      skip_ws();
      if (!object_key(key) || !member(key) || !object_next()) return false;
      if (std::exchange(closed_, false)) {
        --depth_;
        return true;
      }
    }
  }
  // At '[': `element(index)` for each element, which takes it; then past
  // the ']'.
  template <typename Element>
  bool list_elements(Element&& element) {
    if (!enter()) return false;
    skip_ws();
    if (peek() == ']') {
      ++pos_;
      --depth_;
      return true;
    }
    for (std::size_t i = 0;; ++i) {
      if (!element(i) || !list_next()) return false;
      if (std::exchange(closed_, false)) {
        --depth_;
        return true;
      }
    }
  }
  // The next value as the type messages describe it ("map", "sequence",
  // "null", "boolean `true`", "string \"x\"", "integer `5`", "floating
  // point `1.5`"); a scalar is consumed, a list or object is not (`taken`
  // then stands on its bracket).
  bool describe_next(std::string& found, std::size_t& taken);
  static std::string number_text(const NumberToken& n);
  // "invalid type: {found}, expected {expected}" for the next value.
  bool wrong_type(std::string_view expected);
  // Whether the next value is null (not consumed).
  bool null_next();

  std::string_view s_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  bool closed_ = false;  // the last object_next / list_next met the closing bracket

 private:
  bool hex4(std::uint32_t& out);
  bool digits(std::size_t& at);

  const int max_depth_;
};

}  // namespace tarsk::gateway
