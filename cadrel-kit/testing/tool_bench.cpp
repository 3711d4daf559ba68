#include "cadrel-kit/testing/tool_bench.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <stdexcept>

#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "tests/support/command.hpp"

namespace cadrel::testing {

ToolBench::ToolBench(std::vector<std::shared_ptr<Tool>> tools, ToolContext context)
    : context(std::move(context)) {
  for (auto& tool : tools) register_tool(tools_, std::move(tool));
}

const Tool& ToolBench::tool(std::string_view name) const {
  auto tool = find_tool_by_name(tools_, name);
  if (!tool) throw std::invalid_argument("no tool " + std::string(name));
  return *tool;
}

ToolOutcome ToolBench::call(std::string_view name, std::string_view input_json) const {
  auto input = tarsk::base::json::parse(input_json);
  if (!input) throw std::invalid_argument("bad test input: " + std::string(input_json));
  return tool(name).call(*input, context);
}

std::string ToolBench::answer(std::string_view name, std::string_view input_json) const {
  return outcome_text(call(name, input_json));
}

std::string ToolBench::schema(std::string_view name) const {
  return tarsk::base::json::compact(tool(name).input_schema_value());
}

std::string shell_in(const std::filesystem::path& folder, const std::string& command) {
  const auto result = tarsk::testing::run_command(
      "cd " + tarsk::testing::shell_quote(folder.string()) + " && " + command);
  EXPECT_EQ(result.exit_code, 0) << command << ": " << result.output;
  return result.output;
}

std::string outcome_text(const ToolOutcome& outcome) {
  if (!outcome) return outcome.error().display();
  std::string text;
  for (const auto& block : outcome->content)
    if (const auto* t = std::get_if<ToolResultText>(&block)) text += t->text;
  return outcome->is_error ? "[error] " + text : text;
}

}  // namespace cadrel::testing
