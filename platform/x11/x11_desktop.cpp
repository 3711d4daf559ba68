#include "platform/x11/x11_desktop.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include "base/unicode.hpp"
#include "platform/x11/x11_convert.hpp"
#include "platform/x11/x11_display.hpp"
#include "platform/x11/x11_selection.hpp"

namespace tarsk::platform::x11 {

struct X11Desktop::Connection {
  bool lost = false;
  Display* dpy = nullptr;

  ~Connection() {
    if (dpy && !lost) close_watch_display(dpy);
  }
};

namespace {

// The 32-bit items of a property as `long`s.
std::vector<long> cardinals(Display* dpy, Window window, const char* name) {
  std::vector<long> out;
  auto value = read_property(dpy, window, XInternAtom(dpy, name, False), false);
  if (!value || value->format != 32) return out;
  out.resize(value->bytes.size() / sizeof(long));
  std::memcpy(out.data(), value->bytes.data(), out.size() * sizeof(long));
  return out;
}

std::optional<PhysicalRect> intersect(const PhysicalRect& a, const PhysicalRect& b) {
  const std::int64_t left = std::max<std::int64_t>(a.position.x, b.position.x);
  const std::int64_t top = std::max<std::int64_t>(a.position.y, b.position.y);
  const std::int64_t right = std::min<std::int64_t>(a.position.x + std::int64_t{a.size.width},
                                                    b.position.x + std::int64_t{b.size.width});
  const std::int64_t bottom = std::min<std::int64_t>(a.position.y + std::int64_t{a.size.height},
                                                     b.position.y + std::int64_t{b.size.height});
  if (right <= left || bottom <= top) return std::nullopt;
  return PhysicalRect{
      {static_cast<std::int32_t>(left), static_cast<std::int32_t>(top)},
      {static_cast<std::uint32_t>(right - left), static_cast<std::uint32_t>(bottom - top)}};
}

// The client of a window, or of the nearest window above it that has one.
std::optional<pid_t> client_of(Display* dpy, Window window) {
  const Window root = DefaultRootWindow(dpy);
  for (int depth = 0; window != None && window != root && depth < 64; ++depth) {
    if (auto pid = window_pid(dpy, window)) return pid;
    Window root_return = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(dpy, window, &root_return, &parent, &children, &count)) return std::nullopt;
    if (children) XFree(children);
    window = parent;
  }
  return std::nullopt;
}

}  // namespace

std::optional<double> xft_dpi_scale(std::string_view resources) {
  std::size_t at = 0;
  while (at <= resources.size()) {
    std::size_t end = resources.find('\n', at);
    if (end == std::string_view::npos) end = resources.size();
    std::string_view line = resources.substr(at, end - at);
    at = end + 1;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (base::unicode::trim_white_space(line.substr(0, colon)) != "Xft.dpi") continue;
    std::string_view value = base::unicode::trim_white_space(line.substr(colon + 1));
    double dpi = 0;
    auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), dpi);
    if (ec != std::errc() || !(dpi > 0) || dpi > 1e6) return std::nullopt;
    return dpi / 96.0;
  }
  return std::nullopt;
}

X11Desktop::X11Desktop() = default;
X11Desktop::~X11Desktop() = default;

bool X11Desktop::display_available() {
  bool lost = false;
  auto opened = open_watch_display(&lost);
  return opened.has_value();
}

X11Desktop::Connection* X11Desktop::connection_locked(std::string* error) {
  if (connection_ && !connection_->lost) return connection_.get();
  if (connection_) connection_->dpy = nullptr;  // broken: never touched again
  connection_ = std::make_unique<Connection>();
  auto opened = open_watch_display(&connection_->lost);
  if (!opened) {
    if (error) *error = opened.error();
    connection_.reset();
    return nullptr;
  }
  connection_->dpy = opened->release();
  return connection_.get();
}

