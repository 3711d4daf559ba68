#include "cadrel-kit/tools/bash.hpp"
#include "base/json/value.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cadrel-kit/agent/tool_calls.hpp"
#include "cadrel-kit/testing/scripted.hpp"
#include "tests/support/files.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace cadrel {
namespace {

using tarsk::testing::TempDir;

ToolContext in(const std::filesystem::path& cwd, std::optional<std::string> shell = std::nullopt) {
  return {.cwd = cwd.string(), .shell = std::move(shell), .tool_text = "", .abort = {}};
}

std::string text_of(const ToolResult& result) {
  return std::get<ToolResultText>(result.content.at(0)).text;
}

TEST(BashTool, DestructivePatterns) {
  const struct {
    const char* command;
    const char* pattern;  // null: not refused
  } cases[] = {
      {"rm -rf /tmp/build", "rm -rf /"},
      {"npm run build && rm -rf ./dist", "rm -rf ."},
      {"git push --force-with-lease", "git push --force"},
      {"git push -f origin", "git push -f"},
      {"chmod -R 777 x", "chmod -R 777"},
      {"dd if=/dev/zero of=x", "dd if="},
      {":(){ :|:& };:", ":(){ :|:& };:"},
      {"RM -RF /", nullptr},
      {"rm -r -f /", nullptr},
  };
  for (const auto& c : cases) {
    const auto found = find_destructive_pattern(c.command);
    if (c.pattern == nullptr) {
      EXPECT_FALSE(found) << c.command;
    } else {
      EXPECT_EQ(found.value_or("(none)"), c.pattern) << c.command;
    }
  }
  // Refused before anything runs; the message names the pattern.
  TempDir dir;
  const auto outcome = BashTool().call(Json{{"command", "touch made; rm -rf ~/x"}}, in(dir.path()));
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->is_error);
  EXPECT_EQ(text_of(*outcome),
            "Potentially destructive command detected: rm -rf ~. Proceed with caution.");
  EXPECT_FALSE(std::filesystem::exists(dir / "made"));
}

TEST(BashTool, ReadOnlyCommands) {
  const struct {
    Json input;
    bool read_only;
  } cases[] = {
      {{{"command", "ls -la"}}, true},
      {{{"command", "  cat notes.txt"}}, true},
      {{{"command", "echo\thi"}}, true},
      {{{"command", "lsof"}}, false},
      {{{"command", "git status --short"}}, true},
      {{{"command", "git statuses"}}, true},
      {{{"command", "Git status"}}, false},
      {{{"command", "cat x && rm y"}}, true},
      {{{"command", "rm x"}}, false},
      {{{"command", 12}}, false},
      {Json("ls"), false},
  };
  BashTool tool;
  for (const auto& c : cases) {
    EXPECT_EQ(tool.is_read_only(c.input), c.read_only) << tarsk::base::json::compact(c.input);
    EXPECT_EQ(tool.is_concurrency_safe(c.input), c.read_only)
        << tarsk::base::json::compact(c.input);
  }
}

TEST(BashTool, Timeouts) {
  const struct {
    Json timeout;
    long long ms;
  } cases[] = {{nullptr, 120000}, {900000, 600000}, {600000, 600000}, {1500.5, 120000},
               {-1, 120000},      {"5000", 120000}, {0, 0},           {2500, 2500}};
  for (const auto& c : cases) {
    Json input = {{"command", "x"}};
    if (!c.timeout.is_null()) input["timeout"] = c.timeout;
    EXPECT_EQ(bash_timeout(input).count(), c.ms) << tarsk::base::json::compact(input);
  }
}

TEST(BashTool, ResultTexts) {
  std::string wide;
  while (wide.size() < 99999) wide += "x";
  wide += "字";  // bytes 99999 to 100001
  const struct {
    CommandOutput output;
    std::string text;
    bool is_error;
  } cases[] = {
      {{"", "", 0}, "(no output)", false},
      {{"a", "b", 2}, "a\nSTDERR:\nb\n\nExit code: 2", true},
      {{"", "b", 0}, "STDERR:\nb", false},
      {{"", "", -1}, "\n\nExit code: -1", true},
      {{std::string(150000, 'o'), "", 0},
       std::string(100000, 'o') + "\n... (output truncated)",
       false},
      {{wide, "", 1}, std::string(99999, 'x') + "\n... (output truncated)\n\nExit code: 1", true},
  };
  for (const auto& c : cases) {
    const ToolResult result = bash_result(c.output);
    EXPECT_EQ(text_of(result), c.text);
    EXPECT_EQ(result.is_error, c.is_error);
  }
}

