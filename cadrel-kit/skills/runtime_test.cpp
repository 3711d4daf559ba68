/*
 * Runs the skill runtime against real folders, links and a real git repository, and judges the
 * outcome by what lies on disk as well as by the returned values. The fixture builds a fresh work
 * folder per test and keeps the skill folders beside it. Its fill helper opens the runtime and
 * then syncs it, and after a success asks git whether the session folder is ignored. Tests usually
 * fill once to get a valid state, change skills, links or the manifest, then fill again and
 * compare entries, targets or the exact error text. Alias ids, session id forms and manifest
 * reading are covered by plain tables without the fixture.
 */
#include "cadrel-kit/skills/runtime.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/command.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace cadrel {
namespace {

namespace fs = std::filesystem;
using tarsk::testing::names_in;
using tarsk::testing::read_file;
using tarsk::testing::run_command;
using tarsk::testing::shell_quote;
using tarsk::testing::TempDir;
using tarsk::testing::write_file;

constexpr const char* kRuntimeSession = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Holds one temporary folder per test, with the agent's working folder in "work" and the skills in
// "skills". The two are siblings, so a link in the runtime leads out of the working folder.
class SkillRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The runtime reports canonical paths, so the base is made canonical too. If the temporary
    // folder were reached through a link, the path comparisons below would otherwise fail on equal
    // folders.
    base_ = fs::canonical(tmp_.path()) / "work";
    fs::create_directories(base_);
    // git check-ignore works only inside a repository. A fatal failure here also keeps the test
    // body from running.
    ASSERT_EQ(run_command("git init -q " + shell_quote(base_.string())).exit_code, 0);
  }

  // A skill folder under the temporary folder with its SKILL.md.
  LoadedSkill skill(const std::string& name, const std::string& folder) {
    // The folder is free to differ from the name, which lets a test move a skill: skill("pdf",
    // "moved/pdf") keeps the alias of "pdf" and changes only the target.
    fs::path dir = tmp_.path() / "skills" / folder;
    write_file(dir / "SKILL.md", "---\nname: " + name + "\n---\n");
    LoadedSkill out;
    out.name = name;
    out.path = dir / "SKILL.md";
    return out;
  }

  fs::path session_dir() const { return base_ / ".tarsk-skills-runtime" / kRuntimeSession; }
  fs::path link_of(const std::string& name) const { return session_dir() / skill_alias_id(name); }

  // Does both steps as a caller would, and hands back the error of whichever fails first. The
  // session id is fixed, so repeated fills in one test meet the same session folder.
  std::expected<SkillRuntime, std::string> fill(const std::vector<LoadedSkill>& skills) {
    auto runtime = open_skill_runtime(base_.string(), kRuntimeSession);
    if (!runtime) return runtime;
    auto filled = sync_skill_runtime(std::move(*runtime), skills);
    // Checked only after a success, because a refused fill, such as one for a skill without a
    // directory, need not have left a manifest behind.
    if (filled) expect_ignored_by_git();
    return filled;
  }

  // The session folder is ignored by git; the .gitignore itself is not.
  void expect_ignored_by_git() {
    // Gives git's exit code: 0 when the path is ignored, 1 when it is not, and another value on an
    // error. The command runs inside the base folder, so the path is made relative to it.
    auto check = [&](const fs::path& path) {
      return run_command("cd " + shell_quote(base_.string()) + " && git check-ignore -q " +
                         shell_quote(fs::relative(path, base_).string()))
          .exit_code;
    };
    EXPECT_EQ(check(session_dir()), 0);
    EXPECT_EQ(check(session_dir() / "manifest.json"), 0);
    // Compared with 1 and not just with "not 0", so that a git error does not pass for an answer.
    // The pattern "*" ignores everything in the runtime root and "!.gitignore" takes this one file
    // out again.
    EXPECT_EQ(check(base_ / ".tarsk-skills-runtime" / ".gitignore"), 1);
  }

  // The folder must exist when this is called, since fs::canonical throws on a missing path.
  fs::path target_of(const std::string& folder) const {
    return fs::canonical(tmp_.path() / "skills" / folder);
  }

  TempDir tmp_;
  fs::path base_;
};

TEST(SkillAliasTest, Fnv1aXorLength) {
  // With no bytes to mix in, the hash is the FNV-1a 64 starting value, and XOR with length 0
  // leaves it unchanged.
  EXPECT_EQ(skill_alias_id(""), "s_cbf29ce484222325");
  EXPECT_EQ(skill_alias_id("a"), "s_af63dc4c8601ec8d");  // FNV-1a("a") ^ 1
  // Two characters of prefix and 16 hex digits, whatever the length of the name.
  EXPECT_EQ(skill_alias_id("pdf").size(), 18u);
}

