/*
 * Runs the UTF-8, character property, trimming and case functions on fixed inputs, several of them
 * as tables of text and expected result. The helper at the top turns the outcome of validate_utf8
 * into a string, so that success and both kinds of error fit one table column. Trimming is also
 * compared with a plain forward reading built on decode_utf8 and is_white_space, so that
 * comparison relies on those two being right. The tests share no state and can run in any order.
 */
#include "base/unicode.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace tarsk::base::unicode {
namespace {

// "ok" or the error's message.
std::string verdict(std::string_view text) {
  auto checked = validate_utf8(text);
  return checked ? "ok" : checked.error().message();
}

TEST(UnicodeTest, ValidateNamesTheFirstMalformedSequence) {
  static const struct {
    // A view rather than a C string, because one case holds a NUL byte: its explicit length of 3
    // keeps the "\0b" that a conversion from const char* would drop.
    std::string_view text;
    const char* verdict;
  } cases[] = {
      {"", "ok"},
      {"plain", "ok"},
      {"\xc2\x80\xdf\xbf", "ok"},                      // U+0080, U+07FF
      {"\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80", "ok"},  // U+0800, U+D7FF, U+E000
      {"\xf0\x90\x80\x80\xf4\x8f\xbf\xbf", "ok"},      // U+10000, U+10FFFF
      {std::string_view("a\0b", 3), "ok"},
      {"\x80", "invalid UTF-8 sequence at byte index 0"},
      {"ab\xc1\xbf", "invalid UTF-8 sequence at byte index 2"},        // overlong, 2 bytes
      {"\xe0\x9f\xbf", "invalid UTF-8 sequence at byte index 0"},      // overlong, 3 bytes
      {"\xf0\x8f\xbf\xbf", "invalid UTF-8 sequence at byte index 0"},  // overlong, 4 bytes
      {"x\xed\xa0\x80", "invalid UTF-8 sequence at byte index 1"},     // surrogate
      {"\xf4\x90\x80\x80", "invalid UTF-8 sequence at byte index 0"},  // above U+10FFFF
      {"\xf5\x80\x80\x80", "invalid UTF-8 sequence at byte index 0"},
      {"\xff", "invalid UTF-8 sequence at byte index 0"},
      {"ok\xe4\xb8x", "invalid UTF-8 sequence at byte index 2"},  // broken by 'x'
      {"ok\xe4\xb8", "incomplete UTF-8 sequence at byte index 2"},
      {"\xf0\x9f\x94", "incomplete UTF-8 sequence at byte index 0"},
      // Cut off, but the second byte already rules the sequence out.
      {"\xe0\x80", "invalid UTF-8 sequence at byte index 0"},
      {"a\xc3\xa9\xc3", "incomplete UTF-8 sequence at byte index 3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verdict(c.text), c.verdict) << c.verdict;
    // Behind a long run of ASCII (read in blocks), at the shifted index.
    std::string expected = c.verdict;
    // The index is the text after the last space. 37 is added to it to match the 37 letters put in
    // front below, so "... byte index 2" becomes "... byte index 39". "ok" has no space and stays
    // as it is.
    if (const auto at = expected.rfind(' '); expected != "ok") {
      expected =
          expected.substr(0, at + 1) + std::to_string(std::stoul(expected.substr(at + 1)) + 37);
    }
    EXPECT_EQ(verdict(std::string(37, 'a') + std::string(c.text)), expected) << c.verdict;
  }
}

TEST(UnicodeTest, DecodeStepsOverMalformedBytesOneAtATime) {
  // The euro sign takes bytes 0 to 2, \xff is byte 3, and \xe4\xb8 at bytes 4 and 5 is a
  // three-byte sequence broken off by the 'z' at byte 6.
  const std::string_view text = "\xe2\x82\xac\xff\xe4\xb8z";
  Decoded euro = decode_utf8(text, 0);
  EXPECT_EQ(euro.code_point, U'€');
  EXPECT_EQ(euro.length, 3u);
  EXPECT_TRUE(euro.valid());
  Decoded bad = decode_utf8(text, 3);
  EXPECT_EQ(bad.code_point, kReplacementCharacter);
  EXPECT_EQ(bad.length, 1u);
  EXPECT_EQ(bad.fault, Utf8ErrorKind::Invalid);
  // The broken sequence is not skipped as a unit: its lead byte counts alone, and the next step
  // lands on \xb8, which counts alone too.
  EXPECT_EQ(decode_utf8(text, 4).length, 1u);
  EXPECT_EQ(decode_utf8(text, 5).length, 1u);  // a lone continuation byte
  EXPECT_EQ(decode_utf8(text, 6).code_point, U'z');
  // One each for the euro sign, \xff, \xe4, \xb8 and 'z'.
  EXPECT_EQ(count_code_points(text), 5u);
}

TEST(UnicodeTest, AppendUtf8WritesEveryLength) {
  std::string out = "=";
  // These take 1, 2, 3, 4 and 4 bytes. The "=" already in the string shows that the function
  // appends and does not overwrite.
  for (char32_t c : {U'A', U'\u00e9', U'\u4e2d', U'\U0001F511', U'\U0010FFFF'}) append_utf8(out, c);
  EXPECT_EQ(out, "=A\xc3\xa9\xe4\xb8\xad\xf0\x9f\x94\x91\xf4\x8f\xbf\xbf");
}

TEST(UnicodeTest, CountsAndTakesCharactersNotBytes) {
  EXPECT_EQ(count_code_points(""), 0u);
  EXPECT_EQ(count_code_points("密钥🔑a"), 4u);
  // The text is 3 + 3 + 4 + 1 bytes long, so three characters are its first 10 bytes.
  EXPECT_EQ(first_code_points("密钥🔑a", 3), "密钥🔑");
  EXPECT_EQ(first_code_points("密钥🔑a", 0), "");
  EXPECT_EQ(first_code_points("ab", 5), "ab");
}

TEST(UnicodeTest, CutStaysOnACharacterBoundary) {
  static const struct {
    std::string_view text;
    // A limit in bytes, not characters. In "a密" the second character fills bytes 1 to 3, so a
    // limit of 3 falls inside it and the cut moves back to 1, while 4 keeps it whole.
    std::size_t max_bytes;
    std::string_view cut;
  } cases[] = {
      {"abc", 3, "abc"}, {"abc", 2, "ab"}, {"abc", 0, ""}, {"a密", 3, "a"},
      {"a密", 4, "a密"}, {"🔑🔑", 7, "🔑"},   {"é", 1, ""},   {"aé", 2, "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(cut_utf8(c.text, c.max_bytes), c.cut) << c.text;
}

TEST(UnicodeTest, WhiteSpaceIsTheUnicodeProperty) {
  for (char32_t c : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00a0', U'\u1680',
                     U'\u2000', U'\u200a', U'\u2028', U'\u2029', U'\u202f', U'\u205f', U'\u3000'}) {
    EXPECT_TRUE(is_white_space(c)) << static_cast<unsigned>(c);
  }
  // Zero-width and format characters are not White_Space.
  for (char32_t c : {U'a', U'\0', U'\u001c', U'\u180e', U'\u200b', U'\u2060', U'\ufeff',
                     kReplacementCharacter, char32_t{0x110000}, char32_t{0xFFFFFFFF}}) {
    // Values above U+10FFFF are no code points, yet they must still get the answer false.
    EXPECT_FALSE(is_white_space(c)) << static_cast<unsigned>(c);
  }
}

TEST(UnicodeTest, AlphanumericIsAlphabeticOrNumeric) {
  // U+0345 is a combining mark that has the Alphabetic property, unlike U+0301 in the list below.
  // U+00B2, U+00BD and U+2160 count through their numeric categories. U+323AF came with Unicode
  // 15.0, so an ICU with older data does not pass.
  for (char32_t c : {U'0', U'Z', U'z', U'\u00aa', U'\u00b2', U'\u00bd', U'\u0345', U'\u0669',
                     U'\u2160', U'\u4e2d', U'\u3007', U'\U0001F100', U'\U000323AF'}) {
    EXPECT_TRUE(is_alphanumeric(c)) << std::hex << static_cast<unsigned>(c);
  }
  for (char32_t c : {U'-', U'_', U' ', U'\u00b7', U'\u2028', U'\u0301', U'\U0001F511',
                     kReplacementCharacter, char32_t{0x110000}, char32_t{0xFFFFFFFF}}) {
    EXPECT_FALSE(is_alphanumeric(c)) << std::hex << static_cast<unsigned>(c);
  }
}

TEST(UnicodeTest, TrimRemovesWhiteSpaceAtBothEnds) {
  static const struct {
    std::string_view text;
    std::string_view trimmed;
  } cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"\u3000\u00a0 a b \u2028\u0085", "a b"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero width space is not white space
      {" \xff ", "\xff"},                  // a malformed byte is kept as a character
      {"\xe3\x80 ", "\xe3\x80"},           // so is a cut-off sequence
      {"\xe3\x80\x80", ""},                // where the whole U+3000 is white space
      {"a\xe2\xc2\x85", "a\xe2"},          // a broken lead before U+0085
      {"a\x80\x80\x80\x80 ", "a\x80\x80\x80\x80"},
      {"\xe2\x80\x8a\xe2\x80\x8b", "\xe2\x80\x8b"},  // U+200A is white space, U+200B is not
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.text), c.trimmed) << c.text;

  // Against a character-by-character reading of the whole text, on texts
  // made of white space, letters and stray or cut bytes.
  const auto reference = [](std::string_view text) {
    // begin at the text's size means that no character to keep has been seen yet. A text of white
    // space only leaves begin at or past end, which gives the empty view.
    std::size_t begin = text.size(), end = 0;
    for (std::size_t pos = 0; pos < text.size();) {
      const Decoded decoded = decode_utf8(text, pos);
      if (!is_white_space(decoded.code_point)) {
        if (begin == text.size()) begin = pos;
        end = pos + decoded.length;
      }
      pos += decoded.length;
    }
    return begin < end ? text.substr(begin, end - begin) : std::string_view();
  };
  // Neighbouring pieces can join into a new character: "\xe3\x80" followed by "\x80" is U+3000 and
  // must be trimmed, while "\xe3\x80" at the end of the text must stay.
  const std::string_view pieces[] = {" ",        "\t",   "\u3000",  "\u00a0", "\u2028",
                                     "\u0085",   "a",    "\u4e2d",  "\x80",   "\xe3",
                                     "\xe3\x80", "\xc2", "\xf0\x9f"};
  // A fixed seed makes the same texts on every run, so a failure can be repeated. The unsigned
  // type lets the multiplication below wrap without undefined behaviour.
  std::uint32_t seed = 12345;
  for (int round = 0; round < 5000; ++round) {
    std::string text;
    // Counts down to 0 inclusive, so a text has 1 to 7 pieces; the first has 12345 % 7 + 1 = 5.
    for (int n = static_cast<int>(seed % 7); n >= 0; --n) {
      seed = seed * 1103515245 + 12345;
      // Takes the upper bits, because the low bits of such a generator repeat after short cycles.
      text += pieces[(seed >> 16) % std::size(pieces)];
    }
    EXPECT_EQ(trim_white_space(text), reference(text)) << text;
  }
}

TEST(UnicodeLowerTest, FullCaseMapping) {
  EXPECT_EQ(unicode_lower("ÀbC-Ω"), "àbc-ω");
  // Lower case can change the byte length: here 2 bytes become 3, and the Kelvin sign below
  // shrinks from 3 bytes to 1.
  EXPECT_EQ(unicode_lower("\u0130"), "i\u0307");
  EXPECT_EQ(unicode_lower("\u212A"), "k");
  EXPECT_EQ(unicode_lower(""), "");
  EXPECT_EQ(unicode_lower("A\xff"), "a\xff");
}

TEST(UnicodeNfkcTest, CompatibilityFormsBecomePlain) {
  EXPECT_EQ(nfkc("ＴＥＡ ｔｅａ"), "TEA tea");
  // Covers a ligature split into two letters, a circled digit made plain, and a letter with a
  // separate accent composed into one character.
  EXPECT_EQ(nfkc("\uFB01ne \u2460 e\u0301"), "fine 1 \u00e9");
  EXPECT_EQ(nfkc(""), "");
  EXPECT_EQ(nfkc("a\xff"), "a\uFFFD");
}

TEST(UnicodeTest, AsciiCaseLeavesOtherBytesAlone) {
  EXPECT_EQ(ascii_lowercase("HTTPS://Ex.COM/Ä\xff"), "https://ex.com/Ä\xff");
  EXPECT_EQ(ascii_lowercase("\u0130"), "\u0130");
  EXPECT_TRUE(equals_ignoring_ascii_case("Content-Type", "content-TYPE"));
  EXPECT_TRUE(equals_ignoring_ascii_case("%2E", "%2e"));
  // The two letters differ in their second UTF-8 byte, which is outside ASCII and so is compared
  // exactly.
  EXPECT_FALSE(equals_ignoring_ascii_case("Ä", "ä"));
  EXPECT_FALSE(equals_ignoring_ascii_case("ab", "abc"));
  EXPECT_FALSE(equals_ignoring_ascii_case("a[", "A{"));  // setting bit 0x20 would equate them
}

}  // namespace
}  // namespace tarsk::base::unicode
