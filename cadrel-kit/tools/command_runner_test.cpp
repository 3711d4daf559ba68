#include "cadrel-kit/tools/command_runner.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "base/unique_fd.hpp"
#include "cadrel-kit/testing/scripted.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace cadrel {
namespace {

using namespace std::chrono_literals;
using tarsk::testing::TempDir;

CommandSpec shell(std::string script, std::string cwd = {}) {
  return {.program = "bash",
          .args = {"-c", std::move(script)},
          .cwd = std::move(cwd),
          .env = {},
          .search_path = std::nullopt};
}

CommandRun plain(std::stop_token abort = {},
                 std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
  return {.abort = abort,
          .description = std::nullopt,
          .tool_name = "Bash",
          .sink = std::nullopt,
          .timeout = timeout,
          .timing = {}};
}

// True once the process is gone (or only a zombie waiting for its reaper).
bool process_gone(pid_t pid) {
  for (int i = 0; i < 400; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!stat || !std::getline(stat, line)) return true;
    const auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z')
      return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

pid_t read_pid(const std::filesystem::path& file) {
  for (int i = 0; i < 500; ++i) {
    const std::string text = tarsk::testing::read_file(file);
    if (!text.empty() && text.back() == '\n') return std::stoi(text);
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

TEST(CommandRunner, KeepsTheFirstBytesOfEachStreamAndDrainsTheRest) {
  auto out = run_command_streaming(
      shell("head -c 300000 /dev/zero | tr '\\0' a; printf 'warn' >&2; exit 4"), plain());
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->stdout_text.size(), 200000u);
  EXPECT_EQ(out->stdout_text, std::string(199977, 'a') + "\n... (stdout truncated)");
  EXPECT_EQ(out->stderr_text, "warn");
  EXPECT_EQ(out->exit_code, 4);
}

TEST(CommandRunner, LineEndingsStdinAndBrokenUtf8) {
  // Standard input is at its end at once, so `cat` returns.
  auto out = run_command_streaming(shell("cat; printf 'a\\r\\nb\\rc\\xff'; printf 'e\\r\\n' >&2"),
                                   plain());
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->stdout_text, "a\nb\nc\xEF\xBF\xBD");
  EXPECT_EQ(out->stderr_text, "e\n");
  EXPECT_EQ(out->exit_code, 0);
}

TEST(CommandRunner, RunsInTheGivenFolderWithTheGivenEnvironment) {
  TempDir dir;
  CommandSpec spec = shell("pwd; printf %s \"$TARSK_RUNNER_PROBE\"", dir.path().string());
  spec.env.emplace_back("TARSK_RUNNER_PROBE", "set");
  auto out = run_command_streaming(spec, plain());
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->stdout_text, dir.path().string() + "\nset");

  // A held folder is started in whatever its name leads to by now: renamed
  // and its old name a link elsewhere, the command still starts in it.
  const auto real = std::filesystem::canonical(dir.path());
  std::filesystem::create_directory(real / "held");
  tarsk::base::UniqueFd held(::open((real / "held").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(held.get(), 0);
  std::filesystem::rename(real / "held", real / "moved");
  std::filesystem::create_directory_symlink("/", real / "held");
  CommandSpec in_held = shell("pwd -P", (real / "held").string());
  in_held.cwd_fd = held.get();
  out = run_command_streaming(in_held, plain());
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->stdout_text, (real / "moved").string() + "\n");
}

TEST(CommandRunner, SpawnFailuresSendNothing) {
  auto [events, receiver] = sdk_channel(8);
  CommandRun run = plain();
  run.sink = ToolProgressSink{.tool_use_id = "t1", .events = events};
  auto out = run_command_streaming({.program = "tarsk-no-such-program",
                                    .args = {},
                                    .cwd = {},
                                    .env = {},
                                    .search_path = std::nullopt},
                                   run);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "Failed to spawn Bash: No such file or directory");
  // A program found in the given search path only.
  TempDir empty;
  out = run_command_streaming(
      {.program = "bash", .args = {}, .cwd = {}, .env = {}, .search_path = empty.path().string()},
      run);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "Failed to spawn Bash: No such file or directory");
  events = SdkSender();
  run.sink.reset();
  EXPECT_TRUE(testing::drain(receiver, 100ms).empty());
}