HostResult<MonitorLayout> X11Desktop::monitors() {
  std::lock_guard lock(mutex_);
  std::string error;
  Connection* c = connection_locked(&error);
  if (!c) return std::unexpected(error);
  Display* dpy = c->dpy;
  const Window root = DefaultRootWindow(dpy);
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XRRQueryExtension(dpy, &event_base, &error_base) || !XRRQueryVersion(dpy, &major, &minor) ||
      major < 1 || (major == 1 && minor < 5)) {
    return std::unexpected(std::string("RandR 1.5 is not available"));
  }
  // Work area of the current desktop, when a window manager publishes one.
  std::optional<PhysicalRect> work;
  const auto areas = cardinals(dpy, root, "_NET_WORKAREA");
  const auto current = cardinals(dpy, root, "_NET_CURRENT_DESKTOP");
  const std::size_t desktop = current.empty() ? 0 : static_cast<std::size_t>(current.front());
  if (areas.size() >= (desktop + 1) * 4) {
    const long* a = &areas[desktop * 4];
    if (a[2] > 0 && a[3] > 0) {
      work = PhysicalRect{{static_cast<std::int32_t>(a[0]), static_cast<std::int32_t>(a[1])},
                          {static_cast<std::uint32_t>(a[2]), static_cast<std::uint32_t>(a[3])}};
    }
  }
  double scale = 1.0;
  if (auto resources = read_property(dpy, root, XA_RESOURCE_MANAGER, false)) {
    scale = xft_dpi_scale(resources->bytes).value_or(1.0);
  }
  int count = 0;
  XRRMonitorInfo* found = XRRGetMonitors(dpy, root, True, &count);
  if (c->lost) return std::unexpected(std::string("the connection to the X server was lost"));
  MonitorLayout layout;
  for (int i = 0; i < count; ++i) {
    const XRRMonitorInfo& m = found[i];
    MonitorInfo info;
    if (char* name = XGetAtomName(dpy, m.name)) {
      info.name = name;
      XFree(name);
    }
    info.position = {m.x, m.y};
    info.size = {static_cast<std::uint32_t>(std::max(m.width, 0)),
                 static_cast<std::uint32_t>(std::max(m.height, 0))};
    info.scale_factor = scale;
    if (work) info.work_area = intersect(info.bounds(), *work);
    if (m.primary && !layout.primary) layout.primary = layout.monitors.size();
    layout.monitors.push_back(std::move(info));
  }
  if (found) XRRFreeMonitors(found);
  return layout;
}

HostResult<ScreenPoint> X11Desktop::pointer() {
  std::lock_guard lock(mutex_);
  std::string error;
  Connection* c = connection_locked(&error);
  if (!c) return std::unexpected(error);
  auto [x, y] = pointer_position(c->dpy);
  if (c->lost) return std::unexpected(std::string("the connection to the X server was lost"));
  return ScreenPoint{x, y};
}

std::optional<pid_t> X11Desktop::foreground_process_id() {
  std::lock_guard lock(mutex_);
  Connection* c = connection_locked(nullptr);
  if (!c) return std::nullopt;
  Display* dpy = c->dpy;
  const Window root = DefaultRootWindow(dpy);
  Window window = None;
  if (auto active = cardinals(dpy, root, "_NET_ACTIVE_WINDOW"); !active.empty()) {
    window = static_cast<Window>(active.front());
  }
  if (window == None) {
    int revert = 0;
    XGetInputFocus(dpy, &window, &revert);
    if (window == PointerRoot) window = None;
  }
  if (window == None || c->lost) return std::nullopt;
  auto pid = client_of(dpy, window);
  return c->lost ? std::nullopt : pid;
}

std::optional<pid_t> X11Desktop::window_process_at(double x, double y) {
  std::lock_guard lock(mutex_);
  Connection* c = connection_locked(nullptr);
  if (!c) return std::nullopt;
  Display* dpy = c->dpy;
  const Window root = DefaultRootWindow(dpy);
  auto clamp = [](double v) {
    if (std::isnan(v)) return 0;
    return static_cast<int>(std::clamp(std::round(v), -2147483648.0, 2147483647.0));
  };
  int child_x = 0, child_y = 0;
  Window child = None;
  if (!XTranslateCoordinates(dpy, root, root, clamp(x), clamp(y), &child_x, &child_y, &child) ||
      child == None || c->lost) {
    return std::nullopt;
  }
  auto pid = client_of(dpy, child);
  if (!pid) {
    // A window manager's frame: the client window inside it has the pid.
    Window inner = None;
    if (XTranslateCoordinates(dpy, root, child, clamp(x), clamp(y), &child_x, &child_y, &inner) &&
        inner != None) {
      pid = window_pid(dpy, inner);
    }
  }
  return c->lost ? std::nullopt : pid;
}

int X11Desktop::send_copy_keys() {
  std::lock_guard lock(mutex_);
  Connection* c = connection_locked(nullptr);
  if (!c) return 0;
  Display* dpy = c->dpy;
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(dpy, &event_base, &error_base, &major, &minor)) return 0;
  const KeyCode control = XKeysymToKeycode(dpy, XK_Control_L);
  const KeyCode letter = XKeysymToKeycode(dpy, XK_c);
  if (control == 0 || letter == 0) return 0;
  int sent = 0;
  sent += XTestFakeKeyEvent(dpy, control, True, CurrentTime) ? 1 : 0;
  sent += XTestFakeKeyEvent(dpy, letter, True, CurrentTime) ? 1 : 0;
  sent += XTestFakeKeyEvent(dpy, letter, False, CurrentTime) ? 1 : 0;
  sent += XTestFakeKeyEvent(dpy, control, False, CurrentTime) ? 1 : 0;
  XSync(dpy, False);
  return c->lost ? 0 : sent;
}

}  // namespace tarsk::platform::x11
