/*
 * Checks the run preparation steps, first the pure functions through tables of inputs, then skill
 * preparation on a temporary profile, then the user turn on a test database. The failure cases use
 * SQL triggers that refuse one kind of write, so the real rollback code runs and its exact error
 * text can be compared.
 */
#include "app/commands/agent/agent_run_preparation.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/testing/conversation_test_fixture.hpp"
#include "platform/event_sink.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::app {
namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

TEST(AgentRunPreparation, SourceChoiceTimeoutRecordsAndMemoryGate) {
  // An empty list in the request is a choice of no sources, so it must not fall back to the
  // conversation's ids.
  EXPECT_EQ(request_or_conversation_ids(Names{}, {"c1"}), Names{});
  EXPECT_EQ(request_or_conversation_ids(std::nullopt, {"c1", "c2"}), (Names{"c1", "c2"}));
  EXPECT_EQ(request_or_conversation_ids(Names{"r"}, {"c1"}), Names{"r"});

  const RetrievalContext timed_out = retrieval_timeout_context({"k1", "k2"}, {"m1"});
  ASSERT_EQ(timed_out.errors.size(), 3u);
  const std::string text = "检索超时，已超过 60 秒";
  // Knowledge bases come before memory namespaces, each group in the order given, so two of the
  // first and one of the second make three errors.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"knowledge", "k1"}, {"knowledge", "k2"}, {"memory", "m1"}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(timed_out.errors[i].source_type, expected[i].first);
    EXPECT_EQ(timed_out.errors[i].container_id, expected[i].second);
    EXPECT_EQ(timed_out.errors[i].message, text);
  }
  EXPECT_TRUE(timed_out.sources.empty());

  const auto diag = [](std::string code) {
    RetrievalDiagnostic d;
    d.code = std::move(code);
    return d;
  };
  // The third row holds two blocking codes and expects the earlier one; the last row shows that a
  // lower-case code is passed over and the search goes on.
  const struct {
    std::vector<RetrievalDiagnostic> diagnostics;
    std::optional<std::string> expected;
  } gates[] = {
      {{}, std::nullopt},
      {{diag("MEMORY_SOMETHING_ELSE")}, std::nullopt},
      {{diag("OTHER"), diag("MEMORY_MIGRATION_REVIEW_REQUIRED"), diag("MEMORY_NEEDS_ENGINE")},
       "MEMORY_MIGRATION_REVIEW_REQUIRED"},
      {{diag("MEMORY_NAMESPACE_MISSING")}, "MEMORY_NAMESPACE_MISSING"},
      {{diag("memory_needs_engine"), diag("MEMORY_NEEDS_ENGINE")}, "MEMORY_NEEDS_ENGINE"},
  };
  for (const auto& g : gates) EXPECT_EQ(blocking_memory_code(g.diagnostics), g.expected);
}

TEST(AgentRunPreparation, JoinPromptSections) {
  // The leading text starts with an ideographic space, which only a Unicode-aware trim removes.
  // The empty and blank texts vanish without leaving an extra blank line before "third".
  EXPECT_EQ(join_prompt_sections(std::string(" \u3000lead\n"), {"", "   ", "third"}),
            std::optional<std::string>("lead\n\nthird"));
  EXPECT_EQ(join_prompt_sections(std::nullopt, {}), std::nullopt);
  // Texts that are present but blank count the same as none at all.
  EXPECT_EQ(join_prompt_sections(std::string("\n"), {" \t"}), std::nullopt);
  EXPECT_EQ(join_prompt_sections(std::nullopt, {"a", "b"}), std::optional<std::string>("a\n\nb"));
}

// A profile with one skill, and the folder the session works in.
class SkillPreparationTest : public ::testing::Test {
 protected:
  // Profile and workspace are sibling folders under one temporary folder, so the skill can only be
  // found through the profile.
  void SetUp() override {
    testing::write_file(profile() / ".tarsk" / "skills" / "greet" / "SKILL.md",
                        "---\nname: greet\ndescription: Says hello\n---\nSay hello.\n");
    fs::create_directories(workspace());
  }
  fs::path profile() const { return tmp_.path() / "home"; }
  fs::path workspace() const { return tmp_.path() / "work"; }
  testing::TempDir tmp_;
};

