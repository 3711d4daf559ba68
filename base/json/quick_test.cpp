#include "base/json/quick.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "base/json/compare.hpp"
#include "base/json/parse.hpp"

namespace tarsk::base::json {
namespace {

// simdjson's reading, made a value, is the strict reader's own for every
// text both take: numbers of each kind and at their limits, escapes,
// repeated keys; a text the strict reader refuses simdjson refuses too.
TEST(QuickJson, ValuesAreTheStrictReadersOwn) {
  const std::string texts[] = {
      R"({"a": 1, "a": [2, -3, 4.5, 1E2, 0.1e1, 1e-400, 18446744073709551615, -9223372036854775808]})",
      R"(["\u00e9\ud83d\ude00\n\"\\\/\u0000", "caf\u00c3", "日本", true, false, null, {}, []])",
      R"({"": {"": {"x": [[[]]]}}, "z": 0, "y": 0.0, "w": -1.5})",
      R"(  [1, 2]  )",
  };
  simdjson::dom::parser parser;
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const simdjson::padded_string padded(text);
    simdjson::dom::element root;
    ASSERT_EQ(parser.parse(padded).get(root), simdjson::SUCCESS);
    Json quick;
    ASSERT_TRUE(quick::to_json(root, quick::may_hold_negative_zero(text), quick));
    auto strict = parse(text);
    ASSERT_TRUE(strict) << strict.error().message;
    EXPECT_TRUE(identical(quick, *strict)) << quick.dump() << " / " << strict->dump();
  }
  // What the strict reader refuses, or reads as another kind.
  const std::string refused[] = {
      R"(["\ud800"])", R"(["\udc00x"])", "[\"\x01\"]", "[18446744073709551616]",
      "[1e400]",       "[01]",           "[1,]"};
  for (const std::string& text : refused) {
    SCOPED_TRACE(text);
    const simdjson::padded_string padded(text);
    simdjson::dom::element root;
    EXPECT_NE(parser.parse(padded).get(root), simdjson::SUCCESS);
  }
  // "-0" is a double to the strict reader and the integer 0 to simdjson: a
  // zero is refused wherever the text may hold one.
  for (const std::string text : {"[-0]", R"({"a": 0, "b": "x,-0"})"}) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(quick::may_hold_negative_zero(text));
    const simdjson::padded_string padded(text);
    simdjson::dom::element root;
    ASSERT_EQ(parser.parse(padded).get(root), simdjson::SUCCESS);
    Json quick;
    EXPECT_FALSE(quick::to_json(root, true, quick));
  }
}

}  // namespace
}  // namespace tarsk::base::json
