/*
 * Writes small archives through one shared routine, with the two public functions choosing between
 * ZIP and gzip-compressed pax tar. Each member becomes a header, followed by data only for a file
 * that has content. A libarchive error fails the current test and ends the writing there.
 */
#include "core/testing/archive_files.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <memory>

namespace tarsk::core::testing {
namespace {

void write_archive(const std::filesystem::path& file, const std::vector<ArchiveMember>& members,
                   bool zip) {
  // The owning pointer frees the writer also when an ASSERT below returns early.
  std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(),
                                                            archive_write_free);
  if (zip) {
    archive_write_set_format_zip(a.get());
  } else {
    archive_write_set_format_pax_restricted(a.get());
    // Tar does not compress, so gzip is added as a filter around it. Format and filter must be set
    // before the archive is opened.
    archive_write_add_filter_gzip(a.get());
  }
  ASSERT_EQ(archive_write_open_filename(a.get(), file.c_str()), ARCHIVE_OK)
      << archive_error_string(a.get());
  for (const auto& member : members) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                        archive_entry_free);
    archive_entry_set_pathname(entry.get(), member.path.c_str());
    // A fixed time keeps the members' timestamps the same from run to run.
    archive_entry_set_mtime(entry.get(), 1700000000, 0);
    switch (member.kind) {
      case ArchiveMember::Kind::File:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_perm(entry.get(), 0644);
        // The size must be known before the header is written, since libarchive accepts no more
        // data for the entry than it declares.
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(member.content.size()));
        break;
      case ArchiveMember::Kind::Symlink:
        archive_entry_set_filetype(entry.get(), AE_IFLNK);
        archive_entry_set_perm(entry.get(), 0777);
        archive_entry_set_symlink(entry.get(), member.content.c_str());
        archive_entry_set_size(entry.get(), 0);
        break;
      case ArchiveMember::Kind::Directory:
        archive_entry_set_filetype(entry.get(), AE_IFDIR);
        archive_entry_set_perm(entry.get(), 0755);
        archive_entry_set_size(entry.get(), 0);
        break;
    }
    ASSERT_EQ(archive_write_header(a.get(), entry.get()), ARCHIVE_OK)
        << archive_error_string(a.get());
    if (member.kind == ArchiveMember::Kind::File && !member.content.empty()) {
      ASSERT_EQ(archive_write_data(a.get(), member.content.data(), member.content.size()),
                static_cast<la_ssize_t>(member.content.size()));
    }
  }
  // Closing writes the end of the archive. Done explicitly, its errors reach the test; left to the
  // deleter, the result would be lost.
  ASSERT_EQ(archive_write_close(a.get()), ARCHIVE_OK) << archive_error_string(a.get());
}

}  // namespace

void write_zip(const std::filesystem::path& file, const std::vector<ArchiveMember>& members) {
  write_archive(file, members, true);
}

void write_tar_gz(const std::filesystem::path& file, const std::vector<ArchiveMember>& members) {
  write_archive(file, members, false);
}

}  // namespace tarsk::core::testing
