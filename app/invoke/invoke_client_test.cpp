/*
 * Runs the invoke client end to end against a real ShellHost, started for each test in a temporary
 * home with a small command table. Calls go through run_invoke, which finds the host through the
 * home's bridge.json, and the tests compare the exit code and the exact text of the two output
 * streams. The host's loop runs on a second thread while the test thread makes blocking calls, so
 * teardown has to end the loop before joining. Failure cases replace bridge.json, use another
 * home, or put a fake HTTP server at the address.
 */
#include "app/invoke/invoke_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <thread>

#include "app/dispatch/shell_host.hpp"
#include "app/state/managed_state.hpp"
#include "platform/bridge.hpp"
#include "platform/event_sink.hpp"
#include "platform/loopback_http.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::app {
namespace {

using namespace std::chrono_literals;

// The expected strings in the tests below spell out these commands' names and results, so a
// renamed or added command can change them, the near-name suggestion included. A registration that
// add() turns down fails the test at once instead of showing up later as "not found".
CommandTable test_table() {
  CommandTable table;
  auto add = [&](CommandSpec spec) { EXPECT_TRUE(table.add(std::move(spec))); };
  add(task_command("echo_arguments", [](CommandContext& ctx) -> CommandResult {
    // TRY leaves the lambda with the error when `text` is missing or not a string;
    // ErrorTextOnStandardError checks both texts.
    auto text = TRY(ctx.string("text"));
    return Json{{"text", text}, {"window", ctx.window_label()}};
  }));
  add(task_command("failing_command", [](CommandContext&) -> CommandResult {
    return std::unexpected(CommandError("Database error: disk I/O error"));
  }));
  // Sends on its channel while it runs, then answers.
  add(task_command("test_model_channel", [](CommandContext& ctx) -> CommandResult {
    auto channel = TRY(ctx.channel("onEvent"));
    auto count = TRY(ctx.u32("count"));
    for (std::uint32_t i = 0; i < count; ++i) channel.send(Json{{"i", i}, {"text", "步骤"}});
    // Goes out while a listener may be reading. Its name lacks the "channel:" prefix, so the
    // listener must skip it, and the exact comparisons of standard error would show it if it did
    // not.
    ctx.app().events->emit("unrelated-event", Json{{"x", 1}});
    return Json("done");
  }));
  add(sync_command("take_pending_tray_action",
                   [](CommandContext&) -> CommandResult { return Json(nullptr); }));
  return table;
}

class InvokeTest : public ::testing::Test {
 protected:
  // ASSERT_TRUE returns early when the host cannot start, leaving host_ null and runner_ without a
  // thread; TearDown still runs then, which is why it checks both.
  void SetUp() override {
    ShellHostOptions options;
    options.home = home_.path();
    options.workers = 2;
    options.states = &states_;
    auto host = ShellHost::start(std::move(options), test_table());
    ASSERT_TRUE(host) << host.error();
    host_ = std::move(*host);
    runner_ = std::thread([this] { host_->run(); });
  }
  void TearDown() override {
    // Must come before the join: run() holds the runner thread until the loop is told to exit, so
    // joining first would wait forever.
    if (host_) host_->loop().exit_now(0);
    if (runner_.joinable()) runner_.join();
  }

  struct Run {
    int code;
    std::string out;
    std::string err;
  };
  // Passes neither a command list nor an input stream, so "-" would read the real std::cin here;
  // tests of standard input call run_invoke themselves.
  Run invoke(std::vector<std::string> args) {
    std::ostringstream out, err;
    int code = run_invoke(args, home_.path(), out, err);
    return {code, out.str(), err.str()};
  }

  testing::TempDir home_;
  // The host is given a pointer to this object, so it is declared before host_ and therefore
  // destroyed after it.
  ManagedState states_;
  std::unique_ptr<ShellHost> host_;
  std::thread runner_;
};

TEST_F(InvokeTest, ResultOnStandardOutput) {
  auto run = invoke({"echo_arguments", R"({"text":"héllo","extra":null})"});
  EXPECT_EQ(run.code, 0) << run.err;
  // The result has no `extra`, since the command reads `text` alone and an additional member is no
  // error. The window is "main" because run_invoke sends no X-Tarsk-Window header.
  EXPECT_EQ(run.out, "{\"text\":\"héllo\",\"window\":\"main\"}\n");
  EXPECT_EQ(run.err, "");
  // A page standing in for another window names it.
  platform::LoopbackHttpClient client(host_->bridge().port());
  // Built by hand because run_invoke has no way to set the window header.
  platform::HttpCall call;
  call.method = "POST";
  call.target = "/ipc/echo_arguments";
  call.headers = {{"Authorization", "Bearer " + host_->bridge().token()},
                  {"X-Tarsk-Window", "conversation-popout:c1"}};
  call.body = R"({"text":"t"})";
  auto reply = client.send(call);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->body, R"({"text":"t","window":"conversation-popout:c1"})");

