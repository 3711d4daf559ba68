#pragma once

// The one ZIP reader of the chat-history importers, and the bounded read of
// a plain import file. Entries are named as stored (no cleaning of ".." or
// leading slashes: callers decide what a name means),
// every entry's checksum is verified while it is read, and no read holds more
// than `kMaxImportFileBytes`, nor more than the size an entry declares: a
// small archive that inflates to gigabytes fails instead of taking the
// process down. The archive reader gives backslashes in names as "/".
//
//   if (has_zip_extension(path)) auto bytes = read_zip_entry(path, "chats.json");

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace tarsk::core {

inline constexpr std::uint64_t kMaxImportFileBytes = std::uint64_t{1} << 30;

// Whether the path's extension is "zip" in any ASCII case.
bool has_zip_extension(const std::filesystem::path& path);

struct ZipError {
  enum class Kind {
    // Not a ZIP archive that can be read, or an entry is encrypted.
    Invalid,
    // No entry of that name.
    Missing,
    // The file could not be opened or read, a checksum did not match, or an
    // entry is too large (Io "Import file is too large: {name}").
    Io,
  };
  Kind kind;
  std::string message;

  CoreError to_core_error() const { return CoreError::io(message); }
};

struct ZipEntry {
  std::string name;
  bool is_directory = false;
  // As the archive declares it; none when it declares none.
  std::optional<std::uint64_t> size;
};

// Every entry in archive order. An encrypted entry fails the listing
// (Invalid "encrypted entry {name}").
std::expected<std::vector<ZipEntry>, ZipError> list_zip_entries(
    const std::filesystem::path& archive);

// The whole bytes of the entry named exactly `name`.
std::expected<std::string, ZipError> read_zip_entry(const std::filesystem::path& archive,
                                                    std::string_view name,
                                                    std::uint64_t limit = kMaxImportFileBytes);

// The whole bytes of a plain file, at most `limit` of them: Io with the
// system's message, or Io "Import file is too large: {name}".
Result<std::string> read_import_file(const std::filesystem::path& path,
                                     std::uint64_t limit = kMaxImportFileBytes);

// Io "Import file is too large: {name}".
CoreError import_file_too_large(std::string_view name);

}  // namespace tarsk::core
