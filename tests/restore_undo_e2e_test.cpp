// Restores through the real program and its restarts: a backup whose schema
// is not this build's is refused and the home stays as it was; the home a
// restore replaces is kept as a backup of its own, and restoring that gives
// the previous home back; a restore that fails at start-up is told to the
// interface and leaves no copy of its payload; a restore answers before the
// program restarts, and the restart ends the connections of the run it ends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <netinet/in.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "base/json/parse.hpp"
#include "core/pending_restore/staging.hpp"
#include "core/testing/backup_archives.hpp"
#include "platform/loopback_http.hpp"
#include "tests/e2e_support/invoke.hpp"
#include "tests/e2e_support/restore_program.hpp"
#include "tests/support/command.hpp"
#include "tests/support/files.hpp"
#include "tests/support/proxy_process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_paths.hpp"

namespace tarsk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using testing::DataSet;
using ::testing::HasSubstr;

const std::string kSchemaMismatch =
    "Validation error: Backup database schema does not match this version of Tarsk: ";

// A client's connection of its own to a port of this machine, left open
// between requests as an HTTP/1.1 client keeps it.
class KeptConnection {
 public:
  explicit KeptConnection(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~KeptConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return fd_ >= 0; }

  // Sends a GET and reads its whole answer; the status line, or "" when none
  // came.
  std::string get(const std::string& target, const std::string& key) {
    const std::string request = "GET " + target +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + key +
                                "\r\n\r\n";
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size()))
      return "";
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto head_end = got.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        std::string head = got.substr(0, head_end);
        for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const auto length = head.find("content-length:");
        const std::size_t body =
            length == std::string::npos ? 0 : std::stoul(head.substr(length + 15));
        if (got.size() >= head_end + 4 + body) return got.substr(0, got.find("\r\n"));
      }
      char block[4096];
      if (!readable(1s)) continue;
      const ssize_t n = ::recv(fd_, block, sizeof block, 0);
      if (n <= 0) return "";
      got.append(block, static_cast<std::size_t>(n));
    }
    return "";
  }

  // Whether the connection ends (the peer closes or resets it) within
  // `limit`, nothing arriving on it meanwhile.
  bool ends_within(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!readable(1s)) continue;
      char byte;
      const ssize_t n = ::recv(fd_, &byte, 1, 0);
      return n <= 0;
    }
    return false;
  }

 private:
  bool readable(std::chrono::milliseconds wait) {
    pollfd watched{fd_, POLLIN, 0};
    return ::poll(&watched, 1, static_cast<int>(wait.count())) > 0;
  }

  int fd_ = -1;
};

class RestoreUndoE2eTest : public testing::RestoreProgramTest {
 protected:
  // `tarsk invoke restore_backup` of the backup `id`: its answer (null when
  // it did not answer JSON, which fails the test).
  Json invoke_restore(const std::string& id) {
    const auto invoked = testing::invoke_program(
        home_.path(), "restore_backup " + testing::shell_quote(Json{{"backupId", id}}.dump()),
        home_.path() / "invoke.err");
    EXPECT_EQ(invoked.code, 0) << invoked.err;
    const auto answer = base::json::parse(invoked.out);
    EXPECT_TRUE(answer) << invoked.out;
    return answer ? Json(*answer) : Json();
  }

  // A copy of the program's database changed by `sql` (on a connection of
  // its own, without foreign keys).
  fs::path changed_copy(const std::string& name, const std::string& sql) {
    const fs::path copy = copy_of_database(name);
    auto conn = base::sqlite::Connection::open(copy);
    EXPECT_TRUE(conn);
    if (conn) {
      auto done = conn->execute(sql);
      EXPECT_TRUE(done) << done.error().message;
    }
    return copy;
  }
  // A bundle holding the database, as another program might write one.
  fs::path bundle_of(const fs::path& database) {
    const fs::path zip = database.string() + ".zip";
    core::testing::write_py_zip(
        zip, {{"tarsk.db", testing::read_file(database)}, {"metadata.json", "{}"}});
    return zip;
  }

