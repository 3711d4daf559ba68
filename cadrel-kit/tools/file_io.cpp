#include "cadrel-kit/tools/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdint>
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

FileReadError io_error(int error) { return {FileReadError::Kind::Io, errno_text(error), 0}; }

// The real path of what a descriptor refers to, as the kernel keeps it.
std::expected<fs::path, int> descriptor_path(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string target(256, '\0');
  for (;;) {
    const ssize_t got = ::readlink(link.c_str(), target.data(), target.size());
    if (got < 0) return std::unexpected(errno);
    if (static_cast<std::size_t>(got) < target.size()) {
      target.resize(static_cast<std::size_t>(got));
      return fs::path(std::move(target));
    }
    target.resize(target.size() * 2);
  }
}

// Nothing when the descriptor lies where the scope lets the access go, else
// the refusal (or the error of reading its path: a confined call that
// cannot tell where its file is does not use it).
std::optional<std::string> judge(int fd, const OpenScope& scope, bool write) {
  return refused_descriptor(fd, scope, write);
}

}  // namespace

std::optional<std::string> refused_descriptor(int fd, const OpenScope& scope, bool write) {
  if (scope.confinement == nullptr) return std::nullopt;
  auto real = descriptor_path(fd);
  if (!real)
    return "Cannot tell where '" + std::string(scope.shown) +
           "' leads: " + errno_text(real.error());
  if (scope.confinement->allows(*real, write)) return std::nullopt;
  return scope.confinement->refusal(scope.shown, *real, write);
}

namespace {

std::expected<std::string, FileReadError> read_all(int fd, std::uint64_t size_hint) {
  // Read straight into the text (never filled with zeros first, and on
  // huge pages when it is large: each fresh page costs a fault), growing it
  // when the file grew meanwhile.
  std::string bytes;
  int failure = 0;
  for (bool ended = false; !ended && failure == 0;) {
    const std::size_t filled = bytes.size();
    const std::size_t room = filled == 0 ? static_cast<std::size_t>(size_hint) + 1 : filled * 2;
    bytes.resize_and_overwrite(room, [&](char* data, std::size_t size) {
      if (filled == 0) tarsk::base::advise_huge_pages(data, size);
      std::size_t at = filled;
      while (at < size) {
        const ssize_t got = ::read(fd, data + at, size - at);
        if (got == 0) {
          ended = true;
          break;
        }
        if (got < 0) {
          if (errno == EINTR) continue;
          failure = errno;
          break;
        }
        at += static_cast<std::size_t>(got);
      }
      return at;
    });
  }
  if (failure != 0) return std::unexpected(io_error(failure));
  return bytes;
}

// A folder opened as a bare reference, judged for writing; with `create`,
// missing folders are made one at a time beneath the nearest existing one
// once that one has been judged, each opened without following a link.
std::expected<Fd, std::string> open_folder_for_write(const fs::path& folder, const OpenScope& scope,
                                                     bool create) {
  Fd fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) {
    if (auto refused = judge(fd.get(), scope, true)) return std::unexpected(std::move(*refused));
    return fd;
  }
  const int error = errno;
  const fs::path parent = folder.parent_path();
  if (!create || error != ENOENT || parent == folder || folder.filename().empty())
    return std::unexpected(errno_text(error));
  auto above = open_folder_for_write(parent, scope, true);
  if (!above) return above;
  const std::string name = folder.filename().string();
  if (::mkdirat(above->get(), name.c_str(), 0777) != 0 && errno != EEXIST)
    return std::unexpected(errno_text(errno));
  Fd made(::openat(above->get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (made.get() < 0) return std::unexpected(errno_text(errno));
  return made;
}

}  // namespace

fs::path resolve_tool_path(std::string_view cwd, std::string_view path) {
  fs::path given{std::string(path)};
  if (given.is_absolute()) return given;
  return fs::path(std::string(cwd)) / given;
}

std::expected<fs::path, std::string> tool_open_path(const fs::path& resolved) {
  auto reached = tarsk::base::follow_path_links(resolved);
  if (!reached) return std::unexpected(reached.error().message());
  return std::move(*reached);
}

OpenScope open_scope(const ToolContext& context, std::string_view shown) {
  return OpenScope{context.confinement.get(), shown};
}

std::expected<OpenedFile, FileReadError> open_regular_file(const fs::path& path, OpenScope scope) {
  constexpr int kRead = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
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
  Fd reference(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (reference.get() < 0) return std::unexpected(io_error(errno));
  struct stat info {};
  if (::fstat(reference.get(), &info) != 0) return std::unexpected(io_error(errno));
  if (S_ISLNK(info.st_mode)) return std::unexpected(io_error(ELOOP));
  if (!S_ISREG(info.st_mode))
    return std::unexpected(FileReadError{FileReadError::Kind::NotRegular, "not a regular file"});
  if (auto refused = judge(reference.get(), scope, false))
    return std::unexpected(FileReadError{FileReadError::Kind::Outside, std::move(*refused)});
  // The same file, now for its bytes.
  const std::string same = "/proc/self/fd/" + std::to_string(reference.get());
  Fd fd(::open(same.c_str(), kRead));
  if (fd.get() < 0) return std::unexpected(io_error(errno));
  return OpenedFile{std::move(fd), static_cast<std::uint64_t>(info.st_size)};
}

std::expected<std::string, FileReadError> read_regular_file(
    const fs::path& path, OpenScope scope, std::optional<std::uint64_t> max_bytes) {
  auto opened = open_regular_file(path, scope);
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (max_bytes && opened->size > *max_bytes)
    return std::unexpected(
        FileReadError{FileReadError::Kind::TooLarge, "file too large", opened->size});
  return read_all(opened->fd.get(), opened->size);
}

std::expected<std::string, FileReadError> read_regular_text(
    const fs::path& path, OpenScope scope, std::optional<std::uint64_t> max_bytes) {
  auto bytes = read_regular_file(path, scope, max_bytes);
  if (!bytes) return bytes;
  if (auto valid = tarsk::base::unicode::validate_utf8(*bytes); !valid)
    return std::unexpected(FileReadError{FileReadError::Kind::Io, valid.error().message(), 0});
  return bytes;
}

std::expected<std::string, FileReadError> file_fingerprint(const fs::path& path, OpenScope scope) {
  auto opened = open_regular_file(path, scope);
  if (!opened) return std::unexpected(std::move(opened.error()));
  tarsk::base::SipHash13 hasher;
  std::vector<char> block(1 << 20);
  for (;;) {
    const ssize_t got = ::read(opened->fd.get(), block.data(), block.size());
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error(errno));
    }
    hasher.update(std::string_view(block.data(), static_cast<std::size_t>(got)));
  }
  return fingerprint_text(hasher.finish(kFingerprintTerminator));
}

