#pragma once

// A JSON text read token by token in one pass, for the readers that take an
// outside text straight into their records without building a value first
// (the stream readers' quick and strict readings). Every reading function
// checks what it passes over as `parse` checks it (the grammar, UTF-8,
// escapes and surrogates, control characters, numbers, nesting) and gives
// false where `parse` would refuse the text or where the scanner cannot
// vouch for `parse`'s reading (a number whose double might be infinite);
// the caller then leaves the text to `parse`, which decides. Include only
// from source files: the UTF-8 check is simdjson's.

#include <simdjson.h>
#include <nlohmann/json_fwd.hpp>

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/byte_scan.hpp"
#include "base/json/error.hpp"
#include "base/json/quick.hpp"

// The scanner's steps run several times for each token of an event: they
// are made part of their callers.
#define TARSK_SCAN_INLINE [[gnu::always_inline]] inline

namespace tarsk::base::json {

// Keys are short: compared a word at a time, without a call (the last
// word of each text may overlap the one before it; no load leaves the
// texts).
TARSK_SCAN_INLINE bool same_key(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  const char* const x = a.data();
  const char* const y = b.data();
  const auto word8 = [](const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
  };
  const auto word4 = [](const char* p) {
    std::uint32_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
  };
  if (n >= 8) {
    for (std::size_t i = 0; i + 8 < n; i += 8) {
      if (word8(x + i) != word8(y + i)) return false;
    }
    return word8(x + n - 8) == word8(y + n - 8);
  }
  if (n >= 4) return word4(x) == word4(y) && word4(x + n - 4) == word4(y + n - 4);
  if (n == 0) return true;
  return x[0] == y[0] && x[n / 2] == y[n / 2] && x[n - 1] == y[n - 1];
}

// Which of `keys` is `name`, byte for byte; N when none. The tests are
// unrolled: with the keys constant, each is a compare of the length and of
// a word or two with constants, and a name of no key's length costs a
// compare a key.
template <std::size_t N, std::size_t... I>
TARSK_SCAN_INLINE std::size_t scanned_key_index(const std::array<std::string_view, N>& keys,
                                                std::string_view name, std::index_sequence<I...>) {
  std::size_t index = N;
  (void)((same_key(keys[I], name) ? (index = I, true) : false) || ...);
  return index;
}

template <std::size_t N>
TARSK_SCAN_INLINE std::size_t scanned_key_index(const std::array<std::string_view, N>& keys,
                                                std::string_view name) {
  return scanned_key_index(keys, name, std::make_index_sequence<N>{});
}

// A member's key as compact JSON writes it, `"key":`, for telling a
// member of a record's usual order from one look at its bytes (one or two
// 16-byte compares). The bytes stand from offset 16 of a zeroed buffer, so
// that a look near the end of a text can take them shifted.
struct KeyBytes {
  static constexpr std::size_t kMaxSize = 32;  // keys of up to 29 bytes
  std::array<char, 64> padded{};
  std::size_t size = 0;

  constexpr KeyBytes() = default;

  consteval explicit KeyBytes(std::string_view key) : size(key.size() + 3) {
    // Only keys that need no escape: the bytes are then the key's one spelling
    // without escapes, and reading them is reading the key.
    if (size > kMaxSize) throw "key too long";
    padded[16] = '"';
    for (std::size_t i = 0; i < key.size(); ++i) {
      const char c = key[i];
      if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20 ||
          static_cast<unsigned char>(c) >= 0x80)
        throw "key needs an escape or is not ASCII";
      padded[17 + i] = c;
    }
    padded[17 + key.size()] = '"';
    padded[18 + key.size()] = ':';
  }

  TARSK_SCAN_INLINE constexpr std::string_view name() const {
    return {padded.data() + 17, size - 3};
  }
};

class Scanner {
 public:
  // `max_depth`: how deeply arrays and objects may nest (the outermost
  // value counts as one).
  Scanner(std::string_view text, std::size_t max_depth)
      : text_(text), at_(text.data()), end_(text.data() + text.size()), max_depth_(max_depth) {}

  TARSK_SCAN_INLINE void skip_space() {
    // Compact JSON, as services write it, has none. Each step works on a
    // local copy of the cursor, stored back once.
    const char* at = at_;
    if (at != end_ && static_cast<unsigned char>(*at) > ' ') return;
    while (at < end_ && static_cast<unsigned char>(*at) <= ' ') {
      const char c = *at;
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++at;
    }
    at_ = at;
  }

