/*
 * Drives both team tools through a bench and compares their exact answers, then checks the
 * concurrency flag and schema of TeamCreate. The steps share one store and run in order, so later
 * answers depend on earlier ones.
 */
#include "cadrel-kit/tools/team_tools.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cadrel-kit/testing/tool_bench.hpp"

namespace cadrel {
namespace {

TEST(TeamTools, CreateAndDisbandWithTheExactTexts) {
  testing::ToolBench bench(make_team_tools());
  // The refused name 4 uses no number, so the last team is team_4. It takes neither the freed id
  // team_1 nor any notice that "core" was used before.
  static const struct {
    const char* tool;
    const char* input;
    const char* answer;
  } steps[] = {
      {"TeamCreate", R"({"name":"core","members":["ann","bob",3]})",
       "Team created: team_1 \"core\" with 2 members"},
      {"TeamCreate", R"({"name":"solo","members":"ann","task_description":"x"})",
       "Team created: team_2 \"solo\" with 0 members"},
      {"TeamCreate", R"({"name":"one","members":["ann"]})",
       "Team created: team_3 \"one\" with 1 members"},
      {"TeamCreate", R"({"name":4})", "Invalid input: Missing 'name'"},
      {"TeamDelete", R"({"id":"team_1"})", "Team disbanded: core"},
      {"TeamDelete", R"({"id":"team_1"})", "[error] Team not found: team_1"},
      {"TeamDelete", R"({})", "Invalid input: Missing 'id'"},
      {"TeamCreate", R"({"name":"core"})", "Team created: team_4 \"core\" with 0 members"},
  };
  for (const auto& s : steps) EXPECT_EQ(bench.answer(s.tool, s.input), s.answer) << s.input;
  EXPECT_FALSE(bench.tool("TeamCreate").is_concurrency_safe(Json::object()));
  EXPECT_EQ(bench.schema("TeamCreate"),
            R"({"type":"object","properties":{"name":{"type":"string","description":"Team name"},)"
            R"("members":{"type":"array","items":{"type":"string"},"description":"List of )"
            R"(agent/teammate names"},"task_description":{"type":"string","description":)"
            R"("Description of the team's mission"}},"required":["name"],)"
            R"("additionalProperties":false})");

  // team_2 still exists in the first bench, so not finding it here shows that each set of tools
  // has its own store.
  testing::ToolBench fresh(make_team_tools());
  EXPECT_EQ(fresh.answer("TeamDelete", R"({"id":"team_2"})"), "[error] Team not found: team_2");
}

}  // namespace
}  // namespace cadrel
