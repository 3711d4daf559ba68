#pragma once

// The one ZIP reader of the chat-history importers, and the bounded read of
// a plain import file. Entries are named as stored, in UTF-8 where the
// archive says a name is (no cleaning of ".." or leading slashes: callers
// decide what a name means), every entry's checksum is verified while it is
// read, and no entry gives more than the size it declares: one that inflates
// past it is damaged, not large, and fails before the surplus is held. A
// whole read holds no more than its limit (`kMaxImportFileBytes` unless
// said), and its error names the file, its size and the limit; an entry
// that declares more, and a plain file larger than it, are refused before a
// byte of them is read. A path that is there but is not a regular file (a
// FIFO, a device) is refused before it is opened, an entry that is a
// symbolic link before it is read. The archive reader gives backslashes in
// names as "/".
//
//   if (has_zip_extension(path)) auto bytes = read_zip_entry(path, "chats.json");
//
// Large files are read in pieces through `ImportStream`, so that what a
// reader holds is its own work, not the whole file: a reader that holds a
// bounded piece at a time opens its stream with `kNoImportLimit`.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace tarsk::core {

// The most a file or entry read whole may hold.
inline constexpr std::uint64_t kMaxImportFileBytes = std::uint64_t{1} << 30;
// A stream read a bounded piece at a time takes what the disk holds.
inline constexpr std::uint64_t kNoImportLimit = UINT64_MAX;

// The room a whole read leaves past the bytes of a file or entry whose size
// it knows, so that a JSON reader that reads past a text's end can read it
// where it lies (the string's capacity tells how much there is).
inline constexpr std::size_t kImportReadRoom = 64;

// Whether the path's extension is "zip" in any ASCII case.
bool has_zip_extension(const std::filesystem::path& path);

struct ZipError {
  enum class Kind {
    // Not a ZIP archive that can be read, or an entry is encrypted.
    Invalid,
    // No entry of that name.
    Missing,
    // The file could not be opened or read; an entry is damaged (Io
    // "Import file is damaged: {name}: {why}": a checksum that does not
    // match, a stream that does not inflate or inflates past its declared
    // size); a whole read is too large (Io "Import file is too large:
    // {name} is {size} bytes, and a file read whole may hold at most 1
    // GiB", or "… {name} holds more than 1 GiB, the most a file read whole
    // may hold" where no size is known); an entry is a link (Io "Import
    // file is a symbolic link: {name}"); the path is not a regular file (Io
    // "Import file is not a regular file: {name}").
    Io,
  };
  Kind kind;
  std::string message;

  CoreError to_core_error() const { return CoreError::io(message); }
};

struct ZipEntry {
  std::string name;
  bool is_directory = false;
  // A symbolic link: no file of the archive, and never read.
  bool is_link = false;
  // As the archive declares it; none when it declares none.
  std::optional<std::uint64_t> size;
};

// A plain import file or one archive entry, read in pieces: never more than
// its limit, an entry never more than it declares, its checksum checked at
// its end.
class ImportStream {
 public:
  struct State;
  explicit ImportStream(std::unique_ptr<State> state);
  ImportStream(ImportStream&&) noexcept;
  ImportStream& operator=(ImportStream&&) noexcept;
  ~ImportStream();

  // Up to `out.size()` next bytes: how many were read, 0 at the end.
  std::expected<std::size_t, ZipError> read(std::span<char> out);
  // The size the file has or the entry declares, when known.
  std::optional<std::uint64_t> size() const;

 private:
  std::unique_ptr<State> state_;
};

// Every entry in archive order. An encrypted entry fails the listing
// (Invalid "encrypted entry {name}").
std::expected<std::vector<ZipEntry>, ZipError> list_zip_entries(
    const std::filesystem::path& archive);

// The entry named exactly `name`, opened for reading in pieces.
std::expected<ImportStream, ZipError> open_zip_entry_stream(
    const std::filesystem::path& archive, std::string_view name,
    std::uint64_t limit = kMaxImportFileBytes);

// The whole bytes of the entry named exactly `name`.
std::expected<std::string, ZipError> read_zip_entry(const std::filesystem::path& archive,
                                                    std::string_view name,
                                                    std::uint64_t limit = kMaxImportFileBytes);

// Each entry of the archive named in `wanted`, read whole (within `limit`
// and its declared size) and handed to `on_entry` in archive order, in one
// pass over the archive; the other entries are not read. A name the
// archive holds twice is read at its first place; a wanted name it does not
// hold is left out. `on_entry` answers false to stop the pass (the caller
// keeps its reason); the first read error stops it too and is answered.
std::expected<void, ZipError> read_zip_entries(
    const std::filesystem::path& archive, const std::set<std::string>& wanted,
    const std::function<bool(const std::string& name, std::string&& bytes)>& on_entry,
    std::uint64_t limit = kMaxImportFileBytes);

// A plain file opened for reading in pieces: Io with the system's message,
// Io "Import file is not a regular file: {name}", or the too-large error for
// a file larger than `limit`.
std::expected<ImportStream, ZipError> open_import_file_stream(
    const std::filesystem::path& path, std::uint64_t limit = kMaxImportFileBytes);

// The whole bytes of a plain file, at most `limit` of them, with the
// errors of open_import_file_stream.
Result<std::string> read_import_file(const std::filesystem::path& path,
                                     std::uint64_t limit = kMaxImportFileBytes);

}  // namespace tarsk::core
