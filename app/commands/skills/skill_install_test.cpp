// Installing skills from local folders and from repository archives served
// by a loopback server, searching for skills and checking for updates, over
// a temporary profile folder with real files, links and FIFOs.

#include "app/commands/skills/skill_install.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/commands/skills/skill_archive.hpp"
#include "app/commands/skills/skill_commands.hpp"
#include "app/commands/skills/skill_files_state.hpp"
#include "app/commands/skills/skill_http.hpp"
#include "app/commands/skills/skill_manifest.hpp"
#include "app/commands/skills/skill_marketplace.hpp"
#include "app/testing/command_fixture.hpp"
#include "base/json/parse.hpp"
#include "cadrel-kit/skills/loader.hpp"
#include "core/storage_paths.hpp"
#include "core/testing/archive_files.hpp"
#include "core/testing/import_archives.hpp"
#include "tests/support/command.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/files.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::app {
namespace {

namespace fs = std::filesystem;
using core::testing::ArchiveMember;
using testing::FakeConnection;
using testing::FakeHttpServer;
using testing::read_file;
using testing::write_file;
using Kind = ArchiveMember::Kind;

// Points the profile folder at a temporary one, so the skill roots are created there and not in
// the home of whoever runs the tests.
class InstallProfile final : public core::KnownFolders {
 public:
  explicit InstallProfile(fs::path profile) : profile_(std::move(profile)) {}
  std::optional<fs::path> profile_dir() const override { return profile_; }
  std::optional<fs::path> documents_dir() const override { return std::nullopt; }

