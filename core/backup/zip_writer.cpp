/*
 * Writes a ZIP archive front to back through one buffer, going back only to fill in an entry's
 * CRC-32 and sizes. Starting an entry ends the one before, writes the local header and, when
 * compressing, opens a raw deflate stream; the writes that follow feed the checksum and the data.
 * Ending an entry either patches its header or checks the bytes against what was declared. The
 * entries are remembered until finish(), which writes the central directory from them and closes
 * the file. An archive is complete only after finish() succeeds.
 */
#include "core/backup/zip_writer.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <system_error>
#include <utility>

#include "base/write_all.hpp"
#include "core/backup/zip_crc32.hpp"
#include "core/error.hpp"

namespace tarsk::core {
namespace {

// Written low byte first by put32, so each signature starts with "PK": 0x04034b50 becomes 50 4B 03
// 04.
constexpr std::uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr std::uint32_t kCentralHeaderSignature = 0x02014b50;
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint16_t kVersionDeflate = 20;
constexpr std::uint16_t kVersionZip64 = 45;
// The high byte names the system and the low byte is left for the version, which is ORed in.
constexpr std::uint16_t kMadeOnUnix = 3 << 8;
constexpr std::uint16_t kMethodDeflate = 8;
constexpr std::uint16_t kMethodStored = 0;
constexpr std::uint16_t kFlagUtf8 = 1 << 11;
// The mode rw-r--r-- of a regular file, in the upper half where Unix modes go; used for entries
// without a stamp.
constexpr std::uint32_t kRegularFileAttributes = 0100644u << 16;
constexpr std::uint32_t kRegularFileType = 0100000u;
constexpr std::uint16_t kExtendedTimestamp = 0x5455;
constexpr std::uint8_t kModificationTimeFlag = 1;
constexpr std::int64_t kLatestStampTime = 0x7FFFFFFF;
// Sizes and offsets at or above this need the ZIP64 form (the value itself
// marks a field as moved into the ZIP64 extra field).
constexpr std::uint64_t kMax32 = 0xFFFFFFFFu;
// The 16-bit limit on name and extra lengths, and the entry count from which the ZIP64 end record
// is written.
constexpr std::uint64_t kMax16 = 0xFFFFu;
constexpr std::size_t kBufferSize = 256 * 1024;
constexpr int kDeflateLevel = 6;

CoreError os_failure(int error) {
  return CoreError(std::error_code(error, std::system_category()));
}

CoreError writer_failure(std::string words) { return CoreError::io(std::move(words)); }

// Low byte first, whatever the host's order: 0x1234 is written as 34 12. Higher bits are dropped
// without notice, so callers check or cap their values first.
void put16(std::string& out, std::uint64_t value) {
  out.push_back(static_cast<char>(value & 0xFF));
  out.push_back(static_cast<char>((value >> 8) & 0xFF));
}
void put32(std::string& out, std::uint64_t value) {
  put16(out, value & 0xFFFF);
  put16(out, (value >> 16) & 0xFFFF);
}
void put64(std::string& out, std::uint64_t value) {
  put32(out, value & kMax32);
  put32(out, value >> 32);
}

// Decides the UTF-8 flag: a single byte of 0x80 or more in the name sets it.
bool plain_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

const std::string kLargeFile = "Large file option has not been set";

// The extended timestamp is a signed 32-bit value, so times outside its range are moved to the
// nearest end: -5 becomes 0, and a time past January 2038 becomes 0x7FFFFFFF.
std::int64_t stamp_time(const FileStamp& stamp) {
  return std::clamp<std::int64_t>(stamp.mtime, 0, kLatestStampTime);
}

// The extended-timestamp field of a stamped entry: the modification time
// alone (so the same in the local and the central header).
void put_stamp_field(std::string& out, const FileStamp& stamp) {
  put16(out, kExtendedTimestamp);
  // One flag byte and four bytes of time.
  put16(out, 5);
  out.push_back(static_cast<char>(kModificationTimeFlag));
  put32(out, static_cast<std::uint64_t>(stamp_time(stamp)));
}
// Must match put_stamp_field: 2 bytes of id, 2 of length and 5 of data. The header length fields
// are computed from it before the field is written.
constexpr std::size_t kStampFieldSize = 9;

}  // namespace

// The time is taken as UTC, and seconds are halved to fit 5 bits. 2025-03-01 08:15:03 gives the
// date (45 << 9) | (3 << 5) | 1 = 23137 and the time (8 << 11) | (15 << 5) | 1 = 16865, which
// reads back as 08:15:02.
DosDateTime dos_date_time(std::int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm parts{};
  if (gmtime_r(&t, &parts) == nullptr) return {(0 << 9) | (1 << 5) | 1, 0};
  const int year = parts.tm_year + 1900;
  // The year has 7 bits counted from 1980, so 2107 is the last. Anything outside becomes
  // 1980-01-01 at midnight, since a zero month or day would not be a date.
  if (year < 1980 || year > 2107) return {(0 << 9) | (1 << 5) | 1, 0};
  DosDateTime out;
  out.date =
      static_cast<std::uint16_t>(((year - 1980) << 9) | ((parts.tm_mon + 1) << 5) | parts.tm_mday);
  out.time =
      static_cast<std::uint16_t>((parts.tm_hour << 11) | (parts.tm_min << 5) | (parts.tm_sec / 2));
  return out;
}

// An existing file is emptied; a new one is readable and writable by its owner alone.
Result<ZipWriter> ZipWriter::create(const std::filesystem::path& path, Method method) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(os_failure(errno));
  return ZipWriter(fd, 0, method);
}