  // The next byte after white space, NUL at the end (no token starts with
  // one).
  TARSK_SCAN_INLINE char next() {
    skip_space();
    return at_ < end_ ? *at_ : '\0';
  }

  TARSK_SCAN_INLINE bool take(char c) {
    if (next() != c) return false;
    ++at_;
    return true;
  }

  TARSK_SCAN_INLINE bool at_end() {
    skip_space();
    return at_ == end_;
  }

  std::size_t position() const { return static_cast<std::size_t>(at_ - text_.data()); }
  void seek(std::size_t at) { at_ = text_.data() + at; }
  std::string_view text() const { return text_; }

  // A string at the next token, decoded into `out` (or only checked when
  // `out` is null).
  TARSK_SCAN_INLINE bool string(std::string* out) {
    std::string_view plain;
    if (!scan_string(out, plain)) return false;
    if (out != nullptr && plain.data() != nullptr) {
      // Copied straight into the string's room, which a string read over
      // the last event's text mostly has: assign's general replace costs
      // more than a short text's copy.
      out->resize_and_overwrite(plain.size(), [&](char* room, std::size_t) {
        std::memcpy(room, plain.data(), plain.size());
        return plain.size();
      });
    }
    return true;
  }

  // A member's key: its text as written when it holds no escape (no copy),
  // else decoded into a buffer of the scanner's own; valid until the next
  // key is read.
  TARSK_SCAN_INLINE bool key(std::string_view& name) {
    std::string_view plain;
    if (!scan_string(&key_buffer_, plain)) return false;
    name = plain.data() != nullptr ? plain : std::string_view(key_buffer_);
    // Compact JSON puts the colon right after the key.
    if (at_ < end_ && *at_ == ':') {
      ++at_;
      return true;
    }
    return take(':');
  }

  // The key `key` and its colon at the cursor, written as compact JSON
  // writes them (no white space before, inside or after): taken when the
  // bytes there are exactly those, else nothing is moved. Bytes that match
  // are a well-formed string whose text is the key, so a match reads the
  // key as key() would; anything else (another key, one that starts the
  // same, white space, an escape, the end of the text) is left to key().
  TARSK_SCAN_INLINE bool take_key_bytes(const KeyBytes& key) {
    const char* const at = at_;
    const std::size_t size = key.size;
    if (static_cast<std::size_t>(end_ - at) < size) return false;
#if defined(__SSE2__)
    if (size <= 16) {
      if (!same_bytes(at, key.padded.data() + 16, size)) return false;
    } else if (!same_bytes(at, key.padded.data() + 16, 16) ||
               !same_bytes(at + 16, key.padded.data() + 32, size - 16)) {
      return false;
    }
#else
    if (std::memcmp(at, key.padded.data() + 16, size) != 0) return false;
#endif
    at_ = at + size;
    return true;
  }

  // A null at the next token.
  TARSK_SCAN_INLINE bool null() { return next() == 'n' && literal("null"); }

  // Null as none, a string as its text, into `out` (only checked when
  // `out` is null); false for any other kind.
  TARSK_SCAN_INLINE bool optional_string(std::optional<std::string>* out) {
    const char c = next();
    if (c == 'n') {
      if (!null()) return false;
      if (out != nullptr) out->reset();
      return true;
    }
    if (c != '"') return false;
    if (out == nullptr) return string(nullptr);
    return string(&out->emplace());
  }

  // An integer from 0 to `max` written with digits only; false for any
  // other value (a sign, a fraction or an exponent are the strict
  // reader's to read).
  TARSK_SCAN_INLINE bool unsigned_integer(std::uint64_t max, std::uint64_t& out) {
    skip_space();
    const char* const begin = at_;
    Number number;
    if (!scan_number(number)) return false;
    if (number.kind != Number::Kind::Unsigned || number.unsigned_value > max) {
      at_ = begin;
      return false;
    }
    out = number.unsigned_value;
    return true;
  }

  // Any value at `depth` (the containers around it), checked and passed
  // over: a string, a number or null without a call (most skipped members
  // are one).
  TARSK_SCAN_INLINE bool skip_value(std::size_t depth) {
    const char c = next();
    if (c == '"') return string(nullptr);
    if (c == '-' || (c >= '0' && c <= '9')) {
      Number number;
      return scan_number<false>(number);
    }
    if (c == 'n') return literal("null");
    return skip_other_value(depth);
  }

