// The skill commands over a temporary profile folder with real folders,
// files and symbolic links, and a recording xdg-open first on PATH.

#include "app/commands/skills/skill_commands.hpp"

#include <gtest/gtest.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/commands/skills/skill_files_state.hpp"
#include "app/commands/skills/skill_manifest.hpp"
#include "app/testing/command_fixture.hpp"
#include "base/json/parse.hpp"
#include "core/repo/settings_store.hpp"
#include "core/storage_paths.hpp"
#include "tests/support/fake_xdg_open.hpp"
#include "tests/support/files.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::app {
namespace {

namespace fs = std::filesystem;
using Runs = std::vector<std::vector<std::string>>;
using testing::read_file;
using testing::write_file;

// Stands in for the system's folder lookup so that the scans run in a temporary folder. Built with
// `nullopt`, it plays a system without a profile folder.
class FixedProfile final : public core::KnownFolders {
 public:
  explicit FixedProfile(std::optional<fs::path> profile) : profile_(std::move(profile)) {}
  std::optional<fs::path> profile_dir() const override { return profile_; }
  std::optional<fs::path> documents_dir() const override { return std::nullopt; }

 private:
  std::optional<fs::path> profile_;
};

// Reports unparsable text as a test failure and goes on with null, so that a typing slip in an
// expected value does not dereference an empty result.
Json parse_json(std::string_view text) {
  auto value = base::json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : Json();
}

// Gives each test its own profile folder, an unrelated folder outside it and a recorder for opened
// folders. Tests lay out skills with `skill()` and then run commands through the base fixture's
// `ok` and `error`.
class SkillCommandsTest : public command_testing::CommandTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(CommandTest::SetUp());
    add_commands(skill_commands());
    // The install and removal handlers look this state up for its lock and would fail without it.
    states_.manage(std::make_shared<SkillFilesState>());
    // Resolved because refusal messages show resolved paths. If the temporary folder were reached
    // through a link, the expected texts would not match.
    home_ = fs::canonical(profile_dir_.path());
    core::set_known_folders_for_testing(std::make_shared<FixedProfile>(home_));
  }
  // The replacement is global to the process, so it is dropped here to keep it from reaching the
  // next test.
  void TearDown() override { core::set_known_folders_for_testing(nullptr); }

  // Maps a root key to its folder: "claude" becomes `.claude/skills` under the home folder.
  // Nothing is created.
  fs::path root(const std::string& key) const { return home_ / ("." + key) / "skills"; }

  // A skill folder `rel` below the root of `key` whose front matter names
  // it `name`; gives the SKILL.md path.
  fs::path skill(const std::string& key, const std::string& rel, const std::string& name,
                 const std::string& more = "", const std::string& body = "Do it.\n") {
    // `more` goes between the name and the closing "---", so each line in it must end with a line
    // break.
    const fs::path file = root(key) / rel / "SKILL.md";
    write_file(file, "---\nname: " + name + "\n" + more + "---\n" + body);
    return file;
  }

  // Takes one field from every listed skill, with "-" for null. The field must be a string or
  // null, as `get` throws on other types.
  std::vector<std::string> listed(const std::string& key) {
    std::vector<std::string> out;
    for (const Json& info : ok("list_skills")) {
      out.push_back(info[key].is_null() ? "-" : info[key].get<std::string>());
    }
    return out;
  }

  testing::TempDir profile_dir_;
  testing::TempDir outside_;
  fs::path home_;
  testing::FakeXdgOpen xdg_open_;
};

// ---- catalogue

