// The layer that publishes, sweeps and deletes (core/backup/remote_publish.hpp,
// core/backup/remote_store.hpp) over a store kept in memory that lies and
// fails as real servers do, one quirk at a time, with the home's record in a
// real database: what a run leaves after a step failed, and what the keep
// and the sweep may delete.
#include "core/backup/remote_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>

#include "base/result.hpp"
#include "core/backup/remote_backup_names.hpp"
#include "core/backup/remote_publish.hpp"
#include "core/backup/remote_upload_record.hpp"
#include "core/testing/migrated_database.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::core {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::string kOwnHome = "11111111-2222-4333-8444-555555555555";
const std::string kOtherHome = "99999999-8888-4777-8666-555555555555";
const std::string kBundleBytes = "the bundle's bytes";

// What the store holds, shared by the store and its clean-up's.
struct MemoryFiles {
  std::map<std::string, std::string> files;
  // The quirks: names a listing leaves out, sizes it gives instead of the
  // real ones, names it gives twice; a place that keeps only so many bytes;
  // the n-th call that fails (no answer that tells), removes that fail.
  std::set<std::string> unlisted;
  std::map<std::string, std::int64_t> listed_size;
  std::optional<std::size_t> place_keeps;
  // What the name holds after the next place instead (another writer's
  // object that replaced it, on a store that ignores the condition).
  std::optional<std::string> next_place_holds;
  std::optional<int> fail_call;
  bool removes_fail = false;
  int calls = 0;
  std::vector<std::string> removed;
};

class MemoryStore final : public RemoteBackupStore {
 public:
  MemoryStore(std::shared_ptr<MemoryFiles> state, std::string service, std::string target)
      : state_(std::move(state)), service_(std::move(service)), target_(std::move(target)) {}

  RemoteUploadScope scope() const override { return {service_, target_}; }
  bool bundles_land_whole() const override { return service_ == "webdav"; }
  Result<std::vector<RemoteBackupInfo>> list(std::vector<std::string>* other) const override {
    TRY(step());
    std::vector<RemoteBackupInfo> backups;
    for (const auto& [name, bytes] : state_->files) {
      if (state_->unlisted.contains(name)) continue;
      if (!is_remote_backup_name(name)) {
        if (other != nullptr) other->push_back(name);
        continue;
      }
      const auto told = state_->listed_size.find(name);
      backups.push_back({name,
                         told != state_->listed_size.end()
                             ? told->second
                             : static_cast<std::int64_t>(bytes.size()),
                         "", hostname_from_backup_name(name)});
    }
    sort_remote_backups(backups);
    return backups;
  }
  Result<std::optional<std::int64_t>> bundle_size(std::string_view name) const override {
    TRY(step());
    const auto found = state_->files.find(std::string(name));
    if (found == state_->files.end()) return std::nullopt;
    return std::optional<std::int64_t>(static_cast<std::int64_t>(found->second.size()));
  }
  Result<void> remove(std::string_view name) const override {
    TRY(step());
    if (state_->removes_fail) return std::unexpected(CoreError::gateway("delete refused"));
    if (state_->files.erase(std::string(name)) != 0) state_->removed.emplace_back(name);
    return {};
  }
  bool stopped() const override { return false; }
  Result<void> put_file(std::string_view name, const std::filesystem::path& file) const override {
    TRY(step());
    state_->files[std::string(name)] = tarsk::testing::read_file(file);
    return {};
  }
  std::optional<std::string> staging_name(std::string_view home,
                                          std::string_view upload) const override {
    if (service_ != "webdav") return std::nullopt;
    return remote_upload_temporary_name(home, upload);
  }
  Result<void> stage(std::string_view staged, const std::filesystem::path& bundle) const override {
    return put_file(staged, bundle);
  }
  Result<void> place(std::string_view name, const std::optional<std::string>& staged,
                     const std::filesystem::path& bundle, int& status) const override {
    status = 0;
    TRY(step());
    if (state_->files.contains(std::string(name))) {
      status = 412;
      return std::unexpected(CoreError::gateway("taken"));
    }
    std::string bytes;
    if (staged) {
      bytes = state_->files[*staged];
      state_->files.erase(*staged);
    } else {
      bytes = tarsk::testing::read_file(bundle);
    }
    if (state_->place_keeps) bytes.resize(std::min(bytes.size(), *state_->place_keeps));
    if (state_->next_place_holds) {
      bytes = *state_->next_place_holds;
      state_->next_place_holds.reset();
    }
    state_->files[std::string(name)] = bytes;
    status = 201;
    return {};
  }
  Result<std::vector<std::string>> markers_of(std::string_view) const override {
    std::vector<std::string> others;
    TRY(list(&others));
    return others;
  }
  std::unique_ptr<RemoteBackupStore> for_cleanup() const override {
    return std::make_unique<MemoryStore>(state_, service_, target_);
  }
  const RemotePublishTexts& texts() const override {
    static const RemotePublishTexts texts{"Failed to read file: ", "is already here",
                                          "Not confirmed: ", "here", "is not here"};
    return texts;
  }

