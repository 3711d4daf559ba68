/*
 * Pins down the exact results and error texts of the JSON readers. Most tests are tables: a row's
 * JSON text goes through `parsed` into a reader, and the result is flattened to one string that is
 * compared with the expected value or message. The record tests add a callback which receives a
 * field's index and value, so they also show which fields were met and in what order things are
 * checked. Later tests cover the text of 32-bit floats and the copying and moving of a boxed
 * value.
 */
#include "base/json/read.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "tests/support/json_values.hpp"

namespace tarsk::base::json {
namespace {

using testing::parsed;

// "ok:<value>" or the error message, so one table covers both outcomes.
template <typename T>
std::string outcome(const ReadResult<T>& result) {
  // Errors carry no prefix, so a row expecting "ok:" cannot be met by a failed read.
  if (!result) return result.error().message;
  // Strings need their own branch because `std::to_string` has no overload for them; `if
  // constexpr` keeps the numeric branch from being compiled for this type.
  if constexpr (std::is_same_v<T, std::string>) {
    return "ok:" + *result;
  } else if constexpr (std::is_same_v<T, bool>) {
    // `std::to_string` would print a bool as 1 or 0, which a table could not tell from a number.
    return *result ? "ok:true" : "ok:false";
  } else if constexpr (std::is_same_v<T, float>) {
    // `f32_text` gives the shortest form, so 0.7 shows as "ok:0.7"; `std::to_string` would give
    // "ok:0.700000".
    return "ok:" + f32_text(*result);
  } else {
    // Integers print plainly, since a u8 is promoted to int and 14 gives "ok:14" rather than a
    // character. A double also ends up here and gets six decimals, hence "ok:-5.000000" in the
    // `read_f64` row.
    return "ok:" + std::to_string(*result);
  }
}

// Overload for readers that take null. It is the more specialised template, so overload resolution
// picks it for a result holding an optional.
template <typename T>
std::string outcome(const ReadResult<std::optional<T>>& result) {
  if (!result) return result.error().message;
  // "ok:none" keeps an absent value apart from an empty string, which gives "ok:".
  if (!*result) return "ok:none";
  // Wraps the inner value in a plain result again so that the formatting by type stays in one
  // place.
  return outcome(ReadResult<T>(**result));
}

TEST(JsonDescribe, NamesWhatWasFound) {
  // The rows sit on the edges of each form. 18446744073709551615 is the largest unsigned 64-bit
  // integer, so one more is described as floating point. Plain decimals run from 0.00001 up to
  // 1e15, while 0.000001 and 1e16 switch to an exponent. "-0" counts as floating point, as an
  // integer could not keep its sign.
  const struct {
    const char* text;
    const char* found;
  } cases[] = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"false", "boolean `false`"},
      {"5", "integer `5`"},
      {"-1", "integer `-1`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"-9223372036854775808", "integer `-9223372036854775808`"},
      {"14.0", "floating point `14.0`"},
      {"8192.0", "floating point `8192.0`"},
      {"0.7", "floating point `0.7`"},
      {"-2.5", "floating point `-2.5`"},
      {"1e2", "floating point `100.0`"},
      {"-0", "floating point `-0.0`"},
      {"0.0", "floating point `0.0`"},
      {"0.00001", "floating point `0.00001`"},
      {"0.000001", "floating point `1e-6`"},
      {"1.25e-7", "floating point `1.25e-7`"},
      {"1e15", "floating point `1000000000000000.0`"},
      {"1e16", "floating point `1e16`"},
      {"1.5e300", "floating point `1.5e300`"},
      {"18446744073709551616", "floating point `1.8446744073709552e19`"},
      {"\"14\"", "string \"14\""},
      {R"("a\"b\\c")", R"(string "a\"b\\c")"},
      {R"("tab\there\nnul\u0000 esc\u001b del\u007f")",
       R"(string "tab\there\nnul\0 esc\u{1b} del\u{7f}")"},
      {"\"日本 it's\"", "string \"日本 it's\""},
      {"[1]", "sequence"},
      {"{}", "map"},
  };
  // The JSON text is added to a failure so that the row can be found in the table.
  for (const auto& c : cases) {
    EXPECT_EQ(describe(parsed(c.text)), c.found) << c.text;
  }
  // Values built in code: a non-negative signed integer is an integer too.
  EXPECT_EQ(describe(Json(std::int64_t{7})), "integer `7`");
}

TEST(JsonErrors, FixedForms) {
  EXPECT_EQ(missing_field("name").message, "missing field `name`");
  EXPECT_EQ(duplicate_field("context_window").message, "duplicate field `context_window`");
  // The caller supplies both the count and the wording of what was expected; the function only
  // joins them.
  EXPECT_EQ(invalid_length(153, "fewer elements in array").message,
            "invalid length 153, expected fewer elements in array");
  // Here the "found" part is worked out from the value itself, whereas `invalid_value_found` below
  // takes it as ready text.
  EXPECT_EQ(invalid_type(Json(nullptr), "struct AppSettings").message,
            "invalid type: null, expected struct AppSettings");
  EXPECT_EQ(invalid_value_found("map", "map with a single key").message,
            "invalid value: map, expected map with a single key");

  // The wording depends on how many names there are: none gives a phrase of its own, one stands
  // alone, two are joined with "or", and three or more become a list after "one of".
  constexpr std::array<std::string_view, 1> one = {"a"};
  constexpr std::array<std::string_view, 2> two = {"color", "monochrome"};
  constexpr std::array<std::string_view, 3> three = {"compact", "standard", "spacious"};
  EXPECT_EQ(unknown_variant("x", {}).message, "unknown variant `x`, there are no variants");
  EXPECT_EQ(unknown_variant("x", one).message, "unknown variant `x`, expected `a`");
  EXPECT_EQ(unknown_variant("mono", two).message,
            "unknown variant `mono`, expected `color` or `monochrome`");
  EXPECT_EQ(unknown_variant("Standard", three).message,
            "unknown variant `Standard`, expected one of `compact`, `standard`, `spacious`");
}

TEST(JsonRead, ScalarKinds) {
  using Reader = std::string (*)(const Json&);
  // The readers return different types, so the table holds functions that already yield the
  // outcome string. `R(fn)` fills two columns at once, the reader's name for failure messages and
  // a lambda, which captures nothing and therefore converts to the `Reader` pointer.
  const struct {
    const char* what;
    Reader read;
    const char* text;
    const char* expected;
  } cases[] = {
#define R(fn) #fn, [](const Json& v) { return outcome(fn(v)); }
      {R(read_u8), "14", "ok:14"},
      {R(read_u8), "255", "ok:255"},
      {R(read_u8), "14.0", "invalid type: floating point `14.0`, expected u8"},
      {R(read_u8), "256", "invalid value: integer `256`, expected u8"},
      {R(read_u8), "-1", "invalid value: integer `-1`, expected u8"},
      {R(read_u8), "\"14\"", "invalid type: string \"14\", expected u8"},
      {R(read_u8), "null", "invalid type: null, expected u8"},
      {R(read_u8), "-0", "invalid type: floating point `-0.0`, expected u8"},
      {R(read_u16), "65535", "ok:65535"},
      {R(read_u16), "70000", "invalid value: integer `70000`, expected u16"},
      {R(read_optional_u16), "null", "ok:none"},
      {R(read_optional_u16), "70000", "invalid value: integer `70000`, expected u16"},
      {R(read_optional_u16), "true", "invalid type: boolean `true`, expected u16"},
      {R(read_u32), "4294967295", "ok:4294967295"},
      {R(read_u32), "4294967296", "invalid value: integer `4294967296`, expected u32"},
      {R(read_optional_u32), "8192.0", "invalid type: floating point `8192.0`, expected u32"},
      {R(read_u64), "18446744073709551615", "ok:18446744073709551615"},
      {R(read_u64), "18446744073709551616",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {R(read_u64), "-9223372036854775808",
       "invalid value: integer `-9223372036854775808`, expected u64"},
      {R(read_i32), "-2147483648", "ok:-2147483648"},
      {R(read_i32), "2147483648", "invalid value: integer `2147483648`, expected i32"},
      {R(read_i64), "9223372036854775808",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R(read_bool), "false", "ok:false"},
      {R(read_bool), "\"true\"", "invalid type: string \"true\", expected a boolean"},
      {R(read_bool), "null", "invalid type: null, expected a boolean"},
      {R(read_bool), "1", "invalid type: integer `1`, expected a boolean"},
      {R(read_string), "\"\"", "ok:"},
      {R(read_string), "5", "invalid type: integer `5`, expected a string"},
      {R(read_string), "null", "invalid type: null, expected a string"},
      {R(read_optional_string), "null", "ok:none"},
      {R(read_optional_string), "\"\"", "ok:"},
      {R(read_optional_string), "[]", "invalid type: sequence, expected a string"},
      {R(read_f32), "1", "ok:1"},
      {R(read_f32), "-3", "ok:-3"},
      {R(read_f32), "0.7", "ok:0.7"},
      {R(read_f32), "1e300", "invalid value: floating point `1e300`, expected f32"},
      {R(read_f32), "-1e300", "invalid value: floating point `-1e300`, expected f32"},
      {R(read_f32), "\"0.7\"", "invalid type: string \"0.7\", expected f32"},
      {R(read_optional_f32), "null", "ok:none"},
      {R(read_optional_f32), "{}", "invalid type: map, expected f32"},
      {R(read_f64), "-5", "ok:-5.000000"},
#undef R
  };
  // The rows separate two kinds of refusal. A number of the wrong form is an invalid type, so 14.0
  // is refused as a u8 although it is whole; an integer out of range is an invalid value, as 256
  // is. The optional readers differ from the plain ones in taking null, and still name the plain
  // type in their errors.
  for (const auto& c : cases) {
    EXPECT_EQ(c.read(parsed(c.text)), c.expected) << c.what << " " << c.text;
  }
  // The nearest float, not a truncation.
  EXPECT_EQ(*read_f32(parsed("16777217")), 16777216.0f);
  // The float nearest to 0.1 lies slightly above it, so cutting off the extra bits would give the
  // float below and fail here.
  EXPECT_EQ(*read_f32(parsed("0.1")), 0.1f);
  // Just below the halfway point to the next power of two stays finite; the
  // halfway point itself would round (to even) to infinity and is refused.
  EXPECT_EQ(*read_f32(parsed("3.40282356e38")), std::numeric_limits<float>::max());
  // Only the refusal is checked, because a failed result has no value to dereference.
  EXPECT_FALSE(read_f32(parsed("3.4028235677973366e38")));
}

TEST(JsonRead, Choice) {
  // A choice is returned as an index into this array, so the order matters: "standard" gives 1 and
  // "spacious" gives 2.
  constexpr std::array<std::string_view, 3> names = {"compact", "standard", "spacious"};
  // A choice may be a string or an object whose single key is the name and whose value is null.
  // Names match exactly, so a capital letter or a trailing space is refused. A repeated "compact"
  // key counts as two members, which is why that row fails like the one with two different keys.
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"\"standard\"", "ok:1"},
      {"{\"spacious\": null}", "ok:2"},
      {"\"Standard\"",
       "unknown variant `Standard`, expected one of `compact`, `standard`, `spacious`"},
      {"\"standard \"",
       "unknown variant `standard `, expected one of `compact`, `standard`, `spacious`"},
      {"{\"standard\": 1}", "invalid type: integer `1`, expected unit"},
      {"{\"standard\": {}}", "invalid type: map, expected unit"},
      // The name is checked before the value.
      {"{\"bogus\": 1}",
       "unknown variant `bogus`, expected one of `compact`, `standard`, `spacious`"},
      {"{}", "invalid value: map, expected map with a single key"},
      {"{\"compact\": null, \"standard\": null}",
       "invalid value: map, expected map with a single key"},
      {"{\"compact\": null, \"compact\": null}",
       "invalid value: map, expected map with a single key"},
      {"5", "invalid type: integer `5`, expected string or map"},
      {"null", "invalid type: null, expected string or map"},
      {"[\"standard\"]", "invalid type: sequence, expected string or map"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(read_choice(parsed(c.text), names)), c.expected) << c.text;
  }

