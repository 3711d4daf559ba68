#include "cadrel-kit/tools/askuser.hpp"

#include <gtest/gtest.h>

#include "cadrel-kit/testing/tool_bench.hpp"

namespace cadrel {
namespace {

TEST(AskUserQuestion, PassesQuestionAndOptionsAndAnswersTheCallback) {
  std::vector<std::string> seen;
  AskFn ask = [&](const std::string& question,
                  const std::optional<std::vector<std::string>>& options,
                  std::stop_token) -> std::expected<std::string, std::string> {
    std::string line = question + "|";
    if (!options) {
      line += "none";
    } else {
      for (const auto& o : *options) line += o + ",";
    }
    seen.push_back(line);
    if (question == "fail") return std::unexpected("Agent cancelled");
    return question == "empty" ? "" : "yes";
  };
  testing::ToolBench bench({make_ask_user_tool(ask)});
  static const struct {
    const char* input;
    const char* answer;
    const char* seen;
  } cases[] = {
      {R"({"question":"go?","options":"a"})", "yes", "go?|none"},
      {R"({"question":"go?","options":["a","b",3]})", "yes", "go?|a,b,"},
      {R"({"question":"go?","options":[]})", "yes", "go?|"},
      {R"({"question":"empty"})", "", "empty|none"},
      {R"({"question":"fail"})", "Tool execution failed: Agent cancelled", "fail|none"},
      {R"({"question":""})", "yes", "|none"},
  };
  for (const auto& c : cases) {
    seen.clear();
    EXPECT_EQ(bench.answer("AskUserQuestion", c.input), c.answer) << c.input;
    EXPECT_EQ(seen, std::vector<std::string>{c.seen}) << c.input;
  }
  seen.clear();
  EXPECT_EQ(bench.answer("AskUserQuestion", R"({"question":5})"),
            "Invalid input: Missing 'question' field");
  EXPECT_TRUE(seen.empty());
}

TEST(AskUserQuestion, WithoutCallbackAnswersTheNotConfiguredError) {
  testing::ToolBench bench({make_ask_user_tool()});
  EXPECT_EQ(bench.answer("AskUserQuestion", R"({"question":"q"})"),
            "[error] User interaction is not configured. Provide an ask_fn when creating the "
            "agent.");
  EXPECT_EQ(bench.answer("AskUserQuestion", "[]"), "Invalid input: Missing 'question' field");
}

}  // namespace
}  // namespace cadrel
