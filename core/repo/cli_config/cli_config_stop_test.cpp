// Quick Connect's writes against the real world: a tool that writes its
// file while a connect writes it, and a process stopped (SIGKILL) at each
// of its steps in turn, then started again.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <map>

#include "core/repo/cli_config/cli_config_edit.hpp"
#include "core/repo/cli_config/cli_connection.hpp"
#include "core/repo/cli_config/config_file_write.hpp"
#include "core/testing/coding_cli_home.hpp"
#include "tests/support/command.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/files.hpp"
#include "tests/support/test_paths.hpp"

namespace tarsk::core::cli_config {
namespace {

namespace fs = std::filesystem;
using testing::CodingCliHome;

const std::string kStopUrl = "http://127.0.0.1:8080/v1";
const std::vector<std::string> kStopUrls = {kStopUrl};
const std::string kStopKey = "tk-" + std::string(64, 'b');

// Removes the step hook at the end of a test.
struct StepHook {
  explicit StepHook(std::function<void(const fs::path&)> hook) {
    set_file_step_hook_for_testing(std::move(hook));
  }
  ~StepHook() { set_file_step_hook_for_testing(nullptr); }
};

// The staging file of a write of `file` (in its staging folder beside it).
bool is_temporary_of(const fs::path& path, const fs::path& file) {
  const fs::path folder = path.parent_path();
  return folder.parent_path() == file.parent_path() && path.filename() == file.filename() &&
         folder.filename().string().starts_with(file.filename().string() + ".tmp.");
}

// What Claude Code's first run does to settings.json: it moves a setting
// from ~/.claude.json into the file's env. A writer of the file, given the
// home; it answers what the file then holds.
using ToolWrite = std::function<std::string(const CodingCliHome&)>;

const ToolWrite kScriptedFirstRun = [](const CodingCliHome& home) {
  Json value = Json::parse(home.read(".claude/settings.json"));
  value["env"]["DISABLE_AUTOUPDATER"] = "1";
  home.write(".claude/settings.json", value.dump());
  return value.dump();
};

// Runs the real Claude Code for the first time in the home (its
// ~/.claude.json still says "autoUpdates": false) until it has moved that
// setting into settings.json, then stops it (its process group; everything
// it reaches for meets a closed port).
const ToolWrite kRealFirstRun = [](const CodingCliHome& home) -> std::string {
  const fs::path claude =
      fs::path(::tarsk::testing::source_dir()) / ".cache/coding-cli-node/node_modules/.bin/claude";
  if (!fs::exists(claude)) {
    ADD_FAILURE() << "Claude Code is not installed: run tests/coding_cli/install_coding_clis.sh";
    return {};
  }
  home.write(".claude.json", R"({"autoUpdates": false})");
  const fs::path settings = home / ".claude/settings.json";
  const std::string closed = "http://127.0.0.1:" + std::to_string(::tarsk::testing::unused_port());
  const auto quoted = [](const fs::path& path) { return ::tarsk::testing::shell_quote(path); };
  const auto result = ::tarsk::testing::run_command(
      "HTTPS_PROXY=" + closed + " HTTP_PROXY=" + closed + " ANTHROPIC_BASE_URL=" + closed +
      " DISABLE_TELEMETRY=1 DISABLE_ERROR_REPORTING=1 "
      "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1 bash -c '"
      "setsid \"$0\" -p hi >/dev/null 2>&1 </dev/null & pid=$!; "
      "for i in $(seq 600); do grep -q DISABLE_AUTOUPDATER \"$1\" && break; sleep 0.1; done; "
      "kill -KILL -- -$pid; wait $pid; grep -q DISABLE_AUTOUPDATER \"$1\"' " +
      quoted(claude) + " " + quoted(settings) + " 2>&1");
  EXPECT_EQ(result.exit_code, 0) << result.output;
  return home.read(".claude/settings.json");
};

const std::string kUsersSettings = "{\n  \"model\": \"opus\"\n}\n";

// The tool writes the file between the connect's read and its rename: the
// connect reads again, and both the tool's change and the gateway's entries
// are there; the slot holds the file as the tool left it, and the remove
// gives that back.
void expect_a_write_before_the_rename_kept(const ToolWrite& tool_writes) {
  CodingCliHome home;
  home.write(".claude/settings.json", kUsersSettings);
  const fs::path settings = home / ".claude/settings.json";
  std::string theirs;
  StepHook hook([&](const fs::path& path) {
    if (path == settings && theirs.empty()) theirs = tool_writes(home);
  });
  ASSERT_TRUE(write_cli_tool_config(CliTool::ClaudeCode, kStopUrl, kStopKey, kStopUrls));
  ASSERT_NE(theirs, kUsersSettings);
  const Json connected = Json::parse(home.read(".claude/settings.json"));
  EXPECT_EQ(connected["env"]["DISABLE_AUTOUPDATER"], "1");
  EXPECT_EQ(connected["env"]["ANTHROPIC_AUTH_TOKEN"], kStopKey);
  EXPECT_EQ(connected["model"], "opus");
  EXPECT_EQ(home.read(".tarsk/backups/claude_code/settings.json"), theirs);
  ASSERT_TRUE(remove_cli_tool_config(CliTool::ClaudeCode, kStopUrl, kStopUrls));
  EXPECT_EQ(home.read(".claude/settings.json"), theirs);
}

// The tool writes the file after the connect's write, before its rollback
// (an empty key never reads as connected): the rollback leaves the tool's
// file, and puts back only what still holds the connect's. The tool's file
// still holds the gateway's address, so its slot stays.
void expect_a_write_before_the_rollback_kept(const ToolWrite& tool_writes) {
  CodingCliHome home;
  home.write(".claude/settings.json", kUsersSettings);
  const fs::path settings = home / ".claude/settings.json";
  int temporaries = 0;
  std::string theirs;
  StepHook hook([&](const fs::path& path) {
    if (is_temporary_of(path, settings) && ++temporaries == 2) theirs = tool_writes(home);
  });
  EXPECT_EQ(write_cli_tool_config(CliTool::ClaudeCode, kStopUrl, "", kStopUrls).error().display(),
            "Gateway error: Post-write validation failed for Claude Code: config does not "
            "appear connected after write (rolled back)");
  ASSERT_EQ(temporaries, 2);
  EXPECT_EQ(Json::parse(theirs)["env"]["DISABLE_AUTOUPDATER"], "1");
  EXPECT_EQ(home.read(".claude/settings.json"), theirs);
  EXPECT_FALSE(home.exists(".claude/config.json"));
  EXPECT_EQ(home.read(".tarsk/backups/claude_code/settings.json"), kUsersSettings);
  EXPECT_FALSE(home.exists(".tarsk/backups/claude_code/config.json.absent"));
}

TEST(CliConfigStopTest, AWriteNeverOverwritesWhatTheToolWroteAMomentBefore) {
  expect_a_write_before_the_rename_kept(kScriptedFirstRun);
  expect_a_write_before_the_rollback_kept(kScriptedFirstRun);
  {
    // A file that changes at every try: refused by name, the tool's last
    // write kept, no slot left.
    CodingCliHome home;
    home.write(".claude/settings.json", kUsersSettings);
    const fs::path settings = home / ".claude/settings.json";
    int writes = 0;
    StepHook hook([&](const fs::path& path) {
      if (path == settings)
        ::tarsk::testing::write_file(settings,
                                     R"({"model": "opus", "n": )" + std::to_string(++writes) + "}");
    });
    EXPECT_EQ(
        write_cli_tool_config(CliTool::ClaudeCode, kStopUrl, kStopKey, kStopUrls).error().display(),
        "Gateway error: " + settings.string() +
            " kept changing while Quick Connect wrote it: try again once the program that "
            "writes it is done");
    EXPECT_EQ(writes, kChangedFileRetries + 1);
    EXPECT_EQ(home.read(".claude/settings.json"),
              R"({"model": "opus", "n": )" + std::to_string(writes) + "}");
    EXPECT_FALSE(home.exists(".claude/config.json"));
    EXPECT_TRUE(home.holds_no_cli_backups());
  }
}

// The same with the real Claude Code's first run.
TEST(CliConfigStopTest, TheRealClaudeCodesFirstRunDuringAConnectIsKept) {
  expect_a_write_before_the_rename_kept(kRealFirstRun);
  expect_a_write_before_the_rollback_kept(kRealFirstRun);
}

// Every path below the home (".tarsk" aside), with what it is and holds,
// its mode, owner and link count.
std::map<std::string, std::string> listing(const CodingCliHome& home) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(home.home()); it != fs::end(it); ++it) {
    const std::string relative = fs::relative(it->path(), home.home()).string();
    if (relative == ".tarsk") {
      it.disable_recursion_pending();
      continue;
    }
    struct stat info {};
    ::lstat(it->path().c_str(), &info);
    if (it->is_symlink()) {
      out[relative] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[relative] = "folder";
    } else {
      out[relative] = ::tarsk::testing::read_file(it->path()) + " (" +
                      std::to_string(info.st_mode & 07777) + ", " + std::to_string(info.st_uid) +
                      ":" + std::to_string(info.st_gid) + ", " + std::to_string(info.st_nlink) +
                      " links)";
    }
  }
  return out;
}

