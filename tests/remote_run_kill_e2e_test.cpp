// Remote backup runs killed (SIGKILL) at each of their requests in turn,
// through the real program against rclone's WebDAV server and s3rver. A
// front before the server holds the chosen request: at its answer (the
// server did it, the program never heard), before the first request, or
// halfway through the bundle's body. Each run has the whole road to walk:
// its bundle, its confirmation, then the oldest of its bundles past the
// keep of two. After each kill the program starts again and runs once
// more: that run succeeds, sweeping what the cut one left (by the home's
// record of its uploads), the cut one is on record as failed, the remote
// holds this home's two newest bundles, whole and each with its marker,
// nothing else of this home's (no part of a bundle under a bundle's name,
// which s3rver keeps of a PUT cut short), and another home's files as they
// were; the local backups are as they were.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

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
#include "tests/support/request_front.hpp"
#include "tests/support/s3rver.hpp"
#include "tests/support/test_paths.hpp"

namespace tarsk {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using RemoteFiles = std::map<std::string, std::string>;  // name -> bytes, as the server holds them

constexpr const char* kKillPassword = "kill-steps-pass-5e1f";
constexpr const char* kKillOtherHome = "99999999-8888-4777-8666-555555555555";
constexpr std::size_t kKillKeep = 2;

// A zip that was written to its end: it ends with its central directory's
// end record (the bundle writer adds no comment).
bool written_to_its_end(const std::string& bytes) {
  return bytes.size() >= 22 && bytes.compare(bytes.size() - 22, 4, "PK\x05\x06") == 0;
}

// The names of `files`, for a failure's text.
std::string names_of(const RemoteFiles& files) {
  std::string names;
  for (const auto& [name, bytes] : files) names += "\n  " + name;
  return names;
}

// One remote service as the test drives and reads it.
struct KilledService {
  std::string label;   // "WebDAV", "S3"
  std::string prefix;  // of the commands: "webdav", "s3"
  // A part of the bundle's PUT target.
  std::string bundle_put;
  // What the server holds below the backup folder or prefix, read from its
  // disk.
  std::function<RemoteFiles()> files;
  // Puts files (each holding its own name) there through the server.
  std::function<void(const std::vector<std::string>&)> put;
};

// A second home with a program of its own, on the same remote.
class OtherHome {
 public:
  void start() {
    run_.emplace(home_.path());
    ASSERT_NO_FATAL_FAILURE(testing::connect_bridge(*run_, bridge_));
  }
  testing::TarskRun& run() { return *run_; }
  fs::path images() const { return home_.path() / "Documents" / "tarsk" / "images"; }
  const platform::BridgeInfo& bridge() const { return bridge_; }
  std::string id() const {
    return std::string(testing::read_file(run_->data_dir() / core::kHomeIdFileName).substr(0, 36));
  }
  // The result of a command expected to succeed; null after a failure,
  // which fails the test.
  Json ok(const std::string& command, const Json& args = Json::object()) {
    const platform::HttpReply reply =
        testing::post_command(bridge_, command, args.dump(), std::chrono::minutes(2));
    EXPECT_EQ(reply.status, 200) << command << ": " << reply.body;
    return reply.status == 200 ? Json::parse(reply.body) : Json();
  }

 private:
  testing::TempDir home_;
  std::optional<testing::TarskRun> run_;
  platform::BridgeInfo bridge_;
};

class RemoteRunKillE2eTest : public testing::ProgramTest {
 protected:
  RemoteRunKillE2eTest() { command_timeout_ = std::chrono::minutes(2); }

  fs::path data() const { return home_.path() / ".tarsk"; }
  fs::path local_backups() const { return data() / "backups"; }
  std::string home_id() const {
    return std::string(testing::read_file(data() / core::kHomeIdFileName).substr(0, 36));
  }

