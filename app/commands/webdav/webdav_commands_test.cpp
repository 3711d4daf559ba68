/*
 * Runs the WebDAV commands through the command fixture's `ok`, `error` and `call`, then checks the
 * answer, the database and what reached the server. Tests about remote files use a real rclone
 * server over a folder on disk; those about request order, odd answers or stalls script a
 * FakeHttpServer and read its request log. The server starts first, because the saved target needs
 * its port; then the target is saved and a command run. Home, documents and served folders share
 * one temporary directory, reached through overrides that are set before a test and cleared after
 * it.
 */
#include "app/commands/webdav/webdav_commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/commands/backup/backup_restore.hpp"
#include "app/commands/webdav/webdav_backup_run.hpp"
#include "app/commands/webdav/webdav_sync.hpp"
#include "app/startup/pending_restore_step.hpp"
#include "app/state/app_state.hpp"
#include "app/testing/background_waits.hpp"
#include "app/testing/command_fixture.hpp"
#include "app/testing/recording_restore.hpp"
#include "base/time.hpp"
#include "core/backup/backup_bundle.hpp"
#include "core/backup/backup_temporaries.hpp"
#include "core/backup/home_identity.hpp"
#include "core/backup/remote_backup_names.hpp"
#include "core/file_store.hpp"
#include "core/repo/settings_store.hpp"
#include "core/storage_paths.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/files.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/proxy_process.hpp"
#include "tests/support/test_paths.hpp"

namespace tarsk::app {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::FakeConnection;
using testing::FakeHttpServer;
using ::testing::IsEmpty;
using testing::RecordedRequest;
using ::testing::StartsWith;

using command_testing::RecordingRestore;
using command_testing::run_until_logged;
using command_testing::settle_running_tasks;

// A scripted server: `answer` gives each request's status and body.
FakeHttpServer::Script answering(
    std::function<std::pair<int, std::string>(const RecordedRequest&)> answer) {
  // The loop serves a connection that is kept open until `read_request` gives nothing more.
  // `answer` is copied into the script, but whatever a test's lambda captures by reference must
  // outlive the server. It runs while the command is under way, so tests whose lambda changes
  // shared values use atomics or a mutex.
  return [answer](FakeConnection& conn) {
    while (auto request = conn.read_request()) {
      const auto [status, body] = answer(*request);
      conn.respond(status, body);
    }
  };
}

// One line per request, such as `PROPFIND /t/ 1`. The last part is the Depth header and is left
// out when the request has none. Bodies and other headers do not show, so tests that need them
// read `requests()` themselves.
std::vector<std::string> lines_of(const FakeHttpServer& server) {
  std::vector<std::string> out;
  for (const auto& request : server.requests()) {
    out.push_back(request.method + " " + request.target +
                  (request.header("Depth") ? " " + *request.header("Depth") : ""));
  }
  return out;
}

// A listing of the names; a name with a size carries its getcontentlength.
std::string propfind_answer(const std::vector<std::string>& names,
                            const std::map<std::string, std::size_t>& sizes = {}) {
  // The hrefs are fixed under /t/, so the target must be saved with that path. Names go in
  // unescaped: one with `&` or `<` would make the XML malformed. A name not in `sizes` gets no
  // propstat at all, which plays a server that gives no size.
  std::string body = "<D:multistatus xmlns:D=\"DAV:\">";
  for (const auto& name : names) {
    body += "<D:response><D:href>/t/" + name + "</D:href>";
    if (sizes.contains(name))
      body += "<D:propstat><D:prop><D:getcontentlength>" + std::to_string(sizes.at(name)) +
              "</D:getcontentlength></D:prop></D:propstat>";
    body += "</D:response>";
  }
  return body + "</D:multistatus>";
}

// Gives each test an app home, a documents folder and, on request, a served folder inside the
// database's temporary directory. The helpers assume the remote folder /t/ unless a test passes
// another path.
class WebDavCommandsTest : public command_testing::CommandTest {
 protected:
  // The app must be open before the rest, since the paths below derive from its database
  // directory. A fatal failure in `open_app` ends the set-up here instead of going on without a
  // database.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(open_app(".tarsk"));
    const std::string profile = db_.dir().path().string();
    // Only HOME resolves, and to the temporary directory; other variables read as unset, so no
    // folder of the person running the tests is picked up. The lambda holds its own copy of the
    // path because it lives on after SetUp returns.
    core::set_known_folders_for_testing(std::make_shared<core::EnvironmentKnownFolders>(
        [profile](const char* name) -> std::optional<std::string> {
          if (std::string_view(name) == "HOME") return profile;
          return std::nullopt;
        }));
    core::set_documents_root_override(docs());
    fs::create_directories(docs() / "images");
    add_commands(webdav_commands());
  }
  // Both overrides belong to the process, not to the fixture. Left in place they would point later
  // tests at this test's temporary directory.
  void TearDown() override {
    core::set_documents_root_override(std::nullopt);
    core::set_known_folders_for_testing(nullptr);
  }

  fs::path docs() const { return db_.dir() / "docs"; }
  fs::path app_dir() const { return db_.dir() / ".tarsk"; }
  // Where bundles are written when no `backup_dir` setting is stored. Tests look here to show that
  // a run left nothing behind, or that it stopped before creating the folder at all.
  fs::path local_backups() const { return app_dir() / "backups"; }
  fs::path served() const { return db_.dir() / "served"; }

  // An ASSERT in a helper ends only the helper, so callers wrap this in ASSERT_NO_FATAL_FAILURE;
  // otherwise they would go on with a null `rclone_`. The credentials are the defaults of
  // `config`.
  void serve_rclone() {
    ASSERT_FALSE(testing::rclone_program().empty()) << "rclone is not installed (scripts/setup)";
    fs::create_directories(served());
    rclone_ = testing::ProxyProcess::start_rclone_webdav(testing::rclone_program(),
                                                         {served(), "me", "pw", {}, {}});
    ASSERT_NE(rclone_, nullptr);
  }
  // Needs `serve_rclone` to have succeeded, as it dereferences the process. There is no trailing
  // slash: the path given to `config` begins with one.
  std::string rclone_host() const { return "http://127.0.0.1:" + std::to_string(rclone_->port()); }

