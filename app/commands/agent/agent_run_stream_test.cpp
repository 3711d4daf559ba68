/*
 * Checks the exact JSON of the agent events, the display filter, the snapshot rules and the life
 * of a run's assistant message. The payload, filter and throttle tests call the functions directly
 * and need no database. The fixture adds a database with one conversation and a recording sink
 * behind the app handle, so a test can drive the stream functions and then read back the rows and
 * events they left. Where a payload is compared as a whole string, key order and left-out keys
 * count as much as the values.
 */
#include "app/commands/agent/agent_run_stream.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "app/commands/agent/agent_events.hpp"
#include "app/testing/command_fixture.hpp"
#include "base/json/value.hpp"
#include "platform/event_sink.hpp"

namespace tarsk::app {
namespace {

using Json = nlohmann::ordered_json;

TEST(AgentEventsTest, PayloadsKeepTheirKeyOrderAndLeaveOutAbsentValues) {
  // The builder stamps the current time itself; the tests overwrite it with a fixed number so that
  // the whole string can be compared.
  auto stage = agent_stage_payload("c", "r", AgentRunStage::waiting_model);
  stage.stage_started_at = 1700000000123;
  EXPECT_EQ(
      base::json::compact(agent_status_to_json(stage)),
      R"({"conversationId":"c","runId":"r","stage":"waiting_model","stageStartedAt":1700000000123})");
  auto retry = agent_retry_wait_payload("c", "r", 2, 1500);
  retry.stage_started_at = 5;
  EXPECT_EQ(
      base::json::compact(agent_status_to_json(retry)),
      R"({"conversationId":"c","runId":"r","stageStartedAt":5,"retryAttempt":2,"retryWaitMs":1500})");
  // An empty message is still a present one: its key stays with "", while the unset stage and
  // retry keys vanish.
  auto message = agent_status_message_payload("c", "r", "");
  message.stage_started_at = 5;
  EXPECT_EQ(base::json::compact(agent_status_to_json(message)),
            R"({"conversationId":"c","runId":"r","stageStartedAt":5,"message":""})");
  // Proves that the stamp is wall-clock milliseconds: a count in seconds would be about a thousand
  // times too small to pass.
  EXPECT_GT(agent_stage_payload("c", "r", AgentRunStage::streaming).stage_started_at,
            1'600'000'000'000);

  // The two optional ids differ when absent: runId is left out, but assistantMessageId is written
  // as null.
  EXPECT_EQ(base::json::compact(agent_error_to_json({"c", std::nullopt, std::nullopt, "bad"})),
            R"({"conversationId":"c","assistantMessageId":null,"message":"bad"})");
  EXPECT_EQ(base::json::compact(agent_error_to_json({"c", "r", "m", "bad"})),
            R"({"conversationId":"c","runId":"r","assistantMessageId":"m","message":"bad"})");
  EXPECT_EQ(base::json::compact(agent_stream_thinking_to_json({"c", std::nullopt, "", "t"})),
            R"({"conversationId":"c","assistantMessageId":"","thinking":"t"})");
  EXPECT_EQ(base::json::compact(agent_message_id_to_json("c", "m", std::string("r"))),
            R"({"conversationId":"c","assistantMessageId":"m","runId":"r"})");
}

TEST(AgentEventsTest, StageNamesMatchExactly) {
  EXPECT_EQ(agent_run_stage_from_text("preparing_context"), AgentRunStage::preparing_context);
  EXPECT_EQ(agent_run_stage_text(AgentRunStage::preparing_resources), "preparing_resources");
  EXPECT_EQ(agent_run_stage_from_text("Preparing_context"), std::nullopt);
  EXPECT_EQ(agent_run_stage_from_text("thinking"), std::nullopt);
}

TEST(AgentDisplayFilterTest, ImagesAreMaskedAndPossibleStartsHeldBack) {
  StreamDisplayBuffer buffer;
  // The final "d" could start another URI: it waits for the next chunk.
  EXPECT_EQ(display_stream_text(buffer, "look (DATA:IMAGE/PNG;base64,AAAA) end"),
            "look ([图片接收中]) en");
  EXPECT_EQ(display_stream_text(buffer, "!"), "d!");

  // Byte by byte: nothing of a possible start is shown until it is decided.
  const std::string text = "a dat data:image/png;base64,QUJD\" z";
  // Feeds one byte per call, the hardest split. "dat" is held until the space after it rules out a
  // URI; the closing quote ends the real one and is shown.
  StreamDisplayBuffer bytes;
  std::string shown;
  for (char c : text) {
    if (auto piece = display_stream_text(bytes, std::string_view(&c, 1))) shown += *piece;
  }
  if (auto rest = take_stream_buffer(bytes)) shown += *rest;
  EXPECT_EQ(shown, "a dat [图片接收中]\" z");

  StreamDisplayBuffer held;
  EXPECT_EQ(display_stream_text(held, "dat"), std::nullopt);
  EXPECT_EQ(take_stream_buffer(held), "dat");
  // The placeholder appears as soon as the image begins, so a stream that ends inside it has
  // nothing left to give back.
  StreamDisplayBuffer inside;
  EXPECT_EQ(display_stream_text(inside, "x data:image/png;base64,AAA"), "x [图片接收中]");
  EXPECT_EQ(take_stream_buffer(inside), std::nullopt);
}

TEST(AgentSnapshotTest, ContentWithImageDataIsStoredAsThePlaceholder) {
  EXPECT_EQ(snapshot_content("plain"), "plain");
  EXPECT_EQ(snapshot_content("x Data:Image/png;base64,AA y"), "[图片接收中]");

  SnapshotThrottle throttle;
  auto t0 = SnapshotThrottle::Clock::time_point{} + std::chrono::hours(1);
  EXPECT_TRUE(throttle.due(t0));
  EXPECT_FALSE(throttle.due(t0 + std::chrono::milliseconds(100)));
  EXPECT_FALSE(throttle.due(t0 + std::chrono::milliseconds(299)));
  // Refused calls must not move the stored time: counted from the refusal at 299 ms, this call
  // would be 1 ms later and refused too. It is granted and becomes the new start, so 400 ms is
  // only 100 ms on.
  EXPECT_TRUE(throttle.due(t0 + std::chrono::milliseconds(300)));
  EXPECT_FALSE(throttle.due(t0 + std::chrono::milliseconds(400)));
}

TEST(ToolDisplayNameTest, MappedLabelOrTheName) {
  ToolDisplayNames names = {{"mcp__s__t", "MCP · s · t"}};
  EXPECT_EQ(tool_display_name(names, "mcp__s__t"), "MCP · s · t");
  EXPECT_EQ(tool_display_name(names, "Bash"), "Bash");
}

class AgentAssistantMessageTest : public command_testing::CommandTest {
 protected:
  void SetUp() override {
    // A fatal assertion in the base SetUp only returns from that function, so the macro is needed
    // to stop here before the database is used.
    ASSERT_NO_FATAL_FAILURE(CommandTest::SetUp());
    app_.events = &sink_;
    // The count starts at 1, so the one message a test creates must bring it to 2.
    db_.exec(
        "INSERT INTO conversations (id, title, model_id, provider_id, message_count, created_at, "
        "updated_at) VALUES ('c', 't', 'm', 'p', 1, 1, 1)");
  }
  platform::RecordingEventSink sink_;
};

TEST_F(AgentAssistantMessageTest, CreatedOnceAnnouncedAndSnapshotted) {
  std::optional<std::string> local;
  AssistantMessageIdCell cell;
  AgentAssistantMessageInputs inputs{"c", std::nullopt};
  auto id = save_agent_stream_snapshot(db_.pool(), app_, inputs, "partial", local, cell);
  ASSERT_TRUE(id);
  EXPECT_EQ(local, id);
  EXPECT_EQ(cell.get(), id);
  // The id now in `local` makes this call reuse the message: still one row, one announcement and
  // one count, with only the content replaced.
  auto again = save_agent_stream_snapshot(db_.pool(), app_, inputs, "partial more", local, cell);
  EXPECT_EQ(again, id);
  EXPECT_EQ(db_.value("SELECT COUNT(*) || '|' || content || '|' || role || '|' || attachments || "
                      "'|' || version_index FROM messages"),
            "1|partial more|assistant|[]|0");
  EXPECT_EQ(db_.value("SELECT message_count FROM conversations"), "2");
  auto events = sink_.named(kAgentMessageIdEvent);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, R"({"conversationId":"c","assistantMessageId":")" + *id + R"("})");

