// Whose remote bundles a home may prune, sweep and call its own, through the
// real program against rclone's WebDAV server and s3rver: what the home's
// record says it sent, never its path or its machine's id. Two live copies
// of one home at one path with one machine id (a cloned machine: the copy
// bound over the original's path in a mount namespace of its own) each keep
// what they wrote; a home started again and again with a changing machine id
// and through a link keeps its bundles and its id; two homes of one computer
// that back up in the same second to servers that ignore the conditions
// that keep a taken name (s3rver ignores "If-None-Match: *", and a front
// makes rclone ignore "Overwrite: F") both keep a bundle; an S3 upload cut
// short by a kill is never taken for a bundle, and the next run deletes it;
// bundles of an earlier version's former id are adopted only when the home
// they came from no longer writes them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <utime.h>

#include <chrono>
#include <ctime>
#include <filesystem>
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
#include "tests/e2e_support/program_of_a_home.hpp"
#include "tests/e2e_support/remote_markers.hpp"
#include "tests/support/command.hpp"
#include "tests/support/files.hpp"
#include "tests/support/proxy_process.hpp"
#include "tests/support/request_front.hpp"
#include "tests/support/s3rver.hpp"
#include "tests/support/test_paths.hpp"
#include "tests/support/throttled_relay.hpp"

namespace tarsk {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using OwnersByName = testing::ProgramOfAHome::OwnersByName;  // bundle -> owner

constexpr const char* kOwnershipPassword = "ownership-pass-41c9";

// A zip written to its end (the bundle writer adds no comment).
bool written_whole(const std::string& bytes) {
  return bytes.size() >= 22 && bytes.compare(bytes.size() - 22, 4, "PK\x05\x06") == 0;
}

using testing::ProgramOfAHome;

class BackupOwnershipE2eTest : public testing::ProgramTest {
 protected:
  BackupOwnershipE2eTest() { command_timeout_ = std::chrono::minutes(2); }

  void serve_rclone() {
    ASSERT_FALSE(testing::rclone_program().empty()) << "rclone is not installed (scripts/setup)";
    fs::create_directories(served_.path() / "backups");
    rclone_ = testing::ProxyProcess::start_rclone_webdav(
        testing::rclone_program(), {served_.path(), "me", kOwnershipPassword, {}, {}});
    ASSERT_NE(rclone_, nullptr);
  }
  void serve_s3rver() {
    ASSERT_FALSE(testing::s3rver_program().empty()) << "s3rver is not installed (scripts/setup)";
    s3rver_ = testing::S3rverPeer::start({store_.path(), "tarsk-backups"});
    ASSERT_NE(s3rver_, nullptr);
  }
  Json webdav_target(std::uint16_t port) const {
    return {{"host", "http://127.0.0.1:" + std::to_string(port)},
            {"username", "me"},
            {"password", kOwnershipPassword},
            {"path", "/backups/"},
            {"acceptInvalidCerts", false}};
  }
  fs::path dav_folder() const { return served_.path() / "backups"; }
  // What s3rver holds under the prefix, by key ("{key}._S3rver_object").
  std::map<std::string, std::string> s3_objects() const {
    static constexpr std::string_view kSuffix = "._S3rver_object";
    std::map<std::string, std::string> found;
    const fs::path folder = store_.path() / "tarsk-backups" / "tarsk";
    if (!fs::exists(folder)) return found;
    for (const std::string& name : testing::names_in(folder))
      if (name.ends_with(kSuffix))
        found[name.substr(0, name.size() - kSuffix.size())] = testing::read_file(folder / name);
    return found;
  }
  std::map<std::string, std::string> dav_files() const {
    std::map<std::string, std::string> found;
    for (const std::string& name : testing::names_in(dav_folder()))
      found[name] = testing::read_file(dav_folder() / name);
    return found;
  }
  static std::vector<std::string> names(const std::map<std::string, std::string>& files) {
    std::vector<std::string> found;
    for (const auto& [name, bytes] : files) found.push_back(name);
    return found;
  }
  // Both targets configured, each keeping `keep`.
  void configure(ProgramOfAHome& home, int keep) {
    home.ok("save_webdav_config", {{"config", webdav_target(rclone_->port())}});
    home.ok("save_s3_config", {{"config", testing::s3rver_target(s3rver_->endpoint())}});
    testing::run_program_sql(
        home.run().data_dir(),
        "INSERT OR REPLACE INTO settings (key, value) VALUES ('webdav_max_remote_backups', '" +
            std::to_string(keep) + "'), ('s3_max_remote_backups', '" + std::to_string(keep) + "')");
  }
  // Why this process may not make a mount namespace; none when it may.
  static std::optional<std::string> namespaces_refused() {
    const auto made = testing::run_command("unshare -m --propagation private true 2>&1");
    if (made.exit_code != 0) return made.output;
    return std::nullopt;
  }
  // Runs the program in a mount namespace of its own, each (from, onto)
  // bound first.
  static std::vector<std::string> in_namespace(
      const std::vector<std::pair<fs::path, fs::path>>& binds) {
    std::string script;
    for (const auto& [from, onto] : binds)
      script += "mount --bind " + testing::shell_quote(from.string()) + " " +
                testing::shell_quote(onto.string()) + " && ";
    script += "exec \"$@\"";
    return {"unshare", "-m", "--propagation", "private", "/bin/sh", "-c", script, "sh"};
  }
  static void next_second() { std::this_thread::sleep_for(std::chrono::milliseconds(1100)); }
  static std::string id_of(const fs::path& home) {
    return std::string(testing::read_file(home / ".tarsk" / core::kHomeIdFileName).substr(0, 36));
  }