 private:
  fs::path profile_;
};

std::string skill_md(const std::string& name) {
  // The quotes keep a name with a colon, such as "Alpha Skill: One", a single YAML string;
  // unquoted, the colon and blank would read as a nested mapping.
  return "---\nname: \"" + name + "\"\n---\nBody.\n";
}

// The names of an install's answer, sorted (the order is the listing's).
std::vector<std::string> sorted_names(std::string text) {
  std::vector<std::string> out;
  // For "a, b" (4 characters) the first round cuts "a" and moves to 3, the second finds no
  // separator, cuts "b" up to 4 and moves to 6, which ends the loop. An empty text gives one empty
  // name.
  for (std::size_t at = 0; at <= text.size();) {
    const std::size_t end = std::min(text.find(", ", at), text.size());
    out.push_back(text.substr(at, end - at));
    at = end + 2;
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Every path below `dir`, relative, sorted, folders ending in "/".
std::vector<std::string> tree_of(const fs::path& dir) {
  std::vector<std::string> out;
  // With the error code a missing folder gives an empty list instead of an exception.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::string rel = fs::relative(it->path(), dir).string();
    // A link to a folder gets no slash, and the iterator does not descend into it by default, so
    // links and real folders stay distinguishable in the expected lists.
    if (it->is_directory() && !it->is_symlink()) rel += "/";
    out.push_back(rel);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string zip_bytes(const fs::path& scratch, const std::vector<ArchiveMember>& members) {
  // Each call writes the same made.zip in `scratch`; a test that also reads the file by name must
  // do so before the next call.
  const fs::path file = scratch / "made.zip";
  core::testing::write_zip(file, members);
  return read_file(file);
}

// ---- pure rules

TEST(SkillInstallRules, SanitizesFolderNames) {
  // The cases cover each branch of the cleaning. "My Skill: Beta" turns the colon into a dash and
  // drops the blank after it, because a dash is already there. The tab inside "tab\there" is a
  // control character and vanishes without leaving a dash. "Café" loses both UTF-8 bytes of its
  // last letter, and text without a usable character gives none.
  const struct {
    const char* text;
    std::optional<std::string> out;
  } cases[] = {
      {"My Skill: Beta", "My-Skill-Beta"},
      {"../x", "x"},
      {"  pdf-tools_v1.2  ", "pdf-tools_v1.2"},
      {"a\\b/c:d", "a-b-c-d"},
      {"a  /  b", "a-b"},
      {"tab\there", "tabhere"},
      {"Café", "Caf"},
      {".hidden.", "hidden"},
      {"スキル", std::nullopt},
      {"..", std::nullopt},
      {"-.-", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_skill_dir_name(c.text), c.out) << c.text;
}

TEST(SkillInstallRules, FindsTheArchiveRootAndCommit) {
  using Names = std::vector<std::string>;
  EXPECT_EQ(single_archive_root({"o-r-abc1234/", "o-r-abc1234/SKILL.md"}).value(), "o-r-abc1234");
  // Names that begin with a slash are passed over when the top folder is looked for, and a bare
  // "top" agrees with "top/a". An archive holding only such names therefore counts as empty, as
  // two lines further down show.
  EXPECT_EQ(single_archive_root({"/abs", "top/a", "top"}).value(), "top");
  EXPECT_EQ(single_archive_root({"a/x", "b/y"}).error(), "Unexpected zip layout: a vs b");
  EXPECT_EQ(single_archive_root({"top/", "README"}).error(),
            "Unexpected zip layout: top vs README");
  EXPECT_EQ(single_archive_root(Names{}).error(), "Empty archive");
  EXPECT_EQ(single_archive_root({"/", "/x"}).error(), "Empty archive");
  // The tag is what follows the last dash, so dashes in the repository name do no harm; a name
  // without a dash is returned whole.
  EXPECT_EQ(archive_commit_tag("owner-my-repo-abc1234"), "abc1234");
  EXPECT_EQ(archive_commit_tag("plain"), "plain");
}

TEST(SkillInstallRules, TellsLocalSourcesAndMatchesWantedSkills) {
  testing::TempDir cwd_dir;
  fs::create_directories(cwd_dir.path() / "skills-folder");
  const fs::path before = fs::current_path();
  // " skills-folder " has no telling prefix and is recognised only because the folder exists, so
  // the test needs a known current folder. That setting belongs to the whole process and is put
  // back afterwards.
  fs::current_path(cwd_dir.path());
  for (const char* local :
       {"./my-skill", "/opt/skills", "C:\\skills", "d:/x", " skills-folder ", ".."}) {
    EXPECT_TRUE(is_local_skill_source(local)) << local;
  }
  // "skills-elsewhere" is the counterpart of the folder made above: same shape, but nothing on
  // disk. "1:/x" lacks a drive letter, and blank text is refused before the disk is asked.
  for (const char* remote : {"owner/repo", "skills-elsewhere", "", "   ", "1:/x", "https://x/y"}) {
    EXPECT_FALSE(is_local_skill_source(remote)) << remote;
  }
  fs::current_path(before);

  // The name and the folder differ on purpose, so each of the two ways to match is met alone.
  // "tools" is part of the name but equals neither, so it must not match.
  const InstallCandidate candidate{"pdf-tools", "/t/skills/PDF", false};
  EXPECT_TRUE(skill_filter_matches("PDF-Tools", candidate));
  EXPECT_TRUE(skill_filter_matches("pdf", candidate));
  EXPECT_FALSE(skill_filter_matches("tools", candidate));
}

// ---- the commands

class SkillInstallTest : public command_testing::CommandTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(CommandTest::SetUp());
    add_commands(skill_commands());
    // The commands take their lock from this record, so it is registered before one of them is
    // called.
    states_.manage(std::make_shared<SkillFilesState>());
    // Made canonical because refusal messages are compared as whole strings with paths built from
    // home_.
    home_ = fs::canonical(profile_.path());
    core::set_known_folders_for_testing(std::make_shared<InstallProfile>(home_));
  }
  void TearDown() override {
    // Both settings are global to the process and would leak into later tests.
    core::set_known_folders_for_testing(nullptr);
    set_skill_http_time_limit_for_testing(std::nullopt);
  }

  // root("claude") is ".claude/skills" below the profile folder; the default key gives the tarsk
  // root.
  fs::path root(const std::string& key = "tarsk") const { return home_ / ("." + key) / "skills"; }
  // With no argument the result ends in a slash, since appending an empty path adds a separator.
  // The source typed in such an install ends in that slash too.
  fs::path src(const std::string& rel = "") const { return fs::canonical(source_.path()) / rel; }

  // Without a target the argument is left out altogether, which exercises the default root.
  Json install(const std::string& source, std::optional<std::string> target = std::nullopt) {
    Json args{{"source", source}};
    if (target) args["target"] = *target;
    return ok("install_skill", args);
  }
  std::string install_error(const std::string& source) {
    return error("install_skill", {{"source", source}});
  }
  std::optional<StoredSkillManifest> manifest(const std::string& name,
                                              const std::string& key = "tarsk") {
    return read_skill_manifest(root(key) / name);
  }

  testing::TempDir profile_;
  testing::TempDir source_;
  testing::TempDir scratch_;
  fs::path home_;
};

TEST_F(SkillInstallTest, InstallsTheSkillsOfALocalTree) {
  write_file(src("skills/alpha/SKILL.md"), skill_md("Alpha Skill: One"));
  write_file(src("skills/alpha/notes.txt"), "n");
  // The next entries mix skipped names into a kept folder at two levels: deep/ must survive while
  // its .git and .gitignore do not, which shows that the skip list applies below the top as well.
  write_file(src("skills/alpha/deep/.git/HEAD"), "ref");
  write_file(src("skills/alpha/node_modules/x.js"), "x");
  write_file(src("skills/alpha/dist/out"), "o");
  write_file(src("skills/alpha/deep/keep.md"), "k");
  write_file(src("skills/alpha/deep/.gitignore"), "*");
  // A manifest in the source would claim a false origin; it is skipped, and the checks below see
  // freshly written values.
  write_file(src("skills/alpha/skill-manifest.json"), "{}");
  write_file(src("skills/group/a/b/SKILL.md"), skill_md("deep"));      // depth 3: found
  write_file(src("skills/group/a/b/c/SKILL.md"), skill_md("deeper"));  // inside a skill
  write_file(src("skills/x/y/z/w/SKILL.md"), skill_md("too-deep"));    // depth 4: not found
  // Both skills lie below a dotted folder, but only .system is among the exceptions, so "hidden"
  // must be absent from the answer.
  write_file(src("skills/.hidden/h/SKILL.md"), skill_md("hidden"));
  write_file(src("skills/.system/sys/SKILL.md"), skill_md("system"));
  write_file(src("skills/copy/SKILL.md"), skill_md("Alpha Skill: One"));  // same name: dropped
  // Without front matter the skill takes its folder's name, "nameless".
  write_file(src("skills/nameless/SKILL.md"), "no front matter\n");
  write_file(src("SKILL.md"), skill_md("root"));  // skills/ found something: ignored
  // A stale folder of the same name goes whole.
  write_file(root() / "Alpha-Skill-One/old.txt", "old");

  // Compared after sorting, because the order in which a folder lists its entries is up to the
  // file system.
  const Json result = install(src().string());
  EXPECT_EQ(sorted_names(result.get<std::string>()),
            (std::vector<std::string>{"Alpha-Skill-One", "deep", "nameless", "system"}))
      << result;

  // The complete tree is compared, so a wrongly copied file shows up as well as a missing one.
  // old.txt is absent because the destination is cleared before the copy.
  EXPECT_EQ(tree_of(root() / "Alpha-Skill-One"),
            (std::vector<std::string>{"SKILL.md", "deep/", "deep/keep.md", "notes.txt",
                                      "skill-manifest.json"}));
  const auto alpha = manifest("Alpha-Skill-One");
  ASSERT_TRUE(alpha);
  EXPECT_EQ(alpha->source_kind, "local");
  // The reference joins the source as typed and the installed name with "@". src() ends in a
  // slash, so the text reads ".../@Alpha-Skill-One".
  EXPECT_EQ(alpha->source_ref, src().string() + "@Alpha-Skill-One");
  EXPECT_EQ(alpha->branch, "main");
  EXPECT_EQ(alpha->commit, "local");
  EXPECT_EQ(alpha->installed_via, "local");
  EXPECT_TRUE(alpha->installed_at.ends_with("+00:00")) << alpha->installed_at;
  EXPECT_EQ(read_file(root() / "Alpha-Skill-One/SKILL.md"), skill_md("Alpha Skill: One"));
  EXPECT_EQ(fs::exists(root() / "root"), false);
}

TEST_F(SkillInstallTest, ARootSkillMdTakesOnlyItsResourceFolders) {
  // The tree holds none of the searched folders, so the search falls back to the SKILL.md at its
  // top. Only that file, scripts/ and references/ may arrive; src/ and README.md belong to the
  // project around it.
  write_file(src("repo-name/SKILL.md"), skill_md("Root Skill"));
  write_file(src("repo-name/scripts/run.sh"), "#!/bin/sh\n");
  fs::permissions(src("repo-name/scripts/run.sh"), fs::perms::owner_exec, fs::perm_options::add);
  write_file(src("repo-name/references/r.md"), "r");
  write_file(src("repo-name/src/main.c"), "int main;");
  write_file(src("repo-name/README.md"), "readme");

  // The answer is the front matter's name, cleaned, not the folder's name repo-name.
  EXPECT_EQ(install(src("repo-name").string(), "claude"), "Root-Skill");
  EXPECT_EQ(tree_of(root("claude") / "Root-Skill"),
            (std::vector<std::string>{"SKILL.md", "references/", "references/r.md", "scripts/",
                                      "scripts/run.sh", "skill-manifest.json"}));
  // The copy sets the source's permission bits again after writing, so the script can still be
  // run.
  EXPECT_NE(fs::status(root("claude") / "Root-Skill/scripts/run.sh").permissions() &
                fs::perms::owner_exec,
            fs::perms::none);

  // Only direct children count when nothing else is found; a target
  // differing in letter case is the tarsk root.
  write_file(src("flat/one/SKILL.md"), skill_md("one"));
  // This skill sits two levels below the tree's top, and the last fallback looks at one level
  // only.
  write_file(src("flat/two/deeper/SKILL.md"), skill_md("two"));
  EXPECT_EQ(install(src("flat").string(), "Claude"), "one");
  EXPECT_TRUE(fs::exists(root() / "one/SKILL.md"));
}

TEST_F(SkillInstallTest, CopiesNoLinkOutOfTheTreeAndNoSpecialFile) {
  write_file(scratch_.path() / "id_ed25519", "PRIVATE KEY");
  write_file(src("skills/s/SKILL.md"), skill_md("s"));
  write_file(src("shared/common.md"), "common");
  fs::create_symlink(scratch_.path() / "id_ed25519", src("skills/s/key"));
  // Resolves to shared/common.md, which is outside the skill's folder but inside the installed
  // tree, and so is allowed. The link above leads to another temporary folder and must be left
  // out.
  fs::create_symlink("../../shared/common.md", src("skills/s/common.md"));
  fs::create_symlink("missing", src("skills/s/dangling"));
  // Nobody writes to this FIFO, so an ordinary blocking open would hang the test instead of
  // failing it.
  ASSERT_EQ(::mkfifo(src("skills/s/pipe").c_str(), 0600), 0);
  // A resource folder linked out of a root-level skill's tree.
  write_file(src("rooted/SKILL.md"), skill_md("rooted"));
  // The folder linked here is the one holding the key file. For a root-level skill the resource
  // folders are tested one by one, apart from the links met inside a tree.
  fs::create_directory_symlink(scratch_.path(), src("rooted/assets"));

  EXPECT_EQ(install(src().string()), "s");
  EXPECT_EQ(tree_of(root() / "s"),
            (std::vector<std::string>{"SKILL.md", "common.md", "skill-manifest.json"}));
  EXPECT_EQ(read_file(root() / "s/common.md"), "common");
  // An accepted link arrives as a regular file with the target's content, so the installed skill
  // does not depend on the source tree.
  EXPECT_FALSE(fs::is_symlink(root() / "s/common.md"));

  // Now rooted/ itself is the tree, which makes its SKILL.md the root-level case and puts the
  // linked assets folder outside.
  EXPECT_EQ(install(src("rooted").string()), "rooted");
  EXPECT_EQ(tree_of(root() / "rooted"),
            (std::vector<std::string>{"SKILL.md", "skill-manifest.json"}));
}

TEST_F(SkillInstallTest, RefusesToInstallASkillOverItsOwnSource) {
  // This skill already lives in the managed root, so its name leads straight back to the folder it
  // would be copied from.
  write_file(root() / "pdf/SKILL.md", skill_md("pdf"));
  write_file(root() / "pdf/data.txt", "keep me");
  const std::string expected =
      "Refusing to install a skill over its own source: " + (root() / "pdf").string();
  EXPECT_EQ(install_error((root() / "pdf").string()), expected);
  // From the home folder, whose skills/ is the tarsk root itself.
  EXPECT_EQ(install_error((home_ / ".tarsk").string()), expected);
  // A destination that is a link to the source.
  write_file(src("skills/linked/SKILL.md"), skill_md("linked"));
  // By its text the destination differs from the source; only resolving the link shows that they
  // are the same folder.
  fs::create_directory_symlink(src("skills/linked"), root() / "linked");
  EXPECT_EQ(install_error(src().string()),
            "Refusing to install a skill over its own source: " + src("skills/linked").string());
  // A refusal must come before the destination is cleared; otherwise this file would be gone.
  EXPECT_EQ(read_file(root() / "pdf/data.txt"), "keep me");
  EXPECT_TRUE(fs::exists(src("skills/linked/SKILL.md")));

  // A link at the destination that leads elsewhere is replaced, its target
  // untouched.
  fs::remove(root() / "linked");
  write_file(scratch_.path() / "elsewhere/precious", "p");
  fs::create_directory_symlink(scratch_.path() / "elsewhere", root() / "linked");
  EXPECT_EQ(install(src().string()), "linked");
  EXPECT_FALSE(fs::is_symlink(root() / "linked"));
  // The old link is unlinked and not followed; following it would have emptied this folder.
  EXPECT_EQ(read_file(scratch_.path() / "elsewhere/precious"), "p");
}

// A SKILL.md larger than discovery reads would install a skill that is then
// never found: the install refuses it before anything is copied, however
// many skills the tree holds; one of exactly the limit installs.
TEST_F(SkillInstallTest, RefusesASkillMdLargerThanDiscoveryReads) {
  const std::string front = "---\nname: big\n---\n";
  // Padded to exactly 4194304 bytes, front matter included; the extra "y" below makes it one byte
  // too long.
  const std::string at_limit = front + std::string(cadrel::kMaxSkillFileBytes - front.size(), 'x');
  ASSERT_EQ(at_limit.size(), cadrel::kMaxSkillFileBytes);
  write_file(src("skills/small/SKILL.md"), skill_md("small"));
  // A file this large is not read for its name either, so "big" in the message comes from the
  // folder.
  write_file(src("skills/big/SKILL.md"), at_limit + "y");
  EXPECT_EQ(install_error(src().string()),
            "Skill 'big' cannot be installed: its SKILL.md is larger than 4194304 bytes");
  // "small" is fine in itself but is missing too, because the sizes of the whole selection are
  // checked before the first copy.
  EXPECT_FALSE(fs::exists(root() / "small"));
  EXPECT_FALSE(fs::exists(root() / "big"));

  // At exactly the limit the file is read again, and its front matter gives the same name as the
  // folder.
  write_file(src("skills/big/SKILL.md"), at_limit);
  EXPECT_EQ(sorted_names(install(src().string()).get<std::string>()),
            (std::vector<std::string>{"big", "small"}));
  EXPECT_EQ(fs::file_size(root() / "big/SKILL.md"), cadrel::kMaxSkillFileBytes);
}

TEST_F(SkillInstallTest, AnswersLocalAndSourceErrors) {
  write_file(src("file.txt"), "x");
  write_file(src("empty/README.md"), "nothing");
  // Leaves the root's parent folder in place and, after the removal, no root, so the check further
  // down proves that the install command created it.
  write_file(root(), "");  // placeholder replaced below
  fs::remove(root());
  const struct {
    std::string source;
    std::string error;
  } cases[] = {
      {"./no-such-folder", "Source path does not exist: ./no-such-folder"},
      {src("file.txt").string(), "Source path is not a directory: " + src("file.txt").string()},
      {src("empty").string(), std::string(kNoSkillFoundText)},
      {"skills-folder",
       "Invalid source format 'skills-folder'. Expected 'owner/repo', "
       "'owner/repo@skill', GitHub URL, or local path."},
      {"https://github.com/only", "Invalid GitHub URL: https://github.com/only"},
  };
  // The cases take different exits: the first two fail in the checks on a local path, the third in
  // the search, and the last two while the source text is parsed.
  for (const auto& c : cases) EXPECT_EQ(install_error(c.source), c.error) << c.source;
  // The root exists even though every source was refused.
  EXPECT_TRUE(fs::is_directory(root()));
  // A file where the destination should go fails with the system's text.
  write_file(src("one/skills/a/SKILL.md"), skill_md("a"));
  // clear_destination removes folders and links but refuses a plain file with ENOTDIR, which is
  // number 20 on Linux.
  write_file(root() / "a", "a file");
  EXPECT_EQ(install_error(src("one").string()), "Not a directory (os error 20)");
}

TEST_F(SkillInstallTest, InstallsAndRemovalsWaitForTheFilesLock) {
  write_file(src("skills/pdf/SKILL.md"), skill_md("pdf"));
  write_file(root() / "old/SKILL.md", skill_md("old"));
  auto files = states_.get<SkillFilesState>();
  ASSERT_TRUE(files);
  // Taken before either command starts, so neither can slip through ahead of the checks.
  std::unique_lock held(files->lock);
  auto removal = std::async(std::launch::async, [&] {
    return call("uninstall_skill", {{"name", "old"}});
  });
  auto installing = std::async(std::launch::async, [&] {
    return call("install_skill", {{"source", src().string()}});
  });
  // Neither can finish while the lock is held, however long that is.
  EXPECT_EQ(removal.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  // No further wait is needed, since the 200 ms spent on the removal have passed for the install
  // as well.
  EXPECT_EQ(installing.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  EXPECT_TRUE(fs::exists(root() / "old/SKILL.md"));
  EXPECT_FALSE(fs::exists(root() / "pdf"));
  // Must come before the calls to get(), which would otherwise wait without end for commands that
  // need this lock.
  held.unlock();
  EXPECT_EQ(removal.get().kind, platform::InvokeAnswer::Kind::Json);
  EXPECT_EQ(installing.get().body, R"("pdf")");
  // Whichever command gets the lock first, the result is the same: "old" is gone and "pdf" is
  // there.
  EXPECT_EQ(testing::names_in(root()), std::vector<std::string>{"pdf"});
}

// ---- downloads

class SkillDownloadTest : public SkillInstallTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(SkillInstallTest::SetUp());
    // Temporary folders go to a place of the test's own, so a leftover from unpacking can be seen
    // by listing it.
    tmp_env_ = std::make_unique<testing::ScopedEnv>("TMPDIR", tmp_.path().string());
  }
  // Serves `bytes` as the archive after one redirect.
  // The server's thread reads only what it was made with: the previous
  // server is joined before the next one starts.
  void serve_archive(std::string bytes) {
    api_env_.reset();
    server_.reset();
    server_ = std::make_unique<FakeHttpServer>([archive = std::move(bytes)](FakeConnection& c) {
      while (auto request = c.read_request()) {
        // The first request is answered with a redirect to a path on the same server that does not
        // end in /zipball, so the follow-up gets the archive. One install thus makes two requests.
        if (request->target.ends_with("/zipball")) {
          const std::string location =
              "http://" + request->header("Host").value_or("") + "/codeload/archive.zip";
          c.respond(302, "", {{"Location", location}});
        } else {
          c.respond(200, archive, {{"Content-Type", "application/zip"}});
        }
      }
    });
    api_env_ = std::make_unique<testing::ScopedEnv>("TARSK_GITHUB_API_URL", server_->url(""));
  }
  void serve(FakeHttpServer::Script script) {
    api_env_.reset();
    server_.reset();
    server_ = std::make_unique<FakeHttpServer>(std::move(script));
    api_env_ = std::make_unique<testing::ScopedEnv>("TARSK_GITHUB_API_URL", server_->url(""));
  }

  testing::TempDir tmp_;
  std::unique_ptr<testing::ScopedEnv> tmp_env_;
  std::unique_ptr<FakeHttpServer> server_;
  std::unique_ptr<testing::ScopedEnv> api_env_;
};

TEST_F(SkillDownloadTest, InstallsFromTheRepositoryArchive) {
  // The archive has one top folder whose name ends in the commit. The link in skills/pdf climbs
  // two levels to the README.md at the top: outside the skill, yet inside the archive.
  serve_archive(zip_bytes(scratch_.path(),
                          {{"acme-kit-abc1234/", "", Kind::Directory},
                           {"acme-kit-abc1234/README.md", "readme"},
                           {"acme-kit-abc1234/skills/pdf/SKILL.md", skill_md("pdf-tools")},
                           {"acme-kit-abc1234/skills/pdf/readme", "../../README.md", Kind::Symlink},
                           {"acme-kit-abc1234/skills/doc/SKILL.md", skill_md("doc")}}));

  // The last part of the address picks the skill. "PDF" matches the folder pdf with letter case
  // ignored, while the answer carries the name from the front matter.
  EXPECT_EQ(install("https://github.com/acme/kit/tree/dev/skills/PDF"), "pdf-tools");
  const auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/repos/acme/kit/zipball");
  EXPECT_EQ(requests[0].header("User-Agent"), "Tarsk");
  EXPECT_EQ(requests[0].header("Accept"), "application/vnd.github+json");
  // The request must go out without credentials.
  EXPECT_EQ(requests[0].header_count("Authorization"), 0u);
  EXPECT_EQ(read_file(root() / "pdf-tools/readme"), "readme");
  const auto pdf = manifest("pdf-tools");
  ASSERT_TRUE(pdf);
  EXPECT_EQ(pdf->source_kind, "github");
  EXPECT_EQ(pdf->source_ref, "acme/kit@pdf-tools");
  // Taken from the end of the archive's top folder, acme-kit-abc1234; no extra request is made for
  // it, as the count of two above shows.
  EXPECT_EQ(pdf->commit, "abc1234");
  EXPECT_EQ(pdf->installed_via, "marketplace");
  // The archive holds this skill too, but the filter left it out.
  EXPECT_FALSE(fs::exists(root() / "doc"));
  EXPECT_EQ(testing::names_in(tmp_.path()), std::vector<std::string>{});

  const std::string missing = error("install_skill", {{"source", "acme/kit@nope"}});
  const std::string prefix = "Skill 'nope' not found in repository. Available: ";
  // Asserted, not merely expected, because the rest of the text is cut off at the prefix's length.
  ASSERT_TRUE(missing.starts_with(prefix)) << missing;
  EXPECT_EQ(sorted_names(missing.substr(prefix.size())),
            (std::vector<std::string>{"doc", "pdf-tools"}));
  // Without a skill in the source both are installed, this time into the agents root.
  EXPECT_EQ(sorted_names(install("acme/kit", "agents").get<std::string>()),
            (std::vector<std::string>{"doc", "pdf-tools"}));
  EXPECT_EQ(testing::names_in(tmp_.path()), std::vector<std::string>{});
}

TEST_F(SkillDownloadTest, EncodesOwnerAndRepositoryAsPathSegments) {
  serve([](FakeConnection& c) {
    while (c.read_request()) c.respond(404, R"({"message":"Not Found"})");
  });
  // The percent sign itself is encoded, so "%20" goes out as "%2520" and is not taken for a blank
  // already encoded. The answer's body is appended to the status text.
  EXPECT_EQ(install_error("o?x=1/r#e%20po"),
            R"(GitHub API returned status 404 Not Found: {"message":"Not Found"})");
  ASSERT_EQ(server_->requests().size(), 1u);
  EXPECT_EQ(server_->requests()[0].target, "/repos/o%3Fx%3D1/r%23e%2520po/zipball");
}

TEST_F(SkillDownloadTest, RefusesBadArchivesBeforeWritingOutside) {
  std::string deep_name;
  // 2100 times two characters plus one gives 4201, past the 4096 bytes Linux accepts for a path.
  // The message shows only the first 64 characters of the entry's name.
  for (int i = 0; i < 2100; ++i) deep_name += "a/";
  deep_name += "x";
  // In "chained links" each link looks harmless as text: a/up/../.. below top comes back to top.
  // Followed for real, a/up already is top, so the two steps up leave the archive folder. In
  // "write through a link" the entry's parent is itself a link made by the archive, so writing it
  // would go wherever that link leads.
  const struct {
    const char* what;
    std::vector<ArchiveMember> members;
    std::string error;
  } cases[] = {
      {"two tops", {{"a/SKILL.md", "x"}, {"b/SKILL.md", "y"}}, "Unexpected zip layout: a vs b"},
      {"file beside",
       {{"top/SKILL.md", "x"}, {"README", "y"}},
       "Unexpected zip layout: top vs README"},
      {"dot dot",
       {{"top/SKILL.md", "x"}, {"top/../../x", "y"}},
       "Failed to extract: top/../../x: path contains '..'"},
      {"absolute",
       {{"top/SKILL.md", "x"}, {"/tmp/evil", "y"}},
       "Failed to extract: /tmp/evil: path is absolute"},
      {"escaping link",
       {{"top/SKILL.md", "x"}, {"top/l", "../../etc/passwd", Kind::Symlink}},
       "Failed to extract: top/l: link target ../../etc/passwd leads outside the archive folder"},
      {"absolute link",
       {{"top/l", "/etc/passwd", Kind::Symlink}},
       "Failed to extract: top/l: link target /etc/passwd leads outside the archive folder"},
      {"chained links",
       {{"top/a/up", "..", Kind::Symlink}, {"top/b", "a/up/../..", Kind::Symlink}},
       "Failed to extract: top/b: link target a/up/../.. leads outside the archive folder"},
      {"too long",
       {{"top/SKILL.md", "x"}, {"top/" + deep_name, "y"}},
       "Failed to extract: " + ("top/" + deep_name).substr(0, 64) + "...: path is too long"},
      {"write through a link",
       {{"top/d", ".", Kind::Symlink}, {"top/d/SKILL.md", "x"}},
       "Failed to extract: top/d/SKILL.md"},
  };
  for (const auto& c : cases) {
    serve_archive(zip_bytes(scratch_.path(), c.members));
    const std::string refused = install_error("acme/kit");
    // Only the beginning is compared, because the last case states no more than the entry that
    // failed.
    EXPECT_TRUE(refused.starts_with(c.error)) << c.what << ": " << refused;
    // Some archives begin with a valid entry, so these two checks show that nothing stays behind
    // in the temporary folder and nothing reaches the root.
    EXPECT_EQ(testing::names_in(tmp_.path()), std::vector<std::string>{}) << c.what;
    EXPECT_EQ(testing::names_in(root()), std::vector<std::string>{}) << c.what;
  }
  EXPECT_FALSE(fs::exists("/tmp/evil"));

  serve_archive("not a zip at all");
  EXPECT_TRUE(install_error("acme/kit").starts_with("Failed to read zip: "));
  // A valid zip without entries differs from bytes that are no zip: it can be read, but has no top
  // folder.
  serve_archive(zip_bytes(scratch_.path(), {}));
  EXPECT_EQ(install_error("acme/kit"), "Empty archive");
}

TEST_F(SkillDownloadTest, ReportsServiceFailures) {
  serve([](FakeConnection& c) {
    while (c.read_request()) c.respond(403, "rate limited", {{"Content-Type", "text/plain"}});
  });
  EXPECT_EQ(install_error("acme/kit"), "GitHub API returned status 403 Forbidden: rate limited");

  // A server that never answers meets the time limit.
  testing::Signal release;
  // The server takes the request and then stays silent, so the client's limit has to end the wait;
  // the 60 seconds only keep a broken test from hanging for good.
  serve([&](FakeConnection& c) {
    if (c.read_request()) release.wait(std::chrono::seconds(60));
  });
  set_skill_http_time_limit_for_testing(std::chrono::milliseconds(300));
  // The second call, in the message, runs only if the check fails.
  EXPECT_TRUE(install_error("acme/kit").starts_with("Failed to download skill: "))
      << install_error("acme/kit");
  // Lets the server's thread leave its wait, since the next serve() joins that thread.
  release.notify();

  // The body breaks off: the client's text alone.
  serve([](FakeConnection& c) {
    if (!c.read_request()) return;
    // Promises 1000 bytes and sends 2. The head has arrived by then, so this is a failure while
    // reading the body, reported without the "Failed to download skill" prefix.
    c.write_head(200, {{"Content-Length", "1000"}});
    c.write("PK");
    c.close();
  });
  // The real limit is restored, so what ends the next download is the closed connection and not
  // the clock.
  set_skill_http_time_limit_for_testing(std::nullopt);
  const std::string cut = install_error("acme/kit");
  EXPECT_FALSE(cut.starts_with("Failed to download skill")) << cut;
  EXPECT_FALSE(cut.empty());

  // Nothing listens on this port: the connection is refused before a head arrives, and the prefix
  // is back.
  const std::uint16_t closed = testing::unused_port();
  testing::ScopedEnv api("TARSK_GITHUB_API_URL", "http://127.0.0.1:" + std::to_string(closed));
  EXPECT_TRUE(install_error("acme/kit").starts_with("Failed to download skill: "));
}

// ---- the unpacking itself

TEST(SkillArchive, UnpacksLikeBsdtarAndStopsAtItsLimits) {
  testing::TempDir work;
  const std::vector<ArchiveMember> members = {
      {"r-x-1/", "", Kind::Directory},
      {"r-x-1/skills/a/SKILL.md", skill_md("a")},
      {"r-x-1/skills/a/sub/data.bin", std::string(5000, 'z')},
      {"r-x-1/skills/a/link", "sub/data.bin", Kind::Symlink},
      {"r-x-1/top.txt", "t"},
      {"r-x-1/skills/スキル/SKILL.md", skill_md("jp")},
  };
  const std::string bytes = zip_bytes(work.path(), members);
  fs::create_directories(work.path() / "ours");
  fs::create_directories(work.path() / "peer");
  const auto unpacked = unpack_skill_archive(bytes, work.path() / "ours");
  ASSERT_TRUE(unpacked) << unpacked.error();
  EXPECT_EQ(unpacked->top, work.path() / "ours/r-x-1");
  // The top folder is r-x-1, and the part after its last dash is "1".
  EXPECT_EQ(unpacked->commit, "1");
  // bsdtar serves as the yardstick, so it has to be installed where the tests run. It reads
  // made.zip as zip_bytes left it, before the file is written again below.
  const auto peer = testing::run_command(
      "bsdtar -xf " + testing::shell_quote((work.path() / "made.zip").string()) + " -C " +
      testing::shell_quote((work.path() / "peer").string()));
  ASSERT_EQ(peer.exit_code, 0) << peer.output;
  EXPECT_EQ(tree_of(work.path() / "ours"), tree_of(work.path() / "peer"));
  // tree_of compares names only, so this checks that the link was kept as a link with its target
  // unchanged.
  EXPECT_EQ(fs::read_symlink(work.path() / "ours/r-x-1/skills/a/link"), "sub/data.bin");

  // bsdtar refuses the same ".." entry.
  const std::string dotdot = zip_bytes(work.path(), {{"top/x", "1"}, {"top/../../y", "2"}});
  EXPECT_NE(testing::run_command("cd " + testing::shell_quote((work.path() / "peer").string()) +
                                 " && bsdtar -xf ../made.zip")
                .exit_code,
            0);

  // A bomb: more written than allowed, or too many entries.
  fs::create_directories(work.path() / "bomb");
  // One MiB of zeros shrinks to less than 10,000 bytes, so the size of the download says little
  // about the size on disk; the limit has to apply to what is written.
  const std::string bomb = zip_bytes(work.path(), {{"b/zeros", std::string(1 << 20, '\0')}});
  EXPECT_LT(bomb.size(), 10'000u);
  // The limits are 100 entries and 64 << 10 = 65536 bytes. One entry passes the first, its 1048576
  // bytes do not pass the second.
  EXPECT_EQ(unpack_skill_archive(bomb, work.path() / "bomb", {100, 64 << 10}).error(),
            "Failed to extract: the archive unpacks to more than 65536 bytes");
  // The earlier archive has six members against three allowed, while its few thousand bytes stay
  // well below 1 MiB, so only the count can stop it.
  EXPECT_EQ(unpack_skill_archive(bytes, work.path() / "bomb", {3, 1 << 20}).error(),
            "Failed to extract: the archive has more than 3 entries");
}

// A repository's archive as its host writes it (each name past ASCII in
// UTF-8, flagged so with bit 11, as git and Python's zipfile write them):
// the skills unpack under their own names, in the program's "C" locale.
TEST(SkillArchive, UnpacksNamesPastAsciiAsTheArchiveSpellsThem) {
  testing::TempDir work;
  const auto zip = core::import_testing::make_test_zip(
      work, "names.zip",
      nlohmann::json::array(
          {{{"name", "kit-1/skills/文档/SKILL.md"}, {"data", skill_md("wendang")}},
           {{"name", "kit-1/skills/Документы/SKILL.md"}, {"data", skill_md("dokumenty")}},
           {{"name", "kit-1/skills/résumé/notes café.md"}, {"data", "notes"}}})
          .dump());
  const auto unpacked = unpack_skill_archive(read_file(zip), work.path() / "out");
  ASSERT_TRUE(unpacked) << unpacked.error();
  EXPECT_EQ(unpacked->top, work.path() / "out/kit-1");
  // The literal's UTF-8 bytes are used directly as the path, so this succeeds only if the names
  // were written to disk byte for byte.
  EXPECT_EQ(read_file(unpacked->top / "skills/Документы/SKILL.md"), skill_md("dokumenty"));
  EXPECT_EQ(read_file(unpacked->top / "skills/文档/SKILL.md"), skill_md("wendang"));
  EXPECT_EQ(read_file(unpacked->top / "skills/résumé/notes café.md"), "notes");
}

// ---- search

TEST(SkillMarketplaceRules, MapsListingAndRepositoryItems) {
  // The stored references are lower case, whereas the items below spell them "Acme/Kit"; the match
  // has to ignore letter case.
  const std::set<std::string> installed = {"acme/kit@pdf", "solo/repo"};
  auto parsed = base::json::parse(R"({"skills":[
      {"skillId":"pdf","name":"PDF","source":" Acme/Kit/ ","description":" d ","installs":-5},
      {"slug":"s","skillId":"","name":"n","source":"https://github.com/solo/repo/tree/main"},
      {"slug":"s","skillId":"","name":""},
      {"slug":"only-slug","installs":2.5},
      {"name":"","source":"x/y"},
      {"name":"text","source":"not a source","installs":18446744073709551615},
      "not an object"
    ],"data":[{"name":"ignored"}]})");
  ASSERT_TRUE(parsed);
  const std::vector<SkillMarketplaceEntry> listing =
      listing_entries(*parsed, installed, "skills.sh");
  // Four of the seven items remain. The first loses the blanks and slash around its source and
  // keeps -5. In the second an empty skillId wins over the slug, and the address shrinks to
  // owner/repo. An item with neither name nor id goes, source or not, and so does the bare string.
  // The counts 2.5 and 18446744073709551615 fit no signed 64-bit integer and become 0.
  const std::vector<SkillMarketplaceEntry> expected = {
      {"PDF", "d", "Acme/Kit", "pdf", "Acme/Kit@pdf", 0, -5, true},
      {"n", "", "solo/repo", "", "solo/repo", 0, 0, true},
      {"only-slug", "", "", "only-slug", "only-slug", 0, 0, false},
      {"text", "", "not a source", "", "not a source", 0, 0, false},
  };
  EXPECT_EQ(listing, expected);

  // A "skills" key that is present but null still keeps "data" from being read; only when the key
  // is absent, as in the next check, does "data" count.
  EXPECT_TRUE(listing_entries(*base::json::parse(R"({"skills":null,"data":[{"name":"a"}]})"),
                              installed, "skills.sh")
                  .empty());
  EXPECT_EQ(
      listing_entries(*base::json::parse(R"({"data":[{"name":"a"}]})"), installed, "skills.sh")
          .size(),
      1u);

  auto repos = base::json::parse(R"({"items":[
      {"name":"repo","full_name":"Solo/Repo/","description":null,"stargazers_count":7},
      {"name":"kit","full_name":"acme/kit","stargazers_count":1.5}, 3]})");
  ASSERT_TRUE(repos);
  const std::vector<SkillMarketplaceEntry> found = github_entries(*repos, installed);
  // Unlike the listing, this mapping keeps an item that is no object: the 3 becomes an entry with
  // default values.
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0],
            (SkillMarketplaceEntry{"repo", "", "Solo/Repo/", "", "Solo/Repo/", 7, 0, true}));
  EXPECT_FALSE(found[1].installed);  // "acme/kit@pdf" names a skill, not the repository
  EXPECT_EQ(found[2], SkillMarketplaceEntry{});
}