  KilledService webdav() {
    EXPECT_FALSE(testing::rclone_program().empty()) << "rclone is not installed (scripts/setup)";
    fs::create_directories(served_.path() / "backups");
    rclone_ = testing::ProxyProcess::start_rclone_webdav(
        testing::rclone_program(), {served_.path(), "me", kKillPassword, {}, {}});
    EXPECT_NE(rclone_, nullptr);
    KilledService service{"WebDAV", "webdav", "/.tarsk-upload-", {}, {}};
    service.files = [this] {
      RemoteFiles found;
      for (const std::string& name : testing::names_in(served_.path() / "backups"))
        found[name] = testing::read_file(served_.path() / "backups" / name);
      return found;
    };
    service.put = [this](const std::vector<std::string>& names) {
      const testing::TempDir dir;
      for (const std::string& name : names) {
        testing::write_file(dir / "body", name);
        const auto put = testing::run_command(
            "curl -sf -u me:" + std::string(kKillPassword) + " -T " +
            testing::shell_quote((dir / "body").string()) + " " +
            testing::shell_quote("http://127.0.0.1:" + std::to_string(rclone_->port()) +
                                 "/backups/" + name));
        ASSERT_EQ(put.exit_code, 0) << name << ": " << put.output;
      }
    };
    return service;
  }
  Json webdav_target(std::uint16_t port) const {
    return {{"host", "http://127.0.0.1:" + std::to_string(port)},
            {"username", "me"},
            {"password", kKillPassword},
            {"path", "/backups/"},
            {"acceptInvalidCerts", false}};
  }

  KilledService s3() {
    EXPECT_FALSE(testing::s3rver_program().empty()) << "s3rver is not installed (scripts/setup)";
    s3rver_ = testing::S3rverPeer::start({store_.path(), "tarsk-backups"});
    EXPECT_NE(s3rver_, nullptr);
    KilledService service{"S3", "s3", "/tarsk-backup-", {}, {}};
    service.files = [this] {
      // s3rver keeps each object in "{key}._S3rver_object" (its metadata
      // beside it).
      static constexpr std::string_view kSuffix = "._S3rver_object";
      RemoteFiles found;
      const fs::path folder = store_.path() / "tarsk-backups" / "tarsk";
      if (!fs::exists(folder)) return found;
      for (const std::string& name : testing::names_in(folder)) {
        if (!name.ends_with(kSuffix)) continue;
        found[name.substr(0, name.size() - kSuffix.size())] = testing::read_file(folder / name);
      }
      return found;
    };
    service.put = [this](const std::vector<std::string>& names) {
      std::string keys;
      for (const std::string& name : names) keys += " " + testing::shell_quote("tarsk/" + name);
      const auto done = testing::run_command(
          "python3 " + testing::shell_quote(testing::source_dir() + "/tests/s3/put_objects.py") +
          " " + testing::shell_quote(s3rver_->server_endpoint()) + " tarsk-backups" + keys);
      ASSERT_EQ(done.exit_code, 0) << done.output;
    };
    return service;
  }
  Json s3_target(std::uint16_t port) const {
    return testing::s3rver_target("http://127.0.0.1:" + std::to_string(port));
  }

