// Remote backups through the real program against rclone's WebDAV server
// (plain, and TLS with HTTP/2) and s3rver, behind a loopback relay that
// throttles either way, takes a body and falls silent, with the socket
// buffers the system sets: every run and command can be stopped and answers
// within seconds of the stop, clean-up included; what a run cut short left
// on the server goes with the home's next run; a download too slow to
// finish ends saying so; two copies of one home (`cp -a`) on one folder
// share the bundles from before the copy and each keeps its own after it,
// listing the other's as another home's; a name
// taken in the same second is passed over for the next; a shared HTTP/2
// connection does not cost an upload its movement.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "core/backup/backup_bundle.hpp"
#include "core/backup/home_identity.hpp"
#include "core/backup/remote_backup_names.hpp"
#include "tests/e2e_support/bridge_client.hpp"
#include "tests/e2e_support/data_set.hpp"
#include "tests/e2e_support/program_fixture.hpp"
#include "tests/e2e_support/remote_markers.hpp"
#include "tests/support/command.hpp"
#include "tests/support/files.hpp"
#include "tests/support/proxy_process.hpp"
#include "tests/support/s3rver.hpp"
#include "tests/support/test_paths.hpp"
#include "tests/support/throttled_relay.hpp"

namespace tarsk {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

constexpr const char* kPassword = "transfers-pass-7d3a";

class RemoteTransfersE2eTest : public testing::ProgramTest {
 protected:
  RemoteTransfersE2eTest() { command_timeout_ = std::chrono::minutes(3); }

  // Runs the program on `home` (its HOME), in place of the one running.
  void start_home(const fs::path& home, testing::EnvVars env = {}) {
    if (run_) run_->stop();
    run_.emplace(home, std::move(env), std::vector<std::string>{}, launcher_);
    ASSERT_NO_FATAL_FAILURE(testing::connect_bridge(*run_, info_));
  }
  void serve_rclone(bool tls = false) {
    ASSERT_FALSE(testing::rclone_program().empty()) << "rclone is not installed (scripts/setup)";
    fs::create_directories(served_.path());
    testing::RcloneWebDavOptions options{served_.path(), "me", kPassword, {}, {}};
    if (tls) {
      options.cert = certs_.path() / "cert.pem";
      options.key = certs_.path() / "key.pem";
      const auto made = testing::run_command(
          "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
          "-addext subjectAltName=IP:127.0.0.1 -keyout " +
          testing::shell_quote(options.key.string()) + " -out " +
          testing::shell_quote(options.cert.string()) + " >/dev/null 2>&1");
      ASSERT_EQ(made.exit_code, 0) << made.output;
    }
    rclone_ = testing::ProxyProcess::start_rclone_webdav(testing::rclone_program(), options);
    ASSERT_NE(rclone_, nullptr);
  }
  Json webdav_target(std::uint16_t port, bool tls = false) const {
    return {{"host", std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port)},
            {"username", "me"},
            {"password", kPassword},
            {"path", "/backups/"},
            {"acceptInvalidCerts", tls}};
  }
  Json s3_target(std::uint16_t port) const {
    return testing::s3rver_target("http://127.0.0.1:" + std::to_string(port));
  }
  fs::path remote() const { return served_.path() / "backups"; }
  // Puts a file into the served folder through the server, which keeps its
  // own view of the folder.
  void put_remote(const std::string& name, const std::string& content) {
    const testing::TempDir dir;
    testing::write_file(dir / "body", content);
    const auto put = testing::run_command(
        "curl -sf -u me:" + std::string(kPassword) + " -T " +
        testing::shell_quote((dir / "body").string()) + " " +
        testing::shell_quote("http://127.0.0.1:" + std::to_string(rclone_->port()) + "/backups/" +
                             name));
    ASSERT_EQ(put.exit_code, 0) << name << ": " << put.output;
  }
  std::vector<std::string> remote_names() const {
    return fs::exists(remote()) ? testing::names_in(remote()) : std::vector<std::string>();
  }
  fs::path data(const fs::path& home) const { return home / ".tarsk"; }
  // A home whose bundle is about 6 MB.
  void write_large_home(const fs::path& home) {
    ASSERT_NO_FATAL_FAILURE(testing::write_data_set(data(home),
                                                    home / "Documents" / "tarsk" / "images", 10,
                                                    testing::incompressible_bytes(600 << 10)));
  }
  std::string home_id_of(const fs::path& home) const {
    return std::string(testing::read_file(data(home) / core::kHomeIdFileName).substr(0, 36));
  }
  // The listing's owner of each bundle, by name.
  std::map<std::string, std::string> owners(const std::string& command) {
    std::map<std::string, std::string> found;
    for (const Json& backup : ok(command)) found[backup["fileName"]] = backup["owner"];
    return found;
  }
  Json wait_for_status(const std::string& command, const std::string& status) {
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    Json found = ok(command);
    while (found["lastSyncStatus"] != status && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      found = ok(command);
    }
    return found;
  }