// What a stop may leave until the next start: staging files and folders,
// records of writes in place. None anywhere below the home.
std::vector<std::string> leftovers(const CodingCliHome& home) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(home.home()); it != fs::end(it); ++it) {
    const std::string name = it->path().filename().string();
    const std::size_t marker = name.rfind(".tmp.");
    if ((marker != std::string::npos && name.size() == marker + 5 + 16) ||
        name.ends_with(".writing"))
      out.push_back(fs::relative(it->path(), home.home()).string());
  }
  return out;
}

struct StopFile {
  const char* path;
  const char* bytes;
};
struct Scene {
  const char* name;
  CliTool tool;
  std::vector<StopFile> files;
  std::vector<std::pair<const char*, const char*>> links = {};       // link, target
  std::vector<std::pair<const char*, const char*>> hard_links = {};  // new name, file
  // Run as a user without root, and the file a root-owned one of their group.
  const char* shared_file = nullptr;
};

constexpr uid_t kStopUser = 65534;
constexpr gid_t kAdmGroup = 4;

void set_up(const CodingCliHome& home, const Scene& scene) {
  for (const auto& file : scene.files) home.write(file.path, file.bytes, 0640);
  for (const auto& [link, target] : scene.links) {
    fs::create_directories((home / link).parent_path());
    fs::create_symlink(target, home / link);
  }
  for (const auto& [name, file] : scene.hard_links) {
    fs::create_directories((home / name).parent_path());
    fs::create_hard_link(home / file, home / name);
  }
  fs::create_directories(home / "dotfiles");
  if (scene.shared_file != nullptr) {
    home.give_to(kStopUser, kStopUser);
    ASSERT_EQ(::chown((home / scene.shared_file).c_str(), 0, kAdmGroup), 0);
    ASSERT_EQ(::chmod((home / scene.shared_file).c_str(), 0660), 0);
  }
}