  // Has the same shape as the answer of `get_webdav_config`, so one value serves both to save and
  // to compare. The default user and password are those rclone is started with.
  Json config(const std::string& host, const std::string& path = "/t/",
              const std::string& user = "me", const std::string& password = "pw") {
    return {{"host", host},
            {"username", user},
            {"password", password},
            {"path", path},
            {"acceptInvalidCerts", false}};
  }
  void save(const Json& target) {
    ASSERT_EQ(ok("save_webdav_config", {{"config", target}}), Json());
  }
  // Takes the stored text as it is, so a JSON string must come with its own quotes. Use this
  // rather than `set_setting_json` when the value may hold an apostrophe.
  void set_row(const std::string& key, const std::string& value) {
    ASSERT_TRUE(core::set_setting(state_->db, key, value));
  }
  // Pastes the value into the SQL text, so it must not contain a single quote. A second call for
  // the same key replaces the first, which the restart test relies on.
  void set_setting_json(const std::string& key, const std::string& json_text) {
    db_.exec("INSERT OR REPLACE INTO settings (key, value) VALUES ('" + key + "', '" + json_text +
             "')");
  }
  // The size is passed apart from the bytes so that a test can store a row that contradicts its
  // file, such as -1. The hash is taken from the real bytes. The row id is fixed, so a test can
  // add one image only.
  void add_image(const std::string& bytes, std::int64_t size) {
    testing::write_file(docs() / "images" / "a.png", bytes);
    db_.exec(
        "INSERT INTO stored_files (id, hash, original_name, size_bytes, storage_path) VALUES "
        "('f1', '" +
        core::sha256_hex(bytes) + "', 'a.png', " + std::to_string(size) + ", 'images/a.png')");
  }
  // Includes the markers, whose names begin with a dot, so a comparison with the full list also
  // catches a marker or temporary left behind.
  std::vector<std::string> remote_names() const { return testing::names_in(served() / "t"); }

  // Null until `serve_rclone` runs. The fixture owns the process, so it stays up for the whole
  // test body.
  std::unique_ptr<testing::ProxyProcess> rclone_;
};

// Before a save the path reads as /tarsk/, but a path saved empty comes back empty: the default
// stands for a missing setting, not for an empty one.
TEST_F(WebDavCommandsTest, TargetRoundTripWithItsPasswordSealed) {
  EXPECT_EQ(ok("get_webdav_config"), Json({{"host", ""},
                                           {"username", ""},
                                           {"password", ""},
                                           {"path", "/tarsk/"},
                                           {"acceptInvalidCerts", false}}));
  // A password of blanks is a real password: it must come back untrimmed, and the stored value
  // must differ from it, which shows that it was not written as plain text.
  save(config("https://dav.example/", "", "u", "   "));
  EXPECT_EQ(ok("get_webdav_config"), config("https://dav.example/", "", "u", "   "));
  EXPECT_NE(db_.value("SELECT value FROM settings WHERE key = 'webdav_password_encrypted'"), "   ");
  // An empty password is stored as an empty value, not sealed, so the row shows that there is
  // none.
  save(config("https://dav.example/", "/p/", "u", ""));
  EXPECT_EQ(db_.value("SELECT value FROM settings WHERE key = 'webdav_password_encrypted'"), "");
  // A stored value that cannot be unsealed reads as an empty password. The command still succeeds,
  // so the other fields stay readable and can be saved again.
  set_row("webdav_password_encrypted", "garbage");
  EXPECT_EQ(ok("get_webdav_config")["password"], "");

  // The fields of the argument have no defaults: a target without the certificate flag is refused
  // by both commands, with the command's name in the message.
  Json partial = config("h");
  partial.erase("acceptInvalidCerts");
  EXPECT_EQ(
      error("save_webdav_config", {{"config", partial}}),
      "invalid args `config` for command `save_webdav_config`: missing field `acceptInvalidCerts`");
  EXPECT_EQ(error("webdav_check_connection", {{"config", partial}}),
            "invalid args `config` for command `webdav_check_connection`: missing field "
            "`acceptInvalidCerts`");
}

// The check works on the target in its arguments, which need not be saved. The settings are joined
// into one string before and after, so a changed, added or removed row would show.
TEST_F(WebDavCommandsTest, CheckMakesTheFolderAndTouchesNoSetting) {
  ASSERT_NO_FATAL_FAILURE(serve_rclone());
  const std::string before = db_.value("SELECT group_concat(key || '=' || value) FROM settings");
  // Neither x nor y exists in the served folder, so the check has to create both levels, the
  // parent first.
  EXPECT_EQ(ok("webdav_check_connection", {{"config", config(rclone_host(), "/x/y/")}}),
            Json(true));
  EXPECT_TRUE(fs::is_directory(served() / "x" / "y"));
  EXPECT_EQ(
      error("webdav_check_connection", {{"config", config(rclone_host(), "/z/", "me", "bad")}}),
      "Gateway error: WebDAV authentication failed");
  // With a wrong password the answer is an error and the folder is not made, so a failed check
  // leaves the server as it was.
  EXPECT_FALSE(fs::exists(served() / "z"));
  EXPECT_EQ(db_.value("SELECT group_concat(key || '=' || value) FROM settings"), before);
}

// Without a target, listing answers with an empty array while a backup run is an error. That error
// is still recorded as a failed run with its time, so the status changes even though nothing was
// sent.
TEST_F(WebDavCommandsTest, UnconfiguredRunFailsAndIsRecorded) {
  EXPECT_EQ(ok("get_webdav_sync_status"),
            Json({{"lastSyncTime", nullptr}, {"lastSyncStatus", nullptr}}));
  EXPECT_EQ(ok("webdav_list_backups"), Json::array());
  EXPECT_EQ(error("webdav_backup"), "WebDAV is not configured");
  // The target is checked before any bundle is built, so not even the backup folder is created.
  EXPECT_FALSE(fs::exists(local_backups()));
  const Json status = ok("get_webdav_sync_status");
  EXPECT_EQ(status["lastSyncStatus"], "failed");
  const std::string time = status["lastSyncTime"];
  EXPECT_THAT(time, ::testing::EndsWith("+00:00"));
  const auto parsed = base::time::parse_rfc3339(time);
  ASSERT_TRUE(parsed) << time;
  // The time is taken during the run and compared with a clock read later, hence a tolerance of 60
  // seconds rather than equality.
  EXPECT_LE(std::abs(parsed->seconds - base::time::now_unix_seconds()), 60);
}

// The marker of this home's upload of `file` among `names`, or "".
std::string marker_of(const std::vector<std::string>& names, const std::string& file,
                      const std::string& home) {
  // Markers without an upload id, those an earlier version wrote, are passed over even when they
  // name the same bundle and home. An empty result makes the callers' comparison of names fail, as
  // no remote file has an empty name.
  for (const std::string& name : names) {
    const auto marker = core::parse_remote_backup_owner_marker(name);
    if (marker && marker->upload_id && marker->bundle == file && marker->home_id == home)
      return name;
  }
  return "";
}

