// A turn that fails before its reply streams, in the real program: each
// command that began a conversation run takes it away again, and the
// interface following /events hears of both the run and its end
// (`conversation-run-updated` with revision 0 and a null snapshot), so it
// never shows a reply preparing for ever.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/json/parse.hpp"
#include "platform/loopback_http.hpp"
#include "tests/e2e_support/program_fixture.hpp"

namespace tarsk {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using ::testing::HasSubstr;

class ConversationRunEndE2eTest : public testing::ProgramTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(start());
    // A provider whose service is never reached: it has no key.
    provider_id_ = add_chat_provider("http://127.0.0.1:9/v1", "m", "", "custom", "Keyless");
    auto events = platform::SseClient::open(info_.port, info_.token);
    ASSERT_TRUE(events.has_value());
    events_ = std::move(*events);
  }

  std::string new_conversation() {
    return ok("create_conversation",
              {{"title", "t"}, {"modelId", "m"}, {"providerId", provider_id_}})["id"];
  }

  // The conversation's `conversation-run-updated` payloads, up to the first
  // one without a run (none more come for a failed command).
  std::vector<Json> run_updates(const std::string& conversation) {
    std::vector<Json> out;
    for (int i = 0; i < 200; ++i) {
      auto frame = events_->next_event(10s);
      if (!frame || !*frame) break;
      const auto& f = **frame;
      if (f.event != "conversation-run-updated" || f.data.find(conversation) == std::string::npos)
        continue;
      out.push_back(base::json::parse(f.data).value());
      if (out.back()["snapshot"].is_null()) break;
    }
    return out;
  }

  std::string provider_id_;
  std::unique_ptr<platform::SseClient> events_;
};

TEST_F(ConversationRunEndE2eTest, EveryFailureBeforeTheStreamAnnouncesTheRunsEnd) {
  struct Case {
    std::string what;
    std::string command;
    // The arguments for a new conversation, after any set-up it needs.
    std::function<Json(const std::string&)> args;
    std::string error;
  };
  const auto send = [](const std::string& id) -> Json {
    return {{"conversationId", id},
            {"streamId", "stream-" + id},
            {"content", "hello"},
            {"attachments", Json::array()}};
  };
  const std::vector<Case> cases = {
      {"a provider without a key", "send_message", send, "No active key for provider"},
      {"a conversation whose provider is gone", "send_message",
       [&](const std::string& id) {
         exec("UPDATE conversations SET provider_id = 'no-such-provider' WHERE id = '" + id + "'");
         return send(id);
       },
       "send preparation failed"},
      {"a regeneration with a provider without a key", "regenerate_message",
       [&](const std::string& id) -> Json {
         exec("INSERT INTO messages (id, conversation_id, role, content, created_at) VALUES ('u-" +
              id + "', '" + id + "', 'user', 'hello', 1)");
         return {{"conversationId", id}, {"streamId", "regen-" + id}};
       },
       "No active key for provider"},
      {"a regeneration with nothing to answer", "regenerate_message",
       [](const std::string& id) -> Json {
         return {{"conversationId", id}, {"streamId", "regen-" + id}};
       },
       "No user message found to regenerate from"},
      {"a multi-model run whose message is refused", "start_multi_model_run",
       [this](const std::string& id) -> Json {
         return {{"conversationId", id},
                 {"content", "see data:image/png;base64,iVBORw0KGgo= here"},
                 {"targets", {{{"providerId", provider_id_}, {"modelId", "m"}}}}};
       },
       "Message content rejected before persistence"},
      {"an agent run without its session", "agent_query",
       [this](const std::string& id) -> Json {
         return {{"conversationId", id},
                 {"prompt", "hello"},
                 {"providerId", provider_id_},
                 {"modelId", "m"},
                 {"enabledMcpServerIds", Json::array()}};
       },
       "Agent session not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = new_conversation();
    const Json args = c.args(id);
    EXPECT_THAT(error(c.command, args), HasSubstr(c.error));
    const std::vector<Json> updates = run_updates(id);
    // The run's beginning, then its end.
    ASSERT_EQ(updates.size(), 2u);
    EXPECT_EQ(updates.front()["snapshot"]["phase"], "preparing");
    EXPECT_EQ(updates.front()["revision"], 1);
    EXPECT_EQ(updates.back(),
              (Json{{"conversationId", id}, {"revision", 0}, {"snapshot", nullptr}}));
    EXPECT_EQ(ok("list_active_conversation_runs"), Json::array());
    EXPECT_EQ(ok("get_conversation_run_snapshot", {{"conversationId", id}}), Json());
  }
}

}  // namespace
}  // namespace tarsk