enum class Op { Connect, Remove, Restore };

bool run(Op op, CliTool tool) {
  switch (op) {
    case Op::Connect:
      return write_cli_tool_config(tool, kStopUrl, kStopKey, kStopUrls).has_value();
    case Op::Remove:
      return remove_cli_tool_config(tool, kStopUrl, kStopUrls).has_value();
    case Op::Restore:
      return restore_cli_tool_backups(tool, kStopUrls).has_value();
  }
  return false;
}

// Runs `body` as the scene's user: in a child without root for a shared
// file, here otherwise. Its status: 0 for true, 1 for false, 128 + the
// signal that stopped it.
int as_user(const Scene& scene, const std::function<bool()>& body, bool in_child) {
  if (scene.shared_file == nullptr && !in_child) return body() ? 0 : 1;
  std::optional<testing::ChildIdentity> user;
  if (scene.shared_file != nullptr)
    user = testing::ChildIdentity{.uid = kStopUser, .gid = kStopUser, .groups = {kAdmGroup}};
  return testing::run_in_child([&] { return body() ? 0 : 1; }, user);
}

// A connect, a remove and a restore, each stopped at its n-th change of
// the file system for every n, and each made to fail there (EIO) for
// every n; then the program starts again (what the stop left is dealt
// with, and nothing of it is left anywhere below the home) and the command
// runs again (a stopped or failed connect is connected again, then
// removed): every file of the user's comes back byte for byte with its
// mode, owner and link count, no folder or slot is left, and the tool reads
// as not connected.
TEST(CliConfigStopTest, StoppedOrFailedAtEachStepAndStartedAgainNothingIsLost) {
  const Scene scenes[] = {
      {"a dangling dotfiles link",
       CliTool::ClaudeCode,
       {},
       {{".claude/settings.json", "../dotfiles/claude/settings.json"}}},
      {"a hard-linked file written in place",
       CliTool::ClaudeCode,
       {{"dotfiles/settings.json", "{\n  \"model\": \"opus\",\n  \"theme\": \"dark\"\n}\n"}},
       {},
       {{".claude/settings.json", "dotfiles/settings.json"}}},
      {"a replaced login",
       CliTool::Codex,
       {{".codex/auth.json", R"({"tokens": {"refresh_token": "mine"}})"},
        {".codex/config.toml",
         "model_provider = \"any\"\n[model_providers.any]\nname = 'Mine'\n"
         "base_url = 'https://mine.example/v1'\n"}}},
      {"comments", CliTool::Gemini, {{".gemini/settings.json", "{\n  // mine\n  \"ui\": {}\n}\n"}}},
      {"two files",
       CliTool::OpenCode,
       {{".config/opencode/opencode.json", R"({"model": "mine/m1"})"},
        {".config/opencode/opencode.jsonc", "{\n  \"theme\": \"x\", // mine\n}\n"}}},
      {"a root-owned file of the user's group, without root",
       CliTool::ClaudeCode,
       {{".claude/settings.json", "{\"model\": \"opus\"}"},
        {".claude/config.json", "{\"theme\": \"dark\"}"}},
       {},
       {},
       ".claude/settings.json"},
  };
  for (const Scene& scene : scenes) {
    if (scene.shared_file != nullptr && ::geteuid() != 0) {
      std::cout << "not root: " << scene.name << " not tried\n";
      continue;
    }
    for (const Op op : {Op::Connect, Op::Remove, Op::Restore}) {
      for (const bool failing : {false, true}) {
        bool finished = false;
        int steps = 0;
        for (int stop_at = 1; !finished && stop_at < 200; ++stop_at) {
          SCOPED_TRACE(std::string(scene.name) + ", op " + std::to_string(static_cast<int>(op)) +
                       (failing ? ", failed" : ", stopped") + " at step " +
                       std::to_string(stop_at));
          CodingCliHome home;
          ASSERT_NO_FATAL_FAILURE(set_up(home, scene));
          const auto original = listing(home);
          if (op != Op::Connect) {
            ASSERT_EQ(as_user(
                          scene, [&] { return run(Op::Connect, scene.tool); }, false),
                      0);
          }
          const int status = as_user(
              scene,
              [&] {
                int step = 0;
                if (failing) {
                  set_file_step_error_for_testing([&](const fs::path&) {
                    return ++step == stop_at ? std::make_error_code(std::errc::io_error)
                                             : std::error_code();
                  });
                } else {
                  set_file_step_hook_for_testing([&](const fs::path&) {
                    if (++step == stop_at) ::raise(SIGKILL);
                  });
                }
                const bool done = run(op, scene.tool);
                set_file_step_error_for_testing(nullptr);
                set_file_step_hook_for_testing(nullptr);
                finished = step < stop_at;
                return done && finished;
              },
              !failing);
          if (!failing) {
            finished = status == 0;
            if (!finished) {
              ASSERT_EQ(status, 128 + SIGKILL);
            }
          } else if (scene.shared_file != nullptr) {
            finished = status == 0;
          }
          ++steps;
          // Started again.
          ASSERT_EQ(
              as_user(
                  scene, [&] { return recover_cli_config_files(scene.tool).kept.empty(); }, false),
              0);
          EXPECT_EQ(leftovers(home), std::vector<std::string>{});
          if (op == Op::Connect) {
            ASSERT_EQ(as_user(
                          scene, [&] { return run(Op::Connect, scene.tool); }, false),
                      0);
            ASSERT_EQ(as_user(
                          scene, [&] { return run(Op::Remove, scene.tool); }, false),
                      0);
          } else {
            ASSERT_EQ(as_user(
                          scene, [&] { return run(op, scene.tool); }, false),
                      0);
          }
          EXPECT_EQ(listing(home), original);
          EXPECT_TRUE(home.holds_no_cli_backups());
          EXPECT_EQ(leftovers(home), std::vector<std::string>{});
          EXPECT_EQ(*read_cli_tool_connection(scene.tool, kStopUrl), false);
        }
        EXPECT_TRUE(finished) << scene.name;
        EXPECT_GT(steps, 3) << scene.name;
      }
    }
  }
}

}  // namespace
}  // namespace tarsk::core::cli_config
