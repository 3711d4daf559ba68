/*
 * Checks the project and thread store, and with it parts of the message store, against a migrated
 * database and a documents root of its own. The first fixture covers ordering, JSON forms,
 * sessions and turn results; the second builds on it with a project whose files are partly shared
 * with other chats, to test deletion. Many rows are written with raw SQL, because the tests need
 * timestamps, positions and states that the store's functions would not produce. Markers such as
 * 'old' or 'x' stand in timestamp columns, so that a change shows at once.
 */
#include "core/repo/acp/acp_workspace_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/repo/acp/acp_message_store.hpp"
#include "core/storage_paths.hpp"
#include "core/testing/media_sources.hpp"
#include "core/testing/migrated_database.hpp"
#include "tests/support/files.hpp"

namespace tarsk::core {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

class AcpWorkspaceStoreTest : public db_testing::MigratedDatabaseTest {
 protected:
  void SetUp() override {
    MigratedDatabaseTest::SetUp();
    set_documents_root_override(root());
    // Created here so that a test can put image files into it directly.
    fs::create_directories(root() / "images");
  }
  // Clears the override, which would otherwise stay in force for later tests in the process.
  void TearDown() override { set_documents_root_override(std::nullopt); }
  fs::path root() const { return dir() / "docs"; }

  AcpProjectRow project(const std::string& name, const std::string& kind = "project") {
    return create_project_record(conn(), name, "/work/" + name, kind).value();
  }
  AcpThreadRow thread(const std::string& project_id, const std::string& title) {
    return create_thread_record(conn(), project_id, "agent", title).value();
  }
  // Titles stand for the rows, which keeps the expected list order readable in the assertions.
  std::vector<std::string> thread_titles(const std::string& project_id) {
    std::vector<std::string> titles;
    const auto threads = list_acp_threads(conn(), project_id).value();
    for (const auto& t : threads) titles.push_back(t.title);
    return titles;
  }
  // A stored-file row and its bytes.
  void stored(const std::string& id) {
    // A fatal assertion returns from this helper alone, not from the test that called it, and it
    // requires the helper to return void.
    ASSERT_TRUE(media_testing::insert_stored_file_row(conn(), id, "images/" + id + ".png"));
    tarsk::testing::write_file(root() / "images" / (id + ".png"), "bytes");
  }
  // A list with one attachment whose path matches the file written by stored(); the size 5 is the
  // length of "bytes".
  static std::string att(const std::string& id) {
    return R"([{"id":")" + id +
           R"(","file_type":"image/png","file_name":"a.png","file_path":"images/)" + id +
           R"(.png","file_size":5}])";
  }
};

// Covers positions, timestamps and the JSON form of projects, starting from an empty table.
TEST_F(AcpWorkspaceStoreTest, ProjectsGoLastAndReadBackAsTheInterfaceExpects) {
  EXPECT_TRUE(list_acp_projects(conn()).value().empty());
  const AcpProjectRow first = project("a");
  const AcpProjectRow second = project("b", "recent_draft");
  EXPECT_EQ(first.sort_order, 0);
  EXPECT_EQ(second.sort_order, 1);
  // Equal because one clock reading fills both columns.
  EXPECT_EQ(first.last_opened_at, first.created_at);
  // A timestamp such as 2026-01-01 00:00:05 has 19 characters, with a space at index 10 between
  // date and time.
  EXPECT_EQ(first.created_at.size(), 19u);
  EXPECT_EQ(first.created_at[10], ' ');
  // The length of a UUID in text form: 32 hex digits and 4 hyphens.
  EXPECT_EQ(first.id.size(), 36u);

  // Reordered below the first: the new project still goes after the highest.
  exec("UPDATE acp_projects SET sort_order = 7 WHERE name = 'a'");
  // The positions are now 7 and 1, so the next is 8; counting the rows would have given 2.
  EXPECT_EQ(project("c").sort_order, 8);

  EXPECT_FALSE(get_acp_project(conn(), "no-such-id").value().has_value());
  EXPECT_EQ(get_acp_project(conn(), first.id).value()->name, "a");

  const auto json = acp_project_json(first);
  std::vector<std::string> keys;
  // Items come in insertion order, so the comparison below checks the order of the keys and not
  // merely their presence.
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_THAT(keys, ElementsAre("id", "name", "root_path", "kind", "sort_order", "created_at",
                                "updated_at", "last_opened_at"));
  // The store fills last_opened_at on creation, so the empty case has to be made by hand.
  AcpProjectRow never_opened = first;
  never_opened.last_opened_at.reset();
  EXPECT_TRUE(acp_project_json(never_opened)["last_opened_at"].is_null());
}

