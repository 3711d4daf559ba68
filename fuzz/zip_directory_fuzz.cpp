// The ZIP central-directory reader (`read_zip_directory`) over an archive
// made of the input, and the file records of its entries
// (`parse_file_record_field`), which a restore gives back to the files it
// unpacks.
//
// Whatever the input: the reader returns entries or a text that says why
// not; it holds no more entries than the directory can (46 bytes each,
// within the input) nor than its bound; each entry's name and extra fields
// are within the 65,535 bytes a record's length fields allow; an extra
// field it finds lies within the entry's fields. A record that reads is
// within its bounds (nanoseconds under a second, holes in order and apart,
// attributes named, the bits without an ACL permission bits alone) and,
// written again, reads back as the same record, within kMaxFileRecordBytes
// plus its header where it came from a field that fits one.

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/backup/file_stamps.hpp"
#include "core/backup/zip_directory.hpp"
#include "fuzz/fuzz_check.hpp"

namespace tarsk::fuzz::zip_directory_target {

extern "C" int TARSK_FUZZ_ENTRY(zip_directory)(const std::uint8_t* data, std::size_t size) {
  namespace fs = std::filesystem;
  const fs::path dir = fuzz::scratch_folder("zip_directory");
  const fs::path archive = dir / "a.zip";
  {
    std::ofstream out(archive, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  constexpr std::size_t kBound = 4096;
  const auto entries = tarsk::core::read_zip_directory(archive, kBound);
  if (!entries) {
    FUZZ_CHECK(!entries.error().message().empty());
  } else {
    FUZZ_CHECK(entries->size() <= kBound);
    FUZZ_CHECK(entries->size() <= size / 46 + 1);
    for (const auto& entry : *entries) {
      FUZZ_CHECK(entry.name.size() <= 0xFFFF && entry.extra.size() <= 0xFFFF);
      const auto field = entry.extra_field(tarsk::core::kFileRecordField);
      if (!field) continue;
      FUZZ_CHECK(field->data() >= entry.extra.data() &&
                 field->data() + field->size() <= entry.extra.data() + entry.extra.size());
      const auto record = tarsk::core::parse_file_record_field(*field);
      if (!record) continue;
      FUZZ_CHECK(record->mtime.tv_nsec >= 0 && record->mtime.tv_nsec < 1000000000);
      FUZZ_CHECK(record->atime.tv_nsec >= 0 && record->atime.tv_nsec < 1000000000);
      std::uint64_t end = 0;
      for (const auto& [offset, length] : record->holes) {
        FUZZ_CHECK(offset >= end && length > 0);
        end = offset + length;
      }
      for (const auto& [name, value] : record->attributes)
        FUZZ_CHECK(!name.empty() && name.size() <= 0xFF && value.size() <= 0xFFFF);
      if (record->bits_without_acl) FUZZ_CHECK(*record->bits_without_acl <= 0777);
      const std::string again = tarsk::core::file_record_field(*record);
      if (again.empty()) continue;
      FUZZ_CHECK(again.size() <= field->size() + 4);
      FUZZ_CHECK(tarsk::core::parse_file_record_field(std::string_view(again).substr(4)) == record);
    }
  }
  fs::remove_all(dir);
  return 0;
}

}  // namespace tarsk::fuzz::zip_directory_target