  // The enumerators stand in the same order as the names below, because the position of the name
  // decides the enumerator: "monochrome" is at index 1 and `Monochrome` has the value 1.
  // Reordering just one of the two would break the match.
  enum class Style { Color, Monochrome };
  constexpr std::array<std::string_view, 2> styles = {"color", "monochrome"};
  EXPECT_EQ(*read_enum<Style>(parsed("\"monochrome\""), styles), Style::Monochrome);
  EXPECT_EQ(read_enum<Style>(parsed("\"mono\""), styles).error().message,
            "unknown variant `mono`, expected `color` or `monochrome`");
}

TEST(JsonRead, ListsMapsAndAnyValue) {
  EXPECT_EQ(*read_string_list(parsed("[]")), std::vector<std::string>{});
  // Order and repeats are kept; the list is not treated as a set.
  EXPECT_EQ(*read_string_list(parsed(R"(["b","a","b"])")),
            (std::vector<std::string>{"b", "a", "b"}));
  // Reading stops at the first bad element, so the error speaks of the 1 and not of the null after
  // it.
  EXPECT_EQ(read_string_list(parsed(R"(["a",1,null])")).error().message,
            "invalid type: integer `1`, expected a string");
  // Null is not an empty list here; the optional reader below is the one that accepts it.
  EXPECT_EQ(read_string_list(parsed("null")).error().message,
            "invalid type: null, expected a sequence");
  EXPECT_EQ(*read_optional_string_list(parsed("null")), std::nullopt);

  EXPECT_TRUE(read_flag_map(parsed("{}"))->empty());
  // A repeated key is no error in a flag map, and its last value wins: "Z" is first true and ends
  // as false. A record refuses such a repeat.
  EXPECT_EQ(*read_flag_map(parsed(R"({"Z":true,"a":false,"Z":false})")),
            (std::map<std::string, bool>{{"Z", false}, {"a", false}}));
  EXPECT_EQ(read_flag_map(parsed(R"({"a":"yes"})")).error().message,
            "invalid type: string \"yes\", expected a boolean");
  EXPECT_EQ(read_flag_map(parsed("null")).error().message, "invalid type: null, expected a map");

  // Repeated keys merge at every depth: first place, last value.
  EXPECT_EQ(compact(read_any(parsed(R"({"a":1,"b":[{"x":1,"y":2,"x":3}],"a":{"k":null}})"))),
            R"({"a":{"k":null},"b":[{"x":3,"y":2}]})");
  // The sign of negative zero survives, and the ".0" keeps the number a floating point one when it
  // is written out.
  EXPECT_EQ(compact(read_any(parsed("-0"))), "-0.0");

  // Collects the elements the callback accepted, to show how far the sequence was read.
  std::vector<std::string> seen;
  // An error from the callback ends the read and becomes the result of the whole call. With
  // `["a","b",3,"d"]` the callback fails on 3, so "d" is never handed over and `seen` holds just
  // "a" and "b".
  auto list = read_sequence(parsed(R"(["a","b",3,"d"])"), [&](const Json& v) -> ReadResult<void> {
    auto text = read_string(v);
    if (!text) return std::unexpected(text.error());
    seen.push_back(*text);
    return {};
  });
  EXPECT_EQ(list.error().message, "invalid type: integer `3`, expected a string");
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
  // The callback would accept any element, so the error can come only from the check that the
  // value is a sequence.
  EXPECT_EQ(read_sequence(parsed("{}"), [](const Json&) -> ReadResult<void> { return {}; })
                .error()
                .message,
            "invalid type: map, expected a sequence");
}

