// The agent configuration file on real files in a temporary home: reading,
// validation, normalisation, the fixed layout (read back by toml++ and by
// Python's tomllib) and the atomic replace.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "acp-client/config/agents_file.hpp"
#include "core/mcp_client/stdio_launch.hpp"
#include "tests/support/command.hpp"
#include "tests/support/files.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::acp {
namespace {

namespace fs = std::filesystem;
using tarsk::testing::read_file;
using tarsk::testing::write_file;

// Gives each test its own folder, with HOME and PATH pointing into it, so the user's real
// configuration and installed programs play no part. Members are initialised in the order of their
// declaration: the folder must exist before the variables that name it, and `launch_path_` must be
// read before PATH is replaced.
class AgentsFileTest : public ::testing::Test {
 protected:
  AgentsFileTest()
      : launch_path_(core::mcp::program_path()),
        home_env_("HOME", (dir_.path() / "home").string()),
        path_env_("PATH", (dir_.path() / "bin").string()) {
    // Only `home` and `bin` are made. The configuration folder is left out so that tests can see
    // whether the code creates it.
    fs::create_directories(dir_.path() / "home");
    fs::create_directories(dir_.path() / "bin");
  }

  // Spelled out instead of taken from `agents_toml_path()`, so a test that writes through the code
  // and reads here also checks the location.
  fs::path file() const { return dir_.path() / "home/.tarsk/acp/agents.toml"; }
  // Stores the raw text without going through the writer, so it can hold content that the writer
  // would refuse.
  void put(std::string_view text) {
    fs::create_directories(file().parent_path());
    write_file(file(), text);
  }
  std::string read_error(std::string_view text) {
    put(text);
    auto parsed = parse_agents_file(file());
    // A text that is read without error gives `(read)`, so a missing failure shows up as a plain
    // mismatch in the comparison.
    return parsed ? std::string("(read)") : parsed.error();
  }
  void install_grok() {
    const fs::path grok = dir_.path() / "bin/grok";
    write_file(grok, "#!/bin/sh\n");
    // The program has to be executable to count as installed. The tests look it up but do not
    // start it, so the script needs no content.
    fs::permissions(grok, fs::perms::owner_all);
  }

  tarsk::testing::TempDir dir_;
  // The program's PATH as read at its first use stays the real one.
  const std::string launch_path_;
  tarsk::testing::ScopedEnv home_env_;
  tarsk::testing::ScopedEnv path_env_;
};

// Gives an entry that passes validation, disabled and with the source `registry`, so a test
// changes just the field it is about.
ConfiguredAgent agent(std::string id, std::string command = "run") {
  ConfiguredAgent out = default_configured_agent();
  out.id = id;
  out.name = id + " name";
  out.command = std::move(command);
  return out;
}

TEST_F(AgentsFileTest, MissingEmptyAndPartialFilesTakeTheDefaults) {
  auto missing = parse_agents_file(file());
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->changed);
  EXPECT_EQ(missing->file, AcpAgentsFile{});
  // Reading a missing file must not create its folder as a side effect.
  EXPECT_FALSE(fs::exists(file().parent_path()));

  for (const char* text : {"", "  \n# only a comment\r\n"}) {
    put(text);
    auto parsed = parse_agents_file(file());
    ASSERT_TRUE(parsed) << parsed.error();
    // An existing file without keys gives the same defaults as a missing one, but is not reported
    // as changed.
    EXPECT_FALSE(parsed->changed);
    EXPECT_EQ(parsed->file, AcpAgentsFile{});
  }

