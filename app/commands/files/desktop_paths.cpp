/*
 * Makes attachment paths absolute, tests them for presence and hands them to the desktop opener.
 * The steps are separate calls: open_on_desktop does not test presence itself, so the files page
 * commands call check_path_present first.
 */
#include "app/commands/files/desktop_paths.hpp"

#include <sys/stat.h>

#include <system_error>

#include "base/unicode.hpp"
#include "core/error.hpp"
#include "platform/opener.hpp"

namespace tarsk::app {
namespace {

namespace fs = std::filesystem;

// What xdg-open would run rather than show: executables and desktop entries.
bool launches_a_program(const fs::path& path) {
  if (base::unicode::ascii_lowercase(path.extension().string()) == ".desktop") return true;
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return false;
  // Folders normally carry execute bits too, so without the regular-file test they could not be
  // opened.
  return S_ISREG(info.st_mode) && (info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

}  // namespace

std::string absolute_attachment_path(std::string_view path, const fs::path& documents_root) {
  const fs::path given(path);
  if (given.is_absolute()) return std::string(path);
  return (documents_root / given).string();
}

bool path_is_present(const fs::path& path) {
  // status sets ec for a missing path as well as for an unreadable one, so ec alone gives the
  // answer.
  std::error_code ec;
  static_cast<void>(fs::status(path, ec));
  return !ec;
}

std::expected<void, std::string> check_path_present(std::string_view path) {
  if (path.empty()) return std::unexpected(std::string("Path is empty"));
  if (!path_is_present(fs::path(path))) {
    return std::unexpected("File not found: " + std::string(path));
  }
  return {};
}

std::expected<void, std::string> open_on_desktop(const fs::path& path) {
  if (launches_a_program(path)) {
    return std::unexpected("Refusing to open an executable file: " + path.string());
  }
  return platform::open_path(path);
}

std::expected<void, std::string> reveal_on_desktop(const fs::path& path) {
  std::error_code ec;
  // canonical fails on a missing path, so a vanished file is reported here and the opener is not
  // called.
  const fs::path canonical = fs::canonical(path, ec);
  if (ec) return std::unexpected(core::CoreError(ec).message());
  return platform::reveal_item_in_dir(canonical);
}

}  // namespace tarsk::app
