// The prompt command against the scripted SDK agent (scenario prompt-turns
// of tests/acp/scripted_agent.mjs): turns streamed through the forwarder
// and stored by the turn worker, attachments through a real documents root
// (the agent reads each `file://` link itself), failures and refusals, and
// the undo of a turn whose hand-over failed.

#include "app/commands/acp/acp_prompt_commands.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "acp-client/runtime/acp_runtime.hpp"
#include "acp-client/testing/agent_harness.hpp"
#include "app/commands/acp/acp_events.hpp"
#include "app/commands/turns/reply_bound.hpp"
#include "app/testing/command_fixture.hpp"
#include "base/base64.hpp"
#include "base/json/parse.hpp"
#include "core/repo/acp/acp_workspace_store.hpp"
#include "core/storage_paths.hpp"
#include "platform/event_sink.hpp"
#include "platform/task_threads.hpp"
#include "tests/support/files.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/test_paths.hpp"

namespace tarsk::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string agent_entry(const std::string& id, bool enabled, const std::string& flags) {
  std::string args = "[\"" + tarsk::testing::source_dir() + "/tests/acp/scripted_agent.mjs\", \"" +
                     acp::testing::acp_sdk_folder().value_or("") + "\", \"prompt-turns\"";
  if (!flags.empty()) args += ", \"" + flags + "\"";
  return "[[agents]]\nid = \"" + id + "\"\nname = \"" + id +
         "\"\nenabled = " + (enabled ? "true" : "false") + "\ncommand = \"node\"\nargs = " + args +
         "]\n";
}

class AcpPromptCommandsTest : public command_testing::CommandTest {
 protected:
  void SetUp() override {
    if (!acp::testing::acp_sdk_folder())
      GTEST_SKIP() << "the ACP SDK is not installed (scripts/setup)";
    ASSERT_NO_FATAL_FAILURE(CommandTest::SetUp());
    app_.events = &sink_;
    threads_ = std::make_unique<platform::TaskThreads>();
    app_.threads = threads_.get();
    home_.emplace("HOME", home().string());
    fs::create_directories(home() / ".tarsk/acp");
    tarsk::testing::write_file(home() / ".tarsk/acp/agents.toml",
                               agent_entry("scripted", true, "") +
                                   agent_entry("noimage", true, "noImage") +
                                   agent_entry("off", false, ""));
    core::set_documents_root_override(docs());
    fs::create_directories(db_.dir().path() / "work");
    auto conn = db_.pool().acquire();
    ASSERT_TRUE(conn);
    project_ =
        core::create_project_record(**conn, "p", (db_.dir().path() / "work").string(), "project")
            .value()
            .id;
    thread_ = new_thread("scripted");
    add_commands(acp_prompt_commands());
  }
  void TearDown() override {
    acp::acp_runtime()->shutdown();
    acp::reset_acp_runtime_for_testing();
    // The turn workers end with their turns.
    if (threads_) threads_->shutdown();
    core::set_documents_root_override(std::nullopt);
  }
  fs::path home() const { return db_.dir().path() / "home"; }
  fs::path docs() const { return db_.dir().path() / "docs"; }
  std::string new_thread(const std::string& agent) {
    auto conn = db_.pool().acquire();
    return core::create_thread_record(**conn, project_, agent, "t").value().id;
  }

  Json prompt(const std::string& text, const Json& attachments = nullptr,
              const std::string& thread = {}) {
    return ok("acp_prompt", {{"threadId", thread.empty() ? thread_ : thread},
                             {"prompt", text},
                             {"attachments", attachments}});
  }
  // The payload of the `index`th event named `name` (0: the first), waiting
  // for it at most `limit`.
  Json await_event(std::string_view name, std::size_t index = 0, std::chrono::seconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto found = sink_.named(name);
      if (found.size() > index) return *base::json::parse(found[index].payload);
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "no " << name << " event";
    return Json();
  }
  std::string streamed(const std::string& message_id) {
    std::string out;
    for (const auto& e : sink_.named(kAcpStreamTextEvent)) {
      const Json payload = *base::json::parse(e.payload);
      if (payload["messageId"] == message_id) out += payload["text"].get<std::string>();
    }
    return out;
  }
  std::string value(const std::string& sql) { return db_.value(sql); }
  std::size_t files_in_docs() {
    std::size_t n = 0;
    if (fs::exists(docs()))
      for (const auto& entry : fs::recursive_directory_iterator(docs()))
        n += entry.is_regular_file();
    return n;
  }
  static Json attachment(const std::string& name, const std::string& type,
                         const std::string& bytes) {
    return {{"file_name", name},
            {"file_type", type},
            {"file_size", bytes.size()},
            {"data", base::base64_encode(bytes)}};
  }