// Follows one bundle through a whole life: uploaded, recorded, listed and deleted by hand. At each
// step the remote folder, the local folder and the database have to agree.
TEST_F(WebDavCommandsTest, BackupUploadsABundleAndLeavesNoLocalFile) {
  ASSERT_NO_FATAL_FAILURE(serve_rclone());
  save(config(rclone_host(), "/t/"));
  add_image("image bytes", 11);
  // A backup folder whose path holds a quote.
  const fs::path folder = db_.dir() / "it's backups";
  // The setting holds a JSON string, so the path is wrapped in double quotes. It goes through
  // `set_row` because its apostrophe would end the SQL literal in `set_setting_json`.
  set_row("backup_dir", "\"" + folder.string() + "\"");
  const Json name = ok("webdav_backup");
  ASSERT_TRUE(name.is_string());
  const std::string file = name;
  EXPECT_THAT(file, ::testing::MatchesRegex("tarsk-backup-[0-9]{8}_[0-9]{6}\\..*\\.zip"));
  EXPECT_EQ(core::hostname_from_backup_name(file), core::local_hostname());
  // Reads the id the home already has, or makes it now; either way it must equal the one in the
  // marker found below.
  const std::string home = core::load_or_create_home_id(app_dir()).value();
  const std::string bundle = testing::read_file(served() / "t" / file);
  const std::string marker = marker_of(remote_names(), file, home);
  // The list is exact: a temporary upload name still on the server would make a third entry. The
  // marker comes first because a dot sorts before a letter.
  EXPECT_THAT(remote_names(), ElementsAre(marker, file));
  // The marker's name carries the size of the bundle, so a later run can compare it with what the
  // server reports without opening the marker. Its body is just the home id and a newline.
  EXPECT_EQ(core::parse_remote_backup_owner_marker(marker)->size,
            static_cast<std::int64_t>(bundle.size()));
  EXPECT_EQ(testing::read_file(served() / "t" / marker), home + "\n");
  // A ZIP file begins with the letters PK and keeps its entry names uncompressed, so the image's
  // path can be found in the raw bytes without unpacking.
  EXPECT_EQ(bundle.substr(0, 2), "PK");
  EXPECT_NE(bundle.find("images/a.png"), std::string::npos);
  // The bundle is built in the configured folder before it is sent, and that folder must be empty
  // again after the upload.
  EXPECT_THAT(testing::names_in(folder), IsEmpty());
  EXPECT_EQ(ok("get_webdav_sync_status")["lastSyncStatus"], "success");
  // The upload is in the home's record, kept.
  EXPECT_EQ(db_.value("SELECT file_name || ' ' || size || ' ' || state || ' ' || target FROM "
                      "remote_backup_uploads"),
            file + " " + std::to_string(bundle.size()) + " kept " + rclone_host() + "/t/");

  const Json listed = ok("webdav_list_backups");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["fileName"], file);
  EXPECT_EQ(listed[0]["size"], static_cast<std::int64_t>(bundle.size()));
  EXPECT_EQ(listed[0]["hostname"], core::local_hostname());
  // The owner is told by the home id, not by the host name: another home on this computer would
  // share the host name but not the id.
  EXPECT_EQ(listed[0]["owner"], "this");
  EXPECT_EQ(listed[0]["homeId"], home);
  // A deletion by hand takes the marker and the record's row too.
  EXPECT_EQ(ok("webdav_delete_backup", {{"fileName", file}}), Json());
  EXPECT_THAT(remote_names(), IsEmpty());
  EXPECT_EQ(db_.value("SELECT COUNT(*) FROM remote_backup_uploads"), "0");
}

