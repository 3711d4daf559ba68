#pragma once

// The one protocol by which a run puts its bundle into a remote store (a
// WebDAV folder, an S3 prefix), written once over the store's calls
// (core/backup/remote_store.hpp): under a free name, only ever whole, with
// its owner marker (core/backup/remote_backup_names.hpp) before it, every
// upload recorded in `ledger` before anything of it goes up.
//
//   1. The name is looked up on its own (never a listing, which may lag); a
//      name that is taken (a run of another home in the same second) is
//      passed over for the next second's (`next_backup_file_name`).
//   2. The upload is recorded ("sending"), its marker put from
//      `marker_file`, and, where the store stages the bundle first
//      (WebDAV), the bundle sent under the staging name of the first upload
//      of the publish (once: later names reuse it while it is there).
//   3. The name is looked up again, and the markers of the name listed: a
//      name taken meanwhile, or another upload's marker of it that goes
//      first (`upload_goes_before`), and the upload gives way (it is
//      withdrawn, its marker deleted, its record dropped) and the next name
//      is tried from 1.
//   4. The bundle is placed under the name, only where nothing is; a 412
//      (taken since) gives way likewise.
//   5. The name is looked up once more, and must hold the size sent. None
//      there ("{unconfirmed}{name} {not there}"): a failure, the upload
//      given up. Another size ("{unconfirmed}{name} is {n} bytes {where},
//      but {m} were sent"): where a bundle can land cut short (S3) and the
//      object is shorter than what was sent with only this upload's marker
//      beside it, it is this home's upload cut short, whose marker and
//      record stay for the sweep to take; else another's, which is left as
//      it is, and the upload gives way; either way the bundle goes again
//      under the next name. No answer that tells: a failure that keeps the
//      marker and the record, for a later run to judge.
//   6. The markers of the name are listed again: another upload's that goes
//      first (a server that let both take the name) leaves this upload's
//      marker and record for a later run to judge, and the bundle goes again
//      under the next name ("{unconfirmed}another upload's marker names
//      {name} as well"); else the upload is recorded "kept".
//
// At most kBackupNameAttempts names ("A backup named {name} {taken}" when
// the names run out) and kBundleSends sends of the bundle's bytes (the last
// send's reason when they do). The name it took, or the failing step's
// error: what it staged is deleted again through the store's clean-up
// (`for_cleanup`), and so are the marker and the record of an upload whose
// bundle cannot be under its name (nothing that would put it there went
// out, or it was refused); one whose bundle may be there (a place whose
// answer did not tell) keeps both, for a later run of the home to judge. A
// process killed on the way leaves what it staged and its marker on the
// store and the upload in the record (which a later run of the home
// sweeps), never a part of a bundle under a bundle's name where the store
// stages.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/backup/remote_store.hpp"
#include "core/backup/upload_ledger.hpp"
#include "core/error.hpp"

namespace tarsk::core {

Result<std::string> publish_remote_bundle(
    const RemoteBackupStore& store, std::string_view file_name, const std::filesystem::path& bundle,
    std::string_view home_id, const std::filesystem::path& marker_file, UploadLedger& ledger);

}  // namespace tarsk::core
