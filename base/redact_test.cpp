#include "base/redact.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base64.hpp"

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

// A key past ASCII is found as its JSON escapes and as its UTF-8 bytes
// read as Latin-1 characters, raw, escaped or percent-encoded, each
// character in any form; a near miss stays.
TEST(RedactTest, AKeyPastAsciiIsFoundInTheFormsOfEveryCharset) {
  const std::vector<std::string> secrets = {"clé-🔑-Q7vX2m"};
  static const struct {
    const char* text;
    const char* redacted;
  } cases[] = {
      {"k=clé-🔑-Q7vX2m!", "k=[REDACTED]!"},
      {R"({"k":"cl\u00e9-\ud83d\udd11-Q7vX2m"})", R"({"k":"[REDACTED]"})"},
      {R"({"k":"cl\u00E9-\uD83D\uDD11-Q7vX2m"})", R"({"k":"[REDACTED]"})"},
      // Read as Latin-1: "Ã©", and the key's four bytes as four characters.
      {"k=cl\u00c3\u00a9-\u00f0\u009f\u0094\u0091-Q7vX2m", "k=[REDACTED]"},
      {R"({"k":"cl\u00c3\u00a9-\u00f0\u009f\u0094\u0091-Q7vX2m"})", R"({"k":"[REDACTED]"})"},
      {"k=cl%C3%83%C2%A9-%F0%9F%94%91-Q7vX2m", "k=[REDACTED]"},
      {"k=cl%c3%a9-🔑-Q7vX2m", "k=[REDACTED]"},
      {R"(cl\u00e8-🔑-Q7vX2m clé-\ud83d\udd12-Q7vX2m)",
       R"(cl\u00e8-🔑-Q7vX2m clé-\ud83d\udd12-Q7vX2m)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact_secrets(c.text, secrets), c.redacted) << c.text;
  }
}

// A key base64-encoded, alone or among other bytes in any place of a
// group of three (a token, "Basic user:key"), in either alphabet: the
// characters its bytes decide become the marker.
TEST(RedactTest, AKeyIsFoundBase64Encoded) {
  const std::string key = "sk-live-Q7vX2mN9>?~pL4k";
  for (const std::string before : {"", "a", "ab", "Bearer ", "user:"}) {
    for (const bool url_safe : {false, true}) {
      std::string encoded = base64_encode(before + key + "|tail");
      if (url_safe) {
        for (char& c : encoded) c = c == '+' ? '-' : c == '/' ? '_' : c;
      }
      const std::string text = "Set-Cookie: s=" + encoded + "; Path=/";
      const std::string redacted = redact_secrets(text, {key});
      SCOPED_TRACE(text);
      EXPECT_NE(redacted.find("[REDACTED]"), std::string::npos);
      // What is left of the encoding is at most a character or two of the
      // key's at each end of the marker.
      const std::size_t start = (before.size() * 4) / 3 + 2;
      EXPECT_EQ(redacted.find(encoded.substr(start, 12)), std::string::npos);
      EXPECT_TRUE(redacted.ends_with("; Path=/"));
    }
  }
  // Too short a secret has no base64 form of its own.
  EXPECT_EQ(redact_secrets("c2stMTIz", {"sk-12"}), "c2stMTIz");
  EXPECT_EQ(redact_secrets("c2stMTIzNA==", {"sk-1234"}), "[REDACTED]A==");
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

// A tail released before the text goes on is remembered: when what follows
// completes a secret that began there, the rest of the secret is replaced;
// an escape or a character the release would cut waits for its rest (its
// bytes may be the secret's), so the text stays well formed; what follows
// anything else goes on as it is.
TEST(RedactTest, WhatFollowsAReleasedTailIsLookedAtWithIt) {
  const std::vector<std::string> secrets = {"sk-live-Q7vX2mN9"};
  static const struct {
    const char* name;
    std::vector<std::string> parts;  // released after each but the last
    std::string out;
  } cases[] = {
      {"after its first byte", {"data: s", "k-live-Q7vX2mN9 ok"}, "data: s[REDACTED] ok"},
      {"in three parts", {"x sk-li", "ve-Q7", "vX2mN9 ok"}, "x sk-live-Q7[REDACTED] ok"},
      {"escaped, cut in an escape",
       {R"("t":"sk\u00)", R"(2dlive-Q7vX2mN9")"},
       R"("t":"sk[REDACTED]")"},
      {"percent-encoded, cut in it", {"k=sk%2", "Dlive-Q7vX2mN9&"}, "k=sk[REDACTED]&"},
      {"not a secret after all", {"data: s", "o it goes"}, "data: so it goes"},
      // A release that cut the secret's last escape: completing it would
      // send the secret whole.
      {"percent-encoded, cut in its last escape",
       {"k=sk-live-Q7vX2mN%3", "9&"},
       "k=sk-live-Q7vX2mN[REDACTED]&"},
      {"escaped, cut in its last escape",
       {R"("t":"sk-live-Q7vX2mN\u003)", R"(9")"},
       R"("t":"sk-live-Q7vX2mN[REDACTED]")"},
      {"a secret of its own later", {"data: s", "o sk-live-Q7vX2mN9"}, "data: so [REDACTED]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamRedactor redactor(secrets);
    std::string out;
    for (std::size_t i = 0; i < c.parts.size(); ++i) {
      out += redactor.push(c.parts[i]);
      if (i + 1 < c.parts.size()) {
        out += redactor.release();
        EXPECT_LE(redactor.held(), StreamRedactor::kMaxCutFormBytes);
      }
    }
    out += redactor.finish();
    EXPECT_EQ(out, c.out);
  }
}

// The same when the secret's last byte is what the release cut (a percent
// escape, a JSON escape, a character of two bytes), and when the bytes the
// release cut are themselves another secret.
TEST(RedactTest, AReleaseInsideASecretsLastFormNeverLetsItOut) {
  static const struct {
    const char* secret;
    const char* sent;
    const char* rest;
    const char* out;
  } cases[] = {
      {"abcdef%41", "k=abcdef%4", "1;", "k=abcdef[REDACTED];"},
      {"AKIA0123/abcd/", R"({"key":"AKIA0123\/abcd\)", R"(/"})",
       R"({"key":"AKIA0123\/abcd[REDACTED]"})"},
      {"hunter2-caf\xc3\xa9", "password: hunter2-caf\xc3", "\xa9 ok",
       "password: hunter2-caf[REDACTED] ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.secret);
    StreamRedactor redactor({c.secret});
    std::string out = redactor.push(c.sent);
    out += redactor.release();
    out += redactor.push(c.rest);
    out += redactor.finish();
    EXPECT_EQ(out, c.out);
  }

  // "2" stands in the escape the release would cut in "sk-live-": written
  // whole, the escape would send it raw.
  StreamRedactor two({"sk-live-", "2"});
  std::string out = two.push(R"("bad key sk\)");
  out += two.release();
  out += two.push(R"(u002dlive\u002D ok")");
  out += two.finish();
  EXPECT_EQ(out, R"("bad key sk[REDACTED] ok")");
}

}  // namespace
}  // namespace tarsk::base
