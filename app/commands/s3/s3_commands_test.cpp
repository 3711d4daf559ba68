/*
 * Drives the S3 commands through the command fixture, against an s3rver process or a scripted HTTP
 * server that keeps the requests it got. Typically a test saves a target pointing at that server,
 * calls a command, then compares the requests sent, the rows in the database and the names left in
 * the local backup folder. Bucket `b`, prefix `t/` and path-style addressing put an object at
 * `/b/t/{name}`, which the handlers and the expected targets rely on. Pruning is tested on plain
 * values without a server, while the stop and loop tests call the run and the loop body directly,
 * to hold the stop token or the delays themselves.
 */
#include "app/commands/s3/s3_commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/commands/s3/s3_backup_run.hpp"
#include "app/commands/s3/s3_sync.hpp"
#include "app/state/app_state.hpp"
#include "app/testing/background_waits.hpp"
#include "app/testing/command_fixture.hpp"
#include "app/testing/recording_restore.hpp"
#include "core/backup/home_identity.hpp"
#include "core/backup/remote_backup_names.hpp"
#include "core/backup/remote_ownership.hpp"
#include "core/backup/upload_ledger.hpp"
#include "core/storage_paths.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/files.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/s3rver.hpp"

namespace tarsk::app {
namespace {

namespace fs = std::filesystem;
using command_testing::RecordingRestore;
using command_testing::run_until_logged;
using command_testing::settle_running_tasks;
using ::testing::ElementsAre;
using testing::FakeConnection;
using testing::FakeHttpServer;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Opens an app in a temporary folder with only the S3 commands added by this fixture. `save` goes
// through `save_s3_config`, so later commands read the target in the form the program itself
// stores.
class S3CommandsTest : public command_testing::CommandTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(open_app(".tarsk"));
    // The override is process-wide state, so `TearDown` has to clear it or the next test would
    // look for documents in this test's folder.
    core::set_documents_root_override(db_.dir() / "docs");
    fs::create_directories(db_.dir() / "docs" / "images");
    add_commands(s3_commands());
  }
  void TearDown() override { core::set_documents_root_override(std::nullopt); }

  fs::path local_backups() const { return db_.dir() / ".tarsk" / "backups"; }
  // Path style keeps the bucket in the URL path, so a server on a plain local address can serve
  // it. The keys are the ones the s3rver test signs with; the scripted servers here look at no
  // credentials.
  Json config(const std::string& endpoint, const std::string& secret = "S3RVER") const {
    return {
        {"bucket", "b"},           {"region", "us-east-1"},     {"prefix", "t/"},
        {"endpointUrl", endpoint}, {"forcePathStyle", true},    {"useDefaultCredentials", false},
        {"accessKeyId", "S3RVER"}, {"secretAccessKey", secret}, {"sessionToken", nullptr}};
  }
  void save(const Json& target) { ASSERT_EQ(ok("save_s3_config", {{"config", target}}), Json()); }
  std::string row(const std::string& key) {
    return db_.value("SELECT value FROM settings WHERE key = '" + key + "'");
  }
  // Joins the whole settings table into one string, so that comparing two calls shows a change to
  // any row, not just to the S3 ones.
  std::string all_rows() {
    return db_.value("SELECT group_concat(key || '=' || value) FROM settings");
  }
  // The status before a first run: both fields present and null, not left out.
  Json no_status() const { return {{"lastSyncTime", nullptr}, {"lastSyncStatus", nullptr}}; }
};

