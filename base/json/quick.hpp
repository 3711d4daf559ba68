#pragma once

// What the quick readers of outside JSON share (the events that make up
// nearly all of a streamed reply, the records of a large import). Each
// reads the commonest shapes straight into records with simdjson, and
// gives none whenever it cannot vouch that the strict reader
// (base/json/parse.hpp and the record readers) would read the text the
// same way; the caller then reads it with the strict reader, which
// decides. Include only from source files: simdjson is large.

#include <simdjson.h>
#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/huge_pages.hpp"
#include "base/json/error.hpp"
#include "base/json/pieces.hpp"

namespace tarsk::base::json::quick {

namespace dom = simdjson::dom;

// Deeper nesting always goes to the strict reader, which has its own limit.
inline constexpr std::size_t kMaxQuickDepth = 64;

// Larger events always go to the strict reader (and the buffers stay small).
inline constexpr std::size_t kMaxEventBytes = std::size_t{64} << 10;

// One reusable parser.
class EventParser {
 public:
  EventParser();

  // The event's data (already trimmed) as a JSON object; none for anything
  // else (a byte-order mark, an array, a bare value, text that is not
  // JSON, more than kMaxEventBytes, nesting deeper than 64).
  std::optional<dom::object> object(std::string_view data);
  // The same object as the document's root element.
  std::optional<dom::element> object_element(std::string_view data);

