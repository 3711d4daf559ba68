/*
 * Checks the JSON readers against fixed expectations first and then against one another. The
 * strict reader's results are pinned down by exact values, number kinds and error texts, and its
 * `parse` then serves as the yardstick: the plain-object, quick and streamed readers are run on
 * the same texts and must give the same value or, where they answer with an error, the same
 * message. The lenient reader differs on purpose, so it has expectations of its own. The tests
 * share no state and can run in any order.
 */
#include "base/json/parse.hpp"
#include "base/json/compare.hpp"
#include "base/json/parse_located.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "base/json/value.hpp"
#include "tests/support/json_print.hpp"
#include "tests/support/json_values.hpp"

namespace tarsk::base::json {
namespace {

using testing::parsed;

TEST(JsonParse, KeepsRepeatedKeysInOrderAtEveryDepth) {
  const Json value = parsed(R"({"a":1,"b":{"x":true,"x":false},"a":[{"k":1,"k":2}]})");
  ASSERT_EQ(value.size(), 3u);
  std::string keys;
  for (const auto& [key, member] : value.items()) keys += key;
  EXPECT_EQ(keys, "aba");
  // Lookups see the first occurrence.
  EXPECT_EQ(value.at("a"), Json(1u));
  EXPECT_EQ(value.at("b").size(), 2u);
  EXPECT_EQ(value.at("b").at("x"), Json(true));
  // Lookup by key stops at the first "a", so the second one is reached by position through the
  // container under the object: index 2, after "a" and "b".
  const Json& last =
      static_cast<const Json::object_t::Container&>(value.get_ref<const Json::object_t&>())[2]
          .second;
  ASSERT_TRUE(last.is_array());
  EXPECT_EQ(last[0].size(), 2u);
  // Writing the value out again gives the input text back, so the repeats survive the writer as
  // well as the reader.
  EXPECT_EQ(compact(value), R"({"a":1,"b":{"x":true,"x":false},"a":[{"k":1,"k":2}]})");
}

TEST(JsonParse, ClassifiesNumbersByHowTheyAreWritten) {
  // The integers sit on both sides of each limit: 18446744073709551615 is 2^64-1 and stays
  // unsigned, one more turns into a double; -9223372036854775808 is -2^63 and stays signed, one
  // less turns into a double. "14.0" has a whole value but is a double because of how it is
  // written.
  const struct {
    const char* text;
    Json::value_t kind;
  } cases[] = {
      {"0", Json::value_t::number_unsigned},
      {"18446744073709551615", Json::value_t::number_unsigned},
      {"-1", Json::value_t::number_integer},
      {"-9223372036854775808", Json::value_t::number_integer},
      {"14.0", Json::value_t::number_float},
      {"1e2", Json::value_t::number_float},
      {"18446744073709551616", Json::value_t::number_float},
      {"-9223372036854775809", Json::value_t::number_float},
      {"-0", Json::value_t::number_float},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parsed(c.text).type(), c.kind) << c.text;
  }
  const Json negative_zero = parsed("-0");
  // The sign bit is tested because -0.0 compares equal to 0.0, so an equality check would pass
  // even if the sign had been lost.
  EXPECT_TRUE(std::signbit(negative_zero.get<double>()));
  EXPECT_EQ(parsed("-9223372036854775808").get<std::int64_t>(), INT64_MIN);
}

// The accented letter arrives as a JSON escape and the Japanese characters as raw UTF-8 bytes, so
// one string covers both ways of writing a character. White space stands before and after the
// value.
TEST(JsonParse, ReadsStringsScalarsAndNesting) {
  const Json value = parsed(" [null, true, \"caf\\u00e9 \\\"q\\\" 日本\", {}, []] ");
  ASSERT_EQ(value.size(), 5u);
  EXPECT_TRUE(value[0].is_null());
  EXPECT_EQ(value[1], Json(true));
  EXPECT_EQ(value[2].get<std::string>(), "café \"q\" 日本");
  EXPECT_TRUE(value[3].is_object());
  EXPECT_TRUE(value[4].is_array());
}

// Messages are compared whole, without the bracketed library label that `parse_lenient` keeps.
// Columns count from 1: in {"a":} the offending brace is the sixth byte, hence column 6. The
// overflow message carries no position.
TEST(JsonParse, SyntaxErrorsNameWhatAndWhere) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"",
       "parse error at line 1, column 1: syntax error while parsing value - unexpected end "
       "of input; expected '[', '{', or a literal"},
      {"{\"a\":}",
       "parse error at line 1, column 6: syntax error while parsing value - unexpected "
       "'}'; expected '[', '{', or a literal"},
      {"[1] x",
       "parse error at line 1, column 5: syntax error while parsing value - invalid "
       "literal; last read: '1] x'; expected end of input"},
      {"{\"a\" 1}",
       "parse error at line 1, column 6: syntax error while parsing object separator "
       "- unexpected number literal; expected ':'"},
      {"[1e400]", "number overflow parsing '1e400'"},
  };
  for (const auto& c : cases) {
    auto value = parse(c.text);
    ASSERT_FALSE(value.has_value()) << c.text;
    EXPECT_EQ(value.error().message, c.message) << c.text;
  }
  // The byte 0xFF occurs nowhere in valid UTF-8. Only the part of the message that names the cause
  // is compared here.
  auto bad_utf8 = parse("\"\xff\"");
  ASSERT_FALSE(bad_utf8.has_value());
  EXPECT_NE(bad_utf8.error().message.find("invalid string: ill-formed UTF-8 byte"),
            std::string::npos)
      << bad_utf8.error().message;
}

