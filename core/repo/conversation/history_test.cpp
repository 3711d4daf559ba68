/*
 * Checks which stored messages form the history for one target model when a conversation holds
 * replies from several. Most tests write rows to the fixture's store, read them back through
 * list_history_messages and compare ids, where a suffix shows whether a reply version was chosen
 * for its question. The choice of version also decides about tool steps: they and their results
 * are kept or dropped depending on the reply chosen. The last test calls select_model_history on
 * messages built in memory.
 */
#include "core/repo/conversation/history.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/repo/conversation/message_repo.hpp"
#include "core/testing/message_store_fixture.hpp"

namespace tarsk::core {
namespace {

using store_testing::MessageStoreTest;
using store_testing::Msg;

class HistoryTest : public MessageStoreTest {
 protected:
  // The per-model history for the target as "id" (steps, results, user and
  // system messages) or "id:on" / "id:off" (versions).
  std::vector<std::string> per_model(const std::string& provider, const std::string& model) {
    auto history =
        list_history_messages(conn(), "c1", MultiModelContinuationMode::per_model, provider, model);
    EXPECT_TRUE(history) << history.error().display();
    std::vector<std::string> out;
    // EXPECT_TRUE does not end the function, so a failed read has to leave here before the result
    // is dereferenced.
    if (!history) return out;
    for (const auto& m : *history) {
      // Steps are assistant rows too, but with slot -1, so they get no suffix. The flag shown is
      // the one in the returned list, which selection may have changed: a version stored as
      // inactive can come back as "a2:on".
      const bool version = m.role == MessageRole::assistant && m.version_index >= 0;
      out.push_back(version ? m.id + (m.is_active ? ":on" : ":off") : m.id);
    }
    return out;
  }
};

TEST_F(HistoryTest, SelectedModeIsTheContextListWhateverTheTarget) {
  add(Msg("u1", "user", 1));
  add(Msg("v0", "assistant", 2).by("p", "A").parent("u1"));
  add(Msg("v1", "assistant", 3).by("p", "B").parent("u1").slot(1).active(false));
  add(Msg("step", "assistant", 4).by("p", "B").parent("u1").slot(-1).active(false).calls("[]"));
  add(Msg("old", "user", 5).active(false));
  auto context = list_context_messages(conn(), "c1");
  ASSERT_TRUE(context);
  for (const char* model : {"A", "B", "C"}) {
    auto history =
        list_history_messages(conn(), "c1", MultiModelContinuationMode::selected, "p", model);
    ASSERT_TRUE(history);
    EXPECT_EQ(*history, *context) << model;
  }
}

// One reply version of a case: id, slot, provider, model, status, active.
struct V {
  std::string id;
  std::int32_t slot;
  std::string provider;
  std::string model;
  std::string status;
  bool active;
};

TEST_F(HistoryTest, PerModelSelectionChoosesOneVersionPerUserMessage) {
  // The cases rank the candidates: the target's complete active version, then its complete version
  // with the highest slot, then its partial one, then another model's version if that is active
  // and did not fail. Otherwise all versions come back off, as in the last case, where the
  // complete but inactive c1 is not used. The target is matched on provider and model together.
  static const struct {
    const char* name;
    std::vector<V> versions;
    std::vector<std::string> history;  // for target p/A
  } cases[] = {
      {"the target's active version stays, not its newer inactive one",
       {{"a0", 0, "p", "A", "complete", true}, {"a1", 1, "p", "A", "complete", false}},
       {"u1", "a0:on", "a1:off"}},
      {"another model's active version gives way to the target's highest slot",
       {{"a0", 0, "p", "A", "complete", false},
        {"b1", 1, "p", "B", "complete", true},
        {"a2", 2, "p", "A", "complete", false}},
       {"u1", "a0:off", "b1:off", "a2:on"}},
      {"a failed target reply falls back to the active version",
       {{"a0", 0, "p", "A", "error", false}, {"b1", 1, "p", "B", "complete", true}},
       {"u1", "a0:off", "b1:on"}},
      {"a complete target reply comes before a partial one",
       {{"a0", 0, "p", "A", "complete", false},
        {"a1", 1, "p", "A", "partial", false},
        {"b2", 2, "p", "B", "complete", true}},
       {"u1", "a0:on", "a1:off", "b2:off"}},
      {"a partial target reply comes before another model's",
       {{"a0", 0, "p", "A", "partial", false}, {"b1", 1, "p", "B", "complete", true}},
       {"u1", "a0:on", "b1:off"}},
      {"the same model id under another provider is not the target",
       {{"q0", 0, "q", "A", "complete", false}, {"b1", 1, "p", "B", "complete", true}},
       {"u1", "q0:off", "b1:on"}},
      {"only failed versions: none is chosen",
       {{"a0", 0, "p", "A", "error", false}, {"b1", 1, "p", "B", "error", true}},
       {"u1", "a0:off", "b1:off"}},
      {"an active but failed other version is not chosen either",
       {{"b0", 0, "p", "B", "error", true}, {"c1", 1, "p", "C", "complete", false}},
       {"u1", "b0:off", "c1:off"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases reuse ids such as u1 and a0 in one store, so the rows of the previous case must go
    // first.
    exec("DELETE FROM messages");
    add(Msg("u1", "user", 1));
    add(Msg("gone", "user", 1).active(false));  // inactive user messages are not read
    for (const auto& v : c.versions) {
      // The versions share stamp 2, so their order in the history comes from the rest of the order
      // key, which here follows the order of writing.
      add(Msg(v.id, "assistant", 2)
              .by(v.provider, v.model)
              .parent("u1")
              .slot(v.slot)
              .status(v.status)
              .active(v.active));
    }
    EXPECT_EQ(per_model("p", "A"), c.history);
  }
}

TEST_F(HistoryTest, EachUserMessageIsDecidedOnItsOwn) {
  add(Msg("u1", "user", 1));
  add(Msg("x0", "assistant", 2).by("p", "B").parent("u1").slot(0).active(false));
  add(Msg("x1", "assistant", 3).by("p", "B").parent("u1").slot(1));
  add(Msg("u2", "user", 4));
  add(Msg("y0", "assistant", 5).by("p", "B").parent("u2"));
  // x1 and y0 are both on: A has no reply under either question, so B's active one is kept for
  // each. Choosing a single version for the whole conversation would turn one of them off.
  EXPECT_EQ(per_model("p", "A"),
            (std::vector<std::string>{"u1", "x0:off", "x1:on", "u2", "y0:on"}));
}

TEST_F(HistoryTest, ToolStepsSurviveOnlyWhenTheChosenReplyShowsTheirCalls) {
  // A step survives when its tool calls are a non-empty array of distinct text ids and each id
  // appears in a header of the chosen reply. A header is ":::mcp" and white space, followed on the
  // same line by JSON. Extra headers do no harm: the first case names c, which the step does not
  // call.
  static const struct {
    const char* name;
    std::string content;     // of the chosen version a0 (p/A)
    std::string tool_calls;  // of the step s (p/A, under u1)
    bool survives;
  } cases[] = {
      {"calls among the headers",
       ":::mcp {\"id\":\"a\"}\nx\n:::\n:::mcp {\"id\":\"b\"}\n:::mcp {\"id\":\"c\"}",
       R"([{"id":"a"},{"id":"b"}])", true},
      {"header padded with white space", ":::mcp \t {\"id\":\"a\", \"tool\":\"t\"}  \r\nbody",
       R"([{"id":"a","type":"function"}])", true},
      {"a call missing from the headers", ":::mcp {\"id\":\"a\"}\n", R"([{"id":"a"},{"id":"b"}])",
       false},
      {"tool calls not an array", ":::mcp {\"id\":\"a\"}\n", R"({"id":"a"})", false},
      {"tool calls empty", ":::mcp {\"id\":\"a\"}\n", "[]", false},
      {"repeated call id", ":::mcp {\"id\":\"a\"}\n:::mcp {\"id\":\"b\"}",
       R"([{"id":"a"},{"id":"a"}])", false},
      {"call without a text id", ":::mcp {\"id\":\"a\"}\n:::mcp {\"id\":\"b\"}",
       R"([{"id":"a"},{"id":7}])", false},
      {"header that is not JSON", ":::mcp run the tool a\n", R"([{"id":"a"}])", false},
      {"marker without its space is no header", ":::mcp\n{\"id\":\"a\"}\n", R"([{"id":"a"}])",
       false},
      {"no tool blocks at all", "plain answer", R"([{"id":"a"}])", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM messages");
    add(Msg("u1", "user", 1));
    add(Msg("s", "assistant", 2).by("p", "A").parent("u1").slot(-1).calls(c.tool_calls));
    // The only result answers a. In the first case the step also calls b, which has no result, and
    // still survives, so this selection does not ask for complete results. When the step goes, its
    // result goes with it.
    add(Msg("r", "tool", 3).parent("s").slot(-1).answers("a"));
    add(Msg("a0", "assistant", 4).by("p", "A").content(c.content).parent("u1"));
    const std::vector<std::string> expected =
        c.survives ? std::vector<std::string>{"u1", "s", "r", "a0:on"}
                   : std::vector<std::string>{"u1", "a0:on"};
    EXPECT_EQ(per_model("p", "A"), expected);
  }
}

TEST_F(HistoryTest, StepsOfAnotherModelOrUnchosenVersionGo) {
  // Both replies name both ids, so the ids alone cannot tell the steps apart; the models of the
  // step and of the chosen reply have to.
  const std::string blocks = ":::mcp {\"id\":\"a\"}\n:::mcp {\"id\":\"b\"}\n";
  add(Msg("u1", "user", 1));
  // B's steps and results, under the same user message, naming the same ids.
  add(Msg("sb", "assistant", 2).by("p", "B").parent("u1").slot(-1).calls(R"([{"id":"a"}])"));
  add(Msg("rb", "tool", 3).parent("sb").slot(-1).answers("a"));
  add(Msg("b0", "assistant", 4).by("p", "B").content(blocks).parent("u1"));
  // A's steps, with A's own reply chosen.
  add(Msg("sa", "assistant", 5).by("p", "A").parent("u1").slot(-1).calls(R"([{"id":"b"}])"));
  add(Msg("ra", "tool", 6).parent("sa").slot(-1).answers("b"));
  // Stored as inactive, yet chosen for target A because it is A's only reply; that in turn keeps
  // sa and ra.
  add(Msg("a1", "assistant", 7).by("p", "A").content(blocks).parent("u1").slot(1).active(false));
  // A tool result without a parent never survives.
  add(Msg("loose", "tool", 8).slot(-1).answers("b"));
  EXPECT_EQ(per_model("p", "A"), (std::vector<std::string>{"u1", "b0:off", "sa", "ra", "a1:on"}));
  EXPECT_EQ(per_model("p", "B"), (std::vector<std::string>{"u1", "sb", "rb", "b0:on", "a1:off"}));
}

Message message(std::string id, MessageRole role) {
  Message m;
  m.id = std::move(id);
  m.role = role;
  m.status = "complete";
  return m;
}

TEST(SelectModelHistoryTest, KeepsOrderAndLeavesOtherMessagesAlone) {
  const Message system = message("sys", MessageRole::system);
  const Message user = message("u", MessageRole::user);
  Message reply = message("v", MessageRole::assistant);
  reply.provider_id = "p";
  reply.model_id = "A";
  reply.parent_message_id = "u";
  reply.is_active = false;
  Message parentless = message("o", MessageRole::assistant);  // no parent: no version
  parentless.is_active = false;

  auto out = select_model_history({system, user, reply, parentless}, "p", "A");
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0], system);
  EXPECT_EQ(out[1], user);
  // Compared by id, as selection has switched is_active on and the whole message no longer equals
  // the input.
  EXPECT_EQ(out[2].id, "v");
  EXPECT_TRUE(out[2].is_active);
  EXPECT_EQ(out[3], parentless);
}

}  // namespace
}  // namespace tarsk::core
