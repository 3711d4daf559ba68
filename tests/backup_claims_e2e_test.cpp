// Remote backups that a copy, a restore, a wrong clock or a changed address
// cannot turn against the home that wrote them, through the real program:
// a `cp -a` copy of a home and the original both running, a bundle of a
// running home restored on another, the clock set back 400 days
// (`faketime`), the same server reached as 127.0.0.1 then localhost,
// folder paths that need escaping, a home id removed while the program
// runs; against rclone's WebDAV server and s3rver, and an S3-shaped server
// of the test's own that misbehaves, one quirk at a time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/backup/home_identity.hpp"
#include "core/backup/remote_backup_names.hpp"
#include "tests/e2e_support/data_set.hpp"
#include "tests/e2e_support/program_fixture.hpp"
#include "tests/e2e_support/program_of_a_home.hpp"
#include "tests/support/command.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/files.hpp"
#include "tests/support/proxy_process.hpp"
#include "tests/support/s3rver.hpp"
#include "tests/support/test_paths.hpp"

namespace tarsk {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing::ProgramOfAHome;
using OwnersByName = ProgramOfAHome::OwnersByName;
using ::testing::HasSubstr;
using ::testing::SizeIs;

constexpr const char* kClaimsPassword = "claims-pass-5d21";

void wait_a_second() { std::this_thread::sleep_for(std::chrono::milliseconds(1100)); }

std::string home_id_in(const fs::path& home) {
  return std::string(testing::read_file(home / ".tarsk" / core::kHomeIdFileName).substr(0, 36));
}

// "%XX" escapes of a URL's path or query read back.
std::string url_decoded_text(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// A small S3-shaped server (path style, one bucket, no signature check)
// that holds its objects in memory and misbehaves in one way a test
// chooses.
class QuirkyS3 {
 public:
  struct Quirks {
    std::size_t page_size = 1000;
    bool repeat_keys = false;   // every page lists each of its keys twice
    bool repeat_token = false;  // every truncated page sends the same token
    bool truncated_without_token = false;
    std::chrono::milliseconds listing_lag{0};  // new objects listed only so long after their PUT
    bool first_bundle_cut = false;  // the first bundle's PUT is answered 200 and kept cut
  };

  explicit QuirkyS3(Quirks quirks)
      : quirks_(quirks), server_([this](testing::FakeConnection& conn) { serve(conn); }) {}

  std::string endpoint() const { return server_.url(""); }
  std::map<std::string, std::string> objects() const {
    const std::lock_guard lock(mutex_);
    std::map<std::string, std::string> held;
    for (const auto& [key, object] : objects_) held[key] = object.bytes;
    return held;
  }
  std::size_t listings() const { return listings_; }

 private:
  struct Object {
    std::string bytes;
    std::chrono::steady_clock::time_point put_at;
  };

  void serve(testing::FakeConnection& conn) {
    while (auto request = conn.read_request(std::chrono::seconds(60))) {
      const std::size_t query_at = request->target.find('?');
      const std::string path = request->target.substr(0, query_at);
      std::map<std::string, std::string> query;
      if (query_at != std::string::npos) {
        std::string_view rest = std::string_view(request->target).substr(query_at + 1);
        while (!rest.empty()) {
          const std::string_view pair = rest.substr(0, rest.find('&'));
          rest = pair.size() == rest.size() ? std::string_view() : rest.substr(pair.size() + 1);
          const std::size_t eq = pair.find('=');
          query[std::string(pair.substr(0, eq))] =
              eq == std::string_view::npos ? "" : url_decoded_text(pair.substr(eq + 1));
        }
      }
      const std::string bucket = "/tarsk-backups";
      const std::string key = path.size() > bucket.size() + 1
                                  ? url_decoded_text(path.substr(bucket.size() + 1))
                                  : std::string();
      const std::lock_guard lock(mutex_);
      if (request->method == "PUT") {
        if (request->header("If-None-Match") && objects_.contains(key)) {
          conn.respond(412, "<Error><Code>PreconditionFailed</Code></Error>");
          continue;
        }
        std::string bytes = request->body;
        if (quirks_.first_bundle_cut && !cut_done_ &&
            key.find("/tarsk-backup-") != std::string::npos) {
          cut_done_ = true;
          bytes.resize(bytes.size() / 2);
        }
        objects_[key] = {bytes, std::chrono::steady_clock::now()};
        conn.respond(200, "");
      } else if (request->method == "HEAD") {
        const auto found = objects_.find(key);
        if (found == objects_.end()) {
          conn.respond(404, "");
        } else {
          conn.write_head(200, {{"Content-Length", std::to_string(found->second.bytes.size())}});
        }
      } else if (request->method == "DELETE") {
        objects_.erase(key);
        conn.respond(204, "");
      } else if (request->method == "GET" && key.empty()) {
        ++listings_;
        conn.respond(200, listing(query));
      } else if (request->method == "GET") {
        const auto found = objects_.find(key);
        conn.respond(found == objects_.end() ? 404 : 200,
                     found == objects_.end() ? std::string() : found->second.bytes);
      } else {
        conn.respond(200, "");
      }
    }
  }

  std::string listing(const std::map<std::string, std::string>& query) {
    const std::string prefix = query.contains("prefix") ? query.at("prefix") : "";
    std::string after;
    if (query.contains("continuation-token")) after = query.at("continuation-token");
    if (query.contains("start-after")) after = query.at("start-after");
    if (after == "same-token") after.clear();
    std::vector<std::string> keys;
    const auto now = std::chrono::steady_clock::now();
    for (const auto& [key, object] : objects_)
      if (key.starts_with(prefix) && key > after && now - object.put_at >= quirks_.listing_lag)
        keys.push_back(key);
    const bool truncated = keys.size() > quirks_.page_size;
    if (truncated) keys.resize(quirks_.page_size);
    std::string body = "<ListBucketResult><Name>tarsk-backups</Name>";
    for (const std::string& key : keys) {
      const std::string entry = "<Contents><Key>" + key + "</Key><Size>" +
                                std::to_string(objects_.at(key).bytes.size()) +
                                "</Size></Contents>";
      body += entry;
      if (quirks_.repeat_keys) body += entry;
    }
    body += truncated ? "<IsTruncated>true</IsTruncated>" : "<IsTruncated>false</IsTruncated>";
    if (truncated && !quirks_.truncated_without_token)
      body += "<NextContinuationToken>" +
              std::string(quirks_.repeat_token ? "same-token" : keys.back()) +
              "</NextContinuationToken>";
    return body + "</ListBucketResult>";
  }

  Quirks quirks_;
  mutable std::mutex mutex_;
  std::map<std::string, Object> objects_;
  bool cut_done_ = false;
  std::atomic<std::size_t> listings_{0};
  testing::FakeHttpServer server_;
};

class BackupClaimsE2eTest : public testing::ProgramTest {
 protected:
  BackupClaimsE2eTest() { command_timeout_ = std::chrono::minutes(2); }

  void serve_rclone() {
    ASSERT_FALSE(testing::rclone_program().empty()) << "rclone is not installed (scripts/setup)";
    fs::create_directories(served_.path() / "backups");
    rclone_ = testing::ProxyProcess::start_rclone_webdav(
        testing::rclone_program(), {served_.path(), "me", kClaimsPassword, {}, {}});
    ASSERT_NE(rclone_, nullptr);
  }
  void serve_s3rver() {
    ASSERT_FALSE(testing::s3rver_program().empty()) << "s3rver is not installed (scripts/setup)";
    s3rver_ = testing::S3rverPeer::start({store_.path(), "tarsk-backups"});
    ASSERT_NE(s3rver_, nullptr);
  }
  Json webdav_target(const std::string& host, const std::string& path = "/backups/") const {
    return {{"host", host},
            {"username", "me"},
            {"password", kClaimsPassword},
            {"path", path},
            {"acceptInvalidCerts", false}};
  }
  std::string rclone_host(const std::string& name = "127.0.0.1") const {
    return "http://" + name + ":" + std::to_string(rclone_->port());
  }
  fs::path dav_folder() const { return served_.path() / "backups"; }
  std::vector<std::string> dav_names() const { return testing::names_in(dav_folder()); }
  // Both targets configured on `home`, each keeping `keep`; local backups
  // into `folder` when given.
  void configure(ProgramOfAHome& home, int keep, const fs::path& folder = {}) {
    home.ok("save_webdav_config", {{"config", webdav_target(rclone_host())}});
    home.ok("save_s3_config", {{"config", testing::s3rver_target(s3rver_->endpoint())}});
    keep_on(home, keep);
    if (!folder.empty())
      home.ok("update_backup_settings", {{"backupSettings",
                                          {{"enabled", false},
                                           {"intervalHours", 1},
                                           {"maxCount", 2},
                                           {"backupDir", folder.string()}}}});
  }
  static void keep_on(ProgramOfAHome& home, int keep) {
    testing::run_program_sql(
        home.run().data_dir(),
        "INSERT OR REPLACE INTO settings (key, value) VALUES ('webdav_max_remote_backups', '" +
            std::to_string(keep) + "'), ('s3_max_remote_backups', '" + std::to_string(keep) + "')");
  }
  // The home id each listing entry names, by name.
  static std::map<std::string, std::string> home_ids(ProgramOfAHome& home,
                                                     const std::string& command,
                                                     const std::string& key = "fileName") {
    std::map<std::string, std::string> found;
    for (const Json& entry : home.ok(command))
      found[entry[key]] = entry["homeId"].is_string() ? entry["homeId"].get<std::string>() : "";
    return found;
  }

  testing::TempDir served_;
  testing::TempDir store_;
  std::unique_ptr<testing::ProxyProcess> rclone_;
  std::unique_ptr<testing::S3rverPeer> s3rver_;
};

// Home B, a `cp -a` of home A, both running, keep 2, one local backup
// folder for both (set in the settings, copied with the home): B takes an
// id of its own; it lists A's bundles and local backups as inherited, with
// A's id, and its third WebDAV and S3 backups and its scheduled keep-2
// backup delete none of them; A lists them as its own still. Told to take
// them over (`adopt_former_backups`), B prunes them from then on.
TEST_F(BackupClaimsE2eTest, ACopyRunningBesideTheOriginalNeverPrunesWhatTheOriginalWrote) {
  ASSERT_NO_FATAL_FAILURE(serve_rclone());
  ASSERT_NO_FATAL_FAILURE(serve_s3rver());
  const testing::TempDir shared;
  const fs::path folder = shared.path() / "backups";
  const fs::path a_home = home_.path();
  ProgramOfAHome a;
  ASSERT_NO_FATAL_FAILURE(a.start(a_home, a_home));
  ASSERT_NO_FATAL_FAILURE(configure(a, 0, folder));
  std::vector<std::string> a_dav, a_s3, a_local;
  for (int i = 0; i < 3; ++i) {
    wait_a_second();
    a_dav.push_back(a.ok("webdav_backup"));
    a_s3.push_back(a.ok("s3_backup"));
  }
  for (int i = 0; i < 4; ++i)
    a_local.push_back(a.ok("create_backup", {{"format", "sqlite"}})["filePath"]);
  a.stop();
  const testing::TempDir copies;
  const fs::path b_home = copies.path() / "b";
  const auto copied = testing::run_command("cp -a " + testing::shell_quote(a_home.string()) + " " +
                                           testing::shell_quote(b_home.string()));
  ASSERT_EQ(copied.exit_code, 0) << copied.output;

  ProgramOfAHome b;
  ASSERT_NO_FATAL_FAILURE(a.start(a_home, a_home));
  ASSERT_NO_FATAL_FAILURE(b.start(b_home, b_home));
  const std::string a_id = home_id_in(a_home);
  ASSERT_NE(home_id_in(b_home), a_id);
  EXPECT_TRUE(b.run().wait_for("This home is a copy of the home " + a_id)) << b.run().output();
  keep_on(a, 2);
  keep_on(b, 2);
  std::vector<std::string> b_dav, b_s3;
  for (int i = 0; i < 3; ++i) {
    wait_a_second();
    b_dav.push_back(b.ok("webdav_backup"));
    b_s3.push_back(b.ok("s3_backup"));
  }
  for (const auto& [command, a_made, b_made] : {std::tuple{"webdav_list_backups", &a_dav, &b_dav},
                                                std::tuple{"s3_list_backups", &a_s3, &b_s3}}) {
    SCOPED_TRACE(command);
    OwnersByName for_b, for_a;
    for (const std::string& name : *a_made) {
      for_b[name] = "inherited";
      for_a[name] = "this";
    }
    for (std::size_t i = 1; i < b_made->size(); ++i) {
      for_b[(*b_made)[i]] = "this";
      for_a[(*b_made)[i]] = "other";
    }
    EXPECT_EQ(b.owners(command), for_b);
    EXPECT_EQ(a.owners(command), for_a);
    for (const std::string& name : *a_made) EXPECT_EQ(home_ids(b, command)[name], a_id) << name;
  }

  // Local: B's schedule with a keep of two runs at once (every backup made
  // a day ago) and deletes none of A's four.
  b.stop();
  ASSERT_NO_FATAL_FAILURE(testing::run_program_sql(
      b_home / ".tarsk", "UPDATE backup_manifests SET created_at = datetime('now', '-1 day')"));
  ASSERT_NO_FATAL_FAILURE(b.start(b_home, b_home));
  b.ok("update_backup_settings", {{"backupSettings",
                                   {{"enabled", true},
                                    {"intervalHours", 1},
                                    {"maxCount", 2},
                                    {"backupDir", folder.string()}}}});
  ASSERT_TRUE(b.run().wait_for("Auto-backup created successfully", std::chrono::seconds(60)))
      << b.run().output();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const OwnersByName b_local = b.owners("list_backups", "filePath");
  ASSERT_THAT(b_local, SizeIs(5));
  for (const std::string& file : a_local) {
    EXPECT_EQ(b_local.at(file), "inherited") << file;
    EXPECT_TRUE(fs::exists(file)) << file;
  }
  for (const auto& [file, owner] : a.owners("list_backups", "filePath")) EXPECT_EQ(owner, "this");

  // Taken over: B's keep counts them now.
  EXPECT_EQ(b.ok("adopt_former_backups"), Json({{"local", 4}, {"webdav", 3}, {"s3", 3}}));
  wait_a_second();
  const std::string newest = b.ok("webdav_backup");
  EXPECT_EQ(b.owners("webdav_list_backups"),
            (OwnersByName{{b_dav.back(), "this"}, {newest, "this"}}));
  b.stop();
  a.stop();
}

// Home B restores one of A's S3 bundles while A still runs (a second
// computer set up from a backup): B lists A's bundles up to the one it
// restored as inherited and A's later one as another's, and its keep-2 runs
// delete none of them; A's own keep goes on pruning them.
TEST_F(BackupClaimsE2eTest, ARestoreBesideTheRunningOriginalNeverPrunesItsBundles) {
  ASSERT_NO_FATAL_FAILURE(serve_s3rver());
  const testing::TempDir b_home;
  ProgramOfAHome a;
  ProgramOfAHome b;
  ASSERT_NO_FATAL_FAILURE(a.start(home_.path(), home_.path()));
  ASSERT_NO_FATAL_FAILURE(b.start(b_home.path(), b_home.path()));
  for (ProgramOfAHome* home : {&a, &b})
    home->ok("save_s3_config", {{"config", testing::s3rver_target(s3rver_->endpoint())}});
  std::vector<std::string> made;
  for (int i = 0; i < 3; ++i) {
    wait_a_second();
    made.push_back(a.ok("s3_backup"));
  }
  std::thread restore([&] {
    (void)testing::post_command(b.bridge(), "s3_restore", Json({{"fileName", made[1]}}).dump(),
                                std::chrono::minutes(2));
  });
  ASSERT_TRUE(b.await_restart()) << b.run().output();
  restore.join();
  EXPECT_EQ(b.owners("s3_list_backups"),
            (OwnersByName{{made[0], "inherited"}, {made[1], "inherited"}, {made[2], "other"}}));
  keep_on(b, 2);
  std::vector<std::string> own;
  for (int i = 0; i < 3; ++i) {
    wait_a_second();
    own.push_back(b.ok("s3_backup"));
  }
  EXPECT_EQ(b.owners("s3_list_backups"), (OwnersByName{{made[0], "inherited"},
                                                       {made[1], "inherited"},
                                                       {made[2], "other"},
                                                       {own[1], "this"},
                                                       {own[2], "this"}}));
  keep_on(a, 2);
  wait_a_second();
  const std::string a_newest = a.ok("s3_backup");
  EXPECT_EQ(
      a.owners("s3_list_backups"),
      (OwnersByName{{made[2], "this"}, {a_newest, "this"}, {own[1], "other"}, {own[2], "other"}}));
  b.stop();
  a.stop();
}

// The clock 400 days back (a dead clock before NTP, a VM snapshot): each
// run answers with a bundle that is there afterwards, and the keep of two
// keeps the two sent last, whatever their names say. (s3rver refuses
// requests signed so far from its own clock, as S3 does: the S3 side is the
// test's own server, which checks no signature.)
TEST_F(BackupClaimsE2eTest, AClockSetBackNeverDeletesTheBundleJustMade) {
  // libfaketime preloaded into the program itself (the `faketime` command
  // would stand between it and the test's signals).
  const std::string preload =
      testing::run_command("dpkg -L libfaketime 2>/dev/null | grep '/libfaketime.so.1$'").output;
  ASSERT_FALSE(preload.empty()) << "faketime is not installed (scripts/setup)";
  ASSERT_NO_FATAL_FAILURE(serve_rclone());
  QuirkyS3 service({});
  ProgramOfAHome home;
  ASSERT_NO_FATAL_FAILURE(home.start(home_.path(), home_.path()));
  home.ok("save_webdav_config", {{"config", webdav_target(rclone_host())}});
  home.ok("save_s3_config", {{"config", testing::s3rver_target(service.endpoint())}});
  keep_on(home, 2);
  for (int i = 0; i < 2; ++i) {
    wait_a_second();
    home.ok("webdav_backup");
    home.ok("s3_backup");
  }
  home.stop();
  ASSERT_NO_FATAL_FAILURE(
      home.start(home_.path(), home_.path(), {},
                 {{"LD_PRELOAD", preload.substr(0, preload.find('\n'))}, {"FAKETIME", "-400d"}}));
  std::vector<std::string> dav, s3;
  for (int i = 0; i < 3; ++i) {
    wait_a_second();
    dav.push_back(home.ok("webdav_backup"));
    s3.push_back(home.ok("s3_backup"));
    EXPECT_EQ(home.owners("webdav_list_backups").count(dav.back()), 1u) << dav.back();
    EXPECT_EQ(home.owners("s3_list_backups").count(s3.back()), 1u) << s3.back();
  }
  EXPECT_EQ(home.owners("webdav_list_backups"), (OwnersByName{{dav[1], "this"}, {dav[2], "this"}}));
  EXPECT_EQ(home.owners("s3_list_backups"), (OwnersByName{{s3[1], "this"}, {s3[2], "this"}}));
  home.stop();
}

// The same server reached as 127.0.0.1, then as localhost, then as
// 127.0.0.1 again: the home's bundles stay its own under every spelling,
// and the keep of two prunes them from any.
TEST_F(BackupClaimsE2eTest, AnotherSpellingOfTheAddressIsTheSameTarget) {
  ASSERT_NO_FATAL_FAILURE(serve_rclone());
  ASSERT_NO_FATAL_FAILURE(serve_s3rver());
  ProgramOfAHome home;
  ASSERT_NO_FATAL_FAILURE(home.start(home_.path(), home_.path()));
  ASSERT_NO_FATAL_FAILURE(configure(home, 0));
  const std::string s3_endpoint = s3rver_->endpoint();
  const auto spell = [&](const std::string& host) {
    home.ok("save_webdav_config", {{"config", webdav_target(rclone_host(host))}});
    std::string endpoint = s3_endpoint;
    endpoint.replace(endpoint.find("127.0.0.1"), 9, host);
    home.ok("save_s3_config", {{"config", testing::s3rver_target(endpoint)}});
  };
  std::vector<std::string> dav, s3;
  for (const char* host : {"127.0.0.1", "127.0.0.1", "localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    spell(host);
    OwnersByName dav_own, s3_own;
    for (const std::string& name : dav) dav_own[name] = "this";
    for (const std::string& name : s3) s3_own[name] = "this";
    EXPECT_EQ(home.owners("webdav_list_backups"), dav_own);
    EXPECT_EQ(home.owners("s3_list_backups"), s3_own);
    if (dav.size() == 2) keep_on(home, 2);
    wait_a_second();
    dav.push_back(home.ok("webdav_backup"));
    s3.push_back(home.ok("s3_backup"));
    if (dav.size() > 2) {
      dav.erase(dav.begin());
      s3.erase(s3.begin());
    }
  }
  EXPECT_THAT(dav_names(), SizeIs(4));  // two bundles and their markers
  home.stop();
}

// Folder paths that need escaping: each segment is the folder's name as
// typed, on rclone's server; the same home's bundles there are its own.
TEST_F(BackupClaimsE2eTest, FolderPathsAreTheFoldersNamedAsTyped) {
  ASSERT_NO_FATAL_FAILURE(serve_rclone());
  ProgramOfAHome home;
  ASSERT_NO_FATAL_FAILURE(home.start(home_.path(), home_.path()));
  for (const std::string& path : {"/ünï %41/", "/100%/", "/a%2Fb/", "/x#y?/z/"}) {
    SCOPED_TRACE(path);
    home.ok("save_webdav_config", {{"config", webdav_target(rclone_host(), path)}});
    const std::string made = home.ok("webdav_backup");
    std::string folder = path.substr(1, path.size() - 2);
    EXPECT_TRUE(fs::exists(served_.path() / folder / made))
        << testing::run_command("find " + testing::shell_quote(served_.path().string())).output;
    EXPECT_EQ(home.owners("webdav_list_backups"), (OwnersByName{{made, "this"}}));
  }
  home.stop();
}

// `home-id` removed while the program runs (a clean-up tool, a sync
// client): the next WebDAV and S3 runs mark their bundles with the id the
// home started with, the file is written again from it, and the next start
// is the same home.
TEST_F(BackupClaimsE2eTest, TheHomeIdIsTheOneItStartedWith) {
  ASSERT_NO_FATAL_FAILURE(serve_rclone());
  ASSERT_NO_FATAL_FAILURE(serve_s3rver());
  ProgramOfAHome home;
  ASSERT_NO_FATAL_FAILURE(home.start(home_.path(), home_.path()));
  ASSERT_NO_FATAL_FAILURE(configure(home, 0));
  const std::string id = home_id_in(home_.path());
  fs::remove(home_.path() / ".tarsk" / core::kHomeIdFileName);
  for (int i = 0; i < 2; ++i) {
    wait_a_second();
    home.ok("webdav_backup");
    home.ok("s3_backup");
  }
  EXPECT_EQ(home_id_in(home_.path()), id);
  std::set<std::string> marked;
  for (const std::string& name : dav_names())
    if (const auto marker = core::parse_remote_backup_owner_marker(name))
      marked.insert(marker->home_id);
  for (const std::string& name : testing::names_in(store_.path() / "tarsk-backups" / "tarsk"))
    if (const auto marker =
            core::parse_remote_backup_owner_marker(name.substr(0, name.find("._S3rver_"))))
      marked.insert(marker->home_id);
  EXPECT_EQ(marked, (std::set<std::string>{id}));
  home.stop();
  ASSERT_NO_FATAL_FAILURE(home.start(home_.path(), home_.path()));
  EXPECT_EQ(home_id_in(home_.path()), id);
  EXPECT_THAT(home.owners("webdav_list_backups"), SizeIs(2));
  home.stop();
}

// An S3 service that misbehaves, one quirk at a time, with a keep of two:
// keys listed twice, a continuation token sent again, pages said to be
// truncated without a token, a listing that lags behind a PUT, a PUT
// answered 200 that keeps a cut object. Every run answers in a few
// seconds; each bundle a run answered is there whole; what the keep leaves
// is the two sent last, each listed once; a cut object is the next sweep's.
TEST_F(BackupClaimsE2eTest, AnS3ServiceThatMisbehavesCannotMakeTheListingLie) {
  static const struct {
    const char* label;
    QuirkyS3::Quirks quirks;
    const char* listing_error;  // what every listing fails with, when one does
  } cases[] = {
      {"keys listed twice", {.page_size = 2, .repeat_keys = true}, nullptr},
      {"a token sent again",
       {.page_size = 2, .repeat_token = true},
       "Gateway error: S3 list backups failed: the listing sent a continuation token it had "
       "sent before"},
      {"truncated without a token", {.page_size = 2, .truncated_without_token = true}, nullptr},
      {"a listing that lags", {.listing_lag = std::chrono::milliseconds(2000)}, nullptr},
      {"a PUT that keeps a cut object", {.first_bundle_cut = true}, nullptr},
  };
  ProgramOfAHome home;
  ASSERT_NO_FATAL_FAILURE(home.start(home_.path(), home_.path()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testing::run_program_sql(home.run().data_dir(), "DELETE FROM remote_backup_uploads");
    QuirkyS3 server(c.quirks);
    home.ok("save_s3_config", {{"config", testing::s3rver_target(server.endpoint())}});
    keep_on(home, 2);
    std::vector<std::string> made;
    for (int i = 0; i < 4; ++i) {
      wait_a_second();
      const auto started = std::chrono::steady_clock::now();
      made.push_back(home.ok("s3_backup"));
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
      ASSERT_TRUE(server.objects().contains("tarsk/" + made.back()));
      if (c.quirks.listing_lag.count() > 0) std::this_thread::sleep_for(c.quirks.listing_lag);
    }
    const auto held = server.objects();
    if (c.listing_error != nullptr) {
      EXPECT_EQ(home.error("s3_list_backups"), c.listing_error);
      continue;
    }
    EXPECT_EQ(home.owners("s3_list_backups"), (OwnersByName{{made[2], "this"}, {made[3], "this"}}));
    std::size_t bundles = 0;
    for (const auto& [key, bytes] : held) bundles += core::is_remote_backup_name(key.substr(6));
    EXPECT_EQ(bundles, 2u) << ::testing::PrintToString(held);
  }
  home.stop();
}

}  // namespace
}  // namespace tarsk
