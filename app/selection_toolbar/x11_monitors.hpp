#pragma once

// The monitor thread bodies over X11.

#include <sys/types.h>

#include <functional>
#include <string>

#include "app/selection_toolbar/selection_monitors.hpp"

namespace tarsk::app {

// Started for each release of the left button, with the release position;
// it reads the selection and sends what it finds. Runs on a thread of its
// own and must not block the input thread.
using SelectionReadStarter =
    std::function<void(const SelectionEventSender& events, double x, double y)>;

// The selection thread: each new owner of the primary selection is read;
// actionable text becomes a selection (anchored at the pointer), no owner or
// no actionable text a clear, a lost connection a monitor error
// "uia_selection_failed".
MonitorBody x11_selection_monitor();

// The application of a process: the lower-cased file name of its
// executable, or "process:<pid>" when that cannot be read.
std::string process_app_name(pid_t pid);

// The input thread: Escape without Alt sends a dismiss, buttons 1 to 3
// send a pointer-down at the pointer, a release of button 1 starts a read.
MonitorBody x11_input_monitor(SelectionReadStarter start_read);

}  // namespace tarsk::app