TEST_F(SkillCommandsTest, ListsEveryCopyOfEveryRootInDiscoveryOrder) {
  // No root folder exists yet, which gives an empty list rather than an error.
  EXPECT_EQ(ok("list_skills"), Json::array());

  const fs::path pdf = skill("tarsk", "pdf", "pdf",
                             "description: Reads PDFs\nmetadata:\n  author: Ann\n  version: 2\n"
                             "argument-hint: <file>\nuser-invocable: false\n");
  skill("tarsk", "nested", "outer");
  skill("tarsk", "nested/inner", "inner");  // inside a skill: never searched
  skill("tarsk", "unnamed", "\"\"");        // empty name: the folder's
  skill("claude", "kit/docs/writer", "writer", "when-to-use: drafts\n");
  skill("claude", "pdf", "pdf");
  // `kit/a/b/deep` is four folders below the root and is found; `kit/a/b/c/too-deep` is five and
  // is not.
  skill("agents", "kit/a/b/deep", "deep");  // four levels down: found
  skill("agents", "kit/a/b/c/too-deep", "too-deep");
  // The hidden folder, the file without front matter and the loose README below must all be
  // missing from the list without making it fail.
  skill("agents", ".hidden/secret", "secret");
  write_file(root("agents") / "broken/SKILL.md", "no front matter");
  write_file(root("codex") / "README.md", "a file in a root");
  fs::create_directories(outside_ / "linked");
  write_file(outside_ / "linked/SKILL.md", "---\nname: linked\n---\n");
  // A skill folder reached through a link inside a root is listed like a real one.
  fs::create_directory_symlink(outside_ / "linked", root("codex") / "linked");

  EXPECT_EQ(ok("toggle_skill", {{"name", "pdf"}, {"enabled", false}}), nullptr);
  // Roots come in the order tarsk, claude, agents, codex. Within a root the folder decides, not
  // the skill's name: "outer" comes first because its folder is `nested`.
  EXPECT_EQ(listed("name"), (std::vector<std::string>{"outer", "pdf", "unnamed", "writer", "pdf",
                                                      "deep", "linked"}));
  EXPECT_EQ(listed("source"), (std::vector<std::string>{"tarsk", "tarsk", "tarsk", "claude",
                                                        "claude", "agents", "codex"}));
  // The group is the first folder below the root when the skill lies deeper, so `kit/docs/writer`
  // has group "kit" and a skill directly in the root has none.
  EXPECT_EQ(listed("group"), (std::vector<std::string>{"-", "-", "-", "kit", "-", "kit", "-"}));

  const Json skills = ok("list_skills");
  // `version: 2` in the front matter is a number, hence null here, while the author is a string
  // and passes through.
  EXPECT_EQ(skills[1], parse_json(R"({"name":"pdf","description":"Reads PDFs","author":"Ann",
      "version":null,"source":"tarsk","sourcePath":")" +
                                  pdf.string() + R"(","enabled":false,
      "hasUpdate":false,"userInvocable":false,"argumentHint":"<file>","whenToUse":null,
      "group":null})"));
  EXPECT_EQ(skills[3]["whenToUse"], "drafts");
  EXPECT_EQ(skills[3]["description"], "");
  EXPECT_EQ(skills[3]["userInvocable"], true);
  EXPECT_EQ(skills[4]["enabled"], false);  // every copy of the name
  EXPECT_EQ(skills[0]["enabled"], true);

  // Swapping in a profile that gives no folder makes each scanning command fail with the same
  // text.
  core::set_known_folders_for_testing(std::make_shared<FixedProfile>(std::nullopt));
  EXPECT_EQ(error("list_skills"), "Could not determine home directory");
  EXPECT_EQ(error("inspect_skills"), "Could not determine home directory");
  EXPECT_EQ(error("get_skill", {{"name", "pdf"}}), "Could not determine home directory");
}

