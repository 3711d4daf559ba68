/*
 * Runs the workspace commands by name with JSON arguments and compares their answers, error texts,
 * database rows and folders on disk. The base fixture points HOME and the documents root into the
 * test database's own directory and writes an agents file, so the commands work on real files and
 * real SQL. States that are awkward to reach through commands, such as a stale streaming reply,
 * are written with SQL, and failures are provoked by triggers or by a file that blocks a path. Two
 * derived fixtures add the process-wide agent runtime and real git repositories. The order of
 * steps inside a test matters, since sort positions and counts build on the rows made earlier.
 */
#include "app/commands/acp/acp_workspace_commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <latch>
#include <thread>

#include "acp-client/runtime/launch_options.hpp"
#include "acp-client/runtime/prompt_turn.hpp"
#include "acp-client/testing/agent_harness.hpp"
#include "app/testing/command_fixture.hpp"
#include "core/storage_paths.hpp"
#include "core/testing/media_sources.hpp"
#include "tests/support/files.hpp"
#include "tests/support/scoped_env.hpp"

namespace tarsk::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::Eq;
using ::testing::HasSubstr;
using testing::ScopedEnv;
using testing::write_file;

// Common ground of the tests: one enabled agent `on`, one disabled agent `off`, and helpers that
// go through the commands themselves instead of inserting projects and threads behind their back.
class AcpWorkspaceCommandsTest : public command_testing::CommandTest {
 protected:
  // The base set-up runs first, and a fatal failure in it ends this one, because the paths below
  // hang off `db_`. HOME is redirected before a command runs, since the agents file and the
  // workspace root are both found beneath it.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(CommandTest::SetUp());
    home_.emplace("HOME", home().string());
    fs::create_directories(home() / ".tarsk/acp");
    // `off` differs from `on` by its `enabled` flag, so a refusal of `off` comes from that flag
    // and not from an unknown id; the unknown case is tested with `ghost`.
    write_file(home() / ".tarsk/acp/agents.toml",
               "[[agents]]\nid = \"on\"\nname = \"On\"\nenabled = true\ncommand = \"x\"\n"
               "[[agents]]\nid = \"off\"\nname = \"Off\"\nenabled = false\ncommand = \"x\"\n");
    core::set_documents_root_override(docs());
    fs::create_directories(docs() / "images");
    add_commands(acp_workspace_commands());
  }
  // The override is global to the process. Left in place, it would point later tests at this
  // test's directory.
  void TearDown() override { core::set_documents_root_override(std::nullopt); }

  fs::path home() const { return db_.dir().path() / "home"; }
  fs::path docs() const { return db_.dir().path() / "docs"; }
  // Creates the directory as well as naming it, because `acp_create_project` refuses a root path
  // that is not a directory. A repeated call with the same name gives the same path, which lets a
  // test create a project and later name its folder again.
  fs::path folder(const std::string& name) const {
    fs::create_directories(db_.dir().path() / name);
    return db_.dir().path() / name;
  }
  std::string project(const std::string& name) {
    return ok("acp_create_project", {{"name", name}, {"rootPath", folder(name).string()}})["id"];
  }
  // Without a title the argument is sent as an explicit JSON null, which the command takes like a
  // missing one and answers with "New conversation".
  Json thread(const std::string& project_id, const Json& title = nullptr) {
    return ok("acp_create_thread",
              {{"projectId", project_id}, {"agentId", "on"}, {"title", title}});
  }
  // Keeps the order of the listing, so callers can check sorting. The listing also stamps the
  // project's `last_opened_at` and `updated_at`, so calling this is not a pure read.
  std::vector<std::string> titles(const std::string& project_id) {
    std::vector<std::string> out;
    for (const auto& t : ok("acp_list_threads", {{"projectId", project_id}}))
      out.push_back(t["title"]);
    return out;
  }
  // The count comes back as text, hence comparisons with "0", and pairs such as "2/1" built by
  // joining two counts. The table name goes into the SQL as it stands.
  std::string count(const std::string& table) { return db_.value("SELECT count(*) FROM " + table); }

  // Filled in `SetUp` and kept until the fixture object is destroyed, so HOME is still redirected
  // while `TearDown` runs.
  std::optional<ScopedEnv> home_;
};

