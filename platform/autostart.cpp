/*
 * Turns the running program's path and the user's environment into a desktop entry on disk, and
 * later tests for that entry or deletes it. An Autostart object holds two paths and no other
 * state, so the file alone says whether autostart is on, and its methods can be called in any
 * order. The factory resolves both paths and passes on the first error. Enabling checks the
 * program path, builds the text through the quoting function and gives it to the atomic writer.
 */
#include "platform/autostart.hpp"

#include <cstdlib>
#include <optional>
#include <system_error>

#include "base/atomic_file.hpp"
#include "base/unicode.hpp"

namespace tarsk::platform {
namespace {

// Unset, empty and relative values all come back as nullopt, so the caller moves on to its next
// choice instead of building a path that depends on the working directory.
std::optional<std::filesystem::path> absolute_env_folder(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::filesystem::path folder(value);
  if (!folder.is_absolute()) return std::nullopt;
  return folder;
}

}  // namespace

HostResult<std::filesystem::path> autostart_entry_path() {
  if (auto config = absolute_env_folder("XDG_CONFIG_HOME"))
    return *config / "autostart" / kAutostartEntryName;
  if (auto home = absolute_env_folder("HOME"))
    return *home / ".config" / "autostart" / kAutostartEntryName;
  return std::unexpected(
      std::string("cannot find the autostart folder: neither XDG_CONFIG_HOME nor HOME is set"));
}

HostResult<std::filesystem::path> current_program_path() {
  std::error_code ec;
  auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected("cannot find the program's own path: " + ec.message());
  return program;
}

// The second pass must see the backslashes that the first one adds: `$` becomes `\$` and then
// `\\$` in the file, and one backslash ends up as four.
std::string desktop_exec_argument(std::string_view argument) {
  // Quoting first, as the format reads the string escapes before the quotes.
  std::string quoted = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
    // A single `%` would start a field code in `Exec`; `100%` is written as `100%%`.
    if (c == '%') quoted.push_back('%');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  std::string value;
  for (char c : quoted) {
    switch (c) {
      case '\\':
        value += "\\\\";
        break;
      // A raw newline would end the `Exec` line and turn the rest of the path into a line of its
      // own.
      case '\n':
        value += "\\n";
        break;
      case '\t':
        value += "\\t";
        break;
      case '\r':
        value += "\\r";
        break;
      default:
        value.push_back(c);
    }
  }
  return value;
}

std::string autostart_desktop_entry(const std::filesystem::path& program) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Version=1.0\n"
         "Name=Tarsk\n"
         "Exec=" +
         desktop_exec_argument(program.string()) +
         "\n"
         "Terminal=false\n"
         "StartupNotify=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

Autostart::Autostart(std::filesystem::path entry, std::filesystem::path program)
    : entry_(std::move(entry)), program_(std::move(program)) {}

HostResult<Autostart> Autostart::for_current_program() {
  auto entry = autostart_entry_path();
  if (!entry) return std::unexpected(entry.error());
  auto program = current_program_path();
  if (!program) return std::unexpected(program.error());
  return Autostart(std::move(*entry), std::move(*program));
}

HostResult<void> Autostart::enable() const {
  // Both checks come before the first disk access, so a refused path creates neither folder nor
  // file.
  if (!program_.is_absolute())
    return std::unexpected("the program path is not absolute: " + program_.string());
  if (!base::unicode::validate_utf8(program_.native()))
    return std::unexpected(std::string("the program path is not valid UTF-8"));
  std::error_code ec;
  std::filesystem::create_directories(entry_.parent_path(), ec);
  if (ec)
    return std::unexpected("cannot create " + entry_.parent_path().string() + ": " + ec.message());
  auto written = base::write_file_atomically(entry_, autostart_desktop_entry(program_), 0644);
  if (!written)
    return std::unexpected("cannot write " + entry_.string() + ": " + written.error().message());
  return {};
}

HostResult<void> Autostart::disable() const {
  std::error_code ec;
  // For a missing file `remove` returns false and leaves `ec` clear, which makes a repeated call
  // succeed.
  std::filesystem::remove(entry_, ec);
  if (ec) return std::unexpected("cannot remove " + entry_.string() + ": " + ec.message());
  return {};
}

HostResult<bool> Autostart::is_enabled() const {
  std::error_code ec;
  bool present = std::filesystem::is_regular_file(entry_, ec);
  // A missing entry or folder means "not enabled", so that one error is let through with `present`
  // false; others, such as a denied folder, are reported.
  if (ec && ec != std::errc::no_such_file_or_directory)
    return std::unexpected("cannot read " + entry_.string() + ": " + ec.message());
  return present;
}

}  // namespace tarsk::platform
