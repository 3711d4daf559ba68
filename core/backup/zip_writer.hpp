#pragma once

// A ZIP archive written front to back into a file, for backup bundles: file
// entries only, each compressed with Deflate at level 6 (or, for an archive
// created to be stored, its bytes as they are: method 0) and carrying its
// CRC-32, marked as made on Unix with the mode of a regular file (0100644
// in the upper half of the external attributes), with a DOS date and time,
// no comments, no encryption and no data descriptors (the sizes and the CRC
// are written into the entry's local header once its data is complete). A
// name that is not plain ASCII carries the UTF-8 flag. An entry stamped
// with the file it holds (`FileStamp`) carries that file's permission bits
// in its external attributes instead, and its modification time in an
// extended-timestamp extra field (0x5455, "UT", in both headers: the time
// alone, in seconds) and in its DOS fields; no other entry has an extra
// field but the ZIP64 one its offset may need.
//
// No entry takes the large-file (ZIP64) form: an entry whose data reaches
// 4,294,967,295 bytes (uncompressed or compressed) fails with
// "Large file option has not been set". The archive as a whole uses the
// ZIP64 end records, and the ZIP64 extra field of a central directory
// entry, only where its offsets or its entry count need them.
//
// Data goes through a bounded buffer; nothing is held whole. The file is
// not flushed to stable storage (the caller decides that), but what is
// written is handed to the disk every few MiB as it goes (the start of its
// write-back, not waited for), so that the caller's flush finds little
// left. Not for use from two threads at once.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

struct z_stream_s;

namespace tarsk::core {

// A DOS date and time as the archive stores them (two-second resolution).
struct DosDateTime {
  std::uint16_t date = 0;
  std::uint16_t time = 0;
  bool operator==(const DosDateTime&) const = default;
};

// The DOS fields of a UTC moment; a moment the fields cannot hold (before
// 1980 or after 2107) gives 1980-01-01 00:00:00.
DosDateTime dos_date_time(std::int64_t unix_seconds);

// What an entry records of the file it holds: the file's permission bits
// (the low twelve bits of its mode) and its modification time (seconds
// since 1970, UTC; kept within 0 to 2^31 - 1, what the field holds), its
// type (a regular file, or a folder for `add_directory`), and extra fields
// for its central-directory record alone (what core/backup/file_stamps.hpp
// records; at most 65,535 bytes with the others, or the entry fails).
struct FileStamp {
  std::uint32_t mode = 0644;
  std::int64_t mtime = 0;
  std::uint32_t type = 0100000;
  std::string central_extra = {};
  bool operator==(const FileStamp&) const = default;
};

class ZipWriter {
 public:
  // Failures are Io errors whose message is the cause's text (an
  // operating-system error as "{description} (os error {n})", or the
  // writer's own words).
  using Status = Result<void>;

  enum class Method { Deflate, Stored };

  // Creates the archive file (an existing one is truncated), mode 0600.
  static Result<ZipWriter> create(const std::filesystem::path& path,
                                  Method method = Method::Deflate);
  // Writes the archive into an open file from its current offset on, taking
  // the descriptor over. Offsets in the archive are offsets in the file, so
  // whatever lies before stays in front of the archive.
  static Result<ZipWriter> adopt(int fd);

  ZipWriter(ZipWriter&&) noexcept;
  ZipWriter& operator=(ZipWriter&&) = delete;
  // Closes the file; an archive not finished is left as it stands.
  ~ZipWriter();

  // Ends the entry in progress, if any, and starts the entry `name`; with
  // `stamp`, its DOS time is the stamp's.
  Status start_entry(std::string_view name, DosDateTime time,
                     const std::optional<FileStamp>& stamp = std::nullopt);

  // What an entry of a stored archive will hold, known before its bytes
  // are written: its header is then final from the start (see `settled`),
  // and the entry fails as it ends ("the entry's bytes are not those it
  // was started with") unless the bytes written have that size and CRC-32.
  struct Declared {
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
  };
  Status start_entry(std::string_view name, DosDateTime time, Declared declared,
                     const std::optional<FileStamp>& stamp = std::nullopt);
  // An entry of a stored archive whose size is known before its bytes are
  // written and whose CRC-32 comes while they are (`declare_crc`): its
  // header is final from then on. Never given one, the entry ends as an
  // undeclared one does.
  Status start_sized_entry(std::string_view name, DosDateTime time, std::uint64_t size,
                           const std::optional<FileStamp>& stamp = std::nullopt);
  // The CRC-32 of the sized entry in progress, which then ends as a
  // declared one does.
  Status declare_crc(std::uint32_t crc);
  // The central-directory extra fields of the entry in progress replaced
  // (what its file turned out to be once read).
  Status amend_central_extra(std::string extra);
  // Ends the entry in progress and adds one for a folder: `name` ending
  // with '/', no data, the stamp's bits with the folder type.
  Status add_directory(std::string_view name, const FileStamp& stamp);
  // Adds bytes to the entry in progress.
  Status write(std::span<const std::uint8_t> bytes);
  Status write(std::string_view bytes);
  // Ends the entry in progress, writes the central directory and the end
  // records, and closes the file.
  Status finish();

  // How many bytes at the front of the file are in it and final: all that
  // reached it but the header of the entry in progress (written again when
  // the entry ends, unless it was declared or its CRC-32 was) and what
  // follows. Once
  // finished, the whole archive.
  std::uint64_t settled() const;

 private:
  struct Entry {
    std::string name;
    DosDateTime time;
    std::uint16_t flags = 0;
    std::uint32_t crc = 0;
    std::uint64_t compressed = 0;
    std::uint64_t uncompressed = 0;
    std::uint64_t header_offset = 0;
    std::optional<Declared> declared;
    bool crc_pending = false;  // sized, its CRC-32 not yet declared
    std::optional<FileStamp> stamp;
  };

  ZipWriter(int fd, std::uint64_t offset, Method method = Method::Deflate);
  Status begin_entry(std::string_view name, DosDateTime time, std::optional<Declared> declared,
                     const std::optional<FileStamp>& stamp);
  Status end_entry();
  // Writes `bytes` over the file's bytes at `at`, in the buffer or the file.
  Status overwrite(std::uint64_t at, const std::string& bytes);
  Status deflate_into_buffer(int flush);
  Status put(const void* bytes, std::size_t size);
  Status flush_buffer();
  // Starts the write-back of what was written since the last time, once
  // that is kHandOffStep bytes.
  void hand_off_written();
  static constexpr std::uint64_t kHandOffStep = 16 << 20;
  Status write_central_directory();

  int fd_ = -1;
  Method method_ = Method::Deflate;
  std::uint64_t offset_ = 0;      // of the next byte to reach the file
  std::uint64_t handed_off_ = 0;  // the bytes before it are on their way to the disk
  std::vector<std::uint8_t> buffer_;
  std::unique_ptr<z_stream_s> stream_;  // of the entry in progress
  bool in_entry_ = false;
  std::vector<Entry> entries_;
};

}  // namespace tarsk::core