TEST(CommandRunner, WhatTheCommandLeftRunningEndsWithItAndATimeOutKillsTheTree) {
  TempDir dir;
  // The shell ends at once; its background sleep, which holds both pipes, is
  // ended with it, so the run ends too.
  auto out = run_command_streaming(
      shell("sleep 30 & echo $! > pid; echo started", dir.path().string()), plain({}, 60s));
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->stdout_text, "started\n");
  EXPECT_EQ(out->exit_code, 0);
  EXPECT_TRUE(process_gone(read_pid(dir / "pid")));

  std::filesystem::remove(dir / "pid");
  out = run_command_streaming(shell("sleep 30 & echo $! > pid; wait", dir.path().string()),
                              plain({}, 1500ms));
  ASSERT_FALSE(out);
  // The seconds counted when the deadline was seen (1, or more on a loaded
  // machine); the text's form is pinned below.
  EXPECT_TRUE(out.error().starts_with("Bash timed out after ")) << out.error();
  EXPECT_NE(out.error(), "Bash timed out after 0s");
  EXPECT_TRUE(process_gone(read_pid(dir / "pid")));

  out = run_command_streaming(shell("echo never"), plain({}, 0ms));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "Bash timed out after 0s");
}

TEST(CommandRunner, AnAbortKillsTheTree) {
  TempDir dir;
  std::stop_source abort;
  std::jthread aborter([&] {
    read_pid(dir / "pid");
    abort.request_stop();
  });
  auto out = run_command_streaming(shell("sleep 30 & echo $! > pid; wait", dir.path().string()),
                                   plain(abort.get_token()));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "Bash aborted");
  EXPECT_TRUE(process_gone(read_pid(dir / "pid")));

  // Already aborted: nothing starts.
  out =
      run_command_streaming(shell("touch started", dir.path().string()), plain(abort.get_token()));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "Bash aborted");
  EXPECT_FALSE(std::filesystem::exists(dir / "started"));
}

