/*
 * Tests record tables, which pair each JSON name with the member it fills and the function that
 * reads it. A table is built as a constant, the text is parsed, and the table reads it into a new
 * record or over an existing one; helpers turn the record or the error into one string for
 * comparison. Further tests derive changed tables from a base table and use one table inside
 * another for nested records.
 */
#include "base/json/record_table.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>

#include "base/json/parse.hpp"

namespace tarsk::base::json {
namespace {

// One member for each kind of entry: a plain value, optionals that accept null, and a number
// filled by a custom function.
struct Sample {
  std::string name;
  std::optional<std::uint32_t> size;
  std::optional<bool> flag;
  int seen = 0;  // counts the members the custom entry met
};

// A custom reader gets the whole record, so it can add to a member instead of replacing it. An
// integer adds its value, so `"count":4` gives 4; a value of another kind adds 1.
ReadResult<void> count_member(Sample& sample, const Json& value) {
  sample.seen += value.is_number_integer() ? value.get<int>() : 1;
  return {};
}

// The order of the entries is also the order of the array form: name, size, flag, count. "length"
// is a second spelling of `size`. The last entry is written out as a field and a function pointer,
// since `member` only stores what a reader returns. The table stands at namespace scope because
// `nested` below needs one with static storage.
constexpr auto kSampleTable = record_table<Sample>(
    "Sample", {
                  member<&Sample::name, read_string>({"name", true}),
                  member<&Sample::size, read_nullable<read_u32>>({"size", false, "length"}),
                  member<&Sample::flag, read_optional_bool>({"flag"}),
                  {{"count"}, &count_member},
              });

std::string outcome(std::string_view text) {
  auto value = parse(text);
  // The prefix keeps a text that does not parse from being taken for an error of the table.
  if (!value) return "parse: " + value.error().message;
  auto sample = kSampleTable.read(*value);
  if (!sample) return sample.error().message;
  return sample->name + "/" + (sample->size ? std::to_string(*sample->size) : "-") + "/" +
         (sample->flag ? (*sample->flag ? "true" : "false") : "-") + "/" +
         std::to_string(sample->seen);
}

TEST(RecordTable, EntriesRouteMembersToTheirReaders) {
  // Unlisted members such as "other" are skipped, and a repeat through the second spelling is
  // reported under `size`. The array `["e"]` is long enough because only `name` is required.
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {R"({"name":"a"})", "a/-/-/0"},
      {R"({"flag":true,"count":4,"length":7,"name":"b","other":[1]})", "b/7/true/4"},
      {R"({"name":"c","size":null,"flag":null})", "c/-/-/0"},
      {R"(["d",3,false,2])", "d/3/false/2"},
      {R"(["e"])", "e/-/-/0"},
      {R"({})", "missing field `name`"},
      {R"({"name":"f","size":1,"length":2})", "duplicate field `size`"},
      {R"({"name":"g","size":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"name":1})", "invalid type: integer `1`, expected a string"},
      {R"(["h",1,true,1,5])", "invalid length 5, expected fewer elements in array"},
      {"7", "invalid type: integer `7`, expected struct Sample"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.expected) << c.text;
}

TEST(RecordTable, ReadIntoKeepsWhatAbsentMembersHad) {
  // Every member that the checks look at starts with a value different from the default, so a kept
  // value can be told from a reset one.
  Sample sample{"before", 9, true, 0};
  auto value = parse(R"({"flag":false,"name":"after"})");
  ASSERT_TRUE(value);
  ASSERT_TRUE(kSampleTable.read_into(*value, sample));
  EXPECT_EQ(sample.name, "after");
  // `size` does not occur in the text, so `read_into` leaves the 9 in place; `read` would have
  // started from an empty record.
  EXPECT_EQ(sample.size, 9u);
  EXPECT_EQ(sample.flag, false);

  constexpr auto kObjectsOnly =
      record_table<Sample>("Sample", {member<&Sample::name, read_string>({"name"})},
                           /*positional=*/false);
  // The array would suit the single entry by position, so its refusal comes from the `positional`
  // argument alone.
  auto array = parse(R"(["x"])");
  ASSERT_TRUE(array);
  EXPECT_EQ(kObjectsOnly.read(*array).error().message,
            "invalid type: sequence, expected struct Sample");
}

// A record that keeps the members it does not list, as a flattened map.
struct Open {
  std::optional<std::string> kind;
  std::optional<std::uint32_t> size;
  std::map<std::string, std::string> rest;
};

// Called for each member the table does not list. An error returned here ends the read of the
// whole record.
ReadResult<void> keep_rest(Open& open, std::string_view key, const Json& value) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
  // The key is only a view, so it is copied into a string the record owns. A repeated key
  // overwrites the earlier value, which makes "b" end as 3.
  open.rest.insert_or_assign(std::string(key), value.get<std::string>());
  return {};
}

constexpr auto kOpenTable =
    record_table<Open>("Open", {
                                   member<&Open::kind, read_optional_string>({"kind"}),
                                   member<&Open::size, read_optional_u32>({"size"}),
                               });

// The steps change a table's values but not its type, so this one function takes the base table
// and all those derived from it.
std::string open_outcome(const RecordTable<Open, 2>& table, std::string_view text) {
  auto value = parse(text);
  if (!value) return "parse: " + value.error().message;
  auto open = table.read(*value);
  if (!open) return open.error().message;
  std::string out = open->kind.value_or("-") + "/" +
                    (open->size ? std::to_string(*open->size) : std::string("-"));
  // The map runs in key order, so "a" is printed before "b" even when the text has them the other
  // way round.
  for (const auto& [key, text_value] : open->rest) out += " " + key + "=" + text_value;
  return out;
}

TEST(RecordTable, StepsRenameHoldArraysToAMinimumAndKeepUnknownMembers) {
  // Each step returns a changed copy, which lets the three tables be derived from the same base
  // independently.
  constexpr auto kRenamed = kOpenTable.named("Other");
  constexpr auto kWholeArrays = kOpenTable.array_minimum(2);
  constexpr auto kKeeping = kOpenTable.keep_unknown(&keep_rest);
  const struct {
    // A pointer suffices, as the tables outlive the loop over the rows.
    const RecordTable<Open, 2>* table;
    const char* text;
    const char* expected;
  } cases[] = {
      {&kOpenTable, R"(["a"])", "a/-"},
      {&kOpenTable, R"({"x":"1","kind":"k"})", "k/-"},
      {&kRenamed, "5", "invalid type: integer `5`, expected struct Other"},
      {&kRenamed, R"({"kind":1})", "invalid type: integer `1`, expected a string"},
      // The minimum is checked before any element is read.
      {&kWholeArrays, R"(["a",1])", "a/1"},
      {&kWholeArrays, R"(["a"])", "invalid length 1, expected struct Open with 2 elements"},
      {&kWholeArrays, R"([1])", "invalid length 1, expected struct Open with 2 elements"},
      {&kWholeArrays, "[]", "invalid length 0, expected struct Open with 2 elements"},
      {&kWholeArrays, R"(["a",1,2])", "invalid length 3, expected fewer elements in array"},
      {&kWholeArrays, "{}", "-/-"},
      // Unknown members in order, a repeat keeping its later value; a known
      // member is still refused when repeated, and the keeper's error ends
      // the read.
      {&kKeeping, R"({"b":"2","kind":"k","a":"1","b":"3"})", "k/- a=1 b=3"},
      {&kKeeping, R"({"a":"1","size":4,"size":5})", "duplicate field `size`"},
      {&kKeeping, R"({"size":4,"a":7})", "invalid type: integer `7`, expected a string"},
      {&kKeeping, R"(["k",4])", "k/4"},
  };
  for (const auto& c : cases) EXPECT_EQ(open_outcome(*c.table, c.text), c.expected) << c.text;
  // The base table must still have its own name, no minimum and no function for unknown members
  // after the steps above.
  EXPECT_EQ(kOpenTable.name, "Open");
  EXPECT_EQ(kOpenTable.min_elements, 0u);
  EXPECT_EQ(kOpenTable.unknown, nullptr);
}

// Records holding records, read in place through the inner table.
struct Outer {
  Sample first;
  std::optional<Sample> second;
};

// The inner table is passed as a template argument, so each entry remains a plain function pointer
// without captured state.
constexpr auto kOuterTable =
    record_table<Outer>("Outer", {
                                     nested<&Outer::first, kSampleTable>({"first"}),
                                     nested<&Outer::second, kSampleTable>({"second"}),
                                 });

TEST(RecordTable, NestedMembersAreReadInPlaceAndNullEmptiesAnOptionalOne) {
  // Both members hold values before the read: a nested member present in
  // the text is read afresh, not over what it held; null empties the
  // optional one; errors inside name the inner record.
  const auto read = [](std::string_view text) -> std::string {
    // Built anew for each text, so no row sees what an earlier one left behind.
    Outer outer{{"old", 1, true, 3}, Sample{"old", 2, false, 4}};
    auto value = parse(text);
    if (!value) return "parse: " + value.error().message;
    // Reads over the filled record; `read` would begin with an empty one and hide whether old
    // values are kept or cleared.
    auto done = kOuterTable.read_into(*value, outer);
    if (!done) return done.error().message;
    const auto text_of = [](const Sample& s) {
      return s.name + "/" + (s.size ? std::to_string(*s.size) : "-") + "/" +
             (s.flag ? (*s.flag ? "true" : "false") : "-") + "/" + std::to_string(s.seen);
    };
    return text_of(outer.first) + " " + (outer.second ? text_of(*outer.second) : "none");
  };
  // In the third row the inner array gives only a name and a size, and the old flag and count are
  // gone: "b/5/-/0". A null for `first` is refused because that member is not optional. A repeated
  // `second` is refused even when the later value is null.
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {R"({})", "old/1/true/3 old/2/false/4"},
      {R"({"first":{"name":"a"},"second":null})", "a/-/-/0 none"},
      {R"({"second":["b",5]})", "old/1/true/3 b/5/-/0"},
      {R"([{"name":"c","count":2},{"name":"d"}])", "c/-/-/2 d/-/-/0"},
      {R"({"first":null})", "invalid type: null, expected struct Sample"},
      {R"({"second":{"size":1}})", "missing field `name`"},
      {R"({"second":{"name":"e"},"second":null})", "duplicate field `second`"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace tarsk::base::json
