#pragma once

// File access shared by the file tools (Read, Write, Edit, NotebookEdit).
//
// The opens take regular files only and refuse a link as the last component:
// a FIFO, a socket or a device is refused before a byte is read, so a
// whole-file read always ends. The file is checked on the opened descriptor, not by a
// separate look-up, so a file swapped in between is caught too.
//
// A confined call (`ToolContext::confinement`) opens what it checked, and
// only beneath the working folder the run holds: a path that lies in the
// working folder as the run started is opened beneath that folder's
// descriptor (openat2 with RESOLVE_BENEATH: no link or ".." on the way may
// leave it), first as a bare reference (O_PATH, which reads nothing and
// wakes no device) that is checked to be a regular file, and only then for
// its bytes. A write opens its folder that way and the file's name beneath
// it (one component, never a link), creating missing folders one at a time
// beneath the checked one; the file is opened without truncating it,
// checked to be a regular file with one link (a hard link shares the file
// with names that may lie outside, so it is written only when the user
// allowed the call: `PathConfinement::linked_write_allowed`), and only then
// emptied and written. So the working folder, a parent of it or a folder
// in it that is swapped for a link to elsewhere after the permission check
// (renameat2 RENAME_EXCHANGE in a loop) makes the call fail with
// `PathConfinement::refusal`'s text, or leaves it working in the folder the
// run started in; it never reads, creates or truncates a file outside.
// What lies elsewhere is only read, from a mapped skill's folder, judged by
// the real path of the descriptor opened.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/unique_fd.hpp"
#include "cadrel-kit/skills/loader.hpp"
#include "cadrel-kit/types/tool.hpp"

namespace cadrel {

// The largest file Edit and NotebookEdit take, and whose old text Write
// reads for its diff: the edit holds the text, the edited text and the diff
// at once.
inline constexpr std::uint64_t kMaxEditFileBytes = 64ull << 20;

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
  enum class Kind { NotRegular, Io, Outside, TooLarge };
  Kind kind = Kind::Io;
  std::string message;     // the system's (or the decoder's) text; Outside: the refusal
  std::uint64_t size = 0;  // TooLarge: the file's size
  int error = 0;           // Io: the errno, when the system gave one
};

// Where a confined open is judged, and the path as the model named it (for
// the refusal's text). A null confinement judges nothing.
struct OpenScope {
  const PathConfinement* confinement = nullptr;
  std::string_view shown;
};
OpenScope open_scope(const ToolContext& context, std::string_view shown);

// Nothing when what `fd` refers to lies where the scope lets the access go
// (always, without a confinement); else the refusal's text.
std::optional<std::string> refused_descriptor(int fd, const OpenScope& scope, bool write);

// The real path of what a descriptor refers to, as the kernel keeps it; the
// errno when it cannot be read.
std::expected<std::filesystem::path, int> descriptor_path(int fd);

// The part of `path` beneath `base` ("." for `base` itself), compared
// component by component as given (resolve both first); none when it does
// not lie there.
std::optional<std::filesystem::path> path_part_beneath(const std::filesystem::path& path,
                                                       const std::filesystem::path& base);

// `path` (as tool_open_path gave it) opened with `flags` for a confined
// call (`scope.confinement` set): beneath the held working folder when it
// lies there, else, for a read, by name and judged where it really is; a
// path outside (or leading out on the way) is refused (Outside).
std::expected<tarsk::base::UniqueFd, FileReadError> open_confined(const std::filesystem::path& path,
                                                                  int flags, const OpenScope& scope,
                                                                  bool write);

// "File '{shown}' has {links} hard links: writing it would change it under
// its other names too, which may lie outside working directory '{folder}',
// so it is written only when the user allows it".
std::string linked_file_refusal(const OpenScope& scope, std::uint64_t links);

// A regular file opened for reading, and its size when opened.
struct OpenedFile {
  tarsk::base::UniqueFd fd;
  std::uint64_t size = 0;
};
std::expected<OpenedFile, FileReadError> open_regular_file(const std::filesystem::path& path,
                                                           OpenScope scope = {});

// The whole content of a regular file, as bytes; a file larger than
// `max_bytes` is refused from its size (TooLarge) before it is read.
std::expected<std::string, FileReadError> read_regular_file(
    const std::filesystem::path& path, OpenScope scope = {},
    std::optional<std::uint64_t> max_bytes = std::nullopt);

// The same, checked to be UTF-8 ("invalid UTF-8 sequence at byte index {i}"
// and the like otherwise).
std::expected<std::string, FileReadError> read_regular_text(
    const std::filesystem::path& path, OpenScope scope = {},
    std::optional<std::uint64_t> max_bytes = std::nullopt);

// `content_fingerprint` of the file's bytes, read in blocks (never held
// whole), up to the size it had when opened.
std::expected<std::string, FileReadError> file_fingerprint(const std::filesystem::path& path,
                                                           OpenScope scope = {});

// What Read records of a file it read only in part (one past
// kMaxEditFileBytes, read as far as the lines asked): the size the file had
// and the fingerprint of its first `read` bytes, "prefix:{read}:{size}:{hex}".
std::string prefix_fingerprint(std::uint64_t read, std::uint64_t size, std::uint64_t hash);
// Whether the file still matches such a record (same size, same first
// bytes); none when `recorded` is not one. The read's failure otherwise.
std::optional<std::expected<bool, FileReadError>> matches_prefix_fingerprint(
    std::string_view recorded, const std::filesystem::path& path, OpenScope scope = {});

// Replaces the file's content in place (created when missing, truncated
// otherwise); with `create_folders`, missing folders on the way are created
// first. The system's error text (or the refusal) on failure.
std::expected<void, std::string> write_file_in_place(const std::filesystem::path& path,
                                                     std::string_view bytes, OpenScope scope = {},
                                                     bool create_folders = false);

// The largest image file Read gives the model: it is read whole and sent
// as base64 (a third more), and the tool result, the events and the model
// request each hold it again.
inline constexpr std::uint64_t kMaxReadImageBytes = 20ull << 20;

// "Image file is too large to read: {shown} is {size} bytes; images of up to
// 20971520 bytes (20 MiB) can be read".
std::string too_large_to_read_image(std::string_view shown, std::uint64_t size);

// "File is too large to edit: {shown} is {size} bytes; files of up to
// 67108864 bytes (64 MiB) can be edited".
std::string too_large_to_edit(std::string_view shown, std::uint64_t size);

// A file name as the search tools list it, one a line: as it is when it is
// UTF-8 without control characters and does not begin with a double quote;
// otherwise in double quotes with "\\", "\"", "\n", "\r", "\t" and
// "\xNN" for every other control byte and every byte that is not UTF-8, so
// that a name holding a line feed stays one entry and a name that is not
// UTF-8 can still be told apart.
std::string shown_file_name(std::string_view name);

// The 64-bit keyed hash of the text (SipHash-1-3 with fixed keys over its
// bytes and one terminator byte), in lower-case hex without leading zeros.
// Read, Write and Edit compare these to see whether a file changed.
std::string content_fingerprint(std::string_view text);
// The same from the finished hash value.
std::string fingerprint_text(std::uint64_t hash);
inline constexpr unsigned char kFingerprintTerminator = 0xff;

}  // namespace cadrel