  // skip_value's own steps, for the rest.
  [[gnu::noinline]] bool skip_other_value(std::size_t depth) {
    switch (next()) {
      case '"':
        return string(nullptr);
      case '{':
        return object(depth,
                      [&](std::string_view, std::size_t inner) { return skip_value(inner); });
      case '[':
        return array(depth, [&](std::size_t inner) { return skip_value(inner); });
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default: {
        Number number;
        return scan_number<false>(number);
      }
    }
  }

  // The value at the next token built as `parse` builds it: every member
  // in the order written, repeated keys kept; a non-negative integer up to
  // 2^64-1 unsigned, a negative one down to -2^63 signed, any other number
  // (a fraction or exponent part, a larger integer, "-0") a double.
  bool value(std::size_t depth, Json& out);

  // An object at the next token, inside `depth` containers:
  // `on_member(key, depth of its value)` reads each member's value.
  template <typename OnMember>
  TARSK_SCAN_INLINE bool object(std::size_t depth, OnMember&& on_member) {
    return members(depth, [&](std::size_t inner) {
      std::string_view name;
      return member_key(name) && on_member(name, inner);
    });
  }

  // The key of a member at the next token and its colon (key()).
  TARSK_SCAN_INLINE bool member_key(std::string_view& name) { return next() == '"' && key(name); }

  // The same as object, `on_member(depth of its value)` reading each
  // member's key too.
  template <typename OnMember>
  TARSK_SCAN_INLINE bool members(std::size_t depth, OnMember&& on_member) {
    Step step = open_object(depth);
    while (step == Step::More) {
      if (!on_member(depth + 1)) return false;
      step = after_member();
    }
    return step == Step::Closed;
  }

  // Where an object's reading stands: refused, before a member, or past
  // the object's end.
  enum class Step { Failed, More, Closed };

  // An object's opening brace at the next token, inside `depth`
  // containers, and a closing one right after it.
  TARSK_SCAN_INLINE Step open_object(std::size_t depth) {
    if (next() != '{' || depth + 1 > max_depth_) return Step::Failed;
    ++at_;
    return take('}') ? Step::Closed : Step::More;
  }

  // What follows a member's value: a comma and another member, or the
  // object's end.
  TARSK_SCAN_INLINE Step after_member() {
    // Compact JSON puts the comma right after the value.
    if (at_ < end_ && *at_ == ',') [[likely]] {
      ++at_;
      return Step::More;
    }
    const char c = next();
    if (c != ',' && c != '}') return Step::Failed;
    ++at_;
    return c == '}' ? Step::Closed : Step::More;
  }

  // The same for an array: `on_element(depth of the element)`.
  template <typename OnElement>
  TARSK_SCAN_INLINE bool array(std::size_t depth, OnElement&& on_element) {
    if (next() != '[' || depth + 1 > max_depth_) return false;
    ++at_;
    if (take(']')) return true;
    for (;;) {
      if (!on_element(depth + 1)) return false;
      const char c = next();
      if (c != ',' && c != ']') return false;
      ++at_;
      if (c == ']') return true;
    }
  }

  // A number as JSON writes one, and what `parse` makes of it.
  struct Number {
    enum class Kind { Unsigned, Signed, Double };
    Kind kind = Kind::Double;
    std::uint64_t unsigned_value = 0;
    std::int64_t signed_value = 0;
    std::size_t begin = 0;  // its text
    std::size_t end = 0;
  };