 private:
  Result<void> step() const {
    if (state_->fail_call && ++state_->calls == *state_->fail_call)
      return std::unexpected(CoreError::gateway("no answer that tells"));
    return {};
  }

  std::shared_ptr<MemoryFiles> state_;
  std::string service_;
  std::string target_;
};

class RemoteStoreTest : public db_testing::MigratedDatabaseTest {
 protected:
  RemoteStoreTest() {
    tarsk::testing::write_file(dir_.path() / "bundle.zip", kBundleBytes);
    tarsk::testing::write_file(dir_.path() / "marker", kOwnHome + "\n");
  }
  Result<std::string> publish(const MemoryStore& store, const std::string& name,
                              const std::string& home = kOwnHome) {
    RecordedUploads record(pool(), store.scope(), home);
    return publish_remote_bundle(store, name, dir_.path() / "bundle.zip", home,
                                 dir_.path() / "marker", record);
  }
  void tidy(const MemoryStore& store, std::uint32_t keep, std::string_view made = {},
            const std::string& home = kOwnHome) {
    tidy_remote_store(store, pool(), home, {}, keep, "test", "test", made);
  }
  std::vector<std::string> owners(const MemoryStore& store, const std::string& home = kOwnHome) {
    std::vector<std::string> found;
    const auto judged = judge_remote_store(store, pool(), home, {});
    EXPECT_TRUE(judged);
    if (!judged) return found;
    const auto listed = judged->owners();
    for (std::size_t i = 0; i < listed.size(); ++i)
      found.push_back(judged->backups()[i].file_name + " " +
                      std::string(remote_backup_owner_text(listed[i].kind)));
    return found;
  }
  static std::string bundle(int second) {
    return "tarsk-backup-20250301_0000" + std::string(second < 10 ? "0" : "") +
           std::to_string(second) + ".pc.zip";
  }

  tarsk::testing::TempDir dir_;
};

// Each step of a publish fails in turn (the n-th call to the store gets no
// answer that tells), over a store that stages its bundle (WebDAV's way) and
// one that puts it under its name at once (S3's): whatever the step, what is
// left on the store is a whole bundle or what the record names, another
// home's files beside them are never touched, and the next run's sweep
// leaves only whole bundles of this home's with their markers and rows.
TEST_F(RemoteStoreTest, EachStepOfAPublishFailsInTurnAndTheNextRunSweeps) {
  const std::string theirs = bundle(30);
  const std::string their_marker =
      remote_upload_marker(theirs, kOtherHome, "0b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d", 5);
  for (const char* service : {"webdav", "s3"}) {
    for (int failing = 1;; ++failing) {
      SCOPED_TRACE(std::string(service) + " call " + std::to_string(failing));
      exec("DELETE FROM remote_backup_uploads");
      auto state = std::make_shared<MemoryFiles>();
      state->files = {{theirs, "their"}, {their_marker, kOtherHome + "\n"}, {"notes.txt", "mine"}};
      state->fail_call = failing;
      const MemoryStore store(state, service, "mem://store/");
      const auto published = publish(store, bundle(0));
      const bool failed_here = state->calls >= failing;
      // What is there of this home's is what its record names.
      const auto rows = load_remote_uploads(conn(), store.scope()).value();
      std::set<std::string> recorded;
      for (const auto& row : rows) recorded.insert(row.id);
      for (const auto& [name, bytes] : state->files) {
        if (const auto marker = parse_remote_backup_owner_marker(name);
            marker && marker->home_id == kOwnHome) {
          EXPECT_TRUE(recorded.contains(*marker->upload_id)) << name;
        }
        if (const auto id = remote_upload_temporary_id(name, kOwnHome)) {
          EXPECT_TRUE(recorded.contains(*id)) << name;
        }
      }
      if (published) {
        EXPECT_EQ(state->files.at(*published), kBundleBytes);
      }
      // The next run, nothing failing: a bundle of its own, what the failed
      // one left swept, whatever it could not judge kept.
      state->fail_call.reset();
      const auto again = publish(store, bundle(10));
      ASSERT_TRUE(again) << again.error().display();
      tidy(store, 0, *again);
      EXPECT_EQ(state->files.at(theirs), "their");
      EXPECT_EQ(state->files.at(their_marker), kOtherHome + "\n");
      EXPECT_EQ(state->files.at("notes.txt"), "mine");
      for (const auto& [name, bytes] : state->files) {
        EXPECT_FALSE(remote_upload_temporary_id(name, kOwnHome)) << name;
        if (is_remote_backup_name(name) && name != theirs) {
          EXPECT_EQ(bytes, kBundleBytes) << name;
        }
      }
      for (const std::string& owner : owners(store))
        if (!owner.starts_with(theirs)) EXPECT_TRUE(owner.ends_with(" this")) << owner;
      if (!failed_here) break;  // every step has failed once
    }
  }
}

