/*
 * Runs two table-driven tests over text checks: the preview cut is compared with whole expected
 * strings around its 500-character limit, and the commit check is tried with right and wrong
 * lengths, digits and encodings. Neither needs a database or any shared state.
 */
#include "core/context/text_checks.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/model_catalog/snapshot.hpp"
#include "tests/support/text.hpp"

namespace tarsk::core {
namespace {

using testing::repeat;

TEST(TruncatePreview, CutsAtFiveHundredCharacters) {
  static const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {"", ""},
      {repeat("a", 500), repeat("a", 500)},
      {repeat("a", 501), repeat("a", 500) + "…"},
      // 170 three-byte characters are 510 bytes but only 170 characters.
      {repeat("界", 170), repeat("界", 170)},
      {repeat("界", 501), repeat("界", 500) + "…"},
      // A four-byte character as the 500th stays whole; the cut never splits one.
      {repeat("a", 499) + "😀", repeat("a", 499) + "😀"},
      {repeat("a", 499) + "😀😀", repeat("a", 499) + "😀" + "…"},
      {repeat("a", 499) + "😀" + "b", repeat("a", 499) + "😀" + "…"},
  };
  for (const auto& c : cases) {
    // A failure also prints the input's byte length, which tells the cases apart where the texts
    // themselves are hundreds of repeated characters.
    EXPECT_EQ(truncate_preview(c.text), c.expected) << c.text.size();
  }
  // The limit counts characters, not bytes of output: 500 one-byte letters plus the three UTF-8
  // bytes of the ellipsis make 503.
  EXPECT_EQ(truncate_preview(repeat("a", 501)).size(), 503u);
}

TEST(ValidateSourceCommit, AcceptsOnlyFortyHexDigits) {
  static const struct {
    std::string commit;
    bool ok;
  } cases[] = {
      {"0123456789abcdef0123456789abcdef01234567", true},
      {"0123456789ABCDEF0123456789ABCDEF01234567", true},
      {"0123456789abcdef0123456789abcdef0123456", false},    // 39
      {"0123456789abcdef0123456789abcdef012345678", false},  // 41
      {"0123456789abcdeg0123456789abcdef01234567", false},
      {"", false},
      {" 123456789abcdef0123456789abcdef01234567", false},
      // 40 bytes, but not 40 hex digits.
      {"0123456789abcdef0123456789abcdef012345é", false},
  };
  for (const auto& c : cases) {
    const auto result = validate_source_commit(c.commit);
    EXPECT_EQ(result.has_value(), c.ok) << c.commit;
    // Only a refused commit carries an error, so the message is read after this test.
    if (!result) {
      EXPECT_EQ(result.error().message(), "LiteLLM source commit must be a full 40-character SHA");
    }
  }
}

}  // namespace
}  // namespace tarsk::core
