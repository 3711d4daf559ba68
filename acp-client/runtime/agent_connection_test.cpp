// The connection task against real child processes: the ACP SDK as a
// scripted agent (its schemas vet what we send), small Python agents for
// the failures, and npx against a loopback registry that knows no package.

#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "acp-client/testing/agent_harness.hpp"
#include "base/process/child_process.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/json_values.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::acp {
namespace {

using namespace std::chrono_literals;
using base::json::Json;
using tarsk::testing::parsed;
using testing::AgentUnderTest;

// The extension notification `method` (without its "_"), skipping others.
std::optional<Json> next_extension(AgentUnderTest& agent, std::string_view method) {
  // Skipped notifications are consumed, so a test must read the ones it cares about before calling
  // this.
  while (auto item = agent.next_notification()) {
    if (auto* e = std::get_if<ExtensionNotification>(&*item); e && e->method == method)
      return e->params.get();
  }
  // Reached when the queue yields no further item before a match.
  return std::nullopt;
}

// Every child the task started has been ended and reaped.
void expect_no_child_left(const std::vector<pid_t>& before) {
  // Sorted because vector equality depends on order and `before` comes sorted from `children_now`.
  // The whole list is compared, so one extra process group fails the test.
  auto now = base::process::live_child_groups();
  std::sort(now.begin(), now.end());
  EXPECT_EQ(now, before);
}

// Taken before an agent starts, this is the baseline for `expect_no_child_left`; groups that
// already existed then do not count as leftovers.
std::vector<pid_t> children_now() {
  auto groups = base::process::live_child_groups();
  std::sort(groups.begin(), groups.end());
  return groups;
}

TEST(AgentConnection, AnSdkAgentIsReadyAndGetsTheProtocolsAnswers) {
  if (!testing::acp_sdk_folder()) GTEST_SKIP() << "the ACP SDK is not installed (scripts/setup)";
  const auto before = children_now();
  AgentUnderTest agent(testing::sdk_agent("exercise"));
  auto started = agent.wait_started();
  ASSERT_TRUE(started);
  ASSERT_EQ(started->kind, AgentStartupStatus::Kind::Ready) << started->text;

  // Whoever sees Ready finds both slots filled.
  auto metadata = agent.metadata->copy();
  ASSERT_TRUE(metadata);
  EXPECT_TRUE(agent.connection->filled());
  EXPECT_TRUE(metadata->launch_options.empty());
  EXPECT_TRUE(metadata->agent_capabilities.load_session);
  EXPECT_TRUE(metadata->agent_capabilities.prompt_capabilities.image);
  EXPECT_TRUE(metadata->agent_capabilities.session_capabilities.resume);
  // The agent's metadata carries back a `seen` object with the same name, title and version as the
  // `clientInfo` in the initialize request, which shows that the agent received them.
  EXPECT_EQ(
      metadata->meta->get(),
      parsed(R"({"grokShell":true,"seen":{"name":"tarsk","title":"Tarsk","version":"0.1.0"}})"));

  // Its updates, in the order written, then the extension notification.
  std::vector<std::string> texts;
  for (int i = 0; i < 3; ++i) {
    auto item = agent.next_notification();
    ASSERT_TRUE(item);
    auto* update = std::get_if<schema::SessionNotification>(&*item);
    ASSERT_TRUE(update);
    texts.push_back(std::get<schema::TextContent>(*update->update.content).text);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"one", "two", "three"}));
  // Extension notifications share one queue with the session updates, so this one must come
  // fourth, after the three texts.
  auto retry = agent.next_notification();
  ASSERT_TRUE(retry);
  EXPECT_EQ(std::get<ExtensionNotification>(*retry).method, "x.ai/session/update");

  // What the agent got back, as its SDK read it.
  auto report = next_extension(agent, "test/report");
  ASSERT_TRUE(report);
  // An unsupported method is answered with JSON-RPC's -32601 and its name in `data`, so the agent
  // gets an error instead of waiting for a reply.
  EXPECT_EQ(
      (*report)["readTextFile"],
      parsed(
          R"({"error":{"code":-32601,"message":"Method not found","data":"fs/read_text_file"}})"))
      << base::json::compact((*report)["readTextFile"]);
  // These three requests are answered with a cancel as an ordinary result, each in its own shape:
  // permission nests the outcome one level deeper, and elicitation calls the field `action`.
  EXPECT_EQ((*report)["permission"], parsed(R"({"result":{"outcome":{"outcome":"cancelled"}}})"));
  EXPECT_EQ((*report)["elicitation"], parsed(R"({"result":{"action":"cancel"}})"));
  EXPECT_EQ((*report)["planReview"], parsed(R"({"result":{"outcome":"cancelled"}})"));
  // -32602 is JSON-RPC's code for invalid params, distinct from the unknown-method code above.
  EXPECT_EQ((*report)["badParams"]["error"]["code"], -32602);

  // The last keep-alive sender gone: the connection ends quietly.
  agent.release();
  ASSERT_TRUE(agent.wait_finished());
  EXPECT_TRUE(agent.closing->load());
  // A successful end leaves `error_text` empty, so the watcher sets `closing` but sends no Failed
  // status, and the last value stays Ready.
  EXPECT_EQ(agent.status.borrow().kind, AgentStartupStatus::Kind::Ready);
  expect_no_child_left(before);
}

