/*
 * Runs branch_conversation_records against a fixture database and compares the rows it leaves with
 * expected text. Each test builds a source history through the fixture, branches it, usually
 * through the branch() helper, and reads the new conversation back with SQL by the id in the
 * result. Tests that expect an error compare row counts taken before and after the call. The lock
 * test calls the function directly from a worker thread, because the test has to go on while that
 * call is blocked.
 */
#include "core/repo/conversation/branch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/stored_file_lock.hpp"
#include "core/testing/message_store_fixture.hpp"
#include "core/types/content_markers.hpp"

namespace tarsk::core {
namespace {

using store_testing::MessageStoreTest;
using store_testing::Msg;

class BranchTest : public MessageStoreTest {
 protected:
  // Messages added without in() belong to c1, the default source. A left-out title is nullopt,
  // which is not the same as an empty one: nullopt keeps the source's title, while "" is stored as
  // it is.
  Result<Conversation> branch(const std::string& until, bool as_child = false,
                              std::optional<std::string_view> title = std::nullopt,
                              const std::string& source = "c1") {
    return branch_conversation_records(conn(), source, until, as_child, title);
  }

  // The copies in a conversation, in order, as "content<parent content"
  // ("content" alone when there is no parent).
  std::vector<std::string> copies(const std::string& conversation_id) {
    // The left join keeps messages that have no parent. For them '<' || NULL is NULL, which
    // coalesce turns into an empty string, so a question reads "u2" and its reply "v2a<u2". rowid
    // settles the order of equal times.
    return column(
        "SELECT m.content || coalesce('<' || p.content, '') FROM messages m "
        "LEFT JOIN messages p ON p.id = m.parent_message_id WHERE m.conversation_id = '" +
        conversation_id + "' ORDER BY m.created_at, m.rowid");
  }