 private:
  dom::parser parser_;
  bool usable_ = false;
};

// Which of `keys` is `key`, byte for byte; N when none. The lengths are
// compared first, so that most keys are told apart without reading them.
template <std::size_t N>
std::size_t key_index(const std::array<std::string_view, N>& keys, std::string_view key) {
  for (std::size_t index = 0; index < N; ++index) {
    if (keys[index].size() == key.size() &&
        std::memcmp(keys[index].data(), key.data(), key.size()) == 0) {
      return index;
    }
  }
  return N;
}

// Reads the members of an object whose keys are in `keys`, in the order
// they are written: `on_member(index of the key, value)` gives false when
// the strict reader has to decide. A known key met twice gives false too
// (the record readers refuse it); other keys are skipped, as they skip them.
// Keys are compared byte for byte, as they compare them.
template <std::size_t N, typename OnMember>
bool read_members(dom::object object, const std::array<std::string_view, N>& keys,
                  OnMember&& on_member) {
  std::array<bool, N> seen{};
  for (const dom::key_value_pair field : object) {
    const std::size_t index = key_index(keys, field.key);
    if (index == N) continue;
    if (std::exchange(seen[index], true) || !on_member(index, field.value)) return false;
  }
  return true;
}

// The same for a value that must be an object.
template <std::size_t N, typename OnMember>
bool read_object_members(dom::element value, const std::array<std::string_view, N>& keys,
                         OnMember&& on_member) {
  dom::object object;
  if (value.get_object().get(object) != simdjson::SUCCESS) return false;
  return read_members(object, keys, std::forward<OnMember>(on_member));
}

// A record as the record reader (read.hpp's `read_record`) reads it, for a
// record with no required member: from an object, whose members are matched
// by exact key, a known key met twice refused and every other member handed
// to `on_unknown(key, value)`; or, when the record has an array form
// (`min_elements` other than kNoArrayForm), from an array of between
// `min_elements` and N values, its fields in declaration order. Each known
// member's value goes to `on_member(index of the key, value)`. False for any
// other value, and whenever a reader gives false.
inline constexpr std::size_t kNoArrayForm = static_cast<std::size_t>(-1);
template <std::size_t N, typename OnMember, typename OnUnknown>
bool read_record(dom::element value, const std::array<std::string_view, N>& keys,
                 std::size_t min_elements, OnMember&& on_member, OnUnknown&& on_unknown) {
  const dom::element_type type = value.type();
  if (type == dom::element_type::OBJECT) {
    std::array<bool, N> seen{};
    const dom::object object = value.get_object().value_unsafe();
    for (const dom::key_value_pair field : object) {
      const std::size_t index = key_index(keys, field.key);
      if (index == N) {
        if (!on_unknown(field.key, field.value)) return false;
      } else if (std::exchange(seen[index], true) || !on_member(index, field.value)) {
        return false;
      }
    }
    return true;
  }
  if (type != dom::element_type::ARRAY || min_elements == kNoArrayForm) return false;
  std::size_t count = 0;
  const dom::array array = value.get_array().value_unsafe();
  for (const dom::element element : array) {
    if (count == N || !on_member(count, element)) return false;
    ++count;
  }
  return count >= min_elements;
}

// The same for a record whose unknown members are skipped.
template <std::size_t N, typename OnMember>
bool read_record(dom::element value, const std::array<std::string_view, N>& keys,
                 std::size_t min_elements, OnMember&& on_member) {
  return read_record(value, keys, min_elements, std::forward<OnMember>(on_member),
                     [](std::string_view, dom::element) { return true; });
}

// The elements of a value that must be an array, each appended to `out` and
// read by `read(value, element)`; false when one gives false. A large list
// (an import's records, mapped on its own) is faulted in at once, as it is
// about to be filled whole, rather than a page at a time.
template <typename T, typename Read>
bool read_array(dom::element value, std::vector<T>& out, Read&& read) {
  dom::array array;
  if (value.get_array().get(array) != simdjson::SUCCESS) return false;
  out.reserve(array.size());
  if (const std::size_t room = (out.capacity() - out.size()) * sizeof(T);
      room >= (std::size_t{1} << 20)) {
    fault_in_for_writing(out.data() + out.size(), room);
  }
  for (const dom::element element : array) {
    if (!read(element, out.emplace_back())) return false;
  }
  return true;
}

// The character a JSON escape of one letter stands for (`escape` is the
// byte after the backslash); 0 for \u and for an escape JSON does not have.
inline char one_letter_escape(char escape) {
  switch (escape) {
    case '"':
    case '\\':
    case '/':
      return escape;
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return 0;
  }
}

// A string as it is, null as none; false for any other kind.
bool optional_string(dom::element value, std::optional<std::string>& out);

// A string; false for any other kind, null included.
bool string(dom::element value, std::string& out);
// true or false; false for any other kind.
bool boolean(dom::element value, bool& out);
// An array of strings, in order; false for anything else.
bool string_list(dom::element value, std::vector<std::string>& out);
// An integer the strict reader takes as a 64-bit signed one (a zero only
// when it cannot have been written "-0"); false for any other value, and
// null as none for the optional form.
bool i64(dom::element value, bool zero_may_be_negative, std::int64_t& out);
bool optional_i64(dom::element value, bool zero_may_be_negative, std::optional<std::int64_t>& out);

// An integer from 0 to `max`; false for any other value. The strict reader
// takes "-0" for a floating-point number, which simdjson reads as the
// integer 0: a zero is taken only when no value of the event (`data`) can be
// "-0".
bool unsigned_integer(dom::element value, std::uint64_t max, std::string_view data,
                      std::uint64_t& out);

// The value as `parse` builds it: every member in the order written,
// repeated keys kept; non-negative integers unsigned, negative ones signed,
// every other number a double. False, with `out` left unspecified, for a
// zero that may have been written "-0" (which `parse` reads as a double):
// `zero_may_be_negative` tells whether the text can hold one
// (may_hold_negative_zero).
bool to_json(dom::element value, bool zero_may_be_negative, Json& out);

// Whether a "-0" stands outside the strings of `data`, where a number
// begins with it (a JSON text; for one that is not, the answer is only
// safe to give to a parser that refuses it). A text inside a string ("[-0.5,
// 1]", "x, -0") does not count. Most texts are told by one plain search for
// "-0" after a ':', ',' or '['.
bool may_hold_negative_zero(std::string_view data);

// Makes `parser` ready for a document of `bytes` bytes (at most
// kMaxQuickDepth deep). Its buffers stay on small pages: a large document's
// tape is fresh memory touched once, which huge pages can make dearer
// rather than cheaper (base/huge_pages.hpp).
simdjson::error_code allocate_for_document(dom::parser& parser, std::size_t bytes);

// Parses a whole document with `parser`. `room` is how many bytes may be
// read from text.data(): with simdjson's padding to spare past the text's
// end the text is read where it lies, else from a padded copy the parser
// makes.
simdjson::simdjson_result<dom::element> parse_document(dom::parser& parser, std::string_view text,
                                                       std::size_t room);

// The values of a document read a value at a time (JsonPieces), each parsed
// on its own where it lies, by one parser grown as larger ones come, up to
// `max_bytes`. The element is valid until the next one.
class PieceParser {
 public:
  explicit PieceParser(std::size_t max_bytes) : max_bytes_(max_bytes) {}

  // The next value of `text`, parsed; none where `text` has none, for one
  // larger than the bound and for one simdjson refuses.
  std::optional<dom::element> next(JsonPieces& text);
  // Whether a zero in the last value may have been written "-0"
  // (may_hold_negative_zero).
  bool zero_may_be_negative() const { return zero_may_be_negative_; }

  // The list of objects that comes next in `text`, each parsed and read
  // into a new record of `out` by `read(element, record)`; false where no
  // such list comes, or a read gives false.
  template <typename T, typename Read>
  bool list(JsonPieces& text, std::vector<T>& out, Read&& read) {
    if (!text.take('[')) return false;
    if (text.take(']')) return true;
    do {
      if (!text.next_is('{')) return false;
      const auto element = next(text);
      if (!element || !read(*element, out.emplace_back())) return false;
    } while (text.take(','));
    return text.take(']');
  }

 private:
  dom::parser parser_;
  std::size_t max_bytes_;
  bool zero_may_be_negative_ = false;
};

}  // namespace tarsk::base::json::quick
