// The skill source parser, the manifest file and the path rules of the
// skill commands, as tables.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/commands/skills/skill_catalogue.hpp"
#include "app/commands/skills/skill_manifest.hpp"
#include "app/commands/skills/skill_source.hpp"
#include "tests/support/files.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::app {
namespace {

// Follows the quoted input in the error for short forms, so the rows below supply just the opening
// and the input itself.
constexpr std::string_view kFormatTail =
    "'. Expected 'owner/repo', 'owner/repo@skill', GitHub URL, or local path.";

// The rows fix which part wins when several could name the skill. An "@" suffix beats a path part,
// so "owner/repo/pdf@docx" gives "docx". An "@" with nothing after it stays in the repository
// name, and one followed by a slash does not split: "owner/repo@a/b" gives repository "repo@a" and
// skill "b". In a tree address, a folder under "skills" or a single folder after the branch names
// the skill, while "tree/main/a/b" names none.
TEST(SkillSourceTest, ParsesEveryForm) {
  const struct {
    std::string input;
    std::string owner;
    std::string repo;
    std::optional<std::string> skill;
  } cases[] = {
      // Short forms.
      {"owner/repo", "owner", "repo", std::nullopt},
      {" \u3000owner/repo.git/ \n", "owner", "repo", std::nullopt},
      {"owner/repo.git.git//", "owner", "repo", std::nullopt},
      {"owner/repo@pdf", "owner", "repo", "pdf"},
      {"owner/repo@", "owner", "repo@", std::nullopt},
      {"owner/repo@a/b", "owner", "repo@a", "b"},
      {"owner/repo/pdf", "owner", "repo", "pdf"},
      {"owner/repo.git/pdf", "owner", "repo", "pdf"},
      {"owner/repo/pdf@docx", "owner", "repo", "docx"},
      {"//owner//repo", "owner", "repo", std::nullopt},
      // Code-hosting addresses.
      {"https://github.com/owner/repo", "owner", "repo", std::nullopt},
      {"https://github.com/owner/repo.git", "owner", "repo", std::nullopt},
      {"https://github.com/owner/repo/tree/main/skills/pdf", "owner", "repo", "pdf"},
      {"https://github.com/owner/repo/blob/main/skills/pdf/SKILL.md", "owner", "repo", "pdf"},
      {"https://github.com/owner/repo/tree/main/pdf", "owner", "repo", "pdf"},
      {"https://github.com/owner/repo/tree/main", "owner", "repo", std::nullopt},
      {"https://github.com/owner/repo/tree/dev", "owner", "repo", std::nullopt},
      {"https://github.com/owner/repo/tree/main/a/b", "owner", "repo", std::nullopt},
      {"https://github.com/owner/repo/tree", "owner", "repo", "tree"},
      {"https://github.com/owner/repo/x/skills", "owner", "repo", std::nullopt},
      {"https://github.com/owner/repo/a/skills/pdf/b", "owner", "repo", "pdf"},
      {"https://github.com/owner/repo/tree/main/skills/pdf@docx", "owner", "repo", "docx"},
      {"https://github.com/o/r/github.com/x/y", "o", "r", std::nullopt},
      {"github.com/owner/repo.git.git/pdf", "owner", "repo", "pdf"},
      // The code host is tested first.
      {"https://skills.example/github.com/a/b", "a", "b", std::nullopt},
      // Listing-service addresses: the repository is kept as written.
      {"https://skills.example/owner/repo/pdf", "owner", "repo", "pdf"},
      {"https://skills.example/owner/repo", "owner", "repo", std::nullopt},
      {"https://skills.example/owner/repo/pdf/extra", "owner", "repo", "pdf"},
      {"https://skills.example/owner/repo.git.x/pdf", "owner", "repo.git.x", "pdf"},
      {"https://skills.example/owner/repo@docx", "owner", "repo", "docx"},
  };
  for (const auto& c : cases) {
    // The listing host is passed in, so these rows do not depend on the environment variable that
    // the one-argument call uses.
    auto parsed = parse_skill_source(c.input, "skills.example");
    // The assertion guards the dereference below. Its message is evaluated on failure alone, which
    // matters because error() may not be called on a result that holds a value.
    ASSERT_TRUE(parsed) << c.input << ": " << parsed.error();
    EXPECT_EQ(*parsed, (SkillSource{c.owner, c.repo, c.skill})) << c.input;
  }
}

// The quoted input differs by form. Address errors show the text after trimming and cutting, so "
// github.com@pdf " is reported as "github.com" and "owner/.git/" as "owner/". Short-form errors
// repeat the input untouched, with its spaces and its "@" part.
TEST(SkillSourceTest, RefusesWithTheTextOfItsForm) {
  const struct {
    std::string input;
    std::string error;
  } cases[] = {
      {"https://github.com/owner", "Invalid GitHub URL: https://github.com/owner"},
      {" github.com@pdf ", "Invalid GitHub URL: github.com"},
      {"https://github.com/owner/.git/", "Invalid GitHub URL: https://github.com/owner/"},
      {"https://skills.example/owner", "Invalid skills.example URL: https://skills.example/owner"},
      {"skills.example", "Invalid skills.example URL: skills.example"},
      {"a/b/c/d", "Invalid source format 'a/b/c/d" + std::string(kFormatTail)},
      {" skills-folder@x ", "Invalid source format ' skills-folder@x " + std::string(kFormatTail)},
      {"", "Invalid source format '" + std::string(kFormatTail)},
      {"@pdf", "Invalid source format '@pdf" + std::string(kFormatTail)},
  };
  for (const auto& c : cases) {
    auto parsed = parse_skill_source(c.input, "skills.example");
    // Must hold before error() is read; a row that parses by mistake ends the test here instead.
    ASSERT_FALSE(parsed) << c.input;
    EXPECT_EQ(parsed.error(), c.error) << c.input;
  }
}

// The braces end the first override before the second one begins, so the two settings cannot
// overlap.
TEST(SkillSourceTest, TheListingHostComesFromItsAddress) {
  {
    testing::ScopedEnv url("TARSK_SKILLS_LISTING_URL", "http://127.0.0.1:4567/api");
    EXPECT_EQ(skills_listing_url(), "http://127.0.0.1:4567/api");
    // The port belongs to the host, while the scheme and the path "/api" do not.
    EXPECT_EQ(skills_listing_host(), "127.0.0.1:4567");
    // Called without a host, the parser takes the one from the variable, and the same host then
    // appears in its error text.
    EXPECT_EQ(parse_skill_source("http://127.0.0.1:4567/o/r/s"), (SkillSource{"o", "r", "s"}));
    EXPECT_EQ(parse_skill_source("http://127.0.0.1:4567/o").error(),
              "Invalid 127.0.0.1:4567 URL: http://127.0.0.1:4567/o");
  }
  // An empty optional removes the variable, so the built-in default is what gets tested, whatever
  // the surrounding environment sets.
  testing::ScopedEnv unset("TARSK_SKILLS_LISTING_URL", std::nullopt);
  EXPECT_EQ(skills_listing_host(), "skills.sh");
}

TEST(SkillManifestTest, WritesSixStringKeysIndentedByTwo) {
  // The values are assigned by position, so reordering the fields of the struct would silently
  // shift them between keys.
  const SkillManifest manifest{"github",
                               "owner/repo@pdf",
                               "main",
                               "abc1234",
                               skill_manifest_time(1'766'059'200'123'000'000),
                               "marketplace"};
  // Compared as one whole text, which fixes the key order, the indentation and the absence of a
  // final line break together.
  EXPECT_EQ(skill_manifest_text(manifest),
            "{\n"
            "  \"source_kind\": \"github\",\n"
            "  \"source_ref\": \"owner/repo@pdf\",\n"
            "  \"branch\": \"main\",\n"
            "  \"commit\": \"abc1234\",\n"
            "  \"installed_at\": \"2025-12-18T12:00:00.123+00:00\",\n"
            "  \"installed_via\": \"marketplace\"\n"
            "}");

  // The fraction grows in steps of three digits and keeps its zeros: 120 milliseconds give ".120",
  // one microsecond gives ".000001" and seven nanoseconds give ".000000007". A whole second has no
  // fraction at all.
  const struct {
    std::int64_t nanos;
    std::string text;
  } times[] = {
      {0, "1970-01-01T00:00:00+00:00"},
      {1'766'059'200'000'000'000, "2025-12-18T12:00:00+00:00"},
      {1'766'059'200'120'000'000, "2025-12-18T12:00:00.120+00:00"},
      {1'766'059'200'000'001'000, "2025-12-18T12:00:00.000001+00:00"},
      {1'766'059'200'000'000'007, "2025-12-18T12:00:00.000000007+00:00"},
  };
  for (const auto& t : times) EXPECT_EQ(skill_manifest_time(t.nanos), t.text) << t.nanos;

  // Written into the folder and read back the same.
  testing::TempDir dir;
  ASSERT_TRUE(write_skill_manifest(dir.path(), manifest));
  // Read as raw text, apart from the manifest reader, so an error shared by writer and reader
  // cannot cancel out.
  EXPECT_EQ(testing::read_file(dir / "skill-manifest.json"), skill_manifest_text(manifest));
  // The optional fields come back holding values, since the writer emits all six keys.
  EXPECT_EQ(read_skill_manifest(dir.path()),
            (StoredSkillManifest{"github", "owner/repo@pdf", "main", "abc1234",
                                 manifest.installed_at, "marketplace"}));
  // The folder "missing" was never created, so this also shows that writing does not create it.
  EXPECT_EQ(write_skill_manifest(dir / "missing", manifest).error(),
            "No such file or directory (os error 2)");
}

TEST(SkillManifestTest, ReadsOnlyWellFormedManifests) {
  // The expected result both for absent optional keys and for explicit nulls, which the reader
  // does not tell apart.
  const StoredSkillManifest minimal{"local",      std::nullopt, std::nullopt,
                                    std::nullopt, "t",          std::nullopt};
  // The refused rows each break one rule: a required key absent or null, an optional key of the
  // wrong type, a repeated key, an array in place of an object, a byte-order mark, a byte that is
  // not UTF-8, empty text, and JSON that is not an object. The unknown key "extra" is accepted and
  // dropped.
  const struct {
    std::string text;
    std::optional<StoredSkillManifest> expected;
  } cases[] = {
      {R"({"source_kind":"local","installed_at":"t"})", minimal},
      {R"({"installed_at":"t","source_ref":null,"branch":null,"commit":null,)"
       R"("installed_via":null,"extra":[1],"source_kind":"local"})",
       minimal},
      {R"({"source_kind":"github","source_ref":"o/r@s","branch":"b","commit":"c",)"
       R"("installed_at":"t","installed_via":"v"})",
       StoredSkillManifest{"github", "o/r@s", "b", "c", "t", "v"}},
      {R"({"source_kind":"local"})", std::nullopt},
      {R"({"source_kind":"local","installed_at":null})", std::nullopt},
      {R"({"source_kind":"local","installed_at":"t","commit":5})", std::nullopt},
      {R"({"source_kind":"local","installed_at":"t","source_kind":"github"})", std::nullopt},
      {R"(["local",null,null,null,"t",null])", std::nullopt},
      {"\xEF\xBB\xBF{\"source_kind\":\"local\",\"installed_at\":\"t\"}", std::nullopt},
      {"{\"source_kind\":\"l\xFF\",\"installed_at\":\"t\"}", std::nullopt},
      {"", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_skill_manifest(c.text), c.expected) << c.text;

  testing::TempDir dir;
  // The fresh folder is empty, so this is the case where the file cannot be opened.
  EXPECT_EQ(read_skill_manifest(dir.path()), std::nullopt);
  // A directory under the manifest's name gets past opening and fails at reading, which covers the
  // other way to get none.
  std::filesystem::create_directory(dir / "skill-manifest.json");
  EXPECT_EQ(read_skill_manifest(dir.path()), std::nullopt);
}

TEST(SkillPathsTest, ComparesAndSplitsByComponents) {
  // Doubled slashes, a trailing slash and "." parts make no difference. Letter case, the leading
  // slash and backslashes do, as a backslash is an ordinary character in a name here.
  const struct {
    std::string a;
    std::string b;
    bool same;
  } pairs[] = {
      {"/h/.tarsk/skills/pdf/SKILL.md", "/h/.tarsk/skills/pdf/SKILL.md", true},
      {"/h//.tarsk/skills/pdf/SKILL.md/", "/h/.tarsk/skills/pdf/SKILL.md", true},
      {"/h/./.tarsk/skills/pdf/SKILL.md", "/h/.tarsk/skills/pdf/SKILL.md", true},
      {"/h/.tarsk/skills/PDF/SKILL.md", "/h/.tarsk/skills/pdf/SKILL.md", false},
      {"h/.tarsk/skills/pdf/SKILL.md", "/h/.tarsk/skills/pdf/SKILL.md", false},
      {"/h\\.tarsk\\skills\\pdf\\SKILL.md", "/h/.tarsk/skills/pdf/SKILL.md", false},
      {"", "/h/.tarsk/skills/pdf/SKILL.md", false},
  };
  for (const auto& p : pairs) EXPECT_EQ(same_path_components(p.a, p.b), p.same) << p.a;

  // A trailing slash is ignored, so "/a/b/" has the parent "/a", where the standard library's
  // parent_path would give "/a/b". The root and the empty path have none.
  const struct {
    std::string path;
    std::optional<std::string> parent;
  } parents[] = {
      {"/a/b/SKILL.md", "/a/b"}, {"/a/b/", "/a"},    {"/a", "/"}, {"a", ""}, {"a//b", "a"},
      {"/", std::nullopt},       {"", std::nullopt},
  };
  for (const auto& p : parents) {
    const auto parent = path_parent(p.path);
    // The path is turned into text inside the optional, so that the empty parent of "a" stays
    // distinct from having no parent.
    EXPECT_EQ(parent ? std::optional(parent->string()) : std::nullopt, p.parent) << p.path;
  }
}

}  // namespace
}  // namespace tarsk::app
