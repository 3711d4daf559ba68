/*
 * Runs whole hosts, bridge included, and talks to them as a client would, with HTTP requests to
 * /ipc/{command} that carry the bridge's token. In each test the main loop runs on a thread of its
 * own, and the test ends it with `exit_now` and joins that thread. What differs is what stands in
 * a command's way: the invoke filter, a shutdown, the readiness gate or workers that are all busy.
 */
#include "app/dispatch/shell_host.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "app/dispatch/readiness_gate.hpp"
#include "app/state/managed_state.hpp"
#include "platform/bridge.hpp"
#include "platform/loopback_http.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::app {
namespace {

using namespace std::chrono_literals;

TEST(ShellHostTest, TheFilterSeesInvocationsBeforeTheDispatcherAndTheBridgeStartsWhenAsked) {
  testing::TempDir home;
  // The test brings its own state records, so the host does not fall back on the process-wide
  // `managed_state()`. It is declared before the host and so outlives it.
  ManagedState states;
  CommandTable table;
  ASSERT_TRUE(table.add(task_command(
      "table_command", [](CommandContext&) -> CommandResult { return Json("from the table"); })));
  ShellHostOptions options;
  options.home = home.path();
  options.states = &states;
  options.workers = 1;
  options.echo_messages = false;
  options.invoke_filter = [](platform::Invocation& invocation, const AppHandle& app) {
    // Returning false passes the invocation on to the dispatcher; returning true means that the
    // filter has answered it, or will.
    if (invocation.command != "plugin:own|command") return false;
    EXPECT_TRUE(app.loop->is_loop_thread());
    invocation.responder->answer(platform::InvokeAnswer::json("\"from the filter\""));
    return true;
  };
  // The filter is a plain function, so the dispatcher can't learn its names from it. This list
  // only feeds the "did you mean" suggestions; it does not make the filter take anything.
  options.filter_command_names = {"plugin:own|command"};
  auto host = ShellHost::create(std::move(options), std::move(table));
  // Nothing listens, and no bridge.json announces it, before `start_bridge`.
  EXPECT_FALSE(std::filesystem::exists(home.path() / "bridge.json"));
  ASSERT_TRUE(host->start_bridge());
  EXPECT_TRUE(std::filesystem::exists(home.path() / "bridge.json"));
  std::thread runner([&] { host->run(); });

  platform::LoopbackHttpClient client(host->bridge().port(), 10s);
  auto call = [&](const std::string& command) {
    platform::HttpCall request;
    request.method = "POST";
    request.target = "/ipc/" + command;
    request.headers = {{"Authorization", "Bearer " + host->bridge().token()}};
    auto reply = client.send(request);
    EXPECT_TRUE(reply) << reply.error();
    return reply ? reply->body : std::string();
  };
  // %7C is the '|' of the command name, percent-encoded for the request path; the filter sees it
  // decoded.
  EXPECT_EQ(call("plugin:own%7Ccommand"), "\"from the filter\"");
  EXPECT_EQ(call("table_command"), "\"from the table\"");
  // The filter declines this name, so the not-found answer comes from the dispatcher, which can
  // still suggest the filter's own command.
  EXPECT_EQ(call("plugin:other%7Ccommand"),
            "\"Command plugin:other|command not found; did you mean plugin:own|command?\"");
  // A name near the filter's command and the table's is offered both.
  EXPECT_EQ(call("comand"),
            "\"Command comand not found; did you mean plugin:own|command or table_command?\"");

  host->loop().exit_now(0);
  runner.join();
  // `run` shuts the host down before it returns, and stopping the bridge removes the file, so it
  // is gone while `host` itself still exists.
  EXPECT_FALSE(std::filesystem::exists(home.path() / "bridge.json"));
}

TEST(ShellHostTest, ShutdownWaitsForRunningTasksOnlyAsLongAsAllowed) {
  ManagedState states;
  // The command signals `started` once it runs and then blocks until `release` is set. Both
  // promises, and the future it waits on, are captured by reference, so they have to outlive the
  // host's workers.
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  CommandTable table;
  ASSERT_TRUE(table.add(task_command("blocking_command", [&](CommandContext&) -> CommandResult {
    started.set_value();
    released.wait();
    return Json(nullptr);
  })));
  ShellHostOptions options;
  options.states = &states;
  options.workers = 1;
  options.echo_messages = false;
  // No waiting at all: `shutdown` is to leave the blocked task running and return.
  options.task_wait_limit = 0ms;
  auto host = ShellHost::start(std::move(options), std::move(table));
  ASSERT_TRUE(host) << host.error();
  std::thread runner([&] { (*host)->run(); });

  std::thread caller([&] {
    platform::LoopbackHttpClient client((*host)->bridge().port(), 10s);
    platform::HttpCall request;
    request.method = "POST";
    request.target = "/ipc/blocking_command";
    request.headers = {{"Authorization", "Bearer " + (*host)->bridge().token()}};
    (void)client.send(request);  // dropped when the bridge stops
  });
  // Exit is asked for only once the command is known to be running; otherwise the host might end
  // with nothing to wait for and the test would prove nothing.
  started.get_future().wait();
  const auto before = std::chrono::steady_clock::now();
  (*host)->loop().exit_now(0);
  runner.join();  // `run` returned with the task still running
  // The task can't end before `release` is set below, so a `run` that waited for it would hang in
  // the join above. The two seconds leave room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  // The order matters from here: the task is released first, because destroying the host waits
  // without a limit; the caller is joined next, because it uses the host; then `reset` destroys
  // the host while the promises still exist.
  release.set_value();
  caller.join();
  host->reset();
}

// Commands sent while set-up runs, task commands included (which skip the
// main loop), wait at the readiness gate and run once it opens.
TEST(ShellHostTest, CommandsWaitForTheReadinessGate) {
  testing::TempDir home;
  ManagedState states;
  CommandTable table;
  ASSERT_TRUE(table.add(
      task_command("task_command", [](CommandContext&) -> CommandResult { return Json("task"); })));
  ASSERT_TRUE(table.add(
      sync_command("sync_command", [](CommandContext&) -> CommandResult { return Json("sync"); })));
  // The deadline is an hour away, so only the `open` below can let the commands through. The test
  // keeps its own share of the gate, as the options are moved into the host.
  auto gate = std::make_shared<ReadinessGate>(std::chrono::steady_clock::now() + 1h);
  ShellHostOptions options;
  options.home = home.path();
  options.states = &states;
  options.workers = 1;
  options.echo_messages = false;
  options.readiness = gate;
  auto host = ShellHost::start(std::move(options), std::move(table));
  ASSERT_TRUE(host) << host.error();
  std::thread runner([&] { (*host)->run(); });
  auto call = [&](const std::string& command) {
    // Each call gets a thread and a client of its own, so that both commands can be waiting at the
    // gate at the same time.
    return std::async(std::launch::async, [&host, command] {
      platform::LoopbackHttpClient client((*host)->bridge().port(), 10s);
      platform::HttpCall request;
      request.method = "POST";
      request.target = "/ipc/" + command;
      request.headers = {{"Authorization", "Bearer " + (*host)->bridge().token()}};
      auto reply = client.send(request);
      return reply ? reply->body : reply.error();
    });
  };
  auto task = call("task_command");
  auto sync = call("sync_command");
  // 300 ms without an answer to the task command; the second check needs no further wait, as the
  // sync command was sent at about the same time and has had the same 300 ms.
  EXPECT_EQ(task.wait_for(300ms), std::future_status::timeout);
  EXPECT_EQ(sync.wait_for(0ms), std::future_status::timeout);
  gate->open();
  EXPECT_EQ(task.get(), "\"task\"");
  EXPECT_EQ(sync.get(), "\"sync\"");

  (*host)->loop().exit_now(0);
  runner.join();
}

// The bridge's loop runs on the workers and moves to a free one whenever
// the worker running it takes a task command for itself: many clients'
// commands in quick succession each get their own answer, and commands that
// hold every command worker hold up neither the loop nor synchronous
// commands.
TEST(ShellHostTest, TheLoopMovesBetweenWorkersAndSlowCommandsHoldUpOnlyTasks) {
  ManagedState states;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Counts the blocking commands that have really begun. The count goes up before the wait, so a
  // value of 2 means that two workers are held.
  std::atomic<int> blocked{0};
  CommandTable table;
  ASSERT_TRUE(table.add(task_command("blocking_command", [&](CommandContext&) -> CommandResult {
    ++blocked;
    released.wait();
    return Json("released");
  })));
  ASSERT_TRUE(table.add(task_command("echo_number", [](CommandContext& ctx) -> CommandResult {
    return Json(TRY(ctx.u64("n")));
  })));
  ASSERT_TRUE(table.add(
      sync_command("sync_command", [](CommandContext&) -> CommandResult { return Json("sync"); })));
  ShellHostOptions options;
  options.states = &states;
  options.workers = 2;
  options.echo_messages = false;
  auto host = ShellHost::start(std::move(options), std::move(table));
  ASSERT_TRUE(host) << host.error();
  // Two for commands and one more for the bridge's loop.
  EXPECT_EQ((*host)->workers().thread_count(), 3u);
  std::thread runner([&] { (*host)->run(); });
  // Takes the client as an argument so that a thread can send many commands through the same one.
  // A failed request yields its error text, which then fails the comparison instead of ending the
  // thread.
  auto call = [&host](platform::LoopbackHttpClient& client, const std::string& command,
                      std::string body) {
    platform::HttpCall request;
    request.method = "POST";
    request.target = "/ipc/" + command;
    request.headers = {{"Authorization", "Bearer " + (*host)->bridge().token()}};
    request.body = std::move(body);
    auto reply = client.send(request);
    return reply ? reply->body : reply.error();
  };

  {
    std::vector<std::thread> clients;
    std::atomic<int> wrong{0};
    for (int c = 0; c < 4; ++c) {
      clients.emplace_back([&, c] {
        platform::LoopbackHttpClient client((*host)->bridge().port(), 10s);
        for (int i = 0; i < 300; ++i) {
          // Each number is used once: client 0 sends 0 to 299 and client 3 sends 3000 to 3299. An
          // answer that went to the wrong request would therefore differ from `n` and be counted
          // in `wrong`.
          const std::string n = std::to_string(c * 1000 + i);
          if (call(client, "echo_number", "{\"n\":" + n + "}") != n) ++wrong;
        }
      });
    }
    for (auto& client : clients) client.join();
    EXPECT_EQ(wrong.load(), 0);
  }

  // Both command workers held: tasks wait, the loop and the main loop do not.
  std::vector<std::future<std::string>> slow;
  // Two blocking commands for two command workers; of the three threads, only the one running the
  // bridge's loop is left.
  for (int i = 0; i < 2; ++i) {
    slow.push_back(std::async(std::launch::async, [&] {
      platform::LoopbackHttpClient client((*host)->bridge().port(), 10s);
      return call(client, "blocking_command", "{}");
    }));
  }
  // Waits until both commands run, but for 10 seconds at most, so that a failure shows up as a
  // wrong count and not as a hang.
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (blocked.load() < 2 && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(blocked.load(), 2);
  // A task command sent while both command workers are held. The bridge can read it, but it has to
  // wait for a worker.
  auto quick = std::async(std::launch::async, [&] {
    platform::LoopbackHttpClient client((*host)->bridge().port(), 10s);
    return call(client, "echo_number", "{\"n\":7}");
  });
  {
    platform::LoopbackHttpClient client((*host)->bridge().port(), 10s);
    // Synchronous commands run on the main loop and need no command worker, so this one is
    // answered while the others still wait.
    EXPECT_EQ(call(client, "sync_command", "{}"), "\"sync\"");
  }
  // Still unanswered after the sync command has come back: it was the lack of a free worker that
  // held it up, not the bridge.
  EXPECT_EQ(quick.wait_for(100ms), std::future_status::timeout);
  // One promise releases both blocked handlers, since they wait on the same shared future. The
  // freed workers then get to the waiting `echo_number`.
  release.set_value();
  EXPECT_EQ(quick.get(), "7");
  for (auto& answer : slow) EXPECT_EQ(answer.get(), "\"released\"");

  (*host)->loop().exit_now(0);
  runner.join();
}

}  // namespace
}  // namespace tarsk::app