TEST_F(AcpWorkspaceCommandsTest, ProjectsAreCreatedUpdatedAndReordered) {
  const std::string file = (folder("f") / "plain.txt").string();
  write_file(file, "x");
  EXPECT_EQ(error("acp_create_project", {{"name", "n"}, {"rootPath", file}}),
            "path is not a directory: " + file);
  // The folder is tested before the look-up.
  EXPECT_EQ(error("acp_update_project", {{"projectId", "none"}, {"rootPath", file}}),
            "path is not a directory: " + file);
  // With no `rootPath` there is no folder to test, so the look-up is reached and reports the
  // missing project.
  EXPECT_EQ(error("acp_update_project", {{"projectId", "none"}}), "project not found");

  const std::string a = project("a");
  const std::string b = project("b");
  const std::string c = project("c");
  Json updated = ok("acp_update_project", {{"projectId", a}, {"name", "  renamed  "}});
  EXPECT_EQ(updated["name"], "renamed");
  // A blank name and a null path both mean "leave unchanged"; neither is an error and neither
  // clears the stored value.
  updated = ok("acp_update_project", {{"projectId", a}, {"name", "   "}, {"rootPath", nullptr}});
  EXPECT_EQ(updated["name"], "renamed");
  EXPECT_EQ(updated["kind"], "project");

  // The missing id uses up position 1.
  EXPECT_EQ(ok("acp_reorder_projects", {{"projectIds", {c, "missing", a}}}), Json());
  std::vector<std::string> order;
  for (const auto& p : ok("acp_list_projects")) {
    order.push_back(p["name"].get<std::string>() + ":" +
                    std::to_string(p["sort_order"].get<int>()));
  }
  // The list given was c, missing, renamed, so c gets 0 and renamed gets 2. b was not in the list
  // and keeps the 1 it got as the second project created.
  EXPECT_THAT(order, ElementsAre("c:0", "b:1", "renamed:2"));
  (void)b;
}

TEST_F(AcpWorkspaceCommandsTest, TheRecentDraftIsMadeOnceAndClaimedByItsFirstThread) {
  const Json draft = ok("acp_ensure_recent_draft");
  EXPECT_EQ(draft["kind"], "recent_draft");
  EXPECT_EQ(draft["name"], "New conversation");
  const fs::path path = draft["root_path"].get<std::string>();
  EXPECT_EQ(path.parent_path(), home() / ".tarsk/workspace");
  ASSERT_TRUE(fs::is_directory(path));
  // Removes the still empty folder behind the command's back. The next call must find the same
  // draft row and make its folder anew at the same path, not start a second draft.
  fs::remove(path);
  EXPECT_EQ(ok("acp_ensure_recent_draft")["id"], draft["id"]);
  EXPECT_TRUE(fs::is_directory(path));

  // The refused agent must leave the draft unclaimed; the creation right after this one still
  // succeeds on the same project.
  EXPECT_EQ(error("acp_create_thread", {{"projectId", draft["id"]}, {"agentId", "off"}}),
            "agent `off` is not enabled");
  const Json claimed = thread(draft["id"], "  my task ");
  EXPECT_EQ(claimed["title"], "  my task ");
  // New threads go in front: the first in a project gets -1, the next -2, and so on downwards.
  EXPECT_EQ(claimed["sort_order"], -1);
  EXPECT_TRUE(claimed["acp_session_id"].is_null());
  const Json projects = ok("acp_list_projects");
  EXPECT_EQ(projects[0]["kind"], "recent");
  // Claiming turns the draft into a `recent` project and gives it the thread's title, outer spaces
  // included.
  EXPECT_EQ(projects[0]["name"], "  my task ");
  // A claimed Recent project holds a single thread. Ordinary projects take several, as the later
  // tests rely on.
  EXPECT_EQ(error("acp_create_thread", {{"projectId", draft["id"]}, {"agentId", "on"}}),
            "ACP project `" + draft["id"].get<std::string>() + "` cannot accept another thread");

  // The claimed draft is passed over: a new one is made beside it.
  const Json next = ok("acp_ensure_recent_draft");
  EXPECT_NE(next["id"], draft["id"]);
  // Projects count upwards, unlike threads: the claimed draft holds 0, so the new one gets 1.
  EXPECT_EQ(next["sort_order"], 1);
}

TEST_F(AcpWorkspaceCommandsTest, RecentThreadsComeWithTheirOwnProject) {
  // The agent is checked before anything is made, so both refusals leave no project row and not
  // even the workspace root.
  EXPECT_EQ(error("acp_create_recent_thread", {{"agentId", "off"}}), "agent `off` is not enabled");
  EXPECT_EQ(error("acp_create_recent_thread", {{"agentId", "ghost"}}),
            "agent `ghost` is not enabled");
  EXPECT_EQ(count("acp_projects"), "0");
  EXPECT_FALSE(fs::exists(home() / ".tarsk/workspace"));

  // A title of nothing but spaces counts as none, and the default then names both the thread and
  // its project. A title with other text keeps its spaces.
  const Json made = ok("acp_create_recent_thread", {{"agentId", "on"}, {"title", "   "}});
  EXPECT_EQ(made["project"]["kind"], "recent");
  EXPECT_EQ(made["project"]["name"], "New conversation");
  EXPECT_EQ(made["thread"]["title"], "New conversation");
  EXPECT_EQ(made["thread"]["project_id"], made["project"]["id"]);
  const fs::path path = made["project"]["root_path"].get<std::string>();
  EXPECT_TRUE(fs::is_directory(path));

  // Its last thread deleted, the Recent project goes; its folder stays.
  write_file(path / "work.txt", "kept");
  EXPECT_EQ(ok("acp_delete_thread", {{"threadId", made["thread"]["id"]}}), Json());
  EXPECT_EQ(count("acp_projects"), "0");
  EXPECT_TRUE(fs::exists(path / "work.txt"));
}

