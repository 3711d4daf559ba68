#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/entity/entity.hpp"

namespace tarsk::core {

// One bundle this home sent to a remote store, or took as its own
// (core/backup/remote_upload_record.hpp).
struct RemoteBackupUploadRow {
  // The upload's id, which its owner marker's name carries; for a bundle
  // vouched for by an earlier version's marker (`marker` "home"), an id of
  // the row's own.
  std::string id;
  std::string service;  // "webdav" or "s3"
  // The store: remote_upload_target (the folder's URL, the bucket and prefix).
  std::string target;
  std::string file_name;
  std::int64_t size = 0;  // bytes sent
  std::string home_id;    // the id the marker names
  // "upload": the marker named after this upload vouches for it; "home": an
  // earlier version's marker, which names only the home.
  std::string marker;
  // "sending": recorded before the bundle went up, not yet found whole
  // where it was sent; "kept": found there.
  std::string state;
  std::string recorded_at;  // "%Y-%m-%d %H:%M:%S" UTC

  bool operator==(const RemoteBackupUploadRow&) const = default;
};

template <>
struct entity::EntityDef<RemoteBackupUploadRow> {
  static constexpr std::string_view table = "remote_backup_uploads";
  static constexpr std::size_t key_columns = 1;
  static constexpr auto columns =
      std::tuple{column("id", &RemoteBackupUploadRow::id),
                 column("service", &RemoteBackupUploadRow::service),
                 column("target", &RemoteBackupUploadRow::target),
                 column("file_name", &RemoteBackupUploadRow::file_name),
                 column("size", &RemoteBackupUploadRow::size),
                 column("home_id", &RemoteBackupUploadRow::home_id),
                 column("marker", &RemoteBackupUploadRow::marker),
                 column("state", &RemoteBackupUploadRow::state),
                 column("recorded_at", &RemoteBackupUploadRow::recorded_at)};
};

}  // namespace tarsk::core