// Against rclone: the run keeps this home's newest bundles, each with its
// marker, and never touches another computer's, another home's on this
// computer, or bundles without a marker. The bundles an earlier version's
// marker of this home names count as its own, and are recorded.
TEST_F(WebDavCommandsTest, RetentionKeepsThisHomesNewest) {
  ASSERT_NO_FATAL_FAILURE(serve_rclone());
  save(config(rclone_host(), "/t/"));
  // The limit counts the bundle this run makes. With 3, the new one and those of days 6 and 5
  // stay, while days 4 and 3 go together with their markers.
  set_setting_json("webdav_max_remote_backups", "3");
  const std::string home = core::load_or_create_home_id(app_dir()).value();
  const std::string other_home = "00000000-0000-4000-8000-000000000000";
  fs::create_directories(served() / "t");
  const std::string me = core::local_hostname();
  // The day is appended to `2020010`, so it must be a single digit from 1 to 9 for the date to
  // keep its eight digits.
  const auto bundle = [](int day, const std::string& host) {
    return "tarsk-backup-2020010" + std::to_string(day) + "_000000." + host + ".zip";
  };
  // Without an owner the bundle gets no marker. With one, a marker of the earlier form is written
  // beside it, naming that home.
  const auto put = [&](const std::string& name, const std::optional<std::string>& owner) {
    testing::write_file(served() / "t" / name, "x");
    if (owner)
      testing::write_file(served() / "t" / core::earlier_owner_marker(*owner, name), *owner);
  };
  // Four groups are laid out: another host's, this host's without markers, this home's, and
  // another home's on this host. Days 7 and 8 are newer than this home's own, so a prune that went
  // by host name would keep the wrong ones.
  for (int day = 1; day <= 5; ++day) put(bundle(day, "other"), std::nullopt);
  for (int day = 1; day <= 2; ++day) put(bundle(day, me), std::nullopt);
  for (int day = 3; day <= 6; ++day) put(bundle(day, me), home);
  for (int day = 7; day <= 8; ++day) put(bundle(day, me), other_home);
  const std::string file = ok("webdav_backup");
  // The marker holds a fresh upload id and cannot be predicted, so it is looked up. Were it
  // missing, an empty name would enter the list and the comparison below would fail.
  std::vector<std::string> expected = {file, marker_of(remote_names(), file, home)};
  for (int day = 1; day <= 5; ++day) expected.push_back(bundle(day, "other"));
  for (int day = 1; day <= 2; ++day) expected.push_back(bundle(day, me));
  // Days 3 and 4 are absent from the expected list, both bundles and markers.
  for (int day = 5; day <= 6; ++day) {
    expected.push_back(bundle(day, me));
    expected.push_back(core::earlier_owner_marker(home, bundle(day, me)));
  }
  for (int day = 7; day <= 8; ++day) {
    expected.push_back(bundle(day, me));
    expected.push_back(core::earlier_owner_marker(other_home, bundle(day, me)));
  }
  auto names = remote_names();
  std::sort(names.begin(), names.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
  // Days 5 and 6 had no row before the run. They are recorded now with marker `home`, while the
  // new bundle has `upload`; the deleted days 3 and 4 leave no row.
  EXPECT_EQ(db_.value("SELECT group_concat(file_name || ' ' || marker, ', ') FROM (SELECT * FROM "
                      "remote_backup_uploads ORDER BY file_name)"),
            bundle(5, me) + " home, " + bundle(6, me) + " home, " + file + " upload");
}

// The sweep after a listing that ends early (a server that cannot read an
// entry closes its answer there, as rclone does just after an upload to it
// was cut short): of the uploads this home's record names whose bundle it
// leaves out, only those whose bundle is not there by a lookup of its own
// lose their marker and their row; the temporaries of its recorded uploads
// go, another's (the same home id, an upload it does not record: a copy of
// the home) stay.
TEST_F(WebDavCommandsTest, TheSweepDeletesAMarkerOnlyOnceItsBundleIsGone) {
  const std::string home = core::load_or_create_home_id(app_dir()).value();
  const std::string there = "tarsk-backup-20200102_000000.h.zip";
  const std::string gone = "tarsk-backup-20200101_000000.h.zip";
  const std::string there_id = "0b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d";
  const std::string gone_id = "1b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d";
  const std::string there_marker = core::remote_upload_marker(there, home, there_id, 1);
  const std::string gone_marker = core::remote_upload_marker(gone, home, gone_id, 1);
  // The two temporaries carry the same home id and differ in the upload id alone. The first id has
  // a row in the record, the second is new and has none, so only the first may be deleted.
  const std::string temporary = core::remote_upload_temporary_name(home, gone_id);
  const std::string a_copys = core::remote_upload_temporary_name(home, core::new_uuid());
  std::atomic<bool> moved{false};
  std::atomic<std::size_t> sent{0};
  // The listing leaves out every bundle, the one just made included, so each has to be looked up
  // by itself. Such a lookup finds `there`, never finds `gone`, and finds the new bundle only
  // after the move, with the size that was sent. Before the move its name answers 404, meaning
  // free.
  FakeHttpServer server(answering([&](const RecordedRequest& request) {
    if (request.method == "PUT") {
      if (request.target.starts_with("/t/.tarsk-upload-")) sent = request.body.size();
      return std::pair{201, std::string()};
    }
    if (request.method == "MOVE") {
      moved = true;
      return std::pair{201, std::string()};
    }
    if (request.method == "DELETE") return std::pair{204, std::string()};
    if (request.header("Depth") == "1")
      return std::pair{207, propfind_answer({there_marker, gone_marker, temporary, a_copys})};
    // Cuts off `/t/`, which leaves an empty name for the folder itself; that one is answered 207
    // so the folder counts as present.
    const std::string name = request.target.substr(3);
    if (name == there) return std::pair{207, propfind_answer({there}, {{there, 1}})};
    if (name.starts_with("tarsk-backup-") && name != gone && moved)
      return std::pair{207, propfind_answer({name}, {{name, sent.load()}})};
    return std::pair{name.empty() ? 207 : 404, std::string()};
  }));
  save(config(server.url(""), "/t/"));
  // The rows name the target with the server's own URL, port included, so they can be written only
  // once the server is up. They are `kept`, as after a finished upload.
  for (const auto& [id, name] : {std::pair{gone_id, gone}, std::pair{there_id, there}}) {
    db_.exec(
        "INSERT INTO remote_backup_uploads (id, service, target, file_name, size, home_id, "
        "marker, state, recorded_at) VALUES ('" +
        id + "', 'webdav', '" + server.url("/t/") + "', '" + name + "', 1, '" + home +
        "', 'upload', 'kept', '2020-01-01 00:00:00')");
  }
  const std::string made = ok("webdav_backup");
  const std::vector<std::string> lines = lines_of(server);
  ASSERT_GE(lines.size(), 5u);
  // The lookups go from the newest name to the oldest. The marker of `gone` is deleted only after
  // its own lookup answered 404; `there` was left out of the listing as well but is found, so no
  // DELETE follows for it.
  EXPECT_THAT(std::vector<std::string>(lines.end() - 5, lines.end()),
              ElementsAre("DELETE /t/" + temporary, "PROPFIND /t/" + made + " 0",
                          "PROPFIND /t/" + there + " 0", "PROPFIND /t/" + gone + " 0",
                          "DELETE /t/" + gone_marker))
      << ::testing::PrintToString(lines);
  // The row of `gone` went with its marker; the other two stay although the listing showed neither
  // bundle.
  EXPECT_EQ(db_.value("SELECT group_concat(file_name, ' ') FROM (SELECT file_name FROM "
                      "remote_backup_uploads ORDER BY file_name)"),
            there + " " + made);
}

// The name is looked up, the upload recorded and its owner marker put
// first, then the bundle under a temporary name of the home's, moved to its
// own once whole (the folder listed for another upload's marker of the
// name before and after), looked up there: a failed upload, or a move that moves
// nothing, deletes the temporary and the marker; a move or a lookup whose
// answer does not tell leaves the marker (the bundle may be there); a file
// of another size at the name is left as it is, and the bundle goes again
// under the next name, as it does when the name is taken at the move. The
// folder is then listed; the prune counts only this home's bundles.
TEST_F(WebDavCommandsTest, UploadStatusesAndPruningAtTheWireLevel) {
  const std::string home = core::load_or_create_home_id(app_dir()).value();
  const std::string temporary = ".tarsk-upload-{home}.{id}.zip";
  // How the server answers a lookup of the first name a bundle was moved to: there with the right
  // size, not there, there with another size, or there without a size.
  enum class Found { Whole, Missing, Short, Unsized };
  // Each case gives the server's statuses, then the requests and rows they must lead to. The first
  // four requests are the same in every case and are checked apart, so `after_put` begins with the
  // fifth.
  static const struct {
    int put;
    int move;
    Found found;  // at the first name the move went to
    int retention;
    // Applies to all listings of the folder, those around the move too. The run still succeeds,
    // but prunes nothing and records none of the older bundles.
    bool listing_fails;
    const char* error;  // none: success
    // Placeholders in braces stand for names known only after the run; `placeholders` below puts
    // them into the real lines as well.
    std::vector<std::string> after_put;
    // A row of an older bundle shows as its day and `home`, a row of an upload as its name and
    // state. An empty string means that no row is left.
    const char* recorded;  // the record's rows after the run
  } cases[] = {
      {201,
       201,
       Found::Whole,
       0,
       false,
       nullptr,
       {"PROPFIND /t/{file} 0", "PROPFIND /t/ 1", "MOVE /t/" + temporary, "PROPFIND /t/{file} 0",
        "PROPFIND /t/ 1", "PROPFIND /t/ 0", "PROPFIND /t/ 1", "PROPFIND /t/{file} 0"},
       "{file} kept, 01 home, 02 home, 03 home"},
      {204,
       204,
       Found::Whole,
       2,
       true,
       nullptr,
       {"PROPFIND /t/{file} 0", "PROPFIND /t/ 1", "MOVE /t/" + temporary, "PROPFIND /t/{file} 0",
        "PROPFIND /t/ 1", "PROPFIND /t/ 0", "PROPFIND /t/ 1"},
       "{file} kept"},
      {200,
       201,
       Found::Whole,
       1,
       false,
       nullptr,
       {"PROPFIND /t/{file} 0", "PROPFIND /t/ 1", "MOVE /t/" + temporary, "PROPFIND /t/{file} 0",
        "PROPFIND /t/ 1", "PROPFIND /t/ 0", "PROPFIND /t/ 1", "PROPFIND /t/{file} 0",
        // The bundle just made counts as the one kept, though the listing
        // does not show it yet.
        "DELETE /t/tarsk-backup-20200103_000000.h.zip",
        "DELETE /t/.tarsk-home.{home}.tarsk-backup-20200103_000000.h.zip",
        "DELETE /t/tarsk-backup-20200102_000000.h.zip",
        "DELETE /t/tarsk-backup-20200101_000000.h.zip",
        "DELETE /t/.tarsk-home.{home}.tarsk-backup-20200101_000000.h.zip"},
       "{file} kept, 02 home"},
      {202,
       201,
       Found::Whole,
       1,
       false,
       "Gateway error: WebDAV upload failed: HTTP 202 Accepted",
       {"DELETE /t/" + temporary, "DELETE /t/{marker}"},
       ""},
      {207,
       201,
       Found::Whole,
       1,
       false,
       "Gateway error: WebDAV upload failed: HTTP 207 Multi-Status",
       {"DELETE /t/" + temporary, "DELETE /t/{marker}"},
       ""},
      // The name is taken at the move (a run of the same second): it is not
      // replaced, the next second's is taken.
      {201,
       412,
       Found::Whole,
       0,
       false,
       nullptr,
       {"PROPFIND /t/{file} 0", "PROPFIND /t/ 1", "MOVE /t/" + temporary, "DELETE /t/{marker}",
        "PROPFIND /t/{next} 0", "PUT /t/{next marker}", "PROPFIND /t/{next} 0", "PROPFIND /t/ 1",
        "MOVE /t/" + temporary, "PROPFIND /t/{next} 0", "PROPFIND /t/ 1", "PROPFIND /t/ 0",
        "PROPFIND /t/ 1", "PROPFIND /t/{next} 0"},
       "{next} kept, 01 home, 02 home, 03 home"},
      // A server that answers the move and moves nothing.
      {201,
       201,
       Found::Missing,
       1,
       false,
       "Gateway error: WebDAV upload could not be confirmed: {file} is not on the server after "
       "the move",
       {"PROPFIND /t/{file} 0", "PROPFIND /t/ 1", "MOVE /t/" + temporary, "PROPFIND /t/{file} 0",
        "DELETE /t/" + temporary, "DELETE /t/{marker}"},
       ""},
      // One that lets another file take the name (it ignores "Overwrite: F"):
      // that file stays, the bundle goes again under the next name.
      {201,
       201,
       Found::Short,
       0,
       false,
       nullptr,
       {"PROPFIND /t/{file} 0", "PROPFIND /t/ 1", "MOVE /t/" + temporary, "PROPFIND /t/{file} 0",
        "DELETE /t/{marker}", "PROPFIND /t/" + temporary + " 0", "PROPFIND /t/{next} 0",
        "PUT /t/{next marker}", "PUT /t/" + temporary, "PROPFIND /t/{next} 0", "PROPFIND /t/ 1",
        "MOVE /t/" + temporary, "PROPFIND /t/{next} 0", "PROPFIND /t/ 1", "PROPFIND /t/ 0",
        "PROPFIND /t/ 1", "PROPFIND /t/{next} 0"},
       "{next} kept, 01 home, 02 home, 03 home"},
      // An answer that does not tell: the bundle may be there, its marker
      // and its row stay for a later run.
      {201,
       201,
       Found::Unsized,
       1,
       false,
       "Gateway error: WebDAV upload could not be confirmed: the server gives no size for {file}",
       {"PROPFIND /t/{file} 0", "PROPFIND /t/ 1", "MOVE /t/" + temporary, "PROPFIND /t/{file} 0"},
       "{file} sending"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error == nullptr ? "success" : c.error);
    // The cases share one database, so rows of the case before would otherwise show up in this
    // one's.
    db_.exec("DELETE FROM remote_backup_uploads");
    std::mutex mutex;
    std::size_t sent = 0;
    int moves = 0;
    std::vector<std::string> moved_to;  // names a move went to, in order
    bool temporary_there = false;
    // The length of the server's URL is not known until the server has its port, yet the script
    // needs it. It is filled in right after construction, before any command can send a request.
    std::atomic<std::size_t> server_host_length{0};
    FakeHttpServer server(answering([&](const RecordedRequest& request) {
      const std::lock_guard lock(mutex);
      const std::string name = request.target.substr(3);
      // The marker and the bundle are both sent by PUT. Only the bundle's gets the status of the
      // case; the marker's is always 201.
      const bool bundle_put = request.method == "PUT" && name.starts_with(".tarsk-upload-");
      if (bundle_put) {
        sent = request.body.size();
        temporary_there = true;
      }
      if (request.method == "PUT") return std::pair{bundle_put ? c.put : 201, std::string()};
      if (request.method == "MOVE") {
        // A name taken is so once only.
        const int status = c.move == 412 && moves++ > 0 ? 201 : c.move;
        if (status == 201 || status == 204) {
          // Destination is an absolute URL, so the host part and `/t/` are cut off to leave the
          // bare name.
          moved_to.push_back(
              std::string(request.header("Destination")->substr(server_host_length + 3)));
          // After a move that moved nothing the temporary is still there, and the run has to
          // delete it. After other successful moves it is gone, which is why the `Short` case must
          // send the bundle a second time. After a 412 it was not moved, so the second move can
          // use it without another upload.
          if (c.found != Found::Missing || moved_to.size() > 1) temporary_there = false;
        }
        return std::pair{status, std::string()};
      }
      // Deleting the bundle of day 02 fails, to show that one failed deletion does not stop the
      // prune from going on to day 01.
      if (request.method == "DELETE") {
        return std::pair{name.find("20200102") != std::string::npos ? 500 : 204, std::string()};
      }
      if (name.starts_with(".tarsk-upload-"))
        return std::pair{temporary_there ? 207 : 404, std::string()};
      if (name.starts_with("tarsk-backup-")) {
        const auto at = std::find(moved_to.begin(), moved_to.end(), name);
        if (at == moved_to.end()) return std::pair{404, std::string()};  // free
        // Only the first name moved to gets the answer of the case. A second attempt under the
        // next name finds its bundle whole, so the run can end.
        const Found found = at == moved_to.begin() ? c.found : Found::Whole;
        switch (found) {
          case Found::Whole:
            return std::pair{207, propfind_answer({name}, {{name, sent}})};
          case Found::Missing:
            return std::pair{404, std::string()};
          case Found::Short:
            // A ZIP file is at least 22 bytes long, so 7 can never be the size of the bundle sent.
            return std::pair{207, propfind_answer({name}, {{name, 7}})};
          case Found::Unsized:
            return std::pair{207, propfind_answer({name})};
        }
      }
      // The listing is the same throughout and never holds the new bundle, so the run has to look
      // that one up by itself at the end.
      if (request.header("Depth") == "1") {
        if (c.listing_fails) return std::pair{500, std::string()};
        std::vector<std::string> names;
        for (const char* day : {"20200103", "20200102", "20200101"}) {
          const std::string bundle = std::string("tarsk-backup-") + day + "_000000.h.zip";
          names.push_back(bundle);
          names.push_back(core::earlier_owner_marker(home, bundle));
        }
        // Another home's bundles, and one without a marker, are not counted.
        names.push_back("tarsk-backup-20190101_000000.h.zip");
        names.push_back(core::earlier_owner_marker("00000000-0000-4000-8000-000000000000",
                                                   "tarsk-backup-20190101_000000.h.zip"));
        names.push_back("tarsk-backup-20180101_000000.h.zip");
        return std::pair{207, propfind_answer(names)};
      }
      return std::pair{207, std::string()};
    }));
    server_host_length = server.url("").size();
    save(config(server.url(""), "/t/"));
    // A limit of 0 prunes nothing: the first case has three older bundles of this home and expects
    // no DELETE.
    set_setting_json("webdav_max_remote_backups", std::to_string(c.retention));
    testing::LogCapture log;
    // `call` is used because a case may end in success or in an error; the answer's kind is
    // checked further down.
    const auto answer = call("webdav_backup", Json::object());
    const auto requests = server.requests();
    // The code below takes requests 2 and 3 by index, and the shortest case has six. A run that
    // stopped early fails here instead of reading past the end.
    ASSERT_GE(requests.size(), 5u);
    // The marker's name carries the bundle's, the home's, the upload's and
    // the size.
    const auto marker = core::parse_remote_backup_owner_marker(requests[2].target.substr(3));
    ASSERT_TRUE(marker) << requests[2].target;
    const std::string file = marker->bundle;
    EXPECT_EQ(marker->home_id, home);
    EXPECT_EQ(requests[2].body, home + "\n");
    // The name a second attempt must take: the same one a second later. `none` stands in if there
    // is no such name.
    const std::string next = core::next_backup_file_name(file).value_or("none");
    // The target reads `/t/.tarsk-upload-`, the home id, a dot, the upload id and `.zip`. Skipping
    // the prefix, the home id and the dot leaves the 36 characters of the UUID.
    const std::string id =
        requests[3].target.substr(std::string("/t/.tarsk-upload-").size() + home.size() + 1, 36);
    // The marker and the temporary share the upload id, which is what lets a later run match a
    // leftover temporary to a recorded upload.
    EXPECT_EQ(marker->upload_id, id);
    EXPECT_EQ(marker->size, static_cast<std::int64_t>(sent));
    // Stays `none` when the run made no second attempt, and is then skipped in the replacement.
    std::string next_marker = "none";
    for (const auto& request : requests) {
      const auto put = core::parse_remote_backup_owner_marker(request.target.substr(3));
      if (request.method == "PUT" && put && put->bundle == next)
        next_marker = request.target.substr(3);
    }
    // The order of the pairs matters. Whole marker names go first, because they contain the file
    // name, home id and upload id that later pairs replace. The last two pairs strip an older
    // bundle to its day: `tarsk-backup-20200103_000000.h.zip` becomes `03`.
    const auto placeholders = [&](std::string line) {
      for (const auto& [text, shown] :
           {std::pair{requests[2].target.substr(3), std::string("{marker}")},
            std::pair{next_marker, std::string("{next marker}")},
            std::pair{file, std::string("{file}")}, std::pair{next, std::string("{next}")},
            std::pair{id, std::string("{id}")}, std::pair{home, std::string("{home}")},
            std::pair{std::string("tarsk-backup-202001"), std::string("")},
            std::pair{std::string("_000000.h.zip"), std::string("")}}) {
        if (text == "none") continue;
        for (auto at = line.find(text); at != std::string::npos; at = line.find(text, at))
          line.replace(at, text.size(), shown);
      }
      return line;
    };
    if (c.error == nullptr) {
      EXPECT_EQ(answer.kind, platform::InvokeAnswer::Kind::Json) << answer.body;
      // The answer names the file that really holds the bundle, so it is the next name where the
      // first was taken, either by a 412 or by a file of another size.
      EXPECT_EQ(Json::parse(answer.body), c.move == 412 || c.found == Found::Short ? next : file);
      EXPECT_EQ(ok("get_webdav_sync_status")["lastSyncStatus"], "success");
    } else {
      EXPECT_EQ(placeholders(answer.body), c.error);
      EXPECT_EQ(ok("get_webdav_sync_status")["lastSyncStatus"], "failed");
    }
    // The earlier version's bundles of the fixture shown by their day.
    std::vector<std::string> lines;
    for (const std::string& line : lines_of(server)) lines.push_back(placeholders(line));
    EXPECT_EQ(lines[0], "PROPFIND /t/ 0");
    EXPECT_EQ(lines[1], "PROPFIND /t/{file} 0");
    EXPECT_EQ(lines[2], "PUT /t/{marker}");
    EXPECT_EQ(lines[3], "PUT /t/" + temporary);
    std::vector<std::string> expected;
    // The expected lines pass through the same replacement, since some spell out older bundles in
    // full and must shrink to the day just as the sent ones do.
    for (const std::string& line : c.after_put) expected.push_back(placeholders(line));
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 4, lines.end()), expected);
    std::vector<std::string> destinations;
    for (const auto& request : requests) {
      if (request.method != "MOVE") continue;
      destinations.push_back(std::string(request.header("Destination").value_or("")));
      // Each move asks the server not to replace a file already at the destination, on the second
      // attempt too.
      EXPECT_EQ(request.header("Overwrite"), "F");
    }
    if (!destinations.empty()) {
      EXPECT_EQ(destinations[0], server.url("/t/") + file);
    }
    if (destinations.size() > 1) {
      EXPECT_EQ(destinations[1], server.url("/t/") + next);
    }
    // `group_concat` over no rows gives NULL, hence the `ifnull`. Sorting by marker in descending
    // order puts `upload` before `home`, so the new bundle comes first and the older ones follow
    // by date.
    EXPECT_EQ(placeholders(db_.value(
                  "SELECT ifnull(group_concat(file_name || ' ' || (CASE marker WHEN 'home' THEN "
                  "'home' ELSE state END), ', '), '') FROM (SELECT * FROM remote_backup_uploads "
                  "ORDER BY marker DESC, file_name)")),
              c.recorded);
    // Only one case has a limit of 1 and succeeds. The refused deletion of day 02 is logged and
    // does not fail the run; its marker is not touched and its row stays, which is why that case
    // still records `02 home`.
    if (c.retention == 1 && c.error == nullptr) {
      EXPECT_THAT(
          log.starting_with("Failed to clean up old WebDAV backup "),
          ElementsAre("Failed to clean up old WebDAV backup tarsk-backup-20200102_000000.h.zip: "
                      "Gateway error: WebDAV delete failed: HTTP 500 Internal Server Error"));
    }
    // Holds for failed uploads as well: the local bundle is removed whatever the server answered.
    EXPECT_THAT(testing::names_in(local_backups()), IsEmpty());
  }
}