TEST(SkillRuntimeOpenTest, SessionIdForms) {
  // Accepted forms all lead to one canonical text. The refused ones are a digit short, have "_"
  // for a hyphen, have "g" for a hex digit, or put braces around the form without hyphens; a path
  // such as "../../etc" never gets as far as a folder name.
  static const struct {
    const char* given;
    const char* canonical;  // null: refused
  } cases[] = {
      {"0f8fad5b-d9cb-469f-a165-70867728950e", "0f8fad5b-d9cb-469f-a165-70867728950e"},
      {"  0F8FAD5B-D9CB-469F-A165-70867728950E \n", "0f8fad5b-d9cb-469f-a165-70867728950e"},
      {"0f8fad5bd9cb469fa16570867728950e", "0f8fad5b-d9cb-469f-a165-70867728950e"},
      {"{0f8fad5b-d9cb-469f-a165-70867728950e}", "0f8fad5b-d9cb-469f-a165-70867728950e"},
      {"urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e", "0f8fad5b-d9cb-469f-a165-70867728950e"},
      {"0f8fad5b-d9cb-469f-a165-70867728950", nullptr},
      {"0f8fad5b-d9cb-469f-a165_70867728950e", nullptr},
      {"0f8fad5b-d9cb-469f-a165-70867728950g", nullptr},
      {"{0f8fad5bd9cb469fa16570867728950e}", nullptr},
      {"../../etc", nullptr},
      {"", nullptr},
  };
  TempDir tmp;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    auto runtime = open_skill_runtime(tmp.path().string(), c.given);
    if (!c.canonical) {
      ASSERT_FALSE(runtime);
      // The message quotes the text as it was given.
      EXPECT_EQ(runtime.error(), std::string("Invalid agent session id '") + c.given + "'");
      continue;
    }
    ASSERT_TRUE(runtime) << runtime.error();
    EXPECT_EQ(runtime->session_id, c.canonical);
    EXPECT_EQ(runtime->session_dir,
              fs::canonical(tmp.path()) / ".tarsk-skills-runtime" / c.canonical);
    EXPECT_TRUE(runtime->mappings.empty());
  }
  EXPECT_FALSE(fs::exists(tmp.path() / ".tarsk-skills-runtime"));  // nothing created

  // The session id is valid here, so the base folder is what gets refused, with the system's
  // reason in the text.
  auto missing = open_skill_runtime((tmp.path() / "absent").string(), kRuntimeSession);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Cannot resolve directory '" + (tmp.path() / "absent").string() +
                                 "': No such file or directory (os error 2)");
}

