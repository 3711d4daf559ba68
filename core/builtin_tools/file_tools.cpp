#include "core/builtin_tools/file_tools.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "base/path_resolution.hpp"
#include "base/unicode.hpp"
#include "core/storage_paths.hpp"

namespace tarsk::core::builtin_tools {
namespace {

std::string os_error(int error) {
  return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

// Bytes of a file name as UTF-8, each malformed byte as U+FFFD.
std::string name_text(std::string_view bytes) {
  if (base::unicode::validate_utf8(bytes)) return std::string(bytes);
  std::string out;
  for (std::size_t pos = 0; pos < bytes.size();) {
    auto decoded = base::unicode::decode_utf8(bytes, pos);
    base::unicode::append_utf8(out, decoded.code_point);
    pos += decoded.length;
  }
  return out;
}

std::string join_path(const std::string& folder, std::string_view name) {
  std::string path = folder;
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path += name;
  return path;
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

// A folder listing; `follow` false refuses a link in place of the folder.
std::expected<Dir, int> open_folder(const std::string& path, bool follow) {
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) return std::unexpected(errno);
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    int error = errno;
    ::close(fd);
    return std::unexpected(error);
  }
  return Dir(dir);
}

struct Entry {
  std::string name;  // raw bytes
  bool is_dir = false;
};

// The next entry other than "." and ".."; none at the end or when reading
// fails (both end the listing).
std::optional<Entry> next_entry(DIR* dir) {
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (!entry) return std::nullopt;
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = ::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
               S_ISDIR(st.st_mode);
    }
    return Entry{std::string(name), is_dir};
  }
}

McpToolOutput error_output(std::string text) { return {std::move(text), true}; }

// Whether `path` (absolute, or relative to the working directory) leads into
// the program's data folder, links followed on both sides.
bool inside_app_data(const std::string& path) {
  const auto home = tarsk_home_dir();
  if (!home) return false;
  const auto home_reached = base::follow_path_links(*home);
  const auto reached = base::follow_path_links(path);
  return reached && base::path_is_within(*reached, home_reached ? *home_reached : *home);
}

}  // namespace

std::string format_file_size(std::uint64_t bytes) {
  static constexpr const char* kUnits[] = {"B", "KB", "MB", "GB"};
  double value = static_cast<double>(bytes);
  const char* unit = "TB";
  for (const char* candidate : kUnits) {
    if (value < 1024.0) {
      unit = candidate;
      break;
    }
    value *= 1.0 / 1024.0;
  }
  // printf rounds the exact binary value, ties to even.
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.1f %s", value, unit);
  return buffer;
}

McpToolOutput read_file(const Json& arguments) {
  auto path = text_argument(arguments, "path");
  if (!path) return error_output("Error: path parameter is required");
  auto failed = [&](const std::string& error) {
    return error_output("Error reading file '" + *path + "': " + error);
  };
  if (inside_app_data(*path)) return failed(std::string(kAppDataRefusal));

  // Opened without waiting for a writer, then refused unless it is a
  // regular file, so a FIFO or a device cannot hold the call.
  int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return failed(os_error(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return failed(os_error(errno));
  if (S_ISDIR(st.st_mode)) return failed(os_error(EISDIR));
  if (!S_ISREG(st.st_mode)) return failed("not a regular file");

  std::string text;
  char chunk[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(os_error(errno));
    }
    if (n == 0) break;
    if (text.size() + static_cast<std::size_t>(n) > kReadFileMaxBytes)
      return failed("file is larger than " + std::to_string(kReadFileMaxBytes) + " bytes");
    text.append(chunk, static_cast<std::size_t>(n));
  }
  if (!base::unicode::validate_utf8(text)) return failed("stream did not contain valid UTF-8");
  return {truncate_fetched_text(text, kReadFileOutputBytes), false};
}

McpToolOutput list_directory(const Json& arguments) {
  const std::string path = text_argument(arguments, "path").value_or(".");
  if (inside_app_data(path))
    return error_output("Error listing directory '" + path + "': " + std::string(kAppDataRefusal));
  auto dir = open_folder(path, /*follow=*/true);
  if (!dir) return error_output("Error listing directory '" + path + "': " + os_error(dir.error()));

  std::vector<std::string> lines;
  while (auto entry = next_entry(dir->get())) {
    const std::string name = name_text(entry->name);
    if (entry->is_dir) {
      lines.push_back("\xF0\x9F\x93\x81 " + name + "/");
      continue;
    }
    struct stat st {};
    std::uint64_t size = 0;
    if (::fstatat(::dirfd(dir->get()), entry->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
      size = static_cast<std::uint64_t>(st.st_size);
    lines.push_back("\xF0\x9F\x93\x84 " + name + " (" + format_file_size(size) + ")");
  }
  if (lines.empty()) return {"Directory '" + path + "' is empty", false};
  std::sort(lines.begin(), lines.end());  // bytes: the folder sign sorts first
  std::string text = "Contents of '" + path + "':\n";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text.push_back('\n');
    text += lines[i];
  }
  return {std::move(text), false};
}

McpToolOutput search_files(const Json& arguments) {
  const std::string path = text_argument(arguments, "path").value_or(".");
  const std::string pattern = text_argument(arguments, "pattern").value_or("*");
  const std::uint64_t max_results = integer_argument(arguments, "max_results").value_or(50);
  const std::string wanted = base::unicode::unicode_lower(pattern);
  // Only the start needs the check: the walk enters no dot folder (the data
  // folder is ".tarsk") and follows no link below the start.
  if (inside_app_data(path)) {
    return error_output("Error searching files in '" + path + "': " + std::string(kAppDataRefusal));
  }

  std::vector<std::string> found;
  std::vector<std::string> stack{path};
  bool start = true;
  while (!stack.empty() && found.size() < max_results) {
    std::string folder = std::move(stack.back());
    stack.pop_back();
    // Folders met on the way are opened without following a link that has
    // taken a folder's place since it was listed.
    auto dir = open_folder(folder, /*follow=*/start);
    start = false;
    if (!dir) continue;
    while (auto entry = next_entry(dir->get())) {
      if (found.size() >= max_results) break;
      if (entry->name.starts_with('.')) continue;
      const std::string name = name_text(entry->name);
      const std::string child = join_path(folder, entry->name);
      if (pattern == "*" || base::unicode::unicode_lower(name).find(wanted) != std::string::npos)
        found.push_back(name_text(child));
      if (entry->is_dir) stack.push_back(child);
    }
  }
  if (found.empty()) return {"No files matching '" + pattern + "' found in '" + path + "'", false};
  std::string text =
      "Found " + std::to_string(found.size()) + " file(s) matching '" + pattern + "':\n";
  for (std::size_t i = 0; i < found.size(); ++i) {
    if (i > 0) text.push_back('\n');
    text += found[i];
  }
  return {std::move(text), false};
}

}  // namespace tarsk::core::builtin_tools
