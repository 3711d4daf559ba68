// WebDAV transfers through the real program against `rclone serve webdav`,
// behind a relay that takes the program's bytes at the pace of a slow
// uplink, with the socket buffers the system gives both ends (which hold
// seconds of that pace, as a real link's do): a bundle that takes longer
// than a request's time limit and the stall window together still goes up
// while it moves, its last bytes leaving the buffers long after they were
// handed over, one the server stops reading is refused after the stall
// window, a program killed during an upload leaves nothing a listing
// or pruning counts, and a stalled listing or restore is stopped by
// `cancel_webdav_operations`.
//
// The limits are shortened through the environment so that the cases take
// seconds: the request limit stands for the 300 s one every request had.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "core/backup/backup_bundle.hpp"
#include "tests/e2e_support/data_set.hpp"
#include "tests/e2e_support/program_fixture.hpp"
#include "tests/support/command.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/files.hpp"
#include "tests/support/proxy_process.hpp"
#include "tests/support/test_paths.hpp"
#include "tests/support/throttled_relay.hpp"

namespace tarsk {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::StartsWith;

constexpr const char* kRelayPassword = "relay-pass-4c1d";
constexpr std::size_t kUplinkBytesPerSecond = 64 << 10;  // bytes a second
constexpr auto kShortRequestLimit = std::chrono::seconds(2);
constexpr auto kShortStallWindow = std::chrono::seconds(4);

class WebDavTransferE2eTest : public testing::ProgramTest {
 protected:
  WebDavTransferE2eTest() { command_timeout_ = std::chrono::minutes(3); }

  void SetUp() override {
    ASSERT_FALSE(testing::rclone_program().empty()) << "rclone is not installed (scripts/setup)";
    fs::create_directories(served_.path());
    rclone_ = testing::ProxyProcess::start_rclone_webdav(
        testing::rclone_program(), {served_.path(), "me", kRelayPassword, {}, {}});
    ASSERT_NE(rclone_, nullptr);
    relay_.emplace(rclone_->port(), kUplinkBytesPerSecond, testing::RelayBuffers::System);
  }

  void start_with_limits() {
    start({{"TARSK_WEBDAV_REQUEST_LIMIT_MS",
            std::to_string(std::chrono::milliseconds(kShortRequestLimit).count())},
           {"TARSK_WEBDAV_STALL_WINDOW_MS",
            std::to_string(std::chrono::milliseconds(kShortStallWindow).count())}});
  }

  fs::path data() const { return home_.path() / ".tarsk"; }
  fs::path images() const { return home_.path() / "Documents" / "tarsk" / "images"; }
  fs::path remote() const { return served_.path() / "backups"; }
  Json target(std::uint16_t port) const {
    return {{"host", "http://127.0.0.1:" + std::to_string(port)},
            {"username", "me"},
            {"password", kRelayPassword},
            {"path", "/backups/"},
            {"acceptInvalidCerts", false}};
  }
  void through_relay() { ok("save_webdav_config", {{"config", target(relay_->port())}}); }
  // A home whose bundle takes about ten seconds through the relay.
  void write_large_home() {
    ASSERT_NO_FATAL_FAILURE(
        testing::write_data_set(data(), images(), 10, testing::incompressible_bytes(600 << 10)));
  }
  std::vector<std::string> remote_names() const {
    return fs::exists(remote()) ? testing::names_in(remote()) : std::vector<std::string>();
  }
  std::vector<std::string> listed_names() {
    std::vector<std::string> names;
    for (const Json& backup : ok("webdav_list_backups")) names.push_back(backup["fileName"]);
    return names;
  }