// Two copies share the name "pdf" and differ in body, so the content shows which one was chosen.
TEST_F(SkillCommandsTest, GetSkillChoosesByPathElseByFirstName) {
  const fs::path mine = skill("tarsk", "pdf", "pdf", "", "Tarsk copy.\n");
  const fs::path theirs = skill("claude", "tools/pdf", "pdf", "", "\r\nClaude copy.\r\n");
  write_file(mine.parent_path() / ".hidden-note", "x");
  fs::create_directory(mine.parent_path() / "scripts");
  SkillManifest manifest{"github",     "o/r@pdf", "main", "abc", "2025-12-18T12:00:00+00:00",
                         "marketplace"};
  ASSERT_TRUE(write_skill_manifest(mine.parent_path(), manifest));

  const Json by_name = ok("get_skill", {{"name", "pdf"}});
  EXPECT_EQ(by_name["info"]["sourcePath"], mine.string());
  EXPECT_EQ(by_name["content"], "Tarsk copy.\n");
  std::vector<std::string> files = by_name["files"];
  // Sorted because the listing comes in whatever order the file system gives.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{".hidden-note", "SKILL.md", "scripts",
                                             "skill-manifest.json"}));
  // The reply uses camelCase keys, while the file on disk uses names such as `source_kind`.
  EXPECT_EQ(by_name["manifest"],
            parse_json(R"({"sourceKind":"github","sourceRef":"o/r@pdf","branch":"main",
              "commit":"abc","installedAt":"2025-12-18T12:00:00+00:00",
              "installedVia":"marketplace"})"));

  // By path, separators loose, the name not compared.
  const std::string loose = "/" + theirs.parent_path().string() + "//SKILL.md/";
  // `loose` has a doubled leading slash, a doubled inner one and a trailing one, all of which drop
  // out of the comparison. The name "other" matches no skill, so only the path can have found this
  // one.
  const Json by_path = ok("get_skill", {{"name", "other"}, {"sourcePath", loose}});
  EXPECT_EQ(by_path["info"]["sourcePath"], theirs.string());
  EXPECT_EQ(by_path["info"]["group"], "tools");
  // The line break straight after the front matter is removed; the one ending the body stays, with
  // its carriage return.
  EXPECT_EQ(by_path["content"], "Claude copy.\r\n");
  EXPECT_EQ(by_path["files"], Json::array({"SKILL.md"}));
  EXPECT_EQ(by_path["manifest"], nullptr);
  // A null `sourcePath` counts as absent, so the lookup goes by name and finds the tarsk copy.
  EXPECT_EQ(ok("get_skill", {{"name", "pdf"}, {"sourcePath", nullptr}})["info"]["sourcePath"],
            mine.string());

  // A manifest without installed_at is no manifest.
  write_file(mine.parent_path() / "skill-manifest.json", R"({"source_kind":"local"})");
  EXPECT_EQ(ok("get_skill", {{"name", "pdf"}})["manifest"], nullptr);

  // An empty path has no components and equals no skill's path, one extra letter makes a different
  // last component, and names are compared with their case.
  for (const Json& args :
       {Json{{"name", "pdf"}, {"sourcePath", ""}},
        Json{{"name", "pdf"}, {"sourcePath", mine.string() + "x"}}, Json{{"name", "PDF"}}}) {
    EXPECT_EQ(error("get_skill", args), "Skill '" + args["name"].get<std::string>() + "' not found")
        << args.dump();
  }
  // Not found is answered before the states are read.
  db_.exec("DROP TABLE skill_states");
  EXPECT_EQ(error("get_skill", {{"name", "x"}}), "Skill 'x' not found");
  EXPECT_TRUE(error("get_skill", {{"name", "pdf"}}).starts_with("Database error: "));
  EXPECT_TRUE(error("list_skills").starts_with("Database error: "));
  EXPECT_TRUE(
      error("toggle_skill", {{"name", "pdf"}, {"enabled", true}}).starts_with("Database error: "));
}

// Names are stored untrimmed and with their case, even the empty one. Switching "Pdf" twice
// updates its row, so three rows remain, not four.
TEST_F(SkillCommandsTest, ToggleTakesTheNameExactly) {
  for (const char* name : {" pdf ", "", "Pdf"}) {
    EXPECT_EQ(ok("toggle_skill", {{"name", name}, {"enabled", false}}), nullptr);
  }
  EXPECT_EQ(ok("toggle_skill", {{"name", "Pdf"}, {"enabled", true}}), nullptr);
  EXPECT_EQ(db_.column("SELECT name || '=' || enabled FROM skill_states ORDER BY name"),
            (std::vector<std::string>{"=0", " pdf =0", "Pdf=1"}));
  // `name` is present and read first, so the error is about `enabled`.
  EXPECT_EQ(error("toggle_skill", {{"name", "pdf"}}),
            "invalid args `enabled` for command `toggle_skill`: command toggle_skill missing "
            "required key enabled");
}

// ---- callability report