TEST(JsonRead, ListsOfRecordsAndNullableMembers) {
  // The element reader is passed as an argument, and order and repeats are kept as in the string
  // list.
  EXPECT_EQ(*read_list(parsed("[3,1,3]"), read_u8), (std::vector<std::uint8_t>{3, 1, 3}));
  EXPECT_EQ(*read_list(parsed("[]"), read_u8), std::vector<std::uint8_t>{});
  // The element's own error is passed on unchanged, without its position in the list.
  EXPECT_EQ(read_list(parsed("[1,256,2]"), read_u8).error().message,
            "invalid value: integer `256`, expected u8");
  EXPECT_EQ(read_list(parsed("null"), read_u8).error().message,
            "invalid type: null, expected a sequence");

  // or_null: null clears, a value is read, an error leaves the member as it was.
  const auto optional_list = or_null([](const Json& v) { return read_list(v, read_u8); });
  // Starts with a value so that the next step shows replacement: after reading `[4,5]` the 9 is
  // gone, not joined by the new elements.
  std::optional<std::vector<std::uint8_t>> member = std::vector<std::uint8_t>{9};
  ASSERT_TRUE(assign(member, parsed("[4,5]"), optional_list).has_value());
  EXPECT_EQ(member, (std::vector<std::uint8_t>{4, 5}));
  EXPECT_EQ(assign(member, parsed("\"4\""), optional_list).error().message,
            "invalid type: string \"4\", expected a sequence");
  // The failed read came between the two comparisons, so equal contents show that the member is
  // written only after a successful read.
  EXPECT_EQ(member, (std::vector<std::uint8_t>{4, 5}));
  // The member still holds 4 and 5 at this point, which makes the change to no value visible.
  ASSERT_TRUE(assign(member, parsed("null"), optional_list).has_value());
  EXPECT_EQ(member, std::nullopt);
}