TEST_F(AcpWorkspaceCommandsTest, AWorkspaceFolderThatCannotBeMadeTakesItsProjectAlong) {
  // A file where the workspace root should be.
  write_file(home() / ".tarsk/workspace", "occupied");
  // The path exists but is a plain file, so making a folder beneath it fails with ENOTDIR, which
  // is number 20.
  const std::string failed = "failed to create ACP workspace: Not a directory (os error 20)";
  // Named outside the loop because `std::pair` deduces its types from its arguments, and a bare
  // braced object would give it nothing to deduce from.
  const Json recent = {{"agentId", "on"}};
  for (const auto& [command, args] : {std::pair{"acp_ensure_recent_draft", Json::object()},
                                      std::pair{"acp_create_recent_thread", recent}}) {
    EXPECT_EQ(error(command, args), failed) << command;
    // The project row is stored before its folder is made, so the failure has to remove it again.
    // "0/0" shows that neither a project nor a thread is left.
    EXPECT_EQ(count("acp_projects") + "/" + count("acp_threads"), "0/0") << command;

    // The undo itself fails: the row is left, without a folder.
    db_.exec(
        "CREATE TRIGGER keep_projects BEFORE DELETE ON acp_projects "
        "BEGIN SELECT RAISE(ABORT, 'projects are kept'); END");
    // Both errors are reported, the original one first, so the cause is not hidden by the failed
    // undo.
    EXPECT_EQ(error(command, args), failed + "; rollback failed: Database error: projects are kept")
        << command;
    EXPECT_EQ(count("acp_projects") + "/" + count("acp_threads"), "1/0") << command;
    // The trigger has to go before the rows, or it would abort this delete too. The second command
    // then starts from an empty table.
    db_.exec("DROP TRIGGER keep_projects; DELETE FROM acp_projects");
  }
}

TEST_F(AcpWorkspaceCommandsTest, ARecentThreadThatCannotBeStoredTakesItsProjectAndFolderAlong) {
  const fs::path root = home() / ".tarsk/workspace";
  // Refuses the insert of the thread, the last step, at a point where the project row and its
  // folder already exist and must both be undone.
  db_.exec(
      "CREATE TRIGGER refuse_threads BEFORE INSERT ON acp_threads "
      "BEGIN SELECT RAISE(ABORT, 'threads are refused'); END");
  EXPECT_EQ(error("acp_create_recent_thread", {{"agentId", "on"}}),
            "Database error: threads are refused");
  EXPECT_EQ(count("acp_projects"), "0");
  // The shared workspace root stays after the undo; it is the project's own folder inside it that
  // is removed.
  ASSERT_TRUE(fs::is_directory(root));
  EXPECT_TRUE(fs::is_empty(root));  // the project's own folder went

  // The project cannot be deleted again: project and folder are left.
  db_.exec(
      "CREATE TRIGGER keep_projects BEFORE DELETE ON acp_projects "
      "BEGIN SELECT RAISE(ABORT, 'projects are kept'); END");
  EXPECT_EQ(error("acp_create_recent_thread", {{"agentId", "on"}}),
            "Database error: threads are refused; failed to roll back ACP Recent project: "
            "Database error: projects are kept");
  EXPECT_EQ(count("acp_projects"), "1");
  // The row that could not be deleted still names its folder, so the folder must still be there:
  // removing it would leave a project without its root.
  EXPECT_TRUE(fs::is_directory(db_.value("SELECT root_path FROM acp_projects")));
}

