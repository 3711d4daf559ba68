#include "cadrel-kit/tools/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

#include "base/huge_pages.hpp"
#include "base/path_resolution.hpp"
#include "base/siphash.hpp"
#include "base/unicode.hpp"
#include "base/unique_fd.hpp"
#include "base/write_all.hpp"

namespace cadrel {

namespace {

std::string errno_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

using Fd = tarsk::base::UniqueFd;

}  // namespace

std::filesystem::path resolve_tool_path(std::string_view cwd, std::string_view path) {
  std::filesystem::path given{std::string(path)};
  if (given.is_absolute()) return given;
  return std::filesystem::path(std::string(cwd)) / given;
}

std::expected<std::filesystem::path, std::string> tool_open_path(
    const std::filesystem::path& resolved) {
  auto reached = tarsk::base::follow_path_links(resolved);
  if (!reached) return std::unexpected(reached.error().message());
  return std::move(*reached);
}

std::expected<std::string, FileReadError> read_regular_file(const std::filesystem::path& path) {
  // Non-blocking, so that opening a FIFO without a writer does not hang.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
  if (fd.get() < 0)
    return std::unexpected(FileReadError{FileReadError::Kind::Io, errno_text(errno)});
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0)
    return std::unexpected(FileReadError{FileReadError::Kind::Io, errno_text(errno)});
  if (!S_ISREG(info.st_mode)) {
    return std::unexpected(FileReadError{FileReadError::Kind::NotRegular, "not a regular file"});
  }
  // Read straight into the text (never filled with zeros first, and on
  // huge pages when it is large: each fresh page costs a fault), growing it
  // when the file grew meanwhile.
  std::string bytes;
  int failure = 0;
  for (bool ended = false; !ended && failure == 0;) {
    const std::size_t filled = bytes.size();
    const std::size_t room = filled == 0 ? static_cast<std::size_t>(info.st_size) + 1 : filled * 2;
    bytes.resize_and_overwrite(room, [&](char* data, std::size_t size) {
      if (filled == 0) tarsk::base::advise_huge_pages(data, size);
      std::size_t at = filled;
      while (at < size) {
        const ssize_t got = ::read(fd.get(), data + at, size - at);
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
  if (failure != 0)
    return std::unexpected(FileReadError{FileReadError::Kind::Io, errno_text(failure)});
  return bytes;
}

std::expected<std::string, FileReadError> read_regular_text(const std::filesystem::path& path) {
  auto bytes = read_regular_file(path);
  if (!bytes) return bytes;
  if (auto valid = tarsk::base::unicode::validate_utf8(*bytes); !valid)
    return std::unexpected(FileReadError{FileReadError::Kind::Io, valid.error().message()});
  return bytes;
}

std::expected<void, std::string> write_file_in_place(const std::filesystem::path& path,
                                                     std::string_view bytes) {
  Fd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0666));
  if (fd.get() < 0) return std::unexpected(errno_text(errno));
  if (auto written = tarsk::base::write_all(fd.get(), bytes); !written)
    return std::unexpected(errno_text(written.error().value()));
  return {};
}

std::string content_fingerprint(std::string_view text) {
  return fmt::format("{:x}", tarsk::base::siphash13(text, 0xff));
}

}  // namespace cadrel
