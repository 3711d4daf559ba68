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

// A service may quote the key percent-encoded or JSON-escaped, each byte in
// its own form; every such spelling is a secret, and a text holding none
// comes back byte for byte.
TEST(RedactTest, EncodedFormsOfASecretAreSecretsToo) {
  const std::vector<std::string> secrets = {"sk-a/b_9"};
  static const struct {
    const char* text;
    const char* redacted;
  } cases[] = {
      {"k=sk%2Da%2Fb_9&x", "k=[REDACTED]&x"},
      {"k=sk%2da%2fb_9", "k=[REDACTED]"},
      {"%73%6B%2D%61%2F%62%5F%39", "[REDACTED]"},
      {R"({"m":"sk\u002da\/b_9"})", R"({"m":"[REDACTED]"})"},
      {R"({"m":"sk\u002Da\u002fb\u005F9"})", R"({"m":"[REDACTED]"})"},
      {R"(\u0073k-a/b_9)", "[REDACTED]"},
      {R"(sk%2D\u0061/b_9)", "[REDACTED]"},
      // Near misses stay as they are.
      {R"(sk-a/b_8 sk%2Ea/b_9 sk\u002ea/b_9 sk\x2da/b_9 sk%2)",
       R"(sk-a/b_8 sk%2Ea/b_9 sk\u002ea/b_9 sk\x2da/b_9 sk%2)"},
      {R"(%%\\\u00 %zz \uZZZZ)", R"(%%\\\u00 %zz \uZZZZ)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact_secrets(c.text, secrets), c.redacted) << c.text;
  }
  EXPECT_EQ(redact_secrets("a%25b a%b", {"a%b"}), "[REDACTED] [REDACTED]");
  EXPECT_EQ(redact_secrets(R"(x\\y x\y)", {"x\\y"}), "[REDACTED] [REDACTED]");
  EXPECT_EQ(redact_secrets("X-sk%2Da/b_9-Y", secrets, kRedactedTokenMarker), "X-REDACTED-Y");
}

// However a text is cut into pieces, the pieces redacted one after the
// other make the text redacted whole; a piece goes on at once unless its end
// may begin a secret.
TEST(RedactTest, AStreamCutAnywhereIsRedactedAsAWholeText) {
  const std::vector<std::string> secrets = {"sk-live-123", "AKIA9"};
  const std::string text =
      R"(data: sk-live-123\n\ndata: {"k":"sk\u002dlive-123"}%73k-live%2D123 AKIA AKIA9 sk-liv)";
  const std::string whole = redact_secrets(text, secrets);
  ASSERT_NE(whole, text);
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    for (std::size_t second = cut; second <= text.size(); second += 7) {
      StreamRedactor redactor(secrets);
      std::string out = redactor.push(std::string_view(text).substr(0, cut));
      out += redactor.push(std::string_view(text).substr(cut, second - cut));
      out += redactor.push(std::string_view(text).substr(second));
      out += redactor.finish();
      ASSERT_EQ(out, whole) << cut << " " << second;
    }
  }
  StreamRedactor redactor(secrets);
  EXPECT_EQ(redactor.push("data: {}\n\n"), "data: {}\n\n");
  EXPECT_EQ(redactor.push("data: s"), "data: ");
  EXPECT_EQ(redactor.held(), 1u);
  EXPECT_EQ(redactor.push("o\n\n"), "so\n\n");
  EXPECT_EQ(redactor.push("x%"), "x");
  EXPECT_EQ(redactor.finish(), "%");
  StreamRedactor nothing({});
  EXPECT_EQ(nothing.push("sk-%"), "sk-%");
}

}  // namespace
}  // namespace tarsk::base