  // A number at the current position (no white space before it). One
  // whose double could be infinite, which `parse` refuses, is not taken:
  // more than 200 digits before the point, or an exponent of more than two
  // digits. Without `kValue` only checked and passed over (`out` keeps
  // its defaults).
  template <bool kValue = true>
  TARSK_SCAN_INLINE bool scan_number(Number& out) {
    // One pass: the digits of the integer part are summed as they are met
    // (the first 19 cannot pass 2^64-1).
    const char* at = at_;
    const char* const end = end_;
    const auto digit = [&] { return at < end && *at >= '0' && *at <= '9'; };
    if constexpr (kValue) out.begin = static_cast<std::size_t>(at - text_.data());
    const bool negative = at < end && *at == '-';
    if (negative) ++at;
    const char* const begin = at;
    if (!digit()) return false;
    std::uint64_t n = 0;
    if (*at == '0') {
      ++at;
    } else {
      at = digits_end(at, end);
      if constexpr (kValue) {
        const char* const counted = at - begin > 19 ? begin + 19 : at;
        for (const char* d = begin; d < counted; ++d)
          n = n * 10 + static_cast<std::uint64_t>(*d - '0');
      }
    }
    const auto integer_digits = static_cast<std::size_t>(at - begin);
    bool whole = true;
    if (at < end && *at == '.') {
      ++at;
      if (!digit()) return false;
      at = digits_end(at, end);
      whole = false;
    }
    if (at < end && (*at == 'e' || *at == 'E')) {
      ++at;
      if (at < end && (*at == '+' || *at == '-')) ++at;
      const char* const exponent_begin = at;
      if (!digit()) return false;
      at = digits_end(at, end);
      if (at - exponent_begin > 2) return false;
      whole = false;
    }
    if (integer_digits > 200) return false;
    at_ = at;
    if constexpr (!kValue) return true;
    out.end = static_cast<std::size_t>(at - text_.data());
    out.kind = Number::Kind::Double;
    if (!whole || integer_digits > 20) return true;
    if (integer_digits == 20) {
      const auto d = static_cast<std::uint64_t>(begin[19] - '0');
      if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return true;
      n = n * 10 + d;
    }
    if (!negative) {
      out.kind = Number::Kind::Unsigned;
      out.unsigned_value = n;
    } else if (n != 0 && n <= std::uint64_t{1} << 63) {
      // "-0" stays a double.
      out.kind = Number::Kind::Signed;
      out.signed_value = static_cast<std::int64_t>(0 - n);
    }
    return true;
  }

 private:
  // The first byte from `at` on that is not a digit (or `end`), eight
  // bytes a step while eight are left. In x = byte ^ '0' a digit is 0 to
  // 9; adding 0x76 sets the top bit of any larger x, and x itself has it
  // from 0x80 on. A carry out of a byte only reaches the bytes after it,
  // behind the first that is not a digit.
  TARSK_SCAN_INLINE static const char* digits_end(const char* at, const char* end) {
    while (std::endian::native == std::endian::little && end - at >= 8) {
      std::uint64_t word;
      std::memcpy(&word, at, sizeof word);
      const std::uint64_t x = word ^ 0x3030303030303030u;
      const std::uint64_t other = ((x + 0x7676767676767676u) | x) & 0x8080808080808080u;
      if (other != 0) return at + (__builtin_ctzll(other) >> 3);
      at += 8;
    }
    while (at < end && *at >= '0' && *at <= '9') ++at;
    return at;
  }

  // "true", "null" or "false" at the cursor: a compare of a word and a
  // byte rather than a call.
  TARSK_SCAN_INLINE bool literal(std::string_view word) {
    const std::size_t size = word.size();
    if (static_cast<std::size_t>(end_ - at_) < size) return false;
    std::uint32_t have, want;
    std::memcpy(&have, at_, sizeof have);
    std::memcpy(&want, word.data(), sizeof want);
    if (have != want || (size > 4 && at_[4] != word[4])) return false;
    at_ += size;
    return true;
  }

  static bool hex4(std::string_view text, std::size_t at, std::uint32_t& out) {
    if (at + 4 > text.size()) return false;
    std::uint32_t value = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
      const char c = text[i];
      std::uint32_t d;
      if (c >= '0' && c <= '9') {
        d = static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        d = static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        d = static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return false;
      }
      value = value << 4 | d;
    }
    out = value;
    return true;
  }

  static void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | cp >> 6);
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | cp >> 12);
      out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | cp >> 18);
      out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // A string at the next token. Without escapes, `plain` is its text as
  // written (nothing is copied); with them, `plain` stays empty and the
  // text is decoded into `decoded` (only checked when that is null). A
  // \u escape of a lone surrogate is not taken.
  TARSK_SCAN_INLINE bool scan_string(std::string* decoded, std::string_view& plain) {
    if (next() != '"') return false;
    const char* const begin = at_ + 1;
    bool non_ascii = false;
    const char* const stop = string_stop(begin, non_ascii);
    if (stop < end_ && *stop == '"') [[likely]] {
      plain = std::string_view(begin, static_cast<std::size_t>(stop - begin));
      if (non_ascii && !simdjson::validate_utf8(plain.data(), plain.size())) return false;
      at_ = stop + 1;
      return true;
    }
    plain = {};
    return scan_escaped(decoded, static_cast<std::size_t>(begin - text_.data()),
                        static_cast<std::size_t>(stop - text_.data()), non_ascii);
  }

