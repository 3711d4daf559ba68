#pragma once

// The files the backup writers keep under temporary names in a backup
// folder, and the sweep of those that earlier processes left:
//   .tarsk-db-{uuid}.migrating.db     a local bundle's database copy
//   .tarsk-bundle-{uuid}.migrating    a local bundle being written
//   .tarsk-export-{uuid}.migrating    a JSON export being written (on a file
//                                     system without unnamed files)
//   _webdav_temp_{ms}_{uuid}.db, _webdav_upload_{uuid}.zip,
//   _s3_temp_{ms}_{uuid}.db, _s3_upload_{uuid}.zip
//                                     a remote run's database copy and bundle
//
// A writer claims each of its temporaries (`ClaimedTemporaries`) before the
// file is created, and keeps the claim until the file is gone. The sweep
// removes the regular files under such names that nothing in this process
// claims, so it takes only what a killed or crashed earlier process left,
// never a file of a backup or upload under way here. Claims are kept by
// file name (the uuid makes each one unique) in one process-wide set behind
// its own mutex, which the sweep holds from its look at a name to the
// removal.

#include <cstddef>
#include <filesystem>
#include <string_view>
#include <vector>

namespace tarsk::core {

// Whether a file name is one of the temporary names above.
bool is_backup_temporary_name(std::string_view name);

// This process's claim on some temporaries; they are removed (failures
// ignored) and the claims released when the value goes or `remove` is
// called.
class ClaimedTemporaries {
 public:
  ClaimedTemporaries() = default;
  ClaimedTemporaries(ClaimedTemporaries&& other) noexcept;
  ClaimedTemporaries& operator=(ClaimedTemporaries&&) = delete;
  ClaimedTemporaries(const ClaimedTemporaries&) = delete;
  ClaimedTemporaries& operator=(const ClaimedTemporaries&) = delete;
  ~ClaimedTemporaries();

  // Claims the path's file name, before the file is created.
  void add(std::filesystem::path path);
  // Removes every claimed file now and releases the claims.
  void remove();

 private:
  std::vector<std::filesystem::path> paths_;
};

// Removes every regular file of `folder` (not below it) with a temporary's
// name that this process does not claim; the number removed. A folder that
// cannot be read removes nothing.
std::size_t sweep_backup_temporaries(const std::filesystem::path& folder);

}  // namespace tarsk::core
