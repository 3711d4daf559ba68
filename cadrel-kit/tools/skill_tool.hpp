#pragma once

// The Skill tool: expands one skill of the run's registry into its
// instructions, with the invocation's arguments and the skill's folder
// filled in, inside fixed markers that tell the model to follow them.

#include <memory>
#include <string>
#include <string_view>

#include "cadrel-kit/skills/registry.hpp"
#include "cadrel-kit/types/tool.hpp"

namespace cadrel {

inline constexpr std::string_view kSkillToolName = "Skill";

class SkillTool final : public Tool {
 public:
  explicit SkillTool(std::shared_ptr<const SkillRegistry> registry)
      : registry_(std::move(registry)) {}

  std::string_view name() const override { return kSkillToolName; }
  std::string_view description() const override {
    return "Invoke a skill by name. Skills provide specialized instructions and workflows for "
           "specific tasks. Use the skill name from the Available Skills list.";
  }
  ToolInputSchema input_schema() const override;
  bool is_read_only(const Json&) const override { return true; }
  bool is_concurrency_safe(const Json&) const override { return true; }
  ToolOutcome call(const Json& input, const ToolContext& context) const override;

 private:
  std::shared_ptr<const SkillRegistry> registry_;
};

// "$ARGUMENTS", then "${SKILL_DIR}", then "${CLAUDE_SKILL_DIR}" replaced, each
// over the result of the one before.
std::string substitute_skill_arguments(std::string_view instructions, std::string_view arguments,
                                       std::string_view directory);

}  // namespace cadrel