  // Mixes CRLF line ends, a comment and the unknown keys `colour` and `description`; none of them
  // may make the read fail.
  put("[general]\r\nidleTimeoutSecs = 60 # a comment\r\ncolour = \"blue\"\r\n\r\n[[agents]]\r\n"
      "id = \"a\"\r\nname = \"A\"\r\ncommand = \"x\"\r\ndescription = \"gone\"\r\nsort = -4\r\n");
  auto parsed = parse_agents_file(file());
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->file.general.idle_timeout_secs, 60u);
  EXPECT_EQ(parsed->file.general.permission_default, "prompt");
  ASSERT_EQ(parsed->file.agents.size(), 1u);
  const ConfiguredAgent& a = parsed->file.agents[0];
  EXPECT_FALSE(a.enabled);
  EXPECT_EQ(a.source, "registry");
  EXPECT_EQ(a.sort, -4);
  EXPECT_FALSE(a.icon);

  ASSERT_TRUE(write_agents_file(parsed->file));
  // The rewrite drops the comment and the unknown keys, turns CRLF into LF and spells out the
  // defaults. There is no `agents = []` line, because one agent is present.
  EXPECT_EQ(read_file(file()),
            "[general]\nidleTimeoutSecs = 60\nmaxConcurrentProcesses = 0\n"
            "permissionDefault = \"prompt\"\nregistryRefresh = \"on_start\"\n\n"
            "[[agents]]\nid = \"a\"\nname = \"A\"\nenabled = false\nsource = \"registry\"\n"
            "command = \"x\"\nargs = []\nsort = -4\n\n[agents.env]\n");
}

TEST_F(AgentsFileTest, ReadFailuresNameTheirLineAndColumnOrTheirValue) {
  // Columns count from 1 and point at the value: `idleTimeoutSecs` has 15 characters and ` = ` has
  // 3, so the value starts at column 19. 4294967296 is one more than a 32-bit field holds. The
  // later cases fail in validation, which works on the filled structs and so has no position to
  // give.
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"[general]\nidleTimeoutSecs = -1\n",
       "invalid value: integer `-1`, expected u64 for key `idleTimeoutSecs` at line 2, column 19"},
      {"[general]\nmaxConcurrentProcesses = 4294967296\n",
       "invalid value: integer `4294967296`, expected u32 for key `maxConcurrentProcesses` at line "
       "2, column 26"},
      {"[[agents]]\nid = \"a\"\nname = \"A\"\ncommand = \"x\"\nenabled = \"yes\"\n",
       "invalid type: string, expected a boolean for key `enabled` at line 5, column 11"},
      {"[[agents]]\nid = \"a\"\nname = \"A\"\ncommand = \"x\"\nsort = 1.5\n",
       "invalid type: float, expected i32 for key `sort` at line 5, column 8"},
      {"[[agents]]\nid = \"a\"\nname = \"A\"\n", "missing field `command` at line 1, column 1"},
      {"[general]\npermissionDefault = \"Prompt\"\n", "invalid ACP permission_default `Prompt`"},
      {"[general]\nregistryRefresh = \"daily\"\n", "invalid ACP registry_refresh `daily`"},
      {"[[agents]]\nid = \"a\"\nname = \"A\"\ncommand = \"x\"\n"
       "[[agents]]\nid = \"a\"\nname = \"B\"\ncommand = \"y\"\n",
       "duplicate ACP agent id `a`"},
      {"[[agents]]\nid = \" \"\nname = \"A\"\ncommand = \"x\"\n", "ACP agent id must not be empty"},
      {"[[agents]]\nid = \"a\"\nname = \"A\"\ncommand = \"x\"\n[agents.env]\n\"A=B\" = \"1\"\n",
       "ACP agent `a` has an invalid environment entry"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.error) << c.text;

  // The TOML reader's own errors keep their position.
  EXPECT_NE(read_error("[general]\nidleTimeoutSecs = 1\nidleTimeoutSecs = 2\n").find("line 3"),
            std::string::npos);
  // The header is never closed, so the error comes from the TOML parser and not from the field
  // readers.
  EXPECT_NE(read_error("[general\n").find("line 1"), std::string::npos);
  // The byte 0xff cannot occur in UTF-8, and the text is refused before the TOML parser sees it.
  EXPECT_NE(read_error("id = \"\xff\"\n").find("UTF-8"), std::string::npos);

  // Ids that differ in case are two agents.
  put("[[agents]]\nid = \"a\"\nname = \"A\"\ncommand = \"x\"\n"
      "[[agents]]\nid = \"A\"\nname = \"B\"\ncommand = \"y\"\n");
  EXPECT_TRUE(parse_agents_file(file()));

  // Puts a folder in the place of the file. This must be an error: taking it for a missing file
  // would hide the problem behind the defaults.
  fs::remove(file());
  fs::create_directories(file());
  EXPECT_FALSE(parse_agents_file(file()));
}