TEST_F(SkillCommandsTest, InspectReportsWhyEachCopyCanOrCannotBeCalled) {
  const fs::path mine = skill("tarsk", "pdf", "pdf");
  const fs::path theirs = skill("codex", "pdf", "pdf");
  const fs::path broken = root("agents") / "broken/SKILL.md";
  write_file(broken, "no front matter");

  Json report = ok("inspect_skills");
  EXPECT_EQ(report["skillToolAllowed"], true);
  // The tarsk copy comes first and is the one in effect; the codex copy is overridden, and its
  // reason carries the winner's path.
  EXPECT_EQ(report["items"][0]["reasons"], parse_json(R"([{"code":"callable","params":{}}])"));
  EXPECT_EQ(report["items"][1]["reasons"],
            parse_json(R"([{"code":"overridden","params":{"path":")" + mine.string() + "\"}}]"));

  // The Skill tool filtered out ("skill" in lower case does not count), and
  // the name switched off.
  core::AppSettings settings = core::AppSettings::defaults();
  settings.agent_allowed_tools_enabled = true;
  settings.agent_allowed_tools = {"Bash", "skill"};
  ASSERT_TRUE(core::store_settings(state_->db, settings));
  ASSERT_EQ(ok("toggle_skill", {{"name", "pdf"}, {"enabled", false}}), nullptr);

  report = ok("inspect_skills");
  // Reasons add up instead of stopping at the first: the codex copy is disabled, lacks the Skill
  // tool and is overridden. Switching the name off does not change which copy is effective. The
  // broken file appears both as an item and under `scanErrors`.
  EXPECT_EQ(report, parse_json(R"({"items":[
    {"name":"pdf","description":"","source":"tarsk","sourcePath":")" +
                               mine.string() +
                               R"(","enabled":false,"disableModelInvocation":false,
     "userInvocable":true,"group":null,"effective":true,"effectiveSourcePath":")" +
                               mine.string() + R"(","callable":false,
     "reasons":[{"code":"disabled","params":{}},{"code":"skill_tool_disabled","params":{}}]},
    {"name":"pdf","description":"","source":"codex","sourcePath":")" +
                               theirs.string() +
                               R"(","enabled":false,"disableModelInvocation":false,
     "userInvocable":true,"group":null,"effective":false,"effectiveSourcePath":")" +
                               mine.string() + R"(","callable":false,
     "reasons":[{"code":"disabled","params":{}},{"code":"skill_tool_disabled","params":{}},
                {"code":"overridden","params":{"path":")" +
                               mine.string() + R"("}}]},
    {"name":"broken","description":"","source":"agents","sourcePath":")" +
                               broken.string() +
                               R"(","enabled":false,"disableModelInvocation":false,
     "userInvocable":false,"group":null,"effective":false,"effectiveSourcePath":null,
     "callable":false,"reasons":[
       {"code":"parse_failed","params":{"message":"SKILL.md is missing YAML frontmatter"}},
       {"code":"skill_tool_disabled","params":{}}]}],
    "scanErrors":[{"path":")" + broken.string() +
                               R"(","code":"parse_failed",
       "message":"SKILL.md is missing YAML frontmatter","line":null,"column":null}],
    "skillToolAllowed":false})"));

  // Settings are read first: a stored value that does not read fails the
  // command with its text.
  db_.exec("UPDATE settings SET value = '\"yes\"' WHERE key = 'agent_allowed_tools_enabled'");
  EXPECT_TRUE(error("inspect_skills").starts_with("Validation error: Invalid stored application"));
}

// ---- removal

TEST_F(SkillCommandsTest, UninstallRemovesOnlyFoldersInsideTheRoots) {
  const fs::path mine = skill("tarsk", "pdf", "pdf");
  const fs::path theirs = skill("claude", "docx", "docx");
  // A link inside the skill to a file outside: the link goes, the file stays.
  write_file(outside_ / "secret.txt", "keep");
  fs::create_symlink(outside_ / "secret.txt", mine.parent_path() / "link");
  ASSERT_EQ(ok("toggle_skill", {{"name", "pdf"}, {"enabled", false}}), nullptr);

  // The skill exists, but in the claude root, and a bare name is looked for only in the tarsk
  // root.
  EXPECT_EQ(error("uninstall_skill", {{"name", "docx"}}),
            "Skill 'docx' not found in ~/.tarsk/skills/");
  EXPECT_EQ(ok("uninstall_skill", {{"name", "pdf"}}), nullptr);
  // `symlink_status` does not follow links, so this shows that the entry itself is gone, not
  // merely a link's target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(mine.parent_path())));
  EXPECT_EQ(read_file(outside_ / "secret.txt"), "keep");
  // The switch outlives the folder.
  EXPECT_EQ(db_.value("SELECT enabled FROM skill_states WHERE name = 'pdf'"), "0");

  // By the SKILL.md path: the whole folder goes.
  EXPECT_EQ(ok("uninstall_skill", {{"name", "docx"}, {"sourcePath", theirs.string()}}), nullptr);
  EXPECT_FALSE(fs::exists(theirs.parent_path()));
  // Only the skill's folder goes; the root around it stays, even when it is now empty.
  EXPECT_TRUE(fs::is_directory(root("claude")));

  // An empty path is not a folder and has no parent, so it fails before any lookup on disk by
  // folder.
  EXPECT_EQ(error("uninstall_skill", {{"name", "x"}, {"sourcePath", ""}}),
            "Invalid skill source path");
  // The file was removed above, so the folder is worked out from the text and then found to be
  // gone.
  EXPECT_EQ(error("uninstall_skill", {{"name", "x"}, {"sourcePath", theirs.string()}}),
            "Skill 'x' not found in ~/.tarsk/skills/");
}

