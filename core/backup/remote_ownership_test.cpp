/*
 * Checks how the owner of each remote bundle is decided and what pruning, sweeping and restoring
 * may then do with it, and how the record of uploads is bounded. Most tests build a
 * `RemoteOwnership` in memory from a literal listing, a list of other file names and some rows,
 * then ask it questions; no store is contacted. Marker and temporary names come from the same
 * writers the code under test reads back, so a change of format moves both sides together, except
 * where a name is spelled out. The last test writes rows to a migrated database instead and reads
 * them back.
 */
#include "core/backup/remote_ownership.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/backup/remote_backup_names.hpp"
#include "core/backup/remote_upload_record.hpp"
#include "core/testing/migrated_database.hpp"
#include "tests/support/log_capture.hpp"

namespace tarsk::core {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// The ownership tests judge as this home; the next two ids stand for a different home and for an
// id this home once had. They need the form of a real id: a marker with the plain word "home" in
// this place is refused below.
const std::string kHome = "11111111-2222-4333-8444-555555555555";
const std::string kOther = "99999999-8888-4777-8666-555555555555";
const std::string kFormer = "22222222-3333-4444-8555-666666666666";
// The three upload ids differ in their first digit only, so a comparison that skipped the start of
// an id would mix them up.
const std::string kUpload = "0b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d";
const std::string kRival = "7b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d";
const std::string kCut = "5b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d";
const std::string kBundle = "tarsk-backup-20250301_000000.pc.zip";
// The helper below writes its rows under this scope, and the warning expected at the end of the
// last test quotes its target text.
const RemoteUploadScope kScope{"s3", "s3://b/t/"};

// By default a finished upload of `kHome` for `kBundle`, so a case spells out only what differs.
RemoteBackupUploadRow row(const std::string& id, std::int64_t size,
                          std::string_view state = upload_state::kKept,
                          std::string_view marker = upload_marker::kUpload,
                          const std::string& home = kHome, const std::string& bundle = kBundle) {
  // The marker goes before the state here, while the helper takes the state first. Both are plain
  // string views, so swapping them would still compile and quietly build a wrong row.
  return remote_upload_row(kScope, id, bundle, size, home, marker, state);
}

// Marker names read back round the marker's own writer, and what is not a
// marker.
TEST(RemoteOwnerMarkers, NamesReadBackAndOthersAreNone) {
  // The bundle name has dots of its own, and dots also separate the marker's parts. Read from the
  // end, the parts are 123, the upload id and the home id, and what is left is the whole bundle
  // name; stopping at the first dot would give "tarsk-backup-1".
  const std::string name = remote_upload_marker("tarsk-backup-1.a.b.zip", kHome, kUpload, 123);
  EXPECT_EQ(name, ".tarsk-owner.tarsk-backup-1.a.b.zip." + kHome + "." + kUpload + ".123");
  const auto read = parse_remote_backup_owner_marker(name);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->bundle, "tarsk-backup-1.a.b.zip");
  EXPECT_EQ(read->home_id, kHome);
  EXPECT_EQ(read->upload_id, kUpload);
  EXPECT_EQ(read->size, 123);
  // A size of zero is valid when written as a single "0"; only a needless leading zero, as in
  // "0123" below, is refused.
  EXPECT_TRUE(parse_remote_backup_owner_marker(remote_upload_marker(kBundle, kHome, kUpload, 0)));
  // This writer takes the home before the bundle, the reverse of `remote_upload_marker`.
  const auto earlier = parse_remote_backup_owner_marker(earlier_owner_marker(kHome, kBundle));
  ASSERT_TRUE(earlier);
  EXPECT_EQ(earlier->bundle, kBundle);
  EXPECT_EQ(earlier->home_id, kHome);
  // The missing upload id is what tells an earlier version's marker from an upload's, so it has to
  // stay empty rather than become an empty string.
  EXPECT_FALSE(earlier->upload_id);
  // Each name spoils one thing, such as a missing size, a letter in it or a bundle that is not a
  // backup. The 19-digit size would still fit in a signed 64-bit integer, so it is refused for its
  // length and not for overflow.
  for (const std::string& not_one : std::vector<std::string>{
           ".tarsk-owner." + kBundle + "." + kHome + "." + kUpload,
           ".tarsk-owner." + kBundle + "." + kHome + "." + kUpload + ".12a",
           ".tarsk-owner." + kBundle + "." + kHome + "." + kUpload + ".1234567890123456789",
           // Not as its writer spells a size: it would not read back the same.
           ".tarsk-owner." + kBundle + "." + kHome + "." + kUpload + ".0123",
           ".tarsk-owner.notes.txt." + kHome + "." + kUpload + ".1",
           ".tarsk-owner." + kBundle + ".home." + kUpload + ".1", ".tarsk-home.x", ".tarsk-home..b",
           "notes.txt"}) {
    EXPECT_FALSE(parse_remote_backup_owner_marker(not_one)) << not_one;
  }
  EXPECT_EQ(remote_upload_temporary_id(remote_upload_temporary_name(kHome, kUpload), kHome),
            kUpload);
  // The upload id is the same as above, but the temporary carries another home's id, so nothing is
  // returned and a sweep cannot claim it.
  EXPECT_FALSE(remote_upload_temporary_id(remote_upload_temporary_name(kOther, kUpload), kHome));
}

