/*
 * Works out whose each listed bundle is by holding two witnesses against each other: the rows of
 * the home's record and the marker files found in the listing. The constructor sorts the other
 * files into markers by bundle and temporaries of this home, and the methods after it only read
 * that state. decide gives the verdict and the reason for it, and the listing, retention, sweep,
 * restore and adoption answers are built on both. Nothing is deleted or recorded here: the results
 * are lists for the caller to act on.
 */
#include "core/backup/remote_ownership.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "core/error.hpp"

namespace tarsk::core {
namespace {

bool listed_in(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// One marker file can be reached twice, from the listing and by rebuilding its name from a row;
// this keeps it in the list once.
void append_once(std::vector<std::string>& list, std::string value) {
  if (!listed_in(list, value)) list.push_back(std::move(value));
}

}  // namespace

std::string_view remote_backup_owner_text(RemoteBackupOwner::Kind kind) {
  switch (kind) {
    case RemoteBackupOwner::Kind::This:
      return "this";
    case RemoteBackupOwner::Kind::Inherited:
      return "inherited";
    case RemoteBackupOwner::Kind::Other:
      return "other";
    // Leaves the switch for the shared return below, which also answers for a value outside the
    // enum. Having no default lets a compiler warn when a new kind is not handled.
    case RemoteBackupOwner::Kind::Unknown:
      break;
  }
  return "unknown";
}

RemoteOwnership::RemoteOwnership(std::vector<RemoteBackupInfo> backups,
                                 const std::vector<std::string>& other_files, std::string home_id,
                                 std::vector<RemoteBackupUploadRow> record,
                                 std::vector<std::string> former_ids, bool record_full)
    : backups_(std::move(backups)),
      home_id_(std::move(home_id)),
      record_(std::move(record)),
      former_ids_(std::move(former_ids)),
      record_full_(record_full) {
  // A file that is neither a marker nor a temporary of this home is dropped, so another home's
  // temporaries never reach the sweep. The body has to use home_id_, as the parameter has been
  // moved from.
  for (const std::string& file : other_files) {
    if (auto marker = parse_remote_backup_owner_marker(file)) {
      std::string bundle = marker->bundle;
      markers_[std::move(bundle)].push_back({std::move(*marker), file});
    } else if (remote_upload_temporary_id(file, home_id_)) {
      temporaries_.push_back(file);
    }
  }
}

// The current id never counts as a former one, even if the list holds it.
bool RemoteOwnership::is_former(std::string_view id) const {
  return id != home_id_ && listed_in(former_ids_, id);
}

bool RemoteOwnership::own(const RemoteBackupUploadRow& row) const {
  // Adoption outweighs the ids: such a row is own whatever home it names. A former id's row with
  // an upload marker is not own unless it was adopted.
  if (row.state == upload_state::kAdopted) return true;
  // An earlier version's bundle of a former id, adopted then.
  return row.home_id == home_id_ || (row.marker == upload_marker::kHome && is_former(row.home_id));
}

const std::vector<RemoteOwnership::Seen>& RemoteOwnership::markers_of(
    std::string_view bundle) const {
  // A reference is returned, so a bundle without markers needs an empty list that outlives the
  // call.
  static const std::vector<Seen> none;
  const auto found = markers_.find(std::string(bundle));
  return found == markers_.end() ? none : found->second;
}

// The pointers lead into record_ and are good only as long as this object is. They keep the
// record's order.
std::vector<const RemoteBackupUploadRow*> RemoteOwnership::rows_of(std::string_view bundle) const {
  std::vector<const RemoteBackupUploadRow*> rows;
  // A withdrawn upload's row speaks for nothing under the name.
  for (const RemoteBackupUploadRow& row : record_)
    if (row.file_name == bundle && row.state != upload_state::kWithdrawn) rows.push_back(&row);
  return rows;
}

bool RemoteOwnership::vouches(const OwnerMarker& marker, const RemoteBackupUploadRow& row) const {
  // An upload's row answers for the marker with its very id and for no other; the home's id plays
  // no part. A row of the earlier form in turn never answers for an upload's marker.
  if (row.marker == upload_marker::kUpload) return marker.upload_id && *marker.upload_id == row.id;
  // A bundle recorded from an earlier version's marker (this home's, a
  // former id's it adopted, or the home a restore took it from).
  return !marker.upload_id &&
         (marker.home_id == row.home_id || marker.home_id == home_id_ || is_former(marker.home_id));
}

// The tests run from the strongest evidence to the weakest and the first that holds returns, so
// their order is part of the rule: own row, inherited row, earlier markers, disputed record,
// dropped row, another home's marker.
RemoteOwnership::Decision RemoteOwnership::decide(std::size_t index) const {
  using Kind = RemoteBackupOwner::Kind;
  const RemoteBackupInfo& backup = backups_[index];
  const std::vector<Seen>& seen = markers_of(backup.file_name);
  const auto rows = rows_of(backup.file_name);
  // A marker of another upload of this home's under the name (one cut short
  // there, or that gave way) says nothing against the one that is there.
  const bool against = std::any_of(seen.begin(), seen.end(), [&](const Seen& m) {
    // A marker that no row explains speaks against the record. Without rows any marker does;
    // without markers nothing does, and a row of the right size is enough.
    return !std::any_of(rows.begin(), rows.end(),
                        [&](const RemoteBackupUploadRow* row) { return vouches(m.marker, *row); });
  });
  bool contradicted = false;
  const RemoteBackupUploadRow* inherited = nullptr;
  for (const RemoteBackupUploadRow* row : rows) {
    if (row->size != backup.size) continue;  // not what it sent: cut short, or replaced
    if (against) {
      // Not final yet: the earlier markers below may still settle it for this home.
      contradicted = true;
    } else if (own(*row)) {
      return {{Kind::This, row->home_id}, Why::Record};
    } else if (inherited == nullptr) {
      // Only remembered, because an own row further down the record must still win over it.
      inherited = row;
    }
  }
  if (inherited != nullptr) {
    // restored_row leaves the home's id empty when no marker named one; the owner then carries no
    // id.
    std::optional<std::string> whose;
    if (!inherited->home_id.empty()) whose = inherited->home_id;
    return {{Kind::Inherited, std::move(whose)}, Why::Inherited};
  }
  const auto earlier = [](const Seen& m) { return !m.marker.upload_id.has_value(); };
  const auto ours = [&](const Seen& m) { return m.marker.home_id == home_id_; };
  // At least one marker must be of the current id, and former ids may stand beside it. With
  // current id H and former id F, markers of H and F give this home, but F alone does not;
  // former_bundles reports that case.
  if (!seen.empty() && std::all_of(seen.begin(), seen.end(), earlier) &&
      std::any_of(seen.begin(), seen.end(), ours) &&
      std::all_of(seen.begin(), seen.end(),
                  [&](const Seen& m) { return ours(m) || is_former(m.marker.home_id); }))
    return {{Kind::This, home_id_}, Why::Earlier};
  // A row fits the size but a marker no row explains disputes it. Stopping here keeps the bundle
  // from being assigned on the word of that marker.
  if (contradicted) return {};
  // A bundle whose row the record's bound dropped: its only marker is an
  // upload's of this home's id, at the size listed.
  if (record_full_ && rows.empty() && seen.size() == 1 && seen[0].marker.upload_id &&
      seen[0].marker.home_id == home_id_ && seen[0].marker.size == backup.size)
    return {{Kind::This, home_id_}, Why::Marker};
  // Not this home's: whose, when one marker says so.
  std::vector<const Seen*> at_size;
  bool any_upload_marker = false;
  for (const Seen& m : seen) {
    if (!m.marker.upload_id) continue;
    any_upload_marker = true;
    if (m.marker.size == backup.size) at_size.push_back(&m);
  }
  const bool any_earlier = std::any_of(seen.begin(), seen.end(), earlier);
  // Upload markers of another size do not count: for a listed bundle of 500 bytes, a marker of
  // home A with 500 and one of home B with 300 name A. Two markers at 500, or one of the earlier
  // form beside them, leave the owner open.
  if (at_size.size() == 1 && !any_earlier) return {{Kind::Other, at_size[0]->marker.home_id}};
  if (!any_upload_marker && any_earlier) {
    // As an earlier version decided: this home's marker and another's (not
    // a former id) both, not known; else the first other home named.
    const bool mine = std::any_of(seen.begin(), seen.end(), ours);
    const auto other = std::find_if(seen.begin(), seen.end(), [&](const Seen& m) {
      return !ours(m) && !is_former(m.marker.home_id);
    });
    if (mine && other != seen.end()) return {};
    // A former id counts as another home here, so a bundle marked only by one is listed under that
    // id.
    const auto first =
        std::find_if(seen.begin(), seen.end(), [&](const Seen& m) { return !ours(m); });
    if (first != seen.end()) return {{Kind::Other, first->marker.home_id}};
  }
  return {};
}

// One owner for each backup, in the order of backups_; listing_json passes both lists on together
// and relies on that.
std::vector<RemoteBackupOwner> RemoteOwnership::owners() const {
  std::vector<RemoteBackupOwner> owners;
  owners.reserve(backups_.size());
  for (std::size_t i = 0; i < backups_.size(); ++i) owners.push_back(decide(i).owner);
  return owners;
}

std::string RemoteOwnership::listing_json() const {
  std::vector<RemoteBackupOwnerText> owners;
  // owners() returns a new vector, so the loop may move the ids out of it.
  for (RemoteBackupOwner& owner : this->owners())
    owners.push_back({std::string(remote_backup_owner_text(owner.kind)), std::move(owner.home_id)});
  return remote_backup_list_json(backups_, owners);
}

std::vector<std::string> RemoteOwnership::marker_files_of(std::string_view bundle,
                                                          const Decision& decision) const {
  std::vector<std::string> files;
  const auto rows = rows_of(bundle);
  for (const Seen& m : markers_of(bundle)) {
    // A marker is claimed through any row under the name that vouches for it. A bundle without
    // rows has only the verdict to go by: Earlier claims the markers without an upload id, former
    // ids' included, and Marker the upload marker it was decided on.
    const bool speaks_for_us =
        std::any_of(rows.begin(), rows.end(),
                    [&](const RemoteBackupUploadRow* row) { return vouches(m.marker, *row); }) ||
        (decision.why == Why::Earlier && !m.marker.upload_id) ||
        (decision.why == Why::Marker && m.marker.upload_id);
    if (speaks_for_us) append_once(files, m.file);
  }
  return files;
}

std::vector<OwnBundleFiles> RemoteOwnership::past_retention(std::uint32_t keep,
                                                            std::string_view spare) const {
  std::vector<OwnBundleFiles> doomed;
  // Zero means no limit, not that everything is to go.
  if (keep == 0) return doomed;
  // Each of this home's bundles at the place of its newest own row in the
  // record (newest first), those without one after every recorded one.
  struct Own {
    std::size_t rank;
    std::size_t index;
    Decision decision;
  };
  std::vector<Own> mine;
  for (std::size_t i = 0; i < backups_.size(); ++i) {
    Decision decision = decide(i);
    // Inherited, unknown and other homes' bundles neither take up a place nor get deleted.
    if (decision.owner.kind != RemoteBackupOwner::Kind::This) continue;
    // Starts past every index of the record: with 3 rows, an unrecorded bundle at listing index 4
    // gets rank 7. Among themselves, these keep the order of the listing.
    std::size_t rank = record_.size() + i;
    for (std::size_t r = 0; r < record_.size(); ++r) {
      const RemoteBackupUploadRow& row = record_[r];
      if (row.file_name == backups_[i].file_name && row.state != upload_state::kWithdrawn &&
          own(row)) {
        rank = r;
        break;
      }
    }
    mine.push_back({rank, i, std::move(decision)});
  }
  std::stable_sort(mine.begin(), mine.end(),
                   [](const Own& a, const Own& b) { return a.rank < b.rank; });
  // The bundle the run made counts as kept, listed yet or not (a listing
  // may lag behind it).
  const bool spared = !spare.empty();
  // With keep at 3 and a spare, the count starts at 1, the next two bundles bring it to 3 and
  // stay, and the one after makes it 4 and goes.
  std::size_t kept = spared ? 1 : 0;
  for (const Own& o : mine) {
    const std::string& name = backups_[o.index].file_name;
    // Already counted above, so it is passed over without counting again.
    if (spared && name == spare) continue;
    if (++kept <= keep) continue;
    OwnBundleFiles files{name, marker_files_of(name, o.decision), {}};
    // Inherited rows under the same name keep their place in the record.
    for (const RemoteBackupUploadRow* row : rows_of(files.bundle))
      if (own(*row)) files.record_ids.push_back(row->id);
    // The marker a listing left out, and the one a row the bound dropped
    // no longer names.
    for (const RemoteBackupUploadRow* row : rows_of(files.bundle))
      if (own(*row) && row->marker == upload_marker::kUpload)
        append_once(files.markers, remote_upload_marker(name, row->home_id, row->id, row->size));
    doomed.push_back(std::move(files));
  }
  return doomed;
}

OwnBundleFiles RemoteOwnership::own_files_of(std::string_view bundle) const {
  // Stays at its default for a bundle that is not listed; its markers are then found through the
  // rows alone.
  Decision decision;
  for (std::size_t i = 0; i < backups_.size(); ++i)
    if (backups_[i].file_name == bundle) decision = decide(i);
  OwnBundleFiles files{std::string(bundle), marker_files_of(bundle, decision), {}};
  // Every row under the name counts here, inherited ones too, unlike in past_retention, which
  // takes own rows only.
  for (const RemoteBackupUploadRow* row : rows_of(bundle)) {
    files.record_ids.push_back(row->id);
    // Also the marker a listing left out.
    if (row->marker == upload_marker::kUpload)
      append_once(files.markers, remote_upload_marker(bundle, row->home_id, row->id, row->size));
  }
  return files;
}

// Sorts the record's rows by what the listing shows for them: withdrawn, not listed, whole after
// all, or there at another size. A row that is listed at its size and not in the sending state
// needs nothing and appears in no list. Bundles known only by earlier markers are then given rows
// of their own.
RemoteSweep RemoteOwnership::sweep(const RemoteUploadScope& scope, bool bundles_land_whole) const {
  RemoteSweep sweep;
  // Holds views of the ids in record_, which stays unchanged during the call.
  std::set<std::string_view> recorded;
  for (const RemoteBackupUploadRow& row : record_) recorded.insert(row.id);
  // A temporary whose upload the record does not know is left where it is. The id can be read
  // without a test, since the constructor kept only names that yield one.
  for (const std::string& file : temporaries_)
    if (recorded.contains(*remote_upload_temporary_id(file, home_id_)))
      sweep.temporaries.push_back(file);

  for (const RemoteBackupUploadRow& row : record_) {
    // What another home sent (a copy's or a restore's history) is that
    // home's to sweep.
    if (!own(row) && row.state != upload_state::kWithdrawn) continue;
    const auto listed = std::find_if(
        backups_.begin(), backups_.end(),
        [&](const RemoteBackupInfo& backup) { return backup.file_name == row.file_name; });
    const std::vector<Seen>& seen = markers_of(row.file_name);
    // delete_bundle starts as false, and only the last case below can set it.
    RemoteSweep::Check check{row.id, row.file_name, row.size, {}, false};
    for (const Seen& m : seen)
      if (vouches(m.marker, row)) append_once(check.markers, m.file);
    // Also the marker a listing that ended early left out.
    const auto named_marker = [&] {
      if (row.marker == upload_marker::kUpload)
        append_once(check.markers,
                    remote_upload_marker(row.file_name, row.home_id, row.id, row.size));
    };
    // Comes before any look at the listing: what stands under the name now may be another
    // upload's, so only the markers are handed on and delete_bundle stays false.
    if (row.state == upload_state::kWithdrawn) {
      named_marker();
      sweep.withdrawn.push_back(std::move(check));
      continue;
    }
    if (listed == backups_.end()) {
      named_marker();
      sweep.unlisted.push_back(std::move(check));
      continue;
    }
    // Every marker of the name is of one of this home's own uploads.
    std::vector<const RemoteBackupUploadRow*> rows = rows_of(row.file_name);
    // An inherited row may explain a marker, but it must not help to allow a deletion.
    std::erase_if(rows, [&](const RemoteBackupUploadRow* r) { return !own(*r); });
    // Also true when the name has no markers at all, which is why the deletion below asks for a
    // marker of this upload as well. A withdrawn upload's marker makes it false, as rows_of leaves
    // that row out.
    const bool only_its_own = std::all_of(seen.begin(), seen.end(), [&](const Seen& m) {
      return std::any_of(rows.begin(), rows.end(),
                         [&](const RemoteBackupUploadRow* own) { return vouches(m.marker, *own); });
    });
    // The size sent is the size listed, so a row still in the sending state did arrive, provided
    // no marker of anyone else's is under the name.
    if (listed->size == row.size) {
      if (row.state == upload_state::kSending && only_its_own) sweep.found_whole.push_back(row.id);
      continue;
    }
    // A cut upload: nothing of anyone else's is under the name, and no
    // upload of this home's sent what is there.
    const bool none_whole =
        std::none_of(rows.begin(), rows.end(),
                     [&](const RemoteBackupUploadRow* own) { return own->size == listed->size; });
    // Example: a row still sending, with 1000 bytes to send, finds 400 listed beside its own
    // marker and no other, so the bundle may go. If another own row had sent 400, that row's whole
    // bundle is what is there and it stays. Where bundles appear only once whole, a smaller one is
    // not a cut upload, so nothing is deleted.
    check.delete_bundle = !bundles_land_whole && row.state == upload_state::kSending &&
                          row.marker == upload_marker::kUpload && !check.markers.empty() &&
                          only_its_own && none_whole;
    sweep.not_as_sent.push_back(std::move(check));
  }

  for (std::size_t i = 0; i < backups_.size(); ++i) {
    // The test for rows keeps a bundle already in the record from getting a second one.
    if (decide(i).why != Why::Earlier || !rows_of(backups_[i].file_name).empty()) continue;
    // An earlier marker carries no upload id, so the row gets a new one.
    sweep.earlier.push_back(remote_upload_row(scope, new_uuid(), backups_[i].file_name,
                                              backups_[i].size, home_id_, upload_marker::kHome,
                                              upload_state::kKept));
  }
  return sweep;
}

// Gives the row that would put a restored bundle into the record, or none when it is there
// already, is not listed, or its witnesses disagree.
std::optional<RemoteBackupUploadRow> RemoteOwnership::restored_row(const RemoteUploadScope& scope,
                                                                   std::string_view bundle) const {
  for (std::size_t i = 0; i < backups_.size(); ++i) {
    const RemoteBackupInfo& backup = backups_[i];
    if (backup.file_name != bundle) continue;
    const Decision decision = decide(i);
    // In the record already.
    if (decision.why == Why::Record || decision.why == Why::Inherited) return std::nullopt;
    const std::vector<Seen>& seen = markers_of(bundle);
    if (decision.why == Why::Earlier)
      return remote_upload_row(scope, new_uuid(), backup.file_name, backup.size, home_id_,
                               upload_marker::kHome, upload_state::kKept);
    // This verdict is reached only with exactly one marker, an upload's, so seen[0] and its id are
    // there.
    if (decision.why == Why::Marker)
      return remote_upload_row(scope, *seen[0].marker.upload_id, backup.file_name, backup.size,
                               home_id_, upload_marker::kUpload, upload_state::kKept);
    // A bundle no marker names: inherited from a home not known.
    if (seen.empty())
      return remote_upload_row(scope, new_uuid(), backup.file_name, backup.size, "",
                               upload_marker::kHome, upload_state::kKept);
    // There are markers, but they do not settle an owner, so nothing is recorded.
    if (decision.owner.kind != RemoteBackupOwner::Kind::Other) return std::nullopt;
    // An upload marker of the listed size is preferred because its id goes into the row, and that
    // id is what vouches matches on later.
    for (const Seen& m : seen) {
      if (m.marker.upload_id && m.marker.size == backup.size)
        return remote_upload_row(scope, *m.marker.upload_id, backup.file_name, backup.size,
                                 m.marker.home_id, upload_marker::kUpload, upload_state::kKept);
    }
    // Only earlier markers named the home. decide fills in the id whenever it answers Other, so
    // reading it needs no test.
    return remote_upload_row(scope, new_uuid(), backup.file_name, backup.size,
                             *decision.owner.home_id, upload_marker::kHome, upload_state::kKept);
  }
  return std::nullopt;
}

// Returns copies of the rows that made a bundle inherited. A row of another size under the same
// name describes something no longer there and is left out; two that fit are both returned.
std::vector<RemoteBackupUploadRow> RemoteOwnership::inherited_rows() const {
  std::vector<RemoteBackupUploadRow> rows;
  for (std::size_t i = 0; i < backups_.size(); ++i) {
    if (decide(i).why != Why::Inherited) continue;
    for (const RemoteBackupUploadRow* row : rows_of(backups_[i].file_name))
      if (!own(*row) && row->size == backups_[i].size) rows.push_back(*row);
  }
  return rows;
}

std::vector<FormerBundle> RemoteOwnership::former_bundles() const {
  std::vector<FormerBundle> found;
  for (std::size_t i = 0; i < backups_.size(); ++i) {
    const Decision decision = decide(i);
    if (decision.owner.kind == RemoteBackupOwner::Kind::This) continue;
    const std::vector<Seen>& seen = markers_of(backups_[i].file_name);
    // all_of is true for an empty list, so a bundle without markers has to be ruled out first. One
    // upload marker, or one of a home that is not a former id, is enough to leave the bundle out.
    const bool all_former =
        !seen.empty() && std::all_of(seen.begin(), seen.end(), [&](const Seen& m) {
          return !m.marker.upload_id && is_former(m.marker.home_id);
        });
    // With markers of several former ids, the first in the listing's order is the one reported.
    if (all_former)
      found.push_back({backups_[i].file_name, seen.front().marker.home_id, backups_[i].size});
  }
  return found;
}

}  // namespace tarsk::core