  platform::RecordingEventSink sink_;
  // Where the turn workers run, as in the shell.
  std::unique_ptr<platform::TaskThreads> threads_;
  std::optional<tarsk::testing::ScopedEnv> home_;
  std::string project_, thread_;
};

TEST_F(AcpPromptCommandsTest, ATurnIsStreamedAndStoredWithItsToolCalls) {
  const Json answer = prompt("tools");
  ASSERT_TRUE(answer.is_object());
  EXPECT_EQ(answer.begin().key(), "userMessage");
  const Json& user = answer["userMessage"];
  const Json& reply = answer["assistantMessage"];
  EXPECT_EQ(user["content"], "tools");
  EXPECT_EQ(user["status"], "done");
  EXPECT_EQ(reply["status"], "streaming");
  EXPECT_EQ(reply["content"], "");
  EXPECT_EQ(reply["attachments"], Json::array());
  EXPECT_TRUE(reply["meta_json"].is_null());
  const std::string message_id = reply["id"];

  const Json done = await_event(kAcpDoneEvent);
  EXPECT_EQ(done["messageId"], message_id);
  EXPECT_EQ(done["stopReason"], "EndTurn");
  const std::string content =
      value("SELECT content FROM acp_messages WHERE id = '" + message_id + "'");
  EXPECT_EQ(content, done["text"]);
  EXPECT_EQ(content, streamed(message_id));
  EXPECT_EQ(content, "\n\n<tool-call data-tarsk=\"1\" id=\"t1\" message=\"" + message_id +
                         "\" name=\"execute\">Run tests</tool-call>\n\n\n\n<tool-call "
                         "data-tarsk=\"1\" id=\"t2\" message=\"" +
                         message_id + "\" name=\"Read\">Read notes.md</tool-call>\n\ndone");
  EXPECT_EQ(value("SELECT status FROM acp_messages WHERE id = '" + message_id + "'"), "done");
  EXPECT_EQ(value("SELECT runtime_status FROM acp_threads WHERE id = '" + thread_ + "'"), "idle");
  EXPECT_EQ(value("SELECT acp_session_id FROM acp_threads WHERE id = '" + thread_ + "'"),
            done["sessionId"]);
  const Json meta = *base::json::parse(
      value("SELECT meta_json FROM acp_messages WHERE id = '" + message_id + "'"));
  EXPECT_EQ(meta["duration_ms"], done["durationMs"]);
  ASSERT_EQ(meta["toolCalls"].size(), 2u);
  EXPECT_EQ(meta["toolCalls"][0]["toolCallId"], "t1");
  EXPECT_EQ(meta["toolCalls"][0]["status"], "completed");
  EXPECT_EQ(meta["toolCalls"][0]["input"], "{\n  \"command\": \"make test\"\n}");
  EXPECT_EQ(meta["toolCalls"][0]["output"], "{\n  \"passed\": 3\n}");
  EXPECT_EQ(meta["toolCalls"][1]["toolName"], "Read notes.md");
  EXPECT_EQ(meta["toolCalls"][1]["status"], "error");  // still pending when the turn ended
  EXPECT_EQ(await_event(kAcpPlanEvent)["raw"]["entries"][0]["content"], "ship it");
  // The statuses of the session's start (in the live-session step) stay
  // out; the turn's own do not.
  EXPECT_EQ(await_event(kAcpStatusEvent)["message"], "tarsk:sending-prompt");
  for (const auto& e : sink_.named(kAcpStatusEvent)) {
    EXPECT_EQ(e.payload.find("tarsk:launching-agent"), std::string::npos) << e.payload;
  }
  // acp-done is the last event of the turn.
  EXPECT_EQ(sink_.events().back().name, kAcpDoneEvent);

  // The next turn reuses the session.
  const Json second = prompt("thoughts");
  const Json done2 = await_event(kAcpDoneEvent, 1);
  EXPECT_EQ(done2["text"], "<think>\nab\n</think>\n\nc");
  EXPECT_EQ(done2["sessionId"], done["sessionId"]);
  EXPECT_EQ(streamed(second["assistantMessage"]["id"]), "<think>\nab\n</think>\n\nc");
}