  testing::TempDir served_;
  testing::TempDir store_;
  std::unique_ptr<testing::ProxyProcess> rclone_;
  std::unique_ptr<testing::S3rverPeer> s3rver_;
};

// Two live copies of one home at one path with one machine id: a copy of
// the home bound over the original's path in a mount namespace of the
// copy's program's own (its machine id hidden, for the second). The copy
// takes an id of its own (its folder is not the one its id was sealed in);
// it inherited the bundles from before the copy, which only the first
// prunes, and after it, with a keep of two on one WebDAV folder and one S3
// prefix, each keeps and lists as its own only what it wrote, and lists the
// other's as another home's: none of either's newest bundles is deleted by
// the other.
TEST_F(BackupOwnershipE2eTest, TwinsOfOneHomeAtOnePathKeepWhatEachWrote) {
  if (const auto refused = namespaces_refused())
    GTEST_SKIP() << "mount namespaces are not permitted here: " << *refused;
  ASSERT_NO_FATAL_FAILURE(serve_rclone());
  ASSERT_NO_FATAL_FAILURE(serve_s3rver());
  const fs::path at = home_.path();
  ProgramOfAHome a;
  ASSERT_NO_FATAL_FAILURE(a.start(at, at));
  ASSERT_NO_FATAL_FAILURE(configure(a, 2));
  const std::string dav_before = a.ok("webdav_backup");
  const std::string s3_before = a.ok("s3_backup");
  a.stop();
  const testing::TempDir copies;
  const fs::path twin = copies.path() / "twin";
  const auto copied = testing::run_command("cp -a " + testing::shell_quote(at.string()) + " " +
                                           testing::shell_quote(twin.string()));
  ASSERT_EQ(copied.exit_code, 0) << copied.output;
  const testing::TempDir blank;
  testing::write_file(blank.path() / "machine-id", "");
  std::vector<std::pair<fs::path, fs::path>> binds = {{twin, at}};
  if (fs::exists("/etc/machine-id"))
    binds.emplace_back(blank.path() / "machine-id", "/etc/machine-id");

  ProgramOfAHome b;
  ASSERT_NO_FATAL_FAILURE(a.start(at, at));
  ASSERT_NO_FATAL_FAILURE(b.start(at, twin, in_namespace(binds)));
  EXPECT_NE(id_of(twin), id_of(at));
  EXPECT_EQ(b.owners("webdav_list_backups"), (OwnersByName{{dav_before, "inherited"}}));
  EXPECT_EQ(a.owners("s3_list_backups"), (OwnersByName{{s3_before, "this"}}));

  std::map<char, std::vector<std::string>> dav = {{'a', {}}, {'b', {}}};
  std::map<char, std::vector<std::string>> s3 = dav;
  for (int round = 0; round < 3; ++round) {
    for (auto [label, home] : {std::pair{'b', &b}, std::pair{'a', &a}}) {
      next_second();
      dav[label].push_back(home->ok("webdav_backup"));
      s3[label].push_back(home->ok("s3_backup"));
    }
  }
  for (const auto& [command, made] :
       {std::pair{"webdav_list_backups", &dav}, std::pair{"s3_list_backups", &s3}}) {
    SCOPED_TRACE(command);
    for (auto [label, home] : {std::pair{'a', &a}, std::pair{'b', &b}}) {
      OwnersByName expected;
      const char other = label == 'a' ? 'b' : 'a';
      for (auto it = (*made)[label].end() - 2; it != (*made)[label].end(); ++it)
        expected[*it] = "this";
      for (auto it = (*made)[other].end() - 2; it != (*made)[other].end(); ++it)
        expected[*it] = "other";
      EXPECT_EQ(home->owners(command), expected) << label;
    }
  }
  // What is there is whole, each bundle with one marker.
  const auto dav_held = dav_files();
  const auto s3_held = s3_objects();
  for (const auto& [files, made] : {std::pair{&dav_held, &dav}, std::pair{&s3_held, &s3}}) {
    EXPECT_EQ(files->size(), 8u) << ::testing::PrintToString(names(*files));
    for (const auto& [label, bundles] : *made) {
      for (auto it = bundles.end() - 2; it != bundles.end(); ++it) {
        ASSERT_TRUE(files->contains(*it)) << *it;
        EXPECT_TRUE(written_whole(files->at(*it))) << *it;
        EXPECT_FALSE(
            testing::upload_marker_of(names(*files), *it, id_of(label == 'a' ? at : twin)).empty())
            << *it;
      }
    }
  }
  b.stop();
  a.stop();
}

// A home started again and again, each time with another machine id (a
// system that makes a new one at each boot, or has none at first), and
// reached in turn through a link and through its real path: its id stays,
// no record of where it lives is written, its bundles stay its own and its
// keep of two holds them at two.
TEST_F(BackupOwnershipE2eTest, AHomeWhoseMachineIdChangesAtEachStartKeepsItsBundles) {
  if (const auto refused = namespaces_refused())
    GTEST_SKIP() << "mount namespaces are not permitted here: " << *refused;
  ASSERT_NO_FATAL_FAILURE(serve_rclone());
  ASSERT_NO_FATAL_FAILURE(serve_s3rver());
  const fs::path real = home_.path();
  const testing::TempDir links;
  const fs::path link = links.path() / "home";
  fs::create_directory_symlink(real, link);
  const testing::TempDir machines;
  ProgramOfAHome home;
  ASSERT_NO_FATAL_FAILURE(home.start(real, real));
  ASSERT_NO_FATAL_FAILURE(configure(home, 2));
  const std::string id = id_of(real);
  home.stop();
  std::vector<std::string> dav_made;
  std::vector<std::string> s3_made;
  for (int start = 0; start < 30; ++start) {
    SCOPED_TRACE(start);
    std::vector<std::pair<fs::path, fs::path>> binds;
    if (fs::exists("/etc/machine-id")) {
      const fs::path machine = machines.path() / std::to_string(start);
      testing::write_file(machine, start % 5 == 4 ? "" : core::new_uuid().substr(0, 32) + "\n");
      binds.emplace_back(machine, "/etc/machine-id");
    }
    const fs::path via = start % 2 == 0 ? real : link;
    ASSERT_NO_FATAL_FAILURE(home.start(via, real, in_namespace(binds)));
    EXPECT_EQ(id_of(real), id);
    EXPECT_FALSE(fs::exists(real / ".tarsk" / core::kHomePlaceFileName));
    // A backup of each kind at every third start.
    if (start % 3 == 0) {
      dav_made.push_back(home.ok("webdav_backup"));
      s3_made.push_back(home.ok("s3_backup"));
      OwnersByName dav_expected;
      OwnersByName s3_expected;
      for (std::size_t i = dav_made.size() >= 2 ? dav_made.size() - 2 : 0; i < dav_made.size(); ++i)
        dav_expected[dav_made[i]] = "this";
      for (std::size_t i = s3_made.size() >= 2 ? s3_made.size() - 2 : 0; i < s3_made.size(); ++i)
        s3_expected[s3_made[i]] = "this";
      EXPECT_EQ(home.owners("webdav_list_backups"), dav_expected);
      EXPECT_EQ(home.owners("s3_list_backups"), s3_expected);
      next_second();
    }
    home.stop();
  }
  EXPECT_EQ(dav_files().size(), 4u) << ::testing::PrintToString(names(dav_files()));
  EXPECT_EQ(s3_objects().size(), 4u) << ::testing::PrintToString(names(s3_objects()));
}

// Two homes of one computer (one host name, so one name for a second's
// bundle) back up at the same moment, three rounds, to s3rver, which ignores
// "If-None-Match: *", and to rclone behind a front that turns "Overwrite: F"
// into "Overwrite: T": both runs succeed each time, each under a name of its
// own, every bundle a run answered is there whole, and each home lists its
// own as its own and the other's as another's (once each has run again and
// swept what it left on a name it gave way on); nothing a run answered is
// deleted.
TEST_F(BackupOwnershipE2eTest, ServersThatIgnoreAConditionLoseNoBundle) {
  ASSERT_NO_FATAL_FAILURE(serve_rclone());
  ASSERT_NO_FATAL_FAILURE(serve_s3rver());
  testing::RequestFront front(rclone_->port());
  front.rewrite_heads([](std::string head) {
    const std::size_t at = head.find("\r\nOverwrite: F\r\n");
    if (at != std::string::npos) head.replace(at, 16, "\r\nOverwrite: T\r\n");
    return head;
  });
  const testing::TempDir second_home;
  ProgramOfAHome x;
  ProgramOfAHome y;
  ASSERT_NO_FATAL_FAILURE(x.start(home_.path(), home_.path()));
  ASSERT_NO_FATAL_FAILURE(y.start(second_home.path(), second_home.path()));
  for (ProgramOfAHome* home : {&x, &y}) {
    ASSERT_NO_FATAL_FAILURE(configure(*home, 0));
    home->ok("save_webdav_config", {{"config", webdav_target(front.port())}});
  }
  std::map<ProgramOfAHome*, std::vector<std::string>> made;
  std::size_t same_second = 0;
  for (int round = 0; round < 3; ++round) {
    for (const std::string kind : {"webdav", "s3"}) {
      // Just past the turn of a second, so that both names are that
      // second's.
      const auto now = std::chrono::system_clock::now();
      std::this_thread::sleep_until(std::chrono::ceil<std::chrono::seconds>(now) +
                                    std::chrono::milliseconds(20));
      std::string answers[2];
      std::thread first([&] { answers[0] = x.ok(kind + "_backup").get<std::string>(); });
      std::thread second([&] { answers[1] = y.ok(kind + "_backup").get<std::string>(); });
      first.join();
      second.join();
      EXPECT_NE(answers[0], answers[1]);
      if (core::next_backup_file_name(std::min(answers[0], answers[1])) ==
          std::max(answers[0], answers[1]))
        ++same_second;
      made[&x].push_back(answers[0]);
      made[&y].push_back(answers[1]);
    }
  }
  RecordProperty("names_a_second_apart", static_cast<int>(same_second));
  // One more run of each, one after the other: it sweeps what a run that
  // gave way after its upload left beside the other's bundle (its marker).
  for (ProgramOfAHome* home : {&x, &y}) {
    next_second();
    home->ok("webdav_backup");
    home->ok("s3_backup");
  }
  const auto dav_held = dav_files();
  const auto s3_held = s3_objects();
  for (auto [home, other] : {std::pair{&x, &y}, std::pair{&y, &x}}) {
    OwnersByName dav_listed = home->owners("webdav_list_backups");
    OwnersByName s3_listed = home->owners("s3_list_backups");
    for (std::size_t i = 0; i < made[home].size(); ++i) {
      const std::string& name = made[home][i];
      const auto& held = i % 2 == 0 ? dav_held : s3_held;
      ASSERT_TRUE(held.contains(name)) << name;
      EXPECT_TRUE(written_whole(held.at(name))) << name;
      EXPECT_EQ((i % 2 == 0 ? dav_listed : s3_listed)[name], "this") << name;
      EXPECT_EQ((i % 2 == 0 ? other->owners("webdav_list_backups")
                            : other->owners("s3_list_backups"))[name],
                "other")
          << name;
    }
  }
  x.stop();
  y.stop();
}

// An S3 upload of a bundle of some 20 MB, killed a few seconds in (through a
// relay of 2 MB/s, to s3rver itself): s3rver keeps what it was given under
// the bundle's name,
// beside the upload's marker. It is never listed as this home's; the next
// run, the link recovered, deletes it with its marker, and its keep of two
// counts the home's whole bundles only, so that the newest good one stays.
TEST_F(BackupOwnershipE2eTest, AnS3UploadCutShortIsNeverTakenForABundle) {
  ASSERT_NO_FATAL_FAILURE(serve_s3rver());
  // Straight to s3rver (not through the signature check, which reads a
  // body whole before it passes it on).
  const std::string direct = s3rver_->server_endpoint();
  const auto port = static_cast<std::uint16_t>(std::stoi(direct.substr(direct.rfind(':') + 1)));
  testing::ThrottledRelay relay(port, 2 << 20, testing::RelayBuffers::System);
  ProgramOfAHome home;
  ASSERT_NO_FATAL_FAILURE(home.start(home_.path(), home_.path()));
  home.ok("save_s3_config",
          {{"config", testing::s3rver_target("http://127.0.0.1:" + std::to_string(relay.port()))}});
  testing::run_program_sql(home.run().data_dir(),
                           "INSERT OR REPLACE INTO settings (key, value) VALUES "
                           "('s3_max_remote_backups', '2')");
  // Two small bundles first, then a home of 20 MB.
  const std::string older = home.ok("s3_backup");
  next_second();
  const std::string newer = home.ok("s3_backup");
  ASSERT_NO_FATAL_FAILURE(testing::write_data_set(home.run().data_dir(),
                                                  home_.path() / "Documents" / "tarsk" / "images",
                                                  20, testing::incompressible_bytes(20 << 20)));
  next_second();
  std::thread cut = ProgramTest::post_in_background(home.bridge(), "s3_backup", Json::object());
  const std::size_t before = relay.relayed();
  const bool moving = relay.wait_for_relayed(before + (6 << 20));
  home.run().kill();
  cut.join();
  ASSERT_TRUE(moving) << home.run().output();
  relay.drop_open_connections();

  // What the cut upload left under a bundle's name, if anything.
  std::string cut_name;
  for (const auto& [key, bytes] : s3_objects())
    if (core::is_remote_backup_name(key) && key != older && key != newer) cut_name = key;
  ASSERT_NO_FATAL_FAILURE(home.start(home_.path(), home_.path()));
  if (!cut_name.empty()) {
    EXPECT_FALSE(written_whole(s3_objects().at(cut_name))) << cut_name;
    EXPECT_NE(home.owners("s3_list_backups")[cut_name], "this");
  }
  ASSERT_FALSE(cut_name.empty()) << "s3rver kept nothing of the upload cut short";
  relay.pass_freely();
  next_second();
  const std::string made = home.ok("s3_backup");
  EXPECT_EQ(home.owners("s3_list_backups"), (OwnersByName{{made, "this"}, {newer, "this"}}));
  const auto held = s3_objects();
  std::set<std::string> keys;
  for (const auto& [key, bytes] : held) keys.insert(key);
  const std::string home_id = id_of(home_.path());
  EXPECT_EQ(keys, (std::set<std::string>{made, newer,
                                         testing::upload_marker_of(names(held), made, home_id),
                                         testing::upload_marker_of(names(held), newer, home_id)}));
  EXPECT_TRUE(written_whole(held.at(made)));
  home.stop();
}

// An earlier version gave this home a new id once it was copied, keeping the
// one it had as a former id; its bundles of that id stay another home's
// until it adopts them, and it adopts none while the home that id names
// still writes bundles after this home got its own id. Once those are gone,
// the former id's bundle is adopted: listed and kept as this home's own.
TEST_F(BackupOwnershipE2eTest, AdoptionRefusesWhatTheOtherHomeWroteAfterTheCopy) {
  ASSERT_NO_FATAL_FAILURE(serve_rclone());
  const std::string id = core::new_uuid();
  const std::string former = core::new_uuid();
  const fs::path data = home_.path() / ".tarsk";
  testing::write_file(data / core::kHomeIdFileName, id + "\n");
  testing::write_file(
      data / core::kHomePlaceFileName,
      "id " + id + "\npath /elsewhere/.tarsk\nmachine 0a1b\nformer " + former + "\n");
  const std::time_t made_at = std::time(nullptr) - 2 * 86400;
  const utimbuf times{made_at, made_at};
  ASSERT_EQ(::utime((data / core::kHomeIdFileName).c_str(), &times), 0);
  const std::string before = core::backup_file_name(made_at - 86400, core::local_hostname());
  const std::string after = core::backup_file_name(made_at + 86400, core::local_hostname());
  for (const std::string& bundle : {before, after}) {
    testing::write_file(dav_folder() / bundle, "an earlier version's bundle");
    testing::write_file(dav_folder() / core::earlier_owner_marker(former, bundle), former + "\n");
  }
  ProgramOfAHome home;
  ASSERT_NO_FATAL_FAILURE(home.start(home_.path(), home_.path()));
  ASSERT_EQ(id_of(home_.path()), id);
  home.ok("save_webdav_config", {{"config", webdav_target(rclone_->port())}});
  EXPECT_EQ(home.owners("webdav_list_backups"),
            (OwnersByName{{before, "other"}, {after, "other"}}));
  const platform::HttpReply refused =
      testing::post_command(home.bridge(), "adopt_former_backups", "{}", std::chrono::minutes(1));
  EXPECT_NE(refused.status, 200);
  EXPECT_EQ(refused.body, Json("Not adopted: " + after + " of the former id " + former +
                               " was written after this home got its own id, so the home that "
                               "id names still runs and its backups stay its own")
                              .dump());
  EXPECT_EQ(home.owners("webdav_list_backups"),
            (OwnersByName{{before, "other"}, {after, "other"}}));

  // Through the server, which keeps its own view of the folder.
  home.ok("webdav_delete_backup", {{"fileName", after}});
  EXPECT_EQ(home.ok("adopt_former_backups"), Json({{"local", 0}, {"webdav", 1}, {"s3", 0}}));
  EXPECT_EQ(home.owners("webdav_list_backups"), (OwnersByName{{before, "this"}}));
  // Counted by the keep: with a keep of one, the adopted bundle goes.
  testing::run_program_sql(data,
                           "INSERT OR REPLACE INTO settings (key, value) VALUES "
                           "('webdav_max_remote_backups', '1')");
  const std::string made = home.ok("webdav_backup");
  EXPECT_EQ(home.owners("webdav_list_backups"), (OwnersByName{{made, "this"}}));
  home.stop();
}

}  // namespace
}  // namespace tarsk
