#pragma once

// The documents root on the settings page (core/repo/documents_root.hpp):
//
//   validate_documents_root {path}              -> {exists, is_empty, writable}
//   change_documents_root {newPath, migrate}    -> {files_moved, files_failed}
//   reset_documents_root                        -> null
//   open_storage_directory                      -> null (shown in the file manager)
//   get_storage_inventory                       -> {buckets: [{bucket, file_count,
//                                                   total_bytes}] (images, files,
//                                                   backups), documents_root}

#include <vector>

#include "app/dispatch/dispatcher.hpp"

namespace tarsk::app {

std::vector<CommandSpec> storage_commands();

}  // namespace tarsk::app