TEST_F(AcpWorkspaceStoreTest, TheFirstUnclaimedDraftIsFoundInListOrder) {
  std::vector<AcpProjectRow> projects(4);
  // The kind "recent" sits in front as a near miss: it must not be taken for a draft.
  const char* kinds[] = {"recent", "recent_draft", "project", "recent_draft"};
  for (int i = 0; i < 4; ++i) {
    projects[i].id = "p" + std::to_string(i);
    projects[i].kind = kinds[i];
  }
  EXPECT_EQ(find_unclaimed_recent_draft(projects, {})->id, "p1");
  // With p1 claimed the search passes over p2, which is no draft, and ends at p3.
  EXPECT_EQ(find_unclaimed_recent_draft(projects, {"p1"})->id, "p3");
  EXPECT_FALSE(find_unclaimed_recent_draft(projects, {"p1", "p3"}).has_value());
}

TEST_F(AcpWorkspaceStoreTest, NewThreadsGoFirstAmongTheUnpinned) {
  const std::string p = project("p").id;
  const AcpThreadRow one = thread(p, "one");
  // The first thread of a project starts at -1 and the next gets -2, which puts the newer one in
  // front.
  EXPECT_EQ(one.sort_order, -1);
  EXPECT_EQ(one.runtime_status, "idle");
  EXPECT_FALSE(one.acp_session_id.has_value());
  EXPECT_EQ(thread(p, "two").sort_order, -2);

  // Only pinned threads: the pinned ones take no part.
  const std::string q = project("q").id;
  thread(q, "pinned");
  // If pinned threads counted, the thread created next would land at -51 instead of -1.
  exec("UPDATE acp_threads SET is_pinned = 1, sort_order = -50 WHERE title = 'pinned'");
  EXPECT_EQ(thread(q, "fresh").sort_order, -1);

  // The front of the list is the pinned thread, so is_pinned is 1 in the JSON checked below.
  const auto json = acp_thread_json(list_acp_threads(conn(), q).value().front());
  EXPECT_EQ(json.dump(),
            nlohmann::ordered_json::parse(json.dump()).dump());  // round trip
  // Guards the number form: a JSON boolean would fail here.
  EXPECT_TRUE(json["is_pinned"].is_number_integer());
  EXPECT_EQ(json["is_pinned"], 1);
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_THAT(
      keys, ElementsAre("id", "project_id", "agent_id", "title", "acp_session_id", "runtime_status",
                        "mode_id", "is_pinned", "sort_order", "created_at", "updated_at"));
  EXPECT_TRUE(acp_thread_json(one)["acp_session_id"].is_null());
}

TEST_F(AcpWorkspaceStoreTest, ThreadListsPutPinnedFirstThenOrderThenNewest) {
  // Each row tests one key. The pinned thread has the highest position, 9, and still must come
  // first. The two at position 0 differ in updated_at alone, and their ids run against the
  // expected order.
  exec(R"(
    INSERT INTO acp_projects (id, name, root_path, created_at, updated_at) VALUES
      ('p', 'p', '/', 'x', 'x'), ('q', 'q', '/', 'x', 'x');
    INSERT INTO acp_threads (id, project_id, agent_id, title, is_pinned, sort_order, created_at,
                             updated_at) VALUES
      ('1', 'p', 'a', 'low-old', 0, 0, 'x', '2026-01-01 00:00:00'),
      ('2', 'p', 'a', 'low-new', 0, 0, 'x', '2026-01-02 00:00:00'),
      ('3', 'p', 'a', 'pinned', 1, 9, 'x', 'x'),
      ('4', 'p', 'a', 'first', 0, -3, 'x', 'x'),
      ('5', 'q', 'a', 'other', 0, -9, 'x', 'x');
  )");
  EXPECT_THAT(thread_titles("p"), ElementsAre("pinned", "first", "low-new", "low-old"));
  std::vector<std::string> all;
  const auto threads = list_all_acp_threads(conn()).value();
  for (const auto& t : threads) all.push_back(t.title);
  // The thread of project q at -9 comes before the one of project p at -3, since the full list
  // does not group by project.
  EXPECT_THAT(all, ElementsAre("pinned", "other", "first", "low-new", "low-old"));
}