// A record of three u8 fields: `a` required, `b` also spelled `bb`, `c` required.
class JsonRecord : public ::testing::Test {
 protected:
  // The callback receives a field's position in this array, and both spellings of `b` lead to
  // index 1. The same order gives the positions in the array form.
  static constexpr std::array<Field, 3> kFields = {{{"a", true}, {"b", false, "bb"}, {"c", true}}};

  // Returns the three stored values joined by commas, or the error message. A field that was not
  // met shows as -1, which no u8 can be, so `{"a":1,"c":3}` gives "1,-1,3".
  std::string read(std::string_view text, bool positional = true) {
    std::array<int, 3> values = {-1, -1, -1};
    // Reset on each read, so the count belongs to the latest text only.
    calls_ = 0;
    auto result = read_record(parsed(text), {"Rec", kFields, positional},
                              [&](std::size_t field, const Json& v) -> ReadResult<void> {
                                // Counted before the value is read, so a call that fails is
                                // counted too.
                                ++calls_;
                                auto n = read_u8(v);
                                // The error must be wrapped anew because the callback returns a
                                // result of void, while `read_u8` returns one of a number.
                                if (!n) return std::unexpected(n.error());
                                values[field] = *n;
                                return {};
                              });
    if (!result) return result.error().message;
    return std::to_string(values[0]) + "," + std::to_string(values[1]) + "," +
           std::to_string(values[2]);
  }
  // Number of callback calls in the latest `read`; zero means the value was refused before any
  // field was handed over.
  int calls_ = 0;
};