TEST_F(AgentsFileTest, ValidationOfOneAgent) {
  const struct {
    ConfiguredAgent agent;
    const char* error;
  } cases[] = {
      {agent("\t"), "ACP agent id must not be empty"},
      {[] {
         auto a = agent("a");
         // The ideographic space, three bytes in UTF-8, which a check for ASCII spaces would take
         // for content.
         a.name = "\u3000";
         return a;
       }(),
       "ACP agent `a` name must not be empty"},
      {agent("a", " "), "ACP agent `a` command must not be empty"},
      {agent("a", std::string("x\0y", 3)), "ACP agent `a` command contains a NUL byte"},
      {[] {
         auto a = agent("a");
         // The explicit length matters: without it the string would end at the NUL and be empty,
         // and an empty argument is allowed. The good first argument shows that the check goes on
         // past it.
         a.args = {"ok", std::string("\0", 1)};
         return a;
       }(),
       "ACP agent `a` command contains a NUL byte"},
      {[] {
         auto a = agent("a");
         a.env[""] = "v";
         return a;
       }(),
       "ACP agent `a` has an invalid environment entry"},
      {[] {
         auto a = agent("a");
         // Here the name is good and the value holds the NUL, so this reaches the last of the
         // environment checks.
         a.env["K"] = std::string("\0", 1);
         return a;
       }(),
       "ACP agent `a` has an invalid environment entry"},
  };
  for (const auto& c : cases) {
    auto valid = validate_configured_agent(c.agent);
    // Stops the test before `error()` is called on a successful result, which would be undefined.
    ASSERT_FALSE(valid) << c.error;
    EXPECT_EQ(valid.error(), c.error);
  }
  // The helper's entry passes unchanged, so each failure above comes from the one field that its
  // case sets.
  EXPECT_TRUE(validate_configured_agent(agent("a")));
}

