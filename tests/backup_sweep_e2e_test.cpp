// The start-up sweep of backup temporaries through the real program: what
// killed WebDAV, S3 and local backups left goes at the next start, and the
// user's files in the backup folder stay, whatever their names.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <utime.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "core/backup/backup_temporaries.hpp"
#include "core/backup/home_identity.hpp"
#include "core/file_store.hpp"
#include "tests/e2e_support/data_set.hpp"
#include "tests/e2e_support/program_fixture.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/files.hpp"

namespace tarsk {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using ::testing::UnorderedElementsAre;

class BackupSweepE2eTest : public testing::ProgramTest {
 protected:
  BackupSweepE2eTest() { command_timeout_ = std::chrono::minutes(2); }

  fs::path data() const { return home_.path() / ".tarsk"; }
  fs::path my_files() const { return home_.path() / "MyFiles"; }
  fs::path images() const { return home_.path() / "Documents" / "tarsk" / "images"; }

  std::size_t runs_under_way() const {
    std::size_t locks = 0;
    std::error_code ec;
    for (fs::directory_iterator it(core::backup_temporaries_dir(my_files()), ec), end;
         !ec && it != end; it.increment(ec))
      if (it->path().extension() == ".lock") ++locks;
    return locks;
  }
  bool wait_for_runs(std::size_t count) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (runs_under_way() < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
};

// With ~/MyFiles as the backup folder: a WebDAV run and an S3 run stuck in
// their uploads and a local backup under way are killed;
// the next start removes their temporaries (and an earlier version's
// leftover of more than a day), and keeps every file of the user's,
// look-alike names and an earlier version's name of today included.
TEST_F(BackupSweepE2eTest, TheNextStartTakesOnlyWhatKilledRunsLeft) {
  testing::Signal webdav_put;
  testing::Signal s3_put;
  testing::FakeHttpServer server([&](testing::FakeConnection& conn) {
    while (auto request = conn.read_request(std::chrono::seconds(60))) {
      if (request->method == "PUT") {
        (request->target.starts_with("/dav/") ? webdav_put : s3_put).notify();
        conn.wait_for_disconnect(std::chrono::seconds(120));
        return;
      }
      // The bundle's name is free: not in the folder, nor under the prefix.
      if (request->target.starts_with("/dav/tarsk-backup-") || request->method == "HEAD") {
        conn.respond(404, "");
      } else if (request->method == "GET") {
        conn.respond(200, "<ListBucketResult><IsTruncated>false</IsTruncated></ListBucketResult>");
      } else {
        conn.respond(207, "");
      }
    }
  });
  const std::string today_legacy = "_s3_upload_0b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d.zip";
  const std::string old_legacy = ".tarsk-db-11111111-2222-4333-8444-555555555555.migrating.db";
  const std::vector<std::string> users = {"_s3_upload_tax-return-2024.zip",
                                          "_webdav_temp_wedding.db",
                                          ".tarsk-bundle-old-photos.migrating", "notes.txt"};
  for (const std::string& name : users) testing::write_file(my_files() / name, "the user's");
  testing::write_file(my_files() / today_legacy, "an earlier version's, this morning");
  testing::write_file(my_files() / old_legacy, "an earlier version's, last week");
  const std::time_t last_week = std::time(nullptr) - 7 * 24 * 3600;
  const utimbuf times{last_week, last_week};
  ASSERT_EQ(::utime((my_files() / old_legacy).c_str(), &times), 0);

  ASSERT_NO_FATAL_FAILURE(start());
  // The program's runs keep their temporaries in its home's folder.
  core::set_this_home_id(core::load_or_create_home_id(data()).value());
  struct Reset {
    ~Reset() { core::set_this_home_id(std::nullopt); }
  } reset;
  save_backup_targets(my_files(), server.url(""));
  ASSERT_NO_FATAL_FAILURE(testing::write_data_set(data(), images(), 20, "image"));

  std::vector<std::thread> requests;
  // Whatever fails, the program goes first, then the requests it held.
  struct Ending {
    std::optional<testing::TarskRun>& run;
    std::vector<std::thread>& requests;
    ~Ending() {
      if (run) run->kill();
      for (std::thread& request : requests)
        if (request.joinable()) request.join();
    }
  } ending{run_, requests};
  requests.push_back(post_in_background("webdav_backup", Json::object()));
  ASSERT_TRUE(webdav_put.wait(std::chrono::seconds(60))) << run_->output();
  requests.push_back(post_in_background("s3_backup", Json::object()));
  ASSERT_TRUE(s3_put.wait(std::chrono::seconds(60))) << run_->output();
  // A large stored file: the local bundle takes a while over it, and is
  // killed once its temporaries are there.
  const std::string large(48 << 20, 'L');
  testing::write_file(images() / "large.png", large);
  exec(
      "INSERT INTO stored_files (id, hash, original_name, size_bytes, storage_path) VALUES "
      "('large', '" +
      core::sha256_hex(large) + "', 'large.png', " + std::to_string(large.size()) +
      ", 'images/large.png')");
  requests.push_back(post_in_background("create_backup", {{"format", "sqlite"}}));
  ASSERT_TRUE(wait_for_runs(3)) << runs_under_way() << " runs\n" << run_->output();
  run_->kill();
  for (std::thread& request : requests) request.join();

  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(run_->wait_for("backup temporaries left by an earlier run")) << run_->output();
  // At least the two remote runs' bundles (their database copies may be
  // gone already once a bundle is made) and the earlier version's file;
  // what the local run had made besides its lock depends on how far it got.
  // The folder's contents below are what counts.
  const std::string output = run_->output();
  const std::size_t line =
      output.rfind("Removed ", output.find("backup temporaries left by an earlier run"));
  ASSERT_NE(line, std::string::npos);
  EXPECT_GE(std::stoi(output.substr(line + 8)), 3) << output.substr(line, 60);
  EXPECT_FALSE(fs::exists(my_files() / ".tarsk-temporaries"));
  EXPECT_THAT(testing::names_in(my_files()),
              UnorderedElementsAre(users[0], users[1], users[2], users[3], today_legacy));
}

}  // namespace
}  // namespace tarsk