TEST_F(SkillPreparationTest, WorkspaceAndSkillFlagDecideRuntimeAndPrompt) {
  // A prompt needs the profile and the flag, and a runtime needs the workspace as well. The third
  // row still expects one skill, because the flag clears the prompt and runtime but not the list.
  const struct {
    const char* label;
    bool with_profile;
    bool with_workspace;
    bool skill_flag;
    bool prompt;
    bool runtime;
    std::size_t skills;
  } cases[] = {
      {"skill tool allowed, workspace set", true, true, true, true, true, 1},
      {"skill tool allowed, no workspace", true, false, true, true, false, 1},
      {"skill tool not allowed", true, true, false, false, false, 1},
      {"no profile folder", false, true, true, false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto prepared = spawn_skill_preparation(
        {c.with_profile ? std::optional(profile()) : std::nullopt,
         {},
         "0b0c7a3e-1c2d-4e5f-8a9b-0c1d2e3f4a5b",
         c.with_workspace ? std::optional(workspace().string()) : std::nullopt,
         c.skill_flag});
    // Stops the test on an error, since the lines below read through the result.
    ASSERT_TRUE(prepared.has_value()) << prepared.error();
    EXPECT_EQ(prepared->prompt.has_value(), c.prompt);
    EXPECT_EQ(prepared->runtime.has_value(), c.runtime);
    EXPECT_EQ(prepared->skills.size(), c.skills);
  }
}

class AgentUserTurnTest : public core::testing_support::ConversationDbTest {
 protected:
  void SetUp() override {
    ConversationDbTest::SetUp();
    add("c1");
    // The handle holds only a pointer to the sink, so both are members of the fixture and live as
    // long as each other's use in a test.
    app_.events = &events_;
  }
  std::expected<AgentUserTurn, std::string> run(bool eligible, bool auto_title = true,
                                                std::optional<core::Message> target = {}) {
    // The prompt has outer spaces and quotes on purpose: the stored message must keep them, while
    // the title must lose them.
    return prepare_agent_user_turn(
        app_, pool(), {"c1", "  \"Plan the trip\"  ", {}, std::move(target), eligible, auto_title});
  }
  AppHandle app_;
  platform::RecordingEventSink events_;
};

TEST_F(AgentUserTurnTest, NewTurnStoresCountsAndTitlesWhenEligible) {
  auto turn = run(true);
  ASSERT_TRUE(turn.has_value()) << turn.error();
  // Role, content and attachments are read as one string, which shows the prompt stored unchanged
  // and no attachments as an empty JSON list.
  EXPECT_EQ(value("SELECT role || '|' || content || '|' || attachments FROM messages WHERE id = '" +
                  turn->user_message.id + "'"),
            "user|  \"Plan the trip\"  |[]");
  EXPECT_EQ(field("c1", "message_count"), "1");
  const std::string title = field("c1", "title");
  EXPECT_EQ(title, "Plan the trip");
  ASSERT_EQ(events_.named("conversation-title-updated").size(), 1u);
  EXPECT_EQ(events_.named("conversation-title-updated")[0].payload,
            R"({"conversation_id":"c1","title":"Plan the trip"})");

  // Not eligible, or the setting off: no title and no event.
  events_.clear();
  ASSERT_TRUE(run(false).has_value());
  ASSERT_TRUE(run(true, false).has_value());
  // One from the first turn plus the two untitled ones: a turn counts whether or not it sets a
  // title.
  EXPECT_EQ(field("c1", "message_count"), "3");
  EXPECT_TRUE(events_.events().empty());

  // A regenerated turn copies the stored message and writes nothing.
  auto again = run(true, true, turn->user_message);
  // The call passes eligible and automatic title as true, so only the regenerate target can
  // explain why nothing is written.
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->user_message.id, turn->user_message.id);
  EXPECT_EQ(field("c1", "message_count"), "3");
  EXPECT_EQ(value("SELECT COUNT(*) FROM messages"), "3");
  EXPECT_TRUE(events_.events().empty());
}

TEST_F(AgentUserTurnTest, FailedWritesAreUndoneAndReported) {
  // Refuses the first database write of a turn that has no attachments, so there is nothing to
  // release and the rollback part reads "none".
  exec(
      "CREATE TRIGGER refuse_insert BEFORE INSERT ON messages BEGIN "
      "SELECT RAISE(ABORT, 'insert refused'); END");
  auto created = run(true);
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error(),
            "Agent message creation failed: Database error: insert refused; attachment rollback "
            "errors: none");
  // Dropped so that the next case gets past the insert and fails at the count instead.
  exec("DROP TRIGGER refuse_insert");

  // Lets the message in and refuses only the count update, which forces the rollback to delete a
  // row that was really stored.
  exec(
      "CREATE TRIGGER refuse_count BEFORE UPDATE OF message_count ON conversations BEGIN "
      "SELECT RAISE(ABORT, 'count refused'); END");
  auto counted = run(true);
  ASSERT_FALSE(counted.has_value());
  EXPECT_TRUE(counted.error().starts_with("Message "));
  EXPECT_TRUE(counted.error().ends_with(
      " agent message-count update failed: Database error: count refused; rollback errors: none"))
      << counted.error();
  // No row is left, so the message inserted before the failed count was removed again.
  EXPECT_EQ(value("SELECT COUNT(*) FROM messages"), "0");

  // The count trigger is still in place, so the turn fails at the count and then its rollback
  // fails too. The message therefore stays in the table.
  exec(
      "CREATE TRIGGER refuse_delete BEFORE DELETE ON messages BEGIN "
      "SELECT RAISE(ABORT, 'delete refused'); END");
  auto kept = run(true);
  ASSERT_FALSE(kept.has_value());
  // The failed turn returns no message, so the id is read from the one row that was left behind.
  const std::string id = value("SELECT id FROM messages");
  EXPECT_EQ(kept.error(), "Message " + id +
                              " agent message-count update failed: Database error: count "
                              "refused; rollback errors: failed to remove message " +
                              id + "; attachments were retained: Database error: delete refused");
  // Covers all three failed turns: each was eligible for a title, but the title step comes after
  // the count and was not reached.
  EXPECT_TRUE(events_.named("conversation-title-updated").empty());
}

}  // namespace
}  // namespace tarsk::app
