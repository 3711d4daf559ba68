#include "platform/x11/x11_selection.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>

#include <cstring>
#include <string>

#include "platform/x11/x11_convert.hpp"
#include "platform/x11/x11_display.hpp"

namespace tarsk::platform::x11 {

namespace {

// The property our requestor windows receive converted text in.
constexpr const char* kSlotName = "TARSK_SELECTION";

Window make_requestor(Display* dpy) {
  const Window window = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), -10, -10, 1, 1, 0, 0, 0);
  XSelectInput(dpy, window, PropertyChangeMask);
  return window;
}

OwnedSelection describe(Display* dpy, Window owner) {
  OwnedSelection out;
  out.owner = owner;
  out.pid = window_pid(dpy, owner);
  out.owner_name = window_name(dpy, owner);
  auto [x, y] = pointer_position(dpy);
  out.pointer_x = x;
  out.pointer_y = y;
  return out;
}

bool stop_requested(int stop_fd) {
  pollfd fd{stop_fd, POLLIN, 0};
  return ::poll(&fd, 1, 0) > 0;
}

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
  const Window requestor = make_requestor(dpy);
  const Atom slot = XInternAtom(dpy, kSlotName, False);
  XFixesSelectSelectionInput(dpy, root, XA_PRIMARY,
                             XFixesSetSelectionOwnerNotifyMask |
                                 XFixesSelectionWindowDestroyNotifyMask |
                                 XFixesSelectionClientCloseNotifyMask);
  XSync(dpy, False);
  report({});

  ConvertOptions convert;
  convert.stop_fd = stop_fd;
  convert.lost = &lost;
  pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {stop_fd, POLLIN, 0}};
  for (;;) {
    while (!lost && XPending(dpy) > 0) {
      XEvent event;
      XNextEvent(dpy, &event);
      if (event.type != fixes_event + XFixesSelectionNotify) continue;
      const auto& notice = reinterpret_cast<const XFixesSelectionNotifyEvent&>(event);
      const auto changed_at = static_cast<std::uint32_t>(notice.timestamp);
      if (callbacks.reading) callbacks.reading();
      if (notice.owner == None) {
        if (callbacks.cleared) callbacks.cleared(changed_at, false);
        continue;
      }
      auto text = convert_selection_text(dpy, XA_PRIMARY, requestor, slot, convert);
      if (lost) break;
      if (stop_requested(stop_fd)) return;
      if (!text) {
        if (callbacks.cleared) callbacks.cleared(changed_at, true);
        continue;
      }
      OwnedSelection selection = describe(dpy, notice.owner);
      selection.text = std::move(*text);
      if (callbacks.selection) callbacks.selection(std::move(selection), changed_at);
    }
    if (lost) {
      display.release();  // the connection is gone; Xlib must not touch it again
      if (callbacks.lost) callbacks.lost("the connection to the X server was lost");
      return;
    }
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
  }
}

// ---------------------------------------------------------------- reader

std::expected<std::unique_ptr<SelectionReader>, std::string> SelectionReader::open() {
  std::unique_ptr<SelectionReader> reader(new SelectionReader());
  auto opened = open_watch_display(&reader->lost_);
  if (!opened) return std::unexpected(std::move(opened.error()));
  Display* dpy = opened->release();
  reader->display_ = dpy;
  reader->requestor_ = make_requestor(dpy);
  return reader;
}

SelectionReader::~SelectionReader() {
  // A broken connection must not be touched again; it is left behind.
  if (display_ && !lost_) close_watch_display(static_cast<Display*>(display_));
}

std::uint64_t SelectionReader::owner(std::string_view selection) {
  if (lost_) return 0;
  auto* dpy = static_cast<Display*>(display_);
  const Atom atom = XInternAtom(dpy, std::string(selection).c_str(), False);
  const Window owner = XGetSelectionOwner(dpy, atom);
  return lost_ ? 0 : owner;
}

std::optional<std::string> SelectionReader::text(std::string_view selection,
                                                 std::chrono::milliseconds timeout, int stop_fd) {
  if (lost_) return std::nullopt;
  auto* dpy = static_cast<Display*>(display_);
  const Atom atom = XInternAtom(dpy, std::string(selection).c_str(), False);
  ConvertOptions options;
  options.timeout = timeout;
  options.stop_fd = stop_fd;
  options.lost = &lost_;
  return convert_selection_text(dpy, atom, requestor_, XInternAtom(dpy, kSlotName, False), options);
}

OwnedSelection SelectionReader::describe_owner(std::uint64_t owner) {
  if (lost_) return {};
  return describe(static_cast<Display*>(display_), owner);
}

}  // namespace tarsk::platform::x11
