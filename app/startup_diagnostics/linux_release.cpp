/*
 * Gathers the kernel's name, release and build from uname, and the distribution's name from an
 * os-release file. The file's text is cut into lines and stored as unquoted key and value pairs,
 * from which one display name is chosen. A missing file only leaves the distribution empty; a
 * failed uname gives no result at all.
 */
#include "app/startup_diagnostics/linux_release.hpp"

#include <sys/utsname.h>

#include <map>

#include "base/read_file.hpp"

namespace tarsk::app {
namespace {

// The file is a few hundred bytes; more is not an os-release file.
constexpr std::size_t kMaxOsReleaseBytes = 64 * 1024;

// A value as the shell would read it: quotes removed, escapes resolved.
std::string unquoted(std::string_view value) {
  // The size test keeps a lone quote character from counting as both the opening and the closing
  // one. Nothing is unescaped between single quotes.
  if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
    return std::string(value.substr(1, value.size() - 2));
  }
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    value = value.substr(1, value.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (value[i] == '\\' && i + 1 < value.size()) ++i;
      out.push_back(value[i]);
    }
    return out;
  }
  return std::string(value);
}

std::string_view trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

}  // namespace

std::optional<std::string> distribution_from_os_release(std::string_view text) {
  std::map<std::string, std::string, std::less<>> values;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = trimmed(text.substr(0, end));
    // The last line may lack a newline; the text is then emptied, which ends the loop.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const std::size_t equals = line.find('=');
    if (line.empty() || line.front() == '#' || equals == std::string_view::npos || equals == 0)
      continue;
    // A repeated key overwrites the earlier value, as it would in a shell.
    values.insert_or_assign(std::string(line.substr(0, equals)), unquoted(line.substr(equals + 1)));
  }
  // A missing key and an empty value look the same to the choices below.
  auto value = [&values](std::string_view key) -> std::string {
    auto found = values.find(key);
    return found == values.end() ? std::string() : found->second;
  };
  if (std::string pretty = value("PRETTY_NAME"); !pretty.empty()) return pretty;
  std::string name = value("NAME");
  if (name.empty()) return std::nullopt;
  std::string version = value("VERSION");
  if (version.empty()) version = value("VERSION_ID");
  if (!version.empty()) name += ' ' + version;
  return name;
}

std::optional<LinuxRelease> read_linux_release() {
  utsname names{};
  if (::uname(&names) != 0) return std::nullopt;
  LinuxRelease release;
  release.kernel = std::string(names.sysname) + ' ' + names.release;
  release.kernel_version = names.version;
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    auto text = base::read_file(path, kMaxOsReleaseBytes);
    if (!text) continue;
    release.distribution = distribution_from_os_release(*text);
    // The first file that can be read decides, even when it names no distribution.
    break;
  }
  return release;
}

}  // namespace tarsk::app
