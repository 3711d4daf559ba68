#pragma once

// Small ZIP and gzip-compressed tar archives written by tests (libarchive's
// writer), with regular files, symbolic links and folders as asked.

#include <filesystem>
#include <string>
#include <vector>

namespace tarsk::core::testing {

struct ArchiveMember {
  enum class Kind { File, Symlink, Directory };
  std::string path;
  std::string content;  // File: the bytes; Symlink: the target
  Kind kind = Kind::File;
};

// A ZIP file (deflated entries).
void write_zip(const std::filesystem::path& file, const std::vector<ArchiveMember>& members);
// A pax tar compressed with gzip (long names get pax headers).
void write_tar_gz(const std::filesystem::path& file, const std::vector<ArchiveMember>& members);

}  // namespace tarsk::core::testing
