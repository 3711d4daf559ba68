#include "core/repo/import/kelivo_chats.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tarsk::core {
namespace {

TEST(KelivoChats, DecodesDefaultsMapsAndToolEvents) {
  auto empty = decode_kelivo_chats("{}");
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_TRUE(empty->conversations.empty() && empty->messages.empty() && empty->tool_events.empty());

  auto chats = decode_kelivo_chats(R"({
    "conversations": [{"id": "c1", "createdAt": null, "messageIds": ["m1"], "isPinned": true,
                       "versionSelections": {"g1": 1, "g1": 2}, "extra": {"x": [1]}}],
    "messages": [{"id": "m1", "role": "user", "conversationId": "c1", "totalTokens": null,
                  "promptTokens": -3}],
    "toolEvents": {"m1": [{"name": "search", "b": 1, "a": 2}, 5, null]}})");
  ASSERT_TRUE(chats) << chats.error().message;
  const KelivoConversation& conversation = chats->conversations.at(0);
  EXPECT_EQ(conversation.title, "");
  EXPECT_FALSE(conversation.created_at);
  EXPECT_TRUE(conversation.is_pinned);
  EXPECT_EQ(conversation.version_selections.at("g1"), 2);
  const KelivoMessage& message = chats->messages.at(0);
  EXPECT_EQ(message.content, "");
  EXPECT_EQ(message.version, 0);
  EXPECT_FALSE(message.is_streaming);
  EXPECT_FALSE(message.total_tokens);
  EXPECT_EQ(message.prompt_tokens, -3);
  const auto& events = chats->tool_events.at("m1");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(base::json::compact(*events[0]), R"({"name":"search","b":1,"a":2})");
  EXPECT_TRUE(events[2]->is_null());
}

TEST(KelivoChats, RefusesWhatTheFormatDoesNotAllow) {
  const std::string_view bad[] = {
      R"({"messages": [{"id": "m", "role": "user", "conversationId": "c", "isStreaming": null}]})",
      R"({"messages": [{"id": "m", "role": "user", "conversationId": "c", "version": null}]})",
      R"({"conversations": [{"id": "c", "title": null}]})",
      R"({"conversations": [{"id": "c", "messageIds": null}]})",
      R"({"messages": [{"id": "m", "role": "user", "conversationId": "c", "promptTokens": 12.0}]})",
      R"({"messages": [{"id": "m", "role": "user", "conversationId": "c", "promptTokens": "12"}]})",
      R"({"messages": [{"id": "m", "role": "user", "conversationId": "c", "content": "a", "content": "b"}]})",
      R"({"messages": [{"id": "m", "role": "user"}]})",
      R"({"conversations": [{"title": "t"}]})",
      R"({"conversations": null})",
      R"({"toolEvents": {"m": null}})",
      R"({"conversations": [{"id": 5}]})",
      "{} x",
      "\xEF\xBB\xBF{}",
  };
  for (std::string_view text : bad) EXPECT_FALSE(decode_kelivo_chats(text)) << text;
  EXPECT_EQ(decode_kelivo_chats(bad[6]).error().message.rfind("duplicate field `content`", 0), 0u);
  EXPECT_EQ(decode_kelivo_chats(bad[7]).error().message.rfind("missing field `conversationId`", 0),
            0u);
}

}  // namespace
}  // namespace tarsk::core