TEST_F(AcpWorkspaceCommandsTest, ThreadsAreTitledListedPinnedAndReordered) {
  const std::string p = project("p");
  EXPECT_EQ(thread(p)["title"], "New conversation");
  // An empty title is accepted and gets the default. As the second thread of the project it takes
  // position -2.
  EXPECT_EQ(thread(p, "")["sort_order"], -2);
  const Json third = thread(p, " spaced ");
  EXPECT_EQ(third["title"], " spaced ");
  EXPECT_EQ(error("acp_create_thread", {{"projectId", "none"}, {"agentId", "on"}}),
            "project not found");

  // Marks both stamps with a value no clock gives, so that a later change can be told apart from a
  // row left alone.
  db_.exec("UPDATE acp_projects SET last_opened_at = 'old', updated_at = 'old'");
  // Listing an unknown project gives an empty array, whereas creating a thread in it is an error.
  EXPECT_EQ(ok("acp_list_threads", {{"projectId", "none"}}), Json::array());
  EXPECT_THAT(titles(p), ElementsAre(" spaced ", "New conversation", "New conversation"));
  // Two comparisons joined as text: the first 1 says both stamps are equal, the second that they
  // moved on from 'old'. Opening the list therefore counts as opening the project.
  EXPECT_EQ(
      db_.value("SELECT (last_opened_at = updated_at) || (updated_at <> 'old') FROM acp_projects"),
      "11");

  const std::string id = third["id"];
  // Renaming trims the title, while creation keeps it as typed.
  EXPECT_EQ(ok("acp_rename_thread", {{"threadId", id}, {"title", "  new  "}})["title"], "new");
  // With the stamp replaced by 'kept', the next rename, to a blank title, shows that it writes
  // nothing at all, not even a new `updated_at`.
  db_.exec("UPDATE acp_threads SET updated_at = 'kept' WHERE id = '" + id + "'");
  EXPECT_EQ(ok("acp_rename_thread", {{"threadId", id}, {"title", " "}})["updated_at"], "kept");
  EXPECT_EQ(error("acp_rename_thread", {{"threadId", "none"}, {"title", "x"}}), "thread not found");

  // A value other than 0 or 1 still counts as pinned, so the toggle must give 0. From there it
  // goes to 1 and back to 0, and the thread stands at -3, in front of the other two at -1 and -2.
  db_.exec("UPDATE acp_threads SET is_pinned = 2 WHERE id = '" + id + "'");
  const Json unpinned = ok("acp_toggle_thread_pin", {{"threadId", id}});
  EXPECT_EQ(unpinned["is_pinned"], 0);
  EXPECT_EQ(ok("acp_toggle_thread_pin", {{"threadId", id}})["is_pinned"], 1);
  EXPECT_EQ(ok("acp_toggle_thread_pin", {{"threadId", id}})["sort_order"], -3);

  // Other projects' threads are skipped but use up their position.
  const std::string q = project("q");
  const std::string other = thread(q, "other")["id"];
  const Json all = ok("acp_list_all_threads");
  // Three threads of p and one of q.
  ASSERT_EQ(all.size(), 4u);
  std::vector<std::string> ids;
  for (const auto& t : ok("acp_list_threads", {{"projectId", p}})) ids.push_back(t["id"]);
  ok("acp_reorder_threads", {{"projectId", p}, {"threadIds", {ids[2], other, ids[0], ids[1]}}});
  // The foreign thread keeps the -1 it got as the first thread of q, although it was named in p's
  // list.
  EXPECT_EQ(db_.value("SELECT sort_order FROM acp_threads WHERE id = '" + other + "'"), "-1");
  // Traced through the list: ids[2] takes 0, the foreign id uses up 1, ids[0] takes 2 and ids[1]
  // takes 3.
  EXPECT_THAT(db_.column("SELECT sort_order FROM acp_threads WHERE project_id = '" + p +
                         "' ORDER BY sort_order"),
              ElementsAre("0", "2", "3"));
}