TEST_F(AcpWorkspaceStoreTest, AThreadKeepsItsSessionAndModeAndAGoneOneIsNoError) {
  const AcpThreadRow t = thread(project("p").id, "t");
  // A marker no clock can produce, so the update is noticed even within the second in which the
  // row was created.
  exec("UPDATE acp_threads SET updated_at = 'old'");
  EXPECT_EQ(store_acp_thread_session(conn(), t.id, "s-1", std::string("plan")).value(), true);
  auto row = get_acp_thread(conn(), t.id).value().value();
  EXPECT_EQ(row.acp_session_id, "s-1");
  EXPECT_EQ(row.mode_id, "plan");
  EXPECT_NE(row.updated_at, "old");
  // An empty mode clears the stored one, while the session id stays as it was.
  ASSERT_TRUE(store_acp_thread_mode(conn(), t.id, std::nullopt));
  row = get_acp_thread(conn(), t.id).value().value();
  EXPECT_EQ(row.acp_session_id, "s-1");
  EXPECT_EQ(row.mode_id, std::nullopt);

  // The two functions treat a missing thread differently: the session call reports false, the mode
  // call simply succeeds.
  EXPECT_EQ(store_acp_thread_session(conn(), "gone", "s-2", std::nullopt).value(), false);
  EXPECT_TRUE(store_acp_thread_mode(conn(), "gone", std::string("code")));
}

TEST_F(AcpWorkspaceStoreTest, MessagesOfOneSecondKeepTheirInsertionOrder) {
  // Ids that sort against insertion order, all in one second.
  exec(R"(
    INSERT INTO acp_messages (id, thread_id, role, content, status, created_at) VALUES
      ('z', 't', 'user', 'question', 'done', '2026-01-01 00:00:05'),
      ('a', 't', 'assistant', 'answer', 'done', '2026-01-01 00:00:05'),
      ('m', 't', 'user', 'earlier', 'done', '2026-01-01 00:00:04'),
      ('o', 'other', 'user', 'elsewhere', 'done', '2026-01-01 00:00:04');
  )");
  std::vector<std::string> ids;
  const auto messages = list_thread_messages(conn(), "t").value();
  for (const auto& m : messages) ids.push_back(m.id);
  // m is a second older and comes first. z and a share a second, so insertion order decides,
  // although a sorts before z by id.
  EXPECT_THAT(ids, ElementsAre("m", "z", "a"));

  // The two optional arguments are attachments and then meta, which the checks on the stored row
  // confirm.
  const AcpMessageRow inserted =
      insert_acp_message(conn(), "t", "assistant", "", "streaming", std::nullopt, "{}").value();
  EXPECT_EQ(inserted.status, "streaming");
  EXPECT_EQ(inserted.meta_json, "{}");
  EXPECT_FALSE(inserted.attachments_json.has_value());
  // The row inserted just above is what makes this true; the other thread holds a user message and
  // no reply.
  EXPECT_TRUE(has_streaming_assistant_message(conn(), "t").value());
  EXPECT_FALSE(has_streaming_assistant_message(conn(), "other").value());
  // A user row marked streaming does not count.
  exec(
      "INSERT INTO acp_messages (id, thread_id, role, content, status, created_at) VALUES "
      "('u', 'other', 'user', '', 'streaming', 'x')");
  EXPECT_FALSE(has_streaming_assistant_message(conn(), "other").value());

  // Serializing no attachments gives an empty array, not an empty text.
  EXPECT_EQ(serialize_prompt_attachments({}).value(), "[]");
}

