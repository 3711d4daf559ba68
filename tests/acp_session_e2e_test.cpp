// External-agent sessions through the bridge of the real program, the
// scripted SDK agent (tests/acp/scripted_agent.mjs, scenario session-agent)
// as the agent: preparations waiting for the agents file lock leave the
// workers free, a thread's preparation shows its statuses before it
// answers, a turn whose agent ignores the cancel is stopped, and a thread
// takes over the session its draft prepared.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>

#include "acp-client/testing/agent_harness.hpp"
#include "base/json/parse.hpp"
#include "tests/e2e_support/bridge_client.hpp"
#include "tests/e2e_support/program_fixture.hpp"
#include "tests/support/files.hpp"
#include "tests/support/test_paths.hpp"

namespace tarsk::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

class AcpSessionE2eTest : public ProgramTest {
 protected:
  void SetUp() override {
    const std::optional<std::string> sdk = acp::testing::acp_sdk_folder();
    if (!sdk) GTEST_SKIP() << "the ACP SDK is not installed";
    fs::create_directories(home_.path() / ".tarsk/acp");
    // Its start takes a while, so the first preparation holds the agents
    // file lock that long.
    write_file(home_.path() / ".tarsk/acp/agents.toml",
               "[[agents]]\nid = \"scripted\"\nname = \"Scripted\"\nenabled = true\ncommand = "
               "\"node\"\nargs = [\"" +
                   source_dir() + "/tests/acp/scripted_agent.mjs\", \"" + *sdk +
                   "\", \"session-agent\", \"prompt=ignore,initDelayMs=3000\"]\n");
    ASSERT_NO_FATAL_FAILURE(start());
    auto events = platform::SseClient::open(info_.port, info_.token);
    ASSERT_TRUE(events.has_value());
    events_ = std::move(*events);
  }
  // The thread's events until `last` (bounded).
  std::vector<std::pair<std::string, Json>> events_until(const std::string& thread_id,
                                                         const std::string& last) {
    std::vector<std::pair<std::string, Json>> out;
    for (int i = 0; i < 500; ++i) {
      auto frame = events_->next_event(30s);
      if (!frame || !*frame) break;
      const auto& f = **frame;
      if (f.data.find(thread_id) == std::string::npos) continue;
      out.emplace_back(f.event, base::json::parse(f.data).value());
      if (f.event == last) break;
    }
    return out;
  }

  std::unique_ptr<platform::SseClient> events_;
};

TEST_F(AcpSessionE2eTest, WaitingPreparationsLeaveTheWorkersFreeAndACancelStopsTheTurn) {
  const fs::path folder = home_.path() / "code";
  fs::create_directories(folder);
  const Json project = ok("acp_create_project", {{"name", "code"}, {"rootPath", folder.string()}});
  std::vector<std::string> threads;
  for (int i = 0; i < 24; ++i) {
    threads.push_back(
        ok("acp_create_thread", {{"projectId", project["id"]}, {"agentId", "scripted"}})["id"]);
  }

  // More preparations than the program has workers, all but one waiting
  // for the agents file lock while the first starts the agent.
  std::atomic<int> prepared{0};
  std::vector<std::future<BridgeAnswer>> preparing;
  for (const auto& id : threads) {
    preparing.push_back(std::async(std::launch::async, [this, id, &prepared] {
      BridgeAnswer answer = call("acp_prepare_session", {{"threadId", id}});
      ++prepared;
      return answer;
    }));
  }
  std::this_thread::sleep_for(300ms);
  // The listings and a cancel still find a worker meanwhile.
  EXPECT_EQ(ok("acp_list_threads", {{"projectId", project["id"]}}).size(), threads.size());
  EXPECT_EQ(ok("acp_cancel", {{"threadId", "no-such-thread"}}), Json(false));
  // Each of the waiting preparations holds a thread of its own, not a
  // worker: the answers above came before even the first of them.
  EXPECT_EQ(prepared.load(), 0);
  for (auto& answer : preparing) EXPECT_EQ(answer.get().status, 200);

  // The first thread's preparation: its statuses, marked, before its state.
  const std::string thread_id = threads[0];
  const auto prepare_events = events_until(thread_id, "acp-session-state");
  ASSERT_FALSE(prepare_events.empty());
  EXPECT_EQ(prepare_events.back().first, "acp-session-state");
  for (const auto& [name, payload] : prepare_events) {
    if (name == "acp-status") {
      EXPECT_EQ(payload["preparing"], true) << payload.dump();
    }
  }

  // A turn whose agent never answers, stopped by the cancel.
  ok("acp_prompt", {{"threadId", thread_id}, {"prompt", "go"}});
  const auto streamed = events_until(thread_id, "acp-stream-text");
  ASSERT_FALSE(streamed.empty());
  ASSERT_EQ(streamed.back().first, "acp-stream-text");
  EXPECT_EQ(ok("acp_cancel", {{"threadId", thread_id}}), Json(true));
  const auto ended = events_until(thread_id, "acp-done");
  ASSERT_FALSE(ended.empty());
  EXPECT_EQ(ended.back().first, "acp-done");
  EXPECT_EQ(ended.back().second["stopReason"], "cancelled");
  const Json messages = ok("acp_list_messages", {{"threadId", thread_id}});
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1]["content"], "working");
  EXPECT_EQ(messages[1]["status"], "done");
}

TEST_F(AcpSessionE2eTest, AThreadCreatedAfterItsDraftTakesTheDraftsSession) {
  const fs::path folder = home_.path() / "drafted";
  fs::create_directories(folder);
  const Json project =
      ok("acp_create_project", {{"name", "drafted"}, {"rootPath", folder.string()}});
  const Json draft =
      ok("acp_prepare_draft", {{"projectId", project["id"]}, {"agentId", "scripted"}});
  ASSERT_TRUE(draft["sessionId"].is_string()) << draft.dump();

  const Json thread =
      ok("acp_create_thread", {{"projectId", project["id"]}, {"agentId", "scripted"}});
  EXPECT_EQ(thread["acp_session_id"], draft["sessionId"]);
  // The thread's own preparation finds that session live under its id.
  const Json prepared = ok("acp_prepare_session", {{"threadId", thread["id"]}});
  EXPECT_EQ(prepared["sessionId"], draft["sessionId"]) << prepared.dump();
  const Json listed = ok("acp_list_threads", {{"projectId", project["id"]}});
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["acp_session_id"], draft["sessionId"]);
}

}  // namespace
}  // namespace tarsk::testing