  // Every row of every table of the program's database but its backup list,
  // table by table, each row as SQLite quotes its values (sorted).
  std::map<std::string, std::vector<std::string>> tables() {
    auto conn = testing::connect_program_data(data());
    std::map<std::string, std::vector<std::string>> out;
    for (const std::string& table : testing::query_column(
             conn,
             "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
             "AND name <> 'backup_manifests' AND sql NOT LIKE 'CREATE VIRTUAL%'")) {
      std::string select;
      for (const std::string& column :
           testing::query_column(conn, "SELECT name FROM pragma_table_info('" + table + "')"))
        select += (select.empty() ? "quote(\"" : " || '|' || quote(\"") + column + "\")";
      // The start-up scan for inline images marks how far it has read in
      // the settings: the start after a restore writes its own mark there.
      const std::string where = table == "settings" ? " WHERE key <> 'inline_media_scan_mark'" : "";
      auto rows =
          testing::query_column(conn, "SELECT " + select + " FROM \"" + table + "\"" + where);
      std::sort(rows.begin(), rows.end());
      out[table] = std::move(rows);
    }
    return out;
  }

  // Every file under the documents root, by relative path: its bytes, or
  // "-> target" for a link.
  std::map<std::string, std::string> documents_listing() {
    std::map<std::string, std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(documents())) {
      const std::string relative = entry.path().lexically_relative(documents()).string();
      if (entry.is_symlink())
        found[relative] = "-> " + fs::read_symlink(entry.path()).string();
      else if (entry.is_regular_file())
        found[relative] = testing::read_file(entry.path());
    }
    return found;
  }

  // Everything under the test's HOME becomes the user's (the data the test
  // writes with its own connection and files included).
  void give_home_to(uid_t user) {
    if (::geteuid() != 0) return;
    ASSERT_EQ(::lchown(home_.path().c_str(), user, user), 0);
    for (const auto& entry : fs::recursive_directory_iterator(home_.path()))
      ASSERT_EQ(::lchown(entry.path().c_str(), user, user), 0) << entry.path();
  }

  // The "restore-outcome" event of this run, replayed from its first event.
  std::optional<Json> announced_outcome() {
    auto events = platform::SseClient::open(info_.port, info_.token, 0);
    EXPECT_TRUE(events) << events.error();
    if (!events) return std::nullopt;
    auto frame = testing::next_named(**events, "restore-outcome");
    if (!frame) return std::nullopt;
    auto data = base::json::parse(frame->data);
    if (!data) return std::nullopt;
    return Json(*data);
  }

  // What the interface learns of a restore that failed at start-up, and what
  // the failure leaves: its report, no copy of its payload, no backup of a
  // home it did not replace, and the data as it was.
  void expect_failure_told(const std::string& error_part, const DataSet& kept) {
    const auto event = announced_outcome();
    ASSERT_TRUE(event) << run_->output();
    EXPECT_EQ((*event)["status"], "failed");
    EXPECT_THAT((*event)["error"].get<std::string>(), HasSubstr(error_part));
    EXPECT_EQ(ok("get_restore_outcome"), *event);
    const fs::path report = (*event)["reportPath"].get<std::string>();
    EXPECT_EQ(report.parent_path(), data());
    const auto written = base::json::parse(testing::read_file(report));
    ASSERT_TRUE(written);
    EXPECT_EQ((*written)["error"], (*event)["error"]);
    for (const auto& name : testing::names_in(data())) {
      EXPECT_FALSE(name.starts_with(".pending-restore.") || name == ".pending-restore") << name;
      EXPECT_EQ(name.find(".tarsk-restore-"), std::string::npos) << name;
    }
    EXPECT_TRUE(replaced_homes().empty());
    if (fs::exists(backups())) {
      for (const auto& name : testing::names_in(backups()))
        EXPECT_FALSE(name.starts_with("tarsk-backup-before-restore-")) << name;
    }
    EXPECT_EQ(current(), kept);

    // The outcome is kept for later starts.
    ASSERT_NO_FATAL_FAILURE(restart_by_hand());
    EXPECT_EQ(ok("get_restore_outcome"), *event);
    EXPECT_TRUE(fs::exists(report));
  }

  // Whether the event stream ends within `limit` (comments and events that
  // still come first are read past).
  static bool stream_ends(platform::SseClient& events, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      auto next = events.next(left);
      if (!next) return true;
      if (!*next) return false;
    }
  }
};