TEST_F(JsonRecord, ObjectForm) {
  // Several rows hold two faults, to fix which one is reported. `{"bb":1,"b":2}` lacks `a` and `c`
  // but fails on the repeat, under the declared name `b`. `{"c":3,"b":"x"}` fails on the bad value
  // before the missing `a`. `{"a":256,"a":1}` fails on the first value, before the repeat is
  // reached.
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {R"({"c":3,"a":1,"b":2})", "1,2,3"},
      {R"({"a":1,"c":3})", "1,-1,3"},
      {R"({"a":1,"bb":2,"c":3})", "1,2,3"},
      // Unknown members are skipped whatever they hold; names are exact.
      {R"({"a":1,"c":3,"A":"x","b ":[],"id":{"k":1}})", "1,-1,3"},
      // A repeat fails before its value is looked at.
      {R"({"a":1,"a":"bad","c":3})", "duplicate field `a`"},
      {R"({"b":1,"bb":2,"a":1,"c":3})", "duplicate field `b`"},
      {R"({"bb":1,"b":2})", "duplicate field `b`"},
      // Absent required members are reported after the last member, in
      // declaration order.
      {"{}", "missing field `a`"},
      {R"({"c":3})", "missing field `a`"},
      {R"({"a":1})", "missing field `c`"},
      {R"({"c":3,"b":"x"})", "invalid type: string \"x\", expected u8"},
      {R"({"a":256,"a":1})", "invalid value: integer `256`, expected u8"},
      {"null", "invalid type: null, expected struct Rec"},
      {"\"a\"", "invalid type: string \"a\", expected struct Rec"},
      {"7", "invalid type: integer `7`, expected struct Rec"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read(c.text), c.expected) << c.text;
  }
}

