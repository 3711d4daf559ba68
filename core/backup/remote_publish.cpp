#include "core/backup/remote_publish.hpp"

#include <optional>
#include <system_error>
#include <utility>

#include "base/log.hpp"
#include "core/backup/remote_backup_names.hpp"

namespace tarsk::core {
namespace {

constexpr std::string_view kPublishTarget = "tarsk_core::backup";

// Whether every marker among `files` that names `bundle` is the upload
// `upload_id`'s.
bool only_marker_is(const std::vector<std::string>& files, std::string_view bundle,
                    std::string_view upload_id) {
  for (const std::string& file : files) {
    const auto marker = parse_remote_backup_owner_marker(file);
    if (marker && marker->bundle == bundle && marker->upload_id != upload_id) return false;
  }
  return true;
}

class Publish {
 public:
  Publish(const RemoteBackupStore& store, std::string_view home_id, UploadLedger& ledger)
      : store_(store),
        texts_(store.texts()),
        home_id_(home_id),
        ledger_(ledger),
        first_id_(new_uuid()),
        staged_(store.staging_name(home_id, first_id_)) {}

  Result<std::string> run(std::string_view file_name, const std::filesystem::path& bundle,
                          const std::filesystem::path& marker_file);

 private:
  CoreError taken(std::string_view name) const {
    return CoreError::gateway("A backup named " + std::string(name) + " " + texts_.taken);
  }
  CoreError unconfirmed(std::string_view detail) const {
    return CoreError::gateway(texts_.unconfirmed + std::string(detail));
  }
  // Another upload's marker of the name, of one that goes first: a listing
  // that fails leaves that unknown (a later run judges the name again).
  bool given_way(const UploadUnderWay& upload) const {
    auto markers = store_.markers_of(upload.name);
    if (!markers) {
      base::log::debug(kPublishTarget, "Could not list the markers of {}: {}", upload.name,
                       markers.error().display());
      return false;
    }
    return upload_goes_before(*markers, upload.name, upload.id);
  }
  // Settles an upload whose bundle is not under its name: withdrawn, its
  // marker deleted and, once it has gone, its record, unless the record must
  // name what is staged (under the first upload's id) while that is still
  // there.
  void drop(const UploadUnderWay& upload) {
    (void)ledger_.withdrawn(upload.id);
    if (!store_.for_cleanup()->remove(upload.marker)) return;
    if (staged_ && upload.id == first_id_) {
      staged_row_kept_ = true;
      return;
    }
    (void)ledger_.dropped(upload.id);
  }