// A bundle without the messages table, one whose conversations lost their
// updated_at column, one with a trigger of its own and one with a view, each
// as a bundle and as a bare database, and one such bundle from a WebDAV
// server: every one is refused with the difference it has, nothing is
// staged, and the program starts again on the home as it was.
TEST_F(RestoreUndoE2eTest, SchemasThatAreNotThisBuildsAreRefusedAndTheHomeStays) {
  ASSERT_NO_FATAL_FAILURE(start());
  write_set(93, "kept image");
  const DataSet kept = current();
  EXPECT_EQ(ok("get_restore_outcome"), Json());
  const struct {
    std::string label;
    std::string sql;
    std::string difference;
  } cases[] = {
      {"no-messages", "DROP TABLE messages", "table messages is missing"},
      {"renamed-column", "ALTER TABLE conversations RENAME COLUMN updated_at TO touched_at",
       "table conversations has no column updated_at"},
      {"trigger",
       "CREATE TRIGGER refuse_messages BEFORE INSERT ON messages BEGIN SELECT RAISE(ABORT, "
       "'refused'); END",
       "trigger refuse_messages is not one of this version's"},
      {"view", "CREATE VIEW every_message AS SELECT * FROM messages",
       "view every_message is not one of this version's"},
  };
  for (const auto& c : cases) {
    for (const bool zipped : {false, true}) {
      SCOPED_TRACE(c.label + (zipped ? " bundle" : " database"));
      const fs::path database = changed_copy(c.label + (zipped ? "-z.db" : ".db"), c.sql);
      const std::string id =
          register_file(c.label + (zipped ? "-z" : ""), zipped ? bundle_of(database) : database);
      EXPECT_EQ(error("restore_backup", {{"backupId", id}}), kSchemaMismatch + c.difference);
      EXPECT_FALSE(staged_anything());
    }
  }
  // A WebDAV server hands over such a bundle: the same staging refuses it.
  ASSERT_FALSE(testing::rclone_program().empty()) << "rclone is not installed (scripts/setup)";
  testing::TempDir served;
  const std::string name = "tarsk-backup-20250301_000000.pc.zip";
  fs::create_directories(served / "backups");
  fs::copy_file(bundle_of(home_.path() / "trigger.db"), served / "backups" / name);
  auto rclone = testing::ProxyProcess::start_rclone_webdav(testing::rclone_program(),
                                                           {served.path(), "me", "pw", {}, {}});
  ASSERT_NE(rclone, nullptr);
  use_rclone_target(rclone->port());
  EXPECT_EQ(error("webdav_restore", {{"fileName", name}}),
            kSchemaMismatch + "trigger refuse_messages is not one of this version's");
  EXPECT_FALSE(staged_anything());
  ASSERT_NO_FATAL_FAILURE(restart_by_hand());
  EXPECT_EQ(current(), kept);
  EXPECT_EQ(ok("list_messages", {{"conversationId", "c1"}}).size(), 93u);
  EXPECT_EQ(ok("list_conversations").size(), 1u);
  EXPECT_EQ(values("SELECT count(*) FROM sqlite_master WHERE name IN ('refuse_messages', "
                   "'every_message')"),
            std::vector<std::string>{"0"});
  EXPECT_EQ(ok("get_restore_outcome"), Json());
}

