#pragma once

// UTF-8 text and the few character properties the code base asks about.
// Property lookups and case mapping go to ICU (the Unicode version of the
// installed ICU: 15.0 with ICU 72); ICU's headers stay inside unicode.cpp.
//
// Text is taken as bytes that should be UTF-8. Every function here accepts
// bytes that are not: a byte that does not begin a well-formed sequence
// counts as one character of its own, which is neither white space nor a
// letter or digit.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tarsk::base::unicode {

// U+FFFD, what a malformed byte decodes to.
inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// Why bytes are not well-formed UTF-8 (Unicode's definition: no overlong
// forms, no surrogates, nothing above U+10FFFF).
enum class Utf8ErrorKind {
  // A byte that cannot begin a sequence, or a sequence broken off by a byte
  // that cannot continue it.
  Invalid,
  // A sequence that is well-formed so far but cut off by the end of the text.
  Incomplete,
};

// The first malformed sequence of a text: its kind and the offset of its
// first byte.
struct Utf8Error {
  Utf8ErrorKind kind = Utf8ErrorKind::Invalid;
  std::size_t index = 0;

  // "invalid UTF-8 sequence at byte index {index}" or
  // "incomplete UTF-8 sequence at byte index {index}".
  std::string message() const;

  bool operator==(const Utf8Error&) const = default;
};

// One character read from a text.
struct Decoded {
  // The code point; kReplacementCharacter for a malformed byte.
  char32_t code_point = kReplacementCharacter;
  // Bytes taken: the whole sequence, or 1 for a malformed byte.
  std::size_t length = 1;
  // Set when the bytes at the position are not a well-formed sequence.
  std::optional<Utf8ErrorKind> fault;

  bool valid() const { return !fault; }
};

// Decodes the character that starts at byte `pos` of `text` (pos < size).
Decoded decode_utf8(std::string_view text, std::size_t pos);

// Succeeds when the whole text is well-formed UTF-8; otherwise describes the
// first malformed sequence.
std::expected<void, Utf8Error> validate_utf8(std::string_view text);

// Appends the UTF-8 form of a code point (at most U+10FFFF; surrogates are
// the caller's concern).
void append_utf8(std::string& out, char32_t code_point);

// The bytes as UTF-8 text: each malformed byte becomes U+FFFD (the bytes
// themselves when they are well-formed already).
std::string to_utf8_lossy(std::string_view bytes);

// The number of characters, as decode_utf8 steps through the text.
std::size_t count_code_points(std::string_view text);

// The first `count` characters of the text (the whole text when it has no
// more).
std::string_view first_code_points(std::string_view text, std::size_t count);

// The longest beginning of the text of at most `max_bytes` bytes that does
// not end in the middle of a character: the text itself when it fits, else
// cut before the continuation bytes that stand at the limit.
std::string_view cut_utf8(std::string_view text, std::size_t max_bytes);

// Unicode's White_Space property.
bool is_white_space(char32_t c);

// Letters and digits in the wide sense: the Alphabetic property, or the
// general category Nd, Nl or No.
bool is_alphanumeric(char32_t c);

// The text without the White_Space characters at either end.
std::string_view trim_white_space(std::string_view text);

// ASCII case, for keys, schemes, host names and other text that is ASCII by
// definition: only the letters A to Z change; every other byte, those of
// UTF-8 sequences included, stays as it is, so byte offsets carry over.
constexpr char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
std::string ascii_lowercase(std::string_view text);
// The value of an ASCII hexadecimal digit (either case), or -1.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// Same length and the same bytes once both are ASCII lower-cased.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

// Unicode lower case of UTF-8 text: ICU's full case mapping in the root
// locale ("İ" becomes "i̇", "K" (Kelvin) "k"). Bytes that are not UTF-8 pass
// through unchanged. For text compared without regard to case; keys and
// schemes that are ASCII by definition are lower-cased byte by byte instead.
std::string unicode_lower(std::string_view text);

// Unicode normalization form NFKC of UTF-8 text through ICU: full-width and
// other compatibility forms become their plain letters ("Ａ" becomes "A").
// Bytes that are not UTF-8 become U+FFFD.
std::string nfkc(std::string_view text);

}  // namespace tarsk::base::unicode