  // A bundle of this home's that is no longer there.
  static std::string gone_bundle() {
    return core::backup_file_name(1577836800, core::local_hostname());
  }
  // This home's bundles on the remote (those with a marker of its upload of
  // their size), newest first.
  std::vector<std::string> bundles_of_home(const RemoteFiles& files) const {
    std::vector<std::string> found;
    for (const auto& [name, bytes] : files) {
      const auto marker = core::parse_remote_backup_owner_marker(name);
      if (marker && marker->upload_id && marker->home_id == home_id() &&
          files.contains(marker->bundle) &&
          marker->size == static_cast<std::int64_t>(files.at(marker->bundle).size()))
        found.push_back(marker->bundle);
    }
    std::sort(found.rbegin(), found.rend());
    return found;
  }
  // The names of `files`.
  static std::vector<std::string> names(const RemoteFiles& files) {
    std::vector<std::string> found;
    for (const auto& [name, bytes] : files) found.push_back(name);
    return found;
  }
  // Waits until a bundle made now is named after `newest`, so that a run's
  // requests do not depend on its name being taken.
  static void wait_past(const std::string& newest) {
    while (core::backup_file_name(std::time(nullptr), core::local_hostname()) <= newest)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  // The remote after a run that succeeded: `mine` (this home's bundles,
  // newest first, as the keep leaves them) whole with their markers, and
  // `others` as they were, nothing else; each listed with its owner.
  void expect_remote(const KilledService& service, const std::vector<std::string>& mine,
                     const RemoteFiles& others) {
    const RemoteFiles files = service.files();
    std::set<std::string> expected;
    for (const auto& [name, bytes] : others) expected.insert(name);
    for (const std::string& bundle : mine) {
      expected.insert(bundle);
      expected.insert(testing::upload_marker_of(names(files), bundle, home_id()));
    }
    std::set<std::string> held;
    for (const auto& [name, bytes] : files) held.insert(name);
    EXPECT_EQ(held, expected);
    for (const auto& [name, bytes] : others) {
      const auto found = files.find(name);
      if (found != files.end()) {
        EXPECT_EQ(found->second, bytes) << name;
      }
    }
    std::map<std::string, std::string> owners;
    for (const std::string& bundle : mine) {
      const auto found = files.find(bundle);
      if (found == files.end()) continue;
      EXPECT_TRUE(written_to_its_end(found->second)) << bundle << " is cut short";
      const std::string marker = testing::upload_marker_of(names(files), bundle, home_id());
      EXPECT_EQ(files.count(marker) ? files.at(marker) : std::string(), home_id() + "\n");
      owners[bundle] = "this";
    }
    owners[other_bundle_] = "other";
    owners[unknown_bundle_] = "unknown";
    std::map<std::string, std::string> listed;
    for (const Json& backup : ok(service.prefix + "_list_backups")) {
      const std::string name = backup["fileName"];
      listed[name] = backup["owner"];
      const auto found = files.find(name);
      if (found != files.end()) {
        EXPECT_EQ(backup["size"], Json(found->second.size())) << name;
      }
    }
    EXPECT_EQ(listed, owners);
  }

  // What is made before the kills: a local backup, another home's files
  // (a bundle with its marker, a marker whose bundle is gone, on WebDAV a
  // temporary), a bundle without a marker, and this home's two bundles.
  void prepare(const KilledService& service, const Json& target) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(testing::write_data_set(data(),
                                                    home_.path() / "Documents" / "tarsk" / "images",
                                                    5, testing::incompressible_bytes(256 << 10)));
    local_ = ok("create_backup", {{"format", "sqlite"}});
    ok("save_" + service.prefix + "_config", {{"config", target}});
    exec("INSERT OR REPLACE INTO settings (key, value) VALUES ('" + service.prefix +
         "_max_remote_backups', '" + std::to_string(kKillKeep) + "')");
    other_bundle_ = core::backup_file_name(1600000000, "other-computer");
    unknown_bundle_ = core::backup_file_name(1500000000, "old-version");
    ASSERT_NO_FATAL_FAILURE(service.put({other_bundle_, unknown_bundle_}));
    const auto sizes = service.files();
    ASSERT_TRUE(sizes.contains(other_bundle_));
    std::vector<std::string> others = {
        core::remote_upload_marker(other_bundle_, kKillOtherHome, core::new_uuid(),
                                   static_cast<std::int64_t>(sizes.at(other_bundle_).size())),
        core::remote_upload_marker(gone_bundle(), kKillOtherHome, core::new_uuid(), 100)};
    if (service.label == "WebDAV")
      others.push_back(core::remote_upload_temporary_name(kKillOtherHome, core::new_uuid()));
    ASSERT_NO_FATAL_FAILURE(service.put(others));
    others_ = service.files();
    for (std::size_t i = 0; i < kKillKeep; ++i) ok(service.prefix + "_backup");
    ASSERT_EQ(bundles_of_home(service.files()).size(), kKillKeep);
  }