// A good restore keeps the home it replaces as a backup, listed with the
// others; restoring that backup gives the previous home back, table by
// table.
TEST_F(RestoreUndoE2eTest, TheReplacedHomeIsKeptAndRestoringItUndoesTheRestore) {
  ASSERT_NO_FATAL_FAILURE(start());
  write_set(5, "first image");
  const DataSet first = current();
  const std::string first_id = ok("create_backup", {{"format", "sqlite"}})["id"];
  write_set(9, "second image");
  run_sql(
      "INSERT OR REPLACE INTO settings (key, value) VALUES ('undo_marker', '\"before\"'), "
      "('documents_root_override', 'null')");
  const DataSet previous = current();
  const auto previous_tables = tables();

  ASSERT_NO_FATAL_FAILURE(restore_through_restart("restore_backup", {{"backupId", first_id}}));
  EXPECT_EQ(current(), first);
  const auto kept = replaced_homes();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0]["version"], "sqlite");
  EXPECT_THAT(kept[0]["objectCountsJson"].get<std::string>(), HasSubstr("\"messages\":9"));
  const Json outcome = ok("get_restore_outcome");
  EXPECT_EQ(outcome["status"], "applied");
  EXPECT_EQ(outcome["beforeRestoreBackupId"], kept[0]["id"]);
  EXPECT_EQ(announced_outcome(), outcome);

  ASSERT_NO_FATAL_FAILURE(restore_through_restart("restore_backup", {{"backupId", kept[0]["id"]}}));
  EXPECT_EQ(current(), previous);
  const auto now = tables();
  for (const auto& [table, rows] : previous_tables) {
    SCOPED_TRACE(table);
    ASSERT_TRUE(now.contains(table));
    EXPECT_EQ(now.at(table), rows);
  }
  EXPECT_EQ(now.size(), previous_tables.size());
  // Both restores are one step away from being undone; such a backup goes
  // like any other, its file with its row.
  const auto both = replaced_homes();
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(ok("delete_backup", {{"backupId", both[0]["id"]}}), Json());
  EXPECT_FALSE(fs::exists(both[0]["filePath"].get<std::string>()));
  EXPECT_EQ(replaced_homes().size(), 1u);
}

// A WebDAV bundle made with the documents holds the user's own files of the
// documents root; the restore of it replaces their newer versions, and the
// backup it keeps of the replaced home holds them: restoring that backup
// gives the documents root back file for file, the file added after the
// backup and the user's link included, and the data as it was.
TEST_F(RestoreUndoE2eTest, UndoingARestoreOfTheDocumentsGivesBackEveryFileItReplaced) {
  testing::TempDir served;
  auto rclone = serve_webdav(served.path());
  ASSERT_NE(rclone, nullptr);
  ASSERT_NO_FATAL_FAILURE(start());
  use_rclone_target(rclone->port());
  write_set(4, "backed-up image");
  const std::map<std::string, std::string> mine = {
      {"notes/plan.md", "plan"}, {"todo.txt", "todo"}, {"images/mine.png", "mine"}};
  for (const auto& [path, bytes] : mine) testing::write_file(documents() / path, bytes + " 1");
  run_sql(
      "INSERT OR REPLACE INTO settings (key, value) VALUES ('webdav_include_documents', 'true')");
  const std::string file = ok("webdav_backup");

  // Newer versions of the three, one file more, and a link of the user's.
  write_set(6, "newer image");
  for (const auto& [path, bytes] : mine) testing::write_file(documents() / path, bytes + " 2");
  testing::write_file(documents() / "notes/later.md", "added after the backup");
  fs::create_symlink("plan.md", documents() / "notes/link.md");
  const auto previous_documents = documents_listing();
  const DataSet previous = current();

  ASSERT_NO_FATAL_FAILURE(
      restore_through_restart("webdav_restore", {{"fileName", file}}, "get_webdav_sync_status"));
  for (const auto& [path, bytes] : mine)
    EXPECT_EQ(testing::read_file(documents() / path), bytes + " 1") << path;
  EXPECT_EQ(testing::read_file(documents() / "notes/later.md"), "added after the backup");
  const auto kept = replaced_homes();
  ASSERT_EQ(kept.size(), 1u);

  ASSERT_NO_FATAL_FAILURE(restore_through_restart("restore_backup", {{"backupId", kept[0]["id"]}}));
  EXPECT_EQ(documents_listing(), previous_documents);
  EXPECT_EQ(current(), previous);
}

