#pragma once

// What the remote backup clients' time limits read of the environment, where
// tests shorten them (docs/environment.md): TARSK_WEBDAV_* for WebDAV
// (app/commands/webdav/webdav_operations.hpp), TARSK_S3_* for S3
// (app/commands/s3/s3_backup_run.hpp).

#include <chrono>

namespace tarsk::app {

// Sets `limit` to the variable's value when that is a positive whole number
// of milliseconds; leaves it as it is otherwise (unset, or anything else).
void limit_from_environment(const char* name, std::chrono::milliseconds& limit);

}  // namespace tarsk::app
