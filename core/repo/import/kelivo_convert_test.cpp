/*
 * Runs small JSON backups through the real decoder and compares the conversion's results as short
 * strings or row fields. The helpers build the JSON, and those that build messages put them in
 * conversation "c", the id that plan_of looks up. Two table tests cover the choice of versions and
 * the planning of turns. The last test converts two messages by hand and then checks the content
 * rule.
 */
#include "core/repo/import/kelivo_convert.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tarsk::core {
namespace {

// EXPECT is used because a fatal gtest assertion needs a void function. After a failed decode the
// test goes on with empty chats, and the at() calls in the helpers then throw.
KelivoChats chats_of(std::string_view json) {
  auto chats = decode_kelivo_chats(json);
  EXPECT_TRUE(chats) << (chats ? "" : chats.error().message);
  return chats ? std::move(*chats) : KelivoChats{};
}

std::vector<std::string> visible_ids(const KelivoChats& chats, const std::string& conversation) {
  const auto chains = build_kelivo_visible_chains(chats);
  std::vector<std::string> out;
  // at() also works for a conversation without visible messages, since its chain exists and is
  // empty. The ids are copied out while chats, to which the pointers lead, is still alive.
  for (const KelivoMessage* m : chains.at(conversation)) {
    out.push_back(m->id);
  }
  return out;
}

// "id parent version active" per planned message.
std::vector<std::string> plan_of(const KelivoChats& chats) {
  const auto chains = build_kelivo_visible_chains(chats);
  std::vector<std::string> out;
  for (const auto& p : plan_kelivo_conversation_messages(chains.at("c"), chats.tool_events)) {
    out.push_back(p.message->id + " " + p.parent_id.value_or("-") + " " +
                  std::to_string(p.version_index) + (p.active ? " on" : " off"));
  }
  return out;
}

// The content is pasted in unescaped, so it must already be valid inside a JSON string: the C++
// text "hi\\n" becomes a newline after decoding. A non-empty extra has to begin with a comma.
std::string message(std::string_view id, std::string_view role, std::string_view content,
                    std::string_view extra = "") {
  return R"({"id": ")" + std::string(id) + R"(", "role": ")" + std::string(role) +
         R"(", "content": ")" + std::string(content) + R"(", "conversationId": "c")" +
         std::string(extra) + "}";
}

KelivoChats conversation(std::vector<std::string> messages,
                         std::string_view conversation_extra = "") {
  std::string list;
  for (const auto& m : messages) list += (list.empty() ? "" : ",") + m;
  return chats_of(R"({"conversations": [{"id": "c")" + std::string(conversation_extra) +
                  R"(}], "messages": [)" + list + "]}");
}

