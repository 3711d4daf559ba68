#pragma once

// One connection to the X server for a watching thread. A lost server ends
// the watch that notices it, never the program: the connection is marked
// lost and must not be used (nor closed) afterwards.

#include <X11/Xlib.h>

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace tarsk::platform::x11 {

// Xlib's window ids, not the shell's window interface (platform/host.hpp).
using Window = ::Window;

// Closes a connection opened by open_watch_display.
void close_watch_display(Display* display);

struct DisplayCloser {
  void operator()(Display* display) const { close_watch_display(display); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// Opens `DISPLAY`; `*lost` becomes true when the connection breaks. The
// error reads "cannot open display \"<DISPLAY>\"".
std::expected<DisplayPtr, std::string> open_watch_display(bool* lost);

// The pointer's position on the root window.
std::pair<double, double> pointer_position(Display* display);

}  // namespace tarsk::platform::x11
