/*
 * Checks the visibility rule on texts at the edges of its ranges, and the clipboard key in two
 * ways: against fixed values, and against the hash that the system's Python computes for the same
 * bytes.
 */
#include "app/selection_toolbar/selection_text.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tests/support/command.hpp"
#include "tests/support/xvfb.hpp"

namespace tarsk::app {
namespace {

TEST(IsActionableText, WhiteSpaceAndInvisibleCharactersAreNotEnough) {
  struct Case {
    std::string_view text;
    bool actionable;
  };
  // The control character case gives its length of 3 because a view built from the bare literal
  // would end at its leading NUL and test an empty text.
  const Case cases[] = {
      {"", false},
      {" \t\r\n\v\f", false},
      {"\u00a0\u2000\u200a\u2028\u3000\u0085", false},
      {"\u200b\u200d\ufeff\u00ad\u2060\u206f", false},  // zero-width, BOM, soft hyphen
      {"\u0600\u061c\u180e\ufffc\U000E0001\U000E007F", false},
      {std::string_view("\x00\x1f\x7f", 3), false},
      {"\u200b x", true},
      {"\u00e9", true},
      {"\u2029\u4f60", true},
      {"\U000E0080", true},  // just past the tag characters
      {"\u2065", true},      // the gap between the two invisible ranges
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_actionable_text(c.text), c.actionable)
        << "case: " << ::testing::PrintToString(c.text);
  }
}

TEST(ClipboardSelectionKey, MatchesSipHashOfTheTextAndAnFfByte) {
  // PYTHONHASHSEED=0 python3 -c 'print(hash(b"<text>\xff") & (2**64-1))', in hex.
  EXPECT_EQ(clipboard_selection_key("text"), "clipboard:87214fb52f310fef");
  // The 0xFF byte is still hashed for an empty text, so this is the hash of one byte.
  EXPECT_EQ(clipboard_selection_key(""), "clipboard:30406ea523c53def");
  EXPECT_EQ(clipboard_selection_key("hello, world"), "clipboard:0a4a0ded23c74ad8");  // zero-padded
  EXPECT_EQ(clipboard_selection_key("same"), clipboard_selection_key("same"));
}

TEST(ClipboardSelectionKey, AgreesWithPythonsSipHash13) {
  // Python hashes bytes with SipHash-1-3; PYTHONHASHSEED=0 makes both keys 0.
  for (const std::string& text : {std::string("text"), std::string("h\u00e9llo \u4f60\u597d"),
                                  std::string(1000, 'a'), std::string(7, '\0'), std::string()}) {
    // The text travels as hex because a command-line argument cannot hold NUL bytes, and one of
    // the texts is seven of them.
    std::string hex;
    for (unsigned char c : text) hex += fmt::format("{:02x}", c);
    auto result = tarsk::testing::run_command(
        "PYTHONHASHSEED=0 " + tarsk::testing::system_python() +
        " -c 'import sys; print(format(hash(bytes.fromhex(sys.argv[1]) + b\"\\xff\") & "
        "(2**64 - 1), \"016x\"), end=\"\")' '" +
        hex + "'");
    // Stops here if Python failed, so that its error output is not compared as a hash.
    ASSERT_EQ(result.exit_code, 0) << result.output;
    EXPECT_EQ(clipboard_selection_key(text), "clipboard:" + result.output) << hex;
  }
}

}  // namespace
}  // namespace tarsk::app
