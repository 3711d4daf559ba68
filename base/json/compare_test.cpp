/*
 * Runs tables of value pairs through both comparisons. Each pair is checked in both directions, so
 * a comparison that depended on which side comes first would fail, and a failing row prints its
 * two values.
 */
#include "base/json/compare.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/parse.hpp"

namespace tarsk::base::json {
namespace {

TEST(JsonCompare, MembersInAnyOrderArraysInTheirOwn) {
  const struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {R"({"a": 1, "b": {"c": [1, 2], "d": null}})", R"({"b": {"d": null, "c": [1, 2]}, "a": 1})",
       true},
      {R"({"a": [1, 2]})", R"({"a": [2, 1]})", false},
      {R"({"a": 1})", R"({"a": 1, "b": 2})", false},
      {R"({"a": 1})", R"({"a": "1"})", false},
      // Repeated members (the strict reader keeps them) pair one to one.
      {R"({"a": 1, "a": 2})", R"({"a": 2, "a": 1})", true},
      {R"({"a": 1, "a": 1})", R"({"a": 1, "a": 2})", false},
      {"[]", "{}", false},
  };
  for (const auto& c : cases) {
    // The result is dereferenced unchecked, so each text in the table has to be valid JSON.
    const Json a = *parse(c.a);
    const Json b = *parse(c.b);
    EXPECT_EQ(same_members(a, b), c.same) << c.a << " / " << c.b;
    // The member search runs over the first argument and looks in the second, which makes the
    // swapped call a different path through the code.
    EXPECT_EQ(same_members(b, a), c.same) << c.b << " / " << c.a;
  }
}

// The number cases build Json directly to fix the stored kind: the parser reads a 5 as unsigned,
// so no text would give the signed 5.
TEST(JsonCompare, IdenticalValuesAgreeInKindAndOrder) {
  const struct {
    Json a;
    Json b;
    bool identical;
  } cases[] = {
      {*parse(R"({"a": [1, "x", null, true], "a": {}})"),
       *parse(R"({"a": [1, "x", null, true], "a": {}})"), true},
      {*parse(R"({"a": 1, "b": 2})"), *parse(R"({"b": 2, "a": 1})"), false},
      {Json(std::uint64_t{5}), Json(std::int64_t{5}), false},
      {Json(5.0), Json(std::uint64_t{5}), false},
      {Json(-0.0), Json(0.0), false},
      {Json(-0.0), Json(-0.0), true},
      {*parse("[1, 2]"), *parse("[1, 2, 3]"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(identical(c.a, c.b), c.identical) << c.a.dump() << " / " << c.b.dump();
    EXPECT_EQ(identical(c.b, c.a), c.identical) << c.b.dump() << " / " << c.a.dump();
  }
}

}  // namespace
}  // namespace tarsk::base::json
