// Base64.
//
// Any bytes encode to a text that decodes to the same bytes. Any text either
// decodes, and then encodes back to itself (the decoder takes only the
// canonical form), or gives an error whose offset lies within the text and
// whose message is not empty. Decoding into a string gives the same bytes
// or the same error.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/base64.hpp"
#include "fuzz/fuzz_check.hpp"

namespace tarsk::fuzz::base64_target {

extern "C" int TARSK_FUZZ_ENTRY(base64)(const std::uint8_t* data, std::size_t size) {
  using tarsk::base::base64_decode;
  using tarsk::base::base64_decode_string;
  using tarsk::base::base64_encode;
  using tarsk::base::Base64Error;

  const std::span<const std::uint8_t> bytes(data, size);
  const std::string_view text = tarsk::fuzz::as_text(data, size);

  const std::string encoded = base64_encode(bytes);
  FUZZ_CHECK(encoded.size() == (size + 2) / 3 * 4);
  FUZZ_CHECK(base64_encode(text) == encoded);
  auto round = base64_decode(encoded);
  FUZZ_CHECK(round.has_value());
  FUZZ_CHECK(std::equal(round->begin(), round->end(), bytes.begin(), bytes.end()));

  auto decoded = base64_decode(text);
  auto decoded_string = base64_decode_string(text);
  FUZZ_CHECK(decoded.has_value() == decoded_string.has_value());
  if (decoded) {
    FUZZ_CHECK(
        std::equal(decoded->begin(), decoded->end(), decoded_string->begin(), decoded_string->end(),
                   [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); }));
  } else {
    FUZZ_CHECK(decoded.error() == decoded_string.error());
  }
  if (decoded) {
    FUZZ_CHECK(base64_encode(*decoded) == text);
  } else {
    const Base64Error& error = decoded.error();
    FUZZ_CHECK(error.index <= size);
    if (error.kind == Base64Error::Kind::InvalidByte ||
        error.kind == Base64Error::Kind::InvalidLastSymbol) {
      FUZZ_CHECK(error.index < size);
      FUZZ_CHECK(static_cast<std::uint8_t>(text[error.index]) == error.byte);
    }
    FUZZ_CHECK(!error.message().empty());
  }
  return 0;
}

}  // namespace tarsk::fuzz::base64_target