TEST_F(SkillCommandsTest, UninstallRefusesRootsHiddenFoldersAndWhatLiesOutside) {
  skill("tarsk", "kit/.cache/pdf", "pdf");
  skill("tarsk", ".hidden", "hidden");
  write_file(root("tarsk") / "notes.txt", "a file");
  write_file(outside_ / "target/keep.txt", "keep");
  fs::create_directory_symlink(outside_ / "target", root("tarsk") / "escape");
  const std::string outside = fs::canonical(outside_ / "target").string();

  // Each case must leave the disk as it was. An empty name leads to the root itself and ".." to
  // its parent. A hidden folder counts anywhere on the way, as in `kit/.cache/pdf`. The link
  // `escape` is judged by its target. `notes.txt` exists, so it passes the handler's own check and
  // is refused later for not being a folder. The claude root does not exist yet, so its parent is
  // tried and is missing too.
  const struct {
    Json args;
    std::string error;
  } cases[] = {
      {{{"name", ""}}, "Refusing to remove a skills root directory"},
      {{{"name", ".."}},
       "Skill directory is outside managed skills roots: " + (home_ / ".tarsk").string()},
      {{{"name", ".hidden"}}, "Refusing to remove a hidden skills directory"},
      {{{"name", "kit/.cache/pdf"}}, "Refusing to remove a hidden skills directory"},
      {{{"name", "p"}, {"sourcePath", (root("tarsk") / "kit/.cache/pdf/SKILL.md").string()}},
       "Refusing to remove a hidden skills directory"},
      {{{"name", "escape"}}, "Skill directory is outside managed skills roots: " + outside},
      {{{"name", "notes.txt"}},
       "Skill directory does not exist: " + (root("tarsk") / "notes.txt").string()},
      {{{"name", "x"}, {"sourcePath", (outside_ / "target").string()}},
       "Skill directory is outside managed skills roots: " + outside},
      {{{"name", "x"}, {"sourcePath", root("claude").string() + "/"}},
       "Skill 'x' not found in ~/.tarsk/skills/"},
  };
  for (const auto& c : cases) EXPECT_EQ(error("uninstall_skill", c.args), c.error) << c.args;

  // A root that is itself reached through a link still counts as that root.
  fs::create_directories(root("claude"));
  // Now that the folder exists it is taken as given instead of giving way to its parent, so the
  // refusal comes from the root check.
  EXPECT_EQ(error("uninstall_skill", {{"name", "x"}, {"sourcePath", root("claude").string()}}),
            "Refusing to remove a skills root directory");

  // Checked after all the refusals, so a removal that reported an error but had already deleted
  // something would show here.
  EXPECT_EQ(read_file(outside_ / "target/keep.txt"), "keep");
  EXPECT_TRUE(fs::exists(root("tarsk") / "kit/.cache/pdf/SKILL.md"));
  EXPECT_TRUE(fs::exists(root("tarsk") / ".hidden/SKILL.md"));
}

