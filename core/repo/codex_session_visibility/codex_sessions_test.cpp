/*
 * Exercises the status report, the repair with its backup and undo, and the SQLite helper layer
 * against a throwaway Codex home. Before each fixture test, a small home is seeded whose rollout
 * files, threads table and saved workspace roots disagree with the configured provider in known
 * ways. The tests then call the real functions and compare JSON, file bytes, modification times
 * and rows with values worked out from that seed. Database checks go through the sqlite3 command
 * line tool, so they do not depend on the code under test. The last test needs no Codex home, only
 * a temporary directory.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/sqlite/connection.hpp"
#include "core/repo/codex_session_visibility/repair.hpp"
#include "core/repo/codex_session_visibility/session_scan.hpp"
#include "core/repo/codex_session_visibility/state_db.hpp"
#include "core/testing/coding_cli_home.hpp"
#include "tests/support/command.hpp"
#include "tests/support/files.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::core::codex {
namespace {

namespace fs = std::filesystem;
using testing::CodingCliHome;

// The trailing slash of cwd matters: the scan is expected to report "c:/Work/App" without it.
const std::string kS1Meta =
    R"({"timestamp":"2026-01-02T10:00:00Z","type":"session_meta","payload":{"id":"s1","cwd":"c:/Work/App/","model_provider":"openai","cli_version":"0.40.0"}})";
// Only the second line counts as a user event; the assistant message before it must not.
const std::string kS1Rest =
    "{\"type\":\"response_item\",\"payload\":{\"type\":\"message\",\"role\":\"assistant\"}}\n"
    "{\"type\":\"response_item\",\"payload\":{\"type\":\"message\",\"role\":\"user\",\"content\":[]"
    "}}\n";
// This first line names neither a provider nor a cwd, so the session is reported under "(missing)"
// and yields no cwd for the threads table. The encrypted_content on the last line is what triggers
// the warning.
const std::string kS3 =
    "{\"type\":\"session_meta\",\"payload\":{\"id\":\"s3\"}}\n"
    "{\"type\":\"event_msg\",\"payload\":{\"type\":\"user_message\",\"message\":\"x\"}}\n"
    "{\"type\":\"response_item\",\"payload\":{\"encrypted_content\":\"abc\"}}\n";
const std::string kS1File = ".codex/sessions/2026/01/02/rollout-2026-01-02T10-00-00-s1.jsonl";
const std::string kS3File = ".codex/archived_sessions/rollout-2026-01-01T09-00-00-s3.jsonl";
// Nanoseconds since the epoch, with a fraction that is not zero: 1'700'000'000 s and 123'456'789
// ns. A restore that kept only whole seconds would fail the comparisons.
constexpr std::int64_t kOldTime = 1'700'000'000'123'456'789;
const std::string kState = R"({"electron-saved-workspace-roots":["c:/work/app"],"keep":true})";

// A failed ASSERT in a helper leaves only the helper, not the calling test, so later checks may
// fail as a consequence.
void sqlite(const fs::path& db, const std::string& sql) {
  const auto run =
      ::tarsk::testing::run_command("sqlite3 " + ::tarsk::testing::shell_quote(db.string()) + " " +
                                    ::tarsk::testing::shell_quote(sql));
  ASSERT_EQ(run.exit_code, 0) << run.output;
}

// Strips every trailing newline, so expected strings are written without the one sqlite3 prints
// after the last row. The exit code is not checked here; the comparison in the caller has to show
// a failed query.
std::string query(const fs::path& db, const std::string& sql) {
  auto out = ::tarsk::testing::run_command("sqlite3 " + ::tarsk::testing::shell_quote(db.string()) +
                                           " " + ::tarsk::testing::shell_quote(sql))
                 .output;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// UTIME_OMIT leaves the access time alone. The other entry splits the value into whole seconds and
// the remaining nanoseconds.
void set_modified_time(const fs::path& path, std::int64_t nanos) {
  timespec times[2] = {{0, UTIME_OMIT}, {nanos / 1'000'000'000, nanos % 1'000'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Seeds three real sessions. s1 has the wrong provider, s2 already matches the target, and s3 is
// archived without a provider. Counts in the tests follow from this seed, so adding a file or row
// here changes them.
class CodexSessionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.write(".codex/config.toml", "# gateway\nmodel_provider = \"any\"\n");
    // The first line ends in CRLF and the rest in LF, which shows whether a rewrite keeps the line
    // break it found.
    home_.write(kS1File, kS1Meta + "\r\n" + kS1Rest);
    home_.write(".codex/sessions/2026/01/02/rollout-2026-01-02T11-00-00-s2.jsonl",
                "{\"type\":\"session_meta\",\"payload\":{\"id\":\"s2\",\"cwd\":\"D:\\\\Other\","
                "\"model_provider\":\"any\"}}\n"
                "{\"type\":\"response_item\",\"payload\":{\"type\":\"reasoning\",\"encrypted_"
                "content\":\"z\"}}\n");
    home_.write(kS3File, kS3);
    // Not rollout files: another name, a capital R, a file reached through a link.
    home_.write(".codex/sessions/rollout-x.json", "{}");
    home_.write(".codex/sessions/Rollout-x.jsonl", "{}");
    home_.write(".codex/elsewhere/rollout-linked.jsonl",
                "{\"type\":\"session_meta\",\"payload\":{}}\n");
    // If the scan followed this link, the linked file would raise the session total from 3 to 4.
    fs::create_directory_symlink(home_ / ".codex/elsewhere", home_ / ".codex/sessions/linked");
    // By provider s1, s3 and s4 are wrong, as NULL and '' both count as missing. The event flag is
    // wrong for s1 and s3, and cwd for s1 (NULL) and s2 ('x'). s4 has no rollout file, so only its
    // provider can be repaired.
    sqlite(db(),
           "CREATE TABLE threads (id TEXT PRIMARY KEY, model_provider TEXT, has_user_event "
           "INTEGER, cwd TEXT);"
           "INSERT INTO threads VALUES ('s1', 'openai', 0, NULL), ('s2', 'any', 1, 'x'),"
           " ('s3', NULL, 0, ''), ('s4', '', 0, NULL);");
    home_.write(".codex/.codex-global-state.json", kState);
    // Must come after the file is written, since writing sets a new modification time.
    set_modified_time(home_ / kS1File, kOldTime);
  }
  fs::path codex() const { return home_ / ".codex"; }
  fs::path db() const { return home_ / ".codex/state_5.sqlite"; }

  CodingCliHome home_;
};

TEST_F(CodexSessionsTest, StatusReportsEveryDisagreement) {
  const auto status = codex_session_visibility_status();
  ASSERT_TRUE(status) << status.error().display();
  // The home path is pasted into the JSON text as it stands, so it must not contain characters
  // that JSON would need escaped. s2 also holds encrypted content, yet the warning counts 1 file,
  // because s2 already has the target provider.
  const Json expected = Json::parse(R"json({
    "targetProvider": "any", "codexHome": ")json" +
                                    codex().string() + R"json(",
    "totalSessionFiles": 3, "mismatchedSessionFiles": 2, "sqlitePresent": true,
    "sqliteRows": 4, "sqliteMismatchedRows": 3, "sqliteUserEventRowsNeedingRepair": 2,
    "sqliteCwdRowsNeedingRepair": 2, "workspaceRootsNeedingUpdate": 1,
    "statusRows": [
      {"scope": "archived_sessions", "provider": "(missing)", "count": 1, "mismatchedCount": 1, "status": "needs_repair"},
      {"scope": "sessions", "provider": "any", "count": 1, "mismatchedCount": 0, "status": "ok"},
      {"scope": "sessions", "provider": "openai", "count": 1, "mismatchedCount": 1, "status": "needs_repair"},
      {"scope": "state_5.sqlite", "provider": "(missing)", "count": 2, "mismatchedCount": 2, "status": "needs_repair"},
      {"scope": "state_5.sqlite", "provider": "any", "count": 1, "mismatchedCount": 0, "status": "ok"},
      {"scope": "state_5.sqlite", "provider": "openai", "count": 1, "mismatchedCount": 1, "status": "needs_repair"},
      {"scope": ".codex-global-state.json", "provider": null, "count": 1, "mismatchedCount": 1, "status": "needs_repair"}],
    "encryptedContentWarning": "1 rollout file(s) contain encrypted_content from provider(s) (missing). Visibility metadata can be synchronized to any, but continuing or compacting those histories may fail with invalid_encrypted_content."
  })json");
  EXPECT_EQ(status->to_json(), expected);

  // s2 needs no rewrite, which leaves s1 and s3, with the live session ahead of the archived one.
  const auto scan = *scan_codex_session_files(codex(), "any");
  ASSERT_EQ(scan.rewrites.size(), 2u);
  EXPECT_EQ(scan.rewrites[0].relative_path, fs::path(kS1File).lexically_relative(".codex"));
  EXPECT_EQ(scan.rewrites[0].line_break, "\r\n");
  EXPECT_EQ(scan.rewrites[0].modified_time, kOldTime);
  // A missing provider is added at the end of the payload; the keys already there keep their
  // order.
  EXPECT_EQ(scan.rewrites[1].rewritten_first_line,
            R"({"type":"session_meta","payload":{"id":"s3","model_provider":"any"}})");
  // s2 holds only a reasoning item, so it is absent here. s1 qualifies through a message with the
  // user role, s3 through a user_message event.
  EXPECT_EQ(scan.user_event_ids, (std::set<std::string>{"s1", "s3"}));
  EXPECT_EQ(scan.session_cwds,
            (std::map<std::string, std::string>{{"s1", "c:/Work/App"}, {"s2", "D:\\Other"}}));
}

TEST_F(CodexSessionsTest, RepairWithBackupThenNothingLeft) {
  const auto repair = repair_codex_session_visibility(true);
  ASSERT_TRUE(repair) << repair.error().display();
  const Json answer = repair->to_json();
  ASSERT_TRUE(answer["backupDir"].is_string());
  const fs::path backup = answer["backupDir"].get<std::string>();
  // Compares the dumped text, so the order of the keys is checked too. The 7 updated rows are 3
  // provider, 2 event flag and 2 cwd updates on a table of only four rows, because one row can
  // count several times.
  EXPECT_EQ(
      answer.dump(),
      R"({"targetProvider":"any","changedSessionFiles":2,"skippedLockedSessionFiles":0,)"
      R"("sqliteRowsUpdated":7,"sqliteProviderRowsUpdated":3,"sqliteUserEventRowsUpdated":2,)"
      R"("sqliteCwdRowsUpdated":2,"sqlitePresent":true,"updatedWorkspaceRoots":1,"backupDir":)" +
          Json(backup.string()).dump() + R"(,"encryptedContentWarning":)" +
          answer["encryptedContentWarning"].dump() + "}");

  // The expected line differs from the seed in the provider value alone. The 8 is the length of
  // "openai" with its two quotes.
  std::string s1 = kS1Meta;
  s1.replace(s1.find("\"openai\""), 8, "\"any\"");
  EXPECT_EQ(home_.read(kS1File), s1 + "\r\n" + kS1Rest);
  EXPECT_EQ(file_modified_time(home_ / kS1File), kOldTime);
  EXPECT_EQ(home_.read(kS3File).substr(0, home_.read(kS3File).find('\n')),
            R"({"type":"session_meta","payload":{"id":"s3","model_provider":"any"}})");
  // s3 keeps its empty cwd because its session names none, and s4 keeps flag 0 and a NULL cwd,
  // printed as '-'.
  EXPECT_EQ(query(db(),
                  "SELECT id || ':' || model_provider || ':' || has_user_event || ':' || "
                  "COALESCE(cwd, '-') FROM threads ORDER BY id"),
            "s1:any:1:c:/Work/App\ns2:any:1:D:\\Other\ns3:any:1:\ns4:any:0:-");

  // The backup holds what was changed, as it was.
  EXPECT_EQ(backup.parent_path(), codex() / "backups_state/tarsk-session-visibility");
  // substr(7) drops the leading ".codex/", since the backup keeps paths relative to the Codex
  // home.
  EXPECT_EQ(::tarsk::testing::read_file(backup / kS1File.substr(7)), kS1Meta + "\r\n" + kS1Rest);
  EXPECT_EQ(::tarsk::testing::read_file(backup / kS3File.substr(7)), kS3);
  EXPECT_EQ(::tarsk::testing::read_file(backup / ".codex-global-state.json"), kState);
  EXPECT_EQ(query(backup / "state_5.sqlite", "SELECT model_provider FROM threads WHERE id = 's1'"),
            "openai");
  // The home had no such file when the backup was made, and a missing source is skipped without an
  // error.
  EXPECT_FALSE(fs::exists(backup / ".codex-global-state.json.bak"));
  const Json metadata = Json::parse(::tarsk::testing::read_file(backup / "metadata.json"));
  EXPECT_EQ(metadata["version"], 1);
  EXPECT_EQ(metadata["namespace"], "tarsk-session-visibility");
  EXPECT_EQ(metadata["changedSessionFiles"], 2);
  const std::string created = metadata["createdAt"];
  EXPECT_TRUE(created.ends_with("+00:00")) << created;
  // Picks the digits of the date out of the timestamp, so "2026-01-02T..." gives "20260102", and
  // compares them with the start of the folder name. Both come from the same clock reading, so
  // midnight cannot split them.
  EXPECT_EQ(created.substr(0, 4) + created.substr(5, 2) + created.substr(8, 2),
            backup.filename().string().substr(0, 8));

  // A second look at the same home must find nothing left to repair.
  const Json after = codex_session_visibility_status()->to_json();
  EXPECT_EQ(after["mismatchedSessionFiles"], 0);
  EXPECT_EQ(after["sqliteMismatchedRows"], 0);
  EXPECT_EQ(after["sqliteUserEventRowsNeedingRepair"], 0);
  EXPECT_EQ(after["sqliteCwdRowsNeedingRepair"], 0);
  EXPECT_EQ(after["workspaceRootsNeedingUpdate"], 0);
}

TEST_F(CodexSessionsTest, ALockedDatabaseStopsTheRepairBeforeAnyChange) {
  auto holder = base::sqlite::Connection::open(db());
  ASSERT_TRUE(holder);
  // Takes SQLite's write lock on a second connection, so the repair's own BEGIN IMMEDIATE is
  // refused.
  ASSERT_TRUE(holder->execute("BEGIN IMMEDIATE"));
  EXPECT_EQ(repair_codex_session_visibility(true).error().display(),
            "Gateway error: state_5.sqlite: database is locked");
  ASSERT_TRUE(holder->execute("ROLLBACK"));
  EXPECT_EQ(home_.read(kS1File), kS1Meta + "\r\n" + kS1Rest);
  // The lock is probed before the backup is made, so not even the backup folder may exist.
  EXPECT_FALSE(fs::exists(codex() / "backups_state"));
}

TEST_F(CodexSessionsTest, ARepairFailingMidwayIsUndone) {
  // A directory where the global state backup file belongs makes that step fail. By then the
  // thread rows are updated in the open transaction and both rollout files are rewritten, so the
  // undo has real work to do.
  fs::create_directory(codex() / ".codex-global-state.json.bak");
  EXPECT_EQ(repair_codex_session_visibility(false).error().display(),
            "IO error: Is a directory (os error 21)");
  EXPECT_EQ(home_.read(kS1File), kS1Meta + "\r\n" + kS1Rest);
  EXPECT_EQ(file_modified_time(home_ / kS1File), kOldTime);
  EXPECT_EQ(home_.read(kS3File), kS3);
  // The original values of s1 to s4; the text ends in a comma because the provider of s4 is an
  // empty string.
  EXPECT_EQ(query(db(), "SELECT group_concat(COALESCE(model_provider, 'null'), ',') FROM threads"),
            "openai,any,null,");
  EXPECT_EQ(home_.read(".codex/.codex-global-state.json"), kState);
  EXPECT_TRUE(fs::is_directory(codex() / ".codex-global-state.json.bak"));
  EXPECT_FALSE(fs::exists(codex() / "backups_state"));
}

TEST_F(CodexSessionsTest, WithoutDatabaseOrChangesSinceTheScan) {
  // Without the database the repair skips the transaction but still rewrites the rollout files and
  // the workspace roots.
  fs::remove(db());
  const auto repair = repair_codex_session_visibility(false);
  ASSERT_TRUE(repair) << repair.error().display();
  EXPECT_EQ(repair->to_json()["sqlitePresent"], false);
  EXPECT_EQ(repair->to_json()["sqliteRowsUpdated"], 0);
  EXPECT_EQ(repair->to_json()["backupDir"], nullptr);
  EXPECT_EQ(repair->to_json()["updatedWorkspaceRoots"], 1);

  // A first line that changed after the scan is left as it is.
  const auto scan = *scan_codex_session_files(codex(), "other");
  // After the repair above all three sessions name "any", so a scan for "other" lists three
  // rewrites. Changing s3 now leaves two that may be applied.
  home_.write(kS3File, "{\"type\":\"session_meta\",\"payload\":{\"id\":\"s3\",\"new\":1}}\n");
  std::vector<CodexSessionRewrite> changed;
  ASSERT_TRUE(rewrite_session_files(scan.rewrites, changed));
  EXPECT_EQ(changed.size(), scan.rewrites.size() - 1);
  EXPECT_EQ(home_.read(kS3File),
            "{\"type\":\"session_meta\",\"payload\":{\"id\":\"s3\",\"new\":1}}\n");
  restore_session_files(changed);
  // Including the line break and the first bytes of the next line shows that the restore joined
  // the old first line to the rest at the right offset.
  EXPECT_TRUE(home_.read(kS1File).starts_with(scan.rewrites[0].scanned_first_line + "\r\n" +
                                              kS1Rest.substr(0, 10)));
}

TEST_F(CodexSessionsTest, HomeProviderAndFirstLines) {
  {
    ::tarsk::testing::ScopedEnv empty("CODEX_HOME", "");
    EXPECT_EQ(codex_session_visibility_status().error().display(),
              "Not found: Codex home not found: ");
  }
  // A blank, non-string or absent provider falls back to "openai", while a value with other
  // characters keeps its surrounding spaces.
  const struct {
    const char* toml;
    const char* target;
  } providers[] = {{"model_provider = \"  \"\n", "openai"},
                   {"model_provider = \" x \"\n", " x "},
                   {"model_provider = 1\n", "openai"},
                   {"", "openai"}};
  for (const auto& p : providers) {
    home_.write(".codex/config.toml", p.toml);
    EXPECT_EQ(*read_codex_target_provider(codex()), p.target) << p.toml;
  }
  fs::remove(codex() / "config.toml");
  EXPECT_EQ(*read_codex_target_provider(codex()), "openai");
  // Broken TOML is an error, unlike a missing file, which gives the default. rfind with position 0
  // tests for a prefix, so the parser's own wording stays open.
  home_.write(".codex/config.toml", "model_provider = ");
  EXPECT_EQ(read_codex_target_provider(codex()).error().display().rfind(
                "Gateway error: Failed to parse Codex config.toml: ", 0),
            0u);

  // The offset counts bytes in the file, not in the decoded line. For "\xff\n" the line becomes
  // the three bytes of U+FFFD, yet the rest starts at 2. Without a line break the offset is the
  // file size.
  const struct {
    std::string bytes;
    std::string line;
    std::string line_break;
    std::size_t rest;
  } lines[] = {{"a\r\nb", "a", "\r\n", 3},
               {"a\nb", "a", "\n", 2},
               {"ab", "ab", "", 2},
               {"\xff\n", "\xEF\xBF\xBD", "\n", 2},
               {"", "", "", 0}};
  for (const auto& l : lines) {
    home_.write("first", l.bytes);
    const auto first = *read_rollout_first_line(home_ / "first");
    EXPECT_EQ(first.line, l.line);
    EXPECT_EQ(first.line_break, l.line_break);
    EXPECT_EQ(first.rest_offset, l.rest);
  }
  // The wrapper key may be "msg" as well as "payload", and the outer type may be absent. Input
  // that is not an object gives false, not an error.
  EXPECT_TRUE(is_user_message_line(R"({"msg":{"type":"message","role":"user"}})"));
  EXPECT_FALSE(is_user_message_line(R"({"payload":{"type":"message","role":"assistant"}})"));
  EXPECT_FALSE(is_user_message_line(R"({"type":"event_msg","payload":{"type":"agent_message"}})"));
  EXPECT_FALSE(is_user_message_line("[1]"));

  // A blank first line: the scan skips it, the status walk fails on it.
  home_.write(".codex/config.toml", "model_provider = \"any\"\n");
  home_.write(".codex/sessions/rollout-blank.jsonl", "\n{}\n");
  EXPECT_TRUE(scan_codex_session_files(codex(), "any").has_value());
  EXPECT_EQ(codex_session_visibility_status().error().display().rfind(
                "Gateway error: Failed to process Codex JSON metadata: ", 0),
            0u)
      << codex_session_visibility_status().error().display();
  // Invalid UTF-8 after the first line fails the scan, whereas in a first line read by
  // read_rollout_first_line it is replaced.
  home_.write(".codex/sessions/rollout-blank.jsonl",
              "{\"type\":\"session_meta\",\"payload\":{\"id\":\"b\"}}\n\xff\n");
  EXPECT_EQ(scan_codex_session_files(codex(), "any").error().display(),
            "IO error: stream did not contain valid UTF-8");
}

TEST(CodexStateDbTest, Layer) {
  ::tarsk::testing::TempDir dir;
  const fs::path file = dir / "state_5.sqlite";
  // The explicit length keeps the embedded NUL in the string; a plain literal would end at "a".
  EXPECT_EQ(open_state_db(std::string("a\0b", 3)).error().display(),
            "Gateway error: Invalid state_5.sqlite path");
  EXPECT_EQ(open_state_db(file).error().display(),
            "Gateway error: Failed to open state_5.sqlite: unable to open database file");
  // Opening must not create a database, or a failed open would leave an empty one behind.
  EXPECT_FALSE(fs::exists(file));
  sqlite(file, "CREATE TABLE other (x);");
  auto db = *open_state_db(file);
  // A database without a threads table gives an empty column set, not an error.
  EXPECT_EQ(*state_db_columns(db), std::set<std::string>{});
  // A negative result is clamped to 0, and a query without a row also counts as 0. Parameters are
  // bound as text, which SQLite turns into a number for the sum: "41" + 1 gives 42.
  EXPECT_EQ(*state_db_query_count(db, "SELECT -3", {}), 0u);
  EXPECT_EQ(*state_db_query_count(db, "SELECT 1 WHERE 0", {}), 0u);
  EXPECT_EQ(*state_db_query_count(db, "SELECT ?1 + 1", {"41"}), 42u);
  EXPECT_EQ(state_db_query_count(db, "SELECT 1", {std::string("a\0", 2)}).error().display(),
            "Gateway error: Invalid SQLite bind value");
  // Eight characters and a NUL make nine bytes; SQL with an embedded NUL is refused, as are such
  // paths and bind values.
  EXPECT_EQ(state_db_execute(db, std::string("SELECT 1\0", 9), {}).error().display(),
            "Gateway error: Invalid SQL");
  EXPECT_EQ(state_db_query_count(db, "SELECT * FROM threads", {}).error().display(),
            "Gateway error: Failed to prepare state_5.sqlite statement: no such table: threads");
  EXPECT_EQ(state_db_execute(db, "SELECT 1", {"x"}).error().display(),
            "Gateway error: Failed to bind state_5.sqlite parameter: column index out of range");
  // The result is the number of rows changed, here one for each of the two VALUES groups.
  EXPECT_EQ(*state_db_execute(db, "INSERT INTO other VALUES (?), (?)", {"a", "b"}), 2u);
  EXPECT_EQ(state_db_exec(db, "NOT SQL").error().display(),
            "Gateway error: state_5.sqlite: near \"NOT\": syntax error");
}

}  // namespace
}  // namespace tarsk::core::codex