TEST(BashTool, ShellSelection) {
  TempDir dir;
  const auto with_bash = dir / "with";
  const auto without = dir / "without";
  std::filesystem::create_directories(with_bash);
  std::filesystem::create_directories(without);
  std::filesystem::create_symlink("/usr/bin/bash", with_bash / "bash");
  tarsk::testing::write_file(without / "bash", "not a program");
  std::filesystem::create_symlink("/bin/sh", dir / "my-shell");

  const struct {
    std::optional<std::string> configured;
    std::string path;
    std::string program;
    bool warned;
  } cases[] = {
      {std::nullopt, with_bash.string(), "bash", false},
      {std::nullopt, without.string(), "/bin/sh", false},
      {std::nullopt, "", "/bin/sh", false},
      {std::string(""), with_bash.string(), "bash", false},
      {(dir / "my-shell").string(), without.string(), (dir / "my-shell").string(), false},
      {(dir / "missing").string(), with_bash.string(), "bash", true},
      {dir.path().string(), without.string(), "/bin/sh", true},
  };
  for (const auto& c : cases) {
    tarsk::testing::LogCapture logs(tarsk::base::log::Level::Warn);
    EXPECT_EQ(select_shell(c.configured, c.path),
              (ShellChoice{c.program, std::vector<std::string>{"-c"}}))
        << c.configured.value_or("(none)") << " " << c.path;
    const auto warnings =
        logs.starting_with("Configured shell binary not found; falling back to PATH");
    EXPECT_EQ(warnings.size(), c.warned ? 1u : 0u);
    if (c.warned) {
      EXPECT_NE(warnings[0].find("shell=\"" + *c.configured + "\""), std::string::npos);
    }
  }
}

TEST(BashTool, RunsTheCommandInTheWorkingFolder) {
  TempDir dir;
  BashTool tool;
  const ToolContext context = in(dir.path());
  auto outcome = tool.call(Json{{"command", "pwd; echo oops >&2; exit 3"}}, context);
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->is_error);
  EXPECT_EQ(text_of(*outcome), dir.path().string() + "\n\nSTDERR:\noops\n\n\nExit code: 3");

  // The command is one argument, quotes and all; the configured shell runs it.
  const ToolContext with_sh = in(dir.path(), "/bin/sh");
  outcome = tool.call(Json{{"command", "printf '%s|' \"a b\" c; echo $0"}}, with_sh);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(text_of(*outcome), "a b|c|/bin/sh\n");

  outcome = tool.call(Json{{"command", "sleep 5"}, {"timeout", 300}}, context);
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->is_error);
  EXPECT_EQ(text_of(*outcome), "Command failed: Bash timed out after 0s");

  for (const Json& input : {Json{{"command", 5}}, Json("ls"), Json(nullptr)}) {
    outcome = tool.call(input, context);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().display(), "Invalid input: Missing 'command' field");
  }
}

TEST(BashTool, StreamsThroughTheExecutorsProgressScope) {
  TempDir dir;
  ToolMap tools;
  register_tool(tools, std::make_shared<BashTool>());
  auto [events, receiver] = sdk_channel(100);
  const ToolContext context = in(dir.path());
  const auto outcomes = run_tool_calls(
      {testing::tool_use("call-1", "Bash", {{"command", "echo hi"}, {"description", "问候"}})},
      tools, context, events, {});
  events = SdkSender();
  const auto seen = testing::drain(receiver);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcome_text(outcomes[0]), "hi\n");
  const auto outputs = testing::of_kind<sdk::ToolOutput>(seen);
  ASSERT_FALSE(outputs.empty());
  EXPECT_EQ(outputs.back().tool_use_id, "call-1");
  EXPECT_EQ(outputs.back().tool_name, "Bash");
  EXPECT_EQ(outputs.back().content, "hi\n");
  EXPECT_EQ(testing::of_kind<sdk::Status>(seen).back().message, "");
}

TEST(BashTool, Schema) {
  EXPECT_EQ(tarsk::base::json::compact(BashTool().input_schema_value()),
            R"x({"type":"object","properties":{"command":{"type":"string","description":"The )x"
            R"x(command to execute"},"timeout":{"type":"number","description":"Optional timeout )x"
            R"x(in milliseconds (max 600000)"},"description":{"type":"string","description":)x"
            R"x("Clear description of what this command does"}},"required":["command"],)x"
            R"x("additionalProperties":false})x");
}

}  // namespace
}  // namespace cadrel
