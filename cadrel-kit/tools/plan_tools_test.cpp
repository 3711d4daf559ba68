/*
 * Walks the two plan tools through one scripted sequence on a single bench, then pins the exit
 * tool's schema text. The steps share the plan-mode flag, so reordering or removing one changes
 * the answers expected after it.
 */
#include "cadrel-kit/tools/plan_tools.hpp"

#include <gtest/gtest.h>

#include "cadrel-kit/testing/tool_bench.hpp"

namespace cadrel {
namespace {

TEST(PlanTools, EnterAndExitWithTheExactTexts) {
  testing::ToolBench bench(make_plan_tools());
  const std::string entered =
      "Entered plan mode. Design your approach before executing. Use ExitPlanMode when the plan "
      "is ready.";
  // Covers both wrong-state calls, and inputs of the wrong type: "approved" as a string counts as
  // approved, a numeric plan is dropped, and an array instead of an object still enters the mode.
  static const struct {
    const char* tool;
    const char* input;
    std::string answer;
  } steps[] = {
      {"ExitPlanMode", "{}", "[error] Not in plan mode."},
      {"EnterPlanMode", "{}", entered},
      {"EnterPlanMode", "{}", "Already in plan mode."},
      {"ExitPlanMode", R"({"approved":false})", "Plan mode exited. Plan status: pending approval."},
      {"ExitPlanMode", "{}", "[error] Not in plan mode."},
      {"EnterPlanMode", "{}", entered},
      {"ExitPlanMode", R"({"approved":"false","plan":"1. a\n2. b"})",
       "Plan mode exited. Plan status: approved.\n\nPlan:\n1. a\n2. b"},
      {"EnterPlanMode", "[]", entered},
      {"ExitPlanMode", R"({"plan":7})", "Plan mode exited. Plan status: approved."},
  };
  for (const auto& s : steps) EXPECT_EQ(bench.answer(s.tool, s.input), s.answer) << s.input;
  // Compared as text, so the order of the properties matters; there is no "required" list because
  // both are optional.
  EXPECT_EQ(bench.schema("ExitPlanMode"),
            R"({"type":"object","properties":{"plan":{"type":"string","description":"The )"
            R"(completed plan"},"approved":{"type":"boolean","description":"Whether the plan is )"
            R"(approved for execution"}},"additionalProperties":false})");
}

}  // namespace
}  // namespace cadrel
