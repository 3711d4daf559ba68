/*
 * Checks the agent history functions through their public interface: loading and refusing stored
 * texts, writing them back, listing active user ids and cutting for a regenerate. Small builders
 * make one message each, and the table-driven tests run many inputs through one loop, with the
 * input or a label printed on failure. The cut is compared by message text through names(), so an
 * expected history reads as a short list of words.
 */
#include "app/commands/agent/agent_context.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tarsk::app {
namespace {

using cadrel::ApiRole;
using cadrel::EngineMessage;

EngineMessage prompt(std::string text) {
  return cadrel::text_message(ApiRole::User, std::move(text));
}
EngineMessage reply(std::string text) {
  return cadrel::text_message(ApiRole::Assistant, std::move(text));
}
// Carries a text block ahead of the result block, so a prompt test that looked only at the first
// block would wrongly take it for a prompt. The "note" text is filler that names() removes again.
EngineMessage tool_result(std::string text) {
  return EngineMessage{
      {cadrel::TextBlock{"note"},
       cadrel::ToolResultBlock{"t1", {cadrel::ToolResultText{std::move(text)}}, false}},
      ApiRole::User};
}

// Returns an optional so that it can stand beside std::nullopt in a PromptIds list.
std::optional<std::string> id(const char* value) { return std::string(value); }

TEST(AgentContextTest, LoadsStoredTextsAndTheIdsOfPromptEntries) {
  auto empty = load_agent_context(std::nullopt);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->engine_messages.empty());
  // Blanks around the array are accepted, unlike a text that is blank throughout.
  ASSERT_TRUE(load_agent_context(std::string(" [] ")));

  // Five entries, of which only a, d and e are prompts. The second is an assistant message and
  // also has an unknown key, which must not make the load fail; the third has a tool result next
  // to its text.
  auto loaded = load_agent_context(std::string(R"([
    {"role":"user","content":[{"type":"text","text":"a"}],"tarsk_user_message_id":"m1"},
    {"role":"assistant","content":[{"type":"text","text":"b"}],"tarsk_user_message_id":"x","extra":1},
    {"role":"user","content":[{"type":"text","text":"c"},{"type":"tool_result","tool_use_id":"t"}],
     "tarsk_user_message_id":"m9"},
    {"role":"user","content":[{"type":"text","text":"d"}],"tarsk_user_message_id":null},
    {"role":"user","content":[{"type":"text","text":"e"}]}
  ])"));
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->engine_messages.size(), 5u);
  // Three slots for five messages: "x" and "m9" sit on entries that are not prompts and vanish,
  // while the null id and the absent id both read as none.
  EXPECT_EQ(loaded->prompt_ids, (PromptIds{id("m1"), std::nullopt, std::nullopt}));
}

TEST(AgentContextTest, UnreadableTextsAreRefusedWithTheReadersMessage) {
  // Rows run from texts that are not JSON, through a wrong top-level type, to a wrong role,
  // missing or repeated fields and an unknown block type. A repeated key is refused even when both
  // values agree, as with "role".
  const struct {
    std::string text;
    std::string message_part;
  } cases[] = {
      {"", "Failed to read Agent context: parse error at line 1, column 1"},
      {"   ", "Failed to read Agent context: parse error"},
      {"{}", "Failed to read Agent context: invalid type: map"},
      {R"([{"role":"system","content":[]}])",
       "Failed to read Agent context: unknown variant `system`, expected `user` or `assistant`"},
      {R"([{"role":"user"}])", "Failed to read Agent context: missing field `content`"},
      {R"([{"role":"user","content":[],"role":"user"}])",
       "Failed to read Agent context: duplicate field `role`"},
      {R"([{"role":"user","content":[],"tarsk_user_message_id":"a","tarsk_user_message_id":"b"}])",
       "Failed to read Agent context: duplicate field `tarsk_user_message_id`"},
      {R"([{"role":"user","content":[{"type":"document"}]}])",
       "Failed to read Agent context: unknown variant `document`"},
      {R"([] x)", "Failed to read Agent context: parse error"},
  };
  for (const auto& c : cases) {
    auto loaded = load_agent_context(c.text);
    ASSERT_FALSE(loaded) << c.text;
    // Only the start is compared, so a row may leave out whatever the reader's message adds after
    // it.
    EXPECT_THAT(loaded.error(), ::testing::StartsWith(c.message_part)) << c.text;
  }
}

