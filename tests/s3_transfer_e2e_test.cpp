// S3 backups through the real program against s3rver (behind its signature
// check, which refuses a body that does not match its hash), behind a relay
// that takes the program's bytes at the pace of a slow uplink with the
// socket buffers the system gives both ends, which hold seconds of that
// pace as a real link's do: a bundle whose upload takes longer than an
// attempt's limit and the stall window together lands whole, sent once,
// while its last bytes leave the buffers long after they were handed over;
// one the server stops reading is refused after the stall window in each
// attempt the client allows, and the backup fails naming the stall.
//
// The limits are shortened through the environment so that the cases take
// seconds: the attempt limit stands for the 300 s one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "tests/e2e_support/data_set.hpp"
#include "tests/e2e_support/program_fixture.hpp"
#include "tests/support/files.hpp"
#include "tests/support/s3rver.hpp"
#include "tests/support/test_paths.hpp"
#include "tests/support/throttled_relay.hpp"

namespace tarsk {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using ::testing::IsEmpty;

constexpr std::size_t kUplinkBytesPerSecond = 64 << 10;
constexpr auto kShortAttemptLimit = std::chrono::seconds(2);
constexpr auto kShortCallLimit = std::chrono::seconds(4);

std::string milliseconds_text(std::chrono::milliseconds duration) {
  return std::to_string(duration.count());
}

class S3TransferE2eTest : public testing::ProgramTest {
 protected:
  S3TransferE2eTest() { command_timeout_ = std::chrono::minutes(3); }

  void SetUp() override {
    ASSERT_FALSE(testing::s3rver_program().empty()) << "s3rver is not installed (scripts/setup)";
    s3rver_ = testing::S3rverPeer::start({store_.path(), "tarsk-backups"});
    ASSERT_NE(s3rver_, nullptr);
    relay_.emplace(s3rver_->port(), kUplinkBytesPerSecond, testing::RelayBuffers::System);
  }

  void start_with_window(std::chrono::milliseconds window) {
    start({{"TARSK_S3_ATTEMPT_LIMIT_MS", milliseconds_text(kShortAttemptLimit)},
           {"TARSK_S3_CALL_LIMIT_MS", milliseconds_text(kShortCallLimit)},
           {"TARSK_S3_STALL_WINDOW_MS", milliseconds_text(window)}});
    ok("save_s3_config", {{"config",
                           {{"bucket", "tarsk-backups"},
                            {"region", "us-east-1"},
                            {"prefix", "tarsk/"},
                            {"endpointUrl", "http://127.0.0.1:" + std::to_string(relay_->port())},
                            {"forcePathStyle", true},
                            {"useDefaultCredentials", false},
                            {"accessKeyId", "S3RVER"},
                            {"secretAccessKey", "S3RVER"},
                            {"sessionToken", nullptr}}}});
  }

  fs::path data() const { return home_.path() / ".tarsk"; }
  // A home whose bundle takes about ten seconds at the uplink's pace.
  void write_large_home() {
    ASSERT_NO_FATAL_FAILURE(testing::write_data_set(data(),
                                                    home_.path() / "Documents" / "tarsk" / "images",
                                                    10, testing::incompressible_bytes(600 << 10)));
  }

  testing::TempDir store_;
  std::unique_ptr<testing::S3rverPeer> s3rver_;
  std::optional<testing::ThrottledRelay> relay_;
};

TEST_F(S3TransferE2eTest, ASlowUplinkOutlivesTheAttemptLimitAndTheStallWindow) {
  constexpr auto kWindow = std::chrono::seconds(4);
  ASSERT_NO_FATAL_FAILURE(start_with_window(kWindow));
  ASSERT_NO_FATAL_FAILURE(write_large_home());
  const auto began = std::chrono::steady_clock::now();
  const Json name = ok("s3_backup");
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(name.is_string()) << run_->output();
  EXPECT_GT(took, kShortAttemptLimit + kWindow);
  EXPECT_EQ(ok("get_s3_sync_status")["lastSyncStatus"], "success");
  // The check let the body through only as its hash said it was: whole.
  const Json listed = ok("s3_list_backups");
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0]["fileName"], name);
  const auto size = listed[0]["size"].get<std::size_t>();
  EXPECT_GT(size, std::size_t{600} << 10);
  // Sent once: no attempt was given up while its bytes moved.
  EXPECT_LT(relay_->relayed(), size + size / 2);
  EXPECT_THAT(testing::names_in(data() / "backups"), IsEmpty());
}

TEST_F(S3TransferE2eTest, AServerThatStopsReadingIsRefusedAfterTheStallWindow) {
  constexpr auto kWindow = std::chrono::seconds(2);
  ASSERT_NO_FATAL_FAILURE(start_with_window(kWindow));
  ASSERT_NO_FATAL_FAILURE(write_large_home());
  testing::BridgeAnswer answer;
  std::thread backup([&] { answer = call("s3_backup", Json::object()); });
  const bool moving = relay_->wait_for_relayed(128 << 10);
  relay_->stop_reading_all();
  backup.join();
  ASSERT_TRUE(moving) << run_->output();
  EXPECT_NE(answer.status, 200);
  EXPECT_EQ(answer.body,
            "\"Gateway error: S3 upload failed: network request failed (timeout). Check S3 "
            "endpoint, proxy, DNS, and network connectivity. Details: the upload stalled: "
            "Operation too slow. Less than 1 bytes/sec transferred the last 2 seconds\"");
  // Each of the five attempts the client allows, and no more: a stalled
  // attempt's connection is dropped, so each has one of its own; beside them
  // the owner marker's PUT before (whose kept connection the first attempt
  // may take). The marker stays: a cut upload may have left an object at
  // the bundle's name, which the next run judges by it.
  EXPECT_GE(relay_->accepted(), 5u);
  EXPECT_LE(relay_->accepted(), 6u);
  EXPECT_EQ(ok("get_s3_sync_status")["lastSyncStatus"], "failed");
  EXPECT_THAT(testing::names_in(data() / "backups"), IsEmpty());
}

}  // namespace
}  // namespace tarsk
