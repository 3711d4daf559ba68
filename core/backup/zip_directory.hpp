#pragma once

// The central directory of a ZIP archive, read on its own: each entry's
// name, sizes, CRC-32, attributes and extra fields as stored, without any of
// its data. The checks that come after a bundle is written (that it holds
// what it was written from) and the restore's giving back of what a
// bundle's entries record of their files (core/backup/file_stamps.hpp)
// read it; the bundle's verifier (core/backup/bundle_verifier.hpp) reads
// it for itself as it extracts.
//
// A reader of outside input (a bundle comes from a WebDAV or S3 server):
// bounded by the archive's own size (the directory must lie inside the
// file, an entry takes at least its 46 bytes there) and by `max_entries`;
// fuzzed by fuzz/zip_directory_fuzz.cpp.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace tarsk::core {

struct ZipDirectoryEntry {
  std::string name;                   // the stored bytes
  std::uint64_t size = 0;             // uncompressed (its ZIP64 field where it needs one)
  std::uint64_t compressed_size = 0;  // likewise
  std::uint64_t local_header = 0;     // the offset of its local header
  std::uint32_t crc = 0;
  std::uint16_t made_by = 0;  // the high byte is the system: 3 for Unix
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t external_attributes = 0;  // on Unix, the mode in the upper half
  std::string extra;                      // the central directory's extra fields, as stored

  // The mode (S_IFMT and permission bits) when made on Unix, else 0.
  std::uint32_t unix_mode() const;
  // A directory entry: its name ends with '/', or its Unix mode says so.
  bool is_directory() const;
  // The data of the extra field `id`, when the entry has one.
  std::optional<std::string_view> extra_field(std::uint16_t id) const;
};

// The entries in their stored order. Errors are Validation errors whose
// message says why ("no end of central directory record", "central
// directory out of bounds", …, or the operating system's text when the file
// cannot be read).
Result<std::vector<ZipDirectoryEntry>> read_zip_directory(int fd, std::uint64_t file_size,
                                                          std::size_t max_entries);
Result<std::vector<ZipDirectoryEntry>> read_zip_directory(const std::filesystem::path& archive,
                                                          std::size_t max_entries);

// The little-endian integers of ZIP records.
std::uint16_t zip_le16(const void* at);
std::uint32_t zip_le32(const void* at);
std::uint64_t zip_le64(const void* at);

}  // namespace tarsk::core