TEST_F(AcpWorkspaceStoreTest, TurnResultsWriteReplyAndThreadTogether) {
  // Thread t has two open replies, r1 and r2, and thread u has one, r3. Finishing r1 and then r2
  // shows how the thread's status depends on the replies that remain.
  exec(R"(
    INSERT INTO acp_projects (id, name, root_path, created_at, updated_at) VALUES ('p', 'p', '/', 'x', 'x');
    INSERT INTO acp_threads (id, project_id, agent_id, title, acp_session_id, runtime_status,
                             created_at, updated_at) VALUES
      ('t', 'p', 'a', 't', 'sess-old', 'running', 'x', 'old'),
      ('u', 'p', 'a', 'u', NULL, 'running', 'x', 'old');
    INSERT INTO acp_messages (id, thread_id, role, content, status, meta_json, created_at) VALUES
      ('r1', 't', 'assistant', '', 'streaming', '{"old":1}', 'x'),
      ('r2', 't', 'assistant', '', 'streaming', NULL, 'x'),
      ('r3', 'u', 'assistant', '', 'streaming', NULL, 'x');
  )");
  // Gives one text per row in id order, so a whole table can be compared in one assertion.
  const auto state = [&](const std::string& table, const std::string& columns) {
    return column("SELECT " + columns + " FROM " + table + " ORDER BY id");
  };

  // A message of another thread: refused, nothing written.
  EXPECT_EQ(persist_turn_result(conn(), "t", "r3", "x", "done", "idle", std::nullopt, std::nullopt)
                .error(),
            CoreError::validation("ACP message r3 does not belong to thread t"));
  EXPECT_EQ(
      persist_turn_result(conn(), "t", "nope", "x", "done", "idle", std::nullopt, std::nullopt)
          .error(),
      CoreError::not_found("ACP message nope"));
  EXPECT_THAT(state("acp_messages", "status"), ElementsAre("streaming", "streaming", "streaming"));

  // Without meta or session: both kept; another reply still streams, so the
  // thread stays running.
  ASSERT_TRUE(
      persist_turn_result(conn(), "t", "r1", "text", "done", "idle", std::nullopt, std::nullopt));
  // In SQLite joining text with NULL gives NULL, so ifnull is needed to keep the row readable. r1
  // keeps its old meta because none was passed.
  EXPECT_THAT(state("acp_messages",
                    "id || '|' || status || '|' || content || '|' || "
                    "ifnull(meta_json, 'null')"),
              ElementsAre("r1|done|text|{\"old\":1}", "r2|streaming||null", "r3|streaming||null"));
  // The last part is 1 while updated_at still holds the marker: thread t was written, thread u was
  // not.
  EXPECT_THAT(state("acp_threads",
                    "runtime_status || '|' || ifnull(acp_session_id, 'null') || "
                    "'|' || (updated_at = 'old')"),
              ElementsAre("running|sess-old|0", "running|null|1"));

  // r2 is the last open reply of thread t, so this time the status passed in takes effect, along
  // with the new meta and session.
  ASSERT_TRUE(persist_turn_result(conn(), "t", "r2", "boom\n\nError: x", "error", "error",
                                  R"({"duration_ms":3})", "sess-new"));
  EXPECT_THAT(state("acp_threads", "runtime_status || '|' || ifnull(acp_session_id, 'null')"),
              ElementsAre("error|sess-new", "running|null"));
  EXPECT_EQ(value("SELECT meta_json FROM acp_messages WHERE id = 'r2'"), R"({"duration_ms":3})");

  // The thread deleted under the reply: NotFound and the reply unchanged.
  exec("DELETE FROM acp_threads WHERE id = 'u'");
  EXPECT_EQ(persist_turn_result(conn(), "u", "r3", "x", "done", "idle", std::nullopt, std::nullopt)
                .error(),
            CoreError::not_found("ACP thread u"));
  // The missing thread also undoes the update of the reply, so the two writes succeed or fail
  // together.
  EXPECT_EQ(value("SELECT status FROM acp_messages WHERE id = 'r3'"), "streaming");
}

// Sets up a project "gone" with two threads whose messages use three files: one of their own, one
// shared with a conversation and one shared with another agent thread.
class AcpProjectDeletionTest : public AcpWorkspaceStoreTest {
 protected:
  void SetUp() override {
    AcpWorkspaceStoreTest::SetUp();
    ASSERT_TRUE(media_testing::insert_media_parents(conn()));  // chat c1, project p1, thread t1
    // The file "bad" is referenced by none of the messages inserted here. Deletion must still
    // leave it alone, because it looks only at files named by the deleted messages.
    for (const char* id : {"own", "shared-chat", "shared-acp", "bad"}) stored(id);
    exec(R"(
      INSERT INTO acp_projects (id, name, root_path, created_at, updated_at) VALUES
        ('gone', 'g', '/', 'x', 'x');
      INSERT INTO acp_threads (id, project_id, agent_id, title, runtime_status, created_at,
                               updated_at) VALUES
        ('g1', 'gone', 'a', 't', 'idle', 'x', 'x'), ('g2', 'gone', 'a', 't', 'idle', 'x', 'x');
    )");
    // These two messages lie outside the project and keep shared-chat and shared-acp in use after
    // it is deleted.
    ASSERT_TRUE(media_testing::insert_message(conn(), "chat", "tarsk-media://stored/shared-chat"));
    ASSERT_TRUE(media_testing::insert_acp_message(conn(), "keep", "", att("shared-acp")));
    // Uses both ways of naming a file: own through a media URL in the text, shared-chat through
    // the attachments.
    message("g1-1", "g1", "user", "done", "see tarsk-media://stored/own", att("shared-chat"));
    message("g2-1", "g2", "user", "done", "", att("shared-acp"));
  }
  // Takes the attachments as raw text or NULL, without building them from files.
  void message(const std::string& id, const std::string& thread_id, const std::string& role,
               const std::string& status, const std::string& content,
               const std::optional<std::string>& attachments) {
    ASSERT_TRUE(conn().run(
        "INSERT INTO acp_messages (id, thread_id, role, content, status, attachments_json, "
        "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'x')",
        id, thread_id, role, content, status, attachments));
  }
  // One text for four tables, in the order projects, threads, messages, stored files, so that an
  // unexpected change in any of them shows.
  std::string counts() {
    return value(
        "SELECT (SELECT count(*) FROM acp_projects) || '/' || (SELECT count(*) FROM acp_threads) "
        "|| '/' || (SELECT count(*) FROM acp_messages) || '/' || (SELECT count(*) FROM "
        "stored_files)");
  }
};

