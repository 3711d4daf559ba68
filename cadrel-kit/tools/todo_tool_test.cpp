/*
 * Checks the checklist tool through a bench, first with a fixed chain of actions on one list and
 * then with adds from many threads at once. Both tests rely on the ids that the tool gives out:
 * consecutive numbers from 1.
 */
#include "cadrel-kit/tools/todo_tool.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "cadrel-kit/testing/tool_bench.hpp"

namespace cadrel {
namespace {

// The steps share one list. The add without a text uses no number and clear does not reset the
// count, so the last add gets #4. A second clear on the empty list answers the same, and "Add"
// shows that actions match by exact case.
TEST(TodoWrite, ActionsWithTheirExactAnswers) {
  testing::ToolBench bench({make_todo_tool()});
  static const struct {
    const char* input;
    const char* answer;
  } steps[] = {
      {R"({"action":"list"})", "No todos."},
      {R"({"action":"add","text":"write","priority":"high"})", "Todo added: #1 \"write\""},
      {R"({"action":"add","text":"","priority":"urgent"})", "Todo added: #2 \"\""},
      {R"({"action":"add","text":"plain","priority":1})", "Todo added: #3 \"plain\""},
      {R"({"action":"add"})", "[error] text required"},
      {R"({"action":"toggle","id":3})", "Todo #3 completed"},
      {R"({"action":"list"})", "[ ] #1 write (high)\n[ ] #2  (urgent)\n[x] #3 plain"},
      {R"({"action":"toggle","id":3})", "Todo #3 reopened"},
      {R"({"action":"toggle","id":2.5})", "Invalid input: Missing 'id'"},
      {R"({"action":"toggle","id":-1})", "Invalid input: Missing 'id'"},
      {R"({"action":"toggle","id":"2"})", "Invalid input: Missing 'id'"},
      {R"({"action":"remove","id":2.0})", "Invalid input: Missing 'id'"},
      {R"({"action":"toggle","id":9})", "[error] Todo #9 not found"},
      {R"({"action":"remove","id":2})", "Todo #2 removed"},
      {R"({"action":"remove","id":2})", "[error] Todo #2 not found"},
      {R"({"action":"Add","text":"x"})", "[error] Unknown action: Add"},
      {R"({"text":"x"})", "Invalid input: Missing 'action'"},
      {R"({"action":"clear"})", "All todos cleared."},
      {R"({"action":"clear"})", "All todos cleared."},
      {R"({"action":"add","text":"again"})", "Todo added: #4 \"again\""},
  };
  for (const auto& s : steps) EXPECT_EQ(bench.answer("TodoWrite", s.input), s.answer) << s.input;
}

TEST(TodoWrite, ParallelAddsGetDistinctIds) {
  testing::ToolBench bench({make_todo_tool()});
  // Sized before the threads start, so each writes its own element and the vector never moves.
  std::vector<std::string> answers(50);
  {
    // The jthreads join when this block ends, so the answers are complete before they are read
    // below.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 50; ++i)
      threads.emplace_back(
          [&, i] { answers[i] = bench.answer("TodoWrite", R"({"action":"add","text":"t"})"); });
  }
  // Equal answers would fall together here: 50 distinct texts mean that no id was given twice.
  std::set<std::string> distinct(answers.begin(), answers.end());
  EXPECT_EQ(distinct.size(), 50u);
  EXPECT_TRUE(distinct.contains("Todo added: #50 \"t\""));
  // The next number is 51, so the parallel adds drew exactly 50.
  EXPECT_EQ(bench.answer("TodoWrite", R"({"action":"add","text":"u"})"), "Todo added: #51 \"u\"");
}

}  // namespace
}  // namespace cadrel