  testing::TempDir served_;
  testing::TempDir certs_;
  std::unique_ptr<testing::ProxyProcess> rclone_;
};

// A WebDAV upload whose server takes the body and falls silent, with the
// client's own limits (a stall window of 120 s): a second manual run is
// refused meanwhile; `cancel_webdav_operations` ends the run within seconds,
// its clean-up (the temporary's and the marker's DELETE, unanswered) bounded
// too, and it is recorded as failed. The next run, straight to the server,
// leaves the server holding its bundle and its marker, nothing else: what
// the stopped run left there is swept.
TEST_F(RemoteTransfersE2eTest, AStoppedWebDavRunAnswersAtOnceAndTheNextSweepsWhatItLeft) {
  ASSERT_NO_FATAL_FAILURE(serve_rclone());
  testing::ThrottledRelay relay(rclone_->port(), 128 << 10, testing::RelayBuffers::System);
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(write_large_home(home_.path()));
  ok("save_webdav_config", {{"config", webdav_target(relay.port())}});

  testing::BridgeAnswer answer;
  std::thread backup([&] { answer = call("webdav_backup", Json::object()); });
  // The marker answered, the bundle under way: nothing is answered from now.
  const bool moving = relay.wait_for_relayed(128 << 10);
  relay.silence_answers();
  const bool taken = relay.wait_for_relayed(256 << 10);
  EXPECT_EQ(error("webdav_backup", Json::object()), "A WebDAV backup is already running");
  const auto cancelled = Clock::now();
  EXPECT_EQ(ok("cancel_webdav_operations"), Json(1));
  backup.join();
  const auto took = Clock::now() - cancelled;
  ASSERT_TRUE(moving && taken) << run_->output();
  EXPECT_EQ(answer.body, Json("Gateway error: WebDAV backup cancelled").dump());
  EXPECT_LT(took, std::chrono::seconds(15));
  EXPECT_EQ(ok("get_webdav_sync_status")["lastSyncStatus"], "failed");
  relay.drop_open_connections();

  // What the run left (its marker; a temporary, whole or not, here one the
  // server finished after the run had gone), all in the home's record, and
  // what another home left, which stays.
  const std::string home = home_id_of(home_.path());
  const std::string other = "99999999-8888-4777-8666-555555555555";
  const std::string others_bundle = "tarsk-backup-20200101_000000.other.zip";
  const std::string others_marker =
      core::remote_upload_marker(others_bundle, other, "0b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d", 21);
  const std::vector<std::string> recorded = column("SELECT id FROM remote_backup_uploads");
  ASSERT_EQ(recorded.size(), 1u);
  put_remote(core::remote_upload_temporary_name(home, recorded[0]),
             "a temporary the server finished after the run had gone");
  put_remote(core::remote_upload_temporary_name(other, core::new_uuid()), "another home's");
  put_remote(others_bundle, "another home's bundle");
  put_remote(others_marker, other);
  // The same folder through the same address (the record is the folder's),
  // the link recovered.
  relay.pass_freely();
  const std::string name = ok("webdav_backup");
  std::vector<std::string> left;
  for (const std::string& file : remote_names())
    if (!file.starts_with(".tarsk-upload-" + other)) left.push_back(file);
  EXPECT_THAT(left, UnorderedElementsAre(name, testing::upload_marker_of(left, name, home),
                                         others_bundle, others_marker));
  EXPECT_THAT(owners("webdav_list_backups"),
              ElementsAre(std::pair{others_bundle, "other"}, std::pair{name, "this"}));
  EXPECT_EQ(column("SELECT file_name FROM remote_backup_uploads"), std::vector<std::string>{name});
}

