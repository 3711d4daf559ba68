#pragma once

// File access shared by the file tools (Read, Write, Edit, NotebookEdit).
//
// The opens take regular files only and refuse a link as the last component:
// a FIFO, a socket or a device is refused before a byte is read, so a
// whole-file read always ends. The file is checked on the opened descriptor, not by a
// separate look-up, so a file swapped in between is caught too.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "cadrel-kit/skills/loader.hpp"

namespace cadrel {

// `path` when absolute, else `cwd` joined with it.
std::filesystem::path resolve_tool_path(std::string_view cwd, std::string_view path);

// The path a file tool opens for `resolved`: every link on the way followed,
// the last one included (base/path_resolution.hpp), so the file opened is
// the one the permission check judged; a link to an existing file is used
// through its target. The opens below refuse a link in the last component
// (O_NOFOLLOW), so a link put there afterwards is not followed either. The
// system's error text when the path cannot be followed (a link loop).
std::expected<std::filesystem::path, std::string> tool_open_path(
    const std::filesystem::path& resolved);

// `path_text` (the skill loader's): a path as text, parts that are not
// UTF-8 as U+FFFD; also the key of the read-file state.

struct FileReadError {
  enum class Kind { NotRegular, Io };
  Kind kind = Kind::Io;
  std::string message;  // the system's (or the decoder's) text
};

// The whole content of a regular file, as bytes.
std::expected<std::string, FileReadError> read_regular_file(const std::filesystem::path& path);

// The same, checked to be UTF-8 ("invalid UTF-8 sequence at byte index {i}"
// and the like otherwise).
std::expected<std::string, FileReadError> read_regular_text(const std::filesystem::path& path);

// Replaces the file's content in place (created when missing, truncated
// otherwise). The system's error text on failure.
std::expected<void, std::string> write_file_in_place(const std::filesystem::path& path,
                                                     std::string_view bytes);

// The 64-bit keyed hash of the text (SipHash-1-3 with fixed keys over its
// bytes and one terminator byte), in lower-case hex without leading zeros.
// Read, Write and Edit compare these to see whether a file changed.
std::string content_fingerprint(std::string_view text);

}  // namespace cadrel
