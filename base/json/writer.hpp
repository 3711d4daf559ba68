#pragma once

// Writing JSON as it is produced. Two writers share one interface, so that a
// record's writer is written once (as a template over the writer) and gives
// either form:
//   - JsonTextWriter: the compact text at once, the same bytes `compact`
//     gives for the tree of the same calls, without building the tree;
//   - JsonTextWriter::indented(n): the same bytes as `pretty(tree, n)`, for
//     documents written out for people (exports, metadata) without their
//     tree in memory;
//   - JsonTreeWriter: the `Json` tree, members in the order written.
//
//   template <typename Writer>
//   void write_thing(const Thing& thing, Writer& out) {
//     out.begin_object();
//     out.key("name");
//     out.string(thing.name);
//     out.key("size");
//     out.number_unsigned(thing.size);
//     out.end_object();
//   }
//
// The calls must form one JSON value (a key before each member of an
// object, every begin matched by its end); the writers do not check it. An
// object's keys are taken as distinct: a repeated key is written twice.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarsk::base::json {

using Json = nlohmann::ordered_json;

class JsonTextWriter {
 public:
  JsonTextWriter() = default;
  // Writes into `out`'s storage (cleared first), to reuse its capacity.
  explicit JsonTextWriter(std::string out);
  // A writer of the indented form: each member and element on a line of its
  // own, `indent` spaces per level, ": " after keys, no final newline.
  static JsonTextWriter indented(unsigned indent);

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view key);
  // A key known to need no escaping (printable ASCII other than the quote
  // and the backslash, as the keys a record's writer names in its code):
  // the same text as `key`, without looking at each byte first.
  void plain_key(std::string_view key);

  // Text that is not valid UTF-8 is written with U+FFFD in place of the bad
  // bytes, as `compact` writes it.
  void string(std::string_view text);
  void boolean(bool value);
  void null();
  void number_unsigned(std::uint64_t value);
  void number_integer(std::int64_t value);
  // The library's shortest form that reads back as the same double ("0.7",
  // "14.0"); a value that is not finite is written as null.
  void number_float(double value);
  // A whole value, written as `compact` writes it.
  void value(const Json& value);

  // The text so far (the whole value once it is complete).
  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }
  // Drops the text written so far, keeping its storage; the calls that
  // follow continue the same value. For a long value written out in pieces.
  void clear_text() { out_.clear(); }

 private:
  void separate();
  void new_line();
  // A container value of `value()` in the indented form.
  void write_tree(const Json& value);

  std::string out_;
  bool need_comma_ = false;
  bool after_key_ = false;
  unsigned indent_ = 0;  // 0: compact
  unsigned depth_ = 0;   // containers open (kept in the indented form only)
};

class JsonTreeWriter {
 public:
  JsonTreeWriter();
  ~JsonTreeWriter();
  JsonTreeWriter(const JsonTreeWriter&) = delete;
  JsonTreeWriter& operator=(const JsonTreeWriter&) = delete;

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view key);
  void plain_key(std::string_view key) { this->key(key); }

  void string(std::string_view text);
  void boolean(bool value);
  void null();
  void number_unsigned(std::uint64_t value);
  void number_integer(std::int64_t value);
  void number_float(double value);
  void value(const Json& value);

  // The value written (null when nothing was).
  Json take();

 private:
  // Adds `value` where the next value goes; the place it was put.
  Json& add(Json&& value);

  std::unique_ptr<Json> root_;
  std::vector<Json*> open_;  // the objects and arrays not yet ended
  std::string key_;
};

// The text, or null when there is none, through either writer.
template <typename Writer>
void write_string_or_null(Writer& out, const std::optional<std::string>& text) {
  if (text) {
    out.string(*text);
  } else {
    out.null();
  }
}

}  // namespace tarsk::base::json
