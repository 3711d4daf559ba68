#pragma once

// Starting the program when the user logs in, the XDG way: a desktop entry
// `tarsk.desktop` in the autostart folder of the user's configuration
// ($XDG_CONFIG_HOME/autostart, or ~/.config/autostart when XDG_CONFIG_HOME
// is unset or not an absolute path). Enabled means the entry is there.
//
// The entry starts the program without extra arguments; its `Exec` key holds
// the program's path quoted as the desktop-entry format asks, so a path with
// spaces, quotes, '$', '`', '\' or '%' starts exactly that program.

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/host.hpp"

namespace tarsk::platform {

inline constexpr std::string_view kAutostartEntryName = "tarsk.desktop";

// The entry's path for this user. Error: neither XDG_CONFIG_HOME nor HOME
// names an absolute folder.
HostResult<std::filesystem::path> autostart_entry_path();

// The running program's executable.
HostResult<std::filesystem::path> current_program_path();

// One argument of an `Exec` value: in double quotes with '"', '`', '$' and
// '\' escaped by a backslash, '%' doubled, and then the escapes of a string
// value applied ('\' as "\\", newline, tab and carriage return as "\n",
// "\t", "\r").
std::string desktop_exec_argument(std::string_view argument);

// The whole entry for `program`.
std::string autostart_desktop_entry(const std::filesystem::path& program);

class Autostart {
 public:
  // The entry file `entry` starting `program`.
  Autostart(std::filesystem::path entry, std::filesystem::path program);
  // This user's entry for the running program.
  static HostResult<Autostart> for_current_program();

  const std::filesystem::path& entry() const { return entry_; }
  const std::filesystem::path& program() const { return program_; }

  // Writes the entry atomically (mode 0644), creating its folder. Refuses a
  // program path that is not absolute or not valid UTF-8.
  HostResult<void> enable() const;
  // Removes the entry; one that is not there is not an error.
  HostResult<void> disable() const;
  HostResult<bool> is_enabled() const;

 private:
  std::filesystem::path entry_;
  std::filesystem::path program_;
};

}  // namespace tarsk::platform