// Gives balanced text, so nothing but its depth can get it refused: a depth of 3 gives [[[]]].
std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST(JsonParse, RefusesNestingDeeperThanTheLimit) {
  EXPECT_TRUE(parse(nested_arrays(kMaxDepth)).has_value());
  auto too_deep = parse(nested_arrays(kMaxDepth + 1));
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error().message, "recursion limit exceeded");
  // A hostile depth fails the same way instead of exhausting the stack later.
  EXPECT_FALSE(parse(std::string(100000, '[')).has_value());
  // Only the refusal is checked, not its message: the second brace stands where a key has to be,
  // so this text already breaks the grammar at its second byte.
  EXPECT_FALSE(parse(std::string(100000, '{')).has_value());
}

// The quick reading of plain argument objects: what it reads is exactly
// what the strict reader reads (kinds of numbers and repeated keys too);
// everything else it leaves to the strict reader.
TEST(JsonParsePlainObject, ReadsWhatTheStrictReaderReadsOrDeclines) {
  // These texts touch the edges of what is accepted: 18 digits is the longest integer, a key may
  // be empty or repeated, and 0x7F counts as an ordinary character inside a string.
  const char* read[] = {
      "{}",
      " \t\r\n{ \n} \n",
      R"({"text":"xxxx","n":0,"big":999999999999999999,"t":true,"f":false,"z":null})",
      R"({ "a" : "1" , "a" : 2 })",
      "{\"\":\"\",\"sym\":\" !#$%&'()*+,-./:;<=>?@[]^_`{|}~\x7f\"}",
  };
  for (const char* text : read) {
    auto plain = parse_plain_object(text);
    auto strict = parse(text);
    ASSERT_TRUE(plain.has_value()) << text;
    ASSERT_TRUE(strict.has_value()) << text;
    EXPECT_EQ(*plain, *strict) << text;
    EXPECT_EQ(compact(*plain), compact(*strict)) << text;
    // Equality in nlohmann's library ignores number kinds, so a signed 1 equals an unsigned 1.
    // Walking both objects in step compares the kinds too, which relies on both holding their
    // members in the same order.
    auto other = strict->begin();
    for (const auto& member : plain->items()) {
      EXPECT_EQ(member.value().type(), other.value().type()) << text << " " << member.key();
      ++other;
    }
  }
  // Being declined does not mean being invalid. Texts such as {"a":1.5}, {"a":-1} or the 19-digit
  // integer are good JSON outside the plain shape, while {"a":01} or {"a":1,} are errors; the
  // answer is nothing in both cases, and `parse` has to tell them apart.
  const char* declined[] = {
      "",
      "[]",
      "1",
      R"({"a":1.5})",
      R"({"a":1e3})",
      R"({"a":-1})",
      R"({"a":01})",
      R"({"a":1234567890123456789})",
      R"({"a":"\n"})",
      R"({"a\u0041":1})",
      "{\"a\":\"caf\xc3\xa9\"}",
      "{\"a\":\"\t\"}",
      R"({"a":[1]})",
      R"({"a":{}})",
      R"({"a":1,})",
      R"({"a" 1})",
      R"({"a":tru})",
      R"({"a":truex})",
      R"({"a":1} x)",
      R"({"a":1)",
      R"({"a":"1)",
      R"({a:1})",
      R"({"a":nul})",
  };
  for (const char* text : declined) EXPECT_FALSE(parse_plain_object(text).has_value()) << text;
}