  // Runs the home's backup with the front holding as `hold` says and kills
  // the program there; then starts it again and backs up once more, and
  // checks what that leaves. The killed run's requests up to the hold are
  // those of `reference` (when given). What the killed run left behind of
  // this home's that was not a whole bundle with its marker goes into
  // `left`.
  void kill_and_run_again(const KilledService& service, testing::RequestFront& front,
                          const testing::FrontHold& hold,
                          const std::vector<testing::FrontRequest>* reference,
                          std::set<std::string>& left) {
    const RemoteFiles before = service.files();
    const std::vector<std::string> mine_before = bundles_of_home(before);
    wait_past(mine_before.front());
    front.reset(hold);
    std::thread backup = post_in_background(service.prefix + "_backup", Json::object());
    const auto held = front.wait_held(std::chrono::seconds(60));
    run_->kill();
    backup.join();
    const std::vector<testing::FrontRequest> cut = front.log();
    front.reset();
    ASSERT_TRUE(held) << run_->output();
    if (reference != nullptr) {
      for (std::size_t i = 0; i < cut.size() && i < reference->size(); ++i)
        ASSERT_EQ(cut[i].method, (*reference)[i].method) << i << ": " << cut[i].target;
    }

    // What the cut run left: a bundle that landed whole is the home's, the
    // rest is for the next run to delete.
    const RemoteFiles after_kill = service.files();
    std::vector<std::string> mine = mine_before;
    for (const std::string& bundle : bundles_of_home(after_kill)) {
      if (before.contains(bundle)) continue;
      EXPECT_TRUE(written_to_its_end(after_kill.at(bundle))) << bundle << " is listed cut short";
      mine.push_back(bundle);
    }
    for (const auto& [name, bytes] : after_kill) {
      const auto marker = core::parse_remote_backup_owner_marker(name);
      const bool landed =
          std::find(mine.begin(), mine.end(), marker ? marker->bundle : name) != mine.end();
      if (!before.contains(name) && !landed) left.insert(name);
    }

    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_TRUE(run_->wait_for("The last " + service.label + " backup was interrupted"))
        << run_->output();
    EXPECT_EQ(ok("get_" + service.prefix + "_sync_status")["lastSyncStatus"], "failed");
    const Json made = ok(service.prefix + "_backup");
    ASSERT_TRUE(made.is_string());
    EXPECT_EQ(ok("get_" + service.prefix + "_sync_status")["lastSyncStatus"], "success");
    mine.push_back(made);
    std::sort(mine.rbegin(), mine.rend());
    mine.resize(std::min(mine.size(), kKillKeep));
    {
      // What the cut run and the next one asked, when the remote is not right.
      std::string asked =
          "this home's bundles before: " + ::testing::PrintToString(mine_before) + "\nthe cut run:";
      for (const auto& request : cut) asked += "\n  " + request.method + " " + request.target;
      asked += "\nthe next run:";
      for (const auto& request : front.log())
        asked += "\n  " + request.method + " " + request.target;
      SCOPED_TRACE(asked);
      ASSERT_NO_FATAL_FAILURE(expect_remote(service, mine, others_));
    }

    // The local backups: the one made at the start, nothing of the runs'.
    const Json listed = ok("list_backups");
    ASSERT_EQ(listed.size(), 1u) << listed.dump();
    EXPECT_EQ(listed[0]["id"], local_["id"]);
    EXPECT_THAT(testing::names_in(local_backups()),
                ::testing::ElementsAre(
                    fs::path(local_["filePath"].get<std::string>()).filename().string()));
  }