  // Row totals of the three tables a branch writes to, joined as text such as "2/14/1". The same
  // text before and after a failed call shows that no table kept an extra row.
  std::string counts() {
    return value(
        "SELECT (SELECT count(*) FROM conversations) || '/' || "
        "(SELECT count(*) FROM messages) || '/' || (SELECT count(*) FROM stored_files)");
  }
};

// Source history, content = id:
//   u1 a1 | clear | u2 s2 r2 v2a (v2b inactive) u3 | compressed | v3 (answers u3)
TEST_F(BranchTest, CopiesTheVisibleHistoryUpToTheChosenMessage) {
  add(Msg("u1", "user", 10).content("u1"));
  add(Msg("a1", "assistant", 11).content("a1").parent("u1"));
  add(Msg("clear", "system", 12).content(std::string(kContextClearMarker)));
  add(Msg("u2", "user", 13).content("u2"));
  add(Msg("s2", "assistant", 14).content("s2").parent("u2").slot(-1).calls(R"([{"id":"a"}])"));
  add(Msg("r2", "tool", 15).content("r2").parent("s2").slot(-1).answers("a"));
  add(Msg("v2a", "assistant", 16).content("v2a").parent("u2"));
  // Left out when the cutoff is u3, because it is inactive. As the cutoff itself it stands in for
  // v2a, and s2 and r2 go as well.
  add(Msg("v2b", "assistant", 17).content("v2b").parent("u2").slot(1).active(false));
  add(Msg("u3", "user", 18).content("u3"));
  add(Msg("compressed", "system", 19).content(std::string(kContextCompressedMarker)));
  add(Msg("v3", "assistant", 20).content("v3").parent("u3"));
  // None of these three can be a cutoff: old is an inactive user message, orphan has no parent,
  // and the parent of lost is itself inactive.
  add(Msg("old", "user", 21).content("old").active(false));
  add(Msg("orphan", "assistant", 22).content("orphan").active(false));
  add(Msg("lost", "assistant", 23).content("lost").parent("old").active(false));
  add_conversation("c2");
  // This id exists, but in c2, so its error names the conversation that was asked for; the error
  // for an unknown id does not.
  add(Msg("foreign", "assistant", 1).in("c2").parent("x").active(false));

  // Only markers up to the cutoff count. u3 lies between the two, so its copy starts after clear,
  // at u2; a1 lies before both, so its copy starts at u1. A marker as the cutoff leaves nothing
  // after it and gives an empty conversation, not an error.
  static const struct {
    const char* until;
    std::vector<std::string> copied;  // or the error's display text
  } cases[] = {
      {"v3", {"v3"}},  // its user message lies before the marker: no parent
      {"compressed", {}},
      {"u3", {"u2", "s2<u2", "r2<s2", "v2a<u2", "u3"}},
      {"v2a", {"u2", "s2<u2", "r2<s2", "v2a<u2"}},
      {"v2b", {"u2", "v2b<u2"}},
      {"a1", {"u1", "a1<u1"}},
      {"clear", {}},
      {"old", {"Not found: Message old in conversation"}},
      {"orphan", {"Not found: Message orphan in conversation"}},
      {"lost", {"Not found: Message lost in conversation"}},
      {"nope", {"Not found: Message nope in conversation"}},
      {"foreign", {"Not found: Message foreign in conversation c1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.until);
    const std::string before = counts();
    auto branched = branch(c.until);
    // An error case holds its text as the single entry of copied, so a call that fails where
    // copies were expected is caught by this comparison too.
    if (!branched) {
      EXPECT_EQ(std::vector<std::string>{branched.error().display()}, c.copied);
      EXPECT_EQ(counts(), before);
      continue;
    }
    EXPECT_EQ(copies(branched->id), c.copied);
    EXPECT_EQ(branched->message_count, c.copied.size());
    // Every copy must be active, also that of v2b, which is inactive in the source; otherwise the
    // branch would show a question without its answer.
    EXPECT_EQ(value("SELECT count(*) FROM messages WHERE conversation_id = '" + branched->id +
                    "' AND is_active = 1"),
              std::to_string(c.copied.size()));
  }
}

// By time the source reads s, r, u, va, vb, so leaving out only what lies between the question and
// the chosen reply would keep s and r. r has s as its parent, not u, so it must be dropped along
// with the call it answers.
TEST_F(BranchTest, InactiveVersionReplacesTheActiveOneAndItsToolSteps) {
  // Imported history whose tool steps carry earlier times than their question.
  add(Msg("s", "assistant", 90).content("s").parent("u").slot(-1).calls(R"([{"id":"a"}])"));
  add(Msg("r", "tool", 95).content("r").parent("s").slot(-1).answers("a"));
  add(Msg("u", "user", 100).content("u"));
  add(Msg("va", "assistant", 100).content("va").parent("u"));
  add(Msg("vb", "assistant", 101).content("vb").parent("u").slot(1).active(false).by("p", "B"));

  auto branched = branch("vb");
  ASSERT_TRUE(branched) << branched.error().display();
  // No tool result is left without the call it answers.
  EXPECT_EQ(copies(branched->id), (std::vector<std::string>{"u", "vb<u"}));
  // The copy keeps version index 1 and model B although it is now the only version, and its active
  // flag turns from 0 to 1.
  EXPECT_EQ(value("SELECT version_index || ':' || is_active || ':' || model_id FROM messages "
                  "WHERE conversation_id = '" +
                  branched->id + "' AND content = 'vb'"),
            "1:1:B");
}

// By time, then insertion, the source order is m1, m2, m3 (all 50), m5 (52), m4 (60). A copy keeps
// its time unless that is not later than the copy before it, and then gets one more: 50, 51, 52,
// then 53 for m5 because 52 is taken, and 60 for m4 unchanged.
TEST_F(BranchTest, CopiesGetStrictlyIncreasingTimesAndTheirOwnIds) {
  add(Msg("m1", "user", 50).content("m1"));
  add(Msg("m2", "assistant", 50).content("m2").parent("m1"));
  add(Msg("m3", "user", 50).content("m3"));
  add(Msg("m4", "assistant", 60).content("m4").parent("m3"));
  add(Msg("m5", "user", 52).content("m5"));
  // Gives m2 a value in each of these columns, so that one lost in copying changes the joined text
  // read below.
  exec(
      "UPDATE messages SET token_count = 9, thinking = 't', status = 'error', "
      "tokens_per_second = 1.5, first_token_latency_ms = 30, tool_call_id = 'k', "
      "branch_id = 'b' WHERE id = 'm2'");
  auto branched = branch("m4");
  ASSERT_TRUE(branched) << branched.error().display();
  EXPECT_EQ(column("SELECT content || '@' || created_at FROM messages WHERE conversation_id = '" +
                   branched->id + "' ORDER BY rowid"),
            (std::vector<std::string>{"m1@50", "m2@51", "m3@52", "m5@53", "m4@60"}));
  // The values 9, t, error, 1.5, 30 and k run together here. branch_id is the one not carried
  // over; quote() turns it into the text NULL, since a bare NULL would make the whole || chain
  // NULL.
  EXPECT_EQ(value("SELECT token_count || thinking || status || tokens_per_second || "
                  "first_token_latency_ms || tool_call_id || quote(branch_id) FROM messages "
                  "WHERE conversation_id = '" +
                  branched->id + "' AND content = 'm2'"),
            "9terror1.530kNULL");
  EXPECT_EQ(value("SELECT count(*) FROM messages WHERE conversation_id = '" + branched->id +
                  "' AND id IN ('m1', 'm2', 'm3', 'm4', 'm5')"),
            "0");
}

TEST_F(BranchTest, NewConversationRowFollowsTheSourceAndThePlacementRules) {
  add_category("k");
  // Sets both the settings that must be carried over and values that must not be: the pin, mode,
  // tab pin, workspace snapshot and active branch.
  add_conversation("root", [](ConversationRow& r) {
    r.title = "Root";
    r.model_id = "gpt";
    r.provider_id = "openai";
    r.system_prompt = "be brief";
    r.temperature = 0.7;
    r.max_tokens = 512;
    r.search_enabled = 1;
    r.thinking_level = "high";
    r.enabled_mcp_server_ids = R"(["m1"])";
    r.research_mode = 1;
    r.context_strategy_override = "raw_strict";
    r.context_message_limit = 20;
    r.multi_model_targets_json = R"([{"providerId":"p","modelId":"A","thinkingLevel":null}])";
    r.multi_model_continuation_mode = "per_model";
    r.category_id = "k";
    r.is_pinned = 1;
    r.mode = "agent";
    r.tab_pin_order = 3;
    r.workspace_snapshot_json = R"({"x":1})";
    r.active_branch_id = "br";
  });
  // At -4 this heads the unpinned conversations of category k, so a new root conversation must
  // land above it.
  add_conversation("sibling", [](ConversationRow& r) {
    r.category_id = "k";
    r.sort_order = -4;
  });
  add_conversation("child", [](ConversationRow& r) {
    r.category_id = "k";
    r.parent_conversation_id = "root";
  });
  add(Msg("m", "user", 1).in("root"));
  add(Msg("cm", "user", 1).in("child"));

  // The cases run in order on the same data, and each new conversation stays. The first goes above
  // sibling at -4 - 1 = -5, the last above that one at -5 - 1 = -6; the child branches between
  // them take 0 and do not move the top. Branching child as a child gives the parent root, not
  // child, so nesting stays one level deep.
  static const struct {
    const char* source;
    const char* until;
    bool as_child;
    std::optional<std::string_view> title;
    std::string parent;
    std::int32_t sort_order;
    std::string title_after;
  } cases[] = {
      {"root", "m", false, std::nullopt, "NULL", -5, "Root"},
      {"root", "m", true, "", "root", 0, ""},
      {"child", "cm", true, "Copy", "root", 0, "Copy"},
      {"child", "cm", false, std::nullopt, "NULL", -6, "Title child"},
  };
  std::vector<std::string> from_root{"'root'"};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.source) + (c.as_child ? " as child" : ""));
    auto branched = branch(c.until, c.as_child, c.title, c.source);
    ASSERT_TRUE(branched) << branched.error().display();
    // Gathers only the branches of root, as child has settings of its own and would not match.
    if (std::string_view(c.source) == "root") from_root.push_back("'" + branched->id + "'");
    EXPECT_EQ(branched->title, c.title_after);
    EXPECT_EQ(branched->sort_order, c.sort_order);
    EXPECT_EQ(branched->category_id, "k");
    EXPECT_FALSE(branched->is_pinned);
    EXPECT_FALSE(branched->is_archived);
    EXPECT_EQ(branched->mode, "chat");
    EXPECT_EQ(branched->message_count, 1u);
    EXPECT_EQ(branched->created_at, branched->updated_at);
    // quote() writes a missing parent as bare NULL and an id in single quotes, so the two cannot
    // be confused.
    EXPECT_EQ(value("SELECT quote(parent_conversation_id) FROM conversations WHERE id = '" +
                    branched->id + "'"),
              c.parent == "NULL" ? "NULL" : "'" + c.parent + "'");
    EXPECT_EQ(value("SELECT quote(tab_pin_order) || workspace_snapshot_json || "
                    "quote(active_branch_id) FROM conversations WHERE id = '" +
                    branched->id + "'"),
              "NULL{}NULL");
  }

