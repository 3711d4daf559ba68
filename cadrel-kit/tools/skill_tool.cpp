/*
 * Looks up a skill by name in a shared registry and returns its body as instruction text with the
 * placeholders filled in. An unknown name fails with a list of the skills on offer, a disabled one
 * with a result marked as an error. The registry is only read, under a shared lock.
 */
#include "cadrel-kit/tools/skill_tool.hpp"

#include <nlohmann/json.hpp>

#include <mutex>

#include "cadrel-kit/tools/file_io.hpp"
#include "cadrel-kit/tools/tool_input.hpp"

namespace cadrel {

ToolInputSchema SkillTool::input_schema() const {
  return object_input_schema(
      {{"skill_name", schema_property("string", "The name of the skill to invoke")},
       {"arguments",
        schema_property("string",
                        "Arguments to pass to the skill (replaces $ARGUMENTS in skill content)")}},
      {"skill_name"});
}

std::string substitute_skill_arguments(std::string_view instructions, std::string_view arguments,
                                       std::string_view directory) {
  // Arguments go in first, so the later passes also expand placeholders inside them: with "run
  // $ARGUMENTS", arguments "${SKILL_DIR}/a" and directory "/s", the result is "run /s/a".
  std::string text = replace_text(instructions, "$ARGUMENTS", arguments);
  text = replace_text(text, "${SKILL_DIR}", directory);
  return replace_text(text, "${CLAUDE_SKILL_DIR}", directory);
}

ToolOutcome SkillTool::call(const Json& input, const ToolContext&) const {
  const auto name = input_string(input, "skill_name");
  if (!name) return std::unexpected(ToolError::invalid_input("Missing 'skill_name' field"));
  const std::string arguments = input_string(input, "arguments").value_or("");

  // Held until the return, because `skill` below refers into the registry's map.
  std::shared_lock lock(registry_->mutex);
  const auto found = registry_->skills.find(*name);
  if (found == registry_->skills.end()) {
    // Sorted by name (the map's order), so the text is stable.
    std::string available;
    for (const auto& [skill_name, skill] : registry_->skills) {
      // Affects the list only: a skill that is not user-invocable can still be called by its exact
      // name.
      if (registry_->disabled.contains(skill_name) || !skill.metadata.user_invocable) continue;
      if (!available.empty()) available += ", ";
      available += skill_name;
    }
    return std::unexpected(ToolError::execution_failed(
        "Skill '" + *name + "' not found. Available skills: " + available));
  }
  if (registry_->disabled.contains(*name))
    return ToolResult::error("Skill '" + *name + "' is currently disabled.");
  const LoadedSkill& skill = found->second;
  // The runtime path wins if set; otherwise it is the folder part of the skill's path. "a/b.md"
  // gives "a", while a bare "b.md" has no parent and gives an empty text.
  const std::string directory = skill.runtime_path             ? path_text(*skill.runtime_path)
                                : skill.path.has_parent_path() ? path_text(skill.path.parent_path())
                                                               : std::string();
  return ToolResult::text("Skill directory: " + directory +
                          "\n\n[SKILL INSTRUCTIONS - You MUST follow these instructions "
                          "precisely]\n\n" +
                          substitute_skill_arguments(skill.body, arguments, directory) +
                          "\n\n[END SKILL INSTRUCTIONS]");
}

}  // namespace cadrel
