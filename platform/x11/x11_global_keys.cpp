#include "platform/x11/x11_global_keys.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/keysym.h>
#include <fmt/format.h>
#include <poll.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/x11/x11_display.hpp"

namespace tarsk::platform::x11 {

namespace {

constexpr unsigned int kLockVariants[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

unsigned int x_modifiers(std::uint8_t modifiers) {
  unsigned int mask = 0;
  if (modifiers & kModifierShift) mask |= ShiftMask;
  if (modifiers & kModifierControl) mask |= ControlMask;
  if (modifiers & kModifierAlt) mask |= Mod1Mask;
  if (modifiers & kModifierSuper) mask |= Mod4Mask;
  return mask;
}

// The grab's refusal, caught while one registration syncs: the error
// handler is the process's, so it is swapped only under this lock and
// passes every other error on as the quiet handler would (ignored).
struct GrabErrors {
  std::mutex mutex;
  Display* display = nullptr;
  bool refused = false;
};
GrabErrors& grab_errors() {
  static auto* errors = new GrabErrors();
  return *errors;
}
int catch_grab_error(Display* display, XErrorEvent* error) {
  auto& errors = grab_errors();
  if (display == errors.display && error->request_code == X_GrabKey &&
      error->error_code == BadAccess) {
    errors.refused = true;
  }
  return 0;
}

}  // namespace

struct X11GlobalKeys::State {
  bool lost = false;
  DisplayPtr display;
  mutable std::mutex mutex;  // every Xlib call on `display`, and `grabs`
  struct Grab {
    KeyCode keycode = 0;
    unsigned int mask = 0;
    Handler handler;
    bool held = false;
  };
  std::map<Accelerator, Grab> grabs;
  std::jthread reader;

  void read_events(std::stop_token stop) {
    const int fd = ConnectionNumber(display.get());
    while (!stop.stop_requested()) {
      pollfd watched{fd, POLLIN, 0};
      (void)::poll(&watched, 1, 50);
      std::vector<std::pair<Accelerator, std::pair<Handler, ShortcutState>>> calls;
      {
        std::lock_guard lock(mutex);
        if (lost) return;
        while (XPending(display.get()) > 0) {
          XEvent event;
          XNextEvent(display.get(), &event);
          if (event.type != KeyPress && event.type != KeyRelease) continue;
          const unsigned int mask = event.xkey.state & ~(LockMask | Mod2Mask);
          for (auto& [accelerator, grab] : grabs) {
            if (grab.keycode != event.xkey.keycode) continue;
            if (event.type == KeyPress && mask == grab.mask && !grab.held) {
              grab.held = true;
              calls.push_back({accelerator, {grab.handler, ShortcutState::Pressed}});
            } else if (event.type == KeyRelease && grab.held) {
              grab.held = false;
              calls.push_back({accelerator, {grab.handler, ShortcutState::Released}});
            }
          }
        }
      }
      for (auto& [accelerator, call] : calls) call.first(accelerator, call.second);
    }
  }

  void ungrab(const Grab& grab) {
    const Window root = DefaultRootWindow(display.get());
    for (unsigned int variant : kLockVariants) {
      XUngrabKey(display.get(), grab.keycode, grab.mask | variant, root);
    }
    XSync(display.get(), False);
  }
};

std::expected<std::unique_ptr<X11GlobalKeys>, std::string> X11GlobalKeys::open() {
  auto state = std::make_unique<State>();
  auto display = open_watch_display(&state->lost);
  if (!display) return std::unexpected(std::move(display).error());
  state->display = std::move(*display);
  Bool supported = False;
  XkbSetDetectableAutoRepeat(state->display.get(), True, &supported);
  State* raw = state.get();
  state->reader = std::jthread([raw](std::stop_token stop) { raw->read_events(stop); });
  return std::unique_ptr<X11GlobalKeys>(new X11GlobalKeys(std::move(state)));
}

X11GlobalKeys::X11GlobalKeys(std::unique_ptr<State> state) : state_(std::move(state)) {}

X11GlobalKeys::~X11GlobalKeys() {
  state_->reader.request_stop();
  if (state_->reader.joinable()) state_->reader.join();
  std::lock_guard lock(state_->mutex);
  if (state_->lost) {
    (void)state_->display.release();  // a lost connection must not be closed
    return;
  }
  for (const auto& [accelerator, grab] : state_->grabs) state_->ungrab(grab);
}

std::expected<void, std::string> X11GlobalKeys::register_shortcut(const Accelerator& accelerator,
                                                                  Handler handler) {
  std::lock_guard lock(state_->mutex);
  if (state_->lost) return std::unexpected(std::string("the X server connection was lost"));
  if (state_->grabs.contains(accelerator)) {
    return std::unexpected(already_registered_text(accelerator));
  }
  Display* display = state_->display.get();
  const KeySym keysym = XStringToKeysym(accelerator.key.c_str());
  const KeyCode keycode = keysym == NoSymbol ? 0 : XKeysymToKeycode(display, keysym);
  if (keycode == 0) {
    return std::unexpected(
        fmt::format("Shortcut {}: the key is not on this keyboard", accelerator.text()));
  }
  State::Grab grab{keycode, x_modifiers(accelerator.modifiers), std::move(handler), false};
  const Window root = DefaultRootWindow(display);
  bool refused = false;
  {
    auto& errors = grab_errors();
    std::lock_guard errors_lock(errors.mutex);
    XSync(display, False);
    errors.display = display;
    errors.refused = false;
    auto* previous = XSetErrorHandler(catch_grab_error);
    for (unsigned int variant : kLockVariants) {
      XGrabKey(display, keycode, grab.mask | variant, root, False, GrabModeAsync, GrabModeAsync);
    }
    XSync(display, False);
    XSetErrorHandler(previous);
    refused = errors.refused;
    errors.display = nullptr;
  }
  if (refused) {
    state_->ungrab(grab);  // the variants that were granted
    return std::unexpected(
        fmt::format("Shortcut {} is already taken by another program", accelerator.text()));
  }
  state_->grabs.emplace(accelerator, std::move(grab));
  return {};
}

std::expected<void, std::string> X11GlobalKeys::unregister_shortcut(
    const Accelerator& accelerator) {
  std::lock_guard lock(state_->mutex);
  auto found = state_->grabs.find(accelerator);
  if (found == state_->grabs.end()) {
    return std::unexpected(fmt::format("Shortcut {} is not registered", accelerator.text()));
  }
  if (!state_->lost) state_->ungrab(found->second);
  state_->grabs.erase(found);
  return {};
}

bool X11GlobalKeys::is_registered(const Accelerator& accelerator) const {
  std::lock_guard lock(state_->mutex);
  return state_->grabs.contains(accelerator);
}

}  // namespace tarsk::platform::x11