  auto sync = invoke({"take_pending_tray_action"});
  EXPECT_EQ(sync.code, 0);
  // A null result is still printed as JSON, and run_invoke adds the newline.
  EXPECT_EQ(sync.out, "null\n");
}

TEST_F(InvokeTest, ErrorTextOnStandardError) {
  // The two unknown names take different paths through the 404 handling. "no_such_command" has no
  // near name, so the client appends the `--list` hint. "echo_arguments " travels as
  // "echo_arguments%20" and keeps its trailing space, hence the two spaces before "not found"; its
  // answer already holds "; did you mean ", so no hint follows.
  static const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"failing_command"}, "Database error: disk I/O error\n"},
      {{"no_such_command"},
       "Command no_such_command not found; `tarsk invoke --list` prints every command\n"},
      {{"echo_arguments ", "{}"},
       "Command echo_arguments  not found; did you mean echo_arguments?\n"},
      {{"echo_arguments", "{}"},
       "invalid args `text` for command `echo_arguments`: command echo_arguments missing "
       "required key text\n"},
      {{"echo_arguments", R"({"text":1})"},
       "invalid args `text` for command `echo_arguments`: invalid type: integer `1`, expected a "
       "string\n"},
  };
  for (const auto& c : cases) {
    auto run = invoke(c.args);
    EXPECT_EQ(run.code, 1) << c.args[0];
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
  }
}

TEST_F(InvokeTest, ChannelMessagesComeBeforeTheResult) {
  std::ostringstream both;
  std::vector<std::string> args = {"test_model_channel", R"({"onEvent":"channel:t1","count":3})"};
  // One stream for both outputs shows the order.
  int code = run_invoke(args, home_.path(), both, both);
  // The order holds because run_invoke waits in finish_at for the event id named in the reply
  // before it prints the result.
  EXPECT_EQ(code, 0);
  EXPECT_EQ(
      both.str(),
      "{\"i\":0,\"text\":\"步骤\"}\n{\"i\":1,\"text\":\"步骤\"}\n{\"i\":2,\"text\":\"步骤\"}\n"
      "\"done\"\n");
  // Another caller's channel is not printed.
  std::ostringstream out, err;
  code = run_invoke(
      std::vector<std::string>{"test_model_channel", R"({"onEvent":"channel:t2","count":1})"},
      home_.path(), out, err);
  EXPECT_EQ(code, 0);
  // With separate streams, the message is all that standard error holds; "done" went to `out`.
  EXPECT_EQ(err.str(), "{\"i\":0,\"text\":\"步骤\"}\n");
}

TEST_F(InvokeTest, NoRunningInstanceOrBadUsageExitsWithTwo) {
  testing::TempDir empty;
  std::ostringstream out, err;
  // No bridge.json exists in this home, so the call ends at read_bridge_info, before any
  // connection.
  EXPECT_EQ(run_invoke(std::vector<std::string>{"echo_arguments"}, empty.path(), out, err), 2);
  EXPECT_THAT(err.str(), ::testing::HasSubstr("no running instance"));

  // A bridge.json left behind by an instance that is gone.
  {
    // The temporary stream closes at the end of the statement, so the file is complete before
    // run_invoke reads it. This time the file parses and the failure comes from connect().
    std::ofstream(empty.path() / "bridge.json")
        << R"({"url":"http://127.0.0.1:1","token":")" << std::string(64, 'a') << R"("})";
  }
  std::ostringstream err2;
  EXPECT_EQ(run_invoke(std::vector<std::string>{"echo_arguments"}, empty.path(), out, err2), 2);
  EXPECT_THAT(err2.str(), ::testing::HasSubstr("no running instance"));

  // Usage is checked before bridge.json is read, so these give 2 even though the fixture's
  // instance is running.
  EXPECT_EQ(invoke({}).code, 2);
  const auto extra = invoke({"a_command", "{}", "extra"});
  EXPECT_EQ(extra.code, 2);
  EXPECT_THAT(extra.err, ::testing::StartsWith("tarsk invoke: 'extra' follows the arguments"));
}

