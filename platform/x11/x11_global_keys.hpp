#pragma once

// Global shortcuts on an X server: each accelerator is grabbed with
// XGrabKey on the root window, with its modifiers alone and with CapsLock,
// NumLock and both added (so that the lock keys do not hide a press), on a
// connection of its own whose thread reads the key events. A key held down
// is one press: the server's repeats are not reported (detectable
// auto-repeat) and a press while the key is held is dropped. A key another
// client grabbed first (BadAccess) is refused, and nothing of it stays
// grabbed.

#include <expected>
#include <memory>
#include <string>

#include "platform/global_shortcuts.hpp"

namespace tarsk::platform::x11 {

class X11GlobalKeys final : public GlobalShortcuts {
 public:
  // Opens `DISPLAY` and starts the reading thread; the display's error
  // when it does not open.
  static std::expected<std::unique_ptr<X11GlobalKeys>, std::string> open();
  ~X11GlobalKeys() override;

  std::expected<void, std::string> register_shortcut(const Accelerator& accelerator,
                                                     Handler handler) override;
  std::expected<void, std::string> unregister_shortcut(const Accelerator& accelerator) override;
  bool is_registered(const Accelerator& accelerator) const override;

  struct State;

 private:
  explicit X11GlobalKeys(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tarsk::platform::x11