TEST_F(AcpPromptCommandsTest, AttachmentsReachTheAgentAsStoredFiles) {
  const std::string png = "\x89PNG\r\n\x1a\nnot really a picture";
  const Json answer =
      prompt("echo", Json::array({attachment("notes.txt", "text/plain", "hello file"),
                                  attachment("photo.JPG", "", png)}));
  const Json stored = answer["userMessage"]["attachments"];
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[1]["file_type"], "image/jpeg");
  const Json done = await_event(kAcpDoneEvent);
  const Json seen = *base::json::parse(done["text"].get<std::string>());
  ASSERT_EQ(seen.size(), 3u) << seen;
  EXPECT_EQ(seen[0]["type"], "text");
  EXPECT_EQ(seen[0]["text"], "echo");
  EXPECT_EQ(seen[1]["type"], "resource_link");
  EXPECT_EQ(seen[1]["name"], "notes.txt");
  EXPECT_EQ(seen[1]["mimeType"], "text/plain");
  EXPECT_EQ(seen[1]["size"], 10);
  EXPECT_EQ(seen[1]["content"], "hello file");
  EXPECT_EQ(seen[1]["uri"],
            "file://" + (docs() / stored[0]["file_path"].get<std::string>()).string());
  EXPECT_EQ(seen[2]["type"], "image");
  EXPECT_EQ(seen[2]["mimeType"], "image/jpeg");
  EXPECT_EQ(seen[2]["data"], base::base64_encode(png).size());
  EXPECT_EQ(files_in_docs(), 2u);
}

TEST_F(AcpPromptCommandsTest, AFailingTurnIsStoredAsAnError) {
  const Json answer = prompt("fail");
  const Json failed = await_event(kAcpErrorEvent);
  const std::string message = failed["message"];
  EXPECT_NE(message.find("the model is overloaded"), std::string::npos) << message;
  EXPECT_EQ(failed["text"], "Error: " + message);
  const std::string id = answer["assistantMessage"]["id"];
  EXPECT_EQ(value("SELECT content FROM acp_messages WHERE id = '" + id + "'"), "Error: " + message);
  EXPECT_EQ(value("SELECT status FROM acp_messages WHERE id = '" + id + "'"), "error");
  EXPECT_EQ(value("SELECT runtime_status FROM acp_threads WHERE id = '" + thread_ + "'"), "error");
  // The failed session was let go; the next prompt opens a new one.
  EXPECT_FALSE(acp::has_logical_session(*acp::acp_runtime(), thread_));
  prompt("thoughts");
  EXPECT_EQ(await_event(kAcpDoneEvent)["text"], "<think>\nab\n</think>\n\nc");
}

// An agent that floods its turn is stopped at the turn's bound: the text up
// to it is kept with the error after it, the agent is cancelled (and shut
// down when it does not stop within the cancel's time, as on a busy
// machine), and the thread stays usable.
TEST_F(AcpPromptCommandsTest, AFloodedTurnStopsAtItsBound) {
  const std::string limit = reply_too_large_text(kMaxReplyTextBytes);
  const std::string id = prompt("flood:100")["assistantMessage"]["id"];
  // 64 MiB through the agent's pipe and the reader: minutes on a loaded
  // machine under the sanitizers.
  const Json failed = await_event(kAcpErrorEvent, 0, 600s);
  EXPECT_EQ(failed["message"], limit);
  EXPECT_EQ(
      value("SELECT status || '|' || length(content) || '|' || substr(content, 1, 1) || "
            "'|' || substr(content, " +
            std::to_string(kMaxReplyTextBytes + 1) + ") FROM acp_messages WHERE id = '" + id + "'"),
      "error|" + std::to_string(kMaxReplyTextBytes + 9 + limit.size()) + "|x|\n\nError: " + limit);
  EXPECT_EQ(streamed(id).size(), kMaxReplyTextBytes);
  EXPECT_EQ(value("SELECT runtime_status FROM acp_threads WHERE id = '" + thread_ + "'"), "error");
  sink_.clear();
  prompt("thoughts");
  EXPECT_EQ(await_event(kAcpDoneEvent)["text"], "<think>\nab\n</think>\n\nc");
}

