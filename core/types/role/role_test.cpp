/*
 * Pins down how role JSON is read and written, comparing results and error messages word for word.
 * Input text goes through one parsing helper and then to the reader for opening questions, for
 * creating a role or for updating one. What comes back is compared with an expected struct or an
 * exact error string. On the output side a Role is filled in, its sampling values are narrowed
 * from double to float, and the JSON text is checked. The tests share no mutable state, so their
 * order does not matter.
 */
#include "core/types/role/role.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

#include "base/json/parse.hpp"
#include "core/types/role/role_inputs.hpp"

namespace tarsk::core {
namespace {

using base::json::Json;

// Bad test text is reported as a non-fatal failure and then replaced by a null value, so the
// caller goes on and may fail again with a type error. The first failure is the one to look at.
Json parsed(std::string_view text) {
  // Some cases repeat a key and expect the reader to report it, so the parse has to accept such
  // text and leave the repetition visible in the value.
  auto value = base::json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : Json();
}

// The questions as "title|content" (title "-" when absent), or the error.
std::string questions_of(std::string_view text) {
  auto read = read_opening_questions(parsed(text));
  // An error is folded into the same string as a result, so one table column can describe either
  // outcome.
  if (!read) return "error: " + read.error().message;
  std::string out;
  // Nothing is escaped here, so a case whose content holds "|" or ";" would be ambiguous.
  for (const auto& q : *read) out += (q.title ? *q.title : "-") + "|" + q.content + ";";
  return out;
}

TEST(RoleOpeningQuestionWire, ReadsStringsAndItemsAndRefusesEverythingElse) {
  // Carries the prefix that questions_of puts before a message, which the bare constant lacks.
  const std::string untagged = "error: " + std::string(kOpeningQuestionWireError);
  // One bad element refuses the whole list: ["ok", null] gives the error and not the question
  // "ok". Member names match by exact case, so "Title": 5 is passed over as unknown while "title":
  // 1 is refused.
  const struct {
    const char* json;
    std::string result;
  } cases[] = {
      {R"([])", ""},
      // A plain string is the content as received, even blank; titles are
      // trimmed (blank, null and absent give none); contents never are.
      {R"([" a ", {"title": " T ", "content": " b "}])", "-| a ;T| b ;"},
      {R"([{"title": "   ", "content": "c"}, {"title": null, "content": ""}, {"content": "d"}])",
       "-|c;-|;-|d;"},
      {R"([{"content": "e", "extra": [1, 2], "Title": 5}])", "-|e;"},
      {R"(["\u2028"])", "-|\u2028;"},
      // Every element failure gives the one message.
      {R"([{"title": "t"}])", untagged},
      {R"([{"content": 5}])", untagged},
      {R"([{"content": "a", "title": 1}])", untagged},
      {R"([{"content": "a", "content": "b"}])", untagged},
      {R"([{"title": "a", "title": "b", "content": "c"}])", untagged},
      {R"(["ok", null])", untagged},
      {R"([["t", "c"]])", untagged},
      {R"([7])", untagged},
      // Not a list at all: the reader's own type error.
      {R"({"content": "a"})", "error: invalid type: map, expected a sequence"},
      {R"("a")", "error: invalid type: string \"a\", expected a sequence"},
  };
  for (const auto& c : cases) EXPECT_EQ(questions_of(c.json), c.result) << c.json;
}

TEST(CreateRoleInput, RequiresItsFourKeysAndDefaultsTheBindingListsOnlyWhenAbsent) {
  // The braces are left off so that a row can append members before closing the object. It already
  // holds "tags", so appending "tags": ["a"] makes a duplicate key.
  const std::string base =
      R"("name": "n", "system_prompt": "p", "opening_questions": [], "tags": [])";
  // Each failing row has a single thing wrong, so the expected message does not depend on the
  // order of the reader's checks. "systemPrompt" counts as unknown, which leaves system_prompt
  // missing.
  const struct {
    std::string json;
    const char* error;  // null: reads
  } cases[] = {
      {"{" + base + "}", nullptr},
      {R"({"system_prompt": "p", "opening_questions": [], "tags": []})", "missing field `name`"},
      {R"({"name": "n", "systemPrompt": "p", "opening_questions": [], "tags": []})",
       "missing field `system_prompt`"},
      {R"({"name": "n", "system_prompt": "p", "tags": []})", "missing field `opening_questions`"},
      {R"({"name": "n", "system_prompt": "p", "opening_questions": []})", "missing field `tags`"},
      {R"({"name": null, "system_prompt": "p", "opening_questions": [], "tags": []})",
       "invalid type: null, expected a string"},
      {"{" + base + R"(, "tags": ["a"]})", "duplicate field `tags`"},
      {"{" + base + R"(, "enabled_skill_names": null})", "invalid type: null, expected a sequence"},
      {"{" + base + R"(, "enabled_mcp_server_ids": ["a", null]})",
       "invalid type: null, expected a string"},
      {"{" + base + R"(, "enabled_knowledge_base_ids": {}})",
       "invalid type: map, expected a sequence"},
      {"{" + base + R"(, "temperature": "0.5"})", "invalid type: string \"0.5\", expected f64"},
      {"{" + base + R"(, "description": 3})", "invalid type: integer `3`, expected a string"},
      {R"({"name": "n", "system_prompt": "p", "opening_questions": [{}], "tags": []})",
       kOpeningQuestionWireError.data()},
      {R"([])", "invalid type: sequence, expected struct CreateRoleInput"},
  };
  for (const auto& c : cases) {
    auto read = read_create_role_input(parsed(c.json));
    // The null test has to come first, because comparing a string with a null pointer below would
    // be undefined.
    if (c.error == nullptr) {
      EXPECT_TRUE(read) << c.json << ": " << read.error().message;
    } else {
      // An input that reads by mistake shows up as "reads" against the expected message, and
      // error() is not called on a successful result.
      EXPECT_EQ(read ? "reads" : read.error().message, c.error) << c.json;
    }
  }

  // The keys id and created_at must have no effect on the result. Text is kept as sent, so " N "
  // and " t " keep their blanks.
  auto full = read_create_role_input(parsed(
      R"({"id": "ignored", "created_at": 5, "name": " N ", "description": null,
          "system_prompt": "p", "opening_message": "hi", "opening_questions": ["q"],
          "tags": [" t "], "avatar": "a", "avatar_type": "emoji", "avatar_value": "v",
          "temperature": 1, "top_p": 0.25, "enabled_mcp_server_ids": ["m"],
          "enabled_skill_names": ["s"], "enabled_knowledge_base_ids": ["k"],
          "enabled_memory_namespace_ids": ["ns"], "source_kind": "", "source_ref": "r"})"));
  ASSERT_TRUE(full) << full.error().message;
  // description stays at its default here, because a null in the input must read like an absent
  // key.
  CreateRoleInput expected;
  expected.name = " N ";
  expected.system_prompt = "p";
  expected.opening_message = "hi";
  // The struct takes content first and title second, the reverse of the order in the JSON text.
  expected.opening_questions = {{"q", std::nullopt}};
  expected.tags = {" t "};
  expected.avatar = "a";
  expected.avatar_type = "emoji";
  expected.avatar_value = "v";
  // The input holds the integer 1, which must be accepted for a floating-point field.
  expected.temperature = 1.0;
  expected.top_p = 0.25;
  expected.enabled_mcp_server_ids = {"m"};
  expected.enabled_skill_names = {"s"};
  expected.enabled_knowledge_base_ids = {"k"};
  expected.enabled_memory_namespace_ids = {"ns"};
  expected.source_kind = "";
  expected.source_ref = "r";
  EXPECT_EQ(*full, expected);
}

TEST(UpdateRoleInput, KeepsClearsOrSetsEachField) {
  // None of these keys may change anything: id, source and creation time are not part of an
  // update, and "systemPrompt" is not a spelling of system_prompt.
  auto empty = read_update_role_input(parsed(R"({"id": "x", "systemPrompt": "p",
      "source_kind": "k", "source_ref": "r", "created_at": 1})"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, UpdateRoleInput{});

  // Null keeps a keep-or-set field and clears a three-state one.
  auto nulls = read_update_role_input(parsed(R"({"name": null, "description": null,
      "system_prompt": null, "opening_message": null, "opening_questions": null, "tags": null,
      "avatar": null, "avatar_type": null, "avatar_value": null, "temperature": null,
      "top_p": null, "enabled_mcp_server_ids": null, "enabled_skill_names": null,
      "enabled_knowledge_base_ids": null, "enabled_memory_namespace_ids": null})"));
  ASSERT_TRUE(nulls) << nulls.error().message;
  UpdateRoleInput cleared;
  // emplace() without arguments makes the outer state present with nothing inside, which means
  // "clear". The name, prompt and list fields stay untouched, since null means "keep" for them.
  for (auto* field : {&cleared.description, &cleared.opening_message, &cleared.avatar,
                      &cleared.avatar_type, &cleared.avatar_value})
    field->emplace();
  cleared.temperature.emplace();
  cleared.top_p.emplace();
  EXPECT_EQ(*nulls, cleared);

  // An empty description and an empty tag list are values to set, distinct from both clearing and
  // keeping.
  auto set = read_update_role_input(parsed(R"({"name": "n", "description": "",
      "opening_questions": [{"title": "t", "content": "c"}], "tags": [],
      "temperature": 1, "enabled_knowledge_base_ids": ["k"]})"));
  ASSERT_TRUE(set) << set.error().message;
  EXPECT_EQ(set->name, "n");
  EXPECT_EQ(set->description, Tristate<std::string>(std::optional<std::string>("")));
  ASSERT_TRUE(set->opening_questions);
  EXPECT_EQ(*set->opening_questions, (std::vector<RoleOpeningQuestion>{{"c", "t"}}));
  EXPECT_EQ(set->tags, std::vector<std::string>{});
  EXPECT_EQ(set->temperature, Tristate<double>(std::optional<double>(1.0)));
  EXPECT_EQ(set->enabled_knowledge_base_ids, std::vector<std::string>{"k"});

  // Null is accepted for a list field itself but not inside it: "tags": null keeps the tags, while
  // "tags": ["a", null] is refused.
  const struct {
    const char* json;
    const char* error;
  } bad[] = {
      {R"({"name": 1})", "invalid type: integer `1`, expected a string"},
      {R"({"temperature": "x"})", "invalid type: string \"x\", expected f64"},
      {R"({"tags": {}})", "invalid type: map, expected a sequence"},
      {R"({"tags": ["a", null]})", "invalid type: null, expected a string"},
      {R"({"description": "a", "description": null})", "duplicate field `description`"},
      {R"({"opening_questions": [3]})", kOpeningQuestionWireError.data()},
      {R"(true)", "invalid type: boolean `true`, expected struct UpdateRoleInput"},
      {R"("x")", "invalid type: string \"x\", expected struct UpdateRoleInput"},
  };
  for (const auto& c : bad) {
    auto read = read_update_role_input(parsed(c.json));
    EXPECT_EQ(read ? "reads" : read.error().message, c.error) << c.json;
  }
}

TEST(RoleJson, WritesTheTwentyKeysInOrderWithNullsAndShortFloats) {
  Role role;
  role.id = "r1";
  role.name = "Writer";
  role.system_prompt = "Be brief.";
  role.opening_questions = {{"c1", std::nullopt}, {"c2", "T"}};
  role.tags = {"a", "a"};
  role.temperature = narrow_sampling_value(0.7);
  // 1e300 is beyond the range of float, so it narrows to infinity, which JSON cannot express and
  // which is expected as null below.
  role.top_p = narrow_sampling_value(1e300);
  role.enabled_skill_names = {"s\"1"};
  role.source_kind = "local";
  role.created_at = 1700000000;
  role.updated_at = -1;
  // The whole text is compared, so key order, nulls, empty lists, repeated tags and the escaped
  // quote are fixed together. A new key in the writer has to be added here too.
  EXPECT_EQ(role_json_text(role),
            R"({"id":"r1","name":"Writer","description":null,"system_prompt":"Be brief.",)"
            R"("opening_message":null,"opening_questions":[{"title":null,"content":"c1"},)"
            R"({"title":"T","content":"c2"}],"tags":["a","a"],"avatar":null,"avatar_type":null,)"
            R"("avatar_value":null,"temperature":0.7,"top_p":null,"enabled_mcp_server_ids":[],)"
            R"("enabled_skill_names":["s\"1"],"enabled_knowledge_base_ids":[],)"
            R"("enabled_memory_namespace_ids":[],"source_kind":"local","source_ref":null,)"
            R"("created_at":1700000000,"updated_at":-1})");
  EXPECT_EQ(roles_json_text({}), "[]");
  EXPECT_EQ(roles_json_text({role, role}),
            "[" + role_json_text(role) + "," + role_json_text(role) + "]");