TEST_F(JsonRecord, ArrayForm) {
  EXPECT_EQ(read("[1,2,3]"), "1,2,3");
  // The required `c` has no element, and the array form reports that as a wrong length rather than
  // as a missing field.
  EXPECT_EQ(read("[1,2]"), "invalid length 2, expected struct Rec with 3 elements");
  EXPECT_EQ(read("[]"), "invalid length 0, expected struct Rec with 3 elements");
  // Elements are read before the count is checked.
  EXPECT_EQ(read("[1,2,3,4]"), "invalid length 4, expected fewer elements in array");
  // The text has both a bad second element and one element too many; the bad element is met first,
  // so its error is the one given.
  EXPECT_EQ(read("[1,\"x\",3,4]"), "invalid type: string \"x\", expected u8");
  EXPECT_EQ(read("[1,2,3]", false), "invalid type: sequence, expected struct Rec");
  // The refused array never reached the callback. The check must directly follow that read, since
  // the next one resets the count.
  EXPECT_EQ(calls_, 0);
}

TEST(JsonRecordDefaults, ShortArrayLeavesOptionalFieldsAsTheyWere) {
  // None of the fields is marked required, so an array may stop early; the required `c` of the
  // fixture above is what makes `[1,2]` fail there.
  static constexpr std::array<Field, 3> fields = {{{"x"}, {"y"}, {"z"}}};
  std::array<int, 3> values = {-1, -1, -1};
  auto result = read_record(parsed("[4]"), {"Opt", fields},
                            [&](std::size_t field, const Json& v) -> ReadResult<void> {
                              values[field] = v.get<int>();
                              return {};
                            });
  // The message is streamed only when the assertion fails, so `error()` is not called on a
  // successful result.
  ASSERT_TRUE(result.has_value()) << result.error().message;
  // The callback ran for index 0 alone, and the other two entries keep their starting -1.
  EXPECT_EQ(values, (std::array<int, 3>{4, -1, -1}));
}

// A record shape may bring its own function from member name to field index, which replaces the
// comparison with the declared names.
TEST(JsonRecordMatch, MatcherDecidesWhichMembersAreFields) {
  static constexpr std::array<Field, 2> fields = {{{"x"}, {"y"}}};
  // Upper-case names map to the fields; the declared names themselves do not.
  const auto match = [](std::string_view name) -> std::size_t {
    if (name == "X") return 0;
    if (name == "Y") return 1;
    // An index equal to the number of fields means that the name is no field, and the member is
    // skipped.
    return 2;
  };
  const auto run = [&](std::string_view text) {
    std::array<int, 2> values = {-1, -1};
    // The unary plus turns the lambda into a plain function pointer, which is possible because it
    // captures nothing.
    auto result = read_record(parsed(text), {"M", fields, true, +match},
                              [&](std::size_t field, const Json& v) -> ReadResult<void> {
                                values[field] = v.get<int>();
                                return {};
                              });
    if (!result) return result.error().message;
    return std::to_string(values[0]) + "," + std::to_string(values[1]);
  };
  // "Y" goes to index 1 and "X" to index 0, while the lower-case "x" is skipped; its string would
  // not pass `get<int>`.
  EXPECT_EQ(run(R"({"Y":2,"x":"skipped","X":1})"), "1,2");
  // The repeat is recognised by field, and the message gives the declared name `x` instead of the
  // key "X" in the text.
  EXPECT_EQ(run(R"({"X":1,"X":3})"), "duplicate field `x`");
  // The array form goes by position and needs no names, so the matcher plays no part.
  EXPECT_EQ(run("[5]"), "5,-1");
}