// Killed during a WebDAV upload: at the next start the run is recorded as
// failed (its status no longer that of the run before it), and the next
// run sweeps the marker it left; that run marks its bundle with the id the
// home started with, though its file is gone.
TEST_F(RemoteTransfersE2eTest, ARunTheProgramsEndCutShortIsRecordedAsFailed) {
  ASSERT_NO_FATAL_FAILURE(serve_rclone());
  testing::ThrottledRelay relay(rclone_->port(), 64 << 10, testing::RelayBuffers::System);
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(write_large_home(home_.path()));
  ok("save_webdav_config", {{"config", webdav_target(relay.port())}});
  exec(
      "INSERT OR REPLACE INTO settings (key, value) VALUES ('webdav_last_sync_status', "
      "'success')");
  std::thread backup = post_in_background("webdav_backup", Json::object());
  const bool moving = relay.wait_for_relayed(256 << 10);
  run_->kill();
  backup.join();
  ASSERT_TRUE(moving) << run_->output();
  relay.drop_open_connections();

  ASSERT_NO_FATAL_FAILURE(start());
  const Json status = wait_for_status("get_webdav_sync_status", "failed");
  EXPECT_EQ(status["lastSyncStatus"], "failed");
  EXPECT_TRUE(status["lastSyncTime"].is_string());
  EXPECT_TRUE(run_->wait_for("The last WebDAV backup was interrupted")) << run_->output();
  relay.pass_freely();
  // The running home keeps the id it started with, whatever becomes of its
  // file meanwhile.
  const std::string home = home_id_of(home_.path());
  fs::remove(data(home_.path()) / core::kHomeIdFileName);
  const std::string name = ok("webdav_backup");
  EXPECT_THAT(remote_names(),
              UnorderedElementsAre(name, testing::upload_marker_of(remote_names(), name, home)));
}

// S3: a restore whose download comes at 1 KiB/s is stopped by
// `cancel_s3_operations` at once, and, with the rate floor's window
// shortened, ends by itself saying it is too slow; a backup whose service
// takes the body and falls silent is stopped within seconds, its marker's
// clean-up bounded, and recorded as failed.
TEST_F(RemoteTransfersE2eTest, EveryS3OperationCanBeStopped) {
  ASSERT_FALSE(testing::s3rver_program().empty()) << "s3rver is not installed (scripts/setup)";
  const testing::TempDir store;
  auto s3rver = testing::S3rverPeer::start({store.path(), "tarsk-backups"});
  ASSERT_NE(s3rver, nullptr);
  testing::ThrottledRelay relay(s3rver->port(), 128 << 10, testing::RelayBuffers::System);
  const testing::EnvVars floor = {{"TARSK_S3_RATE_FLOOR_WINDOW_MS", "3000"}};
  ASSERT_NO_FATAL_FAILURE(start(floor));
  ASSERT_NO_FATAL_FAILURE(write_large_home(home_.path()));
  ok("save_s3_config", {{"config", s3_target(relay.port())}});
  EXPECT_EQ(ok("cancel_s3_operations"), Json(0));
  const std::string name = ok("s3_backup");

  relay.set_answer_pace(1 << 10);
  const std::string slow = error("s3_restore", {{"fileName", name}});
  EXPECT_EQ(slow,
            "Gateway error: Failed to read S3 download: Transfer too slow to finish: less than "
            "4096 bytes/sec on average over the last 3 seconds");

  ASSERT_NO_FATAL_FAILURE(start());
  testing::BridgeAnswer restore;
  std::thread restoring([&] { restore = call("s3_restore", {{"fileName", name}}); });
  std::this_thread::sleep_for(std::chrono::seconds(3));
  auto cancelled = Clock::now();
  EXPECT_EQ(ok("cancel_s3_operations"), Json(1));
  restoring.join();
  SCOPED_TRACE(restore.body);
  EXPECT_LT(Clock::now() - cancelled, std::chrono::seconds(5));
  EXPECT_THAT(restore.body, StartsWith("\"Gateway error: S3 "));
  EXPECT_THAT(restore.body, HasSubstr("request cancelled"));
  EXPECT_THAT(testing::names_in(data(home_.path()) / "backups"), IsEmpty());

  relay.set_answer_pace(0);
  testing::BridgeAnswer backup;
  const std::size_t before = relay.relayed();
  std::thread backing_up([&] { backup = call("s3_backup", Json::object()); });
  const bool moving = relay.wait_for_relayed(before + (128 << 10));
  relay.silence_answers();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  cancelled = Clock::now();
  EXPECT_EQ(ok("cancel_s3_operations"), Json(1));
  backing_up.join();
  SCOPED_TRACE(backup.body);
  ASSERT_TRUE(moving) << run_->output();
  EXPECT_LT(Clock::now() - cancelled, std::chrono::seconds(15));
  EXPECT_EQ(backup.body, Json("Gateway error: S3 backup cancelled").dump());
  EXPECT_EQ(ok("get_s3_sync_status")["lastSyncStatus"], "failed");
}

