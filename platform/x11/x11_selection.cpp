#include "platform/x11/x11_selection.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/unicode.hpp"
#include "platform/x11/x11_display.hpp"

namespace tarsk::platform::x11 {

namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr auto kConversionTimeout = std::chrono::seconds(1);

// A property's bytes; none when it is missing.
struct PropertyValue {
  Atom type = None;
  int format = 0;
  std::string bytes;
};

std::optional<PropertyValue> read_property(Display* dpy, Window window, Atom property,
                                           bool remove) {
  PropertyValue out;
  long offset = 0;
  for (;;) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, window, property, offset, 1 << 16, False, AnyPropertyType, &type,
                           &format, &count, &after, &data) != Success) {
      return std::nullopt;
    }
    if (type == None) {
      if (data) XFree(data);
      return std::nullopt;
    }
    const std::size_t unit = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
    out.type = type;
    out.format = format;
    if (data) {
      out.bytes.append(reinterpret_cast<const char*>(data), count * unit);
      XFree(data);
    }
    if (after == 0) break;
    offset += static_cast<long>(count * unit / 4);
  }
  if (remove) XDeleteProperty(dpy, window, property);
  return out;
}

std::string window_name(Display* dpy, Window window) {
  const Atom net_name = XInternAtom(dpy, "_NET_WM_NAME", False);
  for (Atom property : {net_name, static_cast<Atom>(XA_WM_NAME)}) {
    if (auto value = read_property(dpy, window, property, false); value && value->format == 8) {
      if (!base::unicode::trim_white_space(value->bytes).empty()) return value->bytes;
    }
  }
  return {};
}

// One conversion under way: which owner, which target, until when, and
// the chunks of an incremental transfer.
struct Conversion {
  Window owner = None;
  Atom target = None;
  SteadyClock::time_point deadline;
  bool incremental = false;
  std::string text;
};

}  // namespace

std::optional<pid_t> window_pid(void* display, std::uint64_t window) {
  auto* dpy = static_cast<Display*>(display);
  const Atom pid_atom = XInternAtom(dpy, "_NET_WM_PID", False);
  if (auto value = read_property(dpy, window, pid_atom, false);
      value && value->format == 32 && value->bytes.size() >= sizeof(long)) {
    long pid = 0;
    std::memcpy(&pid, value->bytes.data(), sizeof pid);
    if (pid > 0) return static_cast<pid_t>(pid);
  }
  int event_base = 0, error_base = 0;
  if (!XResQueryExtension(dpy, &event_base, &error_base)) return std::nullopt;
  XResClientIdSpec spec{static_cast<XID>(window), XRES_CLIENT_ID_PID_MASK};
  long count = 0;
  XResClientIdValue* values = nullptr;
  std::optional<pid_t> out;
  if (XResQueryClientIds(dpy, 1, &spec, &count, &values) == Success) {
    for (long i = 0; i < count; ++i) {
      if (XResGetClientIdType(&values[i]) == XRES_CLIENT_ID_PID) {
        pid_t pid = XResGetClientPid(&values[i]);
        if (pid > 0) out = pid;
      }
    }
    XResClientIdsDestroy(count, values);
  }
  return out;
}

