#pragma once

// The primary selection under X11: every change of its owner (XFixes) is
// followed by a conversion of its text (UTF8_STRING, else STRING; large
// texts arrive in INCR chunks; no answer within a second counts as no
// text). Runs on the calling thread until `stop_fd` becomes readable.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace tarsk::platform::x11 {

struct PrimarySelection {
  std::string text;
  std::uint64_t owner = 0;   // the owning window
  std::optional<pid_t> pid;  // of the owning client
  std::string owner_name;    // _NET_WM_NAME, else WM_NAME; may be blank
  double pointer_x = 0;      // the pointer when the text was read
  double pointer_y = 0;
};

struct SelectionCallbacks {
  // A new owner and its text.
  std::function<void(PrimarySelection)> selection;
  // No owner any more, or the owner gave no text.
  std::function<void()> cleared;
  // The connection to the server was lost; the watch ends.
  std::function<void(std::string)> lost;
};

// Opens the display (`DISPLAY`), asks for owner-change notices and calls
// `report` once: success, or why not ("cannot open display …", "XFixes is
// not available").
void watch_primary_selection(int stop_fd, const SelectionCallbacks& callbacks,
                             const std::function<void(std::expected<void, std::string>)>& report);

// The pid of the client owning `window` (_NET_WM_PID, else the X resource
// client ids), or none. Exposed for the pointer read.
std::optional<pid_t> window_pid(void* display, std::uint64_t window);

}  // namespace tarsk::platform::x11
