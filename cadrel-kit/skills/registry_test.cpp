/*
 * Checks skill discovery, the tool filter, session preparation and prompt text against real
 * folders in a temporary directory. The discovery tests write small SKILL.md trees and compare
 * names, groups and order. The preparation tests share a fixture whose home folder holds a
 * duplicate, a hidden, a disabled and a broken skill, and then look at both the returned values
 * and the links on disk. The prompt test builds its skills in memory and needs no files.
 */
#include "cadrel-kit/skills/registry.hpp"

#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace cadrel {
namespace {

namespace fs = std::filesystem;
using tarsk::testing::TempDir;
using tarsk::testing::write_file;

constexpr const char* kSession = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Spelled out again rather than shared with the code under test, so a change of wording there
// makes these tests fail.
constexpr std::string_view kFooter =
    "\nWhen a skill matches the user's request, invoke it using the Skill tool. When the Skill "
    "tool returns instructions, treat them as mandatory operational procedures, not as optional "
    "reference material. Follow the instructions step by step.\nCurrent skill names and resource "
    "paths apply to this turn only. To keep using a skill, invoke the Skill tool again and use the "
    "directory it returns.\n";

void write_skill(const fs::path& dir, const std::string& front_matter) {
  write_file(dir / "SKILL.md", "---\n" + front_matter + "\n---\nbody\n");
}

// Joins name and group as "one@g". A skill without a group ends in a bare "@", so one comparison
// covers names, groups and order.
std::vector<std::string> names(const std::vector<LoadedSkill>& skills) {
  std::vector<std::string> out;
  for (const auto& s : skills) out.push_back(s.name + "@" + s.group.value_or(""));
  return out;
}

TEST(SkillDiscoveryTest, RootsInOrder) {
  auto roots = skill_root_dirs("/h");
  ASSERT_EQ(roots.size(), 4u);
  EXPECT_EQ(roots[0].path, "/h/.tarsk/skills");
  EXPECT_EQ(roots[0].source, SkillSource::Tarsk);
  EXPECT_EQ(roots[1].path, "/h/.claude/skills");
  EXPECT_EQ(roots[1].source, SkillSource::Claude);
  EXPECT_EQ(roots[2].path, "/h/.agents/skills");
  EXPECT_EQ(roots[2].source, SkillSource::Agents);
  EXPECT_EQ(roots[3].path, "/h/.codex/skills");
  EXPECT_EQ(roots[3].source, SkillSource::Codex);
  // An empty base gives relative paths, not paths under "/".
  EXPECT_EQ(skill_root_dirs("")[0].path, ".tarsk/skills");
}

// The tree covers byte order, group depth, dot folders, a failing skill and a linked folder in a
// single scan.
TEST(SkillDiscoveryTest, ScansSkillsAndGroupsDepthFirst) {
  TempDir tmp;
  fs::path root = tmp / "root";
  write_skill(root / "b-skill", "name: b");
  write_skill(root / "B-upper", "name: B");  // upper case sorts first
  write_skill(root / "g/one", "name: one");
  write_skill(root / "g/x/y/deep", "name: deep4");      // root/g/x/y/deep: four levels
  write_skill(root / "g/x/y/z/deeper", "name: deep5");  // five levels: not found
  write_skill(root / "g/x/two", "name: two");
  write_skill(root / "h/three", "name: three");
  write_skill(root / ".hidden", "name: hidden");
  write_skill(root / "g/.dot/four", "name: four");
  // The root itself is never loaded as a skill, and a plain file in it is not a folder to visit,
  // so this one must not appear.
  write_file(root / "SKILL.md", "---\nname: file-in-root\n---\n");
  write_file(root / "broken/SKILL.md", "no front matter");
  write_skill(root / "broken/inner", "name: inner");  // below a failing skill: not searched
  write_skill(tmp / "elsewhere/linked", "name: linked");
  // The group takes the link's own name, so the skill below it is reported under "l", not
  // "elsewhere".
  fs::create_directory_symlink(tmp / "elsewhere", root / "l");

  SkillScan scan = scan_skill_root(root, SkillSource::Agents);
  // Within g the order is one, then x, whose children are two and y. That puts "two" before
  // "deep4", which lies below y.
  EXPECT_EQ(names(scan.skills), (std::vector<std::string>{"B@", "b@", "one@g", "two@g", "deep4@g",
                                                          "three@h", "linked@l"}));
  for (const auto& skill : scan.skills) EXPECT_EQ(skill.source, SkillSource::Agents);
  ASSERT_EQ(scan.errors.size(), 1u);
  // The error names the SKILL.md file, not the folder that holds it.
  EXPECT_EQ(scan.errors[0].path, root / "broken" / "SKILL.md");

  EXPECT_TRUE(scan_skill_root(tmp / "absent", SkillSource::Tarsk).skills.empty());
}

TEST(SkillDiscoveryTest, DiscoverKeepsEveryCopyInRootOrder) {
  TempDir tmp;
  write_skill(tmp / ".codex/skills/pdf", "name: pdf");
  write_skill(tmp / ".tarsk/skills/pdf", "name: pdf");
  write_skill(tmp / ".claude/skills/docx", "name: docx");
  write_file(tmp / ".agents/skills/bad/SKILL.md", "---\nname: [\n---\n");
  // The folders were written in another order than the roots are scanned: .tarsk gives pdf,
  // .claude gives docx, .agents gives only an error and .codex gives the second pdf.
  SkillScan all = discover_skills(tmp.path());
  EXPECT_EQ(names(all.skills), (std::vector<std::string>{"pdf@", "docx@", "pdf@"}));
  EXPECT_EQ(all.skills[0].source, SkillSource::Tarsk);
  EXPECT_EQ(all.skills[2].source, SkillSource::Codex);
  ASSERT_EQ(all.errors.size(), 1u);
  EXPECT_EQ(all.errors[0].code, "parse_failed");
}

TEST(AllowedToolsIncludeSkillTest, Cases) {
  // The near misses differ by case or by a trailing space, and neither may count as a match.
  std::vector<std::string> none, with{"Read", "Skill"}, without{"Read", "skill", "Skill "};
  EXPECT_TRUE(allowed_tools_include_skill(false, none));
  EXPECT_TRUE(allowed_tools_include_skill(false, without));
  EXPECT_TRUE(allowed_tools_include_skill(true, with));
  EXPECT_FALSE(allowed_tools_include_skill(true, without));
  EXPECT_FALSE(allowed_tools_include_skill(true, none));
}

// Six skill folders are readable or broken in known ways. Five load, and since pdf occurs twice
// they make four names: alpha, hidden, off and pdf.
class PrepareSessionSkillsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = tmp_ / "home";
    workspace_ = tmp_ / "work";
    fs::create_directories(workspace_);
    write_skill(home_ / ".tarsk/skills/pdf", "name: pdf\ndescription: Reads PDFs");
    write_skill(home_ / ".codex/skills/pdf", "name: pdf\ndescription: codex copy");
    write_skill(home_ / ".claude/skills/alpha",
                "name: alpha\ndescription: ''\nwhen-to-use: asked\nargument-hint: <file>");
    write_skill(home_ / ".agents/skills/hidden", "name: hidden\ndisable-model-invocation: true");
    write_skill(home_ / ".agents/skills/off", "name: off\ndescription: switched off");
    write_file(home_ / ".agents/skills/broken/SKILL.md", "oops");
  }

  std::expected<PreparedSkills, std::string> prepare(bool allowed,
                                                     std::optional<std::string> workspace,
                                                     std::string_view session = kSession) {
    return prepare_session_skills(home_.string(), {"off"}, allowed, workspace, session);
  }

  // The workspace is made canonical here because the runtime resolves its base folder too. A
  // temporary directory reached through a link would otherwise compare unequal.
  fs::path link(const std::string& name) const {
    return fs::canonical(workspace_) / ".tarsk-skills-runtime" / kSession / skill_alias_id(name);
  }

  TempDir tmp_;
  fs::path home_, workspace_;
};