TEST(AgentContextTest, WritesIdsOnPromptEntriesOnlyAndReadsBackTheSameText) {
  std::vector<EngineMessage> messages = {prompt("hello"), reply("Hi."), tool_result("r"),
                                         prompt("again")};
  // Two slots for four messages, because only "hello" and "again" are prompts. The empty second
  // slot shows that a prompt without an id is written without the key, not with a null.
  PromptIds ids = {id("m1"), std::nullopt};
  auto text = serialize_agent_context(messages, &ids);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(
      *text,
      R"([{"role":"user","content":[{"type":"text","text":"hello"}],"tarsk_user_message_id":"m1"},)"
      R"({"role":"assistant","content":[{"type":"text","text":"Hi."}]},)"
      R"({"role":"user","content":[{"type":"text","text":"note"},{"type":"tool_result","tool_use_id":"t1","content":[{"type":"text","text":"r"}],"is_error":false}]},)"
      R"({"role":"user","content":[{"type":"text","text":"again"}]}])");
  auto loaded = load_agent_context(*text);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->engine_messages, messages);
  EXPECT_EQ(loaded->prompt_ids, ids);
  // Writing what was just read must give the same text to the byte, so repeated load and save
  // cycles do not alter a stored history.
  EXPECT_EQ(serialize_agent_context(loaded->engine_messages, &loaded->prompt_ids), *text);

  // Defaults filled in on read are written back explicitly.
  auto sparse = load_agent_context(
      std::string(R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"t"}]},)"
                  R"({"role":"assistant","content":[{"type":"thinking","thinking":"hm"}]}])"));
  ASSERT_TRUE(sparse);
  EXPECT_EQ(
      serialize_agent_context(sparse->engine_messages, nullptr),
      R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":[],"is_error":false}]},)"
      R"({"role":"assistant","content":[{"type":"thinking","thinking":"hm","signature":null}]}])");

  // Two of these messages are prompts, yet without an id list the key appears nowhere.
  EXPECT_EQ(serialize_agent_context(messages, nullptr)->find("tarsk_user_message_id"),
            std::string::npos);
  EXPECT_EQ(serialize_agent_context({}, nullptr), "[]");
  // Three prompts against one id: the counts differ, so the call fails before anything is written.
  PromptIds too_few = {id("m1")};
  EXPECT_EQ(serialize_agent_context({prompt("a"), prompt("b"), prompt("c")}, &too_few).error(),
            "Failed to serialize Agent context: Agent context does not match its user message "
            "identifiers");
}

TEST(AgentContextTest, ListsTheActiveUserMessageIds) {
  // The first and third messages keep their default role and are expected in the result, so the
  // test relies on that default being user.
  std::vector<core::Message> active(3);
  active[0].id = "u1";
  active[1].id = "a1";
  active[1].role = core::MessageRole::assistant;
  active[2].id = "u2";
  EXPECT_EQ(list_active_user_message_ids(active), (std::vector<std::string>{"u1", "u2"}));
}

// Messages are named by their text so a result reads as a list of names.
std::vector<std::string> names(const LoadedAgentContext& context) {
  std::vector<std::string> out;
  for (const auto& m : context.engine_messages) {
    for (const auto& block : m.content) {
      if (auto* t = std::get_if<cadrel::TextBlock>(&block)) out.push_back(t->text);
      // Expects each result block to start with a text item, as tool_result() builds it; any other
      // item type would make std::get throw.
      if (auto* r = std::get_if<cadrel::ToolResultBlock>(&block))
        out.push_back(std::get<cadrel::ToolResultText>(r->content[0]).text);
    }
  }
  // Drops the filler of tool_result(). A prompt whose text is "note" would vanish from the list as
  // well.
  std::erase(out, "note");
  return out;
}

