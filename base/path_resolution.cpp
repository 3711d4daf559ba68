/*
 * Resolves symbolic links one path component at a time, accepting paths whose tail does not exist,
 * and compares paths by component. The walk keeps a queue of parts still to visit and the
 * link-free path reached so far. A link's target is fed back into that queue, so links inside
 * targets are followed too.
 */
#include "base/path_resolution.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <string>

namespace tarsk::base {
namespace {

namespace fs = std::filesystem;

// Bounds the links followed in one call, so a link to itself ends in ELOOP.
constexpr int kMaxLinks = 40;

std::unexpected<std::error_code> errno_error(int error) {
  return std::unexpected(std::error_code(error, std::generic_category()));
}

// The target of the link at `path`, as stored.
std::expected<std::string, std::error_code> link_target(const fs::path& path, off_t size_hint) {
  // One spare byte tells a complete target from a cut one, since readlink truncates silently: a
  // 5-byte target in 6 bytes returns 5.
  std::string buffer(static_cast<std::size_t>(size_hint > 0 ? size_hint : 255) + 1, '\0');
  for (;;) {
    const ssize_t got = ::readlink(path.c_str(), buffer.data(), buffer.size());
    if (got < 0) return errno_error(errno);
    if (static_cast<std::size_t>(got) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(got));
      return buffer;
    }
    buffer.resize(buffer.size() * 2);  // the link grew meanwhile
  }
}

}  // namespace

std::expected<fs::path, std::error_code> follow_path_links(const fs::path& path) {
  fs::path absolute = path;
  if (!absolute.is_absolute()) {
    std::error_code error;
    absolute = fs::current_path(error) / path;
    if (error) return std::unexpected(error);
  }
  std::deque<fs::path> pending(absolute.begin(), absolute.end());
  fs::path reached = absolute.root_path();
  bool missing = false;
  int links = 0;
  while (!pending.empty()) {
    const fs::path part = std::move(pending.front());
    pending.pop_front();
    if (part.empty() || part == "." || part == part.root_path()) continue;
    if (part == "..") {
      // Links in `reached` are already resolved, so this is the real parent directory; the root
      // stays the root.
      reached = reached.parent_path();
      continue;
    }
    fs::path next = reached / part;
    if (missing) {
      reached = std::move(next);
      continue;
    }
    struct stat info {};
    if (::lstat(next.c_str(), &info) != 0) {
      if (errno != ENOENT && errno != ENOTDIR) return errno_error(errno);
      // From here on, names are appended without asking the system.
      missing = true;
      reached = std::move(next);
      continue;
    }
    if (!S_ISLNK(info.st_mode)) {
      reached = std::move(next);
      continue;
    }
    if (++links > kMaxLinks) return errno_error(ELOOP);
    auto target = link_target(next, info.st_size);
    if (!target) return std::unexpected(target.error());
    const fs::path followed(*target);
    if (followed.is_absolute()) reached = followed.root_path();
    std::deque<fs::path> parts(followed.begin(), followed.end());
    // With `l` -> `../b`, `/a/l/x` queues `..`, `b`, `x` from `/a` and ends at `/b/x`.
    pending.insert(pending.begin(), parts.begin(), parts.end());
  }
  return reached;
}

// Compares names only: `/a/bc` is outside `/a/b`, and a path is within itself.
bool path_is_within(const fs::path& path, const fs::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (b->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *b) return false;
  }
  return true;
}

}  // namespace tarsk::base