TEST_F(SkillInstallTest, SearchesWithInstalledOnesMarked) {
  // The owner's capitals, the capital skill name and the trailing slash are all there to be
  // normalised; the set below holds "acme/kit@pdf".
  SkillManifest manifest{"github", "Acme/Kit@PDF/", "main", "abc", "t", "marketplace"};
  fs::create_directories(root("codex") / "group/pdf");
  ASSERT_TRUE(write_skill_manifest(root("codex") / "group/pdf", manifest));
  manifest.source_ref = "deep/one";
  fs::create_directories(root() / "a/b/c");
  ASSERT_TRUE(write_skill_manifest(root() / "a/b/c", manifest));  // too deep to count
  EXPECT_EQ(installed_skill_refs(*managed_skill_roots()), (std::set<std::string>{"acme/kit@pdf"}));

  FakeHttpServer server([](FakeConnection& c) {
    while (auto request = c.read_request()) {
      // The server chooses by the start of the target, so the words "bad" and "down" in a query
      // select invalid JSON and a 503.
      if (request->target.starts_with("/api/search")) {
        c.respond(200, R"({"skills":[{"skillId":"pdf","source":"acme/kit"}]})");
      } else if (request->target.starts_with("/search/repositories?q=bad")) {
        c.respond(200, "{not json");
      } else if (request->target.starts_with("/search/repositories?q=down")) {
        c.respond(503, "");
      } else {
        c.respond(200, R"({"items":[{"name":"kit","full_name":"acme/kit"}]})");
      }
    }
  });
  testing::ScopedEnv listing("TARSK_SKILLS_LISTING_URL", server.url("/"));
  testing::ScopedEnv api("TARSK_GITHUB_API_URL", server.url(""));

  // Trimmed, the query is one character of two bytes. The first recorded request asks for "skill"
  // instead, so the length is not judged in bytes.
  EXPECT_EQ(ok("search_marketplace", {{"query", " é "}}),
            Json::parse(R"([{"name":"pdf","description":"","repo":"acme/kit","skillId":"pdf",
                "installRef":"acme/kit@pdf","stars":0,"installs":0,"installed":true}])"));
  // "GitHub" with capitals is not the value "github", so this search goes to the listing, as the
  // second recorded request shows.
  ok("search_marketplace", {{"query", "pdf tools"}, {"source", "GitHub"}});
  // The installed reference names a skill inside acme/kit, not the repository itself, hence false.
  EXPECT_EQ(
      ok("search_marketplace", {{"query", "pdf tools"}, {"source", "github"}})[0]["installed"],
      false);
  // A blank query leaves only the topic in the request, without a leading plus sign.
  ok("search_marketplace", {{"query", "  "}, {"source", "github"}});
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].target, "/api/search?q=skill&limit=50");
  EXPECT_EQ(requests[0].header("Accept"), "application/json");
  EXPECT_EQ(requests[0].header("User-Agent"), "Tarsk");
  EXPECT_EQ(requests[1].target, "/api/search?q=pdf%20tools&limit=50");
  EXPECT_EQ(requests[2].target,
            "/search/repositories?q=pdf%20tools+topic:agent-skill&sort=stars&per_page=20");
  EXPECT_EQ(requests[2].header("Accept"), "application/vnd.github.v3+json");
  EXPECT_EQ(requests[3].target, "/search/repositories?q=topic:agent-skill&sort=stars&per_page=20");

  EXPECT_EQ(error("search_marketplace", {{"query", "down"}, {"source", "github"}}),
            "GitHub API error: 503 Service Unavailable");
  // Status 200 with broken JSON gives the parser's own text, not an API error.
  EXPECT_TRUE(error("search_marketplace", {{"query", "bad"}, {"source", "github"}})
                  .starts_with("parse error at line 1"));
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  FakeHttpServer teapot([](FakeConnection& c) {
    while (c.read_request()) c.respond(418, "");
  });
  testing::ScopedEnv listing2("TARSK_SKILLS_LISTING_URL", teapot.url(""));
  // The message names the host and port of the listing address in use, so it changes with the
  // environment variable.
  EXPECT_EQ(error("search_marketplace", {{"query", "x"}}),
            "127.0.0.1:" + std::to_string(teapot.port()) + " API error: 418 I'm a teapot");
  testing::ScopedEnv listing3("TARSK_SKILLS_LISTING_URL",
                              "http://127.0.0.1:" + std::to_string(testing::unused_port()));
  EXPECT_TRUE(error("search_marketplace", {{"query", "x"}}).starts_with("Search failed: "));
  (void)host;
}