// Takes ownership of the descriptor even on failure, when it is closed here; the caller must not
// close it again. Entry offsets count from the start of the file, so bytes already before the
// current position are included.
Result<ZipWriter> ZipWriter::adopt(int fd) {
  const off_t at = ::lseek(fd, 0, SEEK_CUR);
  if (at < 0) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(os_failure(error));
  }
  return ZipWriter(fd, static_cast<std::uint64_t>(at));
}

// offset_ counts the bytes already in the file and buffer_ holds those after them, so offset_ +
// buffer_.size() is the archive's current end. handed_off_ trails offset_ and marks where
// write-back was last requested.
ZipWriter::ZipWriter(int fd, std::uint64_t offset, Method method)
    : fd_(fd), method_(method), offset_(offset), handed_off_(offset) {
  buffer_.reserve(kBufferSize);
}

// The source is left with fd_ at -1 and no stream, so its destructor closes nothing. The z_stream
// stays at its heap address: zlib's state points back to it, and a stream held by value would
// break when moved in the middle of an entry.
ZipWriter::ZipWriter(ZipWriter&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      method_(other.method_),
      offset_(other.offset_),
      handed_off_(other.handed_off_),
      buffer_(std::move(other.buffer_)),
      stream_(std::move(other.stream_)),
      in_entry_(std::exchange(other.in_entry_, false)),
      entries_(std::move(other.entries_)) {}

// Without finish() the buffered bytes are dropped and no central directory is written; only the
// resources are released.
ZipWriter::~ZipWriter() {
  if (stream_) deflateEnd(stream_.get());
  if (fd_ >= 0) ::close(fd_);
}

// Starts write-back of the bytes added since the last call without waiting for it, once a full
// step has gathered. This spreads the disk work over the writing instead of leaving it for the
// end.
void ZipWriter::hand_off_written() {
  if (offset_ - handed_off_ < kHandOffStep) return;
  // A hint: a file system that cannot take it flushes it all at the end.
  (void)::sync_file_range(fd_, static_cast<off_t>(handed_off_),
                          static_cast<off_t>(offset_ - handed_off_), SYNC_FILE_RANGE_WRITE);
  handed_off_ = offset_;
}

// The buffer is emptied whole or, on failure, left as it was with offset_ unchanged. overwrite()
// depends on that: a position is either below offset_ and in the file, or in the buffer.
ZipWriter::Status ZipWriter::flush_buffer() {
  if (buffer_.empty()) return {};
  Status written = base::write_all(fd_, std::span<const std::uint8_t>(buffer_));
  if (!written) return written;
  offset_ += buffer_.size();
  buffer_.clear();
  hand_off_written();
  return {};
}

// With 200 KiB buffered, a 100 KiB block first flushes and is then buffered; a 300 KiB block
// flushes and is written directly. The flush has to come first in both cases to keep the bytes in
// order. A block is never divided between the file and the buffer.
ZipWriter::Status ZipWriter::put(const void* bytes, std::size_t size) {
  const auto* data = static_cast<const std::uint8_t*>(bytes);
  // A block the size of the buffer or more goes straight to the file.
  if (buffer_.size() + size > kBufferSize || size >= kBufferSize) {
    if (auto flushed = flush_buffer(); !flushed) return flushed;
    if (size >= kBufferSize) {
      Status written = base::write_all(fd_, std::span(data, size));
      if (!written) return written;
      offset_ += size;
      hand_off_written();
      return {};
    }
  }
  buffer_.insert(buffer_.end(), data, data + size);
  return {};
}

ZipWriter::Status ZipWriter::start_entry(std::string_view name, DosDateTime time,
                                         const std::optional<FileStamp>& stamp) {
  return begin_entry(name, time, std::nullopt, stamp);
}

// A header declared in advance holds its final values at once and is not patched later. That works
// only for stored entries, whose compressed size equals the size; a deflated one is not known
// until the end.
ZipWriter::Status ZipWriter::start_entry(std::string_view name, DosDateTime time, Declared declared,
                                         const std::optional<FileStamp>& stamp) {
  if (method_ != Method::Stored)
    return std::unexpected(writer_failure("only a stored entry is declared"));
  if (declared.size >= kMax32) return std::unexpected(writer_failure(kLargeFile));
  return begin_entry(name, time, declared, stamp);
}

// Starts as a declared entry with a placeholder CRC-32 of 0. Until declare_crc() supplies the real
// one, settled() holds back at this entry's header.
ZipWriter::Status ZipWriter::start_sized_entry(std::string_view name, DosDateTime time,
                                               std::uint64_t size,
                                               const std::optional<FileStamp>& stamp) {
  if (auto started = start_entry(name, time, Declared{size, 0}, stamp); !started) return started;
  entries_.back().crc_pending = true;
  return {};
}

// Has to be called while the entry is open. It patches the header but does not compare the value
// with the bytes; end_entry() does that. The entry stays pending if the patch fails.
ZipWriter::Status ZipWriter::declare_crc(std::uint32_t crc) {
  if (!in_entry_ || !entries_.back().crc_pending)
    return std::unexpected(writer_failure("no sized entry awaits its CRC-32"));
  Entry& entry = entries_.back();
  std::string field;
  put32(field, crc);
  // The CRC-32 is 14 bytes into the local header: 4 of signature, then five 2-byte fields
  // (version, flags, method, time, date).
  if (auto written = overwrite(entry.header_offset + 14, field); !written) return written;
  entry.declared->crc = crc;
  entry.crc_pending = false;
  return {};
}

// Replaces bytes already put, without changing the archive's length. With offset_ at 1000,
// position 1014 is index 14 of the buffer; position 900 is in the file and is written there.
ZipWriter::Status ZipWriter::overwrite(std::uint64_t at, const std::string& bytes) {
  if (at >= offset_) {
    // Still in the buffer (a header is never split between the two).
    std::copy(bytes.begin(), bytes.end(),
              buffer_.begin() + static_cast<std::ptrdiff_t>(at - offset_));
    return {};
  }
  return base::write_all(fd_, bytes, {.at = at});
}

ZipWriter::Status ZipWriter::begin_entry(std::string_view name, DosDateTime time,
                                         std::optional<Declared> declared,
                                         const std::optional<FileStamp>& stamp) {
  if (fd_ < 0) return std::unexpected(writer_failure("the archive is closed"));
  // The previous entry must be ended before anything is put, as ending it may still add compressed
  // bytes and patch its header.
  if (auto ended = end_entry(); !ended) return ended;
  if (name.size() > kMax16) return std::unexpected(writer_failure("entry name is too long"));
  // The 12 bytes are the ZIP64 offset field the central header may need as well. Checking now
  // keeps the 16-bit length from overflowing when the directory is written.
  if (stamp && stamp->central_extra.size() + kStampFieldSize + 12 > kMax16)
    return std::unexpected(writer_failure("entry's extra fields are too long"));

  Entry entry;
  entry.name = std::string(name);
  // A stamp replaces the time passed in, so the DOS time and the extended timestamp come from the
  // same clamped value.
  if (stamp) time = dos_date_time(stamp_time(*stamp));
  entry.time = time;
  entry.stamp = stamp;
  entry.flags = plain_ascii(name) ? 0 : kFlagUtf8;
  // Taken before the header is put, while the archive's end is still the place where the header
  // will start.
  entry.header_offset = offset_ + buffer_.size();
  entry.declared = declared;

  std::string header;
  put32(header, kLocalHeaderSignature);
  put16(header, kVersionDeflate);
  put16(header, entry.flags);
  put16(header, method_ == Method::Stored ? kMethodStored : kMethodDeflate);
  put16(header, time.time);
  put16(header, time.date);
  // CRC-32 and sizes: written when the entry ends, unless declared.
  put32(header, declared ? declared->crc : 0);
  // The size is written twice because a declared entry is stored, so its compressed and
  // uncompressed sizes are equal.
  put32(header, declared ? static_cast<std::uint32_t>(declared->size) : 0);
  put32(header, declared ? static_cast<std::uint32_t>(declared->size) : 0);
  put16(header, name.size());
  put16(header, stamp ? kStampFieldSize : 0);
  header += name;
  if (stamp) put_stamp_field(header, *stamp);
  if (auto written = put(header.data(), header.size()); !written) return written;

  if (method_ == Method::Stored) {
    entry.crc = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
    entries_.push_back(std::move(entry));
    in_entry_ = true;
    return {};
  }
  stream_ = std::make_unique<z_stream>();
  // Negative window bits give raw deflate without zlib's own header and checksum, which is the
  // form ZIP entries hold.
  if (deflateInit2(stream_.get(), kDeflateLevel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    stream_.reset();
    return std::unexpected(writer_failure("the compressor could not start"));
  }
  entry.crc = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
  entries_.push_back(std::move(entry));
  in_entry_ = true;
  return {};
}

// Runs deflate until it has nothing more to give for this call. Without a flush, that is when the
// input is used up and output space is left; a full output block may mean more is waiting, so the
// loop goes round again. With Z_FINISH it goes on to Z_STREAM_END. Z_BUF_ERROR is not treated as a
// failure, since a round with nothing left to do returns it.
ZipWriter::Status ZipWriter::deflate_into_buffer(int flush) {
  std::uint8_t out[64 * 1024];
  Entry& entry = entries_.back();
  while (true) {
    stream_->next_out = out;
    stream_->avail_out = sizeof out;
    const int status = deflate(stream_.get(), flush);
    if (status == Z_STREAM_ERROR) return std::unexpected(writer_failure("the compressor failed"));
    const std::size_t produced = sizeof out - stream_->avail_out;
    entry.compressed += produced;
    if (entry.compressed >= kMax32) return std::unexpected(writer_failure(kLargeFile));
    if (auto written = put(out, produced); !written) return written;
    if (flush == Z_FINISH ? status == Z_STREAM_END
                          : stream_->avail_in == 0 && stream_->avail_out != 0) {
      return {};
    }
  }
}

// Possible after the header is out because these fields go into the central directory alone; the
// local header carries just the timestamp. The entry must have a stamp and still be open.
ZipWriter::Status ZipWriter::amend_central_extra(std::string extra) {
  if (!in_entry_ || entries_.empty() || !entries_.back().stamp)
    return std::unexpected(writer_failure("no stamped entry is in progress"));
  if (extra.size() + kStampFieldSize + 12 > kMax16)
    return std::unexpected(writer_failure("entry's extra fields are too long"));
  entries_.back().stamp->central_extra = std::move(extra);
  return {};
}

// The empty time is replaced by the stamp's in begin_entry(). The entry is left open without data
// and is ended by the next start or by finish(); in a compressing archive it still receives an
// empty deflate stream.
ZipWriter::Status ZipWriter::add_directory(std::string_view name, const FileStamp& stamp) {
  if (!name.ends_with('/')) return std::unexpected(writer_failure("a folder's name ends with '/'"));
  FileStamp folder = stamp;
  folder.type = 0040000;
  return begin_entry(name, {}, std::nullopt, folder);
}

ZipWriter::Status ZipWriter::write(std::span<const std::uint8_t> bytes) {
  if (!in_entry_) return std::unexpected(writer_failure("no entry has been started"));
  Entry& entry = entries_.back();
  // An entry holds at most 0xFFFFFFFE bytes, because 0xFFFFFFFF in a size field is the ZIP64
  // marker.
  if (entry.uncompressed + bytes.size() >= kMax32)
    return std::unexpected(writer_failure(kLargeFile));
  entry.uncompressed += bytes.size();
  // The checksum covers the uncompressed bytes, so it is taken before the stored and deflated
  // paths part.
  entry.crc = zip_crc32(entry.crc, bytes.data(), bytes.size());
  if (method_ == Method::Stored) {
    entry.compressed += bytes.size();
    return put(bytes.data(), bytes.size());
  }
  constexpr std::size_t kStep = 1u << 30;  // what one zlib call takes
  while (!bytes.empty()) {
    const std::size_t step = std::min(bytes.size(), kStep);
    // next_in is not a pointer to const in zlib's default build, though deflate does not modify
    // its input.
    stream_->next_in = const_cast<Bytef*>(bytes.data());
    stream_->avail_in = static_cast<uInt>(step);
    if (auto done = deflate_into_buffer(Z_NO_FLUSH); !done) return done;
    // The whole step can be skipped because deflate_into_buffer() returns success only once
    // avail_in is 0.
    bytes = bytes.subspan(step);
  }
  return {};
}

ZipWriter::Status ZipWriter::write(std::string_view bytes) {
  return write(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Does nothing when no entry is open, so begin_entry() and finish() can call it unconditionally.
// The flag is cleared first, so a failure is not retried by a later call.
ZipWriter::Status ZipWriter::end_entry() {
  if (!in_entry_) return {};
  in_entry_ = false;
  if (stream_) {
    stream_->next_in = nullptr;
    stream_->avail_in = 0;
    auto finished = deflate_into_buffer(Z_FINISH);
    // Released before the result is looked at, so a failed finish does not leak the compressor's
    // state.
    deflateEnd(stream_.get());
    stream_.reset();
    if (!finished) return finished;
  }

  Entry& entry = entries_.back();
  // A sized entry never given its CRC-32 is written as an undeclared one.
  if (entry.crc_pending) {
    entry.declared.reset();
    entry.crc_pending = false;
  }
  if (entry.declared) {
    // The declared values are already in the local header, so a difference is an error instead of
    // a patch.
    if (entry.crc != entry.declared->crc || entry.uncompressed != entry.declared->size)
      return std::unexpected(writer_failure("the entry's bytes are not those it was started with"));
    return {};
  }
  // Twelve bytes over the placeholders at offset 14, in header order: CRC-32, compressed size,
  // uncompressed size.
  std::string sizes;
  put32(sizes, entry.crc);
  put32(sizes, entry.compressed);
  put32(sizes, entry.uncompressed);
  return overwrite(entry.header_offset + 14, sizes);
}

ZipWriter::Status ZipWriter::write_central_directory() {
  const std::uint64_t directory_offset = offset_ + buffer_.size();
  for (const Entry& entry : entries_) {
    // An entry's sizes stay below the 32-bit limit by the checks made while writing, so the header
    // offset is the one field that can need ZIP64 here.
    const bool far = entry.header_offset >= kMax32;
    const std::uint16_t version = far ? kVersionZip64 : kVersionDeflate;
    std::string header;
    put32(header, kCentralHeaderSignature);
    put16(header, kMadeOnUnix | version);
    put16(header, version);
    put16(header, entry.flags);
    put16(header, method_ == Method::Stored ? kMethodStored : kMethodDeflate);
    put16(header, entry.time.time);
    put16(header, entry.time.date);
    put32(header, entry.crc);
    put32(header, entry.compressed);
    put32(header, entry.uncompressed);
    put16(header, entry.name.size());
    const std::size_t own_extra = entry.stamp ? entry.stamp->central_extra.size() : 0;
    // The 12 bytes are a 2-byte id, a 2-byte length and an 8-byte offset. The sum must match the
    // extra fields appended after the name below, or readers would miss the next record.
    put16(header,
          (far ? 12 : 0) + (entry.stamp ? kStampFieldSize : 0) + own_extra);  // extra field length
    put16(header, 0);                                                         // comment length
    put16(header, 0);                                                         // disk number
    put16(header, 0);                                                         // internal attributes
    // The type and permission bits are masked separately and joined: a folder with mode 0755 gives
    // 040755 in the upper half.
    put32(header, entry.stamp ? ((entry.stamp->type & 0170000) | (entry.stamp->mode & 07777)) << 16
                              : kRegularFileAttributes);
    put32(header, far ? kMax32 : entry.header_offset);
    header += entry.name;
    if (entry.stamp) put_stamp_field(header, *entry.stamp);
    if (entry.stamp) header += entry.stamp->central_extra;
    if (far) {
      put16(header, 0x0001);  // ZIP64 extended information: the offset alone
      put16(header, 8);
      put64(header, entry.header_offset);
    }
    if (auto written = put(header.data(), header.size()); !written) return written;
  }
  const std::uint64_t end_offset = offset_ + buffer_.size();
  const std::uint64_t directory_size = end_offset - directory_offset;
  const std::uint64_t count = entries_.size();

  std::string end;
  // Any one value at its limit brings in the ZIP64 record and its locator, which together hold all
  // the values in full. An archive within the limits gets the plain end record alone.
  if (count >= kMax16 || directory_size >= kMax32 || directory_offset >= kMax32) {
    put32(end, kZip64EndSignature);
    // 2 + 2 + 4 + 4 bytes and four 8-byte values make 44; with the signature and this field the
    // record is 56 bytes.
    put64(end, 44);  // size of the record after this field
    put16(end, kMadeOnUnix | kVersionZip64);
    put16(end, kVersionZip64);
    put32(end, 0);  // this disk
    put32(end, 0);  // disk of the directory
    put64(end, count);
    put64(end, count);
    put64(end, directory_size);
    put64(end, directory_offset);
    put32(end, kZip64LocatorSignature);
    put32(end, 0);
    // The ZIP64 record starts right after the directory, which is where end_offset was taken.
    put64(end, end_offset);
    put32(end, 1);  // total disks
  }
  put32(end, kEndSignature);
  put16(end, 0);
  put16(end, 0);
  // Values too large are capped to the marker that sends a reader to the ZIP64 record: 70,000
  // entries are written here as 65535.
  put16(end, std::min(count, kMax16));
  put16(end, std::min(count, kMax16));
  put32(end, std::min(directory_size, kMax32));
  put32(end, std::min(directory_offset, kMax32));
  put16(end, 0);  // comment length
  return put(end.data(), end.size());
}

// The length of the file's beginning that will not be rewritten. While a header still awaits its
// values, that ends at the header: with 500,000 bytes written and the open header at 300,000, it
// is 300,000. If the header is still in the buffer, offset_ is the smaller value.
std::uint64_t ZipWriter::settled() const {
  const bool header_open = in_entry_ && (!entries_.back().declared || entries_.back().crc_pending);
  return header_open ? std::min(offset_, entries_.back().header_offset) : offset_;
}

// The order matters: the last entry must be ended before the directory lists its sizes, and the
// directory must be in the buffer before the flush. If a step fails, fd_ is kept and the
// destructor closes it.
ZipWriter::Status ZipWriter::finish() {
  if (fd_ < 0) return std::unexpected(writer_failure("the archive is closed"));
  if (auto ended = end_entry(); !ended) return ended;
  if (auto written = write_central_directory(); !written) return written;
  if (auto flushed = flush_buffer(); !flushed) return flushed;
  // fd_ is cleared before the close, so the destructor cannot close the number again and later
  // calls report a closed archive. A close error is returned because delayed write failures can
  // surface there; on EINTR Linux has already released the descriptor.
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0 && errno != EINTR) return std::unexpected(os_failure(errno));
  return {};
}

}  // namespace tarsk::core
