// Whose backup slot is whose: a slot belongs to the file it was taken from
// and ends only once that file is given back, whichever environment the
// program starts in; a failed connect says what is on disk; a file gone
// since the connect comes back from its slot.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/repo/cli_config/cli_config_edit.hpp"
#include "core/repo/cli_config/cli_connection.hpp"
#include "core/repo/cli_config/config_file_write.hpp"
#include "core/testing/coding_cli_home.hpp"
#include "tests/support/files.hpp"
#include "tests/support/scoped_env.hpp"

namespace tarsk::core::cli_config {
namespace {
// Apart from the other tests of this folder, which the unity build joins.
namespace slots {

namespace fs = std::filesystem;
using testing::CodingCliHome;

const std::string kHttp = "http://127.0.0.1:8080/v1";
const std::vector<std::string> kUrls = {kHttp};
const std::string kKey = "tk-" + std::string(64, 'c');
const std::string kUsersOpenCode = "{\n  \"model\": \"mine/m1\",\n  \"theme\": \"x\"\n}\n";

// Sets the hook that makes a step fail, and removes it at the end.
struct FailingSteps {
  explicit FailingSteps(std::function<std::error_code(const fs::path&)> hook) {
    set_file_step_error_for_testing(std::move(hook));
  }
  ~FailingSteps() { set_file_step_error_for_testing(nullptr); }
};

// OpenCode and Cursor, connected from a start with XDG_CONFIG_HOME set and
// then removed or restored from one without it (and the other way round):
// the slot names the file it came from, that file is the one given back,
// the status tells where, and a connect here is refused until then.
TEST(CliConfigBackupsTest, ASlotBelongsToTheFileItWasTakenFrom) {
  const struct {
    CliTool tool;
    const char* file;  // below the configuration folder
    std::string users;
  } tools[] = {
      {CliTool::OpenCode, "opencode/opencode.json", kUsersOpenCode},
      {CliTool::Cursor, "Cursor/User/settings.json", "{\n  \"editor.fontSize\": 14\n}\n"},
  };
  for (const auto& t : tools) {
    for (const bool connected_with_xdg : {true, false}) {
      for (const bool restore : {false, true}) {
        SCOPED_TRACE(std::string(t.file) + (connected_with_xdg ? ", from xdg" : ", to xdg") +
                     (restore ? ", restored" : ", removed"));
        CodingCliHome home;
        const std::string xdg = (home / "xdg").string();
        const std::string there = (connected_with_xdg ? "xdg/" : ".config/") + std::string(t.file);
        const std::string here = (connected_with_xdg ? ".config/" : "xdg/") + std::string(t.file);
        home.write(there, t.users, 0640);
        {
          std::optional<::tarsk::testing::ScopedEnv> env;
          if (connected_with_xdg) env.emplace("XDG_CONFIG_HOME", xdg);
          ASSERT_TRUE(write_cli_tool_config(t.tool, kHttp, kKey, kUrls));
        }
        std::optional<::tarsk::testing::ScopedEnv> env;
        if (!connected_with_xdg) env.emplace("XDG_CONFIG_HOME", xdg);
        const std::string connected = home.read(there);
        const std::string name(cli_tool_display_name(t.tool));
        const std::string elsewhere =
            name + "'s Quick Connect backup belongs to " + (home / there).string() + ", not to " +
            (home / here).string() + ", where " + name +
            " started from Tarsk's environment reads its configuration (XDG_CONFIG_HOME is " +
            (connected_with_xdg ? "not set there" : xdg + " there") + "): remove or restore " +
            name + " to give " + (home / there).string() + " back, then connect again.";
        EXPECT_EQ(cli_tool_half_removed_note(t.tool, kUrls), elsewhere);
        EXPECT_TRUE(cli_tool_has_backup(t.tool, kUrls));
        EXPECT_EQ(write_cli_tool_config(t.tool, kHttp, kKey, kUrls).error().display(),
                  "Gateway error: Failed to write " + name + " config: " + elsewhere);
        EXPECT_EQ(home.read(there), connected);
        EXPECT_FALSE(home.exists(here));
        // A staging folder a stop left beside the file there goes at the
        // next start, here too.
        const std::string stale = there + ".tmp.0123456789abcdef";
        home.write(stale + "/" + fs::path(t.file).filename().string(), connected);
        EXPECT_EQ(recover_cli_config_files(t.tool).temporaries, 1u);
        EXPECT_FALSE(home.exists(stale));

        if (restore) {
          ASSERT_TRUE(restore_cli_tool_backups(t.tool, kUrls));
          EXPECT_TRUE(*restore_cli_tool_backups(t.tool, kUrls) == false);
        } else {
          ASSERT_TRUE(remove_cli_tool_config(t.tool, kHttp, kUrls));
        }
        EXPECT_EQ(home.read(there), t.users);
        EXPECT_EQ(home.mode(there), 0640u);
        EXPECT_FALSE(home.exists(here));
        EXPECT_TRUE(home.holds_no_cli_backups());
        EXPECT_EQ(cli_tool_half_removed_note(t.tool, kUrls), std::nullopt);
        // Connected here now, and given back here.
        ASSERT_TRUE(write_cli_tool_config(t.tool, kHttp, kKey, kUrls));
        EXPECT_EQ(*read_cli_tool_connection(t.tool, kHttp), true);
        ASSERT_TRUE(restore_cli_tool_backups(t.tool, kUrls));
        EXPECT_FALSE(home.exists(here));
        EXPECT_EQ(home.read(there), t.users);
        EXPECT_TRUE(home.holds_no_cli_backups());
      }
    }
  }
}

// A slot whose own file no longer holds the gateway's entries (taken out by
// hand) is done with: it stands in nobody's way, and the connect here
// records the file here. A home copied elsewhere keeps its slots' files:
// they are recorded below the home.
TEST(CliConfigBackupsTest, ASlotItsFileNoLongerNeedsAndACopiedHome) {
  {
    CodingCliHome home;
    home.write(".config/opencode/opencode.json", kUsersOpenCode);
    ASSERT_TRUE(write_cli_tool_config(CliTool::OpenCode, kHttp, kKey, kUrls));
    EXPECT_EQ(home.read(".tarsk/backups/opencode/opencode.json.path"),
              "~/.config/opencode/opencode.json\n");
    home.write(".config/opencode/opencode.json", kUsersOpenCode);
    ::tarsk::testing::ScopedEnv xdg("XDG_CONFIG_HOME", (home / "xdg").string());
    EXPECT_EQ(cli_tool_half_removed_note(CliTool::OpenCode, kUrls), std::nullopt);
    ASSERT_TRUE(write_cli_tool_config(CliTool::OpenCode, kHttp, kKey, kUrls));
    EXPECT_EQ(home.read(".tarsk/backups/opencode/opencode.json.path"),
              "~/xdg/opencode/opencode.json\n");
    ASSERT_TRUE(restore_cli_tool_backups(CliTool::OpenCode, kUrls));
    EXPECT_FALSE(home.exists("xdg/opencode/opencode.json"));
    EXPECT_EQ(home.read(".config/opencode/opencode.json"), kUsersOpenCode);
  }
  CodingCliHome home;
  home.write(".config/opencode/opencode.json", kUsersOpenCode);
  ASSERT_TRUE(write_cli_tool_config(CliTool::OpenCode, kHttp, kKey, kUrls));
  const fs::path copy = home.home().parent_path() / "copied-home";
  fs::copy(home.home(), copy, fs::copy_options::recursive);
  {
    ::tarsk::testing::ScopedEnv moved("HOME", copy.string());
    ASSERT_TRUE(restore_cli_tool_backups(CliTool::OpenCode, kUrls));
    EXPECT_EQ(::tarsk::testing::read_file(copy / ".config/opencode/opencode.json"), kUsersOpenCode);
  }
  EXPECT_EQ(*read_cli_tool_connection(CliTool::OpenCode, kHttp), true);
  fs::remove_all(copy);

  // A record that names no file of OpenCode's kind is none Quick Connect
  // wrote: nothing there is touched for it, and the slot is this file's.
  const std::string connected = home.read(".config/opencode/opencode.json");
  home.write("elsewhere/opencode.json", connected);
  home.write(".tarsk/backups/opencode/opencode.json.path", "~/elsewhere/opencode.json\n");
  EXPECT_EQ(*cli_tool_files_to_give_back(CliTool::OpenCode, kUrls),
            *cli_tool_config_paths(CliTool::OpenCode));
  EXPECT_EQ(recover_cli_config_files(CliTool::OpenCode).temporaries, 0u);
  ASSERT_TRUE(remove_cli_tool_config(CliTool::OpenCode, kHttp, kUrls));
  EXPECT_EQ(home.read("elsewhere/opencode.json"), connected);
  EXPECT_EQ(home.read(".config/opencode/opencode.json"), kUsersOpenCode);
  for (const char* text : {"~/a/../opencode/opencode.json\n", "opencode/opencode.json\n",
                           "/x/opencode/\n", "~/opencode/opencode.json", "/a\n/b\n"})
    EXPECT_EQ(read_slot_path_record(text), std::nullopt) << text;
}

// A connect whose rollback cannot put a file back says so, not "(rolled
// back)", and that file keeps its slot: the restore the status advises
// gives the user's file back. The same for a hard-linked file written in
// place.
TEST(CliConfigBackupsTest, AFailedConnectSaysWhatIsOnDiskAndKeepsItsBackup) {
  const std::string users_auth = R"({"OPENAI_API_KEY": "sk-user-own"})";
  CodingCliHome home;
  home.write(".codex/auth.json", users_auth);
  home.write(".codex/config.toml", "model = \"gpt-5\"\n");
  const fs::path auth = home / ".codex/auth.json";
  const fs::path config = home / ".codex/config.toml";
  const auto staging_of = [](const fs::path& path, const fs::path& file) {
    return path.parent_path() == file.parent_path() &&
           path.filename().string().starts_with(file.filename().string() + ".tmp.");
  };
  {
    // config.toml's write fails, and so does putting auth.json back.
    bool config_failed = false;
    FailingSteps failing([&](const fs::path& path) {
      config_failed = config_failed || staging_of(path, config);
      if (config_failed && (staging_of(path, config) || staging_of(path, auth)))
        return std::make_error_code(std::errc::io_error);
      return std::error_code();
    });
    const auto failed = write_cli_tool_config(CliTool::Codex, kHttp, kKey, kUrls);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(),
              "Gateway error: Failed to write Codex config: Gateway error: Failed to write temp "
              "file beside " +
                  config.string() +
                  ": Input/output error (os error 5); not rolled back: " + auth.string() +
                  " still holds what Quick Connect wrote (Failed to write temp file beside " +
                  auth.string() + ": Input/output error (os error 5))");
  }
  EXPECT_NE(home.read(".codex/auth.json").find(kKey), std::string::npos);
  EXPECT_EQ(home.read(".tarsk/backups/codex/auth.json"), users_auth);
  EXPECT_FALSE(home.exists(".tarsk/backups/codex/config.toml"));
  EXPECT_TRUE(cli_tool_has_backup(CliTool::Codex, kUrls));
  ASSERT_TRUE(restore_cli_tool_backups(CliTool::Codex, kUrls));
  EXPECT_EQ(home.read(".codex/auth.json"), users_auth);
  EXPECT_EQ(home.read(".codex/config.toml"), "model = \"gpt-5\"\n");
  EXPECT_TRUE(home.holds_no_cli_backups());

