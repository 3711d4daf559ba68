#pragma once

// The selection monitors: two long-lived threads started as one unit, the
// selection thread (watches the primary selection) and the input thread
// (global keys and buttons). Both send into the controller's event channel.
// Starting waits until each thread has reported its start, one after the
// other; a failed start leaves no thread running. Dropping the handle stops
// both threads and joins them.
//
// The thread bodies and the way threads are made are handed in, so that
// the protocol runs the same over X11 and over scripted bodies in tests.

#include <atomic>
#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "app/selection_toolbar/runtime_status.hpp"
#include "app/selection_toolbar/selection_events.hpp"
#include "base/sync/oneshot.hpp"

namespace tarsk::app {

// A monitor thread's stop signal: set once; `fd` becomes readable when it
// is set, for threads that wait in poll().
class MonitorStop {
 public:
  MonitorStop();
  ~MonitorStop();
  MonitorStop(const MonitorStop&) = delete;
  MonitorStop& operator=(const MonitorStop&) = delete;

  void request();
  bool requested() const { return requested_.load(); }
  int fd() const { return fd_; }
  // Waits until the stop is requested.
  void wait();

 private:
  std::atomic<bool> requested_{false};
  int fd_ = -1;
  std::mutex mutex_;
  std::condition_variable changed_;
};

// The one start result a monitor thread sends to its starter: success or
// the error text. Dropped unsent (the thread ended before reporting), the
// starter sees the channel closed.
using StartResult = std::expected<void, std::string>;
using StartReport = base::sync::OneShotSender<StartResult>;

using MonitorBody = std::function<void(SelectionEventSender events,
                                       std::shared_ptr<MonitorStop> stop, StartReport report)>;
// Starts `body` on a new thread named `name` (cut to the 15 bytes a thread
// name holds), or the system's error text.
using ThreadSpawner = std::function<std::expected<std::thread, std::string>(
    std::string_view name, std::function<void()> body)>;

std::expected<std::thread, std::string> spawn_named_thread(std::string_view name,
                                                           std::function<void()> body);

struct MonitorBodies {
  MonitorBody selection;
  MonitorBody input;
  ThreadSpawner spawn = spawn_named_thread;
};

inline constexpr std::string_view kSelectionThreadName = "selection-toolbar-uia";
inline constexpr std::string_view kInputThreadName = "selection-toolbar-global-events";

struct MonitorStartError {
  std::string code;
  std::string message;
  ToolbarPermission permission = ToolbarPermission::NotRequired;
};

class SelectionMonitorHandle {
 public:
  SelectionMonitorHandle(std::shared_ptr<MonitorStop> selection_stop, std::thread selection,
                         std::shared_ptr<MonitorStop> input_stop, std::thread input);
  // Stops the selection thread, then the input thread; joins them in the
  // same order.
  ~SelectionMonitorHandle();
  SelectionMonitorHandle(const SelectionMonitorHandle&) = delete;
  SelectionMonitorHandle& operator=(const SelectionMonitorHandle&) = delete;

 private:
  std::shared_ptr<MonitorStop> selection_stop_;
  std::thread selection_;
  std::shared_ptr<MonitorStop> input_stop_;
  std::thread input_;
};

// Starts the selection thread and waits for its report, then the input
// thread and waits for its report. Errors: "uia_thread_failed" (no thread),
// "uia_start_failed" (ended without a report), "uia_unavailable" (reported
// an error), and for the input thread "windows_global_event_thread_failed",
// "windows_global_event_start_failed", "windows_global_event_unavailable";
// a failing input thread first has the selection thread stopped and joined.
std::expected<std::unique_ptr<SelectionMonitorHandle>, MonitorStartError> start_selection_monitors(
    const SelectionEventSender& events, const MonitorBodies& bodies);

}  // namespace tarsk::app
