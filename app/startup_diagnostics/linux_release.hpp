#pragma once

// What the start-up log says of the system the program runs on: the kernel
// (uname) and the distribution (/etc/os-release).

#include <optional>
#include <string>
#include <string_view>

namespace tarsk::app {

struct LinuxRelease {
  std::string kernel;          // "Linux 6.1.0-18-amd64": the kernel's name and release
  std::string kernel_version;  // its build ("#1 SMP PREEMPT_DYNAMIC Debian 6.1.76-1 …")
  std::optional<std::string> distribution;  // "Debian GNU/Linux 12 (bookworm)"
};

// The kernel's facts, and the distribution when the os-release file
// (/etc/os-release, else /usr/lib/os-release) names one. None when the
// kernel cannot be asked (uname failed).
std::optional<LinuxRelease> read_linux_release();

// The distribution an os-release text names: its PRETTY_NAME, else NAME
// with VERSION (or VERSION_ID) after it; none when it names neither. Values
// may be quoted in double or single quotes, with backslash escapes inside
// double quotes; lines that are not assignments are skipped.
std::optional<std::string> distribution_from_os_release(std::string_view text);

}  // namespace tarsk::app
