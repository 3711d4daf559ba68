/*
 * Checks the loader at two levels: parse_skill_md on texts built in memory, and load_skill_dir on
 * real folders, files and a pipe under a temporary folder. The table tests run their rows through
 * one loop, with SCOPED_TRACE adding the input to a failure so that the row can be found. Errors
 * are compared by message, code and position, because callers receive them as values.
 */
#include "cadrel-kit/skills/loader.hpp"

#include <sys/stat.h>

#include "base/json/value.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace cadrel {
namespace {

using tarsk::testing::TempDir;
using tarsk::testing::write_file;

// Null on success. The pointer leads into `result`, which must outlive it.
const SkillScanError* error_of(const std::variant<ParsedSkillMd, SkillScanError>& result) {
  return std::get_if<SkillScanError>(&result);
}

TEST(ParseSkillMdTest, SplitsFrontMatterAndBody) {
  static const struct {
    const char* text;
    const char* name;
    const char* body;
  } cases[] = {
      {"---\nname: pdf\n---\nBody\n", "pdf", "Body\n"},
      // White space before the opening delimiter, trailing breaks kept.
      {"\n\n  \t---\nname: pdf\n---\n\nBody\n\n\n", "pdf", "Body\n\n\n"},
      // Unicode white space (U+3000) counts too.
      {"\u3000---\nname: pdf\n---\nB", "pdf", "B"},
      // Text after the opening delimiter joins the front matter.
      {"---name: pdf\n---\nB", "pdf", "B"},
      // A closing line of five hyphens: the body keeps the extra two.
      {"---\nname: pdf\n-----\nB", "pdf", "--\nB"},
      // Carriage-return line feeds.
      {"---\r\nname: pdf\r\n---\r\n\r\nBody\r\n", "pdf", "Body\r\n"},
      // A quoted name keeps its spaces.
      {"---\nname: \"  spaced  \"\n---\n", "  spaced  ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto result = parse_skill_md(c.text);
    // The streamed message is evaluated only when the assertion fails, and then the pointer is not
    // null.
    ASSERT_EQ(error_of(result), nullptr) << error_of(result)->message;
    const auto& parsed = std::get<ParsedSkillMd>(result);
    EXPECT_EQ(parsed.metadata.name, c.name);
    EXPECT_EQ(parsed.body, c.body);
  }
}

// Sets each known key once, with both flags against their defaults, so a key that is not read
// shows up. `Name` and `unknown` must be ignored; were keys matched without regard to case, `Name`
// would count as a duplicate.
TEST(ParseSkillMdTest, ReadsEveryField) {
  auto result = parse_skill_md(
      "---\n"
      "name: pdf\n"
      "description: Reads PDFs\n"
      "license: MIT\n"
      "metadata:\n"
      "  version: 1.0\n"
      "  count: 3\n"
      "  quoted: '3'\n"
      "  flag: true\n"
      "  none: ~\n"
      "  list: [a, 0x10, -2]\n"
      "argument-hint: <file>\n"
      "when-to-use: a PDF is named\n"
      "disable-model-invocation: true\n"
      "user-invocable: false\n"
      "allowed-tools: [Read, \" Bash \"]\n"
      "context: fork\n"
      "agent: helper\n"
      "Name: ignored\n"
      "unknown: {a: b}\n"
      "---\n");
  ASSERT_EQ(error_of(result), nullptr) << error_of(result)->message;
  const auto& m = std::get<ParsedSkillMd>(result).metadata;
  EXPECT_EQ(m.name, "pdf");
  EXPECT_EQ(m.description, "Reads PDFs");
  EXPECT_EQ(m.license, "MIT");
  ASSERT_TRUE(m.metadata);
  // The compact text shows typing and order together: 1.0 stays a float, 0x10 becomes 16, the
  // quoted '3' stays a string and `~` turns into null.
  EXPECT_EQ(tarsk::base::json::compact(m.metadata->get()),
            R"({"version":1.0,"count":3,"quoted":"3","flag":true,"none":null,"list":["a",16,-2]})");
  EXPECT_EQ(m.argument_hint, "<file>");
  EXPECT_EQ(m.when_to_use, "a PDF is named");
  EXPECT_TRUE(m.disable_model_invocation);
  EXPECT_FALSE(m.user_invocable);
  // Items of a sequence are taken as written, so " Bash " keeps the spaces that the string form
  // would drop.
  EXPECT_EQ(m.allowed_tools, (std::vector<std::string>{"Read", " Bash "}));
  EXPECT_EQ(m.context, "fork");
  EXPECT_EQ(m.agent, "helper");
}

// Covers three ways to write null (nothing, `~` and `null`) and the blank string that counts as
// absent for `allowed-tools`.
TEST(ParseSkillMdTest, DefaultsAndNulls) {
  auto result = parse_skill_md(
      "---\nname: pdf\ndescription:\nlicense: ~\nmetadata: null\nallowed-tools: '   '\n---\n");
  ASSERT_EQ(error_of(result), nullptr) << error_of(result)->message;
  const auto& m = std::get<ParsedSkillMd>(result).metadata;
  EXPECT_EQ(m.description, std::nullopt);
  EXPECT_EQ(m.license, std::nullopt);
  EXPECT_FALSE(m.metadata);
  EXPECT_EQ(m.allowed_tools, std::nullopt);
  EXPECT_FALSE(m.disable_model_invocation);
  // The one flag whose default is true.
  EXPECT_TRUE(m.user_invocable);
}

// Only white space separates words in the string form, so the comma in "Read, Grep" stays with the
// first word.
TEST(ParseSkillMdTest, AllowedToolsForms) {
  static const struct {
    const char* value;
    std::vector<std::string> tools;
  } cases[] = {
      {"\"Read  Grep\tBash\"", {"Read", "Grep", "Bash"}},
      {"Read, Grep", {"Read,", "Grep"}},
      {"\"\u3000Read\u3000Grep \"", {"Read", "Grep"}},
      {"[Read, Grep]", {"Read", "Grep"}},
      {"[]", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto result =
        parse_skill_md(std::string("---\nname: a\nallowed-tools: ") + c.value + "\n---\n");
    ASSERT_EQ(error_of(result), nullptr) << error_of(result)->message;
    // Comparing an optional with a plain vector also demands that a value is present, so `[]` must
    // give an empty list and not an absent one.
    EXPECT_EQ(std::get<ParsedSkillMd>(result).metadata.allowed_tools, c.tools);
  }
}

TEST(ParseSkillMdTest, Failures) {
  static const struct {
    const char* text;
    const char* message;  // empty: any message (the YAML reader's own)
    std::optional<std::uint64_t> line;
    std::optional<std::uint64_t> column;
  } cases[] = {
      {"\xEF\xBB\xBF---\nname: a\n---\n", "SKILL.md is missing YAML frontmatter", {}, {}},
      {"name: a\n", "SKILL.md is missing YAML frontmatter", {}, {}},
      {"--", "SKILL.md is missing YAML frontmatter", {}, {}},
      {"---\n---\nbody", "SKILL.md is missing a closing frontmatter delimiter", {}, {}},
      {"---\nname: a\n", "SKILL.md is missing a closing frontmatter delimiter", {}, {}},
      {"---\ndescription: x\n---\n", "missing field `name`", {}, {}},
      {"---\nname: a\nname: b\n---\n", "duplicate field `name`", 2, 1},
      {"---\nname: a\nlicense: x\nlicense: y\n---\n", "duplicate field `license`", 3, 1},
      {"---\nname: a\nallowed-tools: 5\n---\n",
       "data did not match any variant of untagged enum AllowedToolsFormat", 2, 16},
      {"---\nname: a\nallowed-tools: true\n---\n",
       "data did not match any variant of untagged enum AllowedToolsFormat", 2, 16},
      {"---\nname: a\nallowed-tools: [Read, 5]\n---\n",
       "data did not match any variant of untagged enum AllowedToolsFormat", 2, 16},
      {"---\nname: a\nallowed-tools: {a: b}\n---\n",
       "data did not match any variant of untagged enum AllowedToolsFormat", 2, 16},
      {"---\nname: 12\n---\n", "invalid type: integer `12`, expected a string", 1, 7},
      {"---\nname: a\nuser-invocable: yes\n---\n",
       "invalid type: string \"yes\", expected a boolean", 2, 17},
      {"---\n- a\n---\n", "invalid type: sequence, expected struct SkillMetadata", 1, 1},
      // A syntax error on the first front-matter line is line 1.
      {"---\nname: a\ndescription: x: y\n---\n", "", 2, 15},
      {"---\nname: a: b\n---\n", "", 1, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto result = parse_skill_md(c.text);
    const SkillScanError* error = error_of(result);
    ASSERT_NE(error, nullptr);
    // Syntax errors carry the library's own wording, so those rows check only the position and
    // that there is some text.
    if (*c.message) {
      EXPECT_EQ(error->message, c.message);
    }
    EXPECT_FALSE(error->message.empty());
    EXPECT_EQ(error->code, "parse_failed");
    // The parser sees text alone and leaves the path for load_skill_dir to fill in.
    EXPECT_EQ(error->path, std::filesystem::path());
    EXPECT_EQ(error->line, c.line);
    EXPECT_EQ(error->column, c.column);
  }
}

TEST(ParseSkillMdTest, AliasExpansionIsBounded) {
  // Nine levels of ten aliases each would expand to 10^9 values; a cycle to
  // infinitely many.
  std::string text = "---\nname: a\nmetadata:\n  l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
  // Each level names the one below ten times, once here through `prev` and nine times in the inner
  // loop: l1 stands for 100 strings, l2 for 1000.
  for (int i = 1; i < 9; ++i) {
    std::string prev = "*l" + std::to_string(i - 1);
    text += "  l" + std::to_string(i) + ": &l" + std::to_string(i) + " [" + prev;
    for (int k = 0; k < 9; ++k) text += ", " + prev;
    text += "]\n";
  }
  text += "---\n";
  auto wide = parse_skill_md(text);
  ASSERT_NE(error_of(wide), nullptr);
  EXPECT_EQ(error_of(wide)->code, "parse_failed");
  // The limit is passed inside l3: the outer map, l0, l1 and l2 use 1 + 11 + 111 + 1111 = 1234
  // values, and l3 alone would need 11111.
  EXPECT_EQ(error_of(wide)->message, "metadata expands to more than 10000 values");
  // A list that contains itself adds one value per level, so the depth limit of 128 is passed long
  // before the budget is used up.
  auto cycle = parse_skill_md("---\nname: a\nmetadata: &c [*c]\n---\n");
  ASSERT_NE(error_of(cycle), nullptr);
  EXPECT_EQ(error_of(cycle)->code, "parse_failed");
  // The outermost list is at depth 0, so 200 brackets would reach depth 199, with far fewer values
  // than the budget allows.
  auto deep = parse_skill_md("---\nname: a\nmetadata: " + std::string(200, '[') +
                             std::string(200, ']') + "\n---\n");
  ASSERT_NE(error_of(deep), nullptr);
  EXPECT_EQ(error_of(deep)->message, "metadata is nested too deeply");
  // A few aliases within the budget are expanded.
  auto small = parse_skill_md("---\nname: a\nmetadata:\n  a: &x [1, 2]\n  b: *x\n---\n");
  ASSERT_EQ(error_of(small), nullptr);
  // The alias is written out in full, as JSON has no references.
  EXPECT_EQ(tarsk::base::json::compact(std::get<ParsedSkillMd>(small).metadata.metadata->get()),
            R"({"a":[1,2],"b":[1,2]})");
}

TEST(LoadSkillDirTest, Outcomes) {
  TempDir tmp;
  // The quoted empty name passes the parser and makes the loader use the folder's name, "ok".
  write_file(tmp / "ok/SKILL.md", "---\nname: ''\ndescription: d\n---\nDo it.\n");
  write_file(tmp / "named/SKILL.md", "---\nname: ' Pdf '\n---\n");
  write_file(tmp / "broken/SKILL.md", "no front matter");
  // The byte 0xFF cannot occur in UTF-8, so loading stops before the parser and the code is
  // "unreadable", not "parse_failed".
  write_file(tmp / "binary/SKILL.md", "---\nname: \xff\n---\n");
  // A folder called SKILL.md can be opened for reading; the failure comes from the read.
  std::filesystem::create_directories(tmp / "folder/SKILL.md");
  std::filesystem::create_directories(tmp / "fifo");
  // Nothing ever writes to this pipe, so a blocking open would hang the test.
  ASSERT_EQ(::mkfifo((tmp / "fifo/SKILL.md").c_str(), 0600), 0);
  // The body alone has the size of the limit, and the front matter takes the file past it.
  write_file(tmp / "huge/SKILL.md", "---\nname: x\n---\n" + std::string(4 * 1024 * 1024, 'x'));
  std::filesystem::create_directories(tmp / "empty");

  // A folder without SKILL.md and a folder that does not exist give the same outcome.
  EXPECT_TRUE(std::holds_alternative<NotASkill>(load_skill_dir(tmp / "empty", SkillSource::Tarsk)));
  EXPECT_TRUE(
      std::holds_alternative<NotASkill>(load_skill_dir(tmp / "absent", SkillSource::Tarsk)));

  auto ok = load_skill_dir(tmp / "ok", SkillSource::Claude);
  ASSERT_TRUE(std::holds_alternative<LoadedSkill>(ok));
  const auto& skill = std::get<LoadedSkill>(ok);
  EXPECT_EQ(skill.name, "ok");
  EXPECT_EQ(skill.path, tmp / "ok" / "SKILL.md");
  EXPECT_EQ(skill.body, "Do it.\n");
  EXPECT_EQ(skill.source, SkillSource::Claude);
  EXPECT_EQ(skill.group, std::nullopt);
  EXPECT_EQ(skill.runtime_path, std::nullopt);

  auto named = load_skill_dir(tmp / "named", SkillSource::Tarsk);
  ASSERT_TRUE(std::holds_alternative<LoadedSkill>(named));
  // Only an empty name gives way to the folder's name; spaces around a name are kept.
  EXPECT_EQ(std::get<LoadedSkill>(named).name, " Pdf ");

  auto broken = load_skill_dir(tmp / "broken", SkillSource::Tarsk);
  ASSERT_TRUE(std::holds_alternative<SkillScanError>(broken));
  // Compares the whole struct, so line and column must be absent too: a missing delimiter has no
  // YAML position.
  EXPECT_EQ(std::get<SkillScanError>(broken),
            (SkillScanError{{},
                            {},
                            tmp / "broken/SKILL.md",
                            "SKILL.md is missing YAML frontmatter",
                            "parse_failed"}));

  // Four routes to the same code: the UTF-8 check, a failed read, the file type check and the size
  // limit.
  for (const char* dir : {"binary", "folder", "fifo", "huge"}) {
    auto outcome = load_skill_dir(tmp / dir, SkillSource::Tarsk);
    ASSERT_TRUE(std::holds_alternative<SkillScanError>(outcome)) << dir;
    const auto& error = std::get<SkillScanError>(outcome);
    EXPECT_EQ(error.code, "unreadable");
    EXPECT_EQ(error.path, tmp / dir / "SKILL.md");
    EXPECT_FALSE(error.message.empty());
    EXPECT_EQ(error.line, std::nullopt);
  }
  // Number and wording are the system's own for reading a folder, so this expectation depends on
  // the platform.
  EXPECT_EQ(std::get<SkillScanError>(load_skill_dir(tmp / "folder", SkillSource::Tarsk)).message,
            "Is a directory (os error 21)");
  EXPECT_EQ(std::get<SkillScanError>(load_skill_dir(tmp / "fifo", SkillSource::Tarsk)).message,
            "SKILL.md is not a regular file");
  EXPECT_EQ(std::get<SkillScanError>(load_skill_dir(tmp / "huge", SkillSource::Tarsk)).message,
            "SKILL.md is larger than 4194304 bytes");
}

TEST(LoadSkillDirTest, EmptyNameWithoutFolderName) {
  TempDir tmp;
  write_file(tmp / "SKILL.md", "---\nname: ''\n---\n");
  // `sub` must exist, or the system could not resolve "sub/.." and the outcome would be NotASkill.
  std::filesystem::create_directories(tmp / "sub");
  // The system follows this path to the SKILL.md in the temporary folder, so the file is found and
  // parsed. Its last component is "..", however, which gives no name to replace the empty one.
  auto outcome = load_skill_dir(tmp / "sub" / "..", SkillSource::Tarsk);
  ASSERT_TRUE(std::holds_alternative<SkillScanError>(outcome));
  EXPECT_EQ(std::get<SkillScanError>(outcome).message, "Skill directory name is missing");
  // The code is that of a parse failure although the YAML itself was read without error.
  EXPECT_EQ(std::get<SkillScanError>(outcome).code, "parse_failed");
}

}  // namespace
}  // namespace cadrel
