#include "base/json/record_table.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "base/json/parse.hpp"

namespace tarsk::base::json {
namespace {

struct Sample {
  std::string name;
  std::optional<std::uint32_t> size;
  std::optional<bool> flag;
  int seen = 0;  // counts the members the custom entry met
};

ReadResult<void> count_member(Sample& sample, const Json& value) {
  sample.seen += value.is_number_integer() ? value.get<int>() : 1;
  return {};
}

constexpr auto kSampleTable = record_table<Sample>(
    "Sample", {
                  member<&Sample::name, read_string>({"name", true}),
                  member<&Sample::size, read_nullable<read_u32>>({"size", false, "length"}),
                  member<&Sample::flag, read_optional_bool>({"flag"}),
                  {{"count"}, &count_member},
              });

std::string outcome(std::string_view text) {
  auto value = parse(text);
  if (!value) return "parse: " + value.error().message;
  auto sample = kSampleTable.read(*value);
  if (!sample) return sample.error().message;
  return sample->name + "/" + (sample->size ? std::to_string(*sample->size) : "-") + "/" +
         (sample->flag ? (*sample->flag ? "true" : "false") : "-") + "/" +
         std::to_string(sample->seen);
}

TEST(RecordTable, EntriesRouteMembersToTheirReaders) {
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
  Sample sample{"before", 9, true, 0};
  auto value = parse(R"({"flag":false,"name":"after"})");
  ASSERT_TRUE(value);
  ASSERT_TRUE(kSampleTable.read_into(*value, sample));
  EXPECT_EQ(sample.name, "after");
  EXPECT_EQ(sample.size, 9u);
  EXPECT_EQ(sample.flag, false);

  constexpr auto kObjectsOnly =
      record_table<Sample>("Sample", {member<&Sample::name, read_string>({"name"})},
                           /*positional=*/false);
  auto array = parse(R"(["x"])");
  ASSERT_TRUE(array);
  EXPECT_EQ(kObjectsOnly.read(*array).error().message,
            "invalid type: sequence, expected struct Sample");
}

}  // namespace
}  // namespace tarsk::base::json