// The size comes from the database row, not from the file, which is really 3 bytes long. The error
// names the row's id, and neither a request nor a local bundle is left to show for the run.
TEST_F(WebDavCommandsTest, ANegativeStoredSizeStopsBeforeTheServer) {
  FakeHttpServer server(answering([](const RecordedRequest&) {
    return std::pair{207, std::string()};
  }));
  save(config(server.url(""), "/t/"));
  add_image("abc", -1);
  EXPECT_EQ(error("webdav_backup"), "Stored-file size is invalid for backup: f1");
  EXPECT_THAT(lines_of(server), IsEmpty());
  EXPECT_THAT(testing::names_in(local_backups()), IsEmpty());
}

// The cancel command stops every WebDAV command under way, from another
// thread, and answers how many; one that ended is no longer counted.
TEST_F(WebDavCommandsTest, TheCancelCommandStopsWhatIsUnderWay) {
  // Counts the requests the server is holding, so the test knows when both commands are truly
  // waiting on it.
  std::atomic<int> stalled{0};
  FakeHttpServer server([&](FakeConnection& conn) {
    while (auto request = conn.read_request()) {
      // The listing and the deletion are held until the client hangs up. Other requests are
      // answered at once, so both commands get past their first steps to the request that stalls.
      if (request->header("Depth") == "1" || request->method == "DELETE") {
        ++stalled;
        conn.wait_for_disconnect(std::chrono::seconds(60));
        return;
      }
      conn.respond(207, "");
    }
  });
  save(config(server.url(""), "/t/"));
  EXPECT_EQ(ok("cancel_webdav_operations"), Json(0));
  std::string listed;
  std::string deleted;
  // Each thread writes a string of its own, and the test reads them only after the joins, so they
  // need no lock.
  std::thread list([&] { listed = error("webdav_list_backups"); });
  std::thread remove([&] {
    deleted = error("webdav_delete_backup", {{"fileName", "tarsk-backup-20250301_000000.pc.zip"}});
  });
  // A cancel sent too early would find fewer than two commands and answer a smaller number. The
  // wait is bounded so that a command that never reaches the server fails the test instead of
  // hanging it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (stalled < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(ok("cancel_webdav_operations"), Json(2));
  list.join();
  remove.join();
  // Each message names the request that was cut off, so the cancel is seen to have reached both
  // commands.
  EXPECT_EQ(listed, "Gateway error: WebDAV PROPFIND failed: request cancelled");
  EXPECT_EQ(deleted, "Gateway error: WebDAV delete failed: request cancelled");
  EXPECT_EQ(ok("cancel_webdav_operations"), Json(0));
}