// Two homes, the second a `cp -a` of the first (home folder and documents
// root), on one WebDAV folder with a keep of 2: the copy takes an id of its
// own and lists the bundle from before the copy as inherited, which only
// the first goes on pruning; after it each keeps its own two newest and
// lists the other's as another home's; a name taken for
// the coming seconds is passed over for the next free one; a home moved to
// another folder keeps its bundles as its own.
TEST_F(RemoteTransfersE2eTest, TwoCopiesOfAHomeOnOneFolderKeepTheirOwn) {
  ASSERT_NO_FATAL_FAILURE(serve_rclone());
  const fs::path a = home_.path();
  const testing::TempDir copies;
  const fs::path b = copies.path() / "b";
  ASSERT_NO_FATAL_FAILURE(start_home(a));
  ok("save_webdav_config", {{"config", webdav_target(rclone_->port())}});
  exec("INSERT OR REPLACE INTO settings (key, value) VALUES ('webdav_max_remote_backups', '2')");
  const std::string first = ok("webdav_backup");
  ASSERT_TRUE(run_->stop());
  fs::create_directories(b / "Documents");
  const auto copied = testing::run_command(
      "cp -a " + testing::shell_quote(data(a).string()) + " " + testing::shell_quote(b.string()) +
      " && cp -a " + testing::shell_quote((a / "Documents" / "tarsk").string()) + " " +
      testing::shell_quote((b / "Documents").string()));
  ASSERT_EQ(copied.exit_code, 0) << copied.output;

  // The copy is another home, which inherited the history from before the
  // copy.
  ASSERT_NO_FATAL_FAILURE(start_home(b));
  EXPECT_NE(home_id_of(b), home_id_of(a));
  EXPECT_THAT(owners("webdav_list_backups"), ElementsAre(std::pair{first, "inherited"}));
  std::map<std::string, std::vector<std::string>> made = {{a.string(), {first}}};
  for (int round = 0; round < 3; ++round) {
    for (const fs::path& home : {b, a}) {
      if (round == 0 && home == a) continue;
      ASSERT_NO_FATAL_FAILURE(start_home(home));
      std::this_thread::sleep_for(std::chrono::milliseconds(1100));
      made[home.string()].push_back(ok("webdav_backup"));
    }
  }
  // Each keeps its own two newest since the copy; the shared one went with
  // the keep of the home that wrote it.
  for (const fs::path& home : {a, b}) {
    SCOPED_TRACE(home.string());
    ASSERT_NO_FATAL_FAILURE(start_home(home));
    const auto& mine = made[home.string()];
    const auto& theirs = made[(home == a ? b : a).string()];
    std::map<std::string, std::string> expected;
    for (auto it = mine.end() - 2; it != mine.end(); ++it) expected[*it] = "this";
    for (auto it = theirs.end() - 2; it != theirs.end(); ++it) expected[*it] = "other";
    EXPECT_EQ(owners("webdav_list_backups"), expected);
  }
  EXPECT_THAT(remote_names(), SizeIs(8));

  // The names of the coming half minute are taken (another home's runs of
  // those seconds, after the bundles so far): the run takes the first free
  // one after them.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const std::int64_t now = std::time(nullptr);
  std::vector<std::string> taken;
  for (int second = 0; second < 30; ++second) {
    taken.push_back(core::backup_file_name(now + second, core::local_hostname()));
    ASSERT_NO_FATAL_FAILURE(put_remote(taken.back(), "another home's bundle of that second"));
  }
  const std::string next = ok("webdav_backup");
  EXPECT_GT(next, taken.back());
  EXPECT_EQ(core::next_backup_file_name(taken.back()), next);
  for (const std::string& name : taken)
    EXPECT_EQ(testing::read_file(remote() / name), "another home's bundle of that second");

  // Home a moved to another folder: its bundles stay its own, and there is
  // nothing to adopt; the command takes no argument.
  ASSERT_TRUE(run_->stop());
  const fs::path moved = copies.path() / "moved";
  fs::rename(a, moved);
  ASSERT_NO_FATAL_FAILURE(start_home(moved));
  const std::string a_newest = made[a.string()].back();
  EXPECT_EQ(owners("webdav_list_backups")[a_newest], "this");
  EXPECT_EQ(ok("adopt_former_backups"), Json({{"local", 0}, {"webdav", 0}, {"s3", 0}}));
  EXPECT_EQ(error("adopt_former_backups", {{"force", true}}),
            "invalid args `force` for command `adopt_former_backups`: command "
            "adopt_former_backups takes no arguments");
  ASSERT_TRUE(run_->stop());
  fs::rename(moved, a);
}