// ---- updates

TEST(SkillUpdateRules, ComparesStoredCommits) {
  // A stored commit is current when the latest one begins with it, so the seven characters taken
  // from an archive name suffice. "abc1234def5678ff" is longer than the latest and cannot be its
  // beginning, so it counts as outdated.
  const std::string sha = "abc1234def5678";
  const struct {
    const char* stored;
    bool outdated;
  } cases[] = {{"abc1234", false},
               {"abc1234def5678", false},
               {"abc", false},
               {"abc1235", true},
               {"abc1234def5678ff", true}};
  for (const auto& c : cases)
    EXPECT_EQ(skill_commit_outdated(c.stored, sha), c.outdated) << c.stored;
  EXPECT_EQ(latest_commit_sha(R"([{"sha":"s1"},{"sha":"s2"}])"), "s1");
  // An entry without "sha" gives an empty text, while an empty list, a non-list or broken JSON
  // gives none. The next test shows the effect: the first is reported as an update, an empty list
  // is not.
  EXPECT_EQ(latest_commit_sha(R"([{"no":"sha"}])"), "");
  EXPECT_EQ(latest_commit_sha("[]"), std::nullopt);
  EXPECT_EQ(latest_commit_sha(R"({"sha":"x"})"), std::nullopt);
  EXPECT_EQ(latest_commit_sha("nope"), std::nullopt);
}