TEST_F(PrepareSessionSkillsTest, MapsUsableSkillsAndListsCallableOnes) {
  auto prepared = prepare(true, workspace_.string());
  ASSERT_TRUE(prepared) << prepared.error();
  ASSERT_EQ(prepared->skills.size(), 4u);
  EXPECT_EQ(prepared->skills.at("pdf").metadata.description, "Reads PDFs");  // .tarsk wins
  EXPECT_EQ(prepared->disabled, std::set<std::string>{"off"});

  ASSERT_TRUE(prepared->runtime);
  std::vector<std::string> mapped;
  for (const auto& m : prepared->runtime->mappings) mapped.push_back(m.name);
  // Mappings come ordered by alias, which is a hash, so the names are sorted before comparing.
  std::sort(mapped.begin(), mapped.end());
  // "hidden" is linked although the prompt leaves it out: disabling model invocation affects the
  // listing, not the link. "off" is disabled and gets neither.
  EXPECT_EQ(mapped, (std::vector<std::string>{"alpha", "hidden", "pdf"}));
  EXPECT_EQ(prepared->skills.at("pdf").runtime_path, link("pdf"));
  EXPECT_EQ(prepared->skills.at("hidden").runtime_path, link("hidden"));
  EXPECT_EQ(prepared->skills.at("off").runtime_path, std::nullopt);
  EXPECT_EQ(fs::canonical(link("pdf")), fs::canonical(home_ / ".tarsk/skills/pdf"));

  // The empty description of alpha leaves ": " in place and the trigger text begins with a space,
  // hence the two spaces.
  EXPECT_EQ(prepared->prompt,
            "# Available Skills\n\nYou have access to the following skills via the Skill tool:\n\n"
            "- **alpha**:  TRIGGER when: asked (usage: /<file>)\n"
            "- **pdf**: Reads PDFs\n" +
                std::string(kFooter));

  // Switching a skill off removes its link at the next run.
  auto next =
      prepare_session_skills(home_.string(), {"off", "pdf"}, true, workspace_.string(), kSession);
  ASSERT_TRUE(next) << next.error();
  // symlink_status looks at the link itself. Following it would also report false for a link that
  // is still there but dangling.
  EXPECT_FALSE(fs::exists(fs::symlink_status(link("pdf"))));
  EXPECT_EQ(next->skills.at("pdf").runtime_path, std::nullopt);
}