// Over TLS with HTTP/2, listings during a slow upload share its connection:
// with a stall window of 3 s, shorter than the upload's buffered bytes take
// to leave, the upload lands and every listing answers.
TEST_F(RemoteTransfersE2eTest, ListingsBesideAnUploadOnOneHttp2Connection) {
  ASSERT_NO_FATAL_FAILURE(serve_rclone(/*tls=*/true));
  testing::ThrottledRelay relay(rclone_->port(), 64 << 10, testing::RelayBuffers::System);
  ASSERT_NO_FATAL_FAILURE(start({{"TARSK_WEBDAV_STALL_WINDOW_MS", "3000"}}));
  ASSERT_NO_FATAL_FAILURE(write_large_home(home_.path()));
  ok("save_webdav_config", {{"config", webdav_target(relay.port(), /*tls=*/true)}});
  testing::BridgeAnswer upload;
  std::atomic<bool> uploaded{false};
  std::thread backup([&] {
    upload = call("webdav_backup", Json::object());
    uploaded = true;
  });
  EXPECT_TRUE(relay.wait_for_relayed(64 << 10)) << run_->output();
  // Each listing waits behind the upload's bytes in the connection's
  // buffers, longer than the stall window, and is not given up while they
  // leave.
  int listings = 0;
  Clock::duration longest{};
  while (listings < 4 && !uploaded) {
    const auto asked = Clock::now();
    const testing::BridgeAnswer listed = call("webdav_list_backups", Json::object());
    longest = std::max(longest, Clock::now() - asked);
    EXPECT_EQ(listed.status, 200) << listed.body;
    ++listings;
  }
  backup.join();
  EXPECT_EQ(upload.status, 200) << upload.body;
  EXPECT_GT(longest, std::chrono::seconds(3));
  // All on one connection to the server, the listings among the upload's
  // streams.
  EXPECT_LE(relay.accepted(), 2u);
}

}  // namespace
}  // namespace tarsk
