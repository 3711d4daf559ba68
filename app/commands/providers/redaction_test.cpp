/*
 * Checks redaction on plain text, on text past the length limit and on whole errors. The cases
 * compare exact output, so a change to the marker, the replacement order or the cut shows up here.
 */
#include "app/commands/providers/redaction.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "base/unicode.hpp"

namespace tarsk::app {
namespace {

// Table rows cover repeated, adjacent, overlapping and empty secrets. The overlapping row lists
// the shorter secret first, so it passes only if the function reorders them itself.
TEST(RedactionTest, EverySecretIsReplacedLongestFirst) {
  static const struct {
    std::string text;
    std::vector<std::string> secrets;
    std::string redacted;
  } cases[] = {
      {"key sk-1 and sk-1", {"sk-1"}, "key [REDACTED] and [REDACTED]"},
      {"sk-1sk-1", {"sk-1"}, "[REDACTED][REDACTED]"},
      // The secret access key holds the access key id: it goes whole.
      {"id AKIA secret AKIAxyz", {"AKIA", "AKIAxyz"}, "id [REDACTED] secret [REDACTED]"},
      {"session tok and AKIA", {"AKIA", "", "tok"}, "session [REDACTED] and [REDACTED]"},
      {"nothing to hide", {""}, "nothing to hide"},
      {"nothing to hide", {}, "nothing to hide"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact_secrets(c.text, c.secrets), c.redacted) << c.text;
    // Every row is far below the length limit, so the cut form must equal the uncut one.
    EXPECT_EQ(redacted_error_detail(c.text, c.secrets), c.redacted) << c.text;
  }
  EXPECT_EQ(redacted_error_detail("bad key sk-9", "sk-9"), "bad key [REDACTED]");
  EXPECT_EQ(redacted_error_detail("bad key", ""), "bad key");
}

TEST(RedactionTest, DetailIsCutToTwoThousandCharactersAfterRedaction) {
  std::string text = "k";
  // Each of these characters takes two bytes in UTF-8, which tells a limit counted in characters
  // from one counted in bytes.
  for (int i = 0; i < 2500; ++i) text += "\u00e9";
  // "k" alone would leave 1999 accented characters; "[REDACTED]" leaves 1990.
  const std::string shown = redacted_error_detail(text, "k");
  EXPECT_EQ(base::unicode::count_code_points(shown), 2000u);
  EXPECT_TRUE(shown.starts_with("[REDACTED]\u00e9"));
  // The marker's 10 bytes plus 1990 two-byte characters make 3990 bytes, so no character was
  // split.
  EXPECT_EQ(shown.size(), 10u + 1990u * 2u);
}

TEST(RedactionTest, ErrorsKeepTheirKindAndASinglePrefix) {
  const auto provider = redacted_core_error(
      core::CoreError::provider("OpenAI API error 401: bad key sk-9"), {"sk-9"});
  EXPECT_EQ(provider.display(), "Provider error: OpenAI API error 401: bad key [REDACTED]");
  const auto io = redacted_core_error(core::CoreError::io("sk-9"), {"sk-9"});
  EXPECT_EQ(io.kind(), core::CoreError::Kind::Io);
  EXPECT_EQ(io.message(), "[REDACTED]");

  const auto coded =
      core::CoreError::coded("provider.failed", nlohmann::ordered_json{{"detail", "x"}});
  // No secret occurs in the arguments, so the error must come back equal, still coded.
  EXPECT_EQ(redacted_core_error(coded, {"sk-9"}), coded);
  const auto leaking =
      core::CoreError::coded("provider.failed", nlohmann::ordered_json{{"detail", "sk-9"}});
  const auto shown = redacted_core_error(leaking, {"sk-9"});
  EXPECT_EQ(shown.kind(), core::CoreError::Kind::Provider);
  // The message is the JSON text alone, with no second prefix inside it.
  EXPECT_EQ(shown.message(), R"({"code":"provider.failed","args":{"detail":"[REDACTED]"}})");
}

}  // namespace
}  // namespace tarsk::app