// The order of checks shows here: a missing target is reported first, then a bad name, and both
// before anything is sent or written.
TEST_F(WebDavCommandsTest, RestoreAndDeleteRefuseNamesThatAreNotPlain) {
  // Without a host they say so, as the backup run does, and send nothing.
  for (const char* command : {"webdav_restore", "webdav_delete_backup"})
    EXPECT_EQ(error(command, {{"fileName", "tarsk-backup-20250301_000000.pc.zip"}}),
              "WebDAV is not configured");
  EXPECT_FALSE(fs::exists(local_backups()));

  FakeHttpServer server(answering([](const RecordedRequest&) {
    return std::pair{200, std::string()};
  }));
  save(config(server.url(""), "/t/"));
  // `shown` is the name as the error prints it, with control characters written as \x and two hex
  // digits. The name with a NUL is built with its length, 22, because a plain literal would end at
  // the NUL and leave out `b.zip`.
  static const struct {
    std::string name;
    std::string shown;
  } names[] = {
      {"", ""},
      {".", "."},
      {"..", ".."},
      {"a/b", "a/b"},
      {"a\\b", "a\\b"},
      {"c:x", "c:x"},
      {"50%", "50%"},
      {"q?", "q?"},
      {"h#", "h#"},
      // What a listing makes of an href holding %00 or other controls.
      {std::string("tarsk-backup-1.a\0b.zip", 22), "tarsk-backup-1.a\\x00b.zip"},
      {"tarsk-backup-1.a\nb.zip", "tarsk-backup-1.a\\x0ab.zip"},
      {"tarsk-backup-1.a\x7f.zip", "tarsk-backup-1.a\\x7f.zip"},
  };
  for (const auto& n : names) {
    for (const char* command : {"webdav_restore", "webdav_delete_backup"}) {
      EXPECT_EQ(error(command, {{"fileName", n.name}}),
                "Validation error: Invalid backup file name: " + n.shown);
    }
  }
  // The log covers all names and both commands, so one request for any of them would fail the
  // test.
  EXPECT_THAT(lines_of(server), IsEmpty());
  EXPECT_FALSE(fs::exists(local_backups()));
}