TEST_F(AcpWorkspaceCommandsTest, CopiesShareFilesUntilTheLastUserGoes) {
  ASSERT_TRUE(core::media_testing::insert_media_parents(db_.conn()));  // chat c1
  // Two stored files with different users: `own` is attached to ACP messages alone, while `chat`
  // is also named by an ordinary chat message and so must outlive every ACP thread here.
  for (const char* id : {"own", "chat"}) {
    ASSERT_TRUE(core::media_testing::insert_stored_file_row(db_.conn(), id,
                                                            std::string("images/") + id + ".png"));
    write_file(docs() / "images" / (std::string(id) + ".png"), "bytes");
  }
  ASSERT_TRUE(core::media_testing::insert_message(db_.conn(), "m", "tarsk-media://stored/chat"));
  const std::string p = project("p");
  const std::string source = thread(p, "src")["id"];
  // A user message with an attachment and a reply that is still streaming. Both have the same
  // `created_at`, so the order checked below cannot come from the time alone.
  db_.exec(
      "INSERT INTO acp_messages (id, thread_id, role, content, status, attachments_json, "
      "created_at) VALUES ('u', '" +
      source +
      "', 'user', 'tarsk-media://stored/chat', 'done', "
      "'[{\"id\":\"own\",\"file_type\":\"image/png\",\"file_name\":\"a.png\","
      "\"file_path\":\"images/own.png\",\"file_size\":5}]', '2026-01-01 00:00:00'), "
      "('a', '" +
      source + "', 'assistant', 'partial', 'streaming', NULL, '2026-01-01 00:00:00')");
  // Gives the source a mode, a session and a pin, to show which of them a copy takes over: the
  // mode stays, the session and the pin do not.
  db_.exec("UPDATE acp_threads SET mode_id = 'plan', acp_session_id = 's', is_pinned = 1");

  const Json copy = ok("acp_duplicate_thread", {{"threadId", source}});
  EXPECT_EQ(copy["title"], "src (copy)");
  EXPECT_TRUE(copy["acp_session_id"].is_null());
  EXPECT_EQ(copy["mode_id"], "plan");
  EXPECT_EQ(copy["is_pinned"], 0);
  EXPECT_EQ(copy["sort_order"], -1);
  // An empty suffix is respected and gives the bare title; a missing one gives " (copy)". The
  // project now holds the source and two copies.
  EXPECT_EQ(ok("acp_duplicate_thread", {{"threadId", source}, {"titleSuffix", ""}})["title"],
            "src");
  EXPECT_EQ(error("acp_duplicate_thread", {{"threadId", "none"}}), "thread not found");

  // The copy has no session: its stale reply is finished when it is listed.
  const Json messages = ok("acp_list_messages", {{"threadId", copy["id"]}});
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0]["role"], "user");
  EXPECT_EQ(messages[0]["created_at"], "2026-01-01 00:00:00");
  EXPECT_EQ(messages[0]["attachments"][0]["id"], "own");
  // The listing describes the file but does not carry its contents.
  EXPECT_FALSE(messages[0]["attachments"][0].contains("data"));
  EXPECT_EQ(messages[1]["status"], "error");
  // The text received so far is kept and the error is added below it.
  EXPECT_EQ(messages[1]["content"], "partial\n\nError: The previous Agent turn was interrupted");
  // The repair is stored, so a second listing returns the same messages and does not append the
  // error again.
  EXPECT_EQ(ok("acp_list_messages", {{"threadId", copy["id"]}}), messages);
  EXPECT_EQ(db_.value("SELECT runtime_status FROM acp_threads WHERE id = '" +
                      copy["id"].get<std::string>() + "'"),
            "error");

  // The source still streams: deleting it is refused.
  EXPECT_EQ(error("acp_delete_thread", {{"threadId", source}}),
            "Validation error: Cannot delete an ACP thread while its prompt is running");
  // Ends the reply of the source and of any copy at once. The second copy was never listed, so
  // nothing has finished its reply, and a streaming reply blocks deletion.
  db_.exec("UPDATE acp_messages SET status = 'done'");
  ASSERT_EQ(ok("acp_delete_thread", {{"threadId", source}}), Json());
  EXPECT_TRUE(fs::exists(docs() / "images/own.png"));  // the copies use it
  EXPECT_EQ(error("acp_delete_thread", {{"threadId", source}}), "Not found: ACP thread " + source);
  for (const auto& t : ok("acp_list_threads", {{"projectId", p}})) {
    ASSERT_EQ(ok("acp_delete_thread", {{"threadId", t["id"]}}), Json());
  }
  // The file goes with the last thread that uses it, not with the thread it was first attached to.
  EXPECT_FALSE(fs::exists(docs() / "images/own.png"));
  EXPECT_TRUE(fs::exists(docs() / "images/chat.png"));  // the chat message uses it
  EXPECT_EQ(count("acp_projects"), "2");  // an ordinary project stays (and p1 of the fixture)

  // One bad attachment fails the whole listing.
  db_.exec(
      "INSERT INTO acp_messages (id, thread_id, role, content, attachments_json, created_at) "
      "VALUES ('bad', 't1', 'user', '', '[{\"id\":\"\",\"file_type\":\"x\",\"file_name\":\"x\","
      "\"file_path\":\"images/x.png\",\"file_size\":1}]', 'x')");
  EXPECT_EQ(error("acp_list_messages", {{"threadId", "t1"}}),
            "Validation error: ACP message bad attachment has no stored file id");
  EXPECT_EQ(error("acp_delete_project", {{"projectId", "nope"}}), "Not found: ACP project nope");
}

TEST_F(AcpWorkspaceCommandsTest, ListingsAreAnsweredByteForByte) {
  // Compares raw answer bodies, not parsed JSON, so that key order, nulls and escapes are fixed as
  // well. The rows are written with SQL because their ids and times must be known in advance.
  const std::string p = project("p");
  // Text that needs escaping, text that is not UTF-8, nulls, an attachment.
  db_.exec(
      "INSERT INTO acp_threads (id, project_id, agent_id, title, acp_session_id, "
      "runtime_status, mode_id, is_pinned, sort_order, created_at, updated_at) VALUES "
      "('ta', '" +
      p +
      "', 'on', '标题 \"q\"' || char(10, 1), NULL, 'idle', NULL, 1, 0, 'c', 'u'), "
      "('tb', '" +
      p + "', 'on', CAST(X'41FF42' AS TEXT), 's1', 'running', 'plan', 0, -3, 'c', 'u2')");
  db_.exec(
      "INSERT INTO acp_messages (id, thread_id, role, content, status, attachments_json, "
      "meta_json, created_at) VALUES "
      "('m1', 'ta', 'user', 'a\\b', NULL, '[{\"id\":\"f\",\"file_type\":\"image/png\","
      "\"file_name\":\"é.png\",\"file_path\":\"images/f.png\",\"file_size\":7}]', NULL, 'c'), "
      "('m2', 'ta', 'assistant', '', 'done', '[]', '{\"duration_ms\":12}', 'c')");
  // The pinned `ta` comes first although `tb` has the lower position, -3. The invalid byte FF in
  // `tb` becomes U+FFFD, written as EF BF BD. Those bytes need an ordinary literal of their own: a
  // raw one would not read the escapes, and a B following directly would be taken as a further hex
  // digit.
  EXPECT_EQ(
      call("acp_list_all_threads", Json::object()).body,
      R"([{"id":"ta","project_id":")" + p +
          R"(","agent_id":"on","title":"标题 \"q\"\n\u0001",)"
          R"("acp_session_id":null,"runtime_status":"idle","mode_id":null,"is_pinned":1,"sort_order":0,)"
          R"("created_at":"c","updated_at":"u"},{"id":"tb","project_id":")" +
          p +
          R"(","agent_id":"on",)"
          R"("title":"A)"
          "\xEF\xBF\xBD"
          R"(B","acp_session_id":"s1","runtime_status":"running","mode_id":"plan",)"
          R"("is_pinned":0,"sort_order":-3,"created_at":"c","updated_at":"u2"}])");
  // A NULL status stays null, while `[]` for the attachments becomes an empty array. `meta_json`
  // is passed on as a string with its quotes escaped, not as a nested object.
  EXPECT_EQ(call("acp_list_messages", {{"threadId", "ta"}}).body,
            R"([{"id":"m1","thread_id":"ta","role":"user","content":"a\\b","status":null,)"
            R"("attachments":[{"id":"f","file_type":"image/png","file_name":"é.png",)"
            R"("file_path":"images/f.png","file_size":7}],"meta_json":null,"created_at":"c"},)"
            R"({"id":"m2","thread_id":"ta","role":"assistant","content":"","status":"done",)"
            R"("attachments":[],"meta_json":"{\"duration_ms\":12}","created_at":"c"}])");
}