#if defined(__SSE2__)
  // Whether the `size` bytes at `at` (1 to 16, all before end_) are those
  // at `pattern`, whose buffer has 16 readable bytes before and after it.
  // One 16-byte compare: where fewer than 16 bytes are left, the text's
  // last 16 are compared with the pattern taken as many bytes earlier.
  TARSK_SCAN_INLINE bool same_bytes(const char* at, const char* pattern, std::size_t size) const {
    const unsigned wanted = (1u << size) - 1;
    if (end_ - at >= 16) [[likely]] {
      const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
      const __m128i expected = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pattern));
      const auto same = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, expected)));
      return (same & wanted) == wanted;
    }
    if (end_ - text_.data() < 16) return std::memcmp(at, pattern, size) == 0;
    const char* const last = end_ - 16;
    const auto shift = static_cast<std::size_t>(at - last);
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(last));
    const __m128i expected = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pattern - shift));
    const auto same = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, expected)));
    return (same & (wanted << shift)) == (wanted << shift);
  }

  // The bytes of the 16 at `at` that stop a string of printable ASCII: a
  // quote, a backslash, a control, a byte from 0x80 on (taken as signed,
  // those are all below 0x20).
  TARSK_SCAN_INLINE static unsigned ascii_stops(const char* at) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(block, _mm_set1_epi8('"')),
                                                   _mm_cmpeq_epi8(block, _mm_set1_epi8('\\'))),
                                      _mm_cmplt_epi8(block, _mm_set1_epi8(0x20)));
    return static_cast<unsigned>(_mm_movemask_epi8(stop));
  }
#endif

  // The first byte from `from` on that ends a string's plain run (a quote,
  // a backslash, a control), or `end_`; `non_ascii` set when a byte from
  // 0x80 on comes before it. Sixteen bytes a step, made part of the
  // caller: a run of printable ASCII, which nearly every key and value of
  // an event is, costs one look per 16 bytes. The last bytes of a text are
  // looked at as the 16 that end it, those before `from` left out.
  TARSK_SCAN_INLINE const char* string_stop(const char* from, bool& non_ascii) const {
#if defined(__SSE2__)
    const char* const end = end_;
    const char* at = from;
    for (; end - at >= 16; at += 16) {
      if (const unsigned stops = ascii_stops(at); stops != 0) [[likely]] {
        const char* const stop = at + __builtin_ctz(stops);
        if (static_cast<signed char>(*stop) >= 0) [[likely]]
          return stop;
        return string_stop_after_high(stop, non_ascii);
      }
    }
    if (at < end && end - text_.data() >= 16) {
      const char* const last = end - 16;
      const unsigned stops = ascii_stops(last) >> (at - last);
      if (stops == 0) return end;
      const char* const stop = at + __builtin_ctz(stops);
      if (static_cast<signed char>(*stop) >= 0) return stop;
      return string_stop_after_high(stop, non_ascii);
    }
    return string_stop_after_high(at, non_ascii);
#else
    return text_.data() + base::find_json_string_stop(
                              text_, static_cast<std::size_t>(from - text_.data()), non_ascii);
#endif
  }

  // string_stop from `from` on, where bytes from 0x80 on may come. The
  // flag comes back in the result rather than through a reference, which
  // would keep the caller's in memory.
  TARSK_SCAN_INLINE const char* string_stop_after_high(const char* from, bool& non_ascii) const {
    const WideStop stop = wide_string_stop(from);
    non_ascii = non_ascii || stop.non_ascii;
    return stop.at;
  }

  struct WideStop {
    const char* at;
    bool non_ascii;
  };

  [[gnu::noinline]] WideStop wide_string_stop(const char* from) const {
    bool non_ascii = false;
    const std::size_t at = base::find_json_string_stop(
        text_, static_cast<std::size_t>(from - text_.data()), non_ascii);
    return {text_.data() + at, non_ascii};
  }

  // The rest of a string that holds an escape (or is not closed), from
  // the first stop at `stop`.
  [[gnu::noinline]] bool scan_escaped(std::string* decoded, std::size_t begin, std::size_t stop,
                                      bool non_ascii) {
    if (decoded != nullptr) decoded->clear();
    std::size_t run = begin;  // the first byte not yet copied
    for (;;) {
      if (stop >= text_.size() || text_[stop] != '\\') {
        if (stop >= text_.size() || text_[stop] != '"') return false;  // the end, a control
        break;
      }
      if (decoded != nullptr) decoded->append(text_, run, stop - run);
      if (stop + 1 >= text_.size()) return false;
      const char escape = text_[stop + 1];
      std::size_t after = stop + 2;
      const char meant = quick::one_letter_escape(escape);
      if (meant == 0) {
        if (escape != 'u') return false;
        std::uint32_t cp = 0;
        if (!hex4(text_, after, cp)) return false;
        after += 4;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          std::uint32_t low = 0;
          if (text_.compare(after, 2, "\\u") != 0 || !hex4(text_, after + 2, low) || low < 0xDC00 ||
              low > 0xDFFF) {
            return false;
          }
          after += 6;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        if (decoded != nullptr) append_utf8(*decoded, cp);
      }
      if (meant != 0 && decoded != nullptr) *decoded += meant;
      run = after;
      stop = base::find_json_string_stop(text_, run, non_ascii);
    }
    if (decoded != nullptr) decoded->append(text_, run, stop - run);
    // Escapes are ASCII: the bytes as written are UTF-8 exactly when the
    // text between the escapes is.
    if (non_ascii && !simdjson::validate_utf8(text_.data() + begin, stop - begin)) return false;
    at_ = text_.data() + stop + 1;
    return true;
  }

  std::string_view text_;
  const char* at_;  // the cursor, from text_.data() to end_
  const char* end_;
  std::size_t max_depth_;
  std::string key_buffer_;
};