// The row with selection 7 checks that an unknown version falls back to the latest. The row with
// "nowhere" checks that listed ids are binding: v0 names conversation "c" but is not shown.
TEST(KelivoConvert, ChoosesTheVisibleVersionOfEachGroup) {
  // Both share group "g". The first case lists them in reverse, so v1 can only win through the
  // sort by version.
  const std::string v0 = message("v0", "assistant", "first", R"(, "groupId": "g", "version": 0)");
  const std::string v1 = message("v1", "assistant", "second", R"(, "groupId": "g", "version": 1)");
  struct Case {
    std::string selections;
    std::vector<std::string> messages;
    std::vector<std::string> visible;
  } cases[] = {
      {"", {v1, v0}, {"v1"}},
      {R"(, "versionSelections": {"g": 0})", {v0, v1}, {"v0"}},
      {R"(, "versionSelections": {"g": 7})", {v0, v1}, {"v1"}},
      // The latest version still streaming without content: the one before.
      {"",
       {v0,
        message("v2", "assistant", "", R"(, "groupId": "g", "version": 2, "isStreaming": true)")},
       {"v0"}},
      // A blank group id groups by the message's own id.
      {"",
       {message("a", "user", "x", R"(, "groupId": "  ")"),
        message("b", "user", "y", R"(, "groupId": "  ")")},
       {"a", "b"}},
      {R"(, "messageIds": ["nowhere"])", {v0}, {}},
      {R"(, "messageIds": ["v1", "v0"])", {v0, v1}, {"v1"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(visible_ids(conversation(c.messages, c.selections), "c"), c.visible) << c.selections;
  }
}

// In the first case " hi\n" normalizes to "hi", so u2 vanishes from the plan and a2 becomes
// version 1 of u1's reply. Without an error, or with another letter case, the same messages stay
// two turns.
TEST(KelivoConvert, PlansTurnsAndMergesRetriesOfFailedRequests) {
  const auto user = [](std::string id, std::string text) { return message(id, "user", text); };
  const auto reply = [](std::string id, std::string text) {
    return message(id, "assistant", text);
  };
  // In the last case a1 and a2 have no prompt and follow one another instead of being versions. a4
  // is streaming and empty, so it is dropped, and a5 with the role "User" stands alone behind s1.
  struct Case {
    const char* what;
    std::vector<std::string> messages;
    std::vector<std::string> plan;
  } cases[] = {
      {"retry after an error",
       {user("u1", "hi"), reply("a1", "HttpException: 500"), user("u2", " hi\\n"),
        reply("a2", "ok"), user("u3", "next")},
       {"u1 - 0 on", "a1 u1 0 off", "a2 u1 1 on", "u3 a2 0 on"}},
      {"same text without an error",
       {user("u1", "hi"), reply("a1", "ok"), user("u2", "hi"), reply("a2", "ok")},
       {"u1 - 0 on", "a1 u1 0 on", "u2 a1 0 on", "a2 u2 0 on"}},
      {"an error after a good reply keeps the good one",
       {user("u1", "hi there"), reply("a1", "ok"), user("u2", "hi   there"),
        reply("a2", "DioException: x")},
       {"u1 - 0 on", "a1 u1 0 on", "a2 u1 1 off"}},
      {"letter case differs",
       {user("u1", "hi"), reply("a1", "Exception: HTTP 429"), user("u2", "Hi"), reply("a2", "ok")},
       {"u1 - 0 on", "a1 u1 0 on", "u2 a1 0 on", "a2 u2 0 on"}},
      {"all replies failed",
       {user("u1", "hi"), reply("a1", "HttpException: 1"), reply("a2", "  HttpException: 2"),
        user("u2", "x")},
       {"u1 - 0 on", "a1 u1 0 off", "a2 u1 1 on", "u2 a2 0 on"}},
      {"orphan replies, a system message, a dropped stream",
       {reply("a1", "one"), reply("a2", "two"), user("u1", "q"), reply("a3", "r"),
        message("s1", "system", "sys"), message("a4", "assistant", "", R"(, "isStreaming": true)"),
        message("a5", "User", "capital")},
       {"a1 - 0 on", "a2 a1 0 on", "u1 a2 0 on", "a3 u1 0 on", "s1 a3 0 on", "a5 s1 0 on"}},
  };
  for (const Case& c : cases) EXPECT_EQ(plan_of(conversation(c.messages)), c.plan) << c.what;
}

TEST(KelivoConvert, BuildsTheStoredMessage) {
  // m1 fills most of the optional fields; m2 takes the fallbacks, with no provider or model, a
  // duration of 0 and reasoning JSON that is a plain string.
  const KelivoChats chats = chats_of(R"({
    "conversations": [{"id": "c"}],
    "messages": [
      {"id": "m1", "role": "model", "content": "[image:a.png]", "conversationId": "c",
       "providerId": "kp", "modelId": " gpt ", "promptTokens": 10, "completionTokens": 100,
       "durationMs": 2000, "translation": " Hallo ", "isStreaming": true,
       "reasoningSegmentsJson": "{\"segments\": [{\"text\": \" a \"}, {\"text\": \" \"}, {\"text\": \"b\"}, 3]}"},
      {"id": "m2", "role": "user", "content": "HttpException: 502 ", "conversationId": "c",
       "timestamp": "1700000000000", "totalTokens": 7, "completionTokens": 1, "durationMs": 0,
       "reasoningSegmentsJson": "\"text\""}],
    "toolEvents": {"m1": [{"name": " search", "q": "x\"y"}, 5]}})");
  const std::map<std::string, std::string> providers{{"kp", "stored-kp"}};
  KelivoMessageContext context;
  context.conversation_id = "conv";
  context.provider_id = "default-p";
  context.model_id = "default-m";
  context.provider_map = &providers;
  context.tool_events = &chats.tool_events;
  context.attachments_json = R"([{"id":"f"}])";

  // The plan is written by hand, so parent, version 2 and the inactive flag must reach the row
  // unchanged, without the planner.
  const MessageRow m1 = convert_kelivo_message({"p", &chats.messages[0], 2, false}, context);
  EXPECT_EQ(m1.role, "assistant");
  // The marker leaves no text behind, so the content begins with the translation. The event 5 is
  // no object and gets the title "tool".
  EXPECT_EQ(m1.content,
            "### Kelivo translation\nHallo\n\n### Kelivo tool event:  search\n```json\n"
            "{\"name\":\" search\",\"q\":\"x\\\"y\"}\n```\n\n### Kelivo tool event: "
            "tool\n```json\n5\n```");
  EXPECT_EQ(m1.provider_id, "stored-kp");
  EXPECT_EQ(m1.model_id, "gpt");
  // No total is given, so this is 10 + 100.
  EXPECT_EQ(m1.token_count, 110);
  EXPECT_EQ(m1.tokens_per_second, 50.0);
  EXPECT_EQ(m1.thinking, "a\nb");
  EXPECT_EQ(m1.status, "partial");
  EXPECT_EQ(m1.attachments, R"([{"id":"f"}])");
  EXPECT_EQ(m1.parent_message_id, "p");
  EXPECT_EQ(m1.version_index, 2);
  EXPECT_EQ(m1.is_active, 0);
  EXPECT_GT(m1.created_at, 1700000000);  // no time: now

  const MessageRow m2 =
      convert_kelivo_message({std::nullopt, &chats.messages[1], 0, true}, context);
  EXPECT_EQ(m2.role, "user");
  // The status depends on the text alone, so a user message can be an error too.
  EXPECT_EQ(m2.status, "error");
  // The source ends in a space. This message has no translation or tool events, so stripping the
  // markers is what removes it.
  EXPECT_EQ(m2.content, "HttpException: 502");
  EXPECT_EQ(m2.provider_id, "default-p");
  EXPECT_EQ(m2.model_id, "default-m");
  EXPECT_EQ(m2.token_count, 7);
  EXPECT_EQ(m2.tokens_per_second, std::nullopt);
  EXPECT_EQ(m2.thinking, std::nullopt);
  // The source gives milliseconds, and the row holds seconds.
  EXPECT_EQ(m2.created_at, 1700000000);
  EXPECT_EQ(m2.conversation_id, "conv");

  // Content: a lone marker counts, a blank streaming reply does not.
  EXPECT_TRUE(kelivo_message_has_content(chats.messages[0], {}));
  // A copy of m2 with each source of content taken away: a file marker with a blank path, and a
  // reasoning segment whose text is a number.
  KelivoMessage empty = chats.messages[1];
  empty.content = " [file: |x|y] ";
  empty.reasoning_segments_json = "[{\"text\": 1}]";
  EXPECT_FALSE(kelivo_message_has_content(empty, chats.tool_events));
  // Only the id changes. It now finds the tool events of m1, and those alone make the message
  // count.
  empty.id = "m1";
  EXPECT_TRUE(kelivo_message_has_content(empty, chats.tool_events));
}

}  // namespace
}  // namespace tarsk::core