  testing::TempDir served_;
  std::unique_ptr<testing::ProxyProcess> rclone_;
  std::optional<testing::ThrottledRelay> relay_;
};

// Read at 64 KiB/s, the upload runs past the request limit and the stall
// window together, its last bytes waiting in the buffers for longer than a
// window after they were handed over, and succeeds: the bundle lands whole
// under its name, and nothing else is left on either side.
TEST_F(WebDavTransferE2eTest, ASlowUplinkOutlivesTheRequestLimit) {
  ASSERT_NO_FATAL_FAILURE(start_with_limits());
  through_relay();
  ASSERT_NO_FATAL_FAILURE(write_large_home());
  const auto began = std::chrono::steady_clock::now();
  const Json name = ok("webdav_backup");
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(name.is_string()) << run_->output();
  EXPECT_GT(took, kShortRequestLimit + kShortStallWindow);
  // The bundle and its owner marker, nothing else.
  ASSERT_THAT(remote_names(), SizeIs(2));
  EXPECT_THAT(remote_names()[0], StartsWith(".tarsk-owner."));
  EXPECT_EQ(remote_names()[1], name.get<std::string>());
  EXPECT_GT(fs::file_size(remote() / name.get<std::string>()), std::size_t{600} << 10);
  EXPECT_EQ(ok("get_webdav_sync_status")["lastSyncStatus"], "success");
  const auto tested = testing::run_command(
      "unzip -tq " + testing::shell_quote((remote() / name.get<std::string>()).string()));
  EXPECT_EQ(tested.exit_code, 0) << tested.output;
  EXPECT_THAT(testing::names_in(data() / "backups"), IsEmpty());
}

// A server that stops reading mid-upload: refused once nothing has moved for
// the stall window; the temporary it was given is deleted, so the folder
// holds nothing.
TEST_F(WebDavTransferE2eTest, AServerThatStopsReadingIsRefusedAfterTheStallWindow) {
  ASSERT_NO_FATAL_FAILURE(start_with_limits());
  through_relay();
  ASSERT_NO_FATAL_FAILURE(write_large_home());
  testing::BridgeAnswer answer;
  std::thread backup([&] { answer = call("webdav_backup", Json::object()); });
  const bool moving = relay_->wait_for_relayed(128 << 10);
  relay_->stop_reading();
  backup.join();
  ASSERT_TRUE(moving) << run_->output();
  EXPECT_NE(answer.status, 200);
  EXPECT_THAT(answer.body, StartsWith("\"Gateway error: WebDAV upload failed: "));
  EXPECT_THAT(answer.body, HasSubstr("the last 4 seconds"));
  EXPECT_EQ(ok("get_webdav_sync_status")["lastSyncStatus"], "failed");
  // The server kept the dead upload open, so that the temporary could not
  // be deleted yet; what it holds is under the temporary's name only.
  relay_->drop_open_connections();
  for (const std::string& name : remote_names())
    EXPECT_TRUE(name.starts_with(".tarsk-upload-") || name.starts_with(".tarsk-owner.")) << name;
  EXPECT_THAT(listed_names(), IsEmpty());
}

// Killed during an upload: what the server kept is no bundle to a listing,
// nor to the next run's pruning.
TEST_F(WebDavTransferE2eTest, AnUploadCutShortIsNeverListedNorPruned) {
  ASSERT_NO_FATAL_FAILURE(start_with_limits());
  through_relay();
  ASSERT_NO_FATAL_FAILURE(write_large_home());
  const std::string older = "tarsk-backup-20200101_000000." + core::local_hostname() + ".zip";
  testing::write_file(remote() / older, "an older bundle of this computer's");
  std::thread backup = post_in_background("webdav_backup", Json::object());
  const bool moving = relay_->wait_for_relayed(256 << 10);
  run_->kill();
  backup.join();
  ASSERT_TRUE(moving) << run_->output();
  relay_->drop_open_connections();
  // (and the marker that goes before the bundle, which names no bundle
  // there)
  for (const std::string& name : remote_names())
    EXPECT_TRUE(name == older || name.starts_with(".tarsk-upload-") ||
                name.starts_with(".tarsk-owner."))
        << name;

  ASSERT_NO_FATAL_FAILURE(start_with_limits());
  EXPECT_THAT(listed_names(), ElementsAre(older));
  // Straight to the server now; two kept per computer.
  ok("save_webdav_config", {{"config", target(rclone_->port())}});
  exec("INSERT OR REPLACE INTO settings (key, value) VALUES ('webdav_max_remote_backups', '2')");
  const Json name = ok("webdav_backup");
  ASSERT_TRUE(name.is_string());
  EXPECT_THAT(listed_names(), ElementsAre(name.get<std::string>(), older));
}

// A listing and a restore's download that stall are stopped by the cancel
// command, which answers how many it stopped; the restore leaves no file.
TEST_F(WebDavTransferE2eTest, AStalledListingOrRestoreIsCancelled) {
  const std::string bundle = "tarsk-backup-20250301_000000.pc.zip";
  // A listing stalls once its request is in; a download once the program
  // has read the answer's head and written its first bytes into the file
  // it downloads into (the only file in the backup folder), so that the
  // cancel stops the reading of the body, wherever the load puts it.
  constexpr std::uintmax_t kStalledAt = 10;
  const auto downloaded_bytes = [&] {
    std::uintmax_t most = 0;
    std::error_code error;
    for (fs::recursive_directory_iterator it(data() / "backups", error), end; !error && it != end;
         it.increment(error)) {
      std::error_code size_error;
      if (it->is_regular_file(size_error)) {
        const std::uintmax_t size = it->file_size(size_error);
        if (!size_error) most = std::max(most, size);
      }
    }
    return most;
  };
  std::atomic<int> stalls{0};
  std::atomic<bool> listing_stalls{true};
  testing::FakeHttpServer server([&](testing::FakeConnection& conn) {
    while (auto request = conn.read_request(std::chrono::seconds(60))) {
      const bool listing = request->method == "PROPFIND" && request->header("Depth") == "1";
      if (listing && !listing_stalls) {
        conn.respond(207, "<D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>/dav/" + bundle +
                              "</D:href><D:propstat><D:prop><D:getcontentlength>100"
                              "</D:getcontentlength></D:prop></D:propstat></D:response>"
                              "</D:multistatus>");
        continue;
      }
      if (request->method == "GET") {
        // The head and the first bytes: the download is under way once they
        // are in its file.
        conn.write_head(200, {{"Content-Length", "100"}});
        conn.write(std::string(kStalledAt, 'x'));
        conn.wait_for_disconnect(std::chrono::seconds(120));
        return;
      }
      if (listing) {
        ++stalls;
        conn.wait_for_disconnect(std::chrono::seconds(120));
        return;
      }
      conn.respond(207, "");
    }
  });
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(ok("cancel_webdav_operations"), Json(0));
  ok("save_webdav_config", {{"config",
                             {{"host", server.url("")},
                              {"username", "me"},
                              {"password", "pw"},
                              {"path", "/dav/"},
                              {"acceptInvalidCerts", false}}}});

  // The cancel comes once the download's first bytes are in its file: the
  // failure is the body's reading.
  static const struct {
    const char* command;
    bool listing_stalls;
    std::vector<std::string> errors;
  } cases[] = {
      {"webdav_list_backups", true, {"Gateway error: WebDAV PROPFIND failed: request cancelled"}},
      {"webdav_restore",
       false,
       {"Gateway error: Failed to read WebDAV download: request cancelled"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    listing_stalls = c.listing_stalls;
    const int before = stalls;
    testing::BridgeAnswer answer;
    std::thread call([&] { answer = this->call(c.command, {{"fileName", bundle}}); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    const auto stalled = [&] {
      return c.listing_stalls ? stalls != before : downloaded_bytes() >= kStalledAt;
    };
    while (!stalled() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(ok("cancel_webdav_operations"), Json(1));
    call.join();
    EXPECT_NE(answer.status, 200);
    std::vector<std::string> bodies;
    for (const std::string& error : c.errors) bodies.push_back(Json(error).dump());
    EXPECT_THAT(answer.body, ::testing::AnyOfArray(bodies));
  }
  EXPECT_THAT(testing::names_in(data() / "backups"), IsEmpty());
  EXPECT_EQ(ok("cancel_webdav_operations"), Json(0));
}

}  // namespace
}  // namespace tarsk