TEST_F(AcpProjectDeletionTest, FilesOthersUseAreKeptAndTheRestRemovedAfterTheCommit) {
  const std::string before = counts();
  // Two projects, three threads, three messages and four files: the parents and the "keep" message
  // count along with the rows of this fixture.
  EXPECT_EQ(before, "2/3/3/4");
  ASSERT_TRUE(delete_acp_project(conn(), "gone")) << counts();
  // One project, two threads, two messages and one file are gone, the file being the one nobody
  // else uses.
  EXPECT_EQ(counts(), "1/1/1/3");
  EXPECT_THAT(column("SELECT id FROM stored_files ORDER BY id"),
              ElementsAre("bad", "shared-acp", "shared-chat"));
  EXPECT_FALSE(fs::exists(root() / "images/own.png"));
  EXPECT_TRUE(fs::exists(root() / "images/shared-chat.png"));
  EXPECT_TRUE(fs::exists(root() / "images/shared-acp.png"));

  EXPECT_EQ(delete_acp_project(conn(), "gone").error(), CoreError::not_found("ACP project gone"));
  // A project without threads: only its row goes.
  const std::string empty = project("empty").id;
  ASSERT_TRUE(delete_acp_project(conn(), empty));
  // The empty project was added and deleted again, so the counts match those above.
  EXPECT_EQ(counts(), "1/1/1/3");
}

// Covers the three reasons to refuse: a running thread, a streaming reply on an idle thread, and
// attachments that cannot be read. The last is found during the deletion itself, so it also tests
// that no row is lost by then.
TEST_F(AcpProjectDeletionTest, RefusalsChangeNothing) {
  const struct {
    const char* setup;
    CoreError error;
  } cases[] = {
      {"UPDATE acp_threads SET runtime_status = 'running' WHERE id = 'g2'",
       CoreError::validation("Cannot delete an ACP project while one of its prompts is running")},
      {"INSERT INTO acp_messages (id, thread_id, role, content, status, created_at) VALUES "
       "('s', 'g1', 'assistant', '', 'streaming', 'x')",
       CoreError::validation("Cannot delete an ACP project while one of its prompts is running")},
      {"INSERT INTO acp_messages (id, thread_id, role, content, attachments_json, created_at) "
       "VALUES ('s', 'g1', 'user', '', '[1]', 'x')",
       CoreError::validation("Invalid ACP message s attachments JSON: invalid type: integer `1`, "
                             "expected struct Attachment")},
  };
  for (const auto& c : cases) {
    exec(c.setup);
    // Taken after the setup statement, as two of the cases add a message of their own.
    const std::string before = counts();
    EXPECT_EQ(delete_acp_project(conn(), "gone").error(), c.error) << c.setup;
    EXPECT_EQ(counts(), before) << c.setup;
    EXPECT_TRUE(fs::exists(root() / "images/own.png"));
    // Both resets run after every case, so that the next one meets its own obstacle and not the
    // one before.
    exec("DELETE FROM acp_messages WHERE id = 's'");
    exec("UPDATE acp_threads SET runtime_status = 'idle'");
  }
}

TEST_F(AcpProjectDeletionTest, CleanupFailuresAreReportedAfterTheCommit) {
  // A file that is already missing counts as removed, so repeating a cleanup is no error.
  EXPECT_TRUE(cleanup_backing_files(root(), {"images/none.png"}));  // already gone
  // A folder where the file should be cannot be removed as a file.
  fs::create_directories(root() / "files/dir.bin/inner");
  // The path that fails comes first, so the second file disappears only if the loop goes on after
  // a failure.
  auto failed = cleanup_backing_files(root(), {"files/dir.bin", "images/own.png"});
  ASSERT_FALSE(failed);
  // Compares the beginning alone, because the text after "IO error: " depends on the system.
  EXPECT_TRUE(failed.error().message().starts_with(
      "ACP database changes committed, but backing file cleanup failed: files/dir.bin: IO error: "))
      << failed.error().message();
  EXPECT_FALSE(fs::exists(root() / "images/own.png"));  // the others still processed
}

}  // namespace
}  // namespace tarsk::core