TEST(AgentContextTest, RegenerateCutKeepsTheTurnsOfOlderActivePrompts) {
  using Names = std::vector<std::string>;
  // Two turns, the second with a tool exchange. T2 has the user role but takes no id, so six
  // messages pair with two ids, and cutting at "b" must remove it along with the rest of that
  // turn.
  const LoadedAgentContext tracked{
      {prompt("P1"), reply("A1"), prompt("P2"), reply("A2"), tool_result("T2"), reply("A2'")},
      {id("a"), id("b")}};
  // Each row holds a history, the active ids, a target and the outcome. For the row where an
  // untracked prompt is kept, "b" is in the history and at position 1, so U stays with its reply,
  // while P2 fails 1 < 1 and goes. In the untracked history row with a later target, "b" is
  // nowhere in the history and a slot is empty, so the cut is refused.
  const struct {
    const char* label;
    LoadedAgentContext context;
    std::vector<std::string> active;
    std::string target;
    std::expected<Names, std::string> expected;
    // Compared only in rows that expect success; failing rows leave it empty.
    PromptIds expected_ids;
  } cases[] = {
      {"cut before the target", tracked, {"a", "b"}, "b", Names{"P1", "A1"}, {id("a")}},
      {"first message as target", tracked, {"a", "b"}, "a", Names{}, {}},
      {"target not active",
       tracked,
       {"a"},
       "b",
       std::unexpected(std::string(R"({"code":"AGENT_REGEN_MESSAGE_MISSING"})")),
       {}},
      {"inactive prompt dropped with its replies",
       {{prompt("P1"), reply("A1"), prompt("Pold"), reply("Aold"), prompt("P3"), reply("A3"),
         prompt("P4")},
        {id("a"), id("old"), id("c"), id("d")}},
       {"a", "c", "d"},
       "d",
       Names{"P1", "A1", "P3", "A3"},
       {id("a"), id("c")}},
      {"untracked history, target later",
       {{prompt("U1"), reply("A1")}, {std::nullopt}},
       {"x", "b"},
       "b",
       std::unexpected(std::string(R"({"code":"AGENT_HISTORY_UNTRACKED"})")),
       {}},
      {"untracked history, target first",
       {{prompt("U1"), reply("A1")}, {std::nullopt}},
       {"b"},
       "b",
       Names{},
       {}},
      {"untracked prompt kept when the target is tracked",
       {{prompt("U"), reply("AU"), prompt("P2"), reply("A2")}, {std::nullopt, id("b")}},
       {"x", "b"},
       "b",
       Names{"U", "AU"},
       {std::nullopt}},
      {"assistant before the first prompt dropped",
       {{reply("A0"), prompt("P1"), reply("A1"), prompt("P2")}, {id("a"), id("b")}},
       {"a", "b"},
       "b",
       Names{"P1", "A1"},
       {id("a")}},
      {"more prompts than ids",
       {{prompt("P1"), prompt("P2")}, {id("a")}},
       {"a", "b"},
       "b",
       std::unexpected(std::string("Missing Agent prompt identifier")),
       {}},
  };
  for (const auto& c : cases) {
    // The function takes its context by value, so the const row is copied and the shared tracked
    // history stays intact for the next row.
    auto cut = cut_context_for_regenerate(c.context, c.active, c.target);
    if (!c.expected) {
      ASSERT_FALSE(cut) << c.label;
      EXPECT_EQ(cut.error(), c.expected.error()) << c.label;
      continue;
    }
    ASSERT_TRUE(cut) << c.label << ": " << cut.error();
    EXPECT_EQ(names(*cut), *c.expected) << c.label;
    // The names alone would not reveal an id left behind or lost, so the id list is checked too.
    EXPECT_EQ(cut->prompt_ids, c.expected_ids) << c.label;
  }
}

}  // namespace
}  // namespace tarsk::app
