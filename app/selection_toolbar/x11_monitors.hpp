#pragma once

// The monitor thread bodies over X11.

#include <functional>

#include "app/selection_toolbar/selection_monitors.hpp"

namespace tarsk::app {

// Started for each release of the left button, with the release position;
// it reads the selection and sends what it finds. Runs on a thread of its
// own and must not block the input thread.
using SelectionReadStarter =
    std::function<void(const SelectionEventSender& events, double x, double y)>;

// The input thread: Escape without Alt sends a dismiss, buttons 1 to 3
// send a pointer-down at the pointer, a release of button 1 starts a read.
MonitorBody x11_input_monitor(SelectionReadStarter start_read);

}  // namespace tarsk::app