// A home with nothing saved gets defaults, and what is saved comes back as typed, spaces included.
// The one exception is a session token of blanks only, which comes back as null.
TEST_F(S3CommandsTest, TargetRoundTripWithOnlyItsKeysSealed) {
  EXPECT_EQ(ok("get_s3_config"), Json({{"bucket", ""},
                                       {"region", "us-east-1"},
                                       {"prefix", "tarsk/"},
                                       {"endpointUrl", nullptr},
                                       {"forcePathStyle", false},
                                       {"useDefaultCredentials", false},
                                       {"accessKeyId", ""},
                                       {"secretAccessKey", ""},
                                       {"sessionToken", nullptr}}));
  Json target = config(" https://s3.example ");
  // Long enough that the sealed text cannot hold it by chance.
  target["accessKeyId"] = " AKIAEXAMPLEKEYID0001 ";
  // Only blanks: stored as an empty row, then read as null, which is why `read` differs from
  // `target` in this one field.
  target["sessionToken"] = "   ";
  save(target);
  // Plain settings are stored as JSON text, hence the quotes inside the expected value; the sealed
  // rows checked below are compared without them.
  EXPECT_EQ(row("s3_bucket"), "\"b\"");
  EXPECT_EQ(row("s3_endpoint"), "\" https://s3.example \"");
  // Needed beside the next check: an empty row would not contain the key either, and would pass
  // that one alone.
  EXPECT_NE(row("s3_access_key_id_encrypted"), "");
  EXPECT_EQ(row("s3_access_key_id_encrypted").find("AKIAEXAMPLEKEYID0001"), std::string::npos);
  EXPECT_EQ(row("s3_session_token_encrypted"), "");  // blank after trimming
  Json read = target;
  read["sessionToken"] = nullptr;
  EXPECT_EQ(ok("get_s3_config"), read);  // the keys as typed

  // Switching to default credentials blanks all three sealed rows, though the config sent still
  // carries an access key, a secret and now a real token. Keys saved earlier therefore do not
  // linger in storage.
  target["useDefaultCredentials"] = true;
  target["sessionToken"] = "tok";
  save(target);
  for (const char* key : {"s3_access_key_id_encrypted", "s3_secret_access_key_encrypted",
                          "s3_session_token_encrypted"}) {
    EXPECT_EQ(row(key), "") << key;
  }
  EXPECT_EQ(ok("get_s3_config")["accessKeyId"], "");
}

// Uses a real S3 peer, so the signing and the HeadBucket answer are exercised and not scripted.
// The target is passed in the call and never saved, which is what lets the settings be compared
// before and after.
TEST_F(S3CommandsTest, CheckAsksForTheBucketAndTouchesNoSetting) {
  testing::TempDir store;
  auto s3rver = testing::S3rverPeer::start({store.path(), "b"});
  ASSERT_NE(s3rver, nullptr) << "s3rver is not installed (scripts/setup)";
  const std::string before = all_rows();
  EXPECT_EQ(ok("s3_check_connection", {{"config", config(s3rver->endpoint())}}), Json(true));
  Json missing = config(s3rver->endpoint());
  missing["bucket"] = "absent";
  EXPECT_EQ(error("s3_check_connection", {{"config", missing}}),
            "Gateway error: S3 HeadBucket failed: HTTP 404 Not Found");
  // A bucket of blanks counts as none and gets its own message, not an HTTP status as the absent
  // bucket does.
  missing["bucket"] = "  ";
  EXPECT_EQ(error("s3_check_connection", {{"config", missing}}),
            "Gateway error: S3 bucket is required");
  EXPECT_EQ(all_rows(), before);
}

// With a blank bucket, listing succeeds with an empty array while a backup is an error. The status
// has to be read first, since the failed run itself writes it.
TEST_F(S3CommandsTest, UnconfiguredRunFailsAndIsRecorded) {
  EXPECT_EQ(ok("get_s3_sync_status"), no_status());
  EXPECT_EQ(ok("s3_list_backups"), Json::array());
  EXPECT_EQ(error("s3_backup"), "S3 is not configured");
  // The run gives up before it makes the local folder, so no bundle was built for a target that
  // does not exist.
  EXPECT_FALSE(fs::exists(local_backups()));
  // A failure this early still counts as a run: the status goes from null to "failed" with a UTC
  // time.
  const Json status = ok("get_s3_sync_status");
  EXPECT_EQ(status["lastSyncStatus"], "failed");
  EXPECT_THAT(status["lastSyncTime"].get<std::string>(), ::testing::EndsWith("+00:00"));
}