TEST_F(SkillInstallTest, ReportsSkillsWithNewerCommits) {
  const auto installed = [&](const fs::path& dir, const std::string& kind, const std::string& ref,
                             const std::string& commit) {
    fs::create_directories(dir);
    // The assertion leaves only this lambda, not the test around it.
    ASSERT_TRUE(write_skill_manifest(dir, {kind, ref, "main", commit, "t", "marketplace"}));
  };
  installed(root() / "current", "github", "acme/current@x", "1111111");
  installed(root() / "behind", "github", "acme/behind@y", "2222222");
  installed(root() / "gone", "github", "acme/gone", "3333333");
  installed(root() / "empty", "github", "acme/empty", "4444444");
  installed(root() / "nosha", "github", "acme/nosha", "5555555");
  installed(root() / "local", "local", "/x@local", "local");
  installed(root() / "nocommit", "github", "acme/nocommit", "");
  // A skill one level deeper than the others; no request for it appears in the targets at the end,
  // so nested folders are not checked.
  installed(root() / "group/inner", "github", "acme/inner", "6666666");
  // Lies in another root and has a character that needs encoding, which shows that further roots
  // are visited and owners are encoded.
  installed(root("agents") / "weird", "github", "o?q/r", "7777777");

  EXPECT_EQ(ok("check_skill_updates"), Json::array());  // before any server: all fail silently

  FakeHttpServer server([](FakeConnection& c) {
    while (auto request = c.read_request()) {
      const std::string& t = request->target;
      if (t.starts_with("/repos/acme/current/"))
        c.respond(200, R"([{"sha":"1111111aaaa"}])");
      else if (t.starts_with("/repos/acme/behind/"))
        c.respond(200, R"([{"sha":"9999999bbbb"}])");
      else if (t.starts_with("/repos/acme/nosha/"))
        c.respond(200, R"([{}])");
      else if (t.starts_with("/repos/acme/empty/"))
        c.respond(200, "[]");
      else if (t.starts_with("/repos/o%3Fq/r/"))
        c.respond(200, R"([{"sha":"8888888"}])");
      else
        c.respond(404, R"({"message":"Not Found"})");
    }
  });
  testing::ScopedEnv api("TARSK_GITHUB_API_URL", server.url(""));
  std::vector<std::string> names;
  for (const Json& info : ok("check_skill_updates"))
    names.push_back(info["name"].get<std::string>());
  std::sort(names.begin(), names.end());
  // "gone" meets a 404 and "empty" has no commits; both drop out silently instead of failing the
  // whole command.
  EXPECT_EQ(names, (std::vector<std::string>{"behind", "nosha", "weird"}));
  for (const Json& info : ok("check_skill_updates")) {
    if (info["name"] == "behind") {
      // The server's "9999999bbbb" is shown cut to its first seven characters, the same length as
      // the stored commit.
      EXPECT_EQ(info, Json::parse(R"({"name":"behind","currentCommit":"2222222",
          "latestCommit":"9999999","sourceRef":"acme/behind@y"})"));
    }
    if (info["name"] == "nosha") {
      EXPECT_EQ(info["latestCommit"], "");
    }
  }
  std::vector<std::string> targets;
  for (const auto& r : server.requests()) {
    targets.push_back(r.target);
    EXPECT_EQ(r.header("Accept"), "application/vnd.github.v3+json");
  }
  std::sort(targets.begin(), targets.end());
  // The command ran twice against this server, so each target was recorded more than once; after
  // sorting, the repeats are adjacent and can be removed.
  targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
  // The local skill and the one without a commit are absent: neither causes a request.
  EXPECT_EQ(targets,
            (std::vector<std::string>{
                "/repos/acme/behind/commits?per_page=1", "/repos/acme/current/commits?per_page=1",
                "/repos/acme/empty/commits?per_page=1", "/repos/acme/gone/commits?per_page=1",
                "/repos/acme/nosha/commits?per_page=1", "/repos/o%3Fq/r/commits?per_page=1"}));
}

}  // namespace
}  // namespace tarsk::app
