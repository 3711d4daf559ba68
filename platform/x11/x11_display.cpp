#include "platform/x11/x11_display.hpp"

#include <X11/extensions/Xge.h>

#include <cstdlib>
#include <mutex>

namespace tarsk::platform::x11 {

namespace {

// Xlib's own handler ends the program; ours lets the exit handler below
// take over.
int quiet_io_error(Display*) { return 0; }

// Xlib's own handler of protocol errors ends the program too. Other clients'
// windows can vanish between two requests (an owner that quits while its
// text is read): such a request simply fails.
int quiet_protocol_error(Display*, XErrorEvent*) { return 0; }

void mark_lost(Display*, void* lost) { *static_cast<bool*>(lost) = true; }

// The X extension libraries keep each connection's records in lists that
// every connection of the process shares, and the generic-event extension
// (which XInput 2 events go through) creates its list on a connection's
// first use and frees it when the last connection closes, unlocked: two
// watching threads closing their connections at once have freed it twice.
// So the process's connections open and close one at a time, and each one
// joins that list while it opens: the list is then made and freed only
// here.
std::mutex& connections_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

std::expected<DisplayPtr, std::string> open_watch_display(bool* lost) {
  static std::once_flag handler_set;
  std::unique_lock lock(connections_mutex());
  DisplayPtr display(XOpenDisplay(nullptr));
  if (display) {
    // Once there is a display (a start without one loads no X11 library).
    std::call_once(handler_set, [] {
      XSetIOErrorHandler(quiet_io_error);
      XSetErrorHandler(quiet_protocol_error);
    });
    int event_base = 0, error_base = 0;
    XGEQueryExtension(display.get(), &event_base, &error_base);
  }
  lock.unlock();
  if (!display) {
    const char* name = std::getenv("DISPLAY");
    return std::unexpected("cannot open display \"" + std::string(name ? name : "") + "\"");
  }
  XSetIOErrorExitHandler(display.get(), mark_lost, lost);
  return display;
}

void close_watch_display(Display* display) {
  std::lock_guard lock(connections_mutex());
  XCloseDisplay(display);
}

std::pair<double, double> pointer_position(Display* display) {
  Window root = 0, child = 0;
  int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
  unsigned int mask = 0;
  XQueryPointer(display, DefaultRootWindow(display), &root, &child, &root_x, &root_y, &win_x,
                &win_y, &mask);
  return {static_cast<double>(root_x), static_cast<double>(root_y)};
}

}  // namespace tarsk::platform::x11