// A command that kills or stops its keeper ($PPID): the call ends at once
// with the reason, and what the command started (holding the output pipe,
// and in a session of its own) is ended with it. Where the system gives
// commands cgroups of their own they hold the tree; elsewhere the program
// is the subreaper of what the keeper leaves.
TEST(CommandRunner, AKeeperKilledOrStoppedByItsCommandEndsTheCallAndTheTree) {
  const struct {
    const char* to_keeper;
    const char* reason;
  } cases[] = {
      {"kill -9 $PPID", "the process keeper was killed (signal 9)"},
      {"kill -STOP $PPID", "the process keeper was stopped (signal 19)"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto started = std::chrono::steady_clock::now();
    auto out = run_command_streaming(
        shell(std::string("sleep 600 & echo $! > pid; setsid sleep 600 & echo $! > session; ") +
                  c.to_keeper + "; sleep 600",
              dir.path().string()),
        plain({}, 120s));
    ASSERT_FALSE(out) << c.to_keeper;
    EXPECT_EQ(out.error(), std::string("Bash ended: ") + c.reason +
                               "; the command and everything it started were ended");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << c.to_keeper;
    EXPECT_TRUE(process_gone(read_pid(dir / "pid"))) << c.to_keeper;
    EXPECT_TRUE(process_gone(read_pid(dir / "session"))) << c.to_keeper;
  }
}

// A clock that stands still unless the test moves it.
struct ManualClock {
  std::chrono::steady_clock::time_point base = std::chrono::steady_clock::now();
  std::atomic<long long> seconds{0};
  std::function<std::chrono::steady_clock::time_point()> function() {
    return [this] { return base + std::chrono::seconds(seconds.load()); };
  }
};

TEST(CommandRunner, StatusProgressAndOutputWhileRunning) {
  ManualClock clock;
  auto [events, receiver] = sdk_channel(1000);
  CommandRun run = plain();
  run.description = "构建";
  run.sink = ToolProgressSink{.tool_use_id = "t1", .events = events};
  run.timing = {.status_period = 20ms,
                .progress_period = 40ms,
                .output_gap = 0ms,
                .final_send_limit = 1000ms,
                .clock = clock.function()};
  events = SdkSender();

  std::expected<CommandOutput, std::string> out;
  std::jthread runner([&] {
    out = run_command_streaming(shell("printf 'first\\r\\nsecond'; sleep 1.5; printf x >&2"), run);
    run.sink.reset();
  });
  std::vector<SDKMessage> seen;
  bool moved = false;
  while (auto message = receiver.recv(std::chrono::steady_clock::now() + 20s)) {
    // bash line-buffers its output, so the two lines may come in two reads.
    if (!moved && std::holds_alternative<sdk::ToolOutput>(*message) &&
        std::get<sdk::ToolOutput>(*message).content == "first\nsecond") {
      // The whole output has arrived at second 0; now 100 s pass without more.
      clock.seconds = 100;
      moved = true;
    }
    seen.push_back(std::move(*message));
  }
  runner.join();
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->stdout_text, "first\nsecond");

  const auto outputs = testing::of_kind<sdk::ToolOutput>(seen);
  ASSERT_GE(outputs.size(), 2u);
  EXPECT_EQ(outputs.front().tool_use_id, "t1");
  EXPECT_EQ(outputs.front().tool_name, "Bash");
  EXPECT_EQ(outputs.back().content, "first\nsecond\nSTDERR:\nx");

  const auto statuses = testing::of_kind<sdk::Status>(seen);
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back().message, "");
  bool late_status = false;
  for (const auto& s : statuses) late_status |= s.message == "构建(运行1分40秒)--second";
  EXPECT_TRUE(late_status);

  bool stalled = false;
  for (const auto& p : testing::of_kind<sdk::Progress>(seen)) {
    stalled |=
        p.message ==
        "[Bash] (构建) 运行中 (100s) — 累积 0KB\nfirst\nsecond\n\n[⚠️ 输出已 100 "
        "秒无变化，"
        "可能已卡住]";
  }
  EXPECT_TRUE(stalled);
  // The final ToolOutput and the clearing status close the run.
  EXPECT_TRUE(std::holds_alternative<sdk::Status>(seen.back()));
  EXPECT_TRUE(std::holds_alternative<sdk::ToolOutput>(seen[seen.size() - 2]));
}

TEST(CommandRunner, WithoutAToolUseIdNoOutputMessages) {
  auto [events, receiver] = sdk_channel(100);
  CommandRun run = plain();
  run.sink = ToolProgressSink{.tool_use_id = "", .events = events};
  // No periodic status within the run, however slow a loaded machine makes it.
  run.timing.status_period = std::chrono::hours(1);
  events = SdkSender();
  auto out = run_command_streaming(shell("echo hi"), run);
  run.sink.reset();
  ASSERT_TRUE(out);
  const auto seen = testing::drain(receiver, 1s);
  EXPECT_EQ(testing::names(seen), (std::vector<std::string>{"Status"}));
}

TEST(CommandRunner, AFullOrGoneChannelDropsUpdatesAndFailsTheFinalSends) {
  auto [events, receiver] = sdk_channel(1);
  ASSERT_EQ(events.send(sdk::Progress{"blocking"}), SendStatus::Sent);
  CommandRun run = plain();
  run.sink = ToolProgressSink{.tool_use_id = "t1", .events = events};
  run.timing.status_period = 10ms;
  run.timing.final_send_limit = 50ms;
  // Updates during the run are dropped (the run is not held up by them);
  // the final ones give up after their limit.
  auto out = run_command_streaming(shell("echo a; sleep 0.2; echo b"), run);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "event channel remained full while sending final command events");

  std::stop_source abort;
  abort.request_stop();
  run.abort = abort.get_token();
  out = run_command_streaming(shell("echo a"), run);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(),
            "Bash aborted; event channel remained full while sending final command "
            "events");

  { auto gone = std::move(receiver); }
  run.abort = {};
  out = run_command_streaming(shell("echo a"), run);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "event receiver dropped while sending final command events");
}

