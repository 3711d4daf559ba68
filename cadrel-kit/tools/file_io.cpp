/*
 * Opens, reads, fingerprints and writes files for tools, within the confinement a call may carry.
 * An OpenScope with no confinement leads to plain opens by path; with one, opens go through
 * open_confined, which resolves beneath a held working folder or, for reads elsewhere, judges
 * where the descriptor really lies. Checks on type, size and links are made on the open
 * descriptor, so they concern the very file that is then read or written. Whole-file reads and
 * fingerprints share open_regular_file, while writes have their own path that empties the file
 * only after the checks have passed.
 */
#include "cadrel-kit/tools/file_io.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <optional>
#include <system_error>
#include <vector>

#include "base/huge_pages.hpp"
#include "base/path_resolution.hpp"
#include "base/siphash.hpp"
#include "base/unicode.hpp"
#include "base/unique_fd.hpp"
#include "base/write_all.hpp"

namespace cadrel {

namespace {

namespace fs = std::filesystem;
using Fd = tarsk::base::UniqueFd;

std::string errno_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// Keeps the errno next to its text, because open_folder_for_write needs to tell ENOENT from other
// failures.
FileReadError io_error(int error) { return {FileReadError::Kind::Io, errno_text(error), 0, error}; }

}  // namespace

// Asks the kernel where an open descriptor lies now, which holds even if the path used to open it
// has since been renamed or relinked.
std::expected<fs::path, int> descriptor_path(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string target(256, '\0');
  for (;;) {
    const ssize_t got = ::readlink(link.c_str(), target.data(), target.size());
    if (got < 0) return std::unexpected(errno);
    // readlink cuts a long target without an error, so a completely filled buffer may be a cut
    // one. A target of 300 bytes fills the first 256, the buffer grows to 512, and the next try
    // fits.
    if (static_cast<std::size_t>(got) < target.size()) {
      target.resize(static_cast<std::size_t>(got));
      return fs::path(std::move(target));
    }
    target.resize(target.size() * 2);
  }
}

namespace {

// Nothing when the descriptor lies where the scope lets the access go, else
// the refusal (or the error of reading its path: a confined call that
// cannot tell where its file is does not use it).
std::optional<std::string> judge(int fd, const OpenScope& scope, bool write) {
  return refused_descriptor(fd, scope, write);
}

}  // namespace

std::optional<std::string> refused_descriptor(int fd, const OpenScope& scope, bool write) {
  // No confinement means nothing is refused, and the descriptor's path is not even looked up.
  if (scope.confinement == nullptr) return std::nullopt;
  auto real = descriptor_path(fd);
  if (!real)
    return "Cannot tell where '" + std::string(scope.shown) +
           "' leads: " + errno_text(real.error());
  if (scope.confinement->allows(*real, write)) return std::nullopt;
  return scope.confinement->refusal(scope.shown, *real, write);
}

namespace {

// The file as it was when opened: `size` bytes at most (fewer when it
// shrank), so that one that keeps growing is not followed.
std::expected<std::string, FileReadError> read_all(int fd, std::uint64_t size) {
  // Read straight into the text (never filled with zeros first, and on
  // huge pages when it is large: each fresh page costs a fault).
  std::string bytes;
  int failure = 0;
  bytes.resize_and_overwrite(static_cast<std::size_t>(size), [&](char* data, std::size_t room) {
    tarsk::base::advise_huge_pages(data, room);
    std::size_t at = 0;
    while (at < room) {
      const ssize_t got = ::read(fd, data + at, room - at);
      // The file ended before its recorded size, so it shrank after opening; the bytes read so far
      // are the result.
      if (got == 0) break;
      if (got < 0) {
        if (errno == EINTR) continue;
        // Carried out of the lambda, which can only return a length; the partial text is dropped
        // in favour of the error below.
        failure = errno;
        break;
      }
      at += static_cast<std::size_t>(got);
    }
    // The returned count becomes the string's length, so room that was not filled never shows up
    // as text.
    return at;
  });
  if (failure != 0) return std::unexpected(io_error(failure));
  return bytes;
}

// openat2 beneath `folder`: no step of the resolution may leave it (an
// absolute link, or ".." above it, fails with EXDEV), whatever is renamed
// meanwhile (the kernel retries, and gives EAGAIN when it cannot tell).
int open_beneath(int folder, const fs::path& rest, int flags, mode_t mode = 0) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  // openat2 rejects a mode that is not zero when nothing is to be created.
  how.mode = (flags & O_CREAT) != 0 ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (int attempt = 0;; ++attempt) {
    const long fd = ::syscall(SYS_openat2, folder, rest.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // Gives up after 101 tries, so constant renaming cannot keep the call here forever; errno is
    // left for the caller to read.
    if ((errno != EAGAIN && errno != EINTR) || attempt == 100) return -1;
  }
}

// A folder opened as a bare reference beneath the held working folder; with
// `create`, missing folders are made one at a time beneath the nearest
// existing one, each opened beneath its parent without following a link.
std::expected<Fd, std::string> open_folder_for_write(const fs::path& folder, const OpenScope& scope,
                                                     bool create) {
  // Asked for as a write, so folders that are only readable do not qualify.
  auto opened = open_confined(folder, O_PATH | O_DIRECTORY, scope, true);
  if (opened) return std::move(*opened);
  if (opened.error().kind == FileReadError::Kind::Outside)
    return std::unexpected(std::move(opened.error().message));
  const int error = opened.error().error;
  const fs::path parent = folder.parent_path();
  // Only a missing folder is made. The recursion stops at the root, whose parent is itself, and at
  // a path without a last name, such as one ending in a slash.
  if (!create || error != ENOENT || parent == folder || folder.filename().empty())
    return std::unexpected(errno_text(error));
  // For a/b under an existing working folder, this goes up to the working folder, then makes and
  // opens a, and on return makes and opens b beneath it.
  auto above = open_folder_for_write(parent, scope, true);
  if (!above) return above;
  const std::string name = folder.filename().string();
  // EEXIST is accepted because another thread or process may have made the folder meanwhile; the
  // open that follows decides whether it is a real folder.
  if (::mkdirat(above->get(), name.c_str(), 0777) != 0 && errno != EEXIST)
    return std::unexpected(errno_text(errno));
  Fd made(::openat(above->get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (made.get() < 0) return std::unexpected(errno_text(errno));
  return made;
}

}  // namespace

// Compares whole parts and not characters, so /work/dir is not taken to hold /work/directory. For
// the base /work, the path /work/a/b gives a/b and /work itself gives a dot. Nothing is resolved
// here: /work/../etc gives ../etc, which open_beneath then refuses.
std::optional<fs::path> path_part_beneath(const fs::path& path, const fs::path& base) {
  auto at = path.begin();
  for (const auto& part : base) {
    // A trailing slash yields an empty part, which must not count as a difference.
    if (part.empty()) continue;
    while (at != path.end() && at->empty()) ++at;
    if (at == path.end() || *at != part) return std::nullopt;
    ++at;
  }
  fs::path rest;
  for (; at != path.end(); ++at)
    if (!at->empty()) rest /= *at;
  return rest.empty() ? fs::path(".") : rest;
}

// Needs a scope with a confinement, as it is dereferenced at once; callers handle the unconfined
// case themselves.
std::expected<Fd, FileReadError> open_confined(const fs::path& path, int flags,
                                               const OpenScope& scope, bool write) {
  const PathConfinement& confinement = *scope.confinement;
  auto outside = [&] {
    return FileReadError{FileReadError::Kind::Outside,
                         confinement.refusal(scope.shown, path, write), 0, EXDEV};
  };
  if (auto rest = path_part_beneath(path, confinement.working_directory);
      rest && confinement.folder) {
    Fd fd(open_beneath(confinement.folder->get(), *rest, flags));
    if (fd.get() >= 0) return fd;
    // EXDEV is how the kernel reports a step out of the folder, so it becomes a refusal for the
    // user, while other errors keep their own text.
    if (errno == EXDEV) return std::unexpected(outside());
    return std::unexpected(io_error(errno));
  }
  // Elsewhere only a mapped skill's files are read: opened by name, then
  // judged where the descriptor really is.
  if (write || confinement.readable.empty()) return std::unexpected(outside());
  Fd fd(::open(path.c_str(), flags | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(io_error(errno));
  // Names and links on the way do not matter here: the descriptor's real path is judged, and a
  // refused descriptor closes when it goes out of scope.
  if (auto refused = judge(fd.get(), scope, write))
    return std::unexpected(
        FileReadError{FileReadError::Kind::Outside, std::move(*refused), 0, EXDEV});
  return fd;
}

std::string linked_file_refusal(const OpenScope& scope, std::uint64_t links) {
  return fmt::format(
      "File '{}' has {} hard links: writing it would change it under its other names too, which "
      "may lie outside working directory '{}', so it is written only when the user allows it",
      scope.shown, links, scope.confinement->working_directory.string());
}

fs::path resolve_tool_path(std::string_view cwd, std::string_view path) {
  fs::path given{std::string(path)};
  if (given.is_absolute()) return given;
  // Only joined, not normalised: cwd /w with a/../b gives /w/a/../b.
  return fs::path(std::string(cwd)) / given;
}

std::expected<fs::path, std::string> tool_open_path(const fs::path& resolved) {
  auto reached = tarsk::base::follow_path_links(resolved);
  if (!reached) return std::unexpected(reached.error().message());
  return std::move(*reached);
}

OpenScope open_scope(const ToolContext& context, std::string_view shown) {
  // The scope holds a bare pointer to the confinement, so the context must outlive it.
  return OpenScope{context.confinement.get(), shown};
}

std::expected<OpenedFile, FileReadError> open_regular_file(const fs::path& path, OpenScope scope) {
  constexpr int kRead = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  // O_NOFOLLOW makes a link as the last part fail with ELOOP, so links have to be followed before
  // the path gets here.
  if (scope.confinement == nullptr) {
    // Non-blocking, so that opening a FIFO without a writer does not hang.
    Fd fd(::open(path.c_str(), kRead | O_NOFOLLOW));
    if (fd.get() < 0) return std::unexpected(io_error(errno));
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return std::unexpected(io_error(errno));
    if (!S_ISREG(info.st_mode))
      return std::unexpected(FileReadError{FileReadError::Kind::NotRegular, "not a regular file"});
    return OpenedFile{std::move(fd), static_cast<std::uint64_t>(info.st_size)};
  }
  // An O_PATH descriptor only refers to the file without opening it for data, so a device or FIFO
  // can be recognised and turned away before it is really opened.
  auto reference = open_confined(path, O_PATH | O_NOFOLLOW, scope, false);
  if (!reference) return std::unexpected(std::move(reference.error()));
  struct stat info {};
  if (::fstat(reference->get(), &info) != 0) return std::unexpected(io_error(errno));
  // O_PATH together with O_NOFOLLOW opens the link itself instead of failing, so the ELOOP of the
  // unconfined case is produced by hand.
  if (S_ISLNK(info.st_mode)) return std::unexpected(io_error(ELOOP));
  if (!S_ISREG(info.st_mode))
    return std::unexpected(FileReadError{FileReadError::Kind::NotRegular, "not a regular file"});
  // The same file, now for its bytes.
  const std::string same = "/proc/self/fd/" + std::to_string(reference->get());
  // Goes through the held reference and not the path, so a rename in between cannot bring in
  // another file. O_NOFOLLOW is left out because this /proc entry is itself a link.
  Fd fd(::open(same.c_str(), kRead));
  if (fd.get() < 0) return std::unexpected(io_error(errno));
  return OpenedFile{std::move(fd), static_cast<std::uint64_t>(info.st_size)};
}

std::expected<std::string, FileReadError> read_regular_file(
    const fs::path& path, OpenScope scope, std::optional<std::uint64_t> max_bytes) {
  auto opened = open_regular_file(path, scope);
  if (!opened) return std::unexpected(std::move(opened.error()));
  // Checked before any byte is read; a file of exactly max_bytes still passes, and the error
  // carries the real size for the message.
  if (max_bytes && opened->size > *max_bytes)
    return std::unexpected(
        FileReadError{FileReadError::Kind::TooLarge, "file too large", opened->size});
  return read_all(opened->fd.get(), opened->size);
}

std::expected<std::string, FileReadError> read_regular_text(
    const fs::path& path, OpenScope scope, std::optional<std::uint64_t> max_bytes) {
  auto bytes = read_regular_file(path, scope, max_bytes);
  if (!bytes) return bytes;
  // Text that is not valid UTF-8 is reported as an Io error with the validator's message and is
  // not repaired.
  if (auto valid = tarsk::base::unicode::validate_utf8(*bytes); !valid)
    return std::unexpected(FileReadError{FileReadError::Kind::Io, valid.error().message(), 0});
  return bytes;
}

namespace {

// The fingerprint of the first `limit` bytes of an open file, in blocks.
std::expected<std::uint64_t, FileReadError> hash_prefix(int fd, std::uint64_t limit) {
  tarsk::base::SipHash13 hasher;
  // Blocks of 1 MiB keep memory use flat whatever the file's size; a limit of 2.5 MiB takes at
  // least three reads, the last asking for only what is left.
  std::vector<char> block(1 << 20);
  for (std::uint64_t left = limit; left > 0;) {
    const ssize_t got = ::read(fd, block.data(), std::min<std::uint64_t>(block.size(), left));
    // A file shorter than the limit is hashed up to its end and is not an error.
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error(errno));
    }
    hasher.update(std::string_view(block.data(), static_cast<std::size_t>(got)));
    left -= static_cast<std::uint64_t>(got);
  }
  // The terminator must be the one content_fingerprint uses, or a file and its own text would no
  // longer compare equal.
  return hasher.finish(kFingerprintTerminator);
}

}  // namespace

std::expected<std::string, FileReadError> file_fingerprint(const fs::path& path, OpenScope scope) {
  auto opened = open_regular_file(path, scope);
  if (!opened) return std::unexpected(std::move(opened.error()));
  auto hash = hash_prefix(opened->fd.get(), opened->size);
  if (!hash) return std::unexpected(std::move(hash.error()));
  return fingerprint_text(*hash);
}

// Records how much was read, the whole size and the hash of the part read: 100, 5000 and 255 give
// prefix:100:5000:ff.
std::string prefix_fingerprint(std::uint64_t read, std::uint64_t size, std::uint64_t hash) {
  return fmt::format("prefix:{}:{}:{}", read, size, fingerprint_text(hash));
}

// The outer optional is empty when the record is not a prefix fingerprint at all, so the caller
// has to compare it another way. Otherwise the inner value says whether the file still matches, or
// why it could not be read.
std::optional<std::expected<bool, FileReadError>> matches_prefix_fingerprint(
    std::string_view recorded, const fs::path& path, OpenScope scope) {
  if (!recorded.starts_with("prefix:")) return std::nullopt;
  std::uint64_t read = 0;
  std::uint64_t size = 0;
  // Skips the seven characters of the prefix tag. For prefix:100:5000:ff, the two number calls
  // take 100 and 5000 with their colons and leave at on ff.
  const char* at = recorded.data() + 7;
  const char* end = recorded.data() + recorded.size();
  auto number = [&](std::uint64_t& out) {
    const auto [next, error] = std::from_chars(at, end, out);
    if (error != std::errc() || next == end || *next != ':') return false;
    at = next + 1;
    return true;
  };
  // A malformed or overflowing number counts as no match, not as an error.
  if (!number(read) || !number(size)) return std::expected<bool, FileReadError>(false);
  auto opened = open_regular_file(path, scope);
  if (!opened) return std::expected<bool, FileReadError>(std::unexpected(opened.error()));
  // A changed size settles the answer without hashing anything.
  if (opened->size != size) return std::expected<bool, FileReadError>(false);
  auto hash = hash_prefix(opened->fd.get(), read);
  if (!hash) return std::expected<bool, FileReadError>(std::unexpected(hash.error()));
  return std::expected<bool, FileReadError>(fingerprint_text(*hash) == std::string_view(at, end));
}

std::expected<void, std::string> write_file_in_place(const fs::path& path, std::string_view bytes,
                                                     OpenScope scope, bool create_folders) {
  // Non-blocking, so that a FIFO without a reader is refused, not waited on.
  // Not truncated on opening: only once the file is known to be a regular
  // file with no other names (unless the user allowed it) is it emptied.
  constexpr int kWrite = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK;
  std::optional<Fd> opened;
  if (scope.confinement == nullptr) {
    if (create_folders && path.has_parent_path()) {
      std::error_code error;
      fs::create_directories(path.parent_path(), error);
      if (error) return std::unexpected(error.message());
    }
    opened.emplace(::open(path.c_str(), kWrite, 0666));
  } else {
    const fs::path name = path.filename();
    // Such a path names a folder and not a file in one, so it is refused before any folder is
    // made.
    if (name.empty() || name == "." || name == "..") return std::unexpected(errno_text(EISDIR));
    auto folder = open_folder_for_write(path.parent_path(), scope, create_folders);
    if (!folder) return std::unexpected(std::move(folder.error()));
    // Opened relative to the held folder, so renaming a parent folder meanwhile cannot send the
    // write elsewhere; O_NOFOLLOW in kWrite does the same for a link as the last part.
    opened.emplace(::openat(folder->get(), name.c_str(), kWrite, 0666));
  }
  Fd& fd = *opened;
  if (fd.get() < 0) return std::unexpected(errno_text(errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(errno_text(errno));
  if (!S_ISREG(info.st_mode)) return std::unexpected(std::string("not a regular file"));
  // The link count comes from the open descriptor, and the test applies only to confined calls
  // whose confinement does not allow linked writes.
  if (scope.confinement != nullptr && info.st_nlink > 1 && !scope.confinement->linked_write_allowed)
    return std::unexpected(linked_file_refusal(scope, info.st_nlink));
  if (::ftruncate(fd.get(), 0) != 0) return std::unexpected(errno_text(errno));
  if (auto written = tarsk::base::write_all(fd.get(), bytes); !written)
    return std::unexpected(errno_text(written.error().value()));
  return {};
}

std::string shown_file_name(std::string_view name) {
  namespace unicode = tarsk::base::unicode;
  auto control = [](unsigned char c) { return c < 0x20 || c == 0x7f; };
  // A name starting with a quote is quoted too, so a leading quote in the result always means the
  // escaped form.
  bool plain = !name.starts_with('"') && unicode::validate_utf8(name).has_value();
  for (std::size_t i = 0; plain && i < name.size(); ++i)
    plain = !control(static_cast<unsigned char>(name[i]));
  if (plain) return std::string(name);
  std::string out = "\"";
  for (std::size_t at = 0; at < name.size();) {
    const auto decoded = unicode::decode_utf8(name, at);
    const unsigned char c = static_cast<unsigned char>(name[at]);
    // Handles one byte at a time, so decoding resumes right after a bad byte: FF becomes \xFF, and
    // valid text after it is kept.
    if (!decoded.valid() || (decoded.length == 1 && control(c))) {
      switch (c) {
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += fmt::format("\\x{:02X}", c);
      }
      at += 1;
      continue;
    }
    // Inside the quotes these two must be escaped, or they would read as the closing quote or the
    // start of an escape.
    if (c == '"' || c == '\\') out += '\\';
    out.append(name.substr(at, decoded.length));
    at += decoded.length;
  }
  out += '"';
  return out;
}

std::string too_large_to_read_image(std::string_view shown, std::uint64_t size) {
  return fmt::format(
      "Image file is too large to read: {} is {} bytes; images of up to {} bytes (20 MiB) can be "
      "read",
      shown, size, kMaxReadImageBytes);
}

std::string too_large_to_edit(std::string_view shown, std::uint64_t size) {
  return fmt::format(
      "File is too large to edit: {} is {} bytes; files of up to {} bytes (64 MiB) "
      "can be edited",
      shown, size, kMaxEditFileBytes);
}

std::string content_fingerprint(std::string_view text) {
  return fingerprint_text(tarsk::base::siphash13(text, kFingerprintTerminator));
}

// Lowercase hex without leading zeros: 255 gives ff and 0 gives 0. Fingerprints are compared as
// text, so a change of format would make recorded ones stop matching.
std::string fingerprint_text(std::uint64_t hash) { return fmt::format("{:x}", hash); }

}  // namespace cadrel