TEST_F(AcpWorkspaceCommandsTest, StoringTheSessionOnTheThread) {
  const std::string p = project("p");
  const std::string id = thread(p)["id"];
  // Lets the query below show that storing the session also renews the stamp.
  db_.exec("UPDATE acp_threads SET updated_at = 'old'");
  acp::SessionStateSnapshot state;
  state.session_id = "sess-1";
  // No modes: the fallback is stored.
  ASSERT_TRUE(store_thread_session_state(db_.conn(), id, state, std::string("plan")));
  EXPECT_EQ(db_.value("SELECT acp_session_id || '|' || mode_id || '|' || (updated_at <> 'old') "
                      "FROM acp_threads"),
            "sess-1|plan|1");
  // The session's own mode comes first; without either the mode is cleared.
  state.modes = acp::SessionModeState{"code", {}, std::nullopt};
  // The expected mode is taken from the helper instead of being spelled out. `value_or` and
  // `ifnull` use the same word for "none", so the two sides can be compared as text.
  const auto persisted = acp::persisted_config_mode(state);
  ASSERT_TRUE(store_thread_session_state(db_.conn(), id, state, std::string("plan")));
  EXPECT_EQ(db_.value("SELECT ifnull(mode_id, 'null') FROM acp_threads"),
            persisted.value_or("null"));
  state.modes.reset();
  ASSERT_TRUE(store_thread_session_state(db_.conn(), id, state, std::nullopt));
  EXPECT_EQ(db_.value("SELECT ifnull(mode_id, 'null') FROM acp_threads"), "null");

  // An update that finds no thread is reported as an error, not passed over in silence.
  EXPECT_EQ(store_thread_session_state(db_.conn(), "gone", state, std::nullopt).error(),
            "ACP thread `gone` was deleted while its session was being prepared");
}

// Commands racing each other, and deletions racing a prompt turn of the
// scripted SDK agent on the process-wide runtime.
class AcpWorkspaceRaceTest : public AcpWorkspaceCommandsTest {
 protected:
  // The runtime outlives a single test, so it is reset on both sides: here against leftovers of an
  // earlier test, and in `TearDown` before the base class gives up its overrides.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(AcpWorkspaceCommandsTest::SetUp());
    acp::reset_acp_runtime_for_testing();
  }
  void TearDown() override {
    acp::reset_acp_runtime_for_testing();
    AcpWorkspaceCommandsTest::TearDown();
  }
};