  // Rolled back: the slots go as they came.
  {
    FailingSteps failing([&](const fs::path& path) {
      return staging_of(path, config) ? std::make_error_code(std::errc::io_error)
                                      : std::error_code();
    });
    const auto failed = write_cli_tool_config(CliTool::Codex, kHttp, kKey, kUrls);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().display().starts_with(
        "Gateway error: Failed to write Codex config (rolled back): "))
        << failed.error().display();
  }
  EXPECT_EQ(home.read(".codex/auth.json"), users_auth);
  EXPECT_TRUE(home.holds_no_cli_backups());
}

// `codex logout` deletes a connected auth.json: the restore and the remove
// give the user's file back from its slot (there is nothing of theirs to
// overwrite), a connect keeps that slot, and a file whose folder went too
// keeps its slot and is named.
TEST(CliConfigBackupsTest, AFileTheCliRemovedIsGivenBack) {
  const std::string users_auth = R"({"OPENAI_API_KEY": "sk-user-own"})";
  const std::string users_config = "model = \"gpt-5\"\n";
  for (const int way : {0, 1, 2}) {
    SCOPED_TRACE(way);
    CodingCliHome home;
    home.write(".codex/auth.json", users_auth, 0640);
    home.write(".codex/config.toml", users_config);
    ASSERT_TRUE(write_cli_tool_config(CliTool::Codex, kHttp, kKey, kUrls));
    fs::remove(home / ".codex/auth.json");
    EXPECT_TRUE(cli_tool_has_backup(CliTool::Codex, kUrls));
    EXPECT_EQ(cli_tool_half_removed_note(CliTool::Codex, kUrls),
              "Codex's configuration is half removed: " + (home / ".codex/config.toml").string() +
                  " still holds Tarsk's entries, and " + (home / ".codex/auth.json").string() +
                  " no longer does: remove or restore again.");
    if (way == 2) {
      // Connected again: the slot keeps the user's file.
      ASSERT_TRUE(write_cli_tool_config(CliTool::Codex, kHttp, kKey, kUrls));
      EXPECT_EQ(home.read(".tarsk/backups/codex/auth.json"), users_auth);
    }
    if (way == 0) {
      ASSERT_TRUE(remove_cli_tool_config(CliTool::Codex, kHttp, kUrls));
    } else {
      ASSERT_TRUE(restore_cli_tool_backups(CliTool::Codex, kUrls));
    }
    EXPECT_EQ(home.read(".codex/auth.json"), users_auth);
    // Made anew by the second connect, the file keeps that one's bits.
    if (way != 2) EXPECT_EQ(home.mode(".codex/auth.json"), 0640u);
    EXPECT_EQ(home.read(".codex/config.toml"), users_config);
    EXPECT_TRUE(home.holds_no_cli_backups());
  }

  CodingCliHome home;
  home.write(".codex/auth.json", users_auth);
  home.write(".codex/config.toml", users_config);
  ASSERT_TRUE(write_cli_tool_config(CliTool::Codex, kHttp, kKey, kUrls));
  fs::remove_all(home / ".codex");
  const std::string kept =
      (home / ".codex/auth.json").string() + " is gone and cannot be made again (its folder " +
      (home / ".codex").string() + " is missing), so Quick Connect keeps its backup; " +
      (home / ".codex/config.toml").string() + " is gone and cannot be made again (its folder " +
      (home / ".codex").string() + " is missing), so Quick Connect keeps its backup";
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(restore_cli_tool_backups(CliTool::Codex, kUrls).error().display(),
              "Gateway error: Failed to restore Codex config: " + kept);
    EXPECT_EQ(remove_cli_tool_config(CliTool::Codex, kHttp, kUrls).error().display(),
              "Gateway error: Removed Tarsk's entries from Codex: " + kept);
    EXPECT_EQ(home.read(".tarsk/backups/codex/auth.json"), users_auth);
  }
  fs::create_directories(home / ".codex");
  ASSERT_TRUE(restore_cli_tool_backups(CliTool::Codex, kUrls));
  EXPECT_EQ(home.read(".codex/auth.json"), users_auth);
  EXPECT_EQ(home.read(".codex/config.toml"), users_config);
  EXPECT_TRUE(home.holds_no_cli_backups());
}

// A write in place (a hard-linked file) made while the tool has no slot
// folder leaves the backups folder that local backups share.
TEST(CliConfigBackupsTest, TheSharedBackupsFolderStays) {
  CodingCliHome home;
  home.write(".claude/settings.json", R"({"env": {"ANTHROPIC_AUTH_TOKEN": ")" + kKey + R"("}})");
  fs::create_hard_link(home / ".claude/settings.json", home / "linked.json");
  fs::create_directories(home / ".tarsk/backups");
  ASSERT_TRUE(remove_cli_tool_config(CliTool::ClaudeCode, kHttp, kUrls));
  EXPECT_EQ(home.read("linked.json"), "{}");
  EXPECT_TRUE(fs::is_directory(home / ".tarsk/backups"));
  EXPECT_TRUE(home.holds_no_cli_backups());
}

}  // namespace slots
}  // namespace
}  // namespace tarsk::core::cli_config
