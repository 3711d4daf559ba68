#pragma once

// What a remote run's publish tells its record as an upload goes
// (core/backup/remote_upload_record.hpp keeps it in the database): an
// upload is recorded before anything of it reaches the store, so that a run
// cut short at any point leaves a record from which a later run of the home
// judges what it finds under the name (core/backup/remote_ownership.hpp).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace tarsk::core {

class UploadLedger {
 public:
  virtual ~UploadLedger() = default;
  // Before its marker and its bundle go up: `size` bytes under `file_name`.
  virtual Result<void> sending(const std::string& upload_id, const std::string& file_name,
                               std::int64_t size) = 0;
  // Found whole under its name, and no other upload's marker beside it.
  virtual Result<void> kept(const std::string& upload_id) = 0;
  // Another's bundle is under its name, or nothing of it went: before its
  // marker is deleted, so that a marker a failed deletion leaves never
  // makes another's bundle pass for one of this home's cut short.
  virtual Result<void> withdrawn(const std::string& upload_id) = 0;
  // Nothing of it is under its name (it never went, or what is there is not
  // it) and its marker is gone.
  virtual Result<void> dropped(const std::string& upload_id) = 0;
};

// An upload of one publish whose marker is up (or on its way), not yet
// settled.
struct UploadUnderWay {
  std::string name;
  std::string id;
  std::string marker;
  // Its bundle may be under the name: a request that puts it there went out
  // and was not refused. Its marker and its record then stay, for a later
  // run of the home to judge; otherwise both go.
  bool bundle_sent = false;
};

// How often one publish sends its bundle: once, and again under the next
// name after finding that another file holds the name it took, or that
// another upload's marker names it as well (a server that ignores the
// condition that keeps a taken name), at most this often in all.
inline constexpr int kBundleSends = 3;

// An answer that says the request did nothing (a 4xx, but a time-out or too
// many requests).
inline bool request_refused(int status) {
  return status >= 400 && status <= 499 && status != 408 && status != 429;
}

// Whether a marker among `other_files` names `bundle` for an upload that
// goes before the upload `upload_id` when both take the name at once (a
// server that ignores the condition that keeps a taken name lets both): an
// earlier version's marker, which never gives way, or an upload's whose id
// sorts before `upload_id`. The other gives way to it: each looks before it
// puts its bundle under the name and again once it is there, so that of
// two uploads at once one goes on and the other takes the next name.
bool upload_goes_before(const std::vector<std::string>& other_files, std::string_view bundle,
                        std::string_view upload_id);

}  // namespace tarsk::core