TEST_F(AcpWorkspaceRaceTest, DraftsEnsuredAtOnceAreOneDraft) {
  constexpr int kCalls = 8;
  // Holds each caller until all eight have arrived, so that the calls overlap as far as possible.
  // Without it the first could finish before the last has started.
  std::latch start(kCalls);
  // Sized before the threads start; each one writes its own element, so no lock is needed, and the
  // elements are read after the joins.
  std::vector<std::string> ids(kCalls);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCalls; ++i) {
    callers.emplace_back([&, i] {
      start.arrive_and_wait();
      ids[i] = ok("acp_ensure_recent_draft").value("id", std::string());
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_THAT(ids, Each(Eq(ids[0])));
  EXPECT_EQ(count("acp_projects"), "1");
  // Counts the folders as well as the rows: a caller that lost the race must not leave a stray
  // folder behind.
  const auto folders =
      std::distance(fs::directory_iterator(home() / ".tarsk/workspace"), fs::directory_iterator());
  EXPECT_EQ(folders, 1);
}

TEST_F(AcpWorkspaceRaceTest, NothingIsDeletedWhileAPromptRuns) {
  if (!acp::testing::acp_sdk_folder())
    GTEST_SKIP() << "the ACP SDK test peer is not installed (scripts/setup)";
  const std::string p = project("p");
  const std::string id = thread(p)["id"];
  // A second, idle thread. It shows in the counts that a refused project deletion does not remove
  // part of the project.
  thread(p, "other");
  auto runtime = acp::acp_runtime();
  acp::ConfiguredAgent agent = acp::testing::sdk_agent("runtime");
  // Makes the scripted agent keep the turn open, so that the deletions below meet a running prompt
  // until the test cancels it.
  agent.args.push_back("prompt=hold");
  auto [session_events, unused] = base::sync::fifo<acp::RuntimeEvent>();
  // The session is opened under the thread's id, which is how the delete commands come upon it.
  auto opened = acp::ensure_live_session(*runtime, id, agent, folder("p"), {}, false, std::nullopt,
                                         session_events);
  ASSERT_TRUE(opened) << opened.error().text;
  auto handle = acp::require_live_process(*runtime, id);
  ASSERT_TRUE(handle);

  // A turn queued as the prompt command queues it, and its rows.
  auto [events, received] = base::sync::fifo<acp::RuntimeEvent>();
  auto [reply, result] = base::sync::oneshot<acp::TurnResult>();
  acp::schema::TextContent hi;
  hi.text = "hi";
  // `fetch_add` returns the old value, so one is added to get this turn's own number: a counter at
  // 0 gives turn 1. The cancel below must name the same number.
  const std::uint64_t turn = handle->binding()->started_turns->fetch_add(1) + 1;
  // Set before the request is queued, so there is no moment at which a queued turn looks idle.
  handle->route().set_prompt(acp::PromptState::Starting);
  ASSERT_TRUE(handle->binding()->prompt_tx.send(
      acp::PromptTurnRequest{{std::move(hi)}, std::nullopt, events, turn, std::move(reply)}));
  // This turn bypasses the prompt command, so the rows that mark it as running are written by
  // hand.
  db_.exec("UPDATE acp_threads SET runtime_status = 'running' WHERE id = '" + id + "'");
  db_.exec(
      "INSERT INTO acp_messages (id, thread_id, role, content, status, created_at) VALUES "
      "('reply', '" +
      id + "', 'assistant', '', 'streaming', 'x')");
  bool sent = false;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // Reads events in slices of 100 ms, for up to 30 s, until the prompt is on its way. Other events
  // are dropped. Deleting earlier could meet a session that is not yet busy.
  while (!sent && std::chrono::steady_clock::now() < deadline) {
    auto event = received.recv(base::sync::Wait::within(100ms));
    auto* status = event ? std::get_if<acp::events::StatusMessage>(&*event) : nullptr;
    sent = status && status->text == "tarsk:sending-prompt";
  }
  ASSERT_TRUE(sent);

  // The session refuses to close: nothing is deleted.
  const std::string refused = "failed to close ACP thread `" + id +
                              "`: cannot close an ACP session while a prompt is running";
  EXPECT_EQ(error("acp_delete_thread", {{"threadId", id}}), refused);
  EXPECT_EQ(error("acp_delete_project", {{"projectId", p}}), refused);
  // The refusal must leave the session usable as well as the rows: the turn is still running on
  // it.
  EXPECT_TRUE(acp::has_logical_session(*runtime, id));
  EXPECT_EQ(count("acp_threads") + "/" + count("acp_messages"), "2/1");

  // The turn ends (cancelled as the cancel command does it, under the
  // dispatch lock); its rows are not stored yet, so the check inside the
  // transaction refuses.
  {
    // Held until the block ends, so the state, the cancel signal and the notification go out as
    // one step. It is released before the wait for the result.
    auto dispatch = handle->binding()->prompt_gate->lock();
    handle->route().set_prompt(acp::PromptState::Cancelling);
    (void)handle->binding()->cancel_tx.send(turn);
    auto connection = acp::require_connection(*handle);
    ASSERT_TRUE(connection);
    Json params = Json::object();
    // The agent knows the session by the id it gave itself, not by the thread's id.
    params["sessionId"] = opened->session_id;
    ASSERT_TRUE(connection->notify("session/cancel", params));
  }
  auto ended = result.recv(base::sync::Wait::within(60s));
  // Two layers: the outer value says whether a result arrived in time, the inner one whether the
  // turn gave a result or an error.
  ASSERT_TRUE(ended && *ended) << (ended ? (*ended).error() : "no result");
  EXPECT_EQ((*ended)->stop_reason, "cancelled");
  // The session no longer objects, but the thread row still says 'running' and the reply
  // 'streaming', so the refusal now has another text, from the check on the rows.
  EXPECT_EQ(error("acp_delete_thread", {{"threadId", id}}),
            "Validation error: Cannot delete an ACP thread while its prompt is running");
  EXPECT_EQ(error("acp_delete_project", {{"projectId", p}}),
            "Validation error: Cannot delete an ACP project while one of its prompts is running");
  // An idle thread is not enough. The streaming reply alone still blocks the deletion.
  db_.exec("UPDATE acp_threads SET runtime_status = 'idle'");
  EXPECT_EQ(error("acp_delete_thread", {{"threadId", id}}),
            "Validation error: Cannot delete an ACP thread while its prompt is running");
  EXPECT_EQ(count("acp_threads") + "/" + count("acp_messages"), "2/1");

  db_.exec("UPDATE acp_messages SET status = 'done'");
  // With no running turn and no streaming reply, the project goes together with both threads and
  // the message.
  EXPECT_EQ(ok("acp_delete_project", {{"projectId", p}}), Json());
  EXPECT_EQ(count("acp_threads") + "/" + count("acp_messages"), "0/0");
}

// Real repositories made by git.
class AcpGitCommandsTest : public AcpWorkspaceCommandsTest {
 protected:
  // Name and email are passed on each call because HOME points into the test directory, so the
  // user's own git settings are not read. The arguments go through a shell, with the folder in
  // single quotes. A failed assertion leaves this helper only; the calling test goes on.
  static void git(const fs::path& dir, const std::string& args) {
    const std::string command = "git -C '" + dir.string() +
                                "' -c user.name=t -c user.email=t@example.invalid " + args +
                                " >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
  fs::path repo() {
    const fs::path dir = folder("repo");
    // The first branch is named outright, so the result does not depend on git's configured
    // default.
    git(dir, "init -q -b main");
    write_file(dir / "a.txt", "one");
    git(dir, "add a.txt");
    git(dir, "commit -q -m one");
    // The mixed case shows the order of the list: Zed comes before alpha, as capitals sort first
    // by byte value.
    git(dir, "branch Zed");
    git(dir, "branch alpha");
    return dir;
  }
  Json info(const std::string& id) { return ok("acp_git_info", {{"projectId", id}}); }
};

TEST_F(AcpGitCommandsTest, BranchesAndTheirSwitch) {
  const fs::path dir = repo();
  const std::string id = project("repo");
  EXPECT_EQ(info(id).dump(),
            R"({"branch":"main","branches":["Zed","alpha","main"],"isRepo":true})");

  // The name is not trimmed into a match: " main" is refused although `main` exists. A leading
  // dash is refused because git could read it as an option. `ghost` passes these checks and fails
  // when git looks for the local branch.
  for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
           {"", "branch name is empty"},
           {"  ", "branch name is empty"},
           {" main", "branch name must match a local branch exactly"},
           {"-f", "branch name must not start with '-'"},
           {"ghost",
            "local branch `ghost` is not available: git show-ref --verify --quiet "
            "refs/heads/ghost failed"},
       }) {
    EXPECT_EQ(error("acp_git_checkout", {{"projectId", id}, {"branch", name}}), text) << name;
  }
  EXPECT_EQ(error("acp_git_checkout", {{"projectId", "none"}, {"branch", "x"}}),
            "project not found");
  EXPECT_EQ(error("acp_git_info", {{"projectId", "none"}}), "project not found");

  // The answer describes the repository after the switch, so the caller needs no second request.
  EXPECT_EQ(ok("acp_git_checkout", {{"projectId", id}, {"branch", "alpha"}})["branch"], "alpha");

  // Local changes that the switch would overwrite: git's own refusal.
  write_file(dir / "a.txt", "two");
  // Commits on alpha, so that a.txt now differs between alpha and main. With the uncommitted
  // "three" on top, switching would lose work, and git refuses.
  git(dir, "commit -q -am two");
  write_file(dir / "a.txt", "three");
  const std::string refused = error("acp_git_checkout", {{"projectId", id}, {"branch", "main"}});
  // Looks for the file name alone, since the rest of the message is git's own wording.
  EXPECT_THAT(refused, HasSubstr("a.txt"));
  EXPECT_NE(refused.back(), '\n');  // trimmed
  EXPECT_EQ(info(id)["branch"], "alpha");

  // Detached HEAD: no branch, the list still there.
  git(dir, "checkout -q -f --detach main");
  EXPECT_EQ(info(id).dump(), R"({"branch":null,"branches":["Zed","alpha","main"],"isRepo":true})");
}

TEST_F(AcpGitCommandsTest, NoRepositoryOrNoGitIsNotAnError) {
  const std::string outside = project("outside");
  const std::string none = R"({"branch":null,"branches":[],"isRepo":false})";
  // The temporary folder may sit inside a repository of its own; point git
  // at a ceiling so it stops looking above the project.
  ScopedEnv ceiling("GIT_CEILING_DIRECTORIES", db_.dir().path().string());
  EXPECT_EQ(info(outside).dump(), none);
  // The path is changed in the table because the create and update commands would refuse a folder
  // that does not exist.
  db_.exec("UPDATE acp_projects SET root_path = '/no/such/folder'");
  EXPECT_EQ(info(outside).dump(), none);

  // The repository has to be made before PATH is replaced, as the helper itself runs git.
  repo();
  const std::string in_repo = project("repo");
  ScopedEnv no_git("PATH", folder("empty-bin").string());
  // Without git the information falls back to "no repository", while the checkout, which was asked
  // to change something, reports the failure.
  EXPECT_EQ(info(in_repo).dump(), none);
  EXPECT_THAT(error("acp_git_checkout", {{"projectId", in_repo}, {"branch", "main"}}),
              HasSubstr("local branch `main` is not available: git failed: "));
}

}  // namespace
}  // namespace tarsk::app