// A store that keeps a part of what it was sent under the name after
// answering with success (S3's way of landing): the upload's marker and
// record stay, the publish goes on under the next name, and the sweep takes
// the part once its own look-up agrees. Where another writer's marker names
// the name, the object is another's: the upload is withdrawn, and a marker
// its deletion could not remove never lets a later sweep take that object.
TEST_F(RemoteStoreTest, AnUploadCutShortAfterASuccessIsTheSweepsAndAnothersIsNever) {
  auto state = std::make_shared<MemoryFiles>();
  const MemoryStore store(state, "s3", "mem://store/");
  state->place_keeps = 5;
  const auto cut = publish(store, bundle(0));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().display(),
            "Gateway error: Not confirmed: " + bundle(2) + " is 5 bytes here, but 18 were sent");
  for (int second = 0; second < 3; ++second) EXPECT_EQ(state->files.at(bundle(second)), "the b");
  EXPECT_EQ(value("SELECT COUNT(*) FROM remote_backup_uploads WHERE state = 'sending'"), "3");
  state->place_keeps.reset();
  const auto whole = publish(store, bundle(10));
  ASSERT_TRUE(whole);
  tidy(store, 0, *whole);
  EXPECT_THAT(owners(store), ElementsAre(*whole + " this"));
  EXPECT_EQ(value("SELECT COUNT(*) FROM remote_backup_uploads"), "1");

  // Another writer's object, with no marker, holds the name after the
  // place (longer than what was sent: never this upload's), and the
  // deletion of this upload's marker is refused: the upload is withdrawn,
  // so that the sweep deletes its marker and never that object.
  exec("DELETE FROM remote_backup_uploads");
  state->files.clear();
  const std::string theirs(30, 't');
  state->next_place_holds = theirs;
  state->removes_fail = true;
  const auto next = publish(store, bundle(20));
  ASSERT_TRUE(next) << next.error().display();
  EXPECT_EQ(*next, bundle(21));
  state->removes_fail = false;
  EXPECT_EQ(value("SELECT state FROM remote_backup_uploads WHERE file_name = '" + bundle(20) + "'"),
            "withdrawn");
  tidy(store, 1, *next);
  EXPECT_EQ(state->files.at(bundle(20)), theirs);
  EXPECT_EQ(
      value("SELECT COUNT(*) FROM remote_backup_uploads WHERE file_name = '" + bundle(20) + "'"),
      "0");
  EXPECT_THAT(owners(store), ElementsAre(*next + " this", bundle(20) + " unknown"));
  EXPECT_EQ(state->files.size(), 3u);  // the two bundles and the marker of the one sent whole
}

