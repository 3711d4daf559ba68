/*
 * Waits for raw key and button events on an X connection and turns them into callback calls, all
 * on the caller's thread. Setup failures go to `report` and end the function; after success the
 * loop empties Xlib's queue, then sleeps in `poll` on the connection and `stop_fd`. The held Alt
 * keys and the time of the last left press are kept for one call only.
 */
#include "platform/x11/x11_input.hpp"

#include "platform/x11/x11_display.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
#include <poll.h>

#include <set>

namespace tarsk::platform::x11 {

namespace {

bool is_alt(KeySym sym) {
  return sym == XK_Alt_L || sym == XK_Alt_R || sym == XK_Meta_L || sym == XK_Meta_R;
}

}  // namespace

void watch_global_input(int stop_fd, const InputCallbacks& callbacks,
                        const std::function<void(std::expected<void, std::string>)>& report) {
  bool lost = false;
  auto opened = open_watch_display(&lost);
  if (!opened) return report(std::unexpected(std::move(opened.error())));
  DisplayPtr display = std::move(*opened);
  Display* dpy = display.get();
  int opcode = 0, first_event = 0, first_error = 0;
  int major = 2, minor = 0;
  if (!XQueryExtension(dpy, "XInputExtension", &opcode, &first_event, &first_error) ||
      XIQueryVersion(dpy, &major, &minor) != Success) {
    report(std::unexpected(std::string("XInput 2 is not available")));
    return;
  }
  unsigned char mask_bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(mask_bits, XI_RawKeyPress);
  XISetMask(mask_bits, XI_RawKeyRelease);
  XISetMask(mask_bits, XI_RawButtonPress);
  XISetMask(mask_bits, XI_RawButtonRelease);
  XIEventMask mask{XIAllMasterDevices, sizeof mask_bits, mask_bits};
  XISelectEvents(dpy, DefaultRootWindow(dpy), &mask, 1);
  // XSync returns once the server has handled the selection, so events are already being sent when
  // `report` hears of success.
  XSync(dpy, False);
  report({});

  // Alt keys held now, as the raw events tell it (raw events carry no
  // modifier state).
  std::set<int> alt_down;
  std::uint32_t left_pressed_at = 0;
  pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {stop_fd, POLLIN, 0}};
  for (;;) {
    // Drained before `poll`: XSync may already have read events into Xlib's queue, and the socket
    // would not wake `poll` for those.
    while (!lost && XPending(dpy) > 0) {
      XEvent event;
      XNextEvent(dpy, &event);
      XGenericEventCookie* cookie = &event.xcookie;
      if (cookie->type != GenericEvent || cookie->extension != opcode) continue;
      if (!XGetEventData(dpy, cookie)) continue;
      const auto* raw = static_cast<const XIRawEvent*>(cookie->data);
      const int detail = raw->detail;
      switch (cookie->evtype) {
        case XI_RawKeyPress: {
          KeySym sym = XkbKeycodeToKeysym(dpy, static_cast<KeyCode>(detail), 0, 0);
          if (is_alt(sym)) {
            alt_down.insert(detail);
          } else if (sym == XK_Escape && alt_down.empty() && callbacks.escape) {
            callbacks.escape();
          }
          break;
        }
        case XI_RawKeyRelease:
          // Kept by keycode: with both Alt keys down, releasing one leaves the other in the set
          // and Escape stays ignored. Erasing a key that is not there does nothing.
          alt_down.erase(detail);
          break;
        case XI_RawButtonPress:
          if (detail == 1) left_pressed_at = static_cast<std::uint32_t>(raw->time);
          if (detail >= 1 && detail <= 3 && callbacks.button_down) {
            // Raw events carry no root position, so the pointer is asked for where it is now.
            auto [x, y] = pointer_position(dpy);
            callbacks.button_down(x, y);
          }
          break;
        case XI_RawButtonRelease:
          if (detail == 1 && callbacks.left_release) {
            auto [x, y] = pointer_position(dpy);
            callbacks.left_release(x, y, left_pressed_at);
          }
          break;
        default:
          break;
      }
      XFreeEventData(dpy, cookie);
    }
    if (lost) {
      display.release();  // the connection is gone; Xlib must not touch it again
      return;
    }
    // A wait broken off by a signal goes round again.
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    if (fds[0].revents & (POLLERR | POLLHUP)) return;
  }
}

}  // namespace tarsk::platform::x11
