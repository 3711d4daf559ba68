#pragma once

// The stored-file commands: the interface stores bytes as a stored file,
// reads one back, lists a conversation's files, deletes one with its
// references, and has an image fetched from the web.
//
//   upload_file {data, fileName, mimeType, conversationId?}  -> the StoredFile
//   download_file {fileId}                                   -> base64 text
//   list_files {conversationId}                              -> [StoredFile], newest first
//   delete_file {fileId}                                     -> null
//   fetch_remote_image {url}                                 -> {"data", "mimeType"}
//
// upload_file holds the stored-file lock from the write of the bytes to the
// end of its clean-up; delete_file takes it inside the guarded removal
// (core/repo/media/media_references.hpp). The others take no lock.

#include <vector>

#include "app/dispatch/dispatcher.hpp"

namespace tarsk::app {

std::vector<CommandSpec> stored_file_commands();

}  // namespace tarsk::app