  // A message deleted meanwhile: the snapshot failure is dropped.
  db_.exec("DELETE FROM messages");
  EXPECT_EQ(save_agent_stream_snapshot(db_.pool(), app_, inputs, "x", local, cell), id);
}

TEST_F(AgentAssistantMessageTest, StatusEventsGoThroughTheSink) {
  emit_agent_stage(app_, "c", "r", AgentRunStage::preparing_skills);
  emit_agent_status_message(app_, "c", "r", "hello");
  StreamDisplayBuffer text, thinking;
  // Leaves "d" held in the text buffer and the thinking buffer inside an image, so the flush has
  // one tail to emit and one to drop.
  display_stream_text(text, "ab d");
  display_stream_text(thinking, "x data:image/png;base64,");
  flush_agent_stream_buffers(app_, "c", "r", std::nullopt, text, thinking);
  auto status = sink_.named(kAgentStatusEvent);
  ASSERT_EQ(status.size(), 2u);
  EXPECT_NE(status[0].payload.find(R"("stage":"preparing_skills")"), std::string::npos);
  auto flushed = sink_.named(kAgentStreamTextEvent);
  ASSERT_EQ(flushed.size(), 1u);
  EXPECT_EQ(flushed[0].payload,
            R"({"conversationId":"c","runId":"r","assistantMessageId":"","text":"d"})");
  EXPECT_TRUE(sink_.named(kAgentStreamThinkingEvent).empty());
}

}  // namespace
}  // namespace tarsk::app
