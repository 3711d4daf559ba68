/*
 * Builds skill folders in a temporary home, runs the inspection on them and compares whole
 * reports, reasons and JSON included. One large tree covers precedence, grouping, disabling and
 * the Skill tool switch; smaller ones cover an empty home and files that fail to scan. Because
 * items follow discovery order, the checks address them by index, and adding a folder to a tree
 * shifts those indices.
 */
#include "cadrel-kit/skills/callability.hpp"

#include "base/json/value.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace cadrel {
namespace {

namespace fs = std::filesystem;
using tarsk::testing::TempDir;
using tarsk::testing::write_file;

// Writes a skill with front matter only. Nothing follows the closing line, so these tests also
// rely on a skill without a body being accepted.
void write_bodiless_skill(const fs::path& dir, const std::string& front_matter) {
  write_file(dir / "SKILL.md", "---\n" + front_matter + "\n---\n");
}

// "code" or "code{key=value,...}" per reason, for compact comparison.
std::vector<std::string> reasons(const SkillInspectionItem& item) {
  // A map holds the parameters, so they appear sorted by key. Each one adds a trailing comma and
  // the last comma is overwritten: "overridden{path=x," becomes "overridden{path=x}".
  std::vector<std::string> out;
  for (const auto& r : item.reasons) {
    std::string text = r.code;
    if (!r.params.empty()) {
      text += "{";
      for (const auto& [k, v] : r.params) text += k + "=" + v + ",";
      text.back() = '}';
    }
    out.push_back(text);
  }
  return out;
}

// The temporary directory serves as the home folder. GoogleTest creates a new fixture for each
// test, so no skill leaks from one test into another.
class SkillInspectionTest : public ::testing::Test {
 protected:
  std::string path(const std::string& rel) const { return (tmp_.path() / rel).string(); }
  TempDir tmp_;
};

// Missing skill roots are not scan errors: both lists are empty, yet present, and the switch is
// passed through as given.
TEST_F(SkillInspectionTest, NothingFound) {
  for (bool allowed : {true, false}) {
    auto report = inspect_skill_callability(tmp_.path(), {}, allowed);
    EXPECT_EQ(tarsk::base::json::compact(inspection_report_json(report)),
              std::string(R"({"items":[],"scanErrors":[],"skillToolAllowed":)") +
                  (allowed ? "true}" : "false}"));
  }
}

TEST_F(SkillInspectionTest, PrecedenceAndReasons) {
  // Discovery order: tarsk, claude, agents, codex roots.
  write_bodiless_skill(tmp_ / ".tarsk/skills/pdf", "name: pdf\ndescription: Reads");
  // Shares its name with the skill above. Claude ranks 1 and tarsk 0, so this copy is overridden.
  write_bodiless_skill(tmp_ / ".claude/skills/pdf", "name: pdf");
  write_bodiless_skill(tmp_ / ".claude/skills/quiet",
                       "name: quiet\ndisable-model-invocation: true\nuser-invocable: false");
  // "off" exists in three roots and is disabled by name below. The claude copy still wins, which
  // shows that disabling does not hand the name to the next root.
  write_bodiless_skill(tmp_ / ".claude/skills/off", "name: off");
  write_bodiless_skill(tmp_ / ".agents/skills/off", "name: off");
  // The three "same" skills share one source, so their rank is equal and the path alone decides.
  write_bodiless_skill(tmp_ / ".agents/skills/zgroup/same", "name: same");
  write_bodiless_skill(tmp_ / ".agents/skills/agroup/a/same", "name: same");
  write_bodiless_skill(tmp_ / ".agents/skills/agroup/a-b/same", "name: same");
  write_bodiless_skill(tmp_ / ".codex/skills/off", "name: off");

  auto report = inspect_skill_callability(tmp_.path(), {"off"}, true);
  // Rows follow discovery order, not precedence. A "*" in a reason stands for the full path of the
  // row's winner, which is known only at run time.
  static const struct {
    const char* name;
    const char* source_path;
    const char* winner;
    bool effective;
    bool callable;
    std::vector<std::string> reasons;
  } expected[] = {
      {"pdf", ".tarsk/skills/pdf/SKILL.md", ".tarsk/skills/pdf/SKILL.md", true, true, {"callable"}},
      {"off",
       ".claude/skills/off/SKILL.md",
       ".claude/skills/off/SKILL.md",
       true,
       false,
       {"disabled"}},
      {"pdf",
       ".claude/skills/pdf/SKILL.md",
       ".tarsk/skills/pdf/SKILL.md",
       false,
       false,
       {"overridden{path=*}"}},
      {"quiet",
       ".claude/skills/quiet/SKILL.md",
       ".claude/skills/quiet/SKILL.md",
       true,
       true,
       {"disable_model_invocation"}},
      // "a" sorts before its sibling "a-b" (components compared whole,
      // although '-' is below '/').
      {"same",
       ".agents/skills/agroup/a/same/SKILL.md",
       ".agents/skills/agroup/a/same/SKILL.md",
       true,
       true,
       {"callable"}},
      {"same",
       ".agents/skills/agroup/a-b/same/SKILL.md",
       ".agents/skills/agroup/a/same/SKILL.md",
       false,
       false,
       {"overridden{path=*}"}},
      {"off",
       ".agents/skills/off/SKILL.md",
       ".claude/skills/off/SKILL.md",
       false,
       false,
       {"disabled", "overridden{path=*}"}},
      {"same",
       ".agents/skills/zgroup/same/SKILL.md",
       ".agents/skills/agroup/a/same/SKILL.md",
       false,
       false,
       {"overridden{path=*}"}},
      {"off",
       ".codex/skills/off/SKILL.md",
       ".claude/skills/off/SKILL.md",
       false,
       false,
       {"disabled", "overridden{path=*}"}},
  };
  // Must stop the test on a mismatch, as the loop reads report.items with the table's indices.
  ASSERT_EQ(report.items.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const auto& e = expected[i];
    const auto& item = report.items[i];
    SCOPED_TRACE(item.source_path);
    EXPECT_EQ(item.name, e.name);
    EXPECT_EQ(item.source_path, path(e.source_path));
    // The winner's path is set on every discovered skill, so an effective one names itself here.
    EXPECT_EQ(item.effective_source_path, path(e.winner));
    EXPECT_EQ(item.effective, e.effective);
    EXPECT_EQ(item.callable, e.callable);
    std::vector<std::string> want;
    for (std::string r : e.reasons) {
      // Puts the absolute winner path in place of the star, so the reason must name the same file
      // as effective_source_path.
      if (auto star = r.find('*'); star != std::string::npos) r.replace(star, 1, path(e.winner));
      want.push_back(r);
    }
    EXPECT_EQ(reasons(item), want);
  }
  EXPECT_EQ(report.items[0].description, "Reads");
  EXPECT_EQ(report.items[0].source, "tarsk");
  EXPECT_EQ(report.items[0].group, std::nullopt);
  // Item 4 lies at agroup/a/same: its group is "agroup", the first folder below the root, and not
  // "a", which holds the skill folder. Item 0 sits directly in its root and has none.
  EXPECT_EQ(report.items[4].group, "agroup");
  EXPECT_EQ(report.items[4].source, "agents");
  EXPECT_FALSE(report.items[3].user_invocable);
  EXPECT_TRUE(report.items[3].disable_model_invocation);
  EXPECT_FALSE(report.items[1].enabled);

  // Without the Skill tool nothing is callable and every item says why.
  auto blocked = inspect_skill_callability(tmp_.path(), {"off"}, false);
  for (const auto& item : blocked.items) {
    EXPECT_FALSE(item.callable);
    auto r = reasons(item);
    EXPECT_NE(std::find(r.begin(), r.end(), "skill_tool_disabled"), r.end()) << item.source_path;
    EXPECT_EQ(std::find(r.begin(), r.end(), "callable"), r.end());
  }
  // Item 0 would be callable otherwise, so the switch is its only reason. Item 1 is disabled as
  // well and keeps both reasons, its own state first.
  EXPECT_EQ(reasons(blocked.items[0]), std::vector<std::string>{"skill_tool_disabled"});
  EXPECT_EQ(reasons(blocked.items[1]),
            (std::vector<std::string>{"disabled", "skill_tool_disabled"}));
}

// Pairs a valid skill with one whose YAML cannot be parsed. The broken file must not stop the
// scan, and its item comes after the valid skill's.
TEST_F(SkillInspectionTest, ScanErrorItemsAndJson) {
  write_file(tmp_ / ".claude/skills/bad/SKILL.md", "---\nname: a\nlicense: x\n  y: [\n---\n");
  write_bodiless_skill(tmp_ / ".tarsk/skills/ok", "name: ok");
  auto report = inspect_skill_callability(tmp_.path(), {}, false);
  ASSERT_EQ(report.items.size(), 2u);
  ASSERT_EQ(report.scan_errors.size(), 1u);
  const SkillScanError& error = report.scan_errors[0];
  // Both values are dereferenced below, so the test has to end here if either is absent.
  ASSERT_TRUE(error.line && error.column);

  auto json = inspection_report_json(report);
  std::string bad_path = path(".claude/skills/bad/SKILL.md");
  std::string ok_path = path(".tarsk/skills/ok/SKILL.md");
  // Position and message are taken from the report, so the test does not depend on the YAML
  // parser's wording. The keys are listed alphabetically because the report's parameters are
  // sorted.
  nlohmann::ordered_json params = {{"column", std::to_string(*error.column)},
                                   {"line", std::to_string(*error.line)},
                                   {"message", error.message}};
  // Comparing the compact text also checks key order. Line and column appear twice in different
  // forms: as strings in the reason's parameters and as numbers under "scanErrors". The broken
  // skill has null for its group and effective path, and its three state flags are false.
  EXPECT_EQ(
      tarsk::base::json::compact(json),
      tarsk::base::json::compact(nlohmann::ordered_json{
          {"items",
           {{{"name", "ok"},
             {"description", ""},
             {"source", "tarsk"},
             {"sourcePath", ok_path},
             {"enabled", true},
             {"disableModelInvocation", false},
             {"userInvocable", true},
             {"group", nullptr},
             {"effective", true},
             {"effectiveSourcePath", ok_path},
             {"callable", false},
             {"reasons",
              {{{"code", "skill_tool_disabled"}, {"params", nlohmann::ordered_json::object()}}}}},
            {{"name", "bad"},
             {"description", ""},
             {"source", "claude"},
             {"sourcePath", bad_path},
             {"enabled", false},
             {"disableModelInvocation", false},
             {"userInvocable", false},
             {"group", nullptr},
             {"effective", false},
             {"effectiveSourcePath", nullptr},
             {"callable", false},
             {"reasons",
              {{{"code", "parse_failed"}, {"params", params}},
               {{"code", "skill_tool_disabled"}, {"params", nlohmann::ordered_json::object()}}}}}}},
          {"scanErrors",
           {{{"path", bad_path},
             {"code", "parse_failed"},
             {"message", error.message},
             {"line", *error.line},
             {"column", *error.column}}}},
          {"skillToolAllowed", false}}));
}

// A file without front matter has no position to report, so the reason must carry the message
// alone, without line or column keys.
TEST_F(SkillInspectionTest, ScanErrorWithoutLineAndUnderNoKnownRoot) {
  // The item is named after the failing folder, not its group; the label
  // comes from the path.
  write_file(tmp_ / ".codex/skills/g/broken/SKILL.md", "plain text");
  auto report = inspect_skill_callability(tmp_.path(), {}, true);
  ASSERT_EQ(report.items.size(), 1u);
  EXPECT_EQ(report.items[0].name, "broken");
  EXPECT_EQ(report.items[0].source, "codex");
  EXPECT_EQ(reasons(report.items[0]),
            std::vector<std::string>{"parse_failed{message=SKILL.md is missing YAML frontmatter}"});

  // Relative roots (an empty home): the path has no leading separator.
  fs::path cwd = fs::current_path();
  // The working directory belongs to the whole process. It is restored right after the call and
  // before any assertion, because a failing ASSERT leaves the test at once and would skip the
  // restore.
  fs::current_path(tmp_.path());
  auto relative = inspect_skill_callability("", {}, true);
  fs::current_path(cwd);
  ASSERT_EQ(relative.items.size(), 1u);
  EXPECT_EQ(relative.items[0].source_path, ".codex/skills/g/broken/SKILL.md");
  // The same file was labelled "codex" above. Here the path begins with ".codex", without the
  // separator the label search needs in front, so the source stays empty.
  EXPECT_EQ(relative.items[0].source, "");
}

}  // namespace
}  // namespace cadrel
