#pragma once

// Test support for built-in tools: calls the tools of one family by name
// with JSON text input and gives each outcome as one comparable text.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cadrel-kit/types/tool.hpp"

namespace cadrel::testing {

class ToolBench {
 public:
  explicit ToolBench(std::vector<std::shared_ptr<Tool>> tools, ToolContext context = {});

  const Tool& tool(std::string_view name) const;
  ToolOutcome call(std::string_view name, std::string_view input_json) const;
  // The result's text for a text result, "[error] {text}" for an error
  // result, and the display text of a ToolError.
  std::string answer(std::string_view name, std::string_view input_json) const;
  // The compact JSON of the tool's input schema.
  std::string schema(std::string_view name) const;

  ToolContext context;

 private:
  ToolMap tools_;
};

// Runs a shell command line in `folder` and gives its output (standard
// error included); a command that fails fails the test.
std::string shell_in(const std::filesystem::path& folder, const std::string& command);

// The text of a one-text result, "[error] " before it for an error result.
std::string outcome_text(const ToolOutcome& outcome);

}  // namespace cadrel::testing