std::expected<void, std::string> write_file_in_place(const fs::path& path, std::string_view bytes,
                                                     OpenScope scope, bool create_folders) {
  // Non-blocking, so that a FIFO without a reader is refused, not waited on.
  constexpr int kWrite =
      O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK;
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
    if (name.empty() || name == "." || name == "..") return std::unexpected(errno_text(EISDIR));
    auto folder = open_folder_for_write(path.parent_path(), scope, create_folders);
    if (!folder) return std::unexpected(std::move(folder.error()));
    opened.emplace(::openat(folder->get(), name.c_str(), kWrite, 0666));
  }
  Fd& fd = *opened;
  if (fd.get() < 0) return std::unexpected(errno_text(errno));
  if (auto written = tarsk::base::write_all(fd.get(), bytes); !written)
    return std::unexpected(errno_text(written.error().value()));
  return {};
}

std::string shown_file_name(std::string_view name) {
  namespace unicode = tarsk::base::unicode;
  auto control = [](unsigned char c) { return c < 0x20 || c == 0x7f; };
  bool plain = !name.starts_with('"') && unicode::validate_utf8(name).has_value();
  for (std::size_t i = 0; plain && i < name.size(); ++i)
    plain = !control(static_cast<unsigned char>(name[i]));
  if (plain) return std::string(name);
  std::string out = "\"";
  for (std::size_t at = 0; at < name.size();) {
    const auto decoded = unicode::decode_utf8(name, at);
    const unsigned char c = static_cast<unsigned char>(name[at]);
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
    if (c == '"' || c == '\\') out += '\\';
    out.append(name.substr(at, decoded.length));
    at += decoded.length;
  }
  out += '"';
  return out;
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

std::string fingerprint_text(std::uint64_t hash) { return fmt::format("{:x}", hash); }

}  // namespace cadrel
