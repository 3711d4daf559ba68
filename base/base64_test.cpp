/*
 * Pins the Base64 encoder and its strict decoder to fixed texts and to each other. Known pairs fix
 * the output in both directions, then a growing buffer is sent through both functions at 300
 * lengths. The last test feeds the decoder malformed text and compares whole error messages, so a
 * change of wording, reported byte or offset fails it.
 */
#include "base/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarsk::base {
namespace {

// The braces pick the string's iterator-range constructor, one char per byte, so decoded bytes
// compare directly with a literal.
std::string as_text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

TEST(Base64Test, EncodesAndDecodesRfcVectors) {
  static const struct {
    const char* plain;
    const char* encoded;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plain);
    EXPECT_EQ(base64_encode(std::string_view(c.plain)), c.encoded);
    auto decoded = base64_decode(c.encoded);
    // Stops the test here, since `*decoded` below needs a value.
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    EXPECT_EQ(as_text(*decoded), c.plain);
  }
  // Both ends of the alphabet.
  const std::vector<std::uint8_t> high = {0xfb, 0xff, 0xbf, 0x00};
  // 0xfb 0xff 0xbf splits into the six-bit values 62, 63, 62, 63, hence "+/+/"; the lone 0x00
  // gives "AA" and two pads.
  EXPECT_EQ(base64_encode(high), "+/+/AA==");
  EXPECT_EQ(base64_decode("+/+/AA==").value(), high);
}

TEST(Base64Test, RoundTripsEveryLengthAndByte) {
  std::vector<std::uint8_t> bytes;
  for (int n = 0; n < 300; ++n) {
    auto text = base64_encode(bytes);
    ASSERT_EQ(text.size(), (bytes.size() + 2) / 3 * 4);
    auto back = base64_decode(text);
    ASSERT_TRUE(back.has_value()) << n << ": " << back.error().message();
    ASSERT_EQ(*back, bytes);
    // Pushed after the checks, so pass n tests exactly n bytes. As 37 is odd, 256 passes in a row
    // yield 256 different values.
    bytes.push_back(static_cast<std::uint8_t>(n * 37 + 11));
  }
}

// Symbols are decimal byte values and offsets count from zero. A bad symbol is reported ahead of a
// bad length: "Zm9v\n" has five bytes, yet its message names byte 10 at offset 4.
TEST(Base64Test, StrictDecodingFailuresCarryExactTexts) {
  static const struct {
    std::string input;
    const char* message;
  } cases[] = {
      // A trailing line break is named at its own offset.
      {"Zm9v\n", "Invalid symbol 10, offset 4."},
      {"Zm9vYmFy\n", "Invalid symbol 10, offset 8."},
      {"Zg==\n", "Invalid symbol 10, offset 4."},
      // Bytes outside the standard alphabet, wherever they stand.
      {"Zm!vYmFy", "Invalid symbol 33, offset 2."},
      {"Zm 9v", "Invalid symbol 32, offset 2."},
      {"Zm-v", "Invalid symbol 45, offset 2."},
      {"Zm9v_w==", "Invalid symbol 95, offset 4."},
      {"Zm9v\xc3\xa9", "Invalid symbol 195, offset 4."},
      {"Zm9v\r\n", "Invalid symbol 13, offset 4."},
      // Padding where it may not stand.
      {"Z===", "Invalid symbol 61, offset 1."},
      {"====", "Invalid symbol 61, offset 0."},
      {"Zg==Zg==", "Invalid symbol 61, offset 2."},
      {"Zg===", "Invalid symbol 61, offset 2."},
      {"Zm=v", "Invalid symbol 61, offset 2."},
      {"Zm9v=", "Invalid symbol 61, offset 4."},
      // One symbol left over.
      {"Zm9vY", "Invalid input length: 5"},
      {"Z", "Invalid input length: 1"},
      // Padding missing or too short.
      {"Zg", "Invalid padding"},
      {"Zg=", "Invalid padding"},
      {"Zm8", "Invalid padding"},
      {"Zm9vYg", "Invalid padding"},
      // Unused bits of the last symbol set.
      {"Zh==", "Invalid last symbol 104, offset 1."},
      {"Zm9=", "Invalid last symbol 57, offset 2."},
      {"Zm9vYh==", "Invalid last symbol 104, offset 5."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto decoded = base64_decode(c.input);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().message(), c.message);
  }
}

}  // namespace
}  // namespace tarsk::base