TEST_F(InvokeTest, StaleTokenIsRefused) {
  // Read before the file is overwritten, to keep the live address and change the token alone.
  auto info = platform::read_bridge_info(home_.path());
  ASSERT_TRUE(info);
  {
    std::ofstream(home_.path() / "bridge.json")
        << R"({"url":")" << info->url << R"(","token":")" << std::string(64, 'b') << R"("})";
  }
  // Another instance holds the address now: the file is not this one's.
  const std::string refused = "tarsk: no running instance answers at " + info->url +
                              ": the Tarsk there refused the token of " +
                              (home_.path() / "bridge.json").string() +
                              ", which was left by an instance that has ended\n";
  auto run = invoke({"echo_arguments", R"({"text":"x"})"});
  EXPECT_EQ(run.code, 2);
  EXPECT_EQ(run.err, refused);
  // With a channel, the event stream refuses it first.
  auto subscribed = invoke({"test_model_channel", R"({"onEvent":"channel:t1","count":1})"});
  EXPECT_EQ(subscribed.code, 2);
  EXPECT_EQ(subscribed.out, "");
  EXPECT_EQ(subscribed.err, refused);
}

TEST_F(InvokeTest, WhatAnotherProgramAnswersAtTheAddressIsNotPrinted) {
  // A program that took the port over answers every request as its own.
  testing::FakeHttpServer other([](testing::FakeConnection& conn) {
    // Answers several requests on one connection. The reply sets no "Server: tarsk" header, which
    // is what foreign_answer looks at first, so even status 200 is not taken for a result.
    while (auto request = conn.read_request()) {
      conn.respond(200, R"("not a Tarsk answer")", {{"Content-Type", "application/json"}});
    }
  });
  testing::TempDir home;
  {
    std::ofstream(home.path() / "bridge.json")
        << R"({"url":")" << other.url("") << R"(","token":")" << std::string(64, 'c') << R"("})";
  }
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"echo_arguments", R"({"text":"x"})"},
        std::vector<std::string>{"test_model_channel", R"({"onEvent":"channel:t1","count":1})"}}) {
    std::ostringstream out, err;
    EXPECT_EQ(run_invoke(args, home.path(), out, err), 2) << args[0];
    EXPECT_EQ(out.str(), "") << args[0];
    EXPECT_EQ(err.str(), "tarsk: no running instance answers at " + other.url("") +
                             ": what answers there is not Tarsk (it answered \"HTTP 200\"); " +
                             (home.path() / "bridge.json").string() +
                             " was left by an instance that has ended\n")
        << args[0];
  }
}

TEST_F(InvokeTest, TheArgumentsComeFromStandardInputOrAFile) {
  // Far above what one word of a command line may hold.
  const std::string text(3 * 1024 * 1024, 'x');
  const std::string arguments = R"({"text":")" + text + R"("})";
  const auto file = home_ / "arguments.json";
  { std::ofstream(file, std::ios::binary) << arguments; }
  const std::string expected = R"({"text":")" + text + R"(","window":"main"})" + "\n";
  {
    std::istringstream in(arguments);
    std::ostringstream out, err;
    EXPECT_EQ(run_invoke(std::vector<std::string>{"echo_arguments", "-"}, home_.path(), out, err,
                         {}, &in),
              0)
        << err.str();
    // Compared inside EXPECT_TRUE so that a failure prints the size rather than two strings of 3
    // MiB.
    EXPECT_TRUE(out.str() == expected) << out.str().size();
  }
  auto from_file = invoke({"echo_arguments", "@" + file.string()});
  EXPECT_EQ(from_file.code, 0) << from_file.err;
  EXPECT_TRUE(from_file.out == expected) << from_file.out.size();

  // What cannot be read, or holds nothing, is said, and nothing is sent.
  for (const std::string nothing : {"", " \n\t"}) {
    std::istringstream empty(nothing);
    std::ostringstream out, err;
    EXPECT_EQ(run_invoke(std::vector<std::string>{"echo_arguments", "-"}, home_.path(), out, err,
                         {}, &empty),
              2);
    EXPECT_EQ(err.str(), "tarsk invoke: nothing on standard input\n");
    EXPECT_EQ(out.str(), "");
  }
  const auto empty_file = home_ / "empty.json";
  { std::ofstream(empty_file, std::ios::binary) << "\n"; }
  auto empty = invoke({"echo_arguments", "@" + empty_file.string()});
  EXPECT_EQ(empty.code, 2);
  EXPECT_EQ(empty.err, "tarsk invoke: nothing in " + empty_file.string() + "\n");
  auto missing = invoke({"echo_arguments", "@" + (home_ / "none.json").string()});
  EXPECT_EQ(missing.code, 2);
  EXPECT_EQ(missing.err, "tarsk invoke: cannot read " + (home_ / "none.json").string() +
                             ": No such file or directory\n");
  // A folder opens a different failure from a missing file; just the system's part of the message
  // is matched.
  auto folder = invoke({"echo_arguments", "@" + home_.path().string()});
  EXPECT_EQ(folder.code, 2);
  EXPECT_THAT(folder.err, ::testing::HasSubstr("Is a directory"));
}

}  // namespace
}  // namespace tarsk::app