// The handler reports every name as free and every listing as empty, then refuses whatever else
// comes. The run thus gets as far as its first write, the owner marker, and fails there.
TEST_F(S3CommandsTest, AFailedUploadIsRecordedAndLeavesNoLocalFile) {
  FakeHttpServer server([](FakeConnection& conn) {
    while (auto request = conn.read_request()) {
      if (request->method == "GET") {
        conn.respond(200, "<ListBucketResult><IsTruncated>false</IsTruncated></ListBucketResult>");
        continue;
      }
      if (request->method == "HEAD") {
        conn.respond(404, "");
        continue;
      }
      // Takes the PUT and the DELETE alike. The clean-up is refused too, yet the error reported
      // must stay the one from the upload.
      conn.respond(403, "<Error><Code>AccessDenied</Code><Message>No.</Message></Error>");
    }
  });
  save(config(server.url("")));
  EXPECT_EQ(error("s3_backup"), "Gateway error: S3 upload failed: AccessDenied: No.");
  // Three requests and no more: had the bundle been sent despite the refused marker, a second PUT
  // would be counted here.
  ASSERT_EQ(server.requests().size(), 3u);
  // The name is looked up, then the bundle's owner marker goes first;
  // refused, only its deletion follows, and nothing is recorded.
  EXPECT_EQ(server.requests()[0].method, "HEAD");
  EXPECT_EQ(server.requests()[1].method, "PUT");
  EXPECT_THAT(server.requests()[1].target, StartsWith("/b/t/.tarsk-owner."));
  EXPECT_EQ(server.requests()[2].method, "DELETE");
  EXPECT_EQ(server.requests()[2].target, server.requests()[1].target);
  EXPECT_EQ(ok("get_s3_sync_status")["lastSyncStatus"], "failed");
  EXPECT_THAT(testing::names_in(local_backups()), IsEmpty());
}