  // Every kill in turn: before the first request, halfway through the
  // bundle's body, and at the answer of each request of a run that goes
  // the whole way (a reference run made first, unheld).
  void kill_at_each_step(const KilledService& service, testing::RequestFront& front) {
    const std::vector<std::string> mine_before = bundles_of_home(service.files());
    wait_past(mine_before.front());
    front.reset();
    ok(service.prefix + "_backup");
    const std::vector<testing::FrontRequest> reference = front.log();
    EXPECT_EQ(front.unframed(), 0u);
    ASSERT_GE(reference.size(), 8u);
    // The run deleted its oldest bundle and its marker.
    EXPECT_EQ(reference.back().method, "DELETE");

    std::set<std::string> left;
    {
      SCOPED_TRACE("killed before its first request");
      ASSERT_NO_FATAL_FAILURE(kill_and_run_again(
          service, front,
          {[](const auto& log) { return log.size() == 1; }, testing::HoldPoint::Head}, nullptr,
          left));
    }
    {
      SCOPED_TRACE("killed halfway through the bundle's body");
      const std::string part = service.bundle_put;
      ASSERT_NO_FATAL_FAILURE(kill_and_run_again(
          service, front,
          {[part](const auto& log) {
             return log.back().method == "PUT" && log.back().target.find(part) != std::string::npos;
           },
           testing::HoldPoint::HalfBody},
          nullptr, left));
    }
    for (std::size_t step = 0; step < reference.size(); ++step) {
      SCOPED_TRACE("killed at the answer of request " + std::to_string(step + 1) + ": " +
                   reference[step].method + " " + reference[step].target);
      ASSERT_NO_FATAL_FAILURE(kill_and_run_again(
          service, front,
          {[step](const auto& log) { return log.size() == step + 1; }, testing::HoldPoint::Answer},
          &reference, left));
    }
    // Some kills did leave something of the home's (a marker without its
    // bundle), which the next run took away.
    bool marker_left = false;
    for (const std::string& name : left)
      marker_left = marker_left || core::parse_remote_backup_owner_marker(name).has_value();
    EXPECT_TRUE(marker_left) << ::testing::PrintToString(left);
  }