TEST_F(AgentsFileTest, TheWriterKeepsItsLayoutAndReadsBack) {
  AcpAgentsFile empty;
  // No folder exists yet, so this also covers `create_agent_config_dir` making both levels.
  ASSERT_TRUE(write_agents_file(empty));
  EXPECT_EQ(read_file(file()),
            "agents = []\n\n[general]\nidleTimeoutSecs = 1800\nmaxConcurrentProcesses = 0\n"
            "permissionDefault = \"prompt\"\nregistryRefresh = \"on_start\"\n");
  struct stat info {};
  ASSERT_EQ(::stat(file().c_str(), &info), 0);
  // The mask removes the file type bits, which `st_mode` also holds.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file().parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  AcpAgentsFile file_;
  // The largest values that can be written: 2^63 - 1 for a TOML integer and 2^32 - 1 for the
  // 32-bit field.
  file_.general = {9223372036854775807u, 4294967295u, "full_access", "never"};
  ConfiguredAgent grok = agent("grok-build", "grok");
  grok.name = "Grok Build";
  grok.enabled = true;
  // Has the program and arguments that the Grok step looks for, but no `GROK_MANAGED_BY_NPM`, so
  // reading it back must report no change.
  grok.args = {"agent", "stdio"};
  file_.agents.push_back(grok);
  ConfiguredAgent odd = agent("odd \"one\"", "C:\\tools\\a b.exe");
  odd.source = "custom";
  odd.args = {"--flag"};
  // The value needs escapes for a line break, quotes, a tab and a control character. The dotted
  // name has to be quoted, or it would be read back as a nested table.
  odd.env = {{"API_KEY", "s3cret\n\"x\"\t\x01"}, {"dotted.name", "ü"}};
  odd.icon = "https://example.test/i.png";
  // Written as a subtraction because 2147483648 does not fit a 32-bit `int`, so negating that
  // literal would give a wider type.
  odd.sort = -2147483647 - 1;
  file_.agents.push_back(odd);
  ASSERT_TRUE(write_agents_file(file_));
  const std::string text = read_file(file());
  // Cuts out the first entry, up to the next header. Its two final line breaks are the end of the
  // empty `[agents.env]` header and the blank line before the next entry.
  const std::size_t first = text.find("[[agents]]");
  EXPECT_EQ(
      text.substr(first, text.find("[[agents]]", first + 1) - first),
      "[[agents]]\nid = \"grok-build\"\nname = \"Grok Build\"\nenabled = true\n"
      "source = \"registry\"\ncommand = \"grok\"\nargs = [\n    \"agent\",\n    \"stdio\",\n]\n"
      "sort = 0\n\n[agents.env]\n\n");
  EXPECT_NE(text.find("icon = \"https://example.test/i.png\"\nsort = -2147483648\n"),
            std::string::npos);

  auto back = parse_agents_file(file());
  ASSERT_TRUE(back) << back.error();
  EXPECT_FALSE(back->changed);
  // Compares every field, so escapes, number limits and the absent icon must all survive the round
  // trip.
  EXPECT_EQ(back->file, file_);

  // Python's reader sees the same records.
  auto python = tarsk::testing::run_command(
      "/usr/bin/python3 -c 'import tomllib,json,sys; d=tomllib.load(open(sys.argv[1],\"rb\")); "
      "print(json.dumps(d,sort_keys=True,ensure_ascii=False))' " +
      tarsk::testing::shell_quote(file().string()));
  ASSERT_EQ(python.exit_code, 0) << python.output;
  // A second, independent parser guards against a mistake that the writer and toml++ might share.
  EXPECT_NE(python.output.find(R"("idleTimeoutSecs": 9223372036854775807)"), std::string::npos);
  // In a raw string the backslashes stand as they are, so this matches the escapes in Python's
  // JSON output.
  EXPECT_NE(python.output.find(R"("API_KEY": "s3cret\n\"x\"\t\u0001")"), std::string::npos);
  EXPECT_NE(python.output.find(R"("dotted.name": "ü")"), std::string::npos);
  EXPECT_NE(python.output.find(R"("command": "C:\\tools\\a b.exe")"), std::string::npos);
  // The entry without variables still has its `env` table, since the header is written even when
  // it is empty.
  EXPECT_NE(python.output.find(R"("env": {})"), std::string::npos);
}

TEST_F(AgentsFileTest, AFailedWriteLeavesThePreviousFile) {
  AcpAgentsFile first;
  first.agents.push_back(agent("a"));
  ASSERT_TRUE(write_agents_file(first));
  const std::string before = read_file(file());

  AcpAgentsFile too_large;
  // This is 2^63, one above the limit. Validation lets it pass and `agents_file_toml` refuses it,
  // still before anything is written.
  too_large.general.idle_timeout_secs = 9223372036854775808u;
  auto failed = write_agents_file(too_large);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("out-of-range"), std::string::npos);

  AcpAgentsFile invalid;
  // The second invalid file fails earlier, in validation, so both ways of refusing a file are
  // covered.
  invalid.agents = {agent("a"), agent("a")};
  EXPECT_EQ(write_agents_file(invalid).error(), "duplicate ACP agent id `a`");
  EXPECT_EQ(read_file(file()), before);
  // No temporary file may stay beside the target after the good write and the two refused ones.
  EXPECT_EQ(tarsk::testing::names_in(file().parent_path()),
            std::vector<std::string>{"agents.toml"});
}

