/*
 * Pins the JSON that the payload builders produce. The first test compares whole payloads as
 * compact text, so a moved key, a missing null or an extra key fails it. The second looks up
 * single keys of a session state, whose nested snapshot is built elsewhere.
 */
#include "app/commands/acp/acp_events.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "base/json/value.hpp"

namespace tarsk::app {
namespace {

using Json = base::json::Json;
namespace ev = acp::events;

// Text makes key order and nulls part of the comparison and gives readable output on failure.
std::string text(const Json& value) { return base::json::compact(value); }

TEST(AcpEventPayloads, KeysInOrderWithNullsForAbsentTexts) {
  // Title and status are left out while the kind is set, so the expected text shows null and a
  // value side by side.
  ev::ToolCallStarted started{"t1", std::nullopt, "execute", std::nullopt,
                              Json{{"sessionUpdate", "tool_call"}}};
  ev::ToolCallUpdated updated{"t1", "completed", Json{{"x", 1}}};
  // Lacks the tool call id, and its one option lacks a description: null is checked both at the
  // top level and inside the options.
  ev::InteractionRequested requested{
      "r1",           acp::InteractionKind::PlanReview,
      std::nullopt,   "Plan",
      Json{{"a", 1}}, {{"allow", "Allow", "allow_once", std::nullopt}}};
  // An option id and name without a kind, so one null stands between two values.
  ev::InteractionClosed closed{"r1",    acp::InteractionKind::Permission,
                               "t1",    acp::InteractionCloseReason::Selected,
                               "allow", std::nullopt,
                               "Allow"};
  const struct {
    Json payload;
    std::string expected;
  } cases[] = {
      {acp_stream_text_payload("th", "m", "<think>\n"),
       R"({"threadId":"th","messageId":"m","text":"<think>\n"})"},
      {acp_tool_call_payload("th", "m", started),
       R"({"threadId":"th","messageId":"m","toolCallId":"t1","title":null,"kind":"execute","status":null,)"
       R"("raw":{"sessionUpdate":"tool_call"}})"},
      {acp_tool_call_update_payload("th", "m", updated),
       R"({"threadId":"th","messageId":"m","toolCallId":"t1","status":"completed","raw":{"x":1}})"},
      {acp_plan_payload("th", "m", ev::PlanUpdated{Json{{"entries", Json::array()}}}),
       R"({"threadId":"th","messageId":"m","raw":{"entries":[]}})"},
      {acp_permission_request_payload("th", "m", requested),
       R"({"threadId":"th","messageId":"m","requestId":"r1","interactionKind":"plan_review","toolCallId":null,)"
       R"("title":"Plan","raw":{"a":1},"options":[{"optionId":"allow","name":"Allow","kind":"allow_once",)"
       R"("description":null}]})"},
      {acp_interaction_closed_payload("th", "m", closed),
       R"({"threadId":"th","messageId":"m","requestId":"r1","interactionKind":"permission","toolCallId":"t1",)"
       R"("reason":"selected","selectedOptionId":"allow","selectedOptionKind":null,"selectedOptionName":"Allow"})"},
      {acp_status_payload("th", "tarsk:agent-ready"),
       R"({"threadId":"th","message":"tarsk:agent-ready"})"},
      {acp_status_payload("th", "tarsk:agent-ready", true),
       R"({"threadId":"th","message":"tarsk:agent-ready","preparing":true})"},
      {acp_done_payload({"th", "m", "EndTurn", "s1", "hi", 15}),
       R"({"threadId":"th","messageId":"m","stopReason":"EndTurn","sessionId":"s1","text":"hi","durationMs":15})"},
      {acp_error_payload({"th", "m", "boom", "Error: boom", 7}),
       R"({"threadId":"th","messageId":"m","message":"boom","text":"Error: boom","durationMs":7})"},
  };
  // EXPECT rather than ASSERT, so one differing payload does not hide the others.
  for (const auto& c : cases) EXPECT_EQ(text(c.payload), c.expected);
}

TEST(AcpEventPayloads, SessionStateCarriesTheSnapshotWithoutMessageId) {
  // Only the session id is set; the checks below show how the untouched fields appear.
  acp::SessionStateSnapshot snapshot;
  snapshot.session_id = "s1";
  const Json payload = acp_session_state_payload("th", snapshot);
  // Ends the test early if the payload is no object, since the next lines read its keys.
  ASSERT_TRUE(payload.is_object());
  EXPECT_EQ(payload.begin().key(), "threadId");
  EXPECT_FALSE(payload.contains("messageId"));
  const Json& state = payload.at("snapshot");
  EXPECT_EQ(state.at("sessionId"), "s1");
  // Missing modes are null, whereas missing options are an empty array and the capabilities still
  // an object.
  EXPECT_TRUE(state.at("modes").is_null());
  EXPECT_EQ(state.at("configOptions"), Json::array());
  EXPECT_TRUE(state.at("agentCapabilities").is_object());
}

}  // namespace
}  // namespace tarsk::app