  // The settings are the source's, column for column.
  const std::string copied_columns =
      "model_id, provider_id, system_prompt, temperature, max_tokens, top_p, frequency_penalty, "
      "search_enabled, search_provider_id, thinking_budget, thinking_level, "
      "enabled_mcp_server_ids, "
      "enabled_knowledge_base_ids, enabled_memory_namespace_ids, research_mode, "
      "context_compression, "
      "context_strategy_override, context_message_limit, compression_keep_last_n, "
      "multi_model_display_mode_override, multi_model_targets_json, multi_model_continuation_mode, "
      "category_id";
  ASSERT_EQ(from_root.size(), 3u);
  // DISTINCT treats NULLs as equal, so unset columns match as well. Root and its two branches fold
  // into one row only if all the listed columns agree; a single difference gives a count of 2 or
  // more.
  EXPECT_EQ(value("SELECT count(*) FROM (SELECT DISTINCT " + copied_columns +
                  " FROM conversations WHERE id IN (" + from_root[0] + ", " + from_root[1] + ", " +
                  from_root[2] + "))"),
            "1");
}

TEST_F(BranchTest, SourceAndCategoryMustExist) {
  // The source row exists here but names a category that was never added, so the category lookup
  // is what fails.
  add_conversation("lonely", [](ConversationRow& r) { r.category_id = "gone"; });
  add(Msg("m", "user", 1).in("lonely"));
  const std::string before = counts();
  auto missing_category = branch("m", false, std::nullopt, "lonely");
  ASSERT_FALSE(missing_category);
  EXPECT_EQ(missing_category.error().display(), "Not found: ConversationCategory gone");
  auto missing_source = branch("m", false, std::nullopt, "nope");
  ASSERT_FALSE(missing_source);
  EXPECT_EQ(missing_source.error().display(), "Not found: Conversation nope");
  EXPECT_EQ(counts(), before);
}

// f1 is named three times, by the attachment and by two links in the reply, and f2 once, by the
// https form of the link. Two new rows must therefore serve four references.
TEST_F(BranchTest, SharedStoredFilesAreCopiedOnceAndRelinked) {
  add_file("f1", "images/aaa_one.png");
  add_file("f2", "images/bbb_two.png");
  const std::string f1_attachment =
      R"({"id":"f1","file_type":"image/png","file_name":"one.png","file_path":"images/aaa_one.png","file_size":42})";
  // With an empty id the attachment names no stored file and carries its data inline, so it has to
  // come through unchanged.
  const std::string inline_attachment =
      R"({"id":"","file_type":"text/plain","file_name":"n.txt","file_path":"","file_size":2,"data":"aGk="})";
  add(Msg("u", "user", 1)
          .content("look")
          .attachments("[" + f1_attachment + "," + inline_attachment + "]"));
  add(Msg("a", "assistant", 2)
          .content("![x](tarsk-media://stored/f1) and ![y](https://localhost/stored/f2) "
                   "and tarsk-media://stored/f1 again")
          .parent("u"));

  auto branched = branch("a");
  ASSERT_TRUE(branched) << branched.error().display();
  // The copies keep their storage_path, so sorting by it puts the copy of f1 (aaa) first and that
  // of f2 (bbb) second. This is what ties n1 and n2 to their sources.
  const auto new_files = column("SELECT id FROM stored_files WHERE conversation_id = '" +
                                branched->id + "' ORDER BY storage_path");
  ASSERT_EQ(new_files.size(), 2u);
  const std::string& n1 = new_files[0];
  const std::string& n2 = new_files[1];
  EXPECT_EQ(column("SELECT hash || original_name || mime_type || size_bytes || storage_path "
                   "FROM stored_files WHERE conversation_id = '" +
                   branched->id + "' ORDER BY storage_path"),
            column("SELECT hash || original_name || mime_type || size_bytes || storage_path "
                   "FROM stored_files WHERE id IN ('f1', 'f2') ORDER BY storage_path"));
  EXPECT_EQ(copies(branched->id),
            (std::vector<std::string>{
                "look", "![x](tarsk-media://stored/" + n1 + ") and ![y](https://localhost/stored/" +
                            n2 + ") and tarsk-media://stored/" + n1 + " again<look"}));
  std::string relinked = f1_attachment;
  // Replaces the four characters of the quoted id and nothing else, so the rest of the attachment,
  // key order included, must match exactly.
  relinked.replace(relinked.find("\"f1\""), 4, "\"" + n1 + "\"");
  EXPECT_EQ(value("SELECT attachments FROM messages WHERE conversation_id = '" + branched->id +
                  "' AND role = 'user'"),
            "[" + relinked + "," + inline_attachment + "]");
  // The source keeps its own rows and links.
  EXPECT_EQ(
      value("SELECT group_concat(conversation_id) FROM stored_files WHERE id IN ('f1', 'f2')"),
      "c1,c1");
  EXPECT_EQ(row_of("a").content,
            "![x](tarsk-media://stored/f1) and ![y](https://localhost/stored/f2) "
            "and tarsk-media://stored/f1 again");
}

TEST_F(BranchTest, FailuresPartwayLeaveNothingBehind) {
  add_file("f1", "images/aaa_one.png");
  static const struct {
    const char* name;
    std::string late_content;
    std::string late_attachments;
    std::string error;
  } cases[] = {
      {"missing stored file", "see tarsk-media://stored/ghost", "[]",
       "Not found: StoredFile ghost referenced by branched message"},
      {"missing attachment file", "x",
       R"([{"id":"ghost","file_type":"a","file_name":"b","file_path":"c","file_size":1}])",
       "Not found: StoredFile ghost referenced by branched message"},
      {"unreadable attachments", "x", "{}", "Validation error: Invalid message attachments JSON: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases reuse the ids u and late, so the messages of the previous case have to go first.
    // f1 stays for all of them.
    exec("DELETE FROM messages");
    // Copied first, with a stored file of its own, so that the failure comes
    // after rows have been written.
    add(Msg("u", "user", 1).content("tarsk-media://stored/f1"));
    add(Msg("late", "assistant", 2)
            .content(c.late_content)
            .attachments(c.late_attachments)
            .parent("u"));
    const std::string before = counts();
    auto branched = branch("late");
    ASSERT_FALSE(branched);
    // Compares only the start, because the parser's own wording follows the prefix in the last
    // case. There {} is valid JSON but not a list.
    EXPECT_TRUE(branched.error().display().starts_with(c.error)) << branched.error().display();
    EXPECT_EQ(counts(), before);
  }
}

TEST_F(BranchTest, WaitsForTheStoredFileLock) {
  add(Msg("m", "user", 1));
  // Gives the worker its own connection, leased before the lock is taken, so that the stored-file
  // lock is what holds it up.
  auto lease = pool().acquire();
  ASSERT_TRUE(lease);
  std::atomic<bool> done = false;
  std::optional<Result<Conversation>> outcome;
  {
    auto lock = acquire_stored_file_lock();
    std::thread worker([&] {
      // outcome is filled before done is set, and the test reads it only after join.
      outcome.emplace(branch_conversation_records(**lease, "c1", "m", false, std::nullopt));
      done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // ASSERT would return from the test at this point, and destroying a std::thread that is still
    // joinable ends the process.
    EXPECT_FALSE(done);
    // Must come before join: the worker cannot finish until the lock is free, so joining first
    // would wait forever.
    lock.unlock();
    worker.join();
  }
  ASSERT_TRUE(done);
  ASSERT_TRUE(*outcome) << (*outcome).error().display();
}

}  // namespace
}  // namespace tarsk::core