TEST_F(AcpPromptCommandsTest, RefusalsStoreNothing) {
  EXPECT_EQ(error("acp_prompt", {{"threadId", thread_}, {"prompt", "  \n "}}),
            "prompt must contain text or attachments");
  EXPECT_EQ(error("acp_prompt", {{"threadId", "none"}, {"prompt", "x"}}), "thread not found");
  EXPECT_EQ(error("acp_prompt", {{"threadId", new_thread("off")}, {"prompt", "x"}}),
            "agent `off` not enabled");
  EXPECT_EQ(error("acp_prompt", {{"threadId", new_thread("missing")}, {"prompt", "x"}}),
            "agent `missing` not enabled");
  // A PNG declared as octet-stream counts by its name.
  EXPECT_EQ(
      error("acp_prompt",
            {{"threadId", new_thread("noimage")},
             {"prompt", "x"},
             {"attachments", Json::array({attachment("a.png", "application/octet-stream", "x")})}}),
      "ACP agent does not advertise image prompt capability");
  EXPECT_EQ(value("SELECT count(*) FROM acp_messages"), "0");
  EXPECT_EQ(files_in_docs(), 0u);

  // A second prompt while the first runs.
  prompt("sleep:1500");
  EXPECT_EQ(error("acp_prompt", {{"threadId", thread_}, {"prompt", "again"}}),
            "Validation error: Cannot send another ACP prompt while one is running");
  EXPECT_EQ(value("SELECT count(*) FROM acp_messages"), "2");
  EXPECT_EQ(await_event(kAcpDoneEvent)["text"], "slept");
}

TEST_F(AcpPromptCommandsTest, AFailedHandOverUndoesTheTurn) {
  prompt("thoughts");
  await_event(kAcpDoneEvent);
  const std::size_t files_before = files_in_docs();
  // The database says idle, but the session counts a prompt in flight.
  auto handle = acp::require_live_process(*acp::acp_runtime(), thread_);
  ASSERT_TRUE(handle);
  handle->route().set_prompt(acp::PromptState::Starting);
  const std::string text = error(
      "acp_prompt",
      {{"threadId", thread_},
       {"prompt", "x"},
       {"attachments", Json::array({attachment("only-here.txt", "text/plain", "unique bytes")})}});
  handle->route().set_prompt(acp::PromptState::Idle);
  EXPECT_EQ(text, "an ACP prompt is already running for this thread");
  EXPECT_EQ(value("SELECT count(*) FROM acp_messages"), "2");  // the first turn's
  EXPECT_EQ(value("SELECT count(*) FROM stored_files"), "0");
  EXPECT_EQ(files_in_docs(), files_before);
  EXPECT_EQ(value("SELECT runtime_status FROM acp_threads WHERE id = '" + thread_ + "'"), "idle");
}

// The program shuts down while a prompt runs on the task threads, as the
// shell runs it: the threads stop taking work while its agent starts, so
// the hand-over finds no thread for the turn's worker and the prompt is
// refused before anything of its turn is stored. No thread is left using
// the handle's services once the threads are joined (the sink goes right
// after, as in the shell's teardown).
TEST_F(AcpPromptCommandsTest, APromptHandedOverAtShutdownIsRefused) {
  const fs::path release = db_.dir().path() / "release-initialize";
  tarsk::testing::write_file(home() / ".tarsk/acp/agents.toml",
                             agent_entry("gated", true, "initWhen=" + release.string()));
  const std::string gated = new_thread("gated");
  auto sink = std::make_unique<platform::RecordingEventSink>();
  app_.events = sink.get();
  std::optional<platform::InvokeAnswer> answer;
  ASSERT_TRUE(threads_->spawn([&] {
    answer = call_as("main", "acp_prompt", {{"threadId", gated}, {"prompt", "thoughts"}});
  }));
  const auto eventually = [](const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!done() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    return done();
  };
  // The agent is starting (it answers initialize once `release` exists).
  ASSERT_TRUE(eventually([&] { return acp::has_logical_session(*acp::acp_runtime(), gated); }));
  std::thread shutting_down([&] { threads_->shutdown(); });
  const bool refusing = eventually([&] { return !threads_->spawn([] {}); });
  tarsk::testing::write_file(release, "");
  shutting_down.join();
  sink.reset();
  app_.events = &sink_;
  ASSERT_TRUE(refusing);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->kind, platform::InvokeAnswer::Kind::Error);
  EXPECT_EQ(answer->body, "the program is shutting down");
  EXPECT_EQ(value("SELECT count(*) FROM acp_messages"), "0");
  EXPECT_EQ(value("SELECT runtime_status FROM acp_threads WHERE id = '" + gated + "'"), "idle");
}

}  // namespace
}  // namespace tarsk::app