TEST(CommandRunnerText, FormatElapsed) {
  const struct {
    std::uint64_t seconds;
    const char* text;
  } cases[] = {{0, "运行0秒"},
               {59, "运行59秒"},
               {60, "运行1分0秒"},
               {3599, "运行59分59秒"},
               {3600, "运行1小时0分0秒"},
               {86399, "运行23小时59分59秒"},
               {86400, "运行1天0小时0分0秒"},
               {90061, "运行1天1小时1分1秒"}};
  for (const auto& c : cases) EXPECT_EQ(format_elapsed(c.seconds), c.text) << c.seconds;
}

TEST(CommandRunnerText, StatusLine) {
  const std::string fifty(50, 'x');
  const std::string sixty = std::string(47, 'y') + std::string(13, 'z');
  std::string fifty_wide;
  for (int i = 0; i < 50; ++i) fifty_wide += "字";
  const std::string first_wide = fifty_wide.substr(0, 47 * 3);
  const struct {
    std::string combined;
    std::string line;
  } cases[] = {
      {"", "运行中..."},
      {"\n\n", "运行中..."},
      {"one\ntwo\n\n", "two"},
      {"one\n  \n", "  "},
      {fifty, fifty},
      {sixty, std::string(47, 'y') + "..."},
      {"a\n" + std::string(51, 'c'), std::string(47, 'c') + "..."},
      // Characters, not bytes.
      {fifty_wide, fifty_wide},
      {fifty_wide + "字", first_wide + "..."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(command_status_line("Bash", 61, c.combined), "Bash(运行1分1秒)--" + c.line)
        << c.combined;
  }
}

TEST(CommandRunnerText, ProgressMessage) {
  const std::string five_hundred(500, 'p');
  const std::string five_hundred_one = "q" + five_hundred;
  EXPECT_EQ(command_progress_message("Bash", std::nullopt, 30, 2047, five_hundred, 89),
            "[Bash] 运行中 (30s) — 累积 1KB\n" + five_hundred);
  EXPECT_EQ(command_progress_message("rg", std::string("搜索中"), 60, 2048, five_hundred_one, 90),
            "[rg] (搜索中) 运行中 (60s) — 累积 2KB\n..." + five_hundred +
                "\n\n[⚠️ 输出已 90 秒无变化，可能已卡住]");
}

TEST(CommandRunnerText, CombineOutput) {
  const struct {
    const char* out;
    const char* err;
    const char* combined;
  } cases[] = {{"a\n", "", "a\n"},
               {"", "b", "STDERR:\nb"},
               {"a", "b", "a\nSTDERR:\nb"},
               {"a\n", "b", "a\nSTDERR:\nb"}};
  for (const auto& c : cases) EXPECT_EQ(combine_output(c.out, c.err), c.combined);
}

TEST(CommandExists, WantsAnExecutableRegularFile) {
  TempDir dir;
  tarsk::testing::write_file(dir / "plain", "not executable");
  std::filesystem::create_directory(dir / "folder");
  std::filesystem::create_symlink("/bin/sh", dir / "shell");
  const std::string path = "/nonexistent:" + dir.path().string();
  EXPECT_TRUE(command_exists("shell", path));
  EXPECT_FALSE(command_exists("plain", path));
  EXPECT_FALSE(command_exists("folder", path));
  EXPECT_FALSE(command_exists("shell", ""));
  EXPECT_TRUE(command_exists((dir / "shell").string(), ""));
  EXPECT_FALSE(command_exists((dir / "plain").string(), path));
}

}  // namespace
}  // namespace cadrel
