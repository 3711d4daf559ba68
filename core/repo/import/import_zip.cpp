#include "core/repo/import/import_zip.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <array>
#include <charconv>
#include <fstream>
#include <memory>
#include <new>

#include "base/unicode.hpp"

namespace tarsk::core {

namespace {

struct ImportArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ImportArchivePtr = std::unique_ptr<archive, ImportArchiveCloser>;

std::string import_archive_error(archive* a, std::string_view fallback) {
  const char* text = archive_error_string(a);
  return text != nullptr ? std::string(text) : std::string(fallback);
}

std::string too_large_message(std::string_view name) {
  return "Import file is too large: " + std::string(name);
}

// Opens the archive with its central directory, so that the names and sizes
// are the ones the archive records for each entry.
std::expected<ImportArchivePtr, ZipError> open_import_archive(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    const std::error_code open_error =
        ec ? ec
           : std::make_error_code(std::filesystem::exists(path, ec)
                                      ? std::errc::is_a_directory
                                      : std::errc::no_such_file_or_directory);
    return std::unexpected(ZipError{ZipError::Kind::Io, CoreError(open_error).message()});
  }
  ImportArchivePtr a(archive_read_new());
  if (!a) return std::unexpected(ZipError{ZipError::Kind::Io, "out of memory"});
  archive_read_support_format_zip_seekable(a.get());
  if (archive_read_open_filename(a.get(), path.c_str(), 64 * 1024) != ARCHIVE_OK) {
    return std::unexpected(
        ZipError{ZipError::Kind::Invalid, import_archive_error(a.get(), "invalid Zip archive")});
  }
  return a;
}

// The archive reader stops an entry that inflates to more than it declared
// on its own, before handing over the surplus: "ZIP uncompressed data is
// wrong size (read R, expected E)" with R above E.
bool inflated_past_declared_size(std::string_view message) {
  constexpr std::string_view kPrefix = "ZIP uncompressed data is wrong size (read ";
  if (!message.starts_with(kPrefix)) return false;
  message.remove_prefix(kPrefix.size());
  std::uint64_t read = 0, expected = 0;
  auto [end, ec] = std::from_chars(message.data(), message.data() + message.size(), read);
  if (ec != std::errc()) return false;
  message.remove_prefix(static_cast<std::size_t>(end - message.data()));
  constexpr std::string_view kMiddle = ", expected ";
  if (!message.starts_with(kMiddle)) return false;
  message.remove_prefix(kMiddle.size());
  const auto second = std::from_chars(message.data(), message.data() + message.size(), expected);
  return second.ec == std::errc() && read > expected;
}

std::string entry_name(archive_entry* entry) {
  const char* name = archive_entry_pathname(entry);
  return name != nullptr ? std::string(name) : std::string();
}

}  // namespace

bool has_zip_extension(const std::filesystem::path& path) {
  const std::string extension = path.extension().string();
  return extension.size() == 4 && base::unicode::equals_ignoring_ascii_case(extension, ".zip");
}

CoreError import_file_too_large(std::string_view name) {
  return CoreError::io(too_large_message(name));
}

std::expected<std::vector<ZipEntry>, ZipError> list_zip_entries(const std::filesystem::path& path) {
  auto a = open_import_archive(path);
  if (!a) return std::unexpected(a.error());
  std::vector<ZipEntry> entries;
  archive_entry* entry = nullptr;
  for (;;) {
    const int r = archive_read_next_header(a->get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) {
      return std::unexpected(
          ZipError{ZipError::Kind::Invalid, import_archive_error(a->get(), "invalid Zip archive")});
    }
    ZipEntry item;
    item.name = entry_name(entry);
    if (archive_entry_is_encrypted(entry)) {
      return std::unexpected(ZipError{ZipError::Kind::Invalid, "encrypted entry " + item.name});
    }
    item.is_directory = archive_entry_filetype(entry) == AE_IFDIR;
    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) >= 0) {
      item.size = static_cast<std::uint64_t>(archive_entry_size(entry));
    }
    entries.push_back(std::move(item));
  }
  return entries;
}

std::expected<std::string, ZipError> read_zip_entry(const std::filesystem::path& path,
                                                    std::string_view name, std::uint64_t limit) {
  auto a = open_import_archive(path);
  if (!a) return std::unexpected(a.error());
  archive_entry* entry = nullptr;
  for (;;) {
    const int r = archive_read_next_header(a->get(), &entry);
    if (r == ARCHIVE_EOF) return std::unexpected(ZipError{ZipError::Kind::Missing, {}});
    if (r < ARCHIVE_WARN) {
      return std::unexpected(
          ZipError{ZipError::Kind::Invalid, import_archive_error(a->get(), "invalid Zip archive")});
    }
    if (entry_name(entry) != name) continue;
    if (archive_entry_is_encrypted(entry)) {
      return std::unexpected(
          ZipError{ZipError::Kind::Invalid, "encrypted entry " + std::string(name)});
    }
    std::uint64_t cap = limit;
    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) >= 0) {
      cap = std::min(cap, static_cast<std::uint64_t>(archive_entry_size(entry)));
    }
    std::string out;
    try {
      if (cap <= 64u << 20) out.reserve(static_cast<std::size_t>(cap));
      std::array<char, 64 * 1024> buffer;
      for (;;) {
        const la_ssize_t n = archive_read_data(a->get(), buffer.data(), buffer.size());
        if (n == 0) break;
        if (n < 0) {
          std::string message = import_archive_error(a->get(), "read error");
          if (inflated_past_declared_size(message)) message = too_large_message(name);
          return std::unexpected(ZipError{ZipError::Kind::Io, std::move(message)});
        }
        if (out.size() + static_cast<std::uint64_t>(n) > cap) {
          return std::unexpected(ZipError{ZipError::Kind::Io, too_large_message(name)});
        }
        out.append(buffer.data(), static_cast<std::size_t>(n));
      }
    } catch (const std::bad_alloc&) {
      return std::unexpected(ZipError{ZipError::Kind::Io, too_large_message(name)});
    }
    return out;
  }
}

Result<std::string> read_import_file(const std::filesystem::path& path, std::uint64_t limit) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec) return std::unexpected(CoreError(ec));
  if (std::filesystem::is_directory(status)) {
    return std::unexpected(CoreError(std::make_error_code(std::errc::is_a_directory)));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::unexpected(CoreError(std::error_code(errno, std::generic_category())));
  }
  const std::string name = path.filename().string();
  std::string out;
  try {
    std::array<char, 64 * 1024> buffer;
    while (in) {
      in.read(buffer.data(), buffer.size());
      const auto n = static_cast<std::uint64_t>(in.gcount());
      if (out.size() + n > limit) return std::unexpected(import_file_too_large(name));
      out.append(buffer.data(), static_cast<std::size_t>(n));
    }
    if (in.bad()) return std::unexpected(CoreError::io("could not read " + name));
  } catch (const std::bad_alloc&) {
    return std::unexpected(import_file_too_large(name));
  }
  return out;
}

}  // namespace tarsk::core
