/*
 * Tests for the CLI tool helpers, run on real files and small shell scripts under a
 * `CodingCliHome` folder instead of mocks. The file tests follow a configuration file from
 * locating it, through atomic writes, to saving and restoring its backup slot. Order matters
 * inside a test: later checks rely on the files, modes and links that earlier steps left behind.
 * The install probe tests start child processes, and the JSON and env tests compare text before
 * and after a change.
 */
#include "core/repo/cli_config/cli_tool.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

#include "core/repo/cli_config/env_file.hpp"
#include "core/testing/coding_cli_home.hpp"
#include "tests/support/command.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/test_paths.hpp"

namespace tarsk::core::cli_config {
namespace {

namespace fs = std::filesystem;
using testing::CodingCliHome;

// Ids are matched exactly, so a capital letter or a trailing blank is refused and the error
// repeats the text as given. The path checks run in nested scopes because each overrides an
// environment variable for a few lines only.
TEST(CliToolTest, IdsNamesAndPaths) {
  CodingCliHome home;
  EXPECT_EQ(parse_cli_tool("gemini"), CliTool::Gemini);
  for (const char* id : {"Codex", "codex ", "vscode", ""}) {
    EXPECT_EQ(parse_cli_tool(id).error().display(),
              std::string("Not found: Unknown CLI tool: ") + id);
  }
  EXPECT_EQ(cli_tool_display_name(CliTool::Gemini), "Gemini CLI");
  const fs::path h = home.home();
  // The vectors are compared in order, so a swap of the two candidates fails here even though the
  // same files are named.
  EXPECT_EQ(*cli_tool_config_paths(CliTool::ClaudeCode),
            (std::vector<fs::path>{h / ".claude/settings.json", h / ".claude/config.json"}));
  EXPECT_EQ(*cli_tool_config_paths(CliTool::Gemini),
            (std::vector<fs::path>{h / ".gemini/.env", h / ".gemini/settings.json"}));
  EXPECT_EQ(*cli_tool_config_paths(CliTool::Cursor),
            std::vector<fs::path>{h / ".config/Cursor/User/settings.json"});
  EXPECT_EQ(*cli_backup_file_path(CliTool::Codex, "auth.json"),
            h / ".tarsk/backups/codex/auth.json");
  {
    ::tarsk::testing::ScopedEnv xdg("XDG_CONFIG_HOME", "/elsewhere/config");
    // An absolute `XDG_CONFIG_HOME` takes the place of `h/.config` as a whole; only
    // `Cursor/User/settings.json` is added to it.
    EXPECT_EQ(*cli_tool_config_paths(CliTool::Cursor),
              std::vector<fs::path>{"/elsewhere/config/Cursor/User/settings.json"});
  }
  {
    ::tarsk::testing::ScopedEnv xdg("XDG_CONFIG_HOME", "relative");  // only absolute paths count
    EXPECT_EQ(cli_tool_config_paths(CliTool::Cursor)->front(),
              h / ".config/Cursor/User/settings.json");
  }
  ::tarsk::testing::ScopedEnv profile("USERPROFILE", "/profile");
  {
    ::tarsk::testing::ScopedEnv no_home("HOME", "");
    EXPECT_EQ(*cli_config_backup_dir(), fs::path("/profile/.tarsk/backups"));
  }
  ::tarsk::testing::ScopedEnv no_home("HOME", std::nullopt);
  ::tarsk::testing::ScopedEnv no_profile("USERPROFILE", std::nullopt);
  // With neither variable set there is no folder to build on, and each tool reports that as an
  // error rather than giving a relative path.
  for (const CliTool tool : kCliTools) {
    EXPECT_EQ(cli_tool_config_paths(tool).error().display(),
              "Not found: Could not determine home directory");
  }
  // The existence check has no error to return, so an unknown home directory simply counts as no
  // file.
  EXPECT_FALSE(cli_config_file_exists(CliTool::Codex));
}

// The user's own files beside and behind a configuration file stay theirs:
// a file of any name beside it, a link and the file it leads to, its mode.
TEST(CliToolTest, SafeWritesKeepTheUsersNeighboursLinksAndModes) {
  // The first write goes to a folder this test has not made, so the writer must create it as well
  // as the file.
  CodingCliHome home;
  ASSERT_TRUE(write_file_atomic(home / ".claude/new/settings.json", "{}"));
  EXPECT_EQ(home.read(".claude/new/settings.json"), "{}");
  EXPECT_EQ(home.mode(".claude/new/settings.json"), 0600u);
  // One entry means the temporary file used for the atomic write is gone and only `settings.json`
  // is left.
  EXPECT_EQ(std::distance(fs::directory_iterator(home / ".claude/new"), fs::directory_iterator()),
            1);
  // 0640 differs from the 0600 that a new file got above, so a writer that forgot to carry the old
  // mode over would be noticed.
  home.write(".claude/kept.json", "old", 0640);
  // `kept.tmp` is a name a writer could easily pick for its own temporary file. Its contents must
  // survive the write to `kept.json`.
  home.write(".claude/kept.tmp", "the user's own", 0600);
  ASSERT_TRUE(write_file_atomic(home / ".claude/kept.json", "new"));
  EXPECT_EQ(home.mode(".claude/kept.json"), 0640u);
  EXPECT_EQ(home.read(".claude/kept.tmp"), "the user's own");
  ASSERT_TRUE(write_file_atomic(home / ".claude/new/settings.json", "{}", 0644));
  EXPECT_EQ(home.mode(".claude/new/settings.json"), 0600u);  // a replaced file keeps its own

  // Links, relative and absolute, chained, and one whose file is missing:
  // the write lands at the end of the chain, and the links stay links.
  home.write("dotfiles/claude.json", "{\"mine\": 1}", 0644);
  fs::create_directories(home / ".config/opencode");
  // A relative link is resolved from the folder that holds it: `.claude/../dotfiles/claude.json`
  // is `dotfiles/claude.json` under the home folder. Resolving it from the working directory would
  // miss the file.
  fs::create_symlink("../dotfiles/claude.json", home / ".claude/settings.json");
  // This makes a chain of two: `opencode.json` leads to `settings.json`, which leads to
  // `claude.json`. A writer that followed one link only would replace `settings.json` with a plain
  // file.
  fs::create_symlink(home / ".claude/settings.json", home / ".config/opencode/opencode.json");
  ASSERT_TRUE(write_file_atomic(home / ".config/opencode/opencode.json", "through"));
  EXPECT_TRUE(fs::is_symlink(home / ".claude/settings.json"));
  EXPECT_TRUE(fs::is_symlink(home / ".config/opencode/opencode.json"));
  EXPECT_EQ(home.read("dotfiles/claude.json"), "through");
  EXPECT_EQ(home.mode("dotfiles/claude.json"), 0644u);
  fs::create_directories(home / ".gemini");
  // `dotfiles/gemini.env` does not exist yet, so the write has to create the link's target rather
  // than put a file where the link is.
  fs::create_symlink(home / "dotfiles/gemini.env", home / ".gemini/.env");
  ASSERT_TRUE(write_file_atomic(home / ".gemini/.env", "A=1\n"));
  EXPECT_TRUE(fs::is_symlink(home / ".gemini/.env"));
  EXPECT_EQ(home.read("dotfiles/gemini.env"), "A=1\n");
}

TEST(CliToolTest, JsonFilesAreReadStrictly) {
  CodingCliHome home;
  const fs::path file = home / "c.json";
  // A missing file is an error with the path and the system's reason, not an empty document, so
  // callers have to handle absence themselves.
  EXPECT_EQ(read_json_file(file).error().display(), "Gateway error: Failed to read " +
                                                        file.string() +
                                                        ": No such file or directory (os error 2)");
  home.write("c.json", "{\"a\": 1, // no\n}");
  // `rfind` with position 0 is a prefix test. The parser's own wording after the colon is left
  // open, so a change in it does not break the test.
  EXPECT_EQ(read_json_file(file).error().display().rfind(
                "Gateway error: Failed to parse JSON in " + file.string() + ": ", 0),
            0u);
  // A top-level array is accepted: the reader checks syntax only, and a caller that needs an
  // object must check for one.
  home.write("c.json", "[1]");
  EXPECT_EQ(*read_json_file(file), Json::array({1}));
}

// The order of keys is part of the result. Taking `b` out of `abcd` puts `d` in its slot and gives
// `adc`, where closing the gap would give `acd`. Removing the last key moves nothing, and an
// unknown key leaves the object as it was.
TEST(CliToolTest, RemovingAMemberMovesTheLastIntoItsPlace) {
  auto keys = [](const Json& object) {
    std::string out;
    for (const auto& [key, value] : object.items()) out += key;
    return out;
  };
  const struct {
    const char* remove;
    const char* order;
  } cases[] = {{"b", "adc"}, {"d", "abc"}, {"a", "dbc"}, {"x", "abcd"}};
  for (const auto& c : cases) {
    Json object = Json::parse(R"({"a":1,"b":2,"c":3,"d":4})");
    remove_member_moving_last(object, c.remove);
    EXPECT_EQ(keys(object), c.order) << c.remove;
  }
}

// A slot is in one of three states: nothing recorded, recorded as absent, or holding bytes. The
// steps take one slot through them in turn, so each check depends on the state left by the one
// before.
TEST(CliToolTest, BackupSlotsAreCopiesOfTheirOwn) {
  CodingCliHome home;
  const fs::path auth = home / ".codex/auth.json";
  // Without a record the restore does nothing and says so with false. This differs from a recorded
  // absence, which is an instruction to remove the file.
  EXPECT_EQ(*restore_cli_backup(*read_cli_backup_slot(CliTool::Codex, "auth.json"), auth),
            false);  // no slot
  EXPECT_EQ(read_cli_backup_slot(CliTool::Codex, "auth.json")->kind, BackupSlot::Kind::Unknown);
  // A missing file is recorded as missing, and restoring that removes the file.
  ASSERT_TRUE(backup_cli_config_file(auth, CliTool::Codex, std::nullopt));
  EXPECT_EQ(read_cli_backup_slot(CliTool::Codex, "auth.json")->kind, BackupSlot::Kind::Absent);
  EXPECT_EQ(home.mode(".tarsk/backups/codex/auth.json.absent"), 0600u);
  home.write(".codex/auth.json", "made since");
  EXPECT_EQ(*restore_cli_backup(*read_cli_backup_slot(CliTool::Codex, "auth.json"), auth), true);
  EXPECT_FALSE(home.exists(".codex/auth.json"));
  // Restoring absence a second time finds nothing to remove and still succeeds, so a repeated
  // restore does no harm.
  EXPECT_EQ(*restore_cli_backup(*read_cli_backup_slot(CliTool::Codex, "auth.json"), auth),
            true);  // still none

  // A file's bytes replace the record of its absence, and the other way round.
  home.write(".codex/auth.json", R"({"tokens": {"id": "login"}})", 0640);
  ASSERT_TRUE(backup_cli_config_file(auth, CliTool::Codex, home.read(".codex/auth.json")));
  // The `.absent` marker has to go once bytes are saved; with both present the slot would say two
  // things at once.
  EXPECT_FALSE(home.exists(".tarsk/backups/codex/auth.json.absent"));
  EXPECT_EQ(read_cli_backup_slot(CliTool::Codex, "auth.json")->bytes,
            R"({"tokens": {"id": "login"}})");
  EXPECT_EQ(home.read(".tarsk/backups/codex/auth.json"), R"({"tokens": {"id": "login"}})");
  // The copy is 0600 although its source is 0640, since it may hold a login. The source's mode
  // must therefore be recorded apart from the copy's own bits, and the restore to 0640 below
  // depends on that.
  EXPECT_EQ(home.mode(".tarsk/backups/codex/auth.json"), 0600u);
  EXPECT_EQ(home.mode(".tarsk/backups/codex"), 0700u);

  home.write(".codex/auth.json", "changed", 0644);
  EXPECT_EQ(*restore_cli_backup(*read_cli_backup_slot(CliTool::Codex, "auth.json"), auth), true);
  EXPECT_EQ(home.read(".codex/auth.json"), R"({"tokens": {"id": "login"}})");
  EXPECT_EQ(home.mode(".codex/auth.json"), 0644u);  // the replaced file keeps its own mode
  fs::remove(auth);
  EXPECT_EQ(*restore_cli_backup(*read_cli_backup_slot(CliTool::Codex, "auth.json"), auth), true);
  EXPECT_EQ(home.mode(".codex/auth.json"), 0640u);  // a file made anew gets the one it had
  // Restoring does not create folders: with `gone` missing the call fails.
  EXPECT_EQ(restore_cli_backup(*read_cli_backup_slot(CliTool::Codex, "auth.json"),
                               home / "gone/auth.json")
                .error()
                .display(),
            "Gateway error: Failed to restore backup: No such file or directory (os error 2)");

  const fs::path toml = home / ".codex/config.toml";
  // This slot is written by hand, with bytes and nothing else, and must still be readable.
  home.write(".tarsk/backups/codex/config.toml", "model = 'x'\n");  // an older slot
  EXPECT_EQ(read_cli_backup_slot(CliTool::Codex, "config.toml")->bytes, "model = 'x'\n");
  ASSERT_TRUE(backup_cli_config_file(toml, CliTool::Codex, std::nullopt));
  EXPECT_FALSE(home.exists(".tarsk/backups/codex/config.toml"));
  EXPECT_EQ(read_cli_backup_slot(CliTool::Codex, "config.toml")->kind, BackupSlot::Kind::Absent);

  // A folder where the copy should go makes the save fail. The message names the user's file, not
  // the path inside the backups.
  fs::create_directories(home / ".tarsk/backups/gemini/.env");
  home.write(".gemini/.env", "A=1");
  EXPECT_EQ(
      backup_cli_config_file(home / ".gemini/.env", CliTool::Gemini, home.read(".gemini/.env"))
          .error()
          .display(),
      "Gateway error: Failed to backup " + (home / ".gemini/.env").string() +
          ": Is a directory (os error 21)");
}

// The probe accepts a tool only if it exits with 0 and prints something on standard output. The
// four scripts cover padded output, a good line with exit status 1, output on standard error, and
// blanks alone; only the first counts as installed.
TEST(CliToolTest, InstallProbe) {
  CodingCliHome home;
  const fs::path pid_file = home / "hung.pid";
  home.add_program("claude", "echo '  2.1.0 (Claude Code)  '");
  home.add_program("codex", "echo codex-cli 0.40.0; exit 1");
  home.add_program("gemini", "echo 0.9 >&2");
  home.add_program("opencode", "printf ' \\n\\t'");
  EXPECT_EQ(detect_cli_tool_installed(CliTool::ClaudeCode), "2.1.0 (Claude Code)");
  EXPECT_EQ(detect_cli_tool_installed(CliTool::Codex), std::nullopt);
  EXPECT_EQ(detect_cli_tool_installed(CliTool::Gemini), std::nullopt);
  EXPECT_EQ(detect_cli_tool_installed(CliTool::OpenCode), std::nullopt);
  // Octal 377 is the byte 0xFF, which never occurs in UTF-8. It comes back as U+FFFD, encoded as
  // EF BF BD, and the line end is trimmed.
  home.add_program("claude", "printf 'v\\377\\n'");  // bad bytes are replaced
  EXPECT_EQ(detect_cli_tool_installed(CliTool::ClaudeCode), "v\xEF\xBF\xBD");

  // A version query that never ends is not an answer; its whole group goes.
  home.add_program("codex", "sleep 60 & echo $! > " + pid_file.string() + "; wait");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(detect_cli_tool_installed(CliTool::Codex, std::chrono::milliseconds(300)),
            std::nullopt);
  // Five seconds leaves room for a slow machine yet is far below the 60 of `sleep`, so a probe
  // that waited for the child would fail.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  const pid_t sleeper = std::stoi(home.read("hung.pid"));
  // Signal 0 delivers nothing and only asks whether the process exists. A killed process stays
  // visible until it is reaped, so the loop allows up to 100 times 20 ms, or two seconds.
  for (int i = 0; i < 100 && ::kill(sleeper, 0) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_NE(::kill(sleeper, 0), 0);

  EXPECT_EQ(detect_cli_tool_installed(CliTool::Cursor), std::nullopt);
  fs::create_directories(home / "../bin/cursor");  // a folder is no program
  EXPECT_EQ(detect_cli_tool_installed(CliTool::Cursor), std::nullopt);
  fs::remove(home / "../bin/cursor");
  // Run as a version query, this script would count as not installed because of its exit status.
  // The answer `installed` shows that being found is enough for this tool.
  home.add_program("cursor", "exit 1");  // found, never started
  EXPECT_EQ(detect_cli_tool_installed(CliTool::Cursor), "installed");
}

// The real Gemini CLI answers the probe with its version.
TEST(CliToolTest, InstallProbeOfTheRealGeminiCli) {
  const fs::path gemini =
      fs::path(::tarsk::testing::source_dir()) / ".cache/coding-cli-node/node_modules/.bin/gemini";
  ASSERT_TRUE(fs::exists(gemini))
      << "Gemini CLI is not installed: run tests/coding_cli/install_coding_clis.sh";
  CodingCliHome home;
  // `exec` replaces the wrapper shell with the real program, so signals and the exit status reach
  // it directly. The path is quoted in case it contains blanks, and `"$@"` hands on the probe's
  // arguments.
  home.add_program("gemini", "exec " + ::tarsk::testing::shell_quote(gemini.string()) + " \"$@\"");
  // A generous bound: the first start of its bundle can be slow on a busy machine.
  EXPECT_EQ(detect_cli_tool_installed(CliTool::Gemini, std::chrono::seconds(60)), "0.72.0");
}

// The last assignment of a key wins: `a` then ` b ` gives `b`, with blanks and the carriage return
// trimmed. Surrounding quotes are stripped, even doubled ones, while comments and lines without an
// equals sign are ignored. The two base URL keys fill separate fields.
TEST(CliToolTest, GeminiEnvLines) {
  const struct {
    const char* text;
    std::optional<std::string> key;
    std::optional<std::string> url;
    std::optional<std::string> cli_url;
  } cases[] = {
      {"GEMINI_API_KEY=k\nGEMINI_API_BASE_URL=\"http://h/v1beta\"\n", "k", "http://h/v1beta",
       std::nullopt},
      {"GEMINI_API_BASE_URL=a\r\nGEMINI_API_BASE_URL = b \r\n", std::nullopt, "b", std::nullopt},
      {"# GEMINI_API_KEY=k\nGEMINI_API_KEY\n  GEMINI_API_KEY =\"\"\n", "", std::nullopt,
       std::nullopt},
      {"GOOGLE_API_KEY=g\nGEMINI_API_KEY=\"\"k\"\"", "k", std::nullopt, std::nullopt},
      {"GOOGLE_GEMINI_BASE_URL=\"c\"\nGEMINI_API_BASE_URL=b\nGOOGLE_GEMINI_BASE_URL = d",
       std::nullopt, "b", "d"},
  };
  for (const auto& c : cases) {
    const GeminiEnvValues values = read_gemini_env(c.text);
    EXPECT_EQ(values.api_key, c.key) << c.text;
    EXPECT_EQ(values.base_url, c.url) << c.text;
    EXPECT_EQ(values.cli_base_url, c.cli_url) << c.text;
  }
  // Only the gateway's keys are dropped, blanks around the name included. Comments, blank lines
  // and lines that are no pair stay in order, but CRLF line ends come out as LF.
  EXPECT_EQ(env_without_gateway_keys("# c\r\nA=1\r\n GEMINI_API_KEY = x\nno "
                                     "pair\n\nGOOGLE_API_KEY=\nGOOGLE_GEMINI_BASE_URL=u\n"),
            "# c\nA=1\nno pair\n\n");
  // The old `GOOGLE_API_KEY` line is removed, not kept beside the new key, and the one URL is
  // written under both names.
  EXPECT_EQ(env_with_gateway_keys("GOOGLE_API_KEY=g\n", "k", "u"),
            "GEMINI_API_KEY=k\nGEMINI_API_BASE_URL=u\nGOOGLE_GEMINI_BASE_URL=u\n");
}

}  // namespace
}  // namespace tarsk::core::cli_config
