#include "base/redact.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarsk::base {
namespace {

TEST(RedactTest, EverySecretIsReplacedLongestFirst) {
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
  }
  EXPECT_EQ(redact_secret("bad key sk-9", "sk-9"), "bad key [REDACTED]");
  EXPECT_EQ(redact_secret("bad key", ""), "bad key");
}

}  // namespace
}  // namespace tarsk::base