// A service that answers the PutObject with success and keeps nothing: the
// run looks the bundle up (a HEAD of its key), fails saying so, and deletes
// its marker. One that keeps a part of it (3 bytes, only this upload's
// marker beside it): the object, its marker and its record stay, for the
// sweep of a later run to take once its own look-up agrees, and the bundle
// is sent again under the next name, as often as a publish sends it, before
// the run fails saying so.
TEST_F(S3CommandsTest, AnUploadTheBucketDoesNotHoldFailsTheRunAndDeletesNoObject) {
  // `listed` tells whether the bucket admits to holding the bundle. `{file}` and `{size}` in
  // `error` stand for values known only after the run; `recorded` is text because it is compared
  // with a database value. With a bundle found short, no marker is deleted, and 3 rows stay in
  // state 'sending', one for each send.
  static const struct {
    bool listed;
    const char* error;
    std::size_t sends;
    std::size_t markers_deleted;
    const char* recorded;
  } cases[] = {
      {false,
       "Gateway error: S3 upload could not be confirmed: {file} is not in the bucket after the "
       "upload",
       1, 1, "0"},
      {true,
       "Gateway error: S3 upload could not be confirmed: {file} is 3 bytes in the bucket, but "
       "{size} were sent",
       core::kBundleSends, 0, "3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listed);
    std::mutex mutex;
    // Filled by the handler under the mutex and read by the test once the command has returned.
    // Its length is the number of times a bundle was sent.
    std::vector<std::string> bundle_keys;  // put, in order
    std::size_t sent = 0;
    FakeHttpServer server([&](FakeConnection& conn) {
      while (auto request = conn.read_request()) {
        const std::lock_guard lock(mutex);
        if (request->method == "PUT") {
          // Marker uploads are answered with success as well but not kept here, so the count of
          // sends covers bundles alone.
          if (request->target.starts_with("/b/t/tarsk-backup-")) {
            // Drops the leading "/b/", so "/b/t/x" becomes the key "t/x", the form the listing and
            // the HEAD branch compare with.
            bundle_keys.push_back(request->target.substr(3));
            // Overwritten by each send, so it ends as the size of the last one, the same send that
            // `bundle_keys.back()` names in the error.
            sent = request->body.size();
          }
          conn.respond(200, "");
        } else if (request->method == "GET") {
          std::string contents;
          for (const std::string& key : bundle_keys)
            if (c.listed) contents += "<Contents><Key>" + key + "</Key><Size>3</Size></Contents>";
          conn.respond(200, "<ListBucketResult><IsTruncated>false</IsTruncated>" + contents +
                                "</ListBucketResult>");
        } else if (request->method == "HEAD") {
          const std::string key = request->target.substr(3);
          // A HEAD made before the first send finds no key and gets 404, so the name counts as
          // free. After the PUT the same key answers with 3 bytes, which forces the next attempt
          // onto another name.
          if (c.listed &&
              std::find(bundle_keys.begin(), bundle_keys.end(), key) != bundle_keys.end())
            conn.write_head(200, {{"Content-Length", "3"}});
          else
            conn.respond(404, "");
        } else {
          conn.respond(204, "");
        }
      }
    });
    save(config(server.url("")));
    std::string failed = error("s3_backup");
    ASSERT_EQ(bundle_keys.size(), c.sends);
    const std::string file = bundle_keys.back().substr(bundle_keys.back().rfind('/') + 1);
    // Puts the placeholders back so one fixed text fits each run. The size is matched together
    // with " were" so that its digits cannot be found elsewhere in the message. In the unlisted
    // case that text does not occur, and the second replacement does nothing.
    for (const auto& [text, shown] :
         {std::pair{file, std::string("{file}")},
          std::pair{std::to_string(sent) + " were", std::string("{size} were")}})
      if (const auto at = failed.find(text); at != std::string::npos)
        failed.replace(at, text.size(), shown);
    EXPECT_EQ(failed, c.error);
    EXPECT_EQ(ok("get_s3_sync_status")["lastSyncStatus"], "failed");
    std::size_t markers_put = 0;
    std::size_t markers_deleted = 0;
    for (const auto& request : server.requests()) {
      // Holds for both cases: even a bundle the run could not confirm is never deleted by it, only
      // markers may be.
      EXPECT_FALSE(request.method == "DELETE" && request.target.starts_with("/b/t/tarsk-backup-"))
          << request.target;
      // Whatever is not a PUT on a marker's path counts as a deletion, so an unexpected request of
      // another kind would upset the count as well.
      if (request.target.starts_with("/b/t/.tarsk-owner."))
        ++(request.method == "PUT" ? markers_put : markers_deleted);
    }
    EXPECT_EQ(markers_put, c.sends);
    EXPECT_EQ(markers_deleted, c.markers_deleted);
    EXPECT_EQ(db_.value("SELECT COUNT(*) FROM remote_backup_uploads WHERE state = 'sending'"),
              c.recorded);
    // The cases share one database, so the rows are cleared for the next case to count from none.
    db_.exec("DELETE FROM remote_backup_uploads");
    EXPECT_THAT(testing::names_in(local_backups()), IsEmpty());
  }
}

// The sweep after a listing of the prefix that leaves bundles out (a page
// said to be cut short, with no token to go on, and nothing after it): of
// the uploads this home's record names whose bundle it leaves out, only
// those whose bundle a look-up of its own key does not find lose their
// marker and their row.
TEST_F(S3CommandsTest, TheSweepDeletesAMarkerOnlyOnceItsBundleIsGone) {
  // The same identity the backup command will load from this folder. With another id the seeded
  // rows would belong to a different home.
  const std::string home = core::load_or_create_home_id(db_.dir() / ".tarsk").value();
  const std::string there = "tarsk-backup-20200102_000000.h.zip";
  const std::string gone = "tarsk-backup-20200101_000000.h.zip";
  const std::string there_id = "0b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d";
  const std::string gone_id = "1b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d";
  const std::string there_marker = core::remote_upload_marker(there, home, there_id, 5);
  const std::string gone_marker = core::remote_upload_marker(gone, home, gone_id, 5);
  std::mutex mutex;
  std::map<std::string, std::size_t> stored;  // key -> size
  // Only `there` is in the bucket. `gone` is named by a record and a marker but has no object,
  // which is the one difference the sweep must find.
  stored["t/" + there] = 5;
  const auto contents = [](const std::string& key, std::size_t size) {
    return "<Contents><Key>" + key + "</Key><Size>" + std::to_string(size) + "</Size></Contents>";
  };
  FakeHttpServer server([&](FakeConnection& conn) {
    while (auto request = conn.read_request()) {
      const std::lock_guard lock(mutex);
      if (request->method == "PUT") {
        stored[request->target.substr(3)] = request->body.size();
        conn.respond(200, "");
      } else if (request->method == "HEAD") {
        const auto found = stored.find(request->target.substr(3));
        if (found != stored.end())
          conn.write_head(200, {{"Content-Length", std::to_string(found->second)}});
        else
          conn.respond(404, "");
      } else if (request->method == "GET" &&
                 request->target.find("&start-after=") != std::string::npos) {
        // Has to come before the last GET branch, which would otherwise take "&start-after=..."
        // for part of a key. The empty, final page ends the listing.
        conn.respond(200, "<ListBucketResult><IsTruncated>false</IsTruncated></ListBucketResult>");
      } else if (request->method == "GET" && request->target.ends_with("prefix=t%2F")) {
        // The whole-prefix listing: it claims to be cut short, gives no token, and shows both
        // markers but neither bundle. By this page alone `there` looks as lost as `gone`.
        conn.respond(200, "<ListBucketResult><IsTruncated>true</IsTruncated>" +
                              contents("t/" + there_marker, 37) + contents("t/" + gone_marker, 37) +
                              "</ListBucketResult>");
      } else if (request->method == "GET") {
        // 11 is the length of "prefix=t%2F"; what follows it is the start of a name, matched
        // against the stored keys. These narrower listings are truthful, unlike the one of the
        // whole prefix.
        const std::string key = request->target.substr(request->target.find("prefix=t%2F") + 11);
        std::string found;
        for (const auto& [stored_key, size] : stored)
          if (stored_key.starts_with("t/" + key)) found += contents(stored_key, size);
        conn.respond(200, "<ListBucketResult><IsTruncated>false</IsTruncated>" + found +
                              "</ListBucketResult>");
      } else {
        conn.respond(204, "");
      }
    }
  });
  save(config(server.url("")));
  // Must equal the target text the command itself records, endpoint included, or the seeded rows
  // would not count as uploads to this target.
  const std::string target = "s3://b/t/ at " + server.url("");
  // Inserted oldest first; the look-ups expected below run the other way, from the newest upload
  // to the oldest.
  for (const auto& [id, name] : {std::pair{gone_id, gone}, std::pair{there_id, there}}) {
    db_.exec(
        "INSERT INTO remote_backup_uploads (id, service, target, file_name, size, home_id, "
        "marker, state, recorded_at) VALUES ('" +
        id + "', 's3', '" + target + "', '" + name + "', 5, '" + home +
        "', 'upload', 'kept', '2020-01-01 00:00:00')");
  }
  const std::string made = ok("s3_backup");
  std::vector<std::string> after_listing;
  bool listed = false;
  for (const auto& request : server.requests()) {
    // Tested before `listed` is updated, so the listing itself is left out and the expectation
    // starts with the request that follows it.
    if (listed) after_listing.push_back(request.method + " " + request.target);
    listed = listed || request.target.ends_with("prefix=t%2F");
  }
  // The new bundle is looked up too, because the scripted page leaves it out as well. `made` and
  // `there` answer the HEAD and keep their markers; `gone` gets 404, and its marker is the only
  // thing deleted.
  EXPECT_THAT(after_listing,
              ElementsAre("GET /b?list-type=2&prefix=t%2F&start-after=t%2F" + there_marker,
                          "HEAD /b/t/" + made, "HEAD /b/t/" + there, "HEAD /b/t/" + gone,
                          "DELETE /b/t/" + gone_marker));
  // The inner query fixes the order before the names are joined. `there` carries a 2020 time and
  // so sorts before the bundle just made.
  EXPECT_EQ(db_.value("SELECT group_concat(file_name, ' ') FROM (SELECT file_name FROM "
                      "remote_backup_uploads ORDER BY file_name)"),
            there + " " + made);
}

// The server answers nothing: it signals on the first request, whatever its kind, and holds the
// connection until the client lets go. Only the stop can end the run quickly.
TEST_F(S3CommandsTest, AStopDuringTheUploadCancelsItAndIsRecordedAsFailed) {
  testing::Signal uploading;
  FakeHttpServer server([&](FakeConnection& conn) {
    while (auto request = conn.read_request(std::chrono::seconds(30))) {
      uploading.notify();
      conn.wait_for_disconnect(std::chrono::seconds(60));
      return;
    }
  });
  save(config(server.url("")));
  std::stop_source stop;
  // Waits for the signal before stopping, so the stop finds a request in flight and not a run that
  // has yet to start.
  std::thread stopper([&] {
    uploading.wait(std::chrono::seconds(60));
    stop.request_stop();
  });
  const auto started = std::chrono::steady_clock::now();
  // Called directly and not through `s3_backup`, because the test needs to own the stop token.
  const S3RunResult result =
      run_s3_backup(state_->db, state_->master_key, state_->app_dir, stop.get_token());
  stopper.join();
  EXPECT_EQ(result, S3RunResult(std::unexpected(std::string(kS3Cancelled))));
  // The handler would hold the connection for up to 60 seconds, so finishing within 30 shows the
  // request was cancelled and not waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  EXPECT_THAT(testing::names_in(local_backups()), IsEmpty());
  EXPECT_EQ(ok("get_s3_sync_status")["lastSyncStatus"], "failed");
}

// Only the bundles this home's record names are counted, oldest first;
// another home's on the same computer ("a" too), and unmarked ones, stay.
TEST(S3PruneTargets, AHomeKeepsItsNewestAndTouchesNoOtherBundle) {
  const std::string home = "11111111-2222-4333-8444-555555555555";
  const std::string other = "99999999-8888-4777-8666-555555555555";
  // Markers and rows below use the same size of 7 as `info` gives the listed bundles, so the three
  // descriptions of an upload agree.
  const core::RemoteUploadScope scope{"s3", "s3://b/t/"};
  const auto info = [](std::string name) {
    core::RemoteBackupInfo backup;
    backup.hostname = core::hostname_from_backup_name(name);
    backup.file_name = std::move(name);
    backup.size = 7;
    return backup;
  };
  // Deliberately out of order. The bundle of 20200101 from `b` gets no marker and no row below, so
  // it must never be chosen for either home.
  const std::vector<core::RemoteBackupInfo> listed = {
      info("tarsk-backup-20200101_000000.a.zip"), info("tarsk-backup-20200103_000000.a.zip"),
      info("tarsk-backup-20200102_000000.b.zip"), info("tarsk-backup-20200102_000000.a.zip"),
      info("tarsk-backup-20200101_000000.b.zip"), info("tarsk-backup-20200104_000000.a.zip")};
  // A name that is no marker, to be passed over among the real ones.
  std::vector<std::string> markers = {"notes.txt"};
  std::vector<core::RemoteBackupUploadRow> mine, theirs;
  // The order of the pairs is the order of sending. This home sent 0101.a, 0103.a, then 0102.b, so
  // its last upload is not the one with the latest time in its name.
  for (const auto& [writer, name] : {std::pair{home, "tarsk-backup-20200101_000000.a.zip"},
                                     std::pair{home, "tarsk-backup-20200103_000000.a.zip"},
                                     std::pair{home, "tarsk-backup-20200102_000000.b.zip"},
                                     std::pair{other, "tarsk-backup-20200104_000000.a.zip"},
                                     std::pair{other, "tarsk-backup-20200102_000000.a.zip"}}) {
    // The row's fresh id goes into the marker as well; that shared id ties a listed marker to its
    // record.
    const auto row =
        core::remote_upload_row(scope, core::new_uuid(), name, 7, writer,
                                core::upload_marker::kUpload, core::upload_state::kKept);
    markers.push_back(core::remote_upload_marker(name, writer, row.id, 7));
    (writer == home ? mine : theirs).push_back(row);
  }
  auto sorted = listed;
  core::sort_remote_backups(sorted);
  // Newest first as the record has them: in the order they were sent.
  std::reverse(mine.begin(), mine.end());
  // Both homes see the same listing and markers and differ only in id and record. `theirs` is not
  // reversed, so 20200104 stands first as that home's newest.
  const core::RemoteOwnership of_home(sorted, markers, home, mine);
  const core::RemoteOwnership of_other(sorted, markers, other, theirs);
  // A limit of 0 prunes nothing; it does not mean that no bundle is kept.
  EXPECT_THAT(select_s3_prune_targets(of_home, 0), IsEmpty());
  // The one sent last kept first, whatever the time in its name.
  EXPECT_THAT(
      select_s3_prune_targets(of_home, 1),
      ElementsAre("tarsk-backup-20200101_000000.a.zip", "tarsk-backup-20200103_000000.a.zip"));
  // Reversed, the record reads 0102.b, 0103.a, 0101.a. Keeping 2 leaves 0101.a to go; keeping 1
  // adds 0103.a, listed after it because the oldest goes first.
  EXPECT_THAT(select_s3_prune_targets(of_home, 2),
              ElementsAre("tarsk-backup-20200101_000000.a.zip"));
  EXPECT_THAT(select_s3_prune_targets(of_home, 3), IsEmpty());
  EXPECT_THAT(select_s3_prune_targets(of_other, 1),
              ElementsAre("tarsk-backup-20200102_000000.a.zip"));
}

// Follows a restore through its gates in order: the name's shape, the listing, the download, the
// size, and the hand-over. Each refusal must come before the next step and leave the local folder
// as it was.
TEST_F(S3CommandsTest, RestoreRefusesNamesAndStagesADownloadOfTheListedSize) {
  const std::string remote = "remote bundle bytes";
  const std::string good = "tarsk-backup-20250301_000000.pc.zip";
  const std::string missing = "tarsk-backup-20250302_000000.pc.zip";
  const std::string longer = "tarsk-backup-20250303_000000.pc.zip";
  // The bundle has 19 bytes. `longer` is listed with 1019 while the server sends the same 19, so
  // only the comparison with the listing can catch it.
  const std::map<std::string, std::size_t> listed = {
      {good, remote.size()}, {missing, 5}, {longer, remote.size() + 1000}};
  const std::string other_home = "99999999-8888-4777-8666-555555555555";
  const std::string upload = "0b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d";
  const std::string marker = core::remote_upload_marker(good, other_home, upload,
                                                        static_cast<std::int64_t>(remote.size()));
  FakeHttpServer server([&](FakeConnection& conn) {
    while (auto request = conn.read_request()) {
      if (request->target.find("list-type=2") != std::string::npos) {
        // The listing of the prefix the restore asks for; the good bundle
        // has another home's marker beside it.
        std::string contents;
        for (const auto& [name, size] : listed)
          contents += "<Contents><Key>t/" + name + "</Key><Size>" + std::to_string(size) +
                      "</Size></Contents>";
        contents += "<Contents><Key>t/" + marker + "</Key><Size>37</Size></Contents>";
        conn.respond(200, "<ListBucketResult>" + contents + "</ListBucketResult>");
      } else if (request->target == "/b/t/" + missing) {
        conn.respond(404, "<Error><Code>NoSuchKey</Code></Error>");
      } else {
        conn.respond(200, remote);
      }
    }
  });
  save(config(server.url("")));
  // Empty, the two dot names, either kind of slash, and a colon: none is one plain file name. The
  // empty request list afterwards shows that they were refused before anything was sent.
  for (const char* name : {"", ".", "..", "a/b", "a\\b", "c:x"}) {
    for (const char* command : {"s3_restore", "s3_delete_backup"}) {
      EXPECT_EQ(error(command, {{"fileName", name}}),
                std::string("Validation error: Invalid backup file name: ") + name);
    }
  }
  EXPECT_THAT(server.requests(), IsEmpty());

  // Stands in for the real restore, so the staged bytes and context can be inspected and the test
  // process is not restarted.
  auto restore = std::make_shared<RecordingRestore>();
  states_.manage<BackupRestore>(restore);
  // A file of the user's under the same name stays as it is.
  testing::write_file(local_backups() / good, "mine");
  EXPECT_EQ(ok("s3_restore", {{"fileName", good}}), Json({{"restoreId", "staged-restore-id"},
                                                          {"restarting", true},
                                                          {"beforeRestoreBackupBytes", nullptr}}));
  EXPECT_TRUE(restore->restarted);
  EXPECT_EQ(restore->staged_bytes, remote);
  // The download goes under a name of its own, since the expected name is already taken by the
  // user's file.
  EXPECT_NE(restore->staged.filename(), good);
  EXPECT_THAT(testing::names_in(local_backups()), ElementsAre(good));
  EXPECT_EQ(testing::read_file(local_backups() / good), "mine");
  // The restored home's record gets the bundle, with the upload its marker
  // names.
  ASSERT_EQ(restore->context.kept_uploads.size(), 1u);
  const core::RemoteBackupUploadRow& row = restore->context.kept_uploads[0];
  EXPECT_EQ(row.id, upload);
  EXPECT_EQ(row.file_name, good);
  // The row keeps the home that sent the bundle, as the marker names it, and not the home doing
  // the restore.
  EXPECT_EQ(row.home_id, other_home);
  EXPECT_EQ(row.size, static_cast<std::int64_t>(remote.size()));
  EXPECT_EQ(row.state, "kept");
  EXPECT_EQ(row.target, "s3://b/t/ at " + server.url(""));

  static const struct {
    const std::string* name;
    std::string error;
  } refused[] = {
      {&missing, "Gateway error: S3 download failed: NoSuchKey"},
      {&longer,
       "Validation error: Downloaded backup " + longer + " is 19 bytes, but the listing gave 1019"},
  };
  for (const auto& r : refused) {
    // The successful restore above set this flag, so it is cleared for each case to show that a
    // refused one never reaches the restart.
    restore->restarted = false;
    EXPECT_EQ(error("s3_restore", {{"fileName", *r.name}}), r.error);
    EXPECT_FALSE(restore->restarted);
    EXPECT_THAT(testing::names_in(local_backups()), ElementsAre(good));
  }
  const auto sent = server.requests().size();
  // A well-formed name is not enough: it must also be in the listing, and the count of one more
  // request shows that no download was tried.
  EXPECT_EQ(error("s3_restore", {{"fileName", "tarsk-backup-20250305_000000.pc.zip"}}),
            "Not found: Backup tarsk-backup-20250305_000000.pc.zip is not under the S3 prefix");
  ASSERT_EQ(server.requests().size(), sent + 1);  // listed, never fetched
  EXPECT_EQ(server.requests().back().target, "/b?list-type=2&prefix=t%2F");
}

// The hour-long interval keeps the restarted loops waiting, so this part counts tasks and never
// meets a run. The second restart must replace the first loop; two left running would not settle
// at 1.
TEST_F(S3CommandsTest, RestartLeavesOneLoopOrNoneAndTheLoopLogsItsFailures) {
  db_.exec(
      "INSERT OR REPLACE INTO settings (key, value) VALUES ('s3_sync_enabled', 'true'), "
      "('s3_sync_interval_minutes', '60')");
  EXPECT_EQ(ok("restart_s3_sync"), Json());
  EXPECT_EQ(ok("restart_s3_sync"), Json());
  EXPECT_TRUE(settle_running_tasks(state_->s3_sync_task, 1));
  db_.exec("INSERT OR REPLACE INTO settings (key, value) VALUES ('s3_sync_enabled', 'false')");
  EXPECT_EQ(ok("restart_s3_sync"), Json());
  EXPECT_TRUE(settle_running_tasks(state_->s3_sync_task, 0));

  testing::LogCapture log;
  // Both delays are 0, so the loop runs at once and again without a pause. No bucket was saved, so
  // each run fails, and waiting for two failures shows that the loop carries on after the first.
  RemoteSyncStart start{state_->db, state_->app_dir,
                        std::make_shared<const core::MasterKey>(state_->master_key.bytes()), 0, 0};
  const auto failures =
      run_until_logged(spawn_s3_sync_task(start), log, "S3 auto-sync failed: ", 2);
  ASSERT_GE(failures.size(), 2u);
  EXPECT_EQ(failures[0].message, "S3 auto-sync failed: S3 is not configured");
  EXPECT_EQ(failures[0].target, "tarsk_lib::commands::s3");
  EXPECT_EQ(failures[0].level, base::log::Level::Warn);
}

}  // namespace
}  // namespace tarsk::app