TEST_F(SkillCommandsTest, UninstallGroupTakesTheFirstRootThatHoldsIt) {
  skill("tarsk", "kit/a/b/deep", "deep");
  skill("claude", "kit/writer", "writer");
  // Too deep to be listed as a skill, yet its group can still be removed, because removal looks
  // for the folder and not for skills in it.
  skill("agents", "kit/a/b/c/too-deep", "too-deep");
  skill("codex", "other/x", "x");

  // The tarsk root comes first and holds "kit" too, so only the source filter can lead to the
  // claude copy.
  EXPECT_EQ(ok("uninstall_skill_group", {{"group", "kit"}, {"source", "claude"}}), nullptr);
  EXPECT_FALSE(fs::exists(root("claude") / "kit"));
  EXPECT_TRUE(fs::exists(root("tarsk") / "kit"));

  // A misspelt source means every root, the first holding the group only.
  EXPECT_EQ(ok("uninstall_skill_group", {{"group", "kit"}, {"source", "Tarsk"}}), nullptr);
  EXPECT_FALSE(fs::exists(root("tarsk") / "kit"));
  EXPECT_TRUE(fs::exists(root("agents") / "kit/a/b/c/too-deep/SKILL.md"));
  // The tarsk and claude copies are gone by now, so the search goes on to the agents root.
  EXPECT_EQ(ok("uninstall_skill_group", {{"group", "kit"}}), nullptr);
  EXPECT_FALSE(fs::exists(root("agents") / "kit"));

  // The group exists in the codex root, but a valid source keeps the search to claude.
  EXPECT_EQ(error("uninstall_skill_group", {{"group", "other"}, {"source", "claude"}}),
            "Skill group 'other' not found");
  EXPECT_EQ(error("uninstall_skill_group", {{"group", "kit"}}), "Skill group 'kit' not found");
  // An empty group joined to the root gives the root itself, which exists as a folder and is
  // therefore stopped only by the removal check.
  EXPECT_EQ(error("uninstall_skill_group", {{"group", ""}, {"source", "codex"}}),
            "Refusing to remove a skills root directory");
  // A group that is a link out of its root: refused, the target kept.
  write_file(outside_ / "g/keep.txt", "keep");
  fs::create_directory_symlink(outside_ / "g", root("codex") / "g");
  // The link counts as a folder, so the codex root is chosen, and the removal check then resolves
  // it to a place outside the roots.
  EXPECT_EQ(
      error("uninstall_skill_group", {{"group", "g"}}),
      "Skill directory is outside managed skills roots: " + fs::canonical(outside_ / "g").string());
  EXPECT_EQ(read_file(outside_ / "g/keep.txt"), "keep");
  EXPECT_TRUE(fs::exists(root("codex") / "other/x/SKILL.md"));
}

// ---- folders on the desktop

TEST_F(SkillCommandsTest, OpensSkillFoldersInTheFileManager) {
  const fs::path pdf = skill("claude", "pdf", "pdf");
  // The path names SKILL.md, so the folder around it is opened.
  EXPECT_EQ(ok("open_skill_dir", {{"path", pdf.string()}}), nullptr);
  // A folder is opened as given and need not lie in a skill root.
  EXPECT_EQ(ok("open_skill_dir", {{"path", outside_.path().string()}}), nullptr);
  // The message names the parent that was tried, not the path that was passed in.
  EXPECT_EQ(error("open_skill_dir", {{"path", "/no/such/file"}}),
            "Directory does not exist: /no/such");
  // Two runs for three requests: the failed one never reached the opener. Taking the runs also
  // clears them, so the later checks see only new ones.
  EXPECT_EQ(xdg_open_.take_runs(),
            (Runs{{pdf.parent_path().string()}, {outside_.path().string()}}));

  // The root must be missing at this point, or the next lines would not show that the command
  // creates it.
  ASSERT_FALSE(fs::exists(root("tarsk")));
  EXPECT_EQ(ok("open_skills_dir"), nullptr);
  EXPECT_TRUE(fs::is_directory(root("tarsk")));
  EXPECT_EQ(xdg_open_.take_runs(), Runs{{root("tarsk").string()}});

  {
    testing::TempDir empty;
    // With only an empty folder on PATH no opener can be found. The old value returns at the end
    // of the block.
    testing::ScopedEnv path("PATH", empty.path().string());
    EXPECT_TRUE(error("open_skills_dir").starts_with("Failed to open directory: xdg-open could "))
        << error("open_skills_dir");
  }
  // The root cannot be made: the system's text alone.
  fs::remove_all(home_ / ".tarsk");
  write_file(home_ / ".tarsk", "a file");
  // A plain file now sits where `.tarsk` should be a folder, so creating `skills` below it fails.
  EXPECT_EQ(error("open_skills_dir"), "Not a directory (os error 20)");
  // Neither the missing opener nor the failed creation left a run behind.
  EXPECT_EQ(xdg_open_.take_runs(), Runs{});
}

}  // namespace
}  // namespace tarsk::app
