/*
 * Turns the relative path of a stored file into a path under the documents root, and reads or
 * deletes the file there. Both operations go through resolve_stored_file_path first, which checks
 * the text of the path and then, for a file that exists, where it really lies once symbolic links
 * are followed. They differ on a missing file: reading reports NotFound, deleting succeeds. The
 * last function is a separate check of the text alone and never touches the disk.
 */
#include "core/stored_file_paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "base/result.hpp"

namespace tarsk::core {
namespace {

namespace fs = std::filesystem;

// A backslash separates components here although Linux allows it in file names, so "images\a.png"
// and "images/a.png" resolve to the same file.
bool is_separator(char c) { return c == '/' || c == '\\'; }
bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Absolute in the sense of the desktop platform the paths come from: a
// drive letter followed by a root ("C:\", "C:/"), or two leading separators
// (UNC, device and verbatim prefixes). A single leading separator is not
// absolute there; the component rule refuses it.
bool is_absolute_stored_path(std::string_view path) {
  if (path.size() >= 3 && is_ascii_letter(path[0]) && path[1] == ':' && is_separator(path[2])) {
    return true;
  }
  return path.size() >= 2 && is_separator(path[0]) && is_separator(path[1]);
}

// The normal components of the path, or none when it has any other kind
// (a root, a drive prefix, a leading ".", "..").
std::optional<std::vector<std::string_view>> normal_components(std::string_view path) {
  std::vector<std::string_view> parts;
  if (!path.empty() && is_separator(path.front())) return std::nullopt;
  // Catches "C:a.png", which has a drive but no root and so does not count as absolute above.
  if (path.size() >= 2 && is_ascii_letter(path[0]) && path[1] == ':') return std::nullopt;
  std::size_t pos = 0;
  bool first = true;
  // Empty parts are dropped, and so is a "." after the first component: "images//./a.png" gives
  // images and a.png, while "./images/a.png" gives none. An empty path gives an empty list, which
  // the caller refuses by its size. The parts are views into `path` and must not outlive its text.
  while (pos <= path.size()) {
    std::size_t end = pos;
    while (end < path.size() && !is_separator(path[end])) ++end;
    std::string_view part = path.substr(pos, end - pos);
    if (part == "..") return std::nullopt;
    if (part == ".") {
      if (first) return std::nullopt;
    } else if (!part.empty()) {
      parts.push_back(part);
    }
    if (!part.empty()) first = false;
    pos = end + 1;
  }
  return parts;
}

// True when every component of `root` starts `file`.
bool starts_with_components(const fs::path& file, const fs::path& root) {
  // Whole components are compared, so /data/root2/x does not start with /data/root although its
  // text does.
  auto f = file.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++f) {
    if (r->empty()) continue;  // the empty last element of "a/b/"
    if (f == file.end() || *f != *r) return false;
  }
  return true;
}

bool stored_file_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

}  // namespace

Result<fs::path> resolve_stored_file_path(const fs::path& documents_root,
                                          std::string_view relative_path) {
  if (is_absolute_stored_path(relative_path)) {
    return std::unexpected(CoreError::validation("Stored file path must be relative"));
  }
  auto parts = normal_components(relative_path);
  if (!parts || parts->size() != 2 || ((*parts)[0] != "images" && (*parts)[0] != "files")) {
    return std::unexpected(
        CoreError::validation("Stored file path must be a direct child of images/ or files/"));
  }
  const fs::path joined = documents_root / fs::path((*parts)[0]) / fs::path((*parts)[1]);
  // A file that does not exist yet is a valid answer, and canonical would fail on it, so it
  // returns before the link check.
  if (!stored_file_exists(joined)) return joined;

  std::error_code ec;
  // The root is made canonical too, because it may itself be reached through a link. If /docs
  // links to /mnt/docs, the file resolves to /mnt/docs/images/a.png, which would not start with
  // /docs.
  const fs::path canonical_root = fs::canonical(documents_root, ec);
  if (ec) return std::unexpected(CoreError(ec));
  const fs::path canonical_file = fs::canonical(joined, ec);
  if (ec) return std::unexpected(CoreError(ec));
  if (!starts_with_components(canonical_file, canonical_root)) {
    return std::unexpected(CoreError::validation("Stored file path escapes the documents root"));
  }
  // Returns the path as joined, not the canonical one, so deleting a link removes the link and not
  // its target.
  return joined;
}

Result<std::string> read_stored_file_bytes(const fs::path& documents_root,
                                           std::string_view relative_path) {
  const fs::path file = TRY(resolve_stored_file_path(documents_root, relative_path));
  if (!stored_file_exists(file)) {
    return std::unexpected(CoreError::not_found("File not found: " + std::string(relative_path)));
  }
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(CoreError(std::error_code(errno, std::generic_category())));
  std::string bytes;
  // The size only saves reallocations. The loop below reads until the end of the file, so a failed
  // fstat or a changed size does not alter the result.
  if (struct stat info{}; ::fstat(fd, &info) == 0 && info.st_size > 0) {
    bytes.reserve(static_cast<std::size_t>(info.st_size));
  }
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno.
      const std::error_code error(errno, std::generic_category());
      ::close(fd);
      return std::unexpected(CoreError(error));
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

Result<void> delete_stored_file_bytes(const fs::path& documents_root,
                                      std::string_view relative_path) {
  const fs::path file = TRY(resolve_stored_file_path(documents_root, relative_path));
  if (!stored_file_exists(file)) return {};
  std::error_code ec;
  fs::remove(file, ec);
  // A file that disappears between the check and the removal counts as deleted.
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(CoreError(ec));
  return {};
}

// Returns the reason for refusing the path, or none when it passes. The search for ".." is
// textual, so a name such as "a..b.txt" is refused as well, whereas normal_components refuses only
// a whole ".." component.
std::optional<std::string> reject_parent_components(std::string_view path) {
  if (path.empty()) return "path must not be empty";
  if (is_separator(path.front())) return "path must not be absolute";
  if (path.find("..") != std::string_view::npos) return "path must not contain '..' traversal";
  return std::nullopt;
}

}  // namespace tarsk::core
