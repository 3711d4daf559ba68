#include "platform/x11/x11_convert.hpp"

#include <X11/Xatom.h>
#include <poll.h>

#include <algorithm>

#include "base/unicode.hpp"

namespace tarsk::platform::x11 {

namespace {

using SteadyClock = std::chrono::steady_clock;

// The events of one conversion: its answer, and the chunks of an INCR
// transfer on the requestor's property.
struct Wanted {
  Window requestor;
  Atom selection;
  Atom property;
};

Bool is_conversion_event(Display*, XEvent* event, XPointer arg) {
  const auto* wanted = reinterpret_cast<const Wanted*>(arg);
  if (event->type == SelectionNotify) {
    return event->xselection.requestor == wanted->requestor &&
           event->xselection.selection == wanted->selection;
  }
  if (event->type == PropertyNotify) {
    return event->xproperty.window == wanted->requestor &&
           event->xproperty.atom == wanted->property && event->xproperty.state == PropertyNewValue;
  }
  return False;
}

bool is_lost(const ConvertOptions& options) { return options.lost && *options.lost; }

// Waits for the next event of the conversion until `deadline`; false on a
// time-out, a stop or a lost connection.
bool next_event(Display* dpy, Wanted& wanted, SteadyClock::time_point deadline,
                const ConvertOptions& options, XEvent& event) {
  for (;;) {
    if (XCheckIfEvent(dpy, &event, is_conversion_event, reinterpret_cast<XPointer>(&wanted))) {
      return true;
    }
    if (is_lost(options)) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left.count() <= 0) return false;
    pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {options.stop_fd, POLLIN, 0}};
    const int count = options.stop_fd >= 0 ? 2 : 1;
    const int ready = ::poll(fds, count, static_cast<int>(left.count()));
    if (ready < 0) continue;
    if (count == 2 && fds[1].revents != 0) return false;
    if (fds[0].revents & (POLLERR | POLLHUP)) return false;
  }
}

std::string decode(Display* dpy, const PropertyValue& value) {
  if (value.type == XA_STRING) return latin1_to_utf8(value.bytes);
  (void)dpy;
  return value.bytes;
}

}  // namespace

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) base::unicode::append_utf8(out, c);
  return out;
}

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
    // Offsets count 32-bit units of the property as the server holds it.
    const std::size_t server_unit = format == 32 ? 4 : static_cast<std::size_t>(format / 8);
    offset += static_cast<long>(count * server_unit / 4);
  }
  if (remove) XDeleteProperty(dpy, window, property);
  return out;
}

std::string window_name(Display* dpy, Window window) {
  const Atom net_name = XInternAtom(dpy, "_NET_WM_NAME", False);
  for (Atom property : {net_name, static_cast<Atom>(XA_WM_NAME)}) {
    if (auto value = read_property(dpy, window, property, false); value && value->format == 8) {
      std::string name = value->type == XA_STRING ? latin1_to_utf8(value->bytes) : value->bytes;
      if (!base::unicode::trim_white_space(name).empty()) return name;
    }
  }
  return {};
}

std::optional<std::string> convert_selection_text(Display* dpy, Atom selection, Window requestor,
                                                  Atom property, const ConvertOptions& options) {
  const Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  const Atom incr = XInternAtom(dpy, "INCR", False);
  Wanted wanted{requestor, selection, property};
  Atom target = utf8;
  auto ask = [&] {
    XDeleteProperty(dpy, requestor, property);
    XConvertSelection(dpy, selection, target, property, requestor, CurrentTime);
    XFlush(dpy);
  };
  ask();
  auto deadline = SteadyClock::now() + options.timeout;
  bool incremental = false;
  PropertyValue gathered;
  XEvent event;
  while (next_event(dpy, wanted, deadline, options, event)) {
    if (event.type == SelectionNotify) {
      if (incremental) continue;  // a late answer to an earlier request
      if (event.xselection.property == None) {
        if (target != utf8) return std::nullopt;
        target = XA_STRING;  // the owner has no UTF-8 form: ask for Latin-1
        ask();
        deadline = SteadyClock::now() + options.timeout;
        continue;
      }
      auto value = read_property(dpy, requestor, property, false);
      if (is_lost(options)) return std::nullopt;
      if (value && value->type == incr) {
        incremental = true;
        XDeleteProperty(dpy, requestor, property);  // asks for the first chunk
        XFlush(dpy);
        deadline = SteadyClock::now() + options.timeout;
        continue;
      }
      XDeleteProperty(dpy, requestor, property);
      XFlush(dpy);
      if (!value || value->bytes.size() > options.max_bytes) return std::nullopt;
      return decode(dpy, *value);
    }
    if (!incremental) continue;
    auto chunk = read_property(dpy, requestor, property, true);
    XFlush(dpy);
    if (is_lost(options)) return std::nullopt;
    deadline = SteadyClock::now() + options.timeout;
    if (!chunk || chunk->bytes.empty()) return decode(dpy, gathered);
    if (gathered.type == None) gathered.type = chunk->type;
    if (gathered.bytes.size() + chunk->bytes.size() > options.max_bytes) {
      // Abandoned: the owner is told nothing more is wanted by not
      // deleting the property again.
      return std::nullopt;
    }
    gathered.bytes += chunk->bytes;
  }
  return std::nullopt;
}

}  // namespace tarsk::platform::x11
