/*
 * Calls the Skill tool over a registry built in memory and compares the whole answer, so even a
 * changed space fails. One helper builds the skills, another turns the result of a call into one
 * string, and a table pairs inputs with expected strings.
 */
#include "cadrel-kit/tools/skill_tool.hpp"
#include "base/json/value.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace cadrel {
namespace {

LoadedSkill skill(std::string name, std::string body, bool user_invocable = true) {
  LoadedSkill loaded;
  loaded.name = name;
  loaded.path = "/skills/" + name + "/SKILL.md";
  loaded.metadata.name = name;
  loaded.metadata.user_invocable = user_invocable;
  loaded.body = std::move(body);
  return loaded;
}

// The prefix keeps two kinds of failure apart: "ToolError: " for a call that yields no outcome,
// "error: " for an outcome marked as an error.
std::string run(const SkillTool& tool, const Json& input) {
  const auto outcome = tool.call(input, ToolContext{});
  if (!outcome) return "ToolError: " + outcome.error().display();
  return std::string(outcome->is_error ? "error: " : "") +
         std::get<ToolResultText>(outcome->content.at(0)).text;
}

TEST(SkillTool, ExpandsTheSkill) {
  auto registry = std::make_shared<SkillRegistry>();
  registry->skills.emplace(
      "deploy", skill("deploy", "Run the script in ${SKILL_DIR}/scripts with $ARGUMENTS"));
  // With a runtime path set, the expected directory is that path and not /skills/review.
  LoadedSkill mapped = skill("review", "Use ${CLAUDE_SKILL_DIR}: $ARGUMENTS");
  mapped.runtime_path = "/work/.tarsk-skills-runtime/s1/review";
  registry->skills.emplace("review", mapped);
  // Still expanded when called by name, but left out of the list of available skills.
  registry->skills.emplace("hidden", skill("hidden", "h", false));
  registry->skills.emplace("off", skill("off", "o"));
  registry->disabled.insert("off");
  const SkillTool tool(registry);

  const auto frame = [](const std::string& dir, const std::string& body) {
    return "Skill directory: " + dir +
           "\n\n[SKILL INSTRUCTIONS - You MUST follow these instructions precisely]\n\n" + body +
           "\n\n[END SKILL INSTRUCTIONS]";
  };
  // A number as arguments counts as none, so the 5 leaves nothing after "with ". In "see
  // ${SKILL_DIR}" the placeholder arrives with the arguments and is still expanded, as directories
  // are filled in after them.
  const struct {
    Json input;
    std::string text;
  } cases[] = {
      {{{"skill_name", "deploy"}, {"arguments", "--fast"}},
       frame("/skills/deploy", "Run the script in /skills/deploy/scripts with --fast")},
      {{{"skill_name", "deploy"}, {"arguments", 5}},
       frame("/skills/deploy", "Run the script in /skills/deploy/scripts with ")},
      {{{"skill_name", "review"}, {"arguments", "see ${SKILL_DIR}"}},
       frame(
           "/work/.tarsk-skills-runtime/s1/review",
           "Use /work/.tarsk-skills-runtime/s1/review: see /work/.tarsk-skills-runtime/s1/review")},
      {{{"skill_name", "hidden"}}, frame("/skills/hidden", "h")},
      {{{"skill_name", "off"}}, "error: Skill 'off' is currently disabled."},
      {{{"skill_name", "Deploy"}},
       "ToolError: Tool execution failed: Skill 'Deploy' not found. Available skills: deploy, "
       "review"},
      {{{"arguments", "x"}}, "ToolError: Invalid input: Missing 'skill_name' field"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(run(tool, c.input), c.text) << tarsk::base::json::compact(c.input);

  // With no skills the message stops right after the heading of the list.
  EXPECT_EQ(run(SkillTool(std::make_shared<SkillRegistry>()), {{"skill_name", "x"}}),
            "ToolError: Tool execution failed: Skill 'x' not found. Available skills: ");
}

}  // namespace
}  // namespace cadrel