// A read-only images folder of the user's (0555, a file of their own in
// it), the program run by a user who is not root: the restore goes through
// in the start that applies it, the folder keeps its permissions and the
// user's file, and the backup of the replaced home is listed at once,
// nothing of the apply left behind.
TEST_F(RestoreUndoE2eTest, AReadOnlyImagesFolderOfAUserWithoutRoot) {
  constexpr uid_t kUser = 65534;
  if (::geteuid() == 0) {
    launcher_ = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    ASSERT_NO_FATAL_FAILURE(give_home_to(kUser));
  }
  ASSERT_NO_FATAL_FAILURE(start());
  write_set(3, "backed-up image");
  const DataSet backed_up = current();
  const std::string id = ok("create_backup", {{"format", "sqlite"}})["id"];
  write_set(5, "newer image");
  testing::write_file(images() / "mine.png", "the user's own");
  ASSERT_NO_FATAL_FAILURE(give_home_to(kUser));
  ASSERT_EQ(::chmod(images().c_str(), 0555), 0);
  struct Writable {
    fs::path folder;
    ~Writable() { ::chmod(folder.c_str(), 0755); }
  } writable{images()};

  ASSERT_NO_FATAL_FAILURE(restore_through_restart("restore_backup", {{"backupId", id}}));
  EXPECT_EQ(current(), backed_up);
  EXPECT_EQ(testing::read_file(images() / "mine.png"), "the user's own");
  EXPECT_EQ(fs::status(images()).permissions() & fs::perms::all, static_cast<fs::perms>(0555));
  EXPECT_EQ(replaced_homes().size(), 1u);
  for (const fs::path& folder : {data(), documents(), images()})
    for (const auto& name : testing::names_in(folder)) {
      EXPECT_EQ(name.find(".tarsk-restore-"), std::string::npos) << folder / name;
      EXPECT_FALSE(name.starts_with(".replaced-home-")) << name;
      EXPECT_FALSE(name.starts_with(".pending-restore")) << name;
    }
  EXPECT_EQ(ok("get_restore_outcome")["status"], "applied");
}

// A start-up apply that cannot write into the documents folder (read-only;
// a root test run gives up the right to write over permissions): the
// program runs on its data and tells how the restore ended.
TEST_F(RestoreUndoE2eTest, ARestoreThatFailsOnAReadOnlyDocumentsFolderIsTold) {
  if (::geteuid() == 0) launcher_ = {"/usr/bin/setpriv", "--bounding-set", "-dac_override", "--"};
  ASSERT_NO_FATAL_FAILURE(start());
  write_set(4, "backed-up image");
  const std::string id = ok("create_backup", {{"format", "sqlite"}})["id"];
  write_set(5, "kept image");
  const DataSet kept = current();
  // The documents root itself: the restore puts its images folder in place
  // whole, which takes writing into the folder that holds it.
  ASSERT_EQ(::chmod(documents().c_str(), 0555), 0);
  struct Writable {
    fs::path folder;
    ~Writable() { ::chmod(folder.c_str(), 0755); }
  } writable{documents()};

  std::thread restore = post_in_background("restore_backup", {{"backupId", id}});
  ASSERT_TRUE(await_restart(info_.token, "list_backups")) << run_->output();
  restore.join();
  ASSERT_TRUE(
      run_->wait_for("Pending restore failed safely; continuing with the previous database"))
      << run_->output();
  ASSERT_NO_FATAL_FAILURE(expect_failure_told("Permission denied", kept));
}