TEST(JsonRecordMany, RepeatsAndAbsencesAreFoundUpToTheLastField) {
  // Names f0 … f(n-1), the last one required: the last of 64 fields and a
  // field past 64.
  for (const int count : {64, 70}) {
    std::vector<std::string> names;
    // All names must be in place before the fields are built, because the next loop marks as
    // required the one element whose address is that of `names.back()`.
    for (int i = 0; i < count; ++i) names.push_back("f" + std::to_string(i));
    std::vector<Field> fields;
    for (const auto& name : names) fields.push_back({name, &name == &names.back()});
    const auto run = [&](const std::string& text) -> std::string {
      auto result = read_record(parsed(text), {"Many", fields},
                                [](std::size_t, const Json&) -> ReadResult<void> { return {}; });
      return result ? "ok" : result.error().message;
    };
    const std::string last = names.back();
    // The first and last fields are given and the ones between are left out, which is allowed
    // because only the last is required.
    EXPECT_EQ(run("{\"f0\":1,\"" + last + "\":1}"), "ok") << count;
    // Another field stands between the two occurrences, so the repeat must be found by remembering
    // the fields met, not by comparing neighbours.
    EXPECT_EQ(run("{\"" + last + "\":1,\"f0\":1,\"" + last + "\":2}"),
              "duplicate field `" + last + "`")
        << count;
    EXPECT_EQ(run(R"({"f0":1,"f1":1})"), "missing field `" + last + "`") << count;
  }
}

TEST(JsonFloat32, ShortestTextAndStoredValue) {
  EXPECT_EQ(f32_text(0.7f), "0.7");
  EXPECT_EQ(f32_text(1.0f), "1");
  EXPECT_EQ(f32_text(-0.1f), "-0.1");
  // Widening the float as such gives the long form; the stored value does not.
  EXPECT_EQ(compact(Json(static_cast<double>(0.7f))), "0.699999988079071");
  // The stored double is the one nearest to the short text 0.7, not the exact widening of the
  // float, so it is written just as short.
  EXPECT_EQ(compact(f32_json(0.7f)), "0.7");
  // As a JSON value a whole number keeps its ".0", unlike in `f32_text`, so it still reads as
  // floating point.
  EXPECT_EQ(compact(f32_json(1.0f)), "1.0");
  EXPECT_EQ(compact(f32_json(1e20f)), "1e+20");
  // Storing the shorter number loses nothing: narrowed to float again, it gives the very same
  // value.
  EXPECT_EQ(static_cast<float>(f32_json(0.7f).get<double>()), 0.7f);
  // JSON has no way to write infinity or NaN, so both become null.
  EXPECT_TRUE(f32_json(std::numeric_limits<float>::infinity()).is_null());
  EXPECT_TRUE(f32_json(std::numeric_limits<float>::quiet_NaN()).is_null());
}

TEST(JsonBoxTest, DeepCopyCompareAndMovedFromNull) {
  JsonBox a(parsed(R"({"k":[1,2]})"));
  JsonBox b = a;
  // Changes the copy after it was made; `a` must still hold `[1,2]`, which shows that the two
  // share no contents.
  b->at("k").push_back(3);
  EXPECT_EQ(compact(*a), R"({"k":[1,2]})");
  EXPECT_FALSE(a == b);
  // Assignment replaces the changed contents, and equality goes by contents, so the boxes compare
  // equal again.
  b = a;
  EXPECT_TRUE(a == b);
  JsonBox c = std::move(b);
  EXPECT_TRUE(b->is_null());  // NOLINT(bugprone-use-after-move): moved-from reads as null
  // The contents went to `c` with the move and equal those of `a`, from which `b` had been copied.
  EXPECT_EQ(c, a);
  EXPECT_TRUE(JsonBox()->is_null());
  // The byte 0xFF can never occur in UTF-8. `compact` writes the replacement character U+FFFD, the
  // bytes EF BF BD, in its place and does not fail.
  EXPECT_EQ(compact(Json(std::string("bad \xff byte"))), "\"bad \xEF\xBF\xBD byte\"");
}

}  // namespace
}  // namespace tarsk::base::json
