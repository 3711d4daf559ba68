#pragma once

// What the program asks the X desktop beyond its own windows: the monitors
// (RandR 1.5), their work areas (`_NET_WORKAREA`, when a window manager
// sets it) and scale (`Xft.dpi` / 96), the pointer, the active window's
// client, the client of the window at a point, and Ctrl+C sent through
// XTest. One connection, opened on first use and again after it broke;
// every call is serialised by one lock and may come from any thread.

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/host.hpp"

namespace tarsk::platform::x11 {

class X11Desktop final : public DesktopScreen {
 public:
  X11Desktop();
  ~X11Desktop() override;
  X11Desktop(const X11Desktop&) = delete;
  X11Desktop& operator=(const X11Desktop&) = delete;

  // Whether `DISPLAY` names a server that answers now.
  static bool display_available();

  // Every RandR monitor in the server's order, the primary one marked. A
  // work area is the monitor's bounds within the current desktop's
  // `_NET_WORKAREA`; without one it is absent.
  HostResult<MonitorLayout> monitors() override;
  HostResult<ScreenPoint> pointer() override;

  // The client of the active window (`_NET_ACTIVE_WINDOW`, else the input
  // focus and the windows above it); none when it cannot be told.
  std::optional<pid_t> foreground_process_id();
  // The client of the top-level window shown at a point; none when there
  // is no window there or its client cannot be told.
  std::optional<pid_t> window_process_at(double x, double y);
  // Ctrl down, C down, C up, Ctrl up, to whatever has the keyboard focus;
  // the number of key events the server took (4 when all went through).
  int send_copy_keys();

 private:
  struct Connection;
  // The connection, opened when missing or broken; null when the display
  // cannot be opened (`error` then says why). Called with the lock held.
  Connection* connection_locked(std::string* error);

  std::mutex mutex_;
  std::unique_ptr<Connection> connection_;
};

// The scale a resource database text sets through `Xft.dpi` (dpi / 96);
// none when it names none or no positive number.
std::optional<double> xft_dpi_scale(std::string_view resources);

}  // namespace tarsk::platform::x11