// A start-up apply that runs out of room for the copies it makes (a file
// size limit stands in for the full disk): the same.
// The restored files are linked into place, which takes no room, where the
// documents root is on the home folder's volume; on another volume (here a
// memory file system) they are copied, and a copy that runs out of room
// fails the restore.
TEST_F(RestoreUndoE2eTest, ARestoreThatFailsForWantOfRoomIsTold) {
  const auto other_volume = testing::temp_dir_on_another_volume();
  if (!other_volume) GTEST_SKIP() << "no other volume here";
  fs::create_directories(documents().parent_path().parent_path());
  fs::create_directory_symlink(other_volume->path(), documents().parent_path());
  ASSERT_NO_FATAL_FAILURE(start());
  std::string large(3 << 20, '\0');
  std::mt19937_64 random(7);
  for (char& c : large) c = static_cast<char>(random());
  write_set(4, large);
  const fs::path bundle =
      ok("create_backup", {{"format", "sqlite"}})["filePath"].get<std::string>();
  write_set(5, "kept image");
  run_sql("VACUUM");
  const DataSet kept = current();
  ASSERT_TRUE(run_->stop());
  auto staged = core::pending_restore::stage_pending_restore(bundle, data(), documents());
  ASSERT_TRUE(staged) << staged.error().display();

  // Writes past 2 MiB fail (and do not end the program).
  launcher_ = {"/bin/sh", "-c",
               "trap '' XFSZ; exec /usr/bin/prlimit --fsize=2097152 \"$0\" \"$@\""};
  ASSERT_NO_FATAL_FAILURE(start());
  ok("list_backups");  // set-up has ended
  ASSERT_TRUE(
      run_->wait_for("Pending restore failed safely; continuing with the previous database"))
      << run_->output();
  ASSERT_NO_FATAL_FAILURE(expect_failure_told("File too large", kept));
  // One error prefix, the outer one.
  const std::string told = ok("get_restore_outcome")["error"];
  for (const char* prefix : {"Gateway error: ", "IO error: ", "Validation error: "})
    EXPECT_EQ(told.find(prefix, 1), std::string::npos) << told;
}

// What earlier attempts left in the home folder goes at the next start, by
// the exact names they write; files of other names stay, and so does the
// report the kept outcome names.
TEST_F(RestoreUndoE2eTest, TheStartRemovesWhatEarlierAttemptsLeftAndNothingElse) {
  const std::string id = "0f8e2a1c-7b3d-4e5f-9a6b-1c2d3e4f5a6b";
  const std::string other = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
  fs::create_directories(data());
  testing::write_file(data() / (".pending-restore." + id + ".migrating") / "payload/tarsk.db", "x");
  testing::write_file(data() / (".pending-restore.failed-" + id) / "payload/tarsk.db", "x");
  testing::write_file(data() / (".pending-restore-error-" + id + ".json"), "{}");
  testing::write_file(data() / (".pending-restore-error-" + other + ".json"), "{}");
  const fs::path named = data() / (".pending-restore-error-" + other + ".json");
  testing::write_file(data() / "restore-outcome.json",
                      Json{{"status", "failed"},
                           {"restoreId", other},
                           {"finishedAt", "2026-03-01T10:00:00+00:00"},
                           {"error", "IO error: File too large (os error 27)"},
                           {"beforeRestoreBackupId", nullptr},
                           {"reportPath", named.string()}}
                          .dump());
  const std::vector<std::string> look_alikes = {
      ".pending-restore.notes.migrating", ".pending-restore.failed-mine",
      ".pending-restore-error-" + id.substr(0, 35) + ".json",
      ".pending-restore." + std::string(36, 'A') + ".migrating"};
  for (const auto& name : look_alikes) testing::write_file(data() / name, "the user's");

  ASSERT_NO_FATAL_FAILURE(start());
  ok("list_backups");  // set-up has ended
  std::vector<std::string> left;
  for (const auto& name : testing::names_in(data()))
    if (name.starts_with(".pending-restore")) left.push_back(name);
  std::vector<std::string> expected = look_alikes;
  expected.push_back(named.filename().string());
  std::sort(expected.begin(), expected.end());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, expected);
  EXPECT_EQ(ok("get_restore_outcome")["reportPath"], named.string());
}