void watch_primary_selection(int stop_fd, const SelectionCallbacks& callbacks,
                             const std::function<void(std::expected<void, std::string>)>& report) {
  bool lost = false;
  auto opened = open_watch_display(&lost);
  if (!opened) return report(std::unexpected(std::move(opened.error())));
  DisplayPtr display = std::move(*opened);
  Display* dpy = display.get();
  int fixes_event = 0, fixes_error = 0;
  if (!XFixesQueryExtension(dpy, &fixes_event, &fixes_error)) {
    report(std::unexpected(std::string("XFixes is not available")));
    return;
  }
  const Window root = DefaultRootWindow(dpy);
  // Our own window receives the converted text.
  const Window requestor = XCreateSimpleWindow(dpy, root, -10, -10, 1, 1, 0, 0, 0);
  XSelectInput(dpy, requestor, PropertyChangeMask);
  const Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  const Atom incr = XInternAtom(dpy, "INCR", False);
  const Atom slot = XInternAtom(dpy, "TARSK_SELECTION", False);
  XFixesSelectSelectionInput(dpy, root, XA_PRIMARY,
                             XFixesSetSelectionOwnerNotifyMask |
                                 XFixesSelectionWindowDestroyNotifyMask |
                                 XFixesSelectionClientCloseNotifyMask);
  XSync(dpy, False);
  report({});

  std::optional<Conversion> conversion;
  auto finish = [&](std::optional<std::string> text) {
    const Window owner = conversion->owner;
    conversion.reset();
    if (!text) {
      if (callbacks.cleared) callbacks.cleared();
      return;
    }
    PrimarySelection selection;
    selection.text = std::move(*text);
    selection.owner = owner;
    selection.pid = window_pid(dpy, owner);
    selection.owner_name = window_name(dpy, owner);
    std::tie(selection.pointer_x, selection.pointer_y) = pointer_position(dpy);
    if (callbacks.selection) callbacks.selection(std::move(selection));
  };
  auto request = [&](Window owner, Atom target, Time time) {
    conversion = Conversion{owner, target, SteadyClock::now() + kConversionTimeout, false, {}};
    XDeleteProperty(dpy, requestor, slot);
    XConvertSelection(dpy, XA_PRIMARY, target, slot, requestor, time);
    XFlush(dpy);
  };

  pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {stop_fd, POLLIN, 0}};
  for (;;) {
    while (!lost && XPending(dpy) > 0) {
      XEvent event;
      XNextEvent(dpy, &event);
      if (event.type == fixes_event + XFixesSelectionNotify) {
        const auto& notice = reinterpret_cast<const XFixesSelectionNotifyEvent&>(event);
        if (notice.owner == None) {
          conversion = Conversion{};
          finish(std::nullopt);
        } else {
          request(notice.owner, utf8, notice.selection_timestamp);
        }
      } else if (event.type == SelectionNotify && conversion && !conversion->incremental) {
        const auto& answer = event.xselection;
        if (answer.property == None) {
          if (conversion->target == utf8) {
            request(conversion->owner, XA_STRING, answer.time);
          } else {
            finish(std::nullopt);
          }
          continue;
        }
        auto value = read_property(dpy, requestor, slot, false);
        if (value && value->type == incr) {
          conversion->incremental = true;
          conversion->deadline = SteadyClock::now() + kConversionTimeout;
          XDeleteProperty(dpy, requestor, slot);  // asks for the first chunk
          XFlush(dpy);
          continue;
        }
        XDeleteProperty(dpy, requestor, slot);
        finish(value ? std::optional(std::move(value->bytes)) : std::nullopt);
      } else if (event.type == PropertyNotify && conversion && conversion->incremental &&
                 event.xproperty.atom == slot && event.xproperty.state == PropertyNewValue) {
        auto chunk = read_property(dpy, requestor, slot, true);
        XFlush(dpy);
        conversion->deadline = SteadyClock::now() + kConversionTimeout;
        if (!chunk || chunk->bytes.empty()) {
          finish(std::move(conversion->text));
        } else {
          conversion->text += chunk->bytes;
        }
      }
    }
    if (lost) {
      display.release();  // the connection is gone; Xlib must not touch it again
      if (callbacks.lost) callbacks.lost("the connection to the X server was lost");
      return;
    }
    int timeout = -1;
    if (conversion) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(conversion->deadline -
                                                                        SteadyClock::now());
      timeout = static_cast<int>(std::max<long long>(0, left.count()));
    }
    int ready = ::poll(fds, 2, timeout);
    if (ready < 0) continue;
    if (fds[1].revents != 0) return;
    if (ready == 0 && conversion && SteadyClock::now() >= conversion->deadline) {
      finish(std::nullopt);  // the owner never answered
    }
  }
}

}  // namespace tarsk::platform::x11