// The keep and the sweep over a store that lies in its listing: a bundle a
// listing leaves out, or gives at another size, is looked up on its own
// before anything is forgotten or deleted; a failed deletion forgets
// nothing; the keep goes by the order the record has (the order the bundles
// were sent, whatever the clock put in their names) and never deletes the
// bundle the run made.
TEST_F(RemoteStoreTest, AListingThatLiesMakesTheKeepAndTheSweepDeleteNothingOfAnothers) {
  auto state = std::make_shared<MemoryFiles>();
  const MemoryStore store(state, "webdav", "mem://store/");
  // Sent in this order, the clock going back between them.
  std::vector<std::string> sent;
  for (int second : {50, 40, 30, 20}) sent.push_back(publish(store, bundle(second)).value());
  const std::string theirs = bundle(45);
  state->files[theirs] = "their";
  state
      ->files[remote_upload_marker(theirs, kOtherHome, "0b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d", 5)] =
      "";

  // Left out of the listing, and given at another size: each looked up on
  // its own, and nothing goes.
  state->unlisted = {sent[0]};
  state->listed_size[sent[1]] = 3;
  tidy(store, 2, sent[3]);
  EXPECT_EQ(state->removed, (std::vector<std::string>{}));
  EXPECT_EQ(value("SELECT COUNT(*) FROM remote_backup_uploads"), "4");
  state->unlisted.clear();
  state->listed_size.clear();
  // Refused deletions forget nothing.
  state->removes_fail = true;
  tidy(store, 1, sent[3]);
  state->removes_fail = false;
  EXPECT_EQ(value("SELECT COUNT(*) FROM remote_backup_uploads"), "4");
  // The keep of two: the last two sent (20 and 30), whatever their names.
  tidy(store, 2, sent[3]);
  EXPECT_THAT(owners(store), ElementsAre(theirs + " other", sent[2] + " this", sent[3] + " this"));
  // A keep of one never deletes the bundle the run made.
  tidy(store, 1, sent[2]);
  EXPECT_THAT(owners(store), ElementsAre(theirs + " other", sent[2] + " this"));
}

// Whose a bundle is across what a home did not itself send: the rows of
// another home (a copy's or a restore's history) list as inherited and no
// keep or sweep of this home touches them, while that home goes on pruning
// them; rows recorded under another address of the same store count where a
// marker names their upload; past the record's bound, this home's markers
// still make its bundles its own, so that a keep set later reaches the
// oldest.
TEST_F(RemoteStoreTest, InheritedRowsAnotherAddressAndTheRecordsBound) {
  auto state = std::make_shared<MemoryFiles>();
  const MemoryStore store(state, "s3", "s3://b/t/ at http://127.0.0.1:9000");
  const MemoryStore spelled(state, "s3", "s3://b/t/ at http://localhost:9000");
  std::vector<std::string> made;
  for (int second = 0; second < 3; ++second) made.push_back(publish(store, bundle(second)).value());
  // The same rows, as a copy of the home (which has an id of its own) holds
  // them.
  const std::string copy = "22222222-3333-4444-8555-666666666666";
  EXPECT_THAT(owners(store, copy),
              ElementsAre(made[2] + " inherited", made[1] + " inherited", made[0] + " inherited"));
  tidy(store, 1, {}, copy);
  EXPECT_EQ(state->files.size(), 6u);
  // The home that sent them, under another spelling of the address.
  EXPECT_THAT(owners(spelled),
              ElementsAre(made[2] + " this", made[1] + " this", made[0] + " this"));
  tidy(spelled, 2, made[2]);
  EXPECT_THAT(owners(store), ElementsAre(made[2] + " this", made[1] + " this"));

  // Past the bound: the oldest rows dropped, their bundles still this
  // home's by their markers.
  exec("DELETE FROM remote_backup_uploads WHERE file_name = '" + made[1] + "'");
  EXPECT_THAT(owners(store), ElementsAre(made[2] + " this", made[1] + " other"));
  const auto row = load_remote_uploads(conn(), store.scope()).value().front();
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
       std::to_string(kMaxRemoteUploadsPerTarget) +
       ") INSERT INTO remote_backup_uploads (id, service, target, file_name, size, home_id, "
       "marker, state, recorded_at) SELECT lower(hex(randomblob(16))), service, target, "
       "'tarsk-backup-gone-' || i || '.zip', size, home_id, marker, state, recorded_at FROM "
       "remote_backup_uploads, n WHERE id = '" +
       row.id + "'");
  EXPECT_THAT(owners(store), ElementsAre(made[2] + " this", made[1] + " this"));
  tidy(store, 1, made[2]);
  EXPECT_THAT(owners(store), ElementsAre(made[2] + " this"));
}

}  // namespace
}  // namespace tarsk::core