  const RemoteBackupStore& store_;
  const RemotePublishTexts& texts_;
  std::string home_id_;
  UploadLedger& ledger_;
  const std::string first_id_;
  const std::optional<std::string> staged_;
  bool staged_up_ = false;        // what is staged may be on the store
  bool staged_row_kept_ = false;  // dropped, but the record still names what is staged
};

Result<std::string> Publish::run(std::string_view file_name, const std::filesystem::path& bundle,
                                 const std::filesystem::path& marker_file) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(bundle, ec);
  if (ec) return std::unexpected(CoreError::gateway(texts_.read_failed + CoreError(ec).message()));
  const auto sent = static_cast<std::int64_t>(size);
  BackupNameCandidates candidates(file_name);
  std::optional<UploadUnderWay> open;
  int sends = 0;
  // Until a name is free, the run fails saying they are not.
  Result<void> done = std::unexpected(taken(file_name));
  while (auto candidate = candidates.next()) {
    if (sends == kBundleSends && !staged_up_) break;  // with the reason of the last send
    std::string name = std::move(*candidate);
    // A taken name gets no marker of this home's, which would claim
    // another's bundle.
    auto held = store_.bundle_size(name);
    if (!held) {
      done = std::unexpected(held.error());
      break;
    }
    if (*held) continue;
    UploadUnderWay upload{name, sends == 0 && !open ? first_id_ : new_uuid(), {}, false};
    upload.marker = remote_upload_marker(name, home_id_, upload.id, sent);
    if (done = ledger_.sending(upload.id, name, sent); !done) break;
    open = std::move(upload);
    if (done = store_.put_file(open->marker, marker_file); !done) break;
    if (staged_ && !staged_up_) {
      ++sends;
      staged_up_ = true;  // a send cut short may leave a part of it
      if (done = store_.stage(*staged_, bundle); !done) break;
    }
    // The name again, now that the marker is up: a run of another home
    // that looked before it went up has its bundle there by now, or will
    // find this marker; and another upload that took the name at the same
    // time and goes first makes this one give way before it places its
    // bundle there.
    held = store_.bundle_size(name);
    if (!held) {
      done = std::unexpected(held.error());
      break;
    }
    if (*held || given_way(*open)) {
      drop(*open);
      open.reset();
      done = std::unexpected(taken(name));
      continue;
    }
    if (!staged_) ++sends;
    open->bundle_sent = true;
    int status = 0;
    done = store_.place(name, staged_, bundle, status);
    if (!done && status == 412) {
      // Taken since the look-up: nothing of this upload is there.
      open->bundle_sent = false;
      drop(*open);
      open.reset();
      done = std::unexpected(taken(name));
      continue;
    }
    if (!done) {
      if (request_refused(status)) open->bundle_sent = false;
      break;
    }
    staged_up_ = false;
    // A store may answer the place with success and keep nothing, or keep
    // a part of it, or another upload's bundle under the name (one that
    // ignores the condition).
    const auto found = store_.bundle_size(name);
    if (!found) {
      done = std::unexpected(unconfirmed(found.error().message()));
      break;
    }
    if (!*found) {
      // Nothing under the name: what was staged is where it was.
      open->bundle_sent = false;
      staged_up_ = staged_.has_value();
      done = std::unexpected(unconfirmed(name + " " + texts_.not_there));
      break;
    }
    if (**found < 0) {
      done = std::unexpected(unconfirmed("the server gives no size for " + name));
      break;
    }
    if (**found != sent) {
      done = std::unexpected(unconfirmed(name + " is " + std::to_string(**found) + " bytes " +
                                         texts_.held_where + ", but " + std::to_string(size) +
                                         " were sent"));
      if (!store_.bundles_land_whole() && **found < sent) {
        // This upload cut short, unless another upload's marker names the
        // name too (a listing that fails leaves it this home's to judge).
        auto markers = store_.markers_of(name);
        if (!markers || only_marker_is(*markers, name, open->id)) {
          base::log::warn(kPublishTarget,
                          "{}; the upload cut short is left for the next sweep and the backup "
                          "goes on under the next name",
                          done.error().message());
          open.reset();
          continue;
        }
      }
      // Another's file holds the name: it stays as it is, and this backup
      // goes under the next name.
      base::log::warn(kPublishTarget,
                      "{}; that file is left as it is and the backup goes on under the next name",
                      done.error().message());
      drop(*open);
      open.reset();
      if (staged_) {
        auto still = store_.bundle_size(*staged_);
        if (!still) {
          done = std::unexpected(still.error());
          break;
        }
        staged_up_ = still->has_value();
      }
      continue;
    }
    // Whole there; and no upload that goes first took the name as well (a
    // run of another home whose place the store let take it too).
    if (given_way(*open)) {
      done = std::unexpected(unconfirmed("another upload's marker names " + name + " as well"));
      base::log::warn(kPublishTarget, "{}; the backup goes on under the next name",
                      done.error().message());
      // This upload's marker and record stay: a later run judges the name.
      open.reset();
      continue;
    }
    (void)ledger_.kept(open->id);
    if (staged_row_kept_) (void)ledger_.dropped(first_id_);
    return name;
  }
  // Also after a stop, within the clean-up's time: what was staged is not
  // left for good when the store can still be reached; nor the marker of a
  // bundle that is not under its name. What may be there keeps its marker
  // and its record, for a later run of the home to judge.
  if (staged_ && staged_up_ && store_.for_cleanup()->remove(*staged_)) staged_up_ = false;
  if (open && !open->bundle_sent) drop(*open);
  if (staged_row_kept_ && !staged_up_) (void)ledger_.dropped(first_id_);
  return std::unexpected(done.error());
}

}  // namespace

Result<std::string> publish_remote_bundle(
    const RemoteBackupStore& store, std::string_view file_name, const std::filesystem::path& bundle,
    std::string_view home_id, const std::filesystem::path& marker_file, UploadLedger& ledger) {
  return Publish(store, home_id, ledger).run(file_name, bundle, marker_file);
}

}  // namespace tarsk::core
