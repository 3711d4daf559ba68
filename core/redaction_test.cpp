/*
 * Checks the redaction helpers on plain texts and on whole errors: overlapping secrets, the order
 * of redaction and cut, and which errors keep their kind.
 */
#include "core/redaction.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "base/unicode.hpp"

namespace tarsk::core {
namespace {

TEST(RedactionTest, DetailRedactsEverySecret) {
  // One secret is a prefix of the other and is listed first. Replacing it naively would turn
  // "AKIAxyz" into "[REDACTED]xyz", so the expected text proves that the longer match wins.
  EXPECT_EQ(
      redacted_error_detail("id AKIA secret AKIAxyz", std::vector<std::string>{"AKIA", "AKIAxyz"}),
      "id [REDACTED] secret [REDACTED]");
  EXPECT_EQ(redacted_error_detail("nothing to hide", std::vector<std::string>{}),
            "nothing to hide");
  EXPECT_EQ(redacted_error_detail("bad key sk-9", "sk-9"), "bad key [REDACTED]");
  EXPECT_EQ(redacted_error_detail("bad key", ""), "bad key");
}

TEST(RedactionTest, DetailIsCutToTwoThousandCharactersAfterRedaction) {
  std::string text = "k";
  for (int i = 0; i < 2500; ++i) text += "\u00e9";
  // "k" alone would leave 1999 accented characters; "[REDACTED]" leaves 1990.
  const std::string shown = redacted_error_detail(text, "k");
  EXPECT_EQ(base::unicode::count_code_points(shown), 2000u);
  EXPECT_TRUE(shown.starts_with("[REDACTED]\u00e9"));
  // The redacted text has 10 + 2500 characters, of which 2000 stay: 10 of one byte and 1990 of two
  // bytes, 3990 bytes in all.
  EXPECT_EQ(shown.size(), 10u + 1990u * 2u);
}

TEST(RedactionTest, ErrorsKeepTheirKindAndASinglePrefix) {
  const auto provider =
      redacted_core_error(CoreError::provider("OpenAI API error 401: bad key sk-9"), {"sk-9"});
  EXPECT_EQ(provider.display(), "Provider error: OpenAI API error 401: bad key [REDACTED]");
  const auto io = redacted_core_error(CoreError::io("sk-9"), {"sk-9"});
  EXPECT_EQ(io.kind(), CoreError::Kind::Io);
  EXPECT_EQ(io.message(), "[REDACTED]");

  const auto coded = CoreError::coded("provider.failed", nlohmann::ordered_json{{"detail", "x"}});
  EXPECT_EQ(redacted_core_error(coded, {"sk-9"}), coded);
  const auto leaking =
      CoreError::coded("provider.failed", nlohmann::ordered_json{{"detail", "sk-9"}});
  const auto shown = redacted_core_error(leaking, {"sk-9"});
  EXPECT_EQ(shown.kind(), CoreError::Kind::Provider);
  // The message starts directly with the JSON, since a coded error's display text carries no
  // prefix.
  EXPECT_EQ(shown.message(), R"({"code":"provider.failed","args":{"detail":"[REDACTED]"}})");
}

}  // namespace
}  // namespace tarsk::core
