// The record of a conversation's run while it runs, in the real program:
// what get_conversation_run_snapshot and list_active_conversation_runs read
// and what conversation-run-updated tells, for a built-in agent run (its
// text as it streams, a permission question while it waits) and for a
// multi-model run (its phase), beside a chat reply's. The loopback
// OpenAI-style service logs every request and holds its answer where the
// test samples the record.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "platform/loopback_http.hpp"
#include "tests/e2e_support/bridge_client.hpp"
#include "tests/e2e_support/program_fixture.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/fake_model_services.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using testing::chat_delta;
using testing::FakeConnection;
using testing::FakeHttpServer;

class RunRecordsE2eTest : public testing::ProgramTest {
 protected:
  RunRecordsE2eTest() : upstream_([this](FakeConnection& conn) { serve(conn); }) {}

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(start());
    provider_ = ok("create_provider", {{"input",
                                        {{"name", "Fake"},
                                         {"provider_type", "custom"},
                                         {"api_host", upstream_.url("/v1")},
                                         {"enabled", true}}}})["id"];
    Json models = Json::array();
    for (const char* model : {"m", "m2"}) {
      models.push_back({{"provider_id", provider_},
                        {"model_id", model},
                        {"name", model},
                        {"model_type", "Chat"},
                        {"capabilities", {"TextChat", "FunctionCalling"}},
                        {"enabled", true}});
    }
    ok("save_models", {{"providerId", provider_}, {"models", models}});
    ok("add_provider_key", {{"providerId", provider_}, {"rawKey", "sk-test"}});
    conversation_ = ok("create_conversation",
                       {{"title", "t"}, {"modelId", "m"}, {"providerId", provider_}})["id"];
    auto events = platform::SseClient::open(info_.port, info_.token);
    ASSERT_TRUE(events.has_value());
    events_ = std::move(*events);
  }

  // A streamed reply: "Let me look." in two pieces, the second held while
  // the test holds (or until the program goes); then, for the agent's first
  // turn, a Bash call, else "Done". A title request is refused.
  void serve(FakeConnection& conn) {
    while (auto request = conn.read_request()) {
      const std::string& body = request->body;
      if (body.find("\"stream\":true") == std::string::npos) {
        conn.respond(404, "{}", {{"Content-Type", "application/json"}});
        continue;
      }
      conn.write_chunked_head(200, {{"Content-Type", "text/event-stream"}});
      const bool answered_tool = body.find("\"tool_call_id\"") != std::string::npos;
      if (!answered_tool) {
        if (!conn.write_sse(chat_delta({{"content", "Let me "}}))) continue;
        for (int i = 0; i < 3000 && hold_.load(); ++i) std::this_thread::sleep_for(10ms);
        if (!conn.write_sse(chat_delta({{"content", "look."}}))) return;
      }
      if (!answered_tool && body.find("AGENT") != std::string::npos) {
        conn.write_sse(chat_delta(
            {{"tool_calls",
              {{{"index", 0},
                {"id", "call_0"},
                {"type", "function"},
                {"function", {{"name", "Bash"}, {"arguments", R"({"command":"echo hi"})"}}}}}}}));
        conn.write_sse(chat_delta(Json::object(), "tool_calls"));
      } else {
        conn.write_sse(chat_delta({{"content", " Done"}}));
        conn.write_sse(chat_delta(Json::object(), "stop"));
      }
      conn.write_sse("[DONE]");
      conn.end_chunks();
    }
  }

  // The record as both readers give it; the test fails when they disagree
  // on one revision. (A record that moved between the two reads is read
  // again.)
  Json record() {
    const auto revision = [](const Json& r) { return r.is_object() ? r["revision"] : Json(); };
    for (int attempt = 0;; ++attempt) {
      const Json snapshot =
          ok("get_conversation_run_snapshot", {{"conversationId", conversation_}});
      const Json active = ok("list_active_conversation_runs");
      const Json listed = active.empty() ? Json() : active[0];
      if (attempt < 20 && snapshot != listed && revision(snapshot) != revision(listed)) continue;
      EXPECT_EQ(snapshot, listed);
      return snapshot;
    }
  }
  // Polls the record until `done` holds (at most 20 s); the last one read.
  template <typename Done>
  Json record_when(Done&& done) {
    Json last;
    for (int i = 0; i < 400; ++i) {
      last = record();
      if (done(last)) return last;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "the record never came: " << last.dump();
    return last;
  }
  // The conversation's events up to the one named `until` (its payload),
  // the run updates among them collected in `runs`.
  Json events_until(const std::string& until, std::vector<Json>& runs) {
    for (int i = 0; i < 400; ++i) {
      auto f = events_->next_event(20s);
      if (!f || !*f) break;
      if ((*f)->data.find(conversation_) == std::string::npos) continue;
      const Json data = base::json::parse((*f)->data).value();
      if ((*f)->event == "conversation-run-updated") runs.push_back(data);
      if ((*f)->event == until) return data;
    }
    ADD_FAILURE() << "no " << until;
    return Json();
  }
  // Reads on until the run's end has been heard (it may have been already).
  void until_the_run_ends(std::vector<Json>& runs) {
    while (runs.empty() || !runs.back()["snapshot"].is_null()) {
      const std::size_t heard = runs.size();
      events_until("conversation-run-updated", runs);
      if (runs.size() == heard) return;
    }
  }
  static std::string phases(const std::vector<Json>& runs) {
    std::string out;
    for (const Json& run : runs) {
      if (!out.empty()) out += ", ";
      const Json& s = run["snapshot"];
      out += s.is_null() ? "none"
                         : s["phase"].get<std::string>() +
                               (s["pendingPermission"].is_null() ? "" : " asking");
    }
    return out;
  }

  std::atomic<bool> hold_{true};
  testing::TempDir work_;
  FakeHttpServer upstream_;
  std::string provider_;
  std::string conversation_;
  std::unique_ptr<platform::SseClient> events_;
};