// The order in which services write a record's members, keys it does not
// read included: each key's bytes and its index in the record's keys (N
// for one it does not list). A reading that meets the members in this
// order tells each from one look at its key's bytes; one that meets
// another key reads it as any key is read and looks for the rest of the
// order after it.
template <std::size_t M>
struct UsualOrder {
  std::array<KeyBytes, M> keys{};
  std::array<std::size_t, M> index{};

  // Where to look on after `name`, read at `expected`: behind `name` when
  // it is one of the order's later keys, else still at `expected`.
  TARSK_SCAN_INLINE std::size_t after(std::string_view name, std::size_t expected) const {
    for (std::size_t i = expected; i < M; ++i) {
      if (same_key(keys[i].name(), name)) return i + 1;
    }
    return expected;
  }
};

template <std::size_t N, std::size_t M>
consteval UsualOrder<M> usual_order(const std::array<std::string_view, N>& keys,
                                    const std::array<std::string_view, M>& order) {
  UsualOrder<M> usual;
  for (std::size_t i = 0; i < M; ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (order[j] == order[i]) throw "a key named twice in a usual order";
    }
    usual.keys[i] = KeyBytes(order[i]);
    usual.index[i] = N;
    for (std::size_t k = 0; k < N; ++k) {
      if (keys[k] == order[i]) usual.index[i] = k;
    }
  }
  return usual;
}

// The members of an object in the usual order `kUsual` from its P-th on,
// as long as they come in it, each with its key's bytes and its index as
// constants. More where the next member is not the P-th of the order
// (`expected` is then P).
template <auto kUsual, std::size_t P, std::size_t N, typename OnMember, typename OnUnknown>
TARSK_SCAN_INLINE Scanner::Step usual_members(Scanner& scan, std::size_t inner, std::uint32_t& seen,
                                              std::size_t& expected, OnMember& on_member,
                                              OnUnknown& on_unknown) {
  constexpr std::size_t M = kUsual.keys.size();
  if constexpr (P == M) {
    expected = M;
    return Scanner::Step::More;
  } else {
    if (!scan.take_key_bytes(kUsual.keys[P])) [[unlikely]] {
      expected = P;
      return Scanner::Step::More;
    }
    // The order names each key once: this one has not been met yet.
    constexpr std::size_t index = kUsual.index[P];
    bool read;
    if constexpr (index == N) {
      read = on_unknown(kUsual.keys[P].name(), inner);
    } else {
      seen |= std::uint32_t{1} << index;
      read = on_member(index, inner);
    }
    if (!read) return Scanner::Step::Failed;
    const Scanner::Step step = scan.after_member();
    if (step != Scanner::Step::More) return step;
    return usual_members<kUsual, P + 1, N>(scan, inner, seen, expected, on_member, on_unknown);
  }
}

