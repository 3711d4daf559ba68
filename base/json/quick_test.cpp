#include "base/json/quick.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
  // A "-0" counts outside strings only.
  static const struct {
    std::string_view text;
    bool may;
  } kZeros[] = {
      {"[-0]", true},
      {"-0", true},
      {R"({"a": -0.5})", true},
      {R"(["x\\", -0])", true},
      {R"({"a": 0, "b": "x,-0"})", false},
      {R"(["[-0.25, 0.75]", "a: -0"])", false},
      {R"(["x\", -0"])", false},
      {R"({"a": 1, "b": [2, 3]})", false},
  };
  for (const auto& test : kZeros) {
    SCOPED_TRACE(test.text);
    EXPECT_EQ(quick::may_hold_negative_zero(test.text), test.may);
  }
  for (const std::string text : {"[-0]", R"({"a": 0, "b": "x,-0"})"}) {
    SCOPED_TRACE(text);
    const simdjson::padded_string padded(text);
    simdjson::dom::element root;
    ASSERT_EQ(parser.parse(padded).get(root), simdjson::SUCCESS);
    Json quick;
    EXPECT_FALSE(quick::to_json(root, true, quick));
  }
}

// A record's members are matched by their whole key, byte for byte: keys of
// the same length, prefixes and longer keys, a NUL inside and the empty key
// are other keys; a known key met twice is refused.
TEST(QuickJson, RecordMembersAreMatchedByTheirWholeKey) {
  static constexpr std::array<std::string_view, 4> kKeys = {"id", "model", "choices", "usage"};
  const auto read = [](const std::string& text, std::vector<std::pair<std::size_t, int>>& known,
                       std::vector<std::string>& unknown) {
    simdjson::dom::parser parser;
    const simdjson::padded_string padded(text);
    simdjson::dom::element root;
    EXPECT_EQ(parser.parse(padded).get(root), simdjson::SUCCESS);
    return quick::read_record(
        root, kKeys, 0,
        [&](std::size_t index, simdjson::dom::element value) {
          known.emplace_back(index, static_cast<int>(value.get_int64().value_unsafe()));
          return true;
        },
        [&](std::string_view key, simdjson::dom::element) {
          unknown.emplace_back(key);
          return true;
        });
  };
  std::vector<std::pair<std::size_t, int>> known;
  std::vector<std::string> unknown;
  EXPECT_TRUE(read(R"({"created": 1, "choices": 2, "choice": 3, "choicesX": 4, "usage": 5,)"
                   R"( "model": 6, "usagE": 7, "id\u0000": 8, "": 9, "id": 10})",
                   known, unknown));
  EXPECT_EQ(known, (std::vector<std::pair<std::size_t, int>>{{2, 2}, {3, 5}, {1, 6}, {0, 10}}));
  EXPECT_EQ(unknown, (std::vector<std::string>{"created", "choice", "choicesX", "usagE",
                                               std::string("id\0", 3), ""}));
  known.clear();
  unknown.clear();
  EXPECT_FALSE(read(R"({"usage": 1, "model": 2, "usage": 3})", known, unknown));
}

}  // namespace
}  // namespace tarsk::base::json
