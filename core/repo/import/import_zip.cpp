/*
 * Reads zip archives and plain files under a byte cap, returning failures as `ZipError` values or,
 * in one case, as a `Result`. Each public reader first opens the path through the regular-file
 * check; archive readers then put a libarchive reader on that descriptor and walk the headers in
 * order. Per-entry checks run before data is touched: encryption, then link, then declared size.
 * Entry data flows through one bounded piece reader that keeps a running total, whether it is
 * streamed or gathered whole. A stream owns its descriptor and reader, so it goes on working after
 * the function that opened it returns.
 */
#include "core/repo/import/import_zip.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <new>
#include <system_error>

#include "base/huge_pages.hpp"
#include "base/unicode.hpp"
#include "core/archive_library.hpp"

namespace tarsk::core {

namespace fs = std::filesystem;

// The reader and descriptor an open import stream holds (named, since the
// stream's state, which has linkage, keeps them).
namespace import_zip {

using ImportArchivePtr = std::unique_ptr<archive, libarchive::ReadFree>;

// What an entry may give, and whether the bound is its own declaration
// (past which it is damaged) or the reader's limit (past which it is too
// large). An entry that declares more than the limit is refused before it
// is read.
struct EntryCap {
  std::uint64_t bytes = 0;
  bool declared = false;
};

// A descriptor closed when it goes.
class ImportFd {
 public:
  ImportFd() = default;
  explicit ImportFd(int fd) : fd_(fd) {}
  // The source is left at -1, so exactly one object closes the descriptor.
  ImportFd(ImportFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ImportFd& operator=(ImportFd&& other) noexcept {
    // Without this test a self-move would close the descriptor it is meant to keep.
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~ImportFd() { reset(); }
  int get() const { return fd_; }

 private:
  void reset() {
    // A failed open hands in -1, which is held as "no descriptor" and never passed to close.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
};

}  // namespace import_zip

namespace {

using import_zip::EntryCap;
using import_zip::ImportArchivePtr;
using import_zip::ImportFd;

// The text is copied because libarchive keeps it inside the handle, which the callers free as they
// return the error.
std::string import_archive_error(archive* a, std::string_view fallback) {
  const char* text = libarchive::error_string(a);
  return text != nullptr ? std::string(text) : std::string(fallback);
}

// "1 GiB", "64 MiB", "100 bytes".
std::string size_text(std::uint64_t bytes) {
  // Units are tried from the largest down and used only when they divide evenly, so no size is
  // rounded: 1536 MiB stays "1536 MiB", and 4095 falls through to "4095 bytes".
  for (const auto& [unit, name] :
       {std::pair{std::uint64_t{1} << 30, " GiB"}, std::pair{std::uint64_t{1} << 20, " MiB"},
        std::pair{std::uint64_t{1} << 10, " KiB"}}) {
    // The `bytes >= unit` half matters for zero, which every unit divides: without it 0 would read
    // "0 GiB" instead of "0 bytes".
    if (bytes >= unit && bytes % unit == 0) return std::to_string(bytes / unit) + name;
  }
  return std::to_string(bytes) + " bytes";
}

// A file or entry read whole that is, or grows, larger than `limit`.
std::string too_large_message(std::string_view name, std::optional<std::uint64_t> size,
                              std::uint64_t limit) {
  std::string text = "Import file is too large: " + std::string(name);
  // With a known size the message states it; without one it can only say that the limit was
  // passed.
  if (size)
    return text + " is " + std::to_string(*size) +
           " bytes, and a file read whole may hold at most " + size_text(limit);
  return text + " holds more than " + size_text(limit) + ", the most a file read whole may hold";
}

ZipError io_error(std::string message) { return ZipError{ZipError::Kind::Io, std::move(message)}; }

// An entry whose data does not read as its header says: a checksum that
// does not match, a stream that does not inflate, or that inflates to more
// or less than it declares.
ZipError damaged(std::string_view name, std::string_view why) {
  return io_error("Import file is damaged: " + std::string(name) + ": " + std::string(why));
}

ZipError system_error(int error_number) {
  return io_error(CoreError(std::error_code(error_number, std::generic_category())).message());
}

// The failure to reach the import file itself names the file.
ZipError system_error(int error_number, const fs::path& path) {
  ZipError error = system_error(error_number);
  error.message += ": " + path.string();
  return error;
}

// Gives only the file name, whereas the system errors above append the full path.
ZipError not_regular(const fs::path& path) {
  return io_error("Import file is not a regular file: " + path.filename().string());
}

// Opens a file that must be a regular one. What is there but is not (a
// FIFO that would never answer, a device that would never end) is refused
// before it is opened; the open does not wait, and what was swapped in
// since the look is refused after it.
std::expected<std::pair<ImportFd, struct stat>, ZipError> open_regular_import_file(
    const fs::path& path) {
  // stat follows symbolic links, so a link to a regular file is accepted and a link to a device is
  // judged as the device.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::unexpected(system_error(errno, path));
  // Folders are told apart from other non-regular files so that they carry the system's own "Is a
  // directory" text.
  if (S_ISDIR(info.st_mode)) return std::unexpected(system_error(EISDIR, path));
  if (!S_ISREG(info.st_mode)) return std::unexpected(not_regular(path));
  // O_NONBLOCK lets the open of a FIFO return at once even with no writer, and O_NOCTTY keeps a
  // terminal from becoming the controlling one. O_CLOEXEC keeps the descriptor out of programs
  // this process executes.
  ImportFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return std::unexpected(system_error(errno, path));
  // fstat looks at the file actually opened, not at whatever the path names now, and overwrites
  // `info`; the size handed back therefore belongs to the descriptor. On failure errno is read
  // while building the error, before the destructor of `fd` calls close and can change it.
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(system_error(errno, path));
  if (S_ISDIR(info.st_mode)) return std::unexpected(system_error(EISDIR, path));
  if (!S_ISREG(info.st_mode)) return std::unexpected(not_regular(path));
  // The flag served only the open, so it is cleared for the reads that follow. A failing fcntl is
  // not treated as an error.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return std::pair<ImportFd, struct stat>{std::move(fd), info};
}

// An archive opened with its central directory, so that the names and sizes
// are the ones the archive records for each entry. The descriptor outlives
// the reader.
struct OpenArchive {
  // Members are destroyed in reverse order, so keep `fd` declared before `reader`: the reader is
  // then freed while its descriptor is still open.
  ImportFd fd;
  ImportArchivePtr reader;
};

// A path that cannot be opened gives Io, while a file libarchive does not accept as a zip gives
// Invalid.
std::expected<OpenArchive, ZipError> open_import_archive(const fs::path& path) {
  auto file = open_regular_import_file(path);
  if (!file) return std::unexpected(file.error());
  OpenArchive opened{std::move(file->first), ImportArchivePtr(libarchive::read_new())};
  if (!opened.reader) return std::unexpected(io_error(libarchive::no_handle_reason()));
  // The format must be registered before the open. It is the only one enabled, so other archive
  // types are not recognised.
  libarchive::read_support_format_zip_seekable(opened.reader.get());
  // libarchive borrows the descriptor here and does not close it; that stays the job of
  // `ImportFd`.
  if (libarchive::read_open_fd(opened.reader.get(), opened.fd.get(), 64 * 1024) != ARCHIVE_OK) {
    return std::unexpected(ZipError{
        ZipError::Kind::Invalid, import_archive_error(opened.reader.get(), "invalid Zip archive")});
  }
  return opened;
}

// A name the library cannot give becomes an empty string, so building a std::string from null is
// avoided.
std::string entry_name(archive_entry* entry) {
  const char* name = libarchive::entry_name(entry);
  return name != nullptr ? std::string(name) : std::string();
}

// A negative size counts as undeclared; cast to unsigned it would turn into an enormous one.
std::optional<std::uint64_t> declared_size(archive_entry* entry) {
  if (!libarchive::entry_size_is_set(entry) || libarchive::entry_size(entry) < 0)
    return std::nullopt;
  return static_cast<std::uint64_t>(libarchive::entry_size(entry));
}

// Either sign is enough: the entry's file type, or a link target stored with it.
bool is_link(archive_entry* entry) {
  return libarchive::entry_filetype(entry) == AE_IFLNK ||
         libarchive::entry_symlink(entry) != nullptr;
}

ZipError link_entry(std::string_view name) {
  return io_error("Import file is a symbolic link: " + std::string(name));
}

// Chooses the bound for one entry. With a limit of 100, a declared 40 gives {40, declared}, a
// declared 4096 is refused here, and no declared size gives {100, not declared}. With
// `kNoImportLimit` no declared size can exceed the limit, so none is refused.
std::expected<EntryCap, ZipError> entry_cap(archive_entry* entry, std::string_view name,
                                            std::uint64_t limit) {
  const auto declared = declared_size(entry);
  if (declared && *declared > limit)
    return std::unexpected(io_error(too_large_message(name, declared, limit)));
  return declared ? EntryCap{*declared, true} : EntryCap{limit, false};
}

// Reads the next piece of the entry the reader stands on; 0 means its end. `taken` belongs to the
// caller, must start at 0 for each entry and grows only when a piece is accepted.
std::expected<std::size_t, ZipError> read_entry_piece(archive* a, std::string_view name,
                                                      EntryCap cap, std::uint64_t& taken,
                                                      std::span<char> out) {
  // An empty buffer also answers 0, which a caller cannot tell from the end of the entry.
  if (out.empty()) return 0;
  const la_ssize_t n = libarchive::read_data(a, out.data(), out.size());
  // The archive reader stops an entry that inflates to more than it
  // declares on its own ("ZIP uncompressed data is wrong size"), and one
  // whose checksum or compressed stream is wrong: each is damaged.
  if (n < 0) return std::unexpected(damaged(name, import_archive_error(a, "read error")));
  // Reaching the cap exactly is allowed. With 10 bytes declared and 8 taken, a piece of 2 passes,
  // while a piece of 4 makes 12 and fails. The negative case has to be handled before this cast.
  if (taken + static_cast<std::uint64_t>(n) > cap.bytes) {
    if (cap.declared)
      return std::unexpected(damaged(
          name, "it inflates past the " + std::to_string(cap.bytes) + " bytes it declares"));
    return std::unexpected(io_error(too_large_message(name, std::nullopt, cap.bytes)));
  }
  taken += static_cast<std::uint64_t>(n);
  return static_cast<std::size_t>(n);
}

// Reads a whole stream into a string.
std::expected<std::string, ZipError> read_whole(ImportStream& stream, std::string_view name,
                                                std::uint64_t limit) {
  std::string out;
  try {
    // Up to 64 MiB the known size is reserved at once with the spare room, so 4096 bytes reserve
    // 4160. A larger or unknown size lets the string grow with what really arrives.
    if (const auto size = stream.size(); size && *size <= (64u << 20)) {
      out.reserve(static_cast<std::size_t>(*size) + kImportReadRoom);
      base::fault_in_for_writing(out.data(), static_cast<std::size_t>(*size));
    }
    std::array<char, 64 * 1024> buffer;
    for (;;) {
      auto n = stream.read(buffer);
      if (!n) return std::unexpected(std::move(n).error());
      if (*n == 0) break;
      out.append(buffer.data(), *n);
    }
  } catch (const std::bad_alloc&) {
    // Running out of memory is answered as an error value, so the exception does not leave this
    // function.
    return std::unexpected(io_error(too_large_message(name, stream.size(), limit)));
  }
  return out;
}

}  // namespace

// Serves both kinds of stream: `reader` is null for a plain file, and `read` picks its path by
// that.
struct ImportStream::State {
  using ImportFd = import_zip::ImportFd;
  using ImportArchivePtr = import_zip::ImportArchivePtr;
  std::string name;
  import_zip::EntryCap cap;
  std::uint64_t taken = 0;
  // Only reported to callers and used to reserve memory; the bound that `read` enforces is `cap`.
  std::optional<std::uint64_t> size;
  // A plain file has only its descriptor; an entry has its archive, placed
  // at the entry.
  ImportFd fd;
  // Declared after `fd` so that it is destroyed first, while the descriptor is still open.
  ImportArchivePtr reader;
};

// The special members are defined here because `State` is incomplete in the header and the
// unique_ptr needs the full type to delete it. A moved-from stream holds no state, so `read` and
// `size` must not be called on it.
ImportStream::ImportStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
ImportStream::ImportStream(ImportStream&&) noexcept = default;
ImportStream& ImportStream::operator=(ImportStream&&) noexcept = default;
ImportStream::~ImportStream() = default;

std::optional<std::uint64_t> ImportStream::size() const { return state_->size; }

std::expected<std::size_t, ZipError> ImportStream::read(std::span<char> out) {
  State& s = *state_;
  if (s.reader) return read_entry_piece(s.reader.get(), s.name, s.cap, s.taken, out);
  for (;;) {
    const ssize_t n = ::read(s.fd.get(), out.data(), out.size());
    // A signal that interrupts the read before any data arrives is not a failure, so the read is
    // tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(system_error(errno));
    // The size checked at opening may be out of date: a file that grows while it is read is caught
    // here once its total passes the cap.
    if (s.taken + static_cast<std::uint64_t>(n) > s.cap.bytes) {
      return std::unexpected(io_error(too_large_message(s.name, std::nullopt, s.cap.bytes)));
    }
    s.taken += static_cast<std::uint64_t>(n);
    return static_cast<std::size_t>(n);
  }
}

bool has_zip_extension(const fs::path& path) {
  const std::string extension = path.extension().string();
  // The extension includes its dot, hence four characters. "b.zip.json" yields ".json" and a bare
  // "zip" yields nothing, so both are refused.
  return extension.size() == 4 && base::unicode::equals_ignoring_ascii_case(extension, ".zip");
}

std::expected<std::vector<ZipEntry>, ZipError> list_zip_entries(const fs::path& path) {
  auto a = open_import_archive(path);
  if (!a) return std::unexpected(a.error());
  std::vector<ZipEntry> entries;
  archive_entry* entry = nullptr;
  for (;;) {
    const int r = libarchive::read_next_header(a->reader.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // ARCHIVE_WARN itself is let through, since libarchive still delivers the entry then; only the
    // codes below it end the walk.
    if (r < ARCHIVE_WARN) {
      return std::unexpected(ZipError{
          ZipError::Kind::Invalid, import_archive_error(a->reader.get(), "invalid Zip archive")});
    }
    ZipEntry item;
    // The fields are copied out because libarchive reuses the entry object for the next header.
    item.name = entry_name(entry);
    if (libarchive::entry_is_encrypted(entry)) {
      return std::unexpected(ZipError{ZipError::Kind::Invalid, "encrypted entry " + item.name});
    }
    item.is_directory = libarchive::entry_filetype(entry) == AE_IFDIR;
    item.is_link = is_link(entry);
    item.size = declared_size(entry);
    entries.push_back(std::move(item));
  }
  return entries;
}

std::expected<ImportStream, ZipError> open_zip_entry_stream(const fs::path& path,
                                                            std::string_view name,
                                                            std::uint64_t limit) {
  auto a = open_import_archive(path);
  if (!a) return std::unexpected(a.error());
  archive_entry* entry = nullptr;
  for (;;) {
    const int r = libarchive::read_next_header(a->reader.get(), &entry);
    // Missing is known only after the last header, and its message is empty, so callers go by the
    // kind.
    if (r == ARCHIVE_EOF) return std::unexpected(ZipError{ZipError::Kind::Missing, {}});
    if (r < ARCHIVE_WARN) {
      return std::unexpected(ZipError{
          ZipError::Kind::Invalid, import_archive_error(a->reader.get(), "invalid Zip archive")});
    }
    // Entries passed over are not checked, so an encrypted or linked neighbour does not stop this
    // one from opening. Of two entries with the same name the first is taken.
    if (entry_name(entry) != name) continue;
    if (libarchive::entry_is_encrypted(entry)) {
      return std::unexpected(
          ZipError{ZipError::Kind::Invalid, "encrypted entry " + std::string(name)});
    }
    if (is_link(entry)) return std::unexpected(link_entry(name));
    auto cap = entry_cap(entry, name, limit);
    if (!cap) return std::unexpected(cap.error());
    auto state = std::make_unique<ImportStream::State>();
    state->name = std::string(name);
    state->cap = *cap;
    state->size = declared_size(entry);
    // Both handles move into the state together. Moving an `ImportFd` does not change the
    // descriptor's number, so the reader, already placed at the entry, keeps reading from it.
    state->fd = std::move(a->fd);
    state->reader = std::move(a->reader);
    return ImportStream(std::move(state));
  }
}

std::expected<std::string, ZipError> read_zip_entry(const fs::path& path, std::string_view name,
                                                    std::uint64_t limit) {
  auto stream = open_zip_entry_stream(path, name, limit);
  if (!stream) return std::unexpected(stream.error());
  // Opening has already turned the limit into the stream's cap; here it serves only the wording of
  // an error.
  return read_whole(*stream, name, limit);
}

std::expected<void, ZipError> read_zip_entries(
    const fs::path& path, const std::set<std::string>& wanted,
    const std::function<bool(const std::string& name, std::string&& bytes)>& on_entry,
    std::uint64_t limit) {
  // Returns before the path is looked at, so an empty request succeeds even when the archive does
  // not exist.
  if (wanted.empty()) return {};
  auto a = open_import_archive(path);
  if (!a) return std::unexpected(a.error());
  std::set<std::string> done;
  archive_entry* entry = nullptr;
  // Stops as soon as every wanted name has been read, so a damaged entry after the last wanted one
  // is never reached.
  while (done.size() < wanted.size()) {
    const int r = libarchive::read_next_header(a->reader.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) {
      return std::unexpected(ZipError{
          ZipError::Kind::Invalid, import_archive_error(a->reader.get(), "invalid Zip archive")});
    }
    std::string name = entry_name(entry);
    // `done` makes a repeated name count once; later entries with that name are skipped.
    if (!wanted.contains(name) || done.contains(name)) continue;
    if (libarchive::entry_is_encrypted(entry)) {
      return std::unexpected(ZipError{ZipError::Kind::Invalid, "encrypted entry " + name});
    }
    if (is_link(entry)) return std::unexpected(link_entry(name));
    auto cap = entry_cap(entry, name, limit);
    if (!cap) return std::unexpected(cap.error());
    std::string bytes;
    try {
      // Without a declared size the cap is the limit, so up to 64 MiB of limit is reserved too,
      // but only a declared size is faulted in, being the amount the entry is expected to fill.
      if (cap->bytes <= (64u << 20)) {
        bytes.reserve(static_cast<std::size_t>(cap->bytes) + kImportReadRoom);
        if (cap->declared) base::fault_in_for_writing(bytes.data(), cap->bytes);
      }
      std::array<char, 64 * 1024> buffer;
      // Starts at zero for each entry, since the cap applies to one entry and not to the whole
      // pass.
      std::uint64_t taken = 0;
      for (;;) {
        auto n = read_entry_piece(a->reader.get(), name, *cap, taken, buffer);
        if (!n) return std::unexpected(std::move(n).error());
        if (*n == 0) break;
        bytes.append(buffer.data(), *n);
      }
    } catch (const std::bad_alloc&) {
      return std::unexpected(io_error(too_large_message(name, declared_size(entry), limit)));
    }
    done.insert(name);
    // Called outside the try block, so a bad_alloc thrown by the callback is not reported as an
    // oversized entry. Stopping early counts as success. Entries already handed over stay with the
    // caller even if a later one fails.
    if (!on_entry(name, std::move(bytes))) return {};
  }
  return {};
}

std::expected<ImportStream, ZipError> open_import_file_stream(const fs::path& path,
                                                              std::uint64_t limit) {
  auto file = open_regular_import_file(path);
  if (!file) return std::unexpected(file.error());
  const std::string name = path.filename().string();
  const auto size = static_cast<std::uint64_t>(file->second.st_size);
  // Refuses by the size of the opened file, before any read; a file of exactly `limit` bytes
  // passes.
  if (size > limit) return std::unexpected(io_error(too_large_message(name, size, limit)));
  auto state = std::make_unique<ImportStream::State>();
  state->name = name;
  // The cap is the limit and not the file's size, so a file that grows after opening may still be
  // read up to the limit. Marking it not declared makes an overrun "too large"; the plain-file
  // path never reports damage.
  state->cap = {limit, false};
  state->size = size;
  state->fd = std::move(file->first);
  return ImportStream(std::move(state));
}

// Unlike the zip readers this answers with `CoreError`, so both the opening and the reading error
// are converted.
Result<std::string> read_import_file(const fs::path& path, std::uint64_t limit) {
  auto stream = open_import_file_stream(path, limit);
  if (!stream) return std::unexpected(stream.error().to_core_error());
  auto bytes = read_whole(*stream, path.filename().string(), limit);
  if (!bytes) return std::unexpected(bytes.error().to_core_error());
  // The move hands over the buffer instead of copying what may be a very large string.
  return std::move(*bytes);
}

}  // namespace tarsk::core