// A restore takes the bundle's size from the listing: a download of another
// length (a server answering with an empty body, say) is refused, and a name
// the listing lacks is not fetched.
TEST_F(WebDavCommandsTest, RestoreStagesADownloadOfTheListedSizeAndRemovesIt) {
  // 19 bytes long; the `longer` entry is listed with 1000 more, which gives the 1019 in the error
  // below.
  const std::string remote = "remote bundle bytes";
  const std::string good = "tarsk-backup-20250301_000000.pc.zip";
  const std::string missing = "tarsk-backup-20250302_000000.pc.zip";
  const std::string longer = "tarsk-backup-20250303_000000.pc.zip";
  const std::string unsized = "tarsk-backup-20250304_000000.pc.zip";
  // Every download but that of `missing` returns the same bytes, so the cases differ only in what
  // the listing says of them.
  FakeHttpServer server(answering([&](const RecordedRequest& request) {
    if (request.method == "PROPFIND") {
      if (request.header("Depth") != "1") return std::pair{207, std::string()};
      return std::pair{
          207,
          propfind_answer({good, missing, longer, unsized},
                          {{good, remote.size()}, {missing, 5}, {longer, remote.size() + 1000}})};
    }
    if (request.target == "/t/" + missing) return std::pair{404, std::string()};
    return std::pair{200, remote};
  }));
  save(config(server.url(""), "/t/"));
  // Records what it is handed instead of restarting the app. It is registered under the
  // `BackupRestore` type, by which the command finds it, and the test keeps a share to read the
  // record.
  auto restore = std::make_shared<RecordingRestore>();
  states_.manage<BackupRestore>(restore);
  // A file of the user's under the same name stays as it is.
  testing::write_file(local_backups() / good, "mine");
  EXPECT_EQ(ok("webdav_restore", {{"fileName", good}}),
            Json({{"restoreId", "staged-restore-id"},
                  {"restarting", true},
                  {"beforeRestoreBackupBytes", nullptr}}));
  // The bytes are compared as the restore saw them, because the download itself is removed by the
  // time the command answers.
  EXPECT_TRUE(restore->restarted);
  EXPECT_EQ(restore->staged_bytes, remote);
  // A temporary of its own, in the backup folder's temporaries.
  EXPECT_EQ(restore->staged.parent_path(), core::backup_temporaries_dir(local_backups()));
  // The download shares its name with the user's file, so writing it straight into the backup
  // folder would have overwritten that file.
  EXPECT_THAT(testing::names_in(local_backups()), ElementsAre(good));
  EXPECT_EQ(testing::read_file(local_backups() / good), "mine");
  // No size in the listing: nothing to compare with; staging checks the rest.
  EXPECT_EQ(ok("webdav_restore", {{"fileName", unsized}}),
            Json({{"restoreId", "staged-restore-id"},
                  {"restarting", true},
                  {"beforeRestoreBackupBytes", nullptr}}));

  static const struct {
    const std::string* name;
    std::string error;
  } refused[] = {
      {&missing, "Gateway error: WebDAV download failed: HTTP 404 Not Found"},
      {&longer, "Validation error: Downloaded backup " + longer +
                    " is 19 bytes, but the listing "
                    "gave 1019"},
  };
  for (const auto& r : refused) {
    // The successful restores above set the flag, so it is cleared before each refusal; otherwise
    // a restart could not be told from an old one.
    restore->restarted = false;
    EXPECT_EQ(error("webdav_restore", {{"fileName", *r.name}}), r.error);
    EXPECT_FALSE(restore->restarted);
    EXPECT_THAT(testing::names_in(local_backups()), ElementsAre(good));
  }
  // A restore sends a lookup of the folder and then a listing before it downloads. For a name that
  // is not listed exactly those two are added, so the line at `sent + 1` is the listing and no GET
  // follows.
  const auto sent = lines_of(server).size();
  EXPECT_EQ(error("webdav_restore", {{"fileName", "tarsk-backup-20250305_000000.pc.zip"}}),
            "Not found: Backup tarsk-backup-20250305_000000.pc.zip is not in the WebDAV folder");
  const auto lines = lines_of(server);
  ASSERT_EQ(lines.size(), sent + 2);
  EXPECT_EQ(lines[sent + 1], "PROPFIND /t/ 1");  // listed, never fetched
}