// Whose one bundle of 10 bytes is, by the record and the markers beside it.
TEST(RemoteOwnership, ByTheRecordWithTheMarkerAsSecondWitness) {
  // The table keeps bare pointers into the id strings above. That holds because a static inside a
  // function is set up when the test first runs, after those strings exist, and they live until
  // the program ends.
  static const struct {
    const char* label;
    std::vector<RemoteBackupUploadRow> record;
    std::vector<std::string> markers;
    // Former ids of the home. Alone they do not make a bundle its own: a former id's marker gives
    // "other" until a row adopts the bundle.
    std::vector<std::string> former;
    const char* owner;
    const char* home;  // "" for none
  } cases[] = {
      {"recorded, its marker",
       {row(kUpload, 10)},
       {remote_upload_marker(kBundle, kHome, kUpload, 10)},
       {},
       "this",
       kHome.c_str()},
      {"recorded, no marker left", {row(kUpload, 10)}, {}, {}, "this", kHome.c_str()},
      {"recorded, and another upload's marker",
       {row(kUpload, 10)},
       {remote_upload_marker(kBundle, kHome, kUpload, 10),
        remote_upload_marker(kBundle, kOther, kRival, 10)},
       {},
       "unknown",
       ""},
      {"recorded of another size: cut short or replaced",
       {row(kUpload, 9)},
       {remote_upload_marker(kBundle, kHome, kUpload, 9)},
       {},
       "unknown",
       ""},
      {"recorded, beside a cut upload of this home's own",
       {row(kUpload, 10), row(kCut, 9, upload_state::kSending)},
       {remote_upload_marker(kBundle, kHome, kUpload, 10),
        remote_upload_marker(kBundle, kHome, kCut, 9)},
       {},
       "this",
       kHome.c_str()},
      {"a copy of this home's upload (its id, not recorded)",
       {},
       {remote_upload_marker(kBundle, kHome, kRival, 10)},
       {},
       "other",
       kHome.c_str()},
      {"another home's",
       {},
       {remote_upload_marker(kBundle, kOther, kRival, 10)},
       {},
       "other",
       kOther.c_str()},
      {"another home's cut short",
       {},
       {remote_upload_marker(kBundle, kOther, kRival, 9)},
       {},
       "unknown",
       ""},
      {"an earlier version's of this home",
       {},
       {earlier_owner_marker(kHome, kBundle)},
       {},
       "this",
       kHome.c_str()},
      {"an earlier version's of another home",
       {},
       {earlier_owner_marker(kOther, kBundle)},
       {},
       "other",
       kOther.c_str()},
      {"an earlier version's of this home and another",
       {},
       {earlier_owner_marker(kHome, kBundle), earlier_owner_marker(kOther, kBundle)},
       {},
       "unknown",
       ""},
      {"an earlier version's of this home and a former id",
       {},
       {earlier_owner_marker(kHome, kBundle), earlier_owner_marker(kFormer, kBundle)},
       {kFormer},
       "this",
       kHome.c_str()},
      {"a former id's alone",
       {},
       {earlier_owner_marker(kFormer, kBundle)},
       {kFormer},
       "other",
       kFormer.c_str()},
      {"a former id's, adopted",
       {row(kUpload, 10, upload_state::kKept, upload_marker::kHome, kFormer)},
       {earlier_owner_marker(kFormer, kBundle)},
       {kFormer},
       "this",
       kFormer.c_str()},
      {"nothing beside it", {}, {}, {}, "unknown", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> others = c.markers;
    // An ordinary file beside the bundle, which must not count as a marker; without it the
    // "nothing beside it" case would have no other names at all.
    others.push_back("notes.txt");
    const RemoteOwnership judged({{kBundle, 10, "", "pc"}}, others, kHome, c.record, c.former);
    const auto owners = judged.owners();
    ASSERT_EQ(owners.size(), 1u);
    // The home id in a marker does not settle this. A marker with `kHome` but the unrecorded
    // upload `kRival` gives "other" with `kHome` as its home, since a copy of the home shares its
    // id.
    EXPECT_EQ(remote_backup_owner_text(owners[0].kind), c.owner);
    EXPECT_EQ(owners[0].home_id.value_or(""), c.home);
    // A bundle that is not this home's is never counted nor chosen.
    const auto doomed = judged.past_retention(1);
    // For the "this" cases the result is empty for another reason: the single bundle is itself the
    // one that a keep of 1 retains.
    EXPECT_THAT(doomed, IsEmpty());
  }
}

// The keep counts this home's bundles only, newest first, and names with
// each the markers that speak for it and its rows.
TEST(RemoteOwnership, TheKeepCountsThisHomesBundlesOnly) {
  // The loop counts down so that the listing and the record both come out newest first, the order
  // the constructor expects.
  std::vector<RemoteBackupInfo> listed;
  std::vector<RemoteBackupUploadRow> record;
  std::vector<std::string> others;
  for (int day = 5; day >= 1; --day) {
    const std::string name = "tarsk-backup-2025030" + std::to_string(day) + "_000000.pc.zip";
    listed.push_back({name, 10, "", "pc"});
    // The prefix is one digit short of a full id; the day supplies the last one, so each day has
    // its own valid id.
    const std::string id = "0b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4" + std::to_string(day);
    if (day == 4) {
      others.push_back(remote_upload_marker(name, kOther, id, 10));  // another's
    } else if (day == 2) {
      others.push_back(earlier_owner_marker(kHome, name));  // an earlier version's
    } else {
      record.push_back(row(id, 10, upload_state::kKept, upload_marker::kUpload, kHome, name));
      others.push_back(remote_upload_marker(name, kHome, id, 10));
    }
  }
  const RemoteOwnership judged(listed, others, kHome, record);
  // Four of the five bundles are this home's here, so a keep of 0 taken literally would doom all
  // four; it must choose none.
  EXPECT_THAT(judged.past_retention(0), IsEmpty());
  // Days 5, 3 and 1 have rows, day 2 has only an earlier marker, and day 4 is another home's. The
  // order is therefore 5, 3, 1, 2: the first two are kept, and 1 then 2 are doomed. Ordering by
  // the date in the name would doom 2 before 1.
  const auto doomed = judged.past_retention(2);
  ASSERT_EQ(doomed.size(), 2u);
  // Newest first by the record, those it has no row of (an earlier
  // version's) after them.
  EXPECT_EQ(doomed[0].bundle, "tarsk-backup-20250301_000000.pc.zip");
  EXPECT_THAT(doomed[0].markers,
              ElementsAre(remote_upload_marker(doomed[0].bundle, kHome,
                                               "0b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c41", 10)));
  EXPECT_THAT(doomed[0].record_ids, ElementsAre("0b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c41"));
  EXPECT_EQ(doomed[1].bundle, "tarsk-backup-20250302_000000.pc.zip");
  EXPECT_THAT(doomed[1].markers,
              ElementsAre(earlier_owner_marker(kHome, "tarsk-backup-20250302_000000.pc.zip")));
  // No row was ever written for this bundle, so there is nothing to forget once it is deleted.
  EXPECT_THAT(doomed[1].record_ids, IsEmpty());
}

// What a sweep takes: the temporaries of recorded uploads (not a copy's of
// the same home id), rows found whole, rows whose bundle is not listed or
// not as sent, each for a lookup of its own first; a cut upload's object only
// where uploads land under their name and nothing of anyone else's is beside
// it; and bundles an earlier version's marker of this home names, to record.
TEST(RemoteOwnership, TheSweepTakesOnlyWhatTheRecordShowsIsTheHomes) {
  const std::string whole = "tarsk-backup-20250305_000000.pc.zip";
  const std::string cut = "tarsk-backup-20250304_000000.pc.zip";
  const std::string contested = "tarsk-backup-20250303_000000.pc.zip";
  const std::string gone = "tarsk-backup-20250302_000000.pc.zip";
  const std::string earlier = "tarsk-backup-20250301_000000.pc.zip";
  const std::string id_whole = "1b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d";
  const std::string id_cut = "2b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d";
  const std::string id_contested = "3b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d";
  const std::string id_gone = "4b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d";
  // Against the 10 bytes each row says were sent, `whole` matches, `cut` has 4 and `contested` has
  // 7. `gone` is left out of the listing, and `earlier` is listed but has no row.
  const std::vector<RemoteBackupInfo> listed = {
      {whole, 10, "", "pc"}, {cut, 4, "", "pc"}, {contested, 7, "", "pc"}, {earlier, 3, "", "pc"}};
  const std::vector<RemoteBackupUploadRow> record = {
      row(id_whole, 10, upload_state::kSending, upload_marker::kUpload, kHome, whole),
      row(id_cut, 10, upload_state::kSending, upload_marker::kUpload, kHome, cut),
      row(id_contested, 10, upload_state::kSending, upload_marker::kUpload, kHome, contested),
      row(id_gone, 10, upload_state::kKept, upload_marker::kUpload, kHome, gone)};
  // It carries this home's id but an upload id the record lacks, as a copy of the home would
  // leave. Deleting it could break an upload the copy still has under way.
  const std::string a_copys_temporary = remote_upload_temporary_name(kHome, kRival);
  // `contested` has two markers, and the rival's size of 7 is the one that agrees with the
  // listing. `gone` has no marker here, which matters for what the sweep returns for it.
  const std::vector<std::string> others = {remote_upload_marker(whole, kHome, id_whole, 10),
                                           remote_upload_marker(cut, kHome, id_cut, 10),
                                           remote_upload_marker(contested, kHome, id_contested, 10),
                                           remote_upload_marker(contested, kOther, kRival, 7),
                                           earlier_owner_marker(kHome, earlier),
                                           remote_upload_temporary_name(kHome, id_cut),
                                           a_copys_temporary,
                                           remote_upload_temporary_name(kOther, id_cut)};
  const RemoteOwnership judged(listed, others, kHome, record);
  // The same judged state is swept both ways, so the one expected difference is whether the cut
  // object may be deleted.
  for (const bool land_whole : {false, true}) {
    SCOPED_TRACE(land_whole);
    const RemoteSweep sweep = judged.sweep(kScope, land_whole);
    EXPECT_THAT(sweep.temporaries, ElementsAre(remote_upload_temporary_name(kHome, id_cut)));
    // The row still said "sending", but the bundle is listed at the full 10 bytes, so the upload
    // had finished and only its last state change is lacking.
    EXPECT_THAT(sweep.found_whole, ElementsAre(id_whole));
    ASSERT_EQ(sweep.unlisted.size(), 1u);
    EXPECT_EQ(sweep.unlisted[0].bundle, gone);
    // No such marker was among the listed names, so the sweep works out its name from the row. A
    // marker that the listing left out can then still be removed.
    EXPECT_THAT(sweep.unlisted[0].markers,
                ElementsAre(remote_upload_marker(gone, kHome, id_gone, 10)));
    ASSERT_EQ(sweep.not_as_sent.size(), 2u);
    EXPECT_EQ(sweep.not_as_sent[0].bundle, cut);
    // When uploads are written under the final name, 4 bytes out of 10 can be a cut upload. When
    // bundles only arrive whole, that size means something else replaced it, and the object must
    // stay.
    EXPECT_EQ(sweep.not_as_sent[0].delete_bundle, !land_whole);
    EXPECT_THAT(sweep.not_as_sent[0].markers,
                ElementsAre(remote_upload_marker(cut, kHome, id_cut, 10)));
    // Another upload's marker beside it: what is there is never deleted;
    // only this home's marker goes.
    EXPECT_EQ(sweep.not_as_sent[1].bundle, contested);
    EXPECT_FALSE(sweep.not_as_sent[1].delete_bundle);
    EXPECT_THAT(sweep.not_as_sent[1].markers,
                ElementsAre(remote_upload_marker(contested, kHome, id_contested, 10)));
    ASSERT_EQ(sweep.earlier.size(), 1u);
    EXPECT_EQ(sweep.earlier[0].file_name, earlier);
    // The size is taken from the listing, as an earlier version's marker does not carry one.
    EXPECT_EQ(sweep.earlier[0].size, 3);
    EXPECT_EQ(sweep.earlier[0].marker, upload_marker::kHome);
  }
}

// A restore's row for the bundle restored: another home's upload, with its
// id (so that its marker vouches for it); one an earlier version marked, or
// none marked, as this home's by the marker's home; none for one this home
// records already, or whose owner is not known.
TEST(RemoteOwnership, TheRowARestoreAdds) {
  const std::string mine = "tarsk-backup-20250304_000000.pc.zip";
  const std::string theirs = "tarsk-backup-20250303_000000.pc.zip";
  const std::string older = "tarsk-backup-20250302_000000.pc.zip";
  const std::string unmarked = "tarsk-backup-20250301_000000.pc.zip";
  const std::string contested = "tarsk-backup-20250300_000000.pc.zip";
  // Both markers beside `contested` give the listed size of 10 but name different uploads, so size
  // cannot settle whose it is.
  const RemoteOwnership judged(
      {{mine, 10, "", "pc"},
       {theirs, 10, "", "pc"},
       {older, 10, "", "pc"},
       {unmarked, 10, "", "pc"},
       {contested, 10, "", "pc"}},
      {remote_upload_marker(mine, kHome, kUpload, 10),
       remote_upload_marker(theirs, kOther, kRival, 10), earlier_owner_marker(kOther, older),
       remote_upload_marker(contested, kOther, kRival, 10),
       remote_upload_marker(contested, kFormer, kCut, 10)},
      kHome, {row(kUpload, 10, upload_state::kKept, upload_marker::kUpload, kHome, mine)});
  EXPECT_FALSE(judged.restored_row(kScope, mine));
  EXPECT_FALSE(judged.restored_row(kScope, contested));
  // This name is not in the listing at all, so there is no size or marker to make a row from.
  EXPECT_FALSE(judged.restored_row(kScope, "tarsk-backup-20240101_000000.pc.zip"));
  const auto of_theirs = judged.restored_row(kScope, theirs);
  ASSERT_TRUE(of_theirs);
  // The row reuses the upload id in the marker instead of a fresh one; with a new id the marker
  // would look like a different upload and contradict the row.
  EXPECT_EQ(of_theirs->id, kRival);
  EXPECT_EQ(of_theirs->home_id, kOther);
  EXPECT_EQ(of_theirs->marker, upload_marker::kUpload);
  const auto of_older = judged.restored_row(kScope, older);
  ASSERT_TRUE(of_older);
  EXPECT_EQ(of_older->home_id, kOther);
  EXPECT_EQ(of_older->marker, upload_marker::kHome);
  // No marker at all is treated differently from conflicting ones: `contested` gets no row, while
  // this bundle gets one with an empty home id.
  const auto of_unmarked = judged.restored_row(kScope, unmarked);
  ASSERT_TRUE(of_unmarked);
  EXPECT_EQ(of_unmarked->home_id, "");
  // Each, once recorded, makes its bundle one this home inherited with the
  // restore: another home's history, which it lists as such and never
  // prunes.
  std::vector<RemoteBackupUploadRow> record = {*of_theirs, *of_older, *of_unmarked};
  // The listing is the same one, so the owners below keep its order: index 1 is `theirs`, 2 is
  // `older` and 3 is `unmarked`.
  const RemoteOwnership restored(
      judged.backups(),
      {remote_upload_marker(theirs, kOther, kRival, 10), earlier_owner_marker(kOther, older)},
      kHome, record);
  const auto owners = restored.owners();
  EXPECT_EQ(owners[1].kind, RemoteBackupOwner::Kind::Inherited);
  EXPECT_EQ(owners[1].home_id, kOther);
  EXPECT_EQ(owners[2].kind, RemoteBackupOwner::Kind::Inherited);
  EXPECT_EQ(owners[3].kind, RemoteBackupOwner::Kind::Inherited);
  // The empty home id stored in the row comes back as no id, so callers do not have to deal with
  // an empty string as well.
  EXPECT_EQ(owners[3].home_id, std::nullopt);
  // Three inherited bundles would exceed a keep of 1 if they were counted, so an empty result
  // shows they are left out.
  EXPECT_THAT(restored.past_retention(1), IsEmpty());
  EXPECT_THAT(restored.inherited_rows(), SizeIs(3));
}

// The record over a long life: each store held to its bound as it is
// written, the oldest going first; a read that finds more (a database
// written otherwise) warns and reads the newest, newest by the order rows
// were written, whatever their clock says; other stores untouched.
class RemoteUploadRecordTest : public db_testing::MigratedDatabaseTest {};

TEST_F(RemoteUploadRecordTest, EveryStoreIsHeldToItsBound) {
  // This row is written before the others, so a bound applied across stores would drop it first.
  const RemoteUploadScope other{"webdav", "https://dav/backups/"};
  ASSERT_TRUE(
      record_remote_upload(conn(), remote_upload_row(other, new_uuid(), kBundle, 1, kHome,
                                                     upload_marker::kUpload, upload_state::kKept)));
  std::string oldest;
  std::string newest;
  // With a bound of 4096 this writes 4146 rows, so the first 50 have to go.
  for (std::size_t i = 0; i < kMaxRemoteUploadsPerTarget + 50; ++i) {
    RemoteBackupUploadRow written =
        row(new_uuid(), static_cast<std::int64_t>(i), upload_state::kKept, upload_marker::kUpload,
            kHome, "tarsk-backup-" + std::to_string(i) + ".zip");
    // All rows share one time, so the time cannot tell the oldest from the newest; only the order
    // of writing can.
    written.recorded_at = "2026-01-01 00:00:00";
    if (i == 0) oldest = written.id;
    newest = written.id;
    ASSERT_TRUE(record_remote_upload(conn(), written));
  }
  EXPECT_EQ(value("SELECT COUNT(*) FROM remote_backup_uploads WHERE service = 's3'"),
            std::to_string(kMaxRemoteUploadsPerTarget));
  EXPECT_EQ(value("SELECT COUNT(*) FROM remote_backup_uploads WHERE id = '" + oldest + "'"), "0");
  EXPECT_EQ(value("SELECT COUNT(*) FROM remote_backup_uploads WHERE service = 'webdav'"), "1");
  auto read = load_remote_uploads(conn(), kScope);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->size(), kMaxRemoteUploadsPerTarget);
  EXPECT_EQ(read->front().id, newest);

  // Plain SQL goes round the trimming done on writing and leaves 4106 rows for this store. The
  // copies get new ids and an older time, yet count as the newest because they were inserted last.
  // The values are matched to columns by position, so a column added to the table means changing
  // this statement.
  exec(
      "INSERT INTO remote_backup_uploads SELECT lower(hex(randomblob(16))), service, target, "
      "file_name, size, home_id, marker, state, '2020-01-01 00:00:00' FROM remote_backup_uploads "
      "WHERE service = 's3' LIMIT 10");
  tarsk::testing::LogCapture log;
  read = load_remote_uploads(conn(), kScope);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->size(), kMaxRemoteUploadsPerTarget);
  EXPECT_EQ(read->front().recorded_at, "2020-01-01 00:00:00");
  // The ten copies fill positions 0 to 9, which puts the last row written by the loop at 10.
  EXPECT_EQ((*read)[10].id, newest);
  // Exactly one warning is expected. It spells the bound out as 4096, so changing
  // `kMaxRemoteUploadsPerTarget` means changing this text too.
  EXPECT_THAT(log.starting_with("The record of backups sent to "),
              ElementsAre("The record of backups sent to s3://b/t/ holds more than 4096 entries; "
                          "only the newest 4096 are read"));
}

}  // namespace
}  // namespace tarsk::core
