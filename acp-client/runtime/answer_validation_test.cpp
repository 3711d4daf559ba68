// The checks an elicitation answer (and a default) must pass, as tables of
// property schemas and answers with the exact texts.

#include "acp-client/runtime/answer_validation.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/json_values.hpp"

namespace tarsk::acp {
namespace {

using base::json::Json;
using tarsk::testing::parsed;

// A schema that cannot be read records a test failure without stopping the test, and the caller
// then gets a default-built property, whose kind is Other. The id is always "p", which is the name
// the error texts further down quote.
ElicitationProperty property(std::string_view json) {
  auto read = read_elicitation_property("p", parsed(std::string(json)));
  // ASSERT_TRUE would not compile here: on failure it returns without a value, and this helper has
  // to return a property.
  EXPECT_TRUE(read) << (read ? "" : read.error());
  return read ? *read : ElicitationProperty{};
}

// "ok:" and the value's JSON, or the message.
std::string parse(std::string_view schema, std::string_view text) {
  // Runs both halves of the path, schema to property and then answer text to typed value. The JSON
  // form also shows which alternative the value holds: "1e3" against a number gives ok:1000.0,
  // "+5" against an integer gives ok:5, and text comes back in quotes.
  auto value = parse_elicitation_answer(property(schema), text);
  return value ? "ok:" + base::json::compact(elicitation_value_json(*value)) : value.error();
}

// `times` counts pieces, not bytes, so a multi-byte piece gives a text longer than `times` bytes.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Rows that break two rules at once, or break one while meeting another, pin the order of the
// checks: "ab" is a listed enum value, yet with minLength 3 it gets the length message. The email
// rows pin how loose that check is: "a@..de" passes while "a@.de" and "a@c." fail, and the wide
// space U+3000 is refused just like an ASCII space. Date parts need no zero padding, so "2024-2-9"
// passes, but the day must exist, so February 29 passes in 2024 and fails in 2023.
TEST(AnswerValidation, TextRulesInTheirOrder) {
  const struct {
    const char* schema;
    std::string text;
    std::string expected;
  } cases[] = {
      {R"({"type":"string","minLength":3})", "abc", "ok:\"abc\""},
      {R"({"type":"string","minLength":3})", "ab", "string is shorter than minimum length 3"},
      {R"({"type":"string","maxLength":2})", "abc", "string is longer than maximum length 2"},
      // Characters, not bytes.
      {R"({"type":"string","maxLength":2})", "\u00e9\u00e9", "ok:\"\u00e9\u00e9\""},
      // A length rule is reported before the pattern.
      {R"({"type":"string","minLength":5,"pattern":"^x$"})", "abc",
       "string is shorter than minimum length 5"},
      {R"({"type":"string","enum":["a","b"],"oneOf":[{"const":"c","title":"C"}]})", "c",
       "ok:\"c\""},
      {R"({"type":"string","enum":["a","b"],"oneOf":[{"const":"c","title":"C"}]})", "a",
       "value is not one of the elicitation enum options"},
      {R"({"type":"string","enum":[]})", "anything",
       "value is not one of the elicitation enum options"},
      {R"({"type":"string","enum":["ab"],"minLength":3})", "ab",
       "string is shorter than minimum length 3"},
      {R"({"type":"string","pattern":"b"})", "abc", "ok:\"abc\""},
      {R"({"type":"string","pattern":"^b$"})", "abc",
       "value does not match the elicitation pattern"},
      {R"({"type":"string","format":"email"})", "a@b.co", "ok:\"a@b.co\""},
      {R"({"type":"string","format":"email"})", "a@bco", "value is not a valid email address"},
      {R"({"type":"string","format":"email"})", "a b@c.de", "value is not a valid email address"},
      {R"({"type":"string","format":"email"})", "a\u3000@c.de",
       "value is not a valid email address"},
      {R"({"type":"string","format":"email"})", "@c.de", "value is not a valid email address"},
      {R"({"type":"string","format":"email"})", "a@@c.de", "value is not a valid email address"},
      {R"({"type":"string","format":"email"})", "a@.de", "value is not a valid email address"},
      {R"({"type":"string","format":"email"})", "a@..de", "ok:\"a@..de\""},
      {R"({"type":"string","format":"email"})", "a@c.", "value is not a valid email address"},
      {R"({"type":"string","format":"uri"})", "https://example.test/x",
       "ok:\"https://example.test/x\""},
      {R"({"type":"string","format":"uri"})", "mailto:me@example.test",
       "ok:\"mailto:me@example.test\""},
      {R"({"type":"string","format":"uri"})", "/relative/path",
       "value is not a valid absolute URI"},
      {R"({"type":"string","format":"date"})", "2024-02-29", "ok:\"2024-02-29\""},
      {R"({"type":"string","format":"date"})", "2024-02-30", "value is not a valid ISO date"},
      {R"({"type":"string","format":"date"})", "2023-02-29", "value is not a valid ISO date"},
      {R"({"type":"string","format":"date"})", "2024-2-9", "ok:\"2024-2-9\""},
      {R"({"type":"string","format":"date"})", "2024-02-29T00:00:00Z",
       "value is not a valid ISO date"},
      {R"({"type":"string","format":"date-time"})", "2024-02-29T12:30:00+01:00",
       "ok:\"2024-02-29T12:30:00+01:00\""},
      {R"({"type":"string","format":"date-time"})", "2024-02-29 noon",
       "value is not a valid RFC 3339 date-time"},
  };
  // EXPECT_EQ lets the remaining rows run after a mismatch. All rows share this one source line,
  // so the schema and text are printed to tell which row failed.
  for (const auto& c : cases)
    EXPECT_EQ(parse(c.schema, c.text), c.expected) << c.schema << " / " << c.text;
}

TEST(AnswerValidation, TheSafetyLimitCountsScalarValuesAndComesFirst) {
  // Each character takes three bytes, so a limit counted in bytes would already refuse a text of
  // 5462 of them (16386 bytes). Only a count of scalar values accepts all 16384.
  const std::string at_limit = repeat("\u4e2d", kClientSafetyLimit);  // 49152 bytes
  // Guards the premise of the test: if the literal were not encoded as three-byte UTF-8, the
  // checks below would not tell characters from bytes.
  ASSERT_EQ(at_limit.size(), 3 * kClientSafetyLimit);
  const char* text = R"({"type":"string"})";
  // The limit is inclusive, so exactly 16384 values pass. Comparing just the prefix avoids
  // spelling out the whole text again.
  EXPECT_EQ(parse(text, at_limit).substr(0, 3), "ok:");
  // One more character makes 16385. The wording depends on the entry point: the general parser
  // says "value", while the text check called directly says "string".
  EXPECT_EQ(parse(text, at_limit + "x"), "elicitation value exceeds the client safety limit");
  EXPECT_EQ(validate_text_answer(property(text), at_limit + "x").error(),
            "elicitation string exceeds the client safety limit");
  // Before any kind-specific rule, and before the pattern is compiled.
  EXPECT_EQ(parse(R"({"type":"integer"})", repeat("1", kClientSafetyLimit + 1)),
            "elicitation value exceeds the client safety limit");
  // The pattern "(" does not compile, so compiling it before the length check would give the
  // invalid pattern message instead.
  EXPECT_EQ(
      validate_text_answer(property(R"({"type":"string","pattern":"("})"), at_limit + "x").error(),
      "elicitation string exceeds the client safety limit");
}

TEST(AnswerValidation, PatternsRunOnRe2) {
  // Reading the property succeeds even though its pattern is broken; the error appears only when
  // an answer is checked against it.
  auto broken = validate_text_answer(property(R"({"type":"string","pattern":"("})"), "x");
  // Must be an ASSERT, because error() on the next line is only defined when no value is held.
  ASSERT_FALSE(broken);
  // What follows the prefix is RE2's own text, so it is left out of the comparison.
  EXPECT_TRUE(broken.error().starts_with("invalid elicitation regex pattern: ")) << broken.error();
  // Back-references are refused rather than run.
  EXPECT_FALSE(compile_elicitation_pattern("(a)\\1"));
  EXPECT_TRUE(compile_elicitation_pattern("^[a-z]+$"));
  // A pattern that backtracks exponentially elsewhere is linear here.
  const std::string many = repeat("a", 5000) + "!";
  // The final "!" rules out a match, so a backtracking engine would try the ways of splitting the
  // 5000 letters between the two plus signs before giving up. At 5001 characters the text stays
  // under the safety limit, so the pattern really does decide the result.
  EXPECT_EQ(parse(R"({"type":"string","pattern":"^(a+)+$"})", many),
            "value does not match the elicitation pattern");
}

// 1e999 is too large for a double and counts as not finite rather than as not a number. With
// minimum 5 and maximum 0.25 the answer 1 breaks both bounds, and the minimum is the one reported.
// An integer one past the 64-bit maximum, 9223372036854775808, is called not an integer instead of
// being wrapped or clamped. The last row shows that an unknown type can be read and is refused
// only when answered.
TEST(AnswerValidation, NumbersIntegersAndBooleans) {
  const struct {
    const char* schema;
    const char* text;
    const char* expected;
  } cases[] = {
      {R"({"type":"number"})", "1e3", "ok:1000.0"},
      {R"({"type":"number"})", "-2.5", "ok:-2.5"},
      {R"({"type":"number"})", "+4", "ok:4.0"},
      {R"({"type":"number"})", "inf", "elicitation number must be finite"},
      {R"({"type":"number"})", "NaN", "elicitation number must be finite"},
      {R"({"type":"number"})", "1e999", "elicitation number must be finite"},
      {R"({"type":"number"})", "abc", "elicitation value is not a number"},
      {R"({"type":"number"})", " 1", "elicitation value is not a number"},
      {R"({"type":"number"})", "", "elicitation value is not a number"},
      {R"({"type":"number"})", "0x10", "elicitation value is not a number"},
      {R"({"type":"number","minimum":1})", "1", "ok:1.0"},
      {R"({"type":"number","minimum":1})", "0.5", "number is below minimum 1"},
      {R"({"type":"number","minimum":5.0})", "1", "number is below minimum 5"},
      {R"({"type":"number","minimum":5.0,"maximum":0.25})", "1", "number is below minimum 5"},
      {R"({"type":"number","maximum":0.25})", "1", "number is above maximum 0.25"},
      {R"({"type":"number","maximum":1e21})", "2e21",
       "number is above maximum 1000000000000000000000"},
      {R"({"type":"number","minimum":-0.000001})", "-1", "number is below minimum -0.000001"},
      {R"({"type":"integer"})", "+5", "ok:5"},
      {R"({"type":"integer"})", "-0", "ok:0"},
      {R"({"type":"integer"})", "5.0", "elicitation value is not an integer"},
      {R"({"type":"integer"})", " 5", "elicitation value is not an integer"},
      {R"({"type":"integer"})", "", "elicitation value is not an integer"},
      {R"({"type":"integer"})", "-", "elicitation value is not an integer"},
      {R"({"type":"integer"})", "+-5", "elicitation value is not an integer"},
      {R"({"type":"integer"})", "9223372036854775807", "ok:9223372036854775807"},
      {R"({"type":"integer"})", "-9223372036854775808", "ok:-9223372036854775808"},
      {R"({"type":"integer"})", "9223372036854775808", "elicitation value is not an integer"},
      {R"({"type":"integer","maximum":10})", "11", "integer is above maximum 10"},
      {R"({"type":"integer","minimum":-3})", "-4", "integer is below minimum -3"},
      {R"({"type":"integer","minimum":2,"maximum":2})", "2", "ok:2"},
      {R"({"type":"boolean"})", "true", "ok:true"},
      {R"({"type":"boolean"})", "false", "ok:false"},
      {R"({"type":"boolean"})", "TRUE", "elicitation value is not a boolean"},
      {R"({"type":"boolean"})", "1", "elicitation value is not a boolean"},
      {R"({"type":"array","items":{"type":"string","enum":["a"]}})", "a",
       "multi-select elicitation requires option selections"},
      {R"({"type":"color"})", "red", "unsupported elicitation property schema"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse(c.schema, c.text), c.expected) << c.schema << " / " << c.text;
}

TEST(AnswerValidation, SelectionCounts) {
  const ElicitationProperty at_least_two =
      property(R"({"type":"array","minItems":2,"items":{"type":"string","enum":["a","b"]}})");
  EXPECT_EQ(validate_selection_count(at_least_two, {"a"}).error(),
            "too few elicitation selections; minimum is 2");
  // An accepted selection comes back as a string list in the order given. The outer parentheses
  // are needed because the preprocessor would split the macro's arguments at the comma inside the
  // braces.
  EXPECT_EQ(validate_selection_count(at_least_two, {"a", "b"})->value,
            (ElicitationValue{std::vector<std::string>{"a", "b"}}.value));
  // A maximum of 0 is a real bound, distinct from an absent one, so even a single selection is too
  // many.
  const ElicitationProperty none =
      property(R"({"type":"array","maxItems":0,"items":{"type":"string","enum":["a"]}})");
  EXPECT_EQ(validate_selection_count(none, {"a"}).error(),
            "too many elicitation selections; maximum is 0");
  // With neither bound set, an empty selection is accepted.
  const ElicitationProperty free =
      property(R"({"type":"array","items":{"type":"string","enum":["a"]}})");
  EXPECT_TRUE(validate_selection_count(free, {}));
}

// The values sit where common formatting goes wrong: 1e21 and 1e-7 are often printed with an
// exponent, and 0.1 has no exact binary form, so printing its stored value in full would give a
// long tail of digits.
TEST(AnswerValidation, PlainNumberText) {
  const struct {
    double value;
    const char* text;
  } cases[] = {{5.0, "5"},     {0.25, "0.25"},      {1e21, "1000000000000000000000"},
               {-1.5, "-1.5"}, {1e-7, "0.0000001"}, {0.1, "0.1"}};
  for (const auto& c : cases) EXPECT_EQ(plain_number_text(c.value), c.text);
}

TEST(AnswerValidation, PropertiesReadTheirConstraintsStrictlyAndTheRestLeniently) {
  // Three members have the wrong kind at once: a number as title, an array as default, a string as
  // _meta. The read still succeeds and leaves each of them empty.
  auto lenient = read_elicitation_property(
      "p", parsed(R"({"type":"string","title":5,"default":[1],"_meta":"x"})"));
  ASSERT_TRUE(lenient);
  EXPECT_FALSE(lenient->title);
  EXPECT_FALSE(lenient->text_default);
  EXPECT_FALSE(lenient->meta);
  // A bad constraint fails the whole property. The message gives the property id, then the member,
  // then the reason, and it says u32 because the length is stored as an unsigned 32-bit number.
  EXPECT_EQ(read_elicitation_property("p", parsed(R"({"type":"string","minLength":-1})")).error(),
            "elicitation property `p` is invalid: `minLength`: invalid value: integer `-1`, "
            "expected u32");
  EXPECT_EQ(read_elicitation_property("p", parsed(R"({"type":"string","format":"phone"})")).error(),
            "elicitation property `p` is invalid: `format`: unknown variant `phone`, expected one "
            "of `email`, "
            "`uri`, `date`, `date-time`");
  // An explicit null does not count as a constraint of the wrong kind, so this read succeeds where
  // -1 fails.
  EXPECT_TRUE(read_elicitation_property("p", parsed(R"({"type":"string","minLength":null})")));
}

}  // namespace
}  // namespace tarsk::acp
