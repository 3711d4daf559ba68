/*
 * Runs the branch and artifact commands against a seeded database and checks replies, error texts
 * and stored rows. The fixture registers the commands and adds two conversations with messages;
 * the tests then go through the `ok` and `error` helpers, except where threads call the core
 * function directly. Expected values depend on those seeds, so changing a seeded id or message
 * breaks several tests.
 */
#include "app/commands/conversations/branch_artifact_commands.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "app/testing/command_fixture.hpp"
#include "base/json/value.hpp"
#include "core/repo/conversation/conversation_branch_repo.hpp"

namespace tarsk::app {
namespace {

// Two conversations are seeded so that a test can show that work on "c1" leaves "c2" alone.
class BranchArtifactCommandsTest : public command_testing::CommandTest {
 protected:
  void SetUp() override {
    // Leaves this SetUp if the base one failed fatally, before `db_` is used below.
    ASSERT_NO_FATAL_FAILURE(CommandTest::SetUp());
    add_commands(branch_artifact_commands());
    for (const char* id : {"c1", "c2"}) {
      db_.exec(std::string("INSERT INTO conversations (id, title, model_id, provider_id, "
                           "created_at, updated_at) VALUES ('") +
               id + "', 't', 'm', 'p', 1, 1)");
    }
    // "m" and "m2" belong to "c1" and "n" to "c2"; the refused forks below rely on "m" being
    // foreign to "c2".
    db_.exec(
        "INSERT INTO messages (id, conversation_id, role, content, created_at) VALUES "
        "('m', 'c1', 'user', 'a', 1), ('m2', 'c1', 'assistant', 'b', 2), "
        "('n', 'c2', 'user', 'c', 1)");
  }
  Json fork(const std::string& conversation, const std::string& message) {
    return ok("fork_conversation", {{"conversationId", conversation}, {"messageId", message}});
  }
  Json create_artifact(const Json& input) { return ok("create_artifact", {{"input", input}}); }
};

TEST_F(BranchArtifactCommandsTest, ForksNumberTheBranchesOfEachConversation) {
  EXPECT_EQ(ok("list_branches", {{"conversationId", "c1"}}), Json::array());
  const Json first = fork("c1", "m2");
  EXPECT_EQ(first["conversationId"], "c1");
  EXPECT_EQ(first["parentMessageId"], "m2");
  EXPECT_EQ(first["branchLabel"], "Branch");
  // Numbering starts at 0 within a conversation.
  EXPECT_EQ(first["branchIndex"], 0);
  EXPECT_EQ(first["comparedMessageIdsJson"], nullptr);
  // 19 characters is the length of a "2000-01-01 00:00:00" style time.
  EXPECT_EQ(first["createdAt"].get<std::string>().size(), 19u);
  EXPECT_EQ(fork("c1", "m")["branchIndex"], 1);
  // "c1" already has two branches here, so a 0 shows that the count is kept per conversation.
  EXPECT_EQ(fork("c2", "n")["branchIndex"], 0);
  // Message "m" was forked before; a second fork from it is a new branch with the next index, not
  // the old one returned.
  EXPECT_EQ(fork("c1", "m")["branchIndex"], 2);

  std::vector<int> indexes;
  for (const auto& b : ok("list_branches", {{"conversationId", "c1"}}))
    indexes.push_back(b["branchIndex"]);
  EXPECT_EQ(indexes, (std::vector<int>{0, 1, 2}));

  // A branch point is one of the conversation's own messages.
  const struct {
    // The cases separate an unknown conversation, an unknown or empty message id, and a message
    // that exists but in another conversation, which has its own error text.
    const char* conversation;
    const char* message;
    const char* error;
  } refused[] = {
      {"none", "m", "Not found: Conversation none"},
      {"c1", "no-such-message", "Not found: Message no-such-message"},
      {"c1", "", "Not found: Message "},
      {"c2", "m", "Not found: Message m in conversation c2"},
  };
  for (const auto& r : refused) {
    EXPECT_EQ(
        error("fork_conversation", {{"conversationId", r.conversation}, {"messageId", r.message}}),
        r.error);
  }
  // Three forks of "c1" and one of "c2"; the refused ones added no row.
  EXPECT_EQ(db_.value("SELECT count(*) FROM conversation_branches"), "4");
}

TEST_F(BranchArtifactCommandsTest, ConcurrentForksGetDistinctIndexes) {
  std::vector<std::thread> threads;
  // Sized before the threads start, so each writes its own element and the vector never
  // reallocates under them.
  std::vector<core::Result<core::ConversationBranchRow>> results(16);
  for (std::size_t i = 0; i < results.size(); ++i)
    threads.emplace_back([&, i] { results[i] = core::fork_conversation(state_->db, "c1", "m"); });
  // Joining comes first because the results may be read only once no thread can still write them.
  for (auto& t : threads) t.join();
  for (const auto& r : results) ASSERT_TRUE(r) << r.error().display();
  // The ordered list of 16 indexes shows a duplicate, a gap or a lost row alike, since any of them
  // would change the text.
  EXPECT_EQ(db_.value("SELECT group_concat(branch_index, ',') FROM (SELECT branch_index FROM "
                      "conversation_branches ORDER BY branch_index)"),
            "0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15");
}

TEST_F(BranchArtifactCommandsTest, ComparisonAndSnapshotAreFixedShapes) {
  // Comparing compact text also pins the key order, which comparing the values key by key would
  // not.
  EXPECT_EQ(base::json::compact(ok("compare_branches", {{"branchA", "y"}, {"branchB", "x"}})),
            R"({"branch_a":"y","branch_b":"x","differences":[]})");
  const std::string snapshot =
      R"({"conversation_id":"nowhere","context_sources":[],"active_tools":[],)"
      R"("knowledge_bindings":[],"memory_policy":null,"search_policy":null,"artifacts":[],)"
      R"("branches":[]})";
  // "nowhere" is no seeded conversation, so a reply without an error shows that the id isn't
  // looked up.
  EXPECT_EQ(base::json::compact(ok("get_workspace_snapshot", {{"conversationId", "nowhere"}})),
            snapshot);
  EXPECT_EQ(ok("update_workspace_snapshot", {{"conversationId", "nowhere"}}), Json(nullptr));
  // The same text after the update shows that the update stored nothing.
  EXPECT_EQ(base::json::compact(ok("get_workspace_snapshot", {{"conversationId", "nowhere"}})),
            snapshot);
}

TEST_F(BranchArtifactCommandsTest, ArtifactsAreCreatedUpdatedAndListed) {
  // "m9" is not a seeded message, yet the artifact is created, and the reply has no key for it.
  const Json created = create_artifact({{"conversationId", "c1"},
                                        {"sourceMessageId", "m9"},
                                        {"kind", "code"},
                                        {"title", ""},
                                        {"content", "x = 1"},
                                        {"format", "python"}});
  const std::string id = created["id"];
  // The id and time differ on each run, so they are copied from the reply; the other values and
  // the key order are what is checked.
  Json expected = {{"id", id},           {"conversationId", "c1"},
                   {"kind", "code"},     {"title", ""},
                   {"content", "x = 1"}, {"format", "python"},
                   {"pinned", false},    {"updatedAt", created["updatedAt"]}};
  EXPECT_EQ(base::json::compact(created), base::json::compact(expected));
  EXPECT_EQ(created["updatedAt"].get<std::string>().size(), 19u);

  Json updated = ok("update_artifact", {{"id", id}, {"input", {{"pinned", true}}}});
  EXPECT_EQ(updated["pinned"], true);
  EXPECT_EQ(updated["content"], "x = 1");
  // A null "pinned" acts like an absent one: the flag set just before stays true while the title
  // changes.
  updated = ok("update_artifact", {{"id", id}, {"input", {{"title", "T"}, {"pinned", nullptr}}}});
  EXPECT_EQ(updated["pinned"], true);
  EXPECT_EQ(updated["title"], "T");
  EXPECT_EQ(updated["format"], "python");

  // An empty update refreshes updated_at and so moves the artifact first.
  const std::string other = create_artifact({{"conversationId", "c1"},
                                             {"kind", "draft"},
                                             {"title", "b"},
                                             {"content", ""},
                                             {"format", "markdown"}})["id"];
  // The stored times shown here count whole seconds, so two artifacts made in one test can tie.
  // Moving this one back to the year 2000 makes the expected order certain.
  db_.exec("UPDATE artifacts SET updated_at = '2000-01-01 00:00:00' WHERE id = '" + id + "'");
  std::vector<std::string> order;
  for (const auto& a : ok("list_artifacts", {{"conversationId", "c1"}})) order.push_back(a["id"]);
  EXPECT_EQ(order, (std::vector<std::string>{other, id}));
  const Json refreshed = ok("update_artifact", {{"id", id}, {"input", Json::object()}});
  EXPECT_NE(refreshed["updatedAt"], "2000-01-01 00:00:00");
  EXPECT_EQ(refreshed["title"], "T");
  // The artifact that was last a moment ago is now first, though the update named no field.
  EXPECT_EQ(ok("list_artifacts", {{"conversationId", "c1"}})[0]["id"], id);
  EXPECT_EQ(ok("list_artifacts", {{"conversationId", "c2"}}), Json::array());
}

TEST_F(BranchArtifactCommandsTest, ArtifactErrors) {
  EXPECT_EQ(error("create_artifact", {{"input",
                                       {{"conversationId", "none"},
                                        {"kind", "k"},
                                        {"title", "t"},
                                        {"content", "c"},
                                        {"format", "f"}}}}),
            "Not found: Conversation none");
  // "conversationId" is present, so the error names the next required field, "kind".
  EXPECT_EQ(error("create_artifact", {{"input", {{"conversationId", "c1"}}}}),
            "invalid args `input` for command `create_artifact`: missing field `kind`");
  // An integer 1 is not taken as true. The id "a" doesn't exist either, so this error also shows
  // that the input is read before the artifact is looked up.
  EXPECT_EQ(error("update_artifact", {{"id", "a"}, {"input", {{"pinned", 1}}}}),
            "invalid args `input` for command `update_artifact`: invalid type: integer `1`, "
            "expected a boolean");
  EXPECT_EQ(error("update_artifact", {{"id", "nope"}, {"input", Json::object()}}),
            "Not found: Artifact nope");
  const std::string id = create_artifact({{"conversationId", "c1"},
                                          {"kind", "k"},
                                          {"title", "t"},
                                          {"content", "c"},
                                          {"format", "f"}})["id"];
  EXPECT_EQ(ok("delete_artifact", {{"id", id}}), Json(nullptr));
  // The first delete removed the row, so the same id is now unknown.
  EXPECT_EQ(error("delete_artifact", {{"id", id}}), "Not found: Artifact " + id);
  EXPECT_EQ(db_.value("SELECT count(*) FROM artifacts"), "0");
}

TEST_F(BranchArtifactCommandsTest, BranchesAndArtifactsGoWithTheirConversation) {
  fork("c1", "m");
  fork("c2", "n");
  create_artifact(
      {{"conversationId", "c1"}, {"kind", "k"}, {"title", "t"}, {"content", ""}, {"format", "f"}});
  // Deleted by plain SQL, not by a command, so the clean-up checked below has to come from the
  // database itself.
  db_.exec("DELETE FROM conversations WHERE id = 'c1'");
  EXPECT_EQ(db_.value("SELECT count(*) FROM artifacts"), "0");
  // One branch was made in each conversation, and only that of "c2" may remain.
  EXPECT_EQ(db_.value("SELECT group_concat(conversation_id) FROM conversation_branches"), "c2");
}

}  // namespace
}  // namespace tarsk::app
