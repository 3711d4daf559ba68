/*
 * Runs the version operations on messages against a fixture database: listing the versions of a
 * question, moving the active mark between them, and deleting a question with what hangs below it.
 * The tests share one message tree, built before each test and then bent with extra rows or raw
 * SQL. Results are checked through the returned values and also by querying the tables directly,
 * so a refused call can be shown to have left the rows alone. The last test also puts files on
 * disk to see which of them outlive their message.
 */
#include "core/repo/conversation/message_versions.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/repo/conversation/message_repo.hpp"
#include "core/testing/message_store_fixture.hpp"
#include "tests/support/files.hpp"

namespace tarsk::core {
namespace {

namespace fs = std::filesystem;
using store_testing::Msg;

// A user message u with versions v0 (inactive), v1 (active), v2 (inactive),
// a tool step s (version -1, with its tool result r) and a slot-3 assistant
// row x that a tool row names as parent (a step, not a version).
class MessageVersionsTest : public store_testing::MessageStoreTest {
 protected:
  // The versions go in as v2, v0, v1 with the same time 101, so neither insertion order nor time
  // can produce the expected v0, v1, v2; the slot has to.
  void SetUp() override {
    // A fatal assertion in the base set-up returns from that function alone; the macro makes this
    // one stop too, before it adds rows to a half-built store.
    ASSERT_NO_FATAL_FAILURE(MessageStoreTest::SetUp());
    add(Msg("u", "user", 100).content("question"));
    add(Msg("v2", "assistant", 101).parent("u").slot(2).active(false));
    add(Msg("v0", "assistant", 101).parent("u").slot(0).active(false));
    add(Msg("v1", "assistant", 101).parent("u").slot(1));
    add(Msg("s", "assistant", 101).parent("u").slot(-1).calls("[]"));
    add(Msg("r", "tool", 101).parent("s").answers("call"));
    add(Msg("x", "assistant", 101).parent("u").slot(3).active(false));
    add(Msg("xr", "tool", 101).parent("x").answers("call2"));
    // The count is set by hand to 9 although eight rows exist. A deletion that subtracts is
    // thereby told apart from one that recounts the remaining rows.
    exec("UPDATE conversations SET message_count = 9 WHERE id = 'c1'");
  }
  // Stored file paths such as images/att.png are relative to this folder.
  fs::path root() const { return dir() / "docs"; }
  std::vector<std::string> ids(const std::vector<Message>& messages) {
    std::vector<std::string> out;
    // The active mark becomes part of the text, so one comparison checks order and mark together:
    // v1 gives "v1*", v0 gives "v0".
    for (const auto& m : messages) out.push_back(m.id + (m.is_active ? "*" : ""));
    return out;
  }
  std::vector<std::string> active_children() {
    // No slot or role is filtered here, so a step of u that stayed active after a switch would
    // show up next to the version.
    return column(
        "SELECT id FROM messages WHERE parent_message_id = 'u' AND is_active = 1 "
        "ORDER BY id");
  }
};

TEST_F(MessageVersionsTest, BatchListsEachDistinctIdOnceInVersionOrder) {
  // The repeated "u" collapses into one entry, hence size 2, while the id "other", which matches
  // no message, still gets an entry with an empty list. Callers can use at() for any id they asked
  // for.
  auto batch = list_message_versions_batch(conn(), "c1", {"u", "other", "u"});
  ASSERT_TRUE(batch) << batch.error().display();
  ASSERT_EQ(batch->size(), 2u);
  EXPECT_EQ(ids(batch->at("u")), (std::vector<std::string>{"v0", "v1*", "v2"}));
  EXPECT_TRUE(batch->at("other").empty());
  // The single list agrees.
  auto single = list_assistant_versions(conn(), "c1", "u");
  ASSERT_TRUE(single);
  EXPECT_EQ(ids(*single), ids(batch->at("u")));

  add_conversation("c2");
  // The message u exists but belongs to c1, so asking through c2 yields an empty list and not an
  // error.
  auto foreign = list_message_versions_batch(conn(), "c2", {"u"});
  ASSERT_TRUE(foreign);
  EXPECT_TRUE(foreign->at("u").empty());
  EXPECT_TRUE(list_message_versions_batch(conn(), "c1", {})->empty());
}

TEST_F(MessageVersionsTest, SwitchMovesTheActiveMarkOnlyToAVersionOfThatMessage) {
  ASSERT_TRUE(switch_message_version(conn(), "c1", "u", "v2"));
  EXPECT_EQ(active_children(), (std::vector<std::string>{"v2"}));
  // Switching to the version that is already active succeeds and changes nothing.
  ASSERT_TRUE(switch_message_version(conn(), "c1", "u", "v2"));
  EXPECT_EQ(active_children(), (std::vector<std::string>{"v2"}));

  add_conversation("c2");
  // Each refused target fails for a different reason: w answers another message, "other" has the
  // right parent but sits in c2, s is a step with slot -1, and u is the question itself. An id
  // that exists nowhere gets the separate "Not found" error.
  add(Msg("u2", "user", 200));
  add(Msg("w", "assistant", 201).parent("u2").active(false));
  add(Msg("other", "assistant", 201).in("c2").parent("u").active(false));
  struct Case {
    std::string target;
    std::string error;
  } cases[] = {
      {"missing", "Not found: Message missing"},
      {"w", "Validation error: Message w is not a reply version of message u in conversation c1"},
      {"other",
       "Validation error: Message other is not a reply version of message u in conversation c1"},
      {"s", "Validation error: Message s is not a reply version of message u in conversation c1"},
      {"u", "Validation error: Message u is not a reply version of message u in conversation c1"},
  };
  for (const auto& c : cases) {
    auto done = switch_message_version(conn(), "c1", "u", c.target);
    ASSERT_FALSE(done) << c.target;
    EXPECT_EQ(done.error().display(), c.error);
    // Checked after each refusal, because clearing the old mark before validating the target would
    // leave u with no active version.
    EXPECT_EQ(active_children(), (std::vector<std::string>{"v2"})) << c.target;
  }
  // The foreign version w must not have been activated on the way to its error.
  EXPECT_EQ(value("SELECT is_active FROM messages WHERE id = 'w'"), "0");
}

TEST_F(MessageVersionsTest, DeletingAGroupTakesItsToolResultsAndCountsOnlyVisibleRows) {
  // A later question in the same conversation shows that the deletion stops at the group of u.
  add(Msg("later", "user", 300));
  ASSERT_TRUE(delete_message_group(conn(), root(), "c1", "u"));
  EXPECT_EQ(column("SELECT id FROM messages ORDER BY id"), (std::vector<std::string>{"later"}));
  // u and its three versions; the steps x and s were never counted.
  EXPECT_EQ(value("SELECT message_count FROM conversations WHERE id = 'c1'"), "5");

  // With the count already at 0, removing one visible row would give -1; the stored count has to
  // stop at 0.
  exec("UPDATE conversations SET message_count = 0 WHERE id = 'c1'");
  ASSERT_TRUE(delete_message_group(conn(), root(), "c1", "later"));
  EXPECT_EQ(value("SELECT message_count FROM conversations WHERE id = 'c1'"), "0");
}

TEST_F(MessageVersionsTest, DeletingAGroupRefusesUnknownIdsAndBadReferencesBeforeAnyChange) {
  add_conversation("c2");
  EXPECT_EQ(delete_message_group(conn(), root(), "c1", "nope"),
            std::unexpected(std::string("Message nope not found")));
  // An existing message asked for through the wrong conversation gets the same text as an unknown
  // id.
  EXPECT_EQ(delete_message_group(conn(), root(), "c2", "u"),
            std::unexpected(std::string("Message u not found")));

  // The broken row is an inactive version, so the references of hidden versions are parsed too.
  exec("UPDATE messages SET attachments = 'not json' WHERE id = 'v2'");
  auto done = delete_message_group(conn(), root(), "c1", "u");
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().starts_with("Message v2 media references are invalid: "))
      << done.error();
  // Still the eight rows of the set-up and the count of 9: the references are read before the
  // first row is deleted.
  EXPECT_EQ(value("SELECT count(*) FROM messages"), "8");
  EXPECT_EQ(value("SELECT message_count FROM conversations WHERE id = 'c1'"), "9");
}

TEST_F(MessageVersionsTest, DeletingAGroupRemovesTheStoredFilesOnlyItReferenced) {
  // References come in two forms: links inside the text of v1, and an attachment entry on r, which
  // hangs two levels below u through the step s.
  exec(
      "UPDATE messages SET content = '![](tarsk-media://stored/only) "
      "![](tarsk-media://stored/kept)' WHERE id = 'v1'");
  exec(
      "UPDATE messages SET attachments = '[{\"id\":\"att\",\"file_type\":\"image/png\","
      "\"file_name\":\"a.png\",\"file_path\":\"images/att.png\",\"file_size\":1}]' "
      "WHERE id = 'r'");
  // This message is outside the group and still uses "kept", so that file must survive although v1
  // named it too.
  add(Msg("elsewhere", "user", 400).content("tarsk-media://stored/kept"));
  for (const char* id : {"only", "kept", "att"}) {
    // Each file needs both its database row and its bytes on disk, since the deletion has to
    // remove the two together.
    add_file(id, std::string("images/") + id + ".png");
    tarsk::testing::write_file(root() / "images" / (std::string(id) + ".png"), "bytes");
  }
  ASSERT_TRUE(delete_message_group(conn(), root(), "c1", "u"));
  EXPECT_EQ(column("SELECT id FROM stored_files"), (std::vector<std::string>{"kept"}));
  EXPECT_FALSE(fs::exists(root() / "images/only.png"));
  EXPECT_FALSE(fs::exists(root() / "images/att.png"));
  EXPECT_TRUE(fs::exists(root() / "images/kept.png"));
}

}  // namespace
}  // namespace tarsk::core