// `tarsk invoke restore_backup` answers the staged restore and exits 0; the
// restart that follows ends the event stream and the gateway connection the
// ended run held (while the process goes on), and both reconnect to the new
// run: the gateway on the same port, which the old run no longer holds.
TEST_F(RestoreUndoE2eTest, ARestoreAnswersAndItsRestartEndsTheConnectionsOfTheEndedRun) {
  ASSERT_NO_FATAL_FAILURE(start());
  write_set(3, "image");
  run_sql("INSERT OR REPLACE INTO settings (key, value) VALUES ('gateway_port', '0')");
  const std::string key = ok("create_gateway_key", {{"name", "kept"}})["plain_key"];
  ASSERT_EQ(ok("start_gateway"), nullptr);
  const int port = ok("get_gateway_status")["port"];
  run_sql("INSERT OR REPLACE INTO settings (key, value) VALUES ('gateway_port', '" +
          std::to_string(port) + "')");
  const std::string id = ok("create_backup", {{"format", "sqlite"}})["id"];

  KeptConnection gateway(static_cast<std::uint16_t>(port));
  ASSERT_TRUE(gateway.connected());
  EXPECT_EQ(gateway.get("/v1/models", key), "HTTP/1.1 200 OK");
  auto events = platform::SseClient::open(info_.port, info_.token);
  ASSERT_TRUE(events) << events.error();
  ASSERT_TRUE((*events)->next(10s).value_or(std::nullopt));
  const std::string old_token = info_.token;

  const Json answer = invoke_restore(id);
  EXPECT_EQ(answer["restarting"], true);
  const std::string restore_id = answer["restoreId"];

  // The connections end; the process does not.
  EXPECT_TRUE(stream_ends(**events, 60s)) << "the event stream of the ended run is still open";
  EXPECT_TRUE(gateway.ends_within(60s)) << "the gateway connection of the ended run is still open";
  EXPECT_EQ(run_->wait_exit(0ms), std::nullopt);

  ASSERT_TRUE(await_restart(old_token, "list_backups")) << run_->output();
  ASSERT_TRUE(run_->wait_for("Pending restore applied before database startup"));
  const auto outcome = announced_outcome();
  ASSERT_TRUE(outcome);
  EXPECT_EQ((*outcome)["status"], "applied");
  EXPECT_EQ((*outcome)["restoreId"], restore_id);
  ASSERT_EQ(ok("start_gateway"), nullptr);
  EXPECT_EQ(ok("get_gateway_status")["port"], port);
  KeptConnection again(static_cast<std::uint16_t>(port));
  ASSERT_TRUE(again.connected());
  EXPECT_EQ(again.get("/v1/models", key), "HTTP/1.1 200 OK");
  EXPECT_EQ(run_->wait_exit(0ms), std::nullopt);
}

// The restore's answer says about how large the before-restore backup of
// the home it replaces will be, before the restart writes it: that backup,
// once listed, is of about that size.
TEST_F(RestoreUndoE2eTest, TheAnswerNamesTheSizeOfTheBeforeRestoreBackup) {
  ASSERT_NO_FATAL_FAILURE(start());
  write_set(4, std::string(300 * 1024, 'a'));
  const std::string id = ok("create_backup", {{"format", "sqlite"}})["id"];
  write_set(12, std::string(200 * 1024, 'b'));
  const std::string old_token = info_.token;
  const Json answer = invoke_restore(id);
  ASSERT_TRUE(answer["beforeRestoreBackupBytes"].is_number_unsigned()) << answer;
  const std::uint64_t told = answer["beforeRestoreBackupBytes"];
  ASSERT_TRUE(await_restart(old_token, "list_backups")) << run_->output();
  ASSERT_NO_FATAL_FAILURE(await_replaced_home());
  const auto kept = replaced_homes();
  ASSERT_EQ(kept.size(), 1u);
  const std::uint64_t written = kept[0]["fileSize"];
  EXPECT_GE(written, told / 2) << "told " << told;
  EXPECT_LE(written, told + told / 2 + 64 * 1024) << "told " << told;
  EXPECT_GT(told, 200u * 1024) << "the stored file it replaces";
}

}  // namespace
}  // namespace tarsk