TEST(AgentConnection, AnSdkAgentOfAnotherProtocolVersionFails) {
  if (!testing::acp_sdk_folder()) GTEST_SKIP() << "the ACP SDK is not installed (scripts/setup)";
  tarsk::testing::LogCapture logs;
  const auto before = children_now();
  AgentUnderTest agent(testing::sdk_agent("version2"));
  ASSERT_TRUE(agent.wait_finished());
  // The "Internal error" wording is the connection's own error. Had the agent been found to have
  // exited, its exit report would have replaced this text.
  EXPECT_EQ(agent.status.borrow().text,
            "agent process exited: Internal error: \"initialize failed: unsupported ACP protocol "
            "version 2; only version 1 is supported\"");
  // A rejected version must leave both slots empty, so nobody can pick up a connection whose
  // handshake failed.
  EXPECT_FALSE(agent.metadata->filled());
  EXPECT_FALSE(agent.connection->filled());
  EXPECT_EQ(logs.starting_with("acp live session exited").size(), 1u);
  expect_no_child_left(before);
}

class PythonAgents : public ::testing::Test {
 protected:
  ConfiguredAgent agent(const std::string& name, const std::string& body) {
    return testing::python_agent(
        dir_.path().string(), name,
        "import sys, json, os, time\n"
        "def send(v):\n"
        "    sys.stdout.write(json.dumps(v) + '\\n'); sys.stdout.flush()\n" +
            body);
  }
  // A fixture member outlives the locals of the test body, so the directory is still there while
  // the agent under test is being shut down.
  tarsk::testing::TempDir dir_;
};