// Uses the real staging instead of the recorder, so the check of the ZIP itself is what has to
// refuse the bundle.
TEST_F(WebDavCommandsTest, ARestoreThatFailsVerificationStagesNothing) {
  // Begins like a ZIP entry but has no central directory. The space after `\x04` is needed:
  // without it the `a` would be read as another hex digit of the escape.
  const std::string cut = "PK\x03\x04 a bundle cut short";
  const std::string name = "tarsk-backup-20250301_000000.pc.zip";
  FakeHttpServer server(answering([&](const RecordedRequest& request) {
    // The listed size equals the length of the download, so the size check passes and cannot hide
    // the failure looked for here.
    if (request.method == "PROPFIND")
      return std::pair{207, request.header("Depth") == "1"
                                ? propfind_answer({name}, {{name, cut.size()}})
                                : std::string()};
    return std::pair{200, cut};
  }));
  save(config(server.url(""), "/t/"));
  states_.manage<BackupRestore>(staged_backup_restore());
  const std::string failed = error("webdav_restore", {{"fileName", name}});
  EXPECT_THAT(failed, StartsWith("Gateway error: Invalid ZIP file: ")) << failed;
  EXPECT_THAT(testing::names_in(local_backups()), IsEmpty());
  // A restore waiting to be applied at the next start would show as a `.pending-restore` entry in
  // the app folder; a refused one must leave none.
  for (const auto& name : testing::names_in(app_dir()))
    EXPECT_FALSE(name.starts_with(".pending-restore")) << name;
}

// A stop cuts the run short and it is recorded as failed, "cancelled".
TEST_F(WebDavCommandsTest, AStopEndsARunAtOnceLeavesNothingAndIsRecorded) {
  // Signalled by the server once the bundle's PUT has arrived, so the stop falls into the upload
  // and not before it.
  testing::Signal uploading;
  FakeHttpServer server([&](FakeConnection& conn) {
    while (auto request = conn.read_request(std::chrono::seconds(30))) {
      // Only the PUT of the bundle is held. The marker's PUT before it and the deletions after the
      // stop are still answered.
      if (request->method == "PUT" && request->target.starts_with("/t/.tarsk-upload-")) {
        uploading.notify();
        conn.wait_for_disconnect(std::chrono::seconds(60));
        return;
      }
      // The bundle's name is free.
      conn.respond(request->method == "PUT"                          ? 201
                   : request->target.starts_with("/t/tarsk-backup-") ? 404
                                                                     : 207,
                   "");
    }
  });
  save(config(server.url(""), "/t/"));
  // A body large enough that the upload is under way when the stop comes.
  db_.exec(
      "CREATE TABLE filler (b BLOB); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
      "FROM n WHERE i < 2000) INSERT INTO filler SELECT randomblob(8192) FROM n");
  std::stop_source stop;
  // The stop has to come from a second thread, since the run blocks this one. The wait has a
  // limit, so the join below cannot hang if the upload never starts.
  std::thread stopper([&] {
    uploading.wait(std::chrono::seconds(60));
    stop.request_stop();
  });
  const auto started = std::chrono::steady_clock::now();
  // Called directly rather than as a command, so that the test can pass a stop token of its own.
  const WebDavRunResult result =
      run_webdav_backup(state_->db, state_->master_key, state_->app_dir, stop.get_token());
  stopper.join();
  EXPECT_EQ(result, WebDavRunResult(std::unexpected(std::string(kWebDavCancelled))));
  // The server would hold the upload for up to 60 seconds. Ending within 30 shows that the stop
  // broke it off, not the server letting go.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  EXPECT_THAT(testing::names_in(local_backups()), IsEmpty());
  EXPECT_EQ(ok("get_webdav_sync_status")["lastSyncStatus"], "failed");
  // The temporary and the marker are deleted after the stop.
  const auto lines = lines_of(server);
  ASSERT_GE(lines.size(), 2u);
  // The clean-up must not heed the token that stopped the run, or neither request would be sent.
  // The marker goes last, after the temporary it belongs to.
  EXPECT_THAT(lines[lines.size() - 2], StartsWith("DELETE /t/.tarsk-upload-"));
  EXPECT_THAT(lines.back(), StartsWith("DELETE /t/.tarsk-owner."));
}

// The setting is read at each restart, so the test changes it and restarts to see how many loops
// are left running.
TEST_F(WebDavCommandsTest, RestartLeavesOneLoopOrNone) {
  set_setting_json("webdav_sync_enabled", "true");
  set_setting_json("webdav_sync_interval_minutes", "60");
  EXPECT_EQ(ok("restart_webdav_sync"), Json());
  EXPECT_EQ(ok("restart_webdav_sync"), Json());
  // After two restarts just one loop runs: the second restart ended the first loop instead of
  // adding to it.
  EXPECT_TRUE(settle_running_tasks(state_->webdav_sync_task, 1));
  // An interval of 0 means no loop even while sync is enabled. The next step does the reverse, a
  // valid interval with sync disabled, so each condition is tested alone.
  set_setting_json("webdav_sync_interval_minutes", "0");
  EXPECT_EQ(ok("restart_webdav_sync"), Json());
  EXPECT_TRUE(settle_running_tasks(state_->webdav_sync_task, 0));
  set_setting_json("webdav_sync_interval_minutes", "5");
  set_setting_json("webdav_sync_enabled", "false");
  EXPECT_EQ(ok("restart_webdav_sync"), Json());
  EXPECT_TRUE(settle_running_tasks(state_->webdav_sync_task, 0));
}

// No target is saved, so each round fails before it sends anything, and the failures come without
// a server.
TEST_F(WebDavCommandsTest, TheLoopKeepsRunningThroughFailures) {
  testing::LogCapture log;
  RemoteSyncStart start{state_->db, state_->app_dir,
                        std::make_shared<const core::MasterKey>(state_->master_key.bytes()), 0, 0};
  // Waits for three failures: the first alone would not show that the loop went on after it.
  const auto failures =
      run_until_logged(spawn_webdav_sync_task(start), log, "WebDAV auto-sync failed: ", 3);
  // Must be fatal, because the lines below read the first entry.
  ASSERT_GE(failures.size(), 3u);
  EXPECT_EQ(failures[0].message, "WebDAV auto-sync failed: WebDAV is not configured");
  EXPECT_EQ(failures[0].target, "tarsk_lib::commands::webdav");
  EXPECT_EQ(failures[0].level, base::log::Level::Warn);
}

}  // namespace
}  // namespace tarsk::app