TEST_F(AgentsFileTest, NormalisationDisablesQuarantinedAgentsAndRewritesGrok) {
  // The first entry leaves out `source` and so counts as a registry agent. The second is `custom`,
  // which the quarantine does not cover, and must stay enabled.
  put("[[agents]]\nid = \"qoder\"\nname = \"Q\"\nenabled = true\ncommand = \"npx\"\n"
      "[[agents]]\nid = \"qoder-custom\"\nname = \"Q\"\nenabled = true\nsource = "
      "\"custom\"\ncommand = \"x\"\n");
  auto parsed = parse_agents_file(file());
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_TRUE(parsed->changed);
  EXPECT_FALSE(parsed->file.agents[0].enabled);
  EXPECT_TRUE(parsed->file.agents[1].enabled);
  // Without `enabled` the entry is already off, so the quarantine has nothing to change or report.
  put("[[agents]]\nid = \"qoder\"\nname = \"Q\"\ncommand = \"npx\"\n");
  EXPECT_FALSE(parse_agents_file(file())->changed);

  // An installed grok started directly loses GROK_MANAGED_BY_NPM.
  const std::string grok_entry =
      "[[agents]]\nid = \"grok-build\"\nname = \"G\"\ncommand = \"/opt/x/Grok-cli.exe\"\n";
  put(grok_entry +
      "args = [\"agent\", \"stdio\"]\n[agents.env]\nGROK_MANAGED_BY_NPM = \"1\"\nK = \"v\"\n");
  parsed = parse_agents_file(file());
  EXPECT_TRUE(parsed->changed);
  EXPECT_EQ(parsed->file.agents[0].env, (std::map<std::string, std::string>{{"K", "v"}}));
  // The arguments are not exactly `agent` and `stdio`, so the entry is left alone and keeps the
  // variable.
  put(grok_entry + "args = [\"stdio\"]\n[agents.env]\nGROK_MANAGED_BY_NPM = \"1\"\n");
  EXPECT_FALSE(parse_agents_file(file())->changed);

  // npx of the Grok package: rewritten only when grok is installed, and only
  // with -y/--yes/--registry= before the package.
  const std::string npx =
      "[[agents]]\nid = \"grok-build\"\nname = \"G\"\ncommand = \"C:/node/npx.cmd\"\n"
      "args = [\"--yes\", \"--registry=https://r.test/\", \"@xai-official/grok@1.0.0\", \"agent\", "
      "\"stdio\"]\n"
      "[agents.env]\nGROK_MANAGED_BY_NPM = \"1\"\n";
  put(npx);
  parsed = parse_agents_file(file());
  // The PATH folder is still empty, so there is no program to switch to and the npx launch stays,
  // its variable included.
  EXPECT_FALSE(parsed->changed);
  install_grok();
  // The same file read again now gives another result, because the rewrite depends on the programs
  // found at the time of reading.
  parsed = parse_agents_file(file());
  EXPECT_TRUE(parsed->changed);
  EXPECT_EQ(parsed->file.agents[0].command, (dir_.path() / "bin/grok").string());
  EXPECT_EQ(parsed->file.agents[0].args, (std::vector<std::string>{"agent", "stdio"}));
  EXPECT_TRUE(parsed->file.agents[0].env.empty());
  // The program is still installed here, so it is the unknown option `--quiet` that prevents the
  // rewrite.
  put("[[agents]]\nid = \"grok-build\"\nname = \"G\"\ncommand = \"npx\"\n"
      "args = [\"--quiet\", \"@xai-official/grok@1.0.0\"]\n");
  EXPECT_FALSE(parse_agents_file(file())->changed);
}

TEST_F(AgentsFileTest, EnabledAgentSpecsSortStably) {
  std::vector<ConfiguredAgent> agents;
  // The two lowest `sort` values belong to entries that must be left out: `off` is disabled, and
  // `qoder` is enabled but quarantined. `b` and `d` share the value 2, so they must keep their
  // list order after `c`.
  for (auto [id, sort, enabled] :
       {std::tuple{"b", 2, true}, std::tuple{"c", -1, true}, std::tuple{"d", 2, true},
        std::tuple{"off", -5, false}, std::tuple{"qoder", -9, true}}) {
    ConfiguredAgent a = agent(id);
    a.sort = sort;
    a.enabled = enabled;
    agents.push_back(a);
  }
  std::vector<std::string> ids;
  for (const auto& a : enabled_agent_specs(agents)) ids.push_back(a.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"c", "b", "d"}));
}

}  // namespace
}  // namespace tarsk::acp