TEST_F(PythonAgents, TheInitializeParamsAreExactAndStrayLinesGetTheirAnswers) {
  // Everything stray is sent before the initialize answer. The bad line and the `terminal/create`
  // request each get a reply, while the response with the unknown id 999 gets none: otherwise the
  // second `readline` would pick that up instead of the answer to "t". The final `read` keeps the
  // agent running until its input closes.
  AgentUnderTest under(agent("stray", R"(
init = sys.stdin.readline().rstrip('\n')
sys.stdout.write('not json\n'); sys.stdout.flush()
answers = [sys.stdin.readline()]
send({"jsonrpc": "2.0", "id": 999, "result": {}})
send({"jsonrpc": "2.0", "id": "t", "method": "terminal/create", "params": {}})
answers.append(sys.stdin.readline())
send({"jsonrpc": "2.0", "id": json.loads(init)["id"], "result": {"protocolVersion": 1}})
send({"jsonrpc": "2.0", "method": "_test/raw", "params": {"init": init, "answers": [json.loads(a) for a in answers]}})
sys.stdin.read()
)"));
  ASSERT_EQ(under.wait_started()->kind, AgentStartupStatus::Kind::Ready);
  auto raw = next_extension(under, "test/raw");
  ASSERT_TRUE(raw);
  // Compared as text, not as parsed JSON, so key order and spacing count too. The id is 0, the
  // first one the connection hands out.
  EXPECT_EQ(
      (*raw)["init"].get<std::string>(),
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":1,)"
      R"("clientCapabilities":{"fs":{"readTextFile":false,"writeTextFile":false},"terminal":false,)"
      R"("session":{"configOptions":{"boolean":{}}},"elicitation":{"form":{}}},)"
      R"("clientInfo":{"name":"tarsk","title":"Tarsk","version":"0.1.0"}}})");
  // -32700 is JSON-RPC's parse error, the reply to the line that was not JSON.
  EXPECT_EQ((*raw)["answers"][0]["error"]["code"], -32700);
  EXPECT_EQ(
      (*raw)["answers"][1],
      parsed(R"({"jsonrpc":"2.0","id":"t","error":{"code":-32601,"message":"Method not found",)"
             R"("data":"terminal/create"}})"));
  // Default capabilities when the agent names none.
  EXPECT_EQ(under.metadata->copy()->agent_capabilities, schema::AgentCapabilities{});
}

TEST_F(PythonAgents, AnAgentThatExitsLeavesOneReadableLineWithTheTailOfItsStderr) {
  tarsk::testing::LogCapture logs;
  const auto before = children_now();
  AgentUnderTest under(agent("crash", R"(
sys.stdin.readline()
sys.stderr.write('x' * 100000 + '\n' + 'the end\n'); sys.stderr.flush()
sys.exit(3)
)"));
  auto failed = under.wait_failed();
  ASSERT_TRUE(failed);
  // The summary is cut at 400 characters: "Process exited with exit status: 3: " takes 36, which
  // leaves 364 for the start of the standard error tail. That is why "the end" is missing here but
  // present in the log line.
  EXPECT_EQ(*failed,
            "agent process exited: Process exited with exit status: 3: " + std::string(364, 'x'));
  auto exited = logs.lines_starting_with("acp live session exited");
  ASSERT_EQ(exited.size(), 1u);
  // The report holds the last 64 KiB of standard error, not all of it.
  const std::string& line = exited[0].message;
  EXPECT_NE(line.find("agent=\"crash\""), std::string::npos);
  // The newline inside the report is escaped in the log field, and the last one is gone, so the
  // closing quote follows "the end" directly.
  EXPECT_NE(line.find("\\nthe end\""), std::string::npos) << line.substr(line.size() - 100);
  // The agent wrote 100,009 bytes and 64 KiB is 65,536. The bounds leave a little room for the
  // exit text and the field names around that tail.
  EXPECT_LT(line.size(), 66000u);
  EXPECT_GT(line.size(), 65000u);
  ASSERT_TRUE(under.wait_finished());
  EXPECT_TRUE(under.closing->load());
  expect_no_child_left(before);
}

TEST_F(PythonAgents, AMissingProgramSaysWhichAndWhy) {
  ConfiguredAgent missing;
  missing.name = "missing";
  missing.command = "tarsk-no-such-agent";
  AgentUnderTest under(missing);
  // The start itself failed, so there was no connection and the text carries the operating
  // system's reason without an "Internal error" prefix.
  EXPECT_EQ(
      under.wait_failed(),
      "agent process exited: failed to start `tarsk-no-such-agent`: No such file or directory "
      "(os error 2)");
  // Found in the PATH of the agent's own environment, a bare command runs.
  const std::string bin = (dir_.path() / "bin").string();
  std::filesystem::create_directories(bin);
  {
    // The inner scope closes the stream, so the script is completely written before anything tries
    // to run it.
    std::ofstream script(bin + "/tarsk-own-agent");
    script << "#!/bin/sh\nexit 7\n";
  }
  std::filesystem::permissions(bin + "/tarsk-own-agent", std::filesystem::perms::owner_all);
  ConfiguredAgent own;
  own.name = "own";
  own.command = "tarsk-own-agent";
  // The script's folder is named in the agent's environment alone, so the launch succeeds only if
  // the lookup uses this PATH.
  own.env = {{"PATH", bin + ":/usr/bin:/bin"}};
  AgentUnderTest found(own);
  // The script writes nothing to standard error, so the text ends at the status, with no colon and
  // tail as in the crash test.
  EXPECT_EQ(found.wait_failed(), "agent process exited: Process exited with exit status: 7");
}

TEST_F(PythonAgents, AFloodOfUpdatesArrivesWholeAndInOrderWhileStderrFloodsToo) {
  constexpr int kFlood = 20000;
  // Every hundredth update also logs about 1,000 bytes, 200 lines or roughly 200 KB in all. That
  // is more than a default Linux pipe holds, so without a reader on standard error the agent would
  // block and the updates would stop.
  AgentUnderTest under(agent("flood", R"(
line = sys.stdin.readline()
send({"jsonrpc": "2.0", "id": json.loads(line)["id"], "result": {"protocolVersion": 1}})
for n in range()" + std::to_string(kFlood) +
                                          R"():
    sys.stdout.write(json.dumps({"jsonrpc": "2.0", "method": "session/update", "params": {"sessionId": "s",
        "update": {"sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": str(n)}}}}) + "\n")
    if n % 100 == 0:
        sys.stderr.write("log line %d %s\n" % (n, "x" * 1000))
sys.stdout.flush()
sys.stdin.read()
)"));
  ASSERT_EQ(under.wait_started()->kind, AgentStartupStatus::Kind::Ready);
  for (int n = 0; n < kFlood; ++n) {
    auto item = under.next_notification();
    ASSERT_TRUE(item) << n;
    auto* update = std::get_if<schema::SessionNotification>(&*item);
    ASSERT_TRUE(update) << n;
    // Each text is its own sequence number, so a lost, repeated or swapped update fails at the
    // first wrong position. ASSERT stops there instead of reporting thousands of follow-on
    // mismatches.
    ASSERT_EQ(std::get<schema::TextContent>(*update->update.content).text, std::to_string(n));
  }
  EXPECT_EQ(under.status.borrow().kind, AgentStartupStatus::Kind::Ready);
}

TEST_F(PythonAgents, AnOverlongLineEndsTheConnectionAndTheAgent) {
  const auto before = children_now();
  // The line is 33 MiB, or 34,603,008 bytes, just over the limit of 33,554,432 (32 MiB). The sleep
  // keeps the agent from finishing by itself right after the write, so stopping it is left to the
  // connection task.
  AgentUnderTest under(agent("huge", R"(
sys.stdin.readline()
sys.stdout.write('x' * (33 * 1024 * 1024) + '\n'); sys.stdout.flush()
time.sleep(60)
)"));
  EXPECT_EQ(
      under.wait_failed(),
      "agent process exited: Internal error: \"incoming line exceeds the 33554432-byte limit\"");
  ASSERT_TRUE(under.wait_finished());
  expect_no_child_left(before);
}

TEST_F(PythonAgents, AHungAgentStaysStartingAndAnAbortLeavesNothingBehind) {
  const auto before = children_now();
  AgentUnderTest under(agent("hang", "sys.stdin.readline()\ntime.sleep(60)\n"));
  // The agent has read the request but never answers, so no start-up result can arrive in these
  // 300 ms.
  EXPECT_EQ(under.wait_started(300ms), std::nullopt);
  under.abort();
  // The abort must not look like a failure: the task returns before it would send a Failed status.
  EXPECT_EQ(under.status.borrow().kind, AgentStartupStatus::Kind::Starting);
  EXPECT_TRUE(under.status.is_closed());  // waiters see the start-up end
  EXPECT_FALSE(under.closing->load());    // an aborted task runs no watcher step
  expect_no_child_left(before);
}

// An agent that answers, starts a helper and exits. `leave_group`: the helper
// leaves the agent's process group (setsid) and keeps the agent's output open.
std::string exiting_parent(const std::string& pid_file, bool leave_group) {
  // The helper writes its pid to a temporary name and renames it, so the file appears complete or
  // not at all. The parent waits for that file before it answers and exits, which guarantees a
  // recorded helper by the time the test sees the end. Without `leave_group`, `pass` keeps the
  // Python block valid and the helper stays in the agent's group.
  return R"(
line = sys.stdin.readline()
if os.fork() == 0:
    )" + std::string(leave_group ? "os.setsid()" : "pass") +
         R"(
    open(')" +
         pid_file + R"(.tmp', 'w').write(str(os.getpid()))
    os.rename(')" +
         pid_file + R"(.tmp', ')" + pid_file + R"(')
    time.sleep(60)
    os._exit(0)
while not os.path.exists(')" +
         pid_file + R"('):
    time.sleep(0.01)
send({"jsonrpc": "2.0", "id": json.loads(line)["id"], "result": {"protocolVersion": 1}})
os._exit(0)
)";
}

pid_t read_pid(const std::string& file) {
  std::string text;
  std::ifstream(file) >> text;
  // A missing or empty file gives -1, which the callers rule out before using the pid.
  return text.empty() ? -1 : std::stoi(text);
}

TEST_F(PythonAgents, AnAgentThatExitsTakesWhatItStartedAlong) {
  const std::string pid_file = (dir_.path() / "helper.pid").string();
  AgentUnderTest under(agent("parent", exiting_parent(pid_file, false)));
  // (Ready may be replaced by the exit before anyone sees it.)
  EXPECT_EQ(under.wait_failed(), "agent process exited: Process exited with exit status: 0");
  ASSERT_TRUE(under.wait_finished());
  const pid_t helper = read_pid(pid_file);
  ASSERT_GT(helper, 0);
  EXPECT_TRUE(testing::process_gone(helper));
}

TEST_F(PythonAgents, AHelperThatLeftTheAgentsSessionEndsWithTheAgent) {
  const std::string pid_file = (dir_.path() / "helper.pid").string();
  AgentUnderTest under(agent("linger", exiting_parent(pid_file, true)));
  EXPECT_EQ(under.wait_failed(), "agent process exited: Process exited with exit status: 0");
  ASSERT_TRUE(under.wait_finished());
  // The keeper is the helper's subreaper: a session of its own does not take
  // it out of reach, so the output it held closes with the agent.
  const pid_t helper = read_pid(pid_file);
  // Must come before the `kill` below: on POSIX a pid of -1 addresses every process the caller may
  // signal.
  ASSERT_GT(helper, 0);
  EXPECT_TRUE(testing::process_gone(helper));
  // Clean-up for a failed expectation, so a surviving helper does not sleep on after the test.
  if (!testing::process_gone(helper)) ::kill(helper, SIGKILL);
}

TEST_F(PythonAgents, AnNpxLaunchThatFailsIsSummarisedByTheNpmRule) {
  if (!std::filesystem::exists("/usr/bin/npx")) GTEST_SKIP() << "npx is not installed";
  tarsk::testing::FakeHttpServer registry([](tarsk::testing::FakeConnection& c) {
    // One connection may carry several requests, so the handler keeps answering 404 until no
    // further request comes.
    while (c.read_request())
      c.respond(404, R"({"error":"Not found"})", {{"Content-Type", "application/json"}});
  });
  ConfiguredAgent npx;
  npx.name = "npx agent";
  npx.command = "npx";
  npx.args = {"--yes", "@tarsk-test/no-such-agent@1.0.0", "--acp"};
  const std::string home = dir_.path().string();
  // Registry, cache and home all point to this test's own server and folder, which keeps the
  // result independent of the user's npm set-up. The other settings turn off npm's optional
  // notices and checks.
  npx.env = {{"npm_config_registry", registry.url("/")},
             {"npm_config_cache", home + "/npm-cache"},
             {"npm_config_update_notifier", "false"},
             {"npm_config_fund", "false"},
             {"npm_config_audit", "false"},
             {"HOME", home}};
  AgentUnderTest under(npx);
  // Starting npx and letting npm give up can be slow, hence the much longer limit.
  auto failed = under.wait_failed(120s);
  ASSERT_TRUE(failed);
  // `rfind` with position 0 can match only at the start, so this is a prefix test. npm's separate
  // error lines appear joined by spaces.
  EXPECT_EQ(failed->rfind("agent process exited: npm error code E404 npm error 404", 0), 0u)
      << *failed;
  EXPECT_EQ(failed->find('\n'), std::string::npos) << *failed;
  // The same 400-character cut as in the crash test, counted after the fixed prefix.
  EXPECT_LE(failed->size(), std::string("agent process exited: ").size() + 400) << *failed;
}

}  // namespace
}  // namespace tarsk::acp