// Reads the members of an object whose keys are in `keys`, in the order
// they are written: `on_member(index of the key, depth)` reads the value and
// gives false when the strict reader has to decide. A known key met twice
// gives false too (the record readers refuse it); other keys go to
// `on_unknown(key, depth)`. Keys are compared byte for byte after
// decoding, as the record readers compare them. `kUsual`, the usual order
// of the members (usual_order), only makes the reading of members that
// come in it quicker.
template <auto kUsual = UsualOrder<0>{}, std::size_t N, typename OnMember, typename OnUnknown>
bool scan_members(Scanner& scan, std::size_t depth, const std::array<std::string_view, N>& keys,
                  OnMember&& on_member, OnUnknown&& on_unknown) {
  static_assert(N <= 32);
  constexpr std::size_t M = kUsual.keys.size();
  std::uint32_t seen = 0;    // bit i: keys[i] met
  std::size_t expected = 0;  // the member of the usual order looked for next
  Scanner::Step step = scan.open_object(depth);
  if (step == Scanner::Step::More) {
    step = usual_members<kUsual, 0, N>(scan, depth + 1, seen, expected, on_member, on_unknown);
  }
  const auto member = [&](std::size_t inner) {
    std::string_view name;
    std::size_t index;
    if (expected < M && scan.take_key_bytes(kUsual.keys[expected])) {
      name = kUsual.keys[expected].name();
      index = kUsual.index[expected];
      ++expected;
    } else {
      if (!scan.member_key(name)) return false;
      index = scanned_key_index(keys, name);
      expected = kUsual.after(name, expected);
    }
    if (index == N) return on_unknown(name, inner);
    const std::uint32_t bit = std::uint32_t{1} << index;
    if ((seen & bit) != 0) return false;
    seen |= bit;
    return on_member(index, inner);
  };
  while (step == Scanner::Step::More) {
    if (!member(depth + 1)) return false;
    step = scan.after_member();
  }
  return step == Scanner::Step::Closed;
}

// The same with every other member checked and passed over, as the record
// readers skip them.
template <auto kUsual = UsualOrder<0>{}, std::size_t N, typename OnMember>
bool scan_members(Scanner& scan, std::size_t depth, const std::array<std::string_view, N>& keys,
                  OnMember&& on_member) {
  return scan_members<kUsual>(
      scan, depth, keys, on_member,
      [&](std::string_view, std::size_t inner) { return scan.skip_value(inner); });
}

// A record as the record reader (read.hpp's `read_record`) reads it, for a
// record with no required member: from an object (scan_members), or, when
// the record has an array form (`min_elements` other than
// quick::kNoArrayForm), from an array of between `min_elements` and N
// values, its fields in declaration order. False for any other value.
template <auto kUsual = UsualOrder<0>{}, std::size_t N, typename OnMember, typename OnUnknown>
bool scan_record(Scanner& scan, std::size_t depth, const std::array<std::string_view, N>& keys,
                 std::size_t min_elements, OnMember&& on_member, OnUnknown&& on_unknown) {
  const char c = scan.next();
  if (c == '{') return scan_members<kUsual>(scan, depth, keys, on_member, on_unknown);
  if (c != '[' || min_elements == quick::kNoArrayForm) return false;
  std::size_t count = 0;
  if (!scan.array(depth, [&](std::size_t inner) {
        if (count == N || !on_member(count, inner)) return false;
        ++count;
        return true;
      })) {
    return false;
  }
  return count >= min_elements;
}

template <auto kUsual = UsualOrder<0>{}, std::size_t N, typename OnMember>
bool scan_record(Scanner& scan, std::size_t depth, const std::array<std::string_view, N>& keys,
                 std::size_t min_elements, OnMember&& on_member) {
  return scan_record<kUsual>(
      scan, depth, keys, min_elements, on_member,
      [&](std::string_view, std::size_t inner) { return scan.skip_value(inner); });
}

// The whole text as `parse` reads it, read by the scanner (for checking the
// one against the other); none where `parse` refuses the text or the
// scanner cannot vouch for its reading.
std::optional<Json> scan_whole_value(std::string_view text);

}  // namespace tarsk::base::json