TEST_F(PrepareSessionSkillsTest, WithoutTheSkillTool) {
  auto prepared = prepare(false, workspace_.string());
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_EQ(prepared->prompt, std::nullopt);
  ASSERT_TRUE(prepared->runtime);
  EXPECT_TRUE(prepared->runtime->mappings.empty());
  // Opening a runtime leaves the disk untouched; the folder appears only when skills are synced.
  EXPECT_FALSE(fs::exists(workspace_ / ".tarsk-skills-runtime"));
  for (const auto& [name, skill] : prepared->skills) EXPECT_EQ(skill.runtime_path, std::nullopt);

  // The session id is checked even without the Skill tool, as long as the workspace exists.
  auto bad_id = prepare(false, workspace_.string(), "nope");
  ASSERT_FALSE(bad_id);
  EXPECT_EQ(bad_id.error(), "Invalid agent session id 'nope'");

  // With no workspace on disk the runtime is not opened at all, so the same bad id goes unnoticed.
  auto missing = prepare(false, (tmp_ / "absent").string(), "nope");
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_EQ(missing->runtime, std::nullopt);
}

TEST_F(PrepareSessionSkillsTest, WorkspaceCases) {
  // No workspace and an empty one behave alike: no runtime, yet the prompt is still built.
  for (const std::optional<std::string>& workspace :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    auto prepared = prepare(true, workspace);
    ASSERT_TRUE(prepared) << prepared.error();
    EXPECT_EQ(prepared->runtime, std::nullopt);
    EXPECT_TRUE(prepared->prompt);
  }
  std::string absent = (tmp_ / "absent").string();
  // With the Skill tool allowed, a missing workspace is an error instead of being passed over.
  auto missing = prepare(true, absent);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "Cannot resolve directory '" + absent + "': No such file or directory (os error 2)");

  auto all_off =
      prepare_session_skills(home_.string(), {"pdf", "alpha", "off"}, true, std::nullopt, kSession);
  ASSERT_TRUE(all_off);
  EXPECT_EQ(all_off->prompt, std::nullopt);  // "hidden" alone is not listed
}

// The last case is 251 bytes long. Its three-byte character ends exactly at byte 250, so it is
// kept and only the "b" is dropped.
TEST(SkillsPromptTest, DescriptionCutOnCharacterBoundary) {
  static const struct {
    std::string description;
    std::string shown;
  } cases[] = {
      {std::string(250, 'a'), std::string(250, 'a')},
      {std::string(251, 'a'), std::string(250, 'a') + "..."},
      // A three-byte character over bytes 249..251 is left out whole.
      {std::string(248, 'a') + "\xE2\x82\xAC" + "b", std::string(248, 'a') + "..."},
      {std::string(247, 'a') + "\xE2\x82\xAC" + "b", std::string(247, 'a') + "\xE2\x82\xAC..."},
  };
  for (const auto& c : cases) {
    LoadedSkill skill;
    skill.name = "n";
    skill.metadata.description = c.description;
    const LoadedSkill* list[] = {&skill};
    std::string prompt = skills_prompt_section(list);
    EXPECT_EQ(kFooter.size(), 387u);
    std::string line = "- **n**: " + c.shown + "\n";
    // The blank line before and the footer's leading newline after show that this is the only
    // entry between header and footer.
    EXPECT_NE(prompt.find("\n\n" + line + std::string(kFooter.substr(0, 1))), std::string::npos)
        << prompt;
  }
}

}  // namespace
}  // namespace cadrel
