// The failure text of an agent connection that ended, and the envelopes it
// unwraps.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "acp-client/runtime/exit_summary.hpp"
#include "tests/support/json_values.hpp"

namespace tarsk::acp {
namespace {

using tarsk::testing::parsed;

TEST(AgentExitSummary, PicksTheRuleThatFitsTheText) {
  const std::string long_plain(1000, 'x');
  const std::string long_exit = "Process exited with exit status: 1: " + std::string(600, 'e');
  // 399 ASCII letters then "é" (two bytes) at character 400, then more.
  const std::string accented = std::string(399, 'a') + "\xC3\xA9" + std::string(10, 'b');
  struct Case {
    std::string text, command, expected;
  } cases[] = {
      // An envelope after the first "{" stands for its data.
      {R"(Internal error: {"spawned_at":"x.rs:1","data":"Process exited with exit status: 2: boom"})",
       "agent", "Process exited with exit status: 2: boom"},
      {R"(failed: {"spawned_at":"here","data":{"b":1,"a":[2]}})", "agent", R"({"b":1,"a":[2]})"},
      {R"(failed: {"spawned_at":5,"data":"kept"})", "agent",
       R"(failed: {"spawned_at":5,"data":"kept"})"},
      {R"(failed: {"spawned_at":"x","data":1} trailing)", "agent",
       R"(failed: {"spawned_at":"x","data":1} trailing)"},
      // npm: from "npm error", escaped line breaks and quotes undone, one line.
      {R"(Process exited with exit status: 1: npm error code E404\n  npm error 404 Not Found - GET \"x\"\n\n)",
       "npx", R"(npm error code E404 npm error 404 Not Found - GET "x")"},
      {"Process exited\nnpm error a\n npm error b", "npx", "npm error a npm error b"},
      // The exit rule cuts without "…".
      {"prefix " + long_exit, "agent", long_exit.substr(0, 400)},
      // A missing program, whatever the case of the marker words.
      {"  No Such File Or Directory (OS ERROR 2) \n", "npx",
       "failed to start `npx`: No Such File Or Directory (OS ERROR 2)"},
      {"The system cannot find the file specified.", "agent.exe",
       "failed to start `agent.exe`: The system cannot find the file specified."},
      {long_plain, "agent", std::string(400, 'x') + "\u2026"},
      {accented, "agent", std::string(399, 'a') + "\xC3\xA9\u2026"},
      {"  \n ", "agent", "unknown error"},
      {"", "agent", "unknown error"},
      {"  Internal error: \"agent transport closed\" ", "agent",
       "Internal error: \"agent transport closed\""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(summarize_agent_exit_error(c.text, c.command), c.expected) << c.text;
}

TEST(AgentExitSummary, UnwrapsEnvelopesAtAnyDepth) {
  auto [value, changed] = unwrap_spawned_at_envelopes(parsed(
      R"({"a":[{"spawned_at":"1","data":{"spawned_at":"2","data":"deep"}}],"b":{"spawned_at":3,"data":1}})"));
  EXPECT_TRUE(changed);
  EXPECT_EQ(value, parsed(R"({"a":["deep"],"b":{"spawned_at":3,"data":1}})"));
  auto [same, unchanged] = unwrap_spawned_at_envelopes(parsed(R"({"spawned_at":"x"})"));
  EXPECT_FALSE(unchanged);
  EXPECT_EQ(same, parsed(R"({"spawned_at":"x"})"));
}

}  // namespace
}  // namespace tarsk::acp