TEST(JsonParseLenient, MergesRepeatedKeysAndCarriesTheLibraryMessage) {
  auto merged = parse_lenient(R"({"a":1,"b":{"x":true,"x":false},"a":[-0]})");
  ASSERT_TRUE(merged.has_value()) << merged.error().message;
  // The first place, the last value, at every depth; "-0" is an integer.
  EXPECT_EQ(compact(*merged), R"({"a":[0],"b":{"x":false}})");
  // The written form "0" would look the same for an unsigned zero, so the kind is checked
  // separately.
  EXPECT_EQ((*merged)["a"][0].type(), Json::value_t::number_integer);
  // The strict reader's depth limit: a hostile depth is refused instead of
  // exhausting the stack when the value is copied or written.
  EXPECT_TRUE(parse_lenient(nested_arrays(kMaxDepth)));
  // The second text is never closed, so getting the depth message shows that the depth is refused
  // before the end of the text is noticed. The third puts the arrays inside an object.
  for (const std::string& deep :
       {nested_arrays(kMaxDepth + 1), std::string(100000, '[') + "1",
        "{\"a\":" + std::string(50000, '[') + std::string(50000, ']') + "}"}) {
    auto refused = parse_lenient(deep);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "recursion limit exceeded");
  }

  // In "{not json" the n at column 2 could begin null, and the o at column 3 rules that out, which
  // is why column 3 is named.
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"",
       "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while "
       "parsing value - unexpected end of input; expected '[', '{', or a literal"},
      {"{not json",
       "[json.exception.parse_error.101] parse error at line 1, column 3: syntax "
       "error while parsing object key - invalid literal; last read: '{no'; expected "
       "string literal"},
      {"[1e400]", "[json.exception.out_of_range.406] number overflow parsing '1e400'"},
  };
  for (const auto& c : cases) {
    auto value = parse_lenient(c.text);
    ASSERT_FALSE(value.has_value()) << c.text;
    EXPECT_EQ(value.error().message, c.message) << c.text;
  }
}

