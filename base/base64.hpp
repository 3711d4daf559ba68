#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarsk::base {

// Why a text is not strict padded standard base64 (RFC 4648 alphabet
// `A`-`Z`, `a`-`z`, `0`-`9`, `+`, `/`, with `=` padding).
struct Base64Error {
  enum class Kind {
    // A byte outside the alphabet, or `=` where padding may not stand.
    // `index` is its offset (from 0), `byte` its value.
    InvalidByte,
    // A last group of a single symbol. `index` is the input length.
    InvalidLength,
    // The last symbol before the padding has bits set that no output byte
    // uses. `index` is its offset, `byte` its value.
    InvalidLastSymbol,
    // Padding missing, or not as long as the last group requires.
    InvalidPadding,
  };

  Kind kind;
  std::size_t index = 0;
  std::uint8_t byte = 0;

  // "Invalid symbol {byte}, offset {index}.", "Invalid input length: {index}",
  // "Invalid last symbol {byte}, offset {index}." or "Invalid padding", with
  // the byte as a decimal number.
  std::string message() const;

  bool operator==(const Base64Error&) const = default;
};

// Standard alphabet with `=` padding, on one line.
std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);

// Strict decoding: only the 64 alphabet symbols and `=` are accepted, the
// padding must be present and canonical, and the unused bits of the last
// symbol must be zero. No whitespace or line breaks are skipped. The empty
// text decodes to no bytes.
//
// When a text has several faults, the one reported is: a stray byte at the
// very end of a text whose length leaves one symbol over, then the first
// invalid byte in the groups before the last, then the faults of the last
// group in the order of the kinds above.
std::expected<std::vector<std::uint8_t>, Base64Error> base64_decode(std::string_view text);
// The same, the bytes in a string (written where they stay: no copy).
std::expected<std::string, Base64Error> base64_decode_string(std::string_view text);

}  // namespace tarsk::base
