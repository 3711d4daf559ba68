#include "base/json/pieces.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <vector>

namespace tarsk::base::json {
namespace {

// What the reader gives for a document of members, each value's text as
// it comes, or where it stopped; the same whether the text is held whole or
// comes in pieces of any size.
std::vector<std::string> members(JsonPieces& text) {
  std::vector<std::string> out;
  if (!text.take('{')) return {"no object"};
  if (text.take('}')) return out;
  std::string key;
  do {
    if (!text.key(key)) return out.push_back("stopped at a key"), out;
    const auto value = text.value();
    if (!value) return out.push_back("stopped at " + key), out;
    out.push_back(key + "=" + std::string(*value));
  } while (text.take(','));
  if (!text.take('}')) out.push_back("no end");
  if (!text.at_end()) out.push_back("more after the end");
  return out;
}

TEST(JsonPieces, FindsEachValueWholeHeldWholeOrInPieces) {
  const struct {
    std::string text;
    std::vector<std::string> read;
  } cases[] = {
      {R"( { "a" : [1, {"b": "]}\"\\"}] , "s": "x\"}\\", "n": -1.5e3, "t": true,
           "z": null, "e": {} } )",
       {R"(a=[1, {"b": "]}\"\\"}])", R"(s="x\"}\\")", "n=-1.5e3", "t=true", "z=null", "e={}"}},
      {R"({"k": "€ and 𝄞"})", {R"(k="€ and 𝄞")"}},
      {"{}", {}},
      {R"({"a": 1)", {"a=1", "no end"}},
      {R"({"a": [1, 2)", {"stopped at a"}},
      {R"({"a": "open)", {"stopped at a"}},
      {R"({"a\u0062": 1})", {"stopped at a key"}},
      {R"({"a": 1} x)", {"a=1", "more after the end"}},
      {R"({"big": [")" + std::string(300, 'x') + R"("]})", {"stopped at big"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    JsonPieces whole(c.text, c.text.size(), 256);
    EXPECT_EQ(members(whole), c.read);
    for (const std::size_t piece : {1, 2, 3, 5, 64}) {
      std::size_t at = 0;
      const TextSource source = [&](std::span<char> out) {
        const std::size_t n = std::min({out.size(), piece, c.text.size() - at});
        std::memcpy(out.data(), c.text.data() + at, n);
        at += n;
        return n;
      };
      JsonPieces pieces(source, 256, piece);
      EXPECT_EQ(members(pieces), c.read) << piece;
    }
  }
}

// A value ends with kPadding readable bytes past it, also at the very end
// of bytes held whole that leave no room (the value is then copied).
TEST(JsonPieces, AValueAtTheEndOfItsBytesIsPadded) {
  const std::string text = R"({"a": [1]})";
  const std::string exact(text.data(), text.size());
  JsonPieces pieces(exact, exact.size(), 64);
  ASSERT_TRUE(pieces.take('{'));
  std::string key;
  ASSERT_TRUE(pieces.key(key));
  const auto value = pieces.value();
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, "[1]");
  EXPECT_NE(value->data(), exact.data() + 6);
}

}  // namespace
}  // namespace tarsk::base::json