// simdjson's reading behind `parse` gives the value nlohmann's reading
// gives, down to each number's kind and every repeated key, and leaves to
// it whatever it cannot vouch for: the same value or the same error.
TEST(JsonParse, TheQuickReadingGivesWhatTheParserGives) {
  // Just over the 64 KiB limit of the quick reading: 70 KiB of spaces plus three characters. The
  // depth of 80 below lies between the quick reading's 64 and the strict limit of 127, and 128 is
  // one past the strict limit.
  const std::string large = "[" + std::string(70 << 10, ' ') + "1]";
  const std::string deep = std::string(80, '[') + std::string(80, ']');
  const std::string too_deep = std::string(128, '[') + std::string(128, ']');
  // The table states no expected results, since agreement between the two readings is all that is
  // asked. The text with "x,-0" has those characters inside a string, where they are no number.
  const std::string texts[] = {
      R"({"a": 1, "a": -2, "b": [1.5, 1e2, 0, 18446744073709551615, -9223372036854775808]})",
      R"(["\u00e9\ud83d\ude00", "\u0000", {"": null, "k": true}])",
      "[-0]",
      R"({"a": 0, "b": "x,-0"})",
      "[-0.0]",
      "[18446744073709551616]",
      "[1e400]",
      R"(["\ud800"])",
      R"(["\udc00", "\ud800\u0041"])",
      "[\"a\x01\"]",
      "[\"\xC0\xAF\", \"\xED\xA0\x80\"]",
      "[1E2, 1.0, -1.25e-3, 5e-324, 0.1]",
      "[1,]",
      "\xEF\xBB\xBF[]",
      " ",
      "",
      "{} x",
      large,
      deep,
      too_deep,
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 80));
    const auto quick = parse(text);
    const auto slow = parse_without_quick_reading_for_testing(text);
    // This has to stop the test on a mismatch, because the branches below read the value or the
    // error of both results.
    ASSERT_EQ(quick.has_value(), slow.has_value());
    if (slow) {
      EXPECT_TRUE(identical(*quick, *slow)) << quick->dump() << " / " << slow->dump();
    } else {
      EXPECT_EQ(quick.error().message, slow.error().message);
    }
  }
  // Agreement through `parse` cannot show which reading answered, so the quick one is called
  // directly: it must take the first text itself and decline a negative zero, a text that is too
  // long and one that is too deep.
  EXPECT_TRUE(parse_quickly(texts[0]).has_value());
  EXPECT_FALSE(parse_quickly("[-0]").has_value());
  EXPECT_FALSE(parse_quickly(large).has_value());
  EXPECT_FALSE(parse_quickly(deep).has_value());
}

}  // namespace
}  // namespace tarsk::base::json

