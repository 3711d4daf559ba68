#pragma once

// The WebDAV folder and the S3 prefix as RemoteBackupStores
// (core/backup/remote_store.hpp), over a client the caller keeps alive.

#include <memory>

#include "core/backup/remote_store.hpp"
#include "core/backup/s3_client.hpp"
#include "core/backup/webdav_client.hpp"

namespace tarsk::core {

// Bundles land whole (a move of a whole temporary). The listing ensures the
// folder first; a bundle's size is its PROPFIND "Depth: 0"; the publish
// stages the bundle under the upload's temporary name.
std::unique_ptr<RemoteBackupStore> webdav_backup_store(const WebDavClient& client);
// A bundle's size is a HEAD of its key. `stop` is the client's.
std::unique_ptr<RemoteBackupStore> s3_backup_store(const S3BackupClient& client,
                                                   std::stop_token stop = {});

}  // namespace tarsk::core