TEST_F(SkillRuntimeTest, FillWritesLinksGitignoreAndManifest) {
  auto filled = fill({skill("pdf", "pdf"), skill("docx", "group/docx")});
  ASSERT_TRUE(filled) << filled.error();
  EXPECT_EQ(read_file(base_ / ".tarsk-skills-runtime/.gitignore"), "*\n!.gitignore\n");
  ASSERT_EQ(filled->mappings.size(), 2u);
  // Mappings are ordered by alias id and not by the order of the skills passed in, which keeps the
  // manifest text stable.
  EXPECT_LT(filled->mappings[0].alias_id, filled->mappings[1].alias_id);
  for (const SkillMapping& mapping : filled->mappings) {
    EXPECT_EQ(mapping.link, link_of(mapping.name));
    EXPECT_TRUE(is_directory_link(mapping.link));
    EXPECT_EQ(fs::canonical(mapping.link), mapping.target);
  }
  // Reads the text stored in the link. It must be the canonical folder itself, not merely some
  // path that resolves to it.
  EXPECT_EQ(fs::read_symlink(link_of("docx")), target_of("group/docx"));

  // The manifest is compared byte for byte: two-space indent, members in this order and no newline
  // at the end. Paths are pasted in without JSON escaping, so this relies on a temporary path that
  // needs none.
  std::string expected =
      "{\n  \"session_id\": \"" + std::string(kRuntimeSession) + "\",\n  \"skills\": [";
  for (std::size_t i = 0; i < 2; ++i) {
    const SkillMapping& m = filled->mappings[i];
    expected += std::string(i ? "," : "") + "\n    {\n      \"name\": \"" + m.name +
                "\",\n      \"alias_id\": \"" + m.alias_id + "\",\n      \"source\": \"" +
                m.target.string() + "\"\n    }";
  }
  expected += "\n  ]\n}";
  EXPECT_EQ(read_file(session_dir() / "manifest.json"), expected);

  // A second fill with the same skills keeps the links as they are.
  struct stat before;
  // lstat looks at the link itself; stat would follow it and report the skill folder, whose inode
  // stays the same even when the link is replaced.
  ASSERT_EQ(::lstat(link_of("pdf").c_str(), &before), 0);
  // The skills come in reverse order, yet links and manifest must come out the same.
  auto again = fill({skill("docx", "group/docx"), skill("pdf", "pdf")});
  ASSERT_TRUE(again) << again.error();
  struct stat after;
  ASSERT_EQ(::lstat(link_of("pdf").c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(read_file(session_dir() / "manifest.json"), expected);
}

TEST_F(SkillRuntimeTest, OtherSessionIdFormsFillTheSameFolder) {
  ASSERT_TRUE(fill({skill("pdf", "pdf")}));
  // The first form has a leading space, braces and upper-case digits, the second no hyphens. The
  // fixture's fill always uses the canonical id, so the two steps and the git check are spelled
  // out here.
  for (const char* id :
       {" {0F8FAD5B-D9CB-469F-A165-70867728950E}", "0f8fad5bd9cb469fa16570867728950e"}) {
    auto runtime = open_skill_runtime(base_.string(), id);
    ASSERT_TRUE(runtime) << runtime.error();
    auto filled = sync_skill_runtime(std::move(*runtime), {skill("pdf", "pdf")});
    ASSERT_TRUE(filled) << filled.error();
    EXPECT_EQ(filled->session_dir, session_dir());
    expect_ignored_by_git();
  }
  // A single session folder beside .gitignore shows that no spelling of the id got a folder of its
  // own.
  EXPECT_EQ(names_in(base_ / ".tarsk-skills-runtime"),
            (std::vector<std::string>{".gitignore", kRuntimeSession}));
}

TEST_F(SkillRuntimeTest, NoSkillsRemovesOldLinks) {
  ASSERT_TRUE(fill({skill("pdf", "pdf")}));
  auto empty = fill({});
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(names_in(session_dir()), std::vector<std::string>{"manifest.json"});
  EXPECT_EQ(read_file(session_dir() / "manifest.json"),
            "{\n  \"session_id\": \"" + std::string(kRuntimeSession) + "\",\n  \"skills\": []\n}");
  EXPECT_TRUE(fs::exists(target_of("pdf") / "SKILL.md"));  // the target stays
}

TEST_F(SkillRuntimeTest, RemovedMovedAndCollidingSkills) {
  ASSERT_TRUE(fill({skill("pdf", "pdf"), skill("docx", "docx")}));
  // docx removed, pdf found in a new place while the old folder stays.
  auto next = fill({skill("pdf", "moved/pdf")});
  ASSERT_TRUE(next) << next.error();
  // fs::exists follows links and is false for a dangling one, so is_symlink is asked as well to
  // prove that the link itself is gone.
  EXPECT_FALSE(fs::exists(link_of("docx")) || fs::is_symlink(link_of("docx")));
  // The alias depends only on the name, so the existing link had to be led to the new folder.
  EXPECT_EQ(fs::canonical(link_of("pdf")), target_of("moved/pdf"));
  EXPECT_EQ(names_in(session_dir()),
            (std::vector<std::string>{"manifest.json", skill_alias_id("pdf")}));
  EXPECT_TRUE(fs::exists(target_of("pdf")));
  EXPECT_TRUE(fs::exists(target_of("docx")));

  // The same alias twice: the later skill is mapped.
  auto twice = fill({skill("pdf", "a/pdf"), skill("pdf", "b/pdf")});
  ASSERT_TRUE(twice) << twice.error();
  ASSERT_EQ(twice->mappings.size(), 1u);
  EXPECT_EQ(twice->mappings[0].target, target_of("b/pdf"));
  EXPECT_EQ(fs::canonical(link_of("pdf")), target_of("b/pdf"));
}

// The docx link must be found by listing the session folder, since none of these manifests can
// name it. Its target still exists, so it is recognised as a directory link and removed; compare
// the dangling link that no manifest names, which is refused below.
TEST_F(SkillRuntimeTest, CorruptOrMissingManifestStillSweepsStaleLinks) {
  for (const char* manifest : {"", "{not json", "[]", "{\"session_id\": 1}"}) {
    SCOPED_TRACE(manifest);
    // Fills with both skills in each round, because the round before ended with docx swept away.
    ASSERT_TRUE(fill({skill("pdf", "pdf"), skill("docx", "docx")}));
    // The empty entry deletes the manifest instead of writing an empty one.
    if (*manifest)
      write_file(session_dir() / "manifest.json", manifest);
    else
      fs::remove(session_dir() / "manifest.json");
    auto next = fill({skill("pdf", "pdf")});
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(names_in(session_dir()),
              (std::vector<std::string>{"manifest.json", skill_alias_id("pdf")}));
  }
}

TEST_F(SkillRuntimeTest, ManifestAliasesOutsideTheSessionFolderAreSkipped) {
  ASSERT_TRUE(fill({}));
  // Links the manifest must not reach: one beside the session folder, one in
  // a sub-folder.
  fs::path outside = base_ / ".tarsk-skills-runtime" / "victim";
  fs::create_directories(tmp_.path() / "v");
  // The target exists, so this is a proper directory link that a removal could succeed on. Only
  // the check of the alias protects it.
  fs::create_directory_symlink(tmp_.path() / "v", outside);
  // Joined to the session folder, "../victim" would reach the link above, ".." the runtime root
  // and the empty alias the session folder itself. The fill must pass over all three and still
  // succeed.
  write_file(session_dir() / "manifest.json",
             std::string("{\"session_id\": \"x\", \"skills\": [") +
                 "{\"name\": \"a\", \"alias_id\": \"../victim\", \"source\": \"/\"}," +
                 "{\"name\": \"b\", \"alias_id\": \"..\", \"source\": \"/\"}," +
                 "{\"name\": \"c\", \"alias_id\": \"\", \"source\": \"/\"}]}");
  auto next = fill({});
  ASSERT_TRUE(next) << next.error();
  EXPECT_TRUE(is_directory_link(outside));
}

// Each case spoils a valid session folder in one way, and the next fill must fail with the exact
// message, leave the planted entry alone and keep the old manifest.
TEST_F(SkillRuntimeTest, RefusesWhatIsNotItsOwn) {
  static const struct {
    const char* what;
    // Plants an entry in the session folder after a first fill with "pdf";
    // returns the path named in the error.
    fs::path (*plant)(const fs::path& session, const std::string& pdf_alias, const fs::path& gone);
    // Builds the expected text from the planted path; only the last case also needs the skill's
    // canonical folder.
    std::string (*message)(const fs::path& planted, const fs::path& target);
  } cases[] = {
      {"stray file",
       [](const fs::path& s, const std::string&, const fs::path&) {
         write_file(s / "notes.txt", "x");
         return s / "notes.txt";
       },
       [](const fs::path& p, const fs::path&) {
         return "Unexpected file in skill runtime directory: '" + p.string() + "'";
       }},
      {"stray folder",
       [](const fs::path& s, const std::string&, const fs::path&) {
         // The name has the shape of an alias, but a real folder is still not a link, so the name
         // alone does not make an entry removable.
         fs::create_directory(s / "s_0000000000000000");
         return s / "s_0000000000000000";
       },
       [](const fs::path& p, const fs::path&) {
         return "Unexpected file in skill runtime directory: '" + p.string() + "'";
       }},
      {"dangling link not in the manifest",
       [](const fs::path& s, const std::string&, const fs::path& gone) {
         // The link leads nowhere, so is_directory_link is false for it, and the manifest does not
         // name it either.
         fs::create_directory_symlink(gone, s / "s_1111111111111111");
         return s / "s_1111111111111111";
       },
       [](const fs::path& p, const fs::path&) {
         return "Unexpected file in skill runtime directory: '" + p.string() + "'";
       }},
      {"plain folder at the alias",
       [](const fs::path& s, const std::string& alias, const fs::path&) {
         // Removes the link and not the skill folder behind it, which frees the alias for the
         // entry planted next.
         fs::remove(s / alias);
         fs::create_directory(s / alias);
         return s / alias;
       },
       [](const fs::path& p, const fs::path&) {
         return "Skill runtime path '" + p.string() + "' exists and is not a directory link";
       }},
      {"plain file at the alias",
       [](const fs::path& s, const std::string& alias, const fs::path&) {
         fs::remove(s / alias);
         write_file(s / alias, "x");
         return s / alias;
       },
       [](const fs::path& p, const fs::path&) {
         return "Skill runtime path '" + p.string() + "' exists and is not a directory link";
       }},
      {"dangling link at the alias",
       [](const fs::path& s, const std::string& alias, const fs::path& gone) {
         fs::remove(s / alias);
         // This one gets past the check for a real file or folder at the alias and fails only when
         // the new link is created, which is why the message carries the system's "File exists".
         fs::create_directory_symlink(gone, s / alias);
         return s / alias;
       },
       [](const fs::path& p, const fs::path& target) {
         return "Failed to create junction '" + p.string() + "' -> '" + target.string() +
                "': File exists (os error 17)";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The entry planted by the previous case would make the first fill of this one fail.
    // remove_all deletes links without following them, so the skill folders survive.
    fs::remove_all(session_dir());
    ASSERT_TRUE(fill({skill("pdf", "pdf")}));
    fs::path planted = c.plant(session_dir(), skill_alias_id("pdf"), tmp_.path() / "gone");
    // Read before the refused fill, to compare with what it leaves.
    std::string manifest = read_file(session_dir() / "manifest.json");
    auto next = fill({skill("pdf", "pdf")});
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error(), c.message(planted, target_of("pdf")));
    // symlink_status does not follow links, so a planted dangling link counts as existing too.
    EXPECT_TRUE(fs::exists(fs::symlink_status(planted)));  // nothing of ours removed it
    EXPECT_EQ(read_file(session_dir() / "manifest.json"), manifest);
  }
}

// The manifest of the first fill names the docx link, yet a link without an existing target is
// still not removed. The message differs from that for a dangling link the manifest does not know.
TEST_F(SkillRuntimeTest, DanglingLinkNamedByTheManifestIsRefused) {
  ASSERT_TRUE(fill({skill("pdf", "pdf"), skill("docx", "docx")}));
  fs::remove_all(tmp_.path() / "skills" / "docx");
  auto next = fill({skill("pdf", "pdf")});
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error(),
            "Refusing to remove unexpected skill runtime entry '" + link_of("docx").string() + "'");
}

TEST_F(SkillRuntimeTest, SkillErrors) {
  LoadedSkill rootless;
  // The path stays empty, so there is no parent folder to link to.
  rootless.name = "x";
  auto no_dir = fill({rootless});
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error(), "Skill 'x' is missing a directory");

  LoadedSkill gone;
  gone.name = "y";
  // The path has a parent folder, but it does not exist; the error names that folder and not the
  // SKILL.md in it.
  gone.path = tmp_.path() / "nowhere" / "SKILL.md";
  auto unresolved = fill({gone});
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(unresolved.error(), "Cannot resolve directory '" + (tmp_.path() / "nowhere").string() +
                                    "': No such file or directory (os error 2)");
}

// Unknown members, plain arrays in field order and trailing white space are accepted. Text after
// the value, a repeated member, a missing field or a wrong type makes the whole manifest
// unreadable, with no partial result.
TEST(ReadRuntimeManifestTest, LenientReading) {
  static const struct {
    const char* text;
    bool read;
  } cases[] = {
      {R"({"session_id":"s","skills":[{"name":"n","alias_id":"a","source":"/x","extra":1}],"more":2})",
       true},
      {R"(["s",[["n","a","/x"]]])", true},
      {R"({"session_id":"s","skills":[{"name":"n","alias_id":"a","source":"/x"}]}  )", true},
      {R"({"session_id":"s","skills":[{"name":"n","alias_id":"a","source":"/x"}]} x)", false},
      {R"({"session_id":"s","session_id":"t","skills":[]})", false},
      {R"({"session_id":"s","skills":[{"name":"n","alias_id":"a"}]})", false},
      {R"({"skills":[]})", false},
      {R"({"session_id":"s","skills":{}})", false},
  };
  TempDir tmp;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write_file(tmp / "manifest.json", c.text);
    auto manifest = read_runtime_manifest(tmp.path());
    ASSERT_EQ(manifest.has_value(), c.read);
    if (!c.read) continue;
    EXPECT_EQ(manifest->session_id, "s");
    ASSERT_EQ(manifest->skills.size(), 1u);
    EXPECT_EQ(manifest->skills[0].name, "n");
    EXPECT_EQ(manifest->skills[0].alias_id, "a");
    EXPECT_EQ(manifest->skills[0].source, "/x");
  }
  // A missing folder gives an empty result, just like a missing file.
  EXPECT_FALSE(read_runtime_manifest(tmp / "absent"));
}

}  // namespace
}  // namespace cadrel
