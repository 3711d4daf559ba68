#pragma once

// From a stored file's relative path to the file on disk, without ever
// leaving the documents root.
//
// A stored path is exactly two components: the bucket folder "images" or
// "files" (byte for byte) and a file name. '/' and '\' both separate
// components; repeated separators, a trailing separator and interior "."
// components are ignored; a leading separator, a leading ".", any "..",
// a drive prefix and deeper paths are refused. The "backups" bucket holds no
// stored files and is refused too.
//
// Containment is checked on canonical paths, and only when the file exists:
// a bucket folder or a file that is a link leading out of the documents root
// is refused; a missing file resolves without a check, since there is
// nothing yet to contain (callers that write or test for it handle that).
// The check and the later use of the path are not atomic: this guards
// against links left in the tree, not against a concurrent attacker who can
// write inside the documents root.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace tarsk::core {

// The documents root joined with the bucket and the name (never the
// canonical form). Errors: Validation "Stored file path must be relative",
// "Stored file path must be a direct child of images/ or files/" or
// "Stored file path escapes the documents root"; Io when an existing file or
// the root cannot be made canonical.
Result<std::filesystem::path> resolve_stored_file_path(const std::filesystem::path& documents_root,
                                                       std::string_view relative_path);

// The whole content of the stored file. A missing file is NotFound
// "File not found: {relative path}" (the path as given); read errors are Io.
Result<std::string> read_stored_file_bytes(const std::filesystem::path& documents_root,
                                           std::string_view relative_path);

// Removes the stored file; a missing file is success. Removal errors are Io.
Result<void> delete_stored_file_bytes(const std::filesystem::path& documents_root,
                                      std::string_view relative_path);

// A quick check of a relative path text before any file-system use: empty
// ("path must not be empty"), starting with '/' or '\' ("path must not be
// absolute"), or containing ".." anywhere, also inside a name ("path must not
// contain '..' traversal"). Drive letters are not looked at.
std::optional<std::string> reject_parent_components(std::string_view path);

}  // namespace tarsk::core