TEST_F(RunRecordsE2eTest, AnAgentRunsRecordFollowsItsTextAndItsQuestion) {
  const std::string cwd = std::filesystem::canonical(work_.path()).string();
  ok("agent_update_session",
     {{"conversationId", conversation_}, {"cwd", cwd}, {"permissionMode", "default"}});
  ok("agent_query", {{"conversationId", conversation_},
                     {"prompt", "AGENT look around"},
                     {"runId", "agent-run"},
                     {"providerId", provider_},
                     {"modelId", "m"},
                     {"enabledMcpServerIds", Json::array()}});

  // Mid-stream: the text so far, on the agent's message.
  const Json streaming = record_when([](const Json& r) {
    return r.is_object() && r["content"].get<std::string>().find("Let me") != std::string::npos;
  });
  EXPECT_EQ(streaming["runId"], "agent-run");
  EXPECT_EQ(streaming["mode"], "agent");
  EXPECT_EQ(streaming["phase"], "streaming");
  EXPECT_EQ(streaming["content"], "Let me ");
  EXPECT_TRUE(streaming["messageId"].is_string());
  EXPECT_TRUE(streaming["pendingPermission"].is_null());
  hold_ = false;

  // The question waits: the record carries it, as the event asked it. (The
  // engine may ask before the run has taken in the turn that holds the
  // call; the call joins the text while the question waits.)
  std::vector<Json> runs;
  const Json request = events_until("agent-permission-request", runs);
  EXPECT_EQ(record()["pendingPermission"], request);
  const Json asking = record_when([](const Json& r) {
    return r.is_object() && r["content"].get<std::string>().find("<tool-call") != std::string::npos;
  });
  EXPECT_EQ(asking["pendingPermission"], request);
  EXPECT_THAT(asking["content"].get<std::string>(),
              ::testing::StartsWith("Let me look.\n\n<tool-call data-tarsk=\"1\""));
  EXPECT_EQ(asking["messageId"], request["assistantMessageId"]);
  ok("agent_approve", {{"conversationId", conversation_},
                       {"toolUseId", request["toolUseId"]},
                       {"decision", "allow_once"}});
  EXPECT_EQ(events_until("chat-stream-terminal", runs)["outcome"], "complete");
  until_the_run_ends(runs);

  // Announced as a chat run's is: when it begins, when a question waits
  // and when it is answered, and when it ends.
  EXPECT_EQ(phases(runs), "preparing, streaming asking, streaming, none");
  EXPECT_EQ(runs.front()["snapshot"]["runId"], "agent-run");
  EXPECT_EQ(record(), Json());
  // The model heard the tool's answer.
  bool answered = false;
  for (const auto& r : upstream_.requests())
    answered = answered || r.body.find("\"tool_call_id\":\"call_0\"") != std::string::npos;
  EXPECT_TRUE(answered);
}

TEST_F(RunRecordsE2eTest, AMultiModelRunsRecordFollowsItsPhase) {
  const auto run_to_its_end = [&](std::vector<Json>& runs) {
    for (int i = 0; i < 100; ++i) {
      if (events_until("multi-model-run-updated", runs)["activeRun"].is_null()) break;
    }
    until_the_run_ends(runs);
  };
  ok("start_multi_model_run", {{"conversationId", conversation_},
                               {"content", "together"},
                               {"targets",
                                {{{"providerId", provider_}, {"modelId", "m"}},
                                 {{"providerId", provider_}, {"modelId", "m2"}}}}});
  const Json running =
      record_when([](const Json& r) { return r.is_object() && r["phase"] == "streaming"; });
  EXPECT_EQ(running["mode"], "multi-model");
  hold_ = false;
  std::vector<Json> runs;
  run_to_its_end(runs);
  EXPECT_EQ(phases(runs), "preparing, streaming, none");
  EXPECT_EQ(record(), Json());

  // Stopped while a target streams: stopping, then its end.
  hold_ = true;
  const Json again =
      ok("start_multi_model_run", {{"conversationId", conversation_},
                                   {"content", "again"},
                                   {"targets", {{{"providerId", provider_}, {"modelId", "m"}}}}});
  record_when([](const Json& r) { return r.is_object() && r["phase"] == "streaming"; });
  ok("stop_multi_model_run", {{"runId", again["activeRun"]["runId"]}});
  runs.clear();
  run_to_its_end(runs);
  EXPECT_EQ(phases(runs), "preparing, streaming, stopping, none");
  EXPECT_EQ(record(), Json());
}

}  // namespace
}  // namespace tarsk