  // A whole number keeps its decimal point, so 5 is written as 5.0, and NaN becomes null just as
  // infinity does.
  role.temperature = narrow_sampling_value(5);
  role.top_p = narrow_sampling_value(std::numeric_limits<double>::quiet_NaN());
  const std::string text = role_json_text(role);
  EXPECT_NE(text.find(R"("temperature":5.0,"top_p":null)"), std::string::npos) << text;
}

TEST(RoleJson, NarrowsStoredSamplingValuesAsAPlainCastWould) {
  constexpr float kMax = std::numeric_limits<float>::max();
  EXPECT_EQ(narrow_sampling_value(0.7), 0.7f);
  EXPECT_EQ(narrow_sampling_value(-2.5), -2.5f);
  // 1e-60 lies far below the smallest subnormal float, about 1.4e-45, so it rounds to zero.
  EXPECT_EQ(narrow_sampling_value(1e-60), 0.0f);
  EXPECT_EQ(narrow_sampling_value(static_cast<double>(kMax)), kMax);
  // Just above the largest float still rounds to it; beyond half a step,
  // to infinity.
  EXPECT_EQ(narrow_sampling_value(std::nextafter(static_cast<double>(kMax), 1e300)), kMax);
  // The largest float is 0x1.fffffep127 and the next step would be 0x1p128. This value is exactly
  // halfway, and rounding ties to even takes it to infinity.
  EXPECT_EQ(narrow_sampling_value(0x1.ffffffp127), std::numeric_limits<float>::infinity());
  EXPECT_EQ(narrow_sampling_value(-1e300), -std::numeric_limits<float>::infinity());
  // NaN compares unequal to itself, so EXPECT_EQ could not be used here.
  EXPECT_TRUE(std::isnan(narrow_sampling_value(std::nan(""))));
}

}  // namespace
}  // namespace tarsk::core