  testing::TempDir served_;
  testing::TempDir store_;
  std::unique_ptr<testing::ProxyProcess> rclone_;
  std::unique_ptr<testing::S3rverPeer> s3rver_;
  Json local_;
  std::string other_bundle_;
  std::string unknown_bundle_;
  RemoteFiles others_;
};

// WebDAV against rclone: the folder's check, the name's lookup, the
// marker's PUT, the temporary's PUT (halfway and whole), the MOVE, its
// confirmation, the listing and the DELETEs of the sweep and the keep.
TEST_F(RemoteRunKillE2eTest, AWebDavRunKilledAtEachStep) {
  const KilledService service = webdav();
  ASSERT_NE(rclone_, nullptr);
  testing::RequestFront front(rclone_->port());
  ASSERT_NO_FATAL_FAILURE(prepare(service, webdav_target(front.port())));
  ASSERT_NO_FATAL_FAILURE(kill_at_each_step(service, front));
}

// S3 against s3rver: the name's lookup, the marker's PUT, the bundle's PUT
// (halfway and whole), its confirmation, the listing and the DELETEs of the
// sweep and the keep; what a cut run left is deleted by the next run of the
// home, another home's marker whose bundle is gone is not.
TEST_F(RemoteRunKillE2eTest, AnS3RunKilledAtEachStep) {
  const KilledService service = s3();
  ASSERT_NE(s3rver_, nullptr);
  testing::RequestFront front(s3rver_->port());
  ASSERT_NO_FATAL_FAILURE(prepare(service, s3_target(front.port())));
  ASSERT_NO_FATAL_FAILURE(kill_at_each_step(service, front));
}

// Another home's upload under way in the same folder while a run of this
// home sweeps: rclone's listing then ends at the file being written (before
// every bundle's name), and the run deletes none of its markers, whose
// bundles are there. Killed, the other home's run leaves its temporary and
// its marker, which this home's next run leaves alone, and which the other
// home's next run takes away.
TEST_F(RemoteRunKillE2eTest, AnUploadOfAnotherHomeUnderWayLeavesTheSweepsMarkersAlone) {
  const KilledService service = webdav();
  ASSERT_NE(rclone_, nullptr);
  testing::RequestFront front(rclone_->port());
  const Json target = webdav_target(front.port());
  ASSERT_NO_FATAL_FAILURE(start());
  ok("save_webdav_config", {{"config", target}});
  for (int run = 0; run < 2; ++run) ok("webdav_backup");
  OtherHome other;
  ASSERT_NO_FATAL_FAILURE(other.start());
  ASSERT_NO_FATAL_FAILURE(testing::write_data_set(other.run().data_dir(), other.images(), 5,
                                                  testing::incompressible_bytes(256 << 10)));
  other.ok("save_webdav_config", {{"config", target}});
  const std::string theirs = "/.tarsk-upload-" + other.id() + ".";
  front.reset(testing::FrontHold{[theirs](const auto& log) {
                                   return log.back().method == "PUT" &&
                                          log.back().target.find(theirs) != std::string::npos;
                                 },
                                 testing::HoldPoint::HalfBody});
  std::thread upload = post_in_background(other.bridge(), "webdav_backup", Json::object());
  const bool held = front.wait_held(std::chrono::seconds(60)).has_value();
  if (!held) {
    std::string asked;
    for (const auto& request : front.log()) asked += "\n  " + request.method + " " + request.target;
    ADD_FAILURE() << "the other home's upload was not held; asked:" << asked << "\n"
                  << other.run().output();
  }

  // This home's run takes a name after the one the held run marked, so
  // that the two do not share it (AKilledRunsMarkerOnAnotherHomesBundle).
  for (const auto& request : front.log()) {
    const std::string name = request.target.substr(request.target.rfind('/') + 1);
    if (const auto marker = core::parse_remote_backup_owner_marker(name)) wait_past(marker->bundle);
  }
  const std::string third = ok("webdav_backup");
  std::vector<std::string> mine = bundles_of_home(service.files());
  EXPECT_EQ(mine.size(), 3u) << names_of(service.files());
  other.run().kill();
  upload.join();
  ASSERT_TRUE(held);

  // With the folder listed whole again, the keep of two and the sweep of
  // this home's leftovers; the other home's stay until its next run.
  exec("INSERT OR REPLACE INTO settings (key, value) VALUES ('webdav_max_remote_backups', '2')");
  const std::string fourth = ok("webdav_backup");
  RemoteFiles files = service.files();
  EXPECT_THAT(bundles_of_home(files), ::testing::ElementsAre(fourth, third));
  std::size_t theirs_left = 0;
  for (const auto& [name, bytes] : files) {
    EXPECT_FALSE(name.starts_with(".tarsk-upload-" + home_id())) << name;
    if (name.find(other.id()) != std::string::npos) ++theirs_left;
  }
  EXPECT_EQ(theirs_left, 2u) << names_of(files);
  ASSERT_NO_FATAL_FAILURE(other.start());
  const Json made = other.ok("webdav_backup");
  files = service.files();
  theirs_left = 0;
  for (const auto& [name, bytes] : files)
    if (name.find(other.id()) != std::string::npos) ++theirs_left;
  EXPECT_EQ(theirs_left, 1u) << names_of(files);
  EXPECT_TRUE(files.contains(made.get<std::string>()));
  EXPECT_THAT(bundles_of_home(files), ::testing::ElementsAre(fourth, third));
}

// A run of another home killed after its marker went up leaves it for a
// name no bundle holds yet, which this home's run may then take: each home
// still keeps what it wrote and lists the other's as another's, the other
// home's next run takes its own leftover away (judged by its record), and
// its keep of one deletes only its own bundles. A name an earlier version's
// killed run left its marker on (which names the home only) is passed over.
TEST_F(RemoteRunKillE2eTest, AKilledRunsMarkerOnANameThisHomeTakes) {
  const KilledService service = webdav();
  ASSERT_NE(rclone_, nullptr);
  testing::RequestFront front(rclone_->port());
  const Json target = webdav_target(front.port());
  ASSERT_NO_FATAL_FAILURE(start());
  ok("save_webdav_config", {{"config", target}});
  OtherHome other;
  ASSERT_NO_FATAL_FAILURE(other.start());
  other.ok("save_webdav_config", {{"config", target}});
  const std::string keep_one =
      "INSERT OR REPLACE INTO settings (key, value) VALUES ('webdav_max_remote_backups', '1')";
  exec(keep_one);
  testing::run_program_sql(other.run().data_dir(), keep_one);

  // An earlier version's markers of the other home for the names of the
  // next seconds: this home's run passes over them.
  std::vector<std::string> earlier;
  const std::time_t now = std::time(nullptr);
  for (int second = 0; second < 4; ++second)
    earlier.push_back(core::earlier_owner_marker(
        other.id(), core::backup_file_name(now + second, core::local_hostname())));
  ASSERT_NO_FATAL_FAILURE(service.put(earlier));
  const std::string first = ok("webdav_backup");
  EXPECT_GT(first, core::backup_file_name(now + 3, core::local_hostname()));
  wait_past(first);

  // The other home's run, killed once its marker is up and its bundle
  // under way.
  const std::string theirs_up = "/.tarsk-upload-" + other.id() + ".";
  front.reset(testing::FrontHold{[theirs_up](const auto& log) {
                                   return log.back().method == "PUT" &&
                                          log.back().target.find(theirs_up) != std::string::npos;
                                 },
                                 testing::HoldPoint::Head});
  std::thread cut = post_in_background(other.bridge(), "webdav_backup", Json::object());
  const bool held = front.wait_held(std::chrono::seconds(60)).has_value();
  other.run().kill();
  cut.join();
  front.reset();
  ASSERT_TRUE(held) << other.run().output();
  std::string left_on;  // the name its marker is for
  for (const auto& [name, bytes] : service.files())
    if (const auto marker = core::parse_remote_backup_owner_marker(name);
        marker && marker->home_id == other.id() && marker->upload_id)
      left_on = marker->bundle;
  ASSERT_FALSE(left_on.empty()) << names_of(service.files());

  // This home's run: the name is free of bundles; the run takes it, or gives
  // way to the marker of an upload whose id goes first.
  const std::string mine = ok("webdav_backup");
  EXPECT_GE(mine, left_on);
  ASSERT_NO_FATAL_FAILURE(other.start());
  wait_past(mine);
  const std::string theirs = other.ok("webdav_backup");
  const std::string mine_after = ok("webdav_backup");

  const RemoteFiles files = service.files();
  std::set<std::string> held_names;
  for (const auto& [name, bytes] : files) held_names.insert(name);
  // Each home's keep of one: this home's newest, the other's newest; the
  // earlier version's markers stay (nothing tells what they were for).
  std::set<std::string> expected(earlier.begin(), earlier.end());
  for (const auto& [bundle, home] :
       {std::pair{theirs, other.id()}, std::pair{mine_after, home_id()}}) {
    expected.insert(bundle);
    expected.insert(testing::upload_marker_of(names(files), bundle, home));
  }
  EXPECT_EQ(held_names, expected) << names_of(files);
  for (const std::string& bundle : {theirs, mine_after})
    EXPECT_TRUE(written_to_its_end(files.count(bundle) ? files.at(bundle) : std::string()))
        << bundle;
  const auto owner_of = [](const Json& listed, const std::string& name) {
    for (const Json& backup : listed)
      if (backup["fileName"] == name) return backup["owner"].get<std::string>();
    return std::string("not listed");
  };
  const Json listed = other.ok("webdav_list_backups");
  EXPECT_EQ(owner_of(listed, theirs), "this");
  EXPECT_EQ(owner_of(listed, mine_after), "other");
  const Json mine_listed = ok("webdav_list_backups");
  EXPECT_EQ(owner_of(mine_listed, theirs), "other");
  EXPECT_EQ(owner_of(mine_listed, mine_after), "this");
}

}  // namespace
}  // namespace tarsk