namespace tarsk::base::json {
namespace {

using testing::streamed_and_put_back;

TEST(JsonParseStreamed, HandsOverTheNamedArraysAndReadsTheRestAsParseDoes) {
  // Streams a top-level array and the first member with each of the two keys. In the second case
  // the two elements of the first "conversations" are handed over, while its repeat and the
  // "messages" inside "n" are built. In the third the first "messages" is an object, so the later
  // array with that key is not streamed either.
  const StreamShape both{true, {"conversations", "messages"}};
  const struct {
    const char* text;
    std::size_t handed;
  } cases[] = {
      {R"([{"a":1,"a":[2,{"b":null}]},3,"x",-0,[[]],1.5e3,true])", 7},
      {R"({"title":"t","conversations":[{"id":1},{"id":2}],"conversations":[7],"n":{"messages":[1]}})",
       2},
      {R"({"messages":{"not":"an array"},"messages":[1],"conversations":5})", 0},
      {R"(  [  ]  )", 0},
      {R"("just text")", 0},
      {R"({"x":[1,2],"messages":[[1,[2]],{"k":"v"}]})", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto whole = parse(c.text);
    ASSERT_TRUE(whole) << whole.error().message;
    for (std::size_t piece : {0u, 1u, 7u}) {
      // Starts at a count that no case expects, so a count left unwritten would show up as a
      // failure.
      std::size_t handed = 99;
      const auto streamed = streamed_and_put_back(c.text, both, piece, &handed);
      ASSERT_TRUE(streamed) << streamed.error().message;
      EXPECT_EQ(compact(*streamed), compact(*whole)) << piece;
      EXPECT_EQ(handed, c.handed);
    }
  }
}

// Every member with a streamed key, each element marked with its member.
TEST(JsonParseStreamed, HandsOverEveryRepeatWhenAsked) {
  const StreamShape every{false, {"m"}, true};
  const struct {
    const char* text;
    const char* value;  // what the streamed parse returns; empty for parse's error
    // Each element is written as its member's position, a colon, its JSON and a semicolon. In the
    // second case 1 comes from member 0 and the object from member 1, while the empty third array
    // adds nothing.
    const char* seen;
  } cases[] = {
      {R"({"m":[1,{"a":[2]},[3,4],"x"],"k":5})", R"({"m":[],"k":5})",
       R"(0:1;0:{"a":[2]};0:[3,4];0:"x";)"},
      // Repeated keys inside an element stay.
      {R"({"m":[1],"m":[{"p":1,"p":2}],"m":[]})", R"({"m":[],"m":[],"m":[]})",
       R"(0:1;1:{"p":1,"p":2};)"},
      // Another kind, a deeper member, a top level that is not an object.
      {R"({"m":{"x":[1]},"n":{"m":[1]}})", R"({"m":{"x":[1]},"n":{"m":[1]}})", ""},
      {R"([{"m":[1]}])", R"([{"m":[1]}])", ""},
      {R"({"m":[1,2)", "", "0:1;0:2;"},
      {R"({"m":[1]} x)", "", "0:1;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string seen;
    const auto streamed =
        parse_streamed(c.text, every, [&](const StreamedElement& where, Json&& value) {
          seen += std::to_string(where.member) + ":" + value.dump() + ";";
          return true;
        });
    // Checked ahead of the outcome, so it covers failing texts too: {"m":[1,2) has handed over
    // both numbers by the time the missing end is reported.
    EXPECT_EQ(seen, c.seen);
    const auto whole = parse(c.text);
    if (*c.value == '\0') {
      ASSERT_FALSE(streamed);
      ASSERT_FALSE(whole);
      EXPECT_EQ(streamed.error().message, whole.error().message);
      continue;
    }
    ASSERT_TRUE(streamed) << streamed.error().message;
    EXPECT_EQ(streamed->dump(), parsed(c.value).dump());
    // The value returned holds empty arrays, so it cannot equal the whole parse; with the elements
    // put back in their places it must.
    const auto put_back = streamed_and_put_back(c.text, every, 1);
    ASSERT_TRUE(put_back) << put_back.error().message;
    EXPECT_EQ(compact(*put_back), compact(*whole));
  }
}

TEST(JsonParseStreamed, FailsWithParsesTextsDepthCountedAcrossTheWholeText) {
  const StreamShape shape{true, {"m"}};
  const std::string deep_in_array = "[" + std::string(kMaxDepth - 1, '[') +
                                    std::string(kMaxDepth - 1, ']') + ",[" +
                                    std::string(kMaxDepth, '[') + "]";
  // The object and its array are two levels, and 126 more brackets make 128, one past the limit.
  // The element alone is only 126 deep, so a depth counted afresh for each element would let it
  // through.
  const std::string deep_in_member = R"({"m":[)" + std::string(kMaxDepth - 1, '[');
  const std::string texts[] = {R"([1,2,]  )",          R"({"m":[1,2})", R"([1] x)",    "",
                               R"({"m":[{"a":tru}]})", deep_in_array,   deep_in_member};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const auto whole = parse(text);
    ASSERT_FALSE(whole);
    for (std::size_t piece : {0u, 3u}) {
      const auto streamed = streamed_and_put_back(text, shape, piece);
      ASSERT_FALSE(streamed);
      EXPECT_EQ(streamed.error().message, whole.error().message);
    }
  }
  // The deepest nesting that parses whole parses streamed too.
  const std::string deepest = "[" + std::string(kMaxDepth - 1, '[') + std::string(kMaxDepth, ']');
  // One outer bracket and 126 inside it make exactly 127 levels.
  EXPECT_TRUE(streamed_and_put_back(deepest, shape));
}

TEST(JsonParseStreamed, StopsWhenTheSinkSaysSo) {
  std::size_t seen = 0;
  // The sink answers true for the first element (1 < 2) and false for the second (2 < 2), so 3 and
  // 4 are not handed over and the count stays at 2. The read then ends in an error, not in a
  // partial value.
  const auto read = parse_streamed(R"([1,2,3,4])", StreamShape{true, {}},
                                   [&](const StreamedElement&, Json&&) { return ++seen < 2; });
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, "stopped");
  EXPECT_EQ(seen, 2u);
}

}  // namespace
}  // namespace tarsk::base::json
