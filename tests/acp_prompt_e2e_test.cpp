// One prompt of an external-agent thread through the bridge of the real
// program, the scripted SDK agent (tests/acp/scripted_agent.mjs, scenario
// prompt-turns) as the agent: the two records answered at once, the reply
// streamed as events, then stored with its transcript and tool calls.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>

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

// Sets up a home folder with one configured agent, starts the program on it and opens its event
// stream before the test body runs.
class AcpPromptE2eTest : public ProgramTest {
 protected:
  void SetUp() override {
    const std::optional<std::string> sdk = acp::testing::acp_sdk_folder();
    // The skip also returns from SetUp, so neither the program nor the test body runs without the
    // SDK.
    if (!sdk) GTEST_SKIP() << "the ACP SDK is not installed";
    fs::create_directories(home_.path() / ".tarsk/acp");
    // Written before start(), so the program finds the agent in place. The id "scripted" is what
    // acp_create_thread names later, and the last argument picks the scenario.
    write_file(home_.path() / ".tarsk/acp/agents.toml",
               "[[agents]]\nid = \"scripted\"\nname = \"Scripted\"\nenabled = true\ncommand = "
               "\"node\"\nargs = [\"" +
                   source_dir() + "/tests/acp/scripted_agent.mjs\", \"" + *sdk +
                   "\", \"prompt-turns\"]\n");
    // A fatal failure inside start() only leaves that function; this wrapper makes SetUp stop as
    // well.
    ASSERT_NO_FATAL_FAILURE(start());
    // Opened before any prompt is sent, so the first events of the reply are not missed.
    auto events = platform::SseClient::open(info_.port, info_.token);
    ASSERT_TRUE(events.has_value());
    events_ = std::move(*events);
  }

  std::unique_ptr<platform::SseClient> events_;
};

TEST_F(AcpPromptE2eTest, APromptIsStreamedAndStoredWithItsTranscriptAndToolCalls) {
  const fs::path folder = home_.path() / "code";
  fs::create_directories(folder);
  const Json project = ok("acp_create_project", {{"name", "code"}, {"rootPath", folder.string()}});
  const Json thread = ok("acp_create_thread",
                         {{"projectId", project["id"]}, {"agentId", "scripted"}, {"title", "t"}});
  const std::string thread_id = thread["id"];

  // The call returns while the reply is still running: the assistant message already has its id
  // but the status is "streaming".
  const Json answer = ok("acp_prompt", {{"threadId", thread_id}, {"prompt", "tools"}});
  const std::string message_id = answer["assistantMessage"]["id"];
  EXPECT_EQ(answer["assistantMessage"]["status"], "streaming");
  EXPECT_EQ(answer["userMessage"]["content"], "tools");

  // The thread's events up to acp-done.
  std::vector<std::string> names;
  std::string streamed;
  Json done;
  // Ends at acp-done, after 200 frames, or when no further frame comes, so a stuck agent fails the
  // test instead of hanging it.
  for (int i = 0; i < 200 && done.is_null(); ++i) {
    auto frame = events_->next_event(30s);
    if (!frame || !*frame) break;
    const auto& f = **frame;
    // Events that do not mention this thread are skipped by a plain text search, before any
    // parsing.
    if (f.data.find(thread_id) == std::string::npos) continue;
    names.push_back(f.event);
    const Json payload = base::json::parse(f.data).value();
    if (f.event == "acp-stream-text") streamed += payload["text"].get<std::string>();
    if (f.event == "acp-done") done = payload;
  }
  ASSERT_FALSE(done.is_null()) << ::testing::PrintToString(names);
  EXPECT_EQ(names.back(), "acp-done");
  EXPECT_EQ(std::count(names.begin(), names.end(), "acp-tool-call"), 2);
  EXPECT_EQ(std::count(names.begin(), names.end(), "acp-tool-call-update"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "acp-plan"), 1);
  // The pieces joined in order of arrival must equal the final text, so no piece was lost or
  // repeated.
  EXPECT_EQ(done["text"], streamed);

  const Json messages = ok("acp_list_messages", {{"threadId", thread_id}});
  // The user's message comes first and the assistant's second, hence index 1 below.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1]["id"], message_id);
  EXPECT_EQ(messages[1]["status"], "done");
  EXPECT_EQ(messages[1]["content"], streamed);
  // Tool calls sit inside the reply text as tags that carry the id of the message they belong to.
  EXPECT_NE(streamed.find("<tool-call data-tarsk=\"1\" id=\"t1\" message=\"" + message_id +
                          "\" name=\"execute\">Run "
                          "tests</tool-call>"),
            std::string::npos);
  // meta_json is a string that itself holds JSON, so it needs a parse of its own.
  const Json meta = base::json::parse(messages[1]["meta_json"].get<std::string>()).value();
  ASSERT_EQ(meta["toolCalls"].size(), 2u);
  EXPECT_EQ(meta["toolCalls"][0]["status"], "completed");
  // Reads the database directly: once the turn is over the thread must be idle again.
  EXPECT_EQ(column("SELECT runtime_status FROM acp_threads WHERE id = '" + thread_id + "'"),
            std::vector<std::string>{"idle"});
  // The stored session id must be the one announced in acp-done.
  EXPECT_EQ(column("SELECT acp_session_id FROM acp_threads WHERE id = '" + thread_id + "'"),
            std::vector<std::string>{done["sessionId"].get<std::string>()});
}

}  // namespace
}  // namespace tarsk::testing
