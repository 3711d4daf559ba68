#pragma once

// Global keys and buttons under X11, read as XInput 2 raw events on the
// root window (they reach us whatever window has the focus, and the
// application still gets them). Runs on the calling thread until `stop_fd`
// becomes readable.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>

namespace tarsk::platform::x11 {

struct InputCallbacks {
  // Escape went down without Alt held.
  std::function<void()> escape;
  // Button 1, 2 or 3 went down; the pointer's root position.
  std::function<void(double x, double y)> button_down;
  // Button 1 came up; the pointer's root position and the server time at
  // which that button went down.
  std::function<void(double x, double y, std::uint32_t pressed_at)> left_release;
};

// Opens the display (`DISPLAY`), selects the raw events and calls `report`
// once: success when events flow, or why not ("cannot open display …",
// "XInput 2 is not available"); then watches until `stop_fd` is readable
// or the connection ends.
void watch_global_input(int stop_fd, const InputCallbacks& callbacks,
                        const std::function<void(std::expected<void, std::string>)>& report);

}  // namespace tarsk::platform::x11
