#pragma once

// The selection toolbar over X11: the two monitor thread bodies and the
// read that follows a click.
//
// - The selection thread reads each new owner of the primary selection:
//   actionable text becomes a selection anchored at the pointer (X has no
//   selection geometry), no owner or no actionable text a clear, a lost
//   connection a monitor error "uia_selection_failed".
// - The input thread turns Escape (without Alt) into a dismiss and buttons
//   1 to 3 into pointer-downs, and starts a read at each release of button
//   1.
// - The read counts the primary selection only when its owner changed at
//   or after that click's press: X keeps PRIMARY after a deselect, and a
//   plain click must not bring an old selection back.
//
// Every observation names its application by the lower-cased file name of
// the owner's executable (`source_app`), its owner window's name (or
// "window:<pid>") and the owner window's id.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/selection_toolbar/selection_monitors.hpp"
#include "app/selection_toolbar/selection_read.hpp"

namespace tarsk::platform {
class Clipboard;
namespace x11 {
class X11Desktop;
struct OwnedSelection;
}  // namespace x11
}  // namespace tarsk::platform

namespace tarsk::app {

// When the primary selection last changed owner (server time), as the
// selection thread saw it.
struct PrimaryOwnership {
  std::atomic<bool> known{false};
  std::atomic<std::uint32_t> changed_at{0};

  void record(std::uint32_t time) {
    changed_at.store(time);
    known.store(true);
  }
  // Whether the owner changed at or after `pressed_at` (times wrap after
  // 49 days; the difference decides).
  bool changed_since(std::uint32_t pressed_at) const {
    return known.load() && static_cast<std::int32_t>(changed_at.load() - pressed_at) >= 0;
  }
};

// Started for each release of the left button with the release position
// and the press time; it must not block the input thread.
using SelectionReadStarter = std::function<void(const SelectionEventSender& events, double x,
                                                double y, std::uint32_t pressed_at)>;

// The application of a process: the lower-cased file name of its
// executable, or "process:<pid>" when that cannot be read.
std::string process_app_name(pid_t pid);

// An observation of a selection's owner and text, anchored at (x, y).
SelectionObservation observation_from_owner(platform::x11::OwnedSelection owned, double x,
                                            double y);

MonitorBody x11_selection_monitor(std::shared_ptr<PrimaryOwnership> ownership);
MonitorBody x11_input_monitor(SelectionReadStarter start_read);

// The desktop of the read after a click, over X11.
class X11SelectionReadPlatform final : public SelectionReadPlatform {
 public:
  X11SelectionReadPlatform(std::shared_ptr<PrimaryOwnership> ownership,
                           std::shared_ptr<platform::x11::X11Desktop> desktop,
                           platform::Clipboard* clipboard, std::stop_token stop);

  NativeRead read_at_pointer(double x, double y, std::uint32_t pressed_at) override;
  std::optional<pid_t> foreground_process_id() override;
  std::optional<std::string> process_executable_name(pid_t pid) override;
  std::optional<std::string> read_clipboard_text() override;
  void write_clipboard_text(std::optional<std::string> text) override;
  std::uint64_t clipboard_sequence() override;
  int send_copy_keys() override;
  bool sleep_for(std::chrono::milliseconds span) override;
  std::chrono::steady_clock::time_point now() override;

 private:
  std::shared_ptr<PrimaryOwnership> ownership_;
  std::shared_ptr<platform::x11::X11Desktop> desktop_;
  platform::Clipboard* clipboard_;
  std::stop_token stop_;
};

// Everything the program's monitors share: the ownership record, the
// desktop connection, the clipboard and the read threads.
struct X11ToolbarPlatform {
  std::shared_ptr<PrimaryOwnership> ownership = std::make_shared<PrimaryOwnership>();
  std::shared_ptr<platform::x11::X11Desktop> desktop;
  platform::Clipboard* clipboard = nullptr;
  std::shared_ptr<SelectionReadThreads> reads = std::make_shared<SelectionReadThreads>();

  // Both thread bodies, the input thread starting a read thread (over this
  // platform) at each release.
  MonitorBodies bodies();
};

}  // namespace tarsk::app
