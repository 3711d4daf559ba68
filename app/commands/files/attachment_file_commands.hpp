#pragma once

// Acting on an attachment's file by the path the interface holds (a relative
// storage path such as images/<name>, or an absolute path), and storing an
// avatar image.
//
//   open_attachment_file {filePath}     -> null
//   reveal_attachment_file {filePath}   -> null (the parent folder when the file is gone)
//   resolve_attachment_path {filePath}  -> the absolute path (the file need not exist)
//   check_attachment_exists {filePath}  -> boolean, never an error
//   read_attachment_preview {filePath}  -> "data:{mime};base64,{bytes}" (deprecated:
//                                          images/ only, at most 1 MiB)
//   save_avatar_file {data, mimeType}   -> the avatar's storage path (no stored-file row)
//
// Only save_avatar_file takes the stored-file lock.

#include <cstdint>
#include <vector>

#include "app/dispatch/dispatcher.hpp"

namespace tarsk::app {

// The largest file read_attachment_preview returns.
inline constexpr std::uint64_t kLegacyPreviewMaxBytes = 1048576;

std::vector<CommandSpec> attachment_file_commands();

}  // namespace tarsk::app
