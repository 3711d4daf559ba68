/*
 * Turns primary-selection changes and global input into toolbar events, and carries out the read
 * that follows a left click. The selection thread stamps each owner change into the shared
 * ownership record, and the click's read compares that stamp with its press time, so both must
 * hold the same record. Reads started by an owner change and reads started by a click build their
 * observations through one function, which names an application the same way for both. The click's
 * read runs on a thread of its own, so the input thread can go on watching while it waits for the
 * selection owner.
 */
#include "app/selection_toolbar/x11_monitors.hpp"

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "app/selection_toolbar/selection_text.hpp"
#include "app/selection_toolbar/toolbar_log.hpp"
#include "base/log.hpp"
#include "base/log_fields.hpp"
#include "base/unicode.hpp"
#include "platform/clipboard.hpp"
#include "platform/x11/x11_desktop.hpp"
#include "platform/x11/x11_input.hpp"
#include "platform/x11/x11_selection.hpp"

namespace tarsk::app {

// The exe link leads to the real binary, so a program started through a symlink gets the target's
// file name. With the error_code overload a process that has gone, or a link that may not be read,
// throws nothing: the name stays empty and the pid form is returned.
std::string process_app_name(pid_t pid) {
  std::error_code error;
  auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
  std::string name = error ? std::string() : exe.filename().string();
  // A replaced executable reads as "<path> (deleted)".
  if (constexpr std::string_view kDeleted = " (deleted)"; name.ends_with(kDeleted)) {
    // For example "Code (deleted)" has 14 characters, loses the last 10 and becomes "Code".
    name.resize(name.size() - kDeleted.size());
  }
  if (name.empty()) return "process:" + std::to_string(pid);
  return base::unicode::ascii_lowercase(name);
}

// Takes `owned` by value so that its text and name can be moved out instead of copied. An owner
// without a pid gets "process:0" as its application and, when it has no name either, "window:0" as
// its label.
SelectionObservation observation_from_owner(platform::x11::OwnedSelection owned, double x,
                                            double y) {
  const std::string pid = owned.pid ? std::to_string(*owned.pid) : "0";
  SelectionObservation observation;
  observation.text = std::move(owned.text);
  observation.source_app = owned.pid ? process_app_name(*owned.pid) : "process:" + pid;
  observation.source_label =
      owned.owner_name.empty() ? "window:" + pid : std::move(owned.owner_name);
  observation.element_key = std::to_string(owned.owner);
  observation.anchor = {x, y, 1, 1};
  observation.anchor_kind = AnchorKind::Pointer;
  return observation;
}

namespace {

using base::log::log_line;

constexpr std::string_view kLinux = "linux";

// The diagnostics of one read that an owner change started.
class EventReadLog {
 public:
  void started() {
    // One EventReadLog serves the whole selection thread, so each start resets the clock and the
    // outcome that follows measures its own read only.
    start_ = std::chrono::steady_clock::now();
    base::log::debug(toolbar_log::kPlatform, "{}",
                     log_line("[selection-toolbar-diagnostics] native_read_started",
                              {{"platform", kLinux}, {"trigger", "event"}}));
  }
  void success(std::string_view text) {
    base::log::debug(toolbar_log::kPlatform, "{}",
                     log_line("[selection-toolbar-diagnostics] native_read",
                              {{"platform", kLinux},
                               {"trigger", "event"},
                               {"outcome", "success"},
                               {"chars", toolbar_log::text_length(text)},
                               {"elapsed_ms", elapsed()}}));
  }
  void empty() {
    base::log::debug(
        toolbar_log::kPlatform, "{}",
        log_line("[selection-toolbar-diagnostics] native_read", {{"platform", kLinux},
                                                                 {"trigger", "event"},
                                                                 {"outcome", "empty"},
                                                                 {"elapsed_ms", elapsed()}}));
  }
  void failed() {
    base::log::debug(
        toolbar_log::kPlatform, "{}",
        log_line("[selection-toolbar-diagnostics] native_read", {{"platform", kLinux},
                                                                 {"trigger", "event"},
                                                                 {"outcome", "failed"},
                                                                 {"stage", "selection"},
                                                                 {"error_code", 0},
                                                                 {"elapsed_ms", elapsed()}}));
  }

 private:
  std::uint64_t elapsed() const {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - start_)
                                          .count());
  }
  // Initialised as well as set by started(), so a failure reported before the first read still has
  // a time to count from.
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace

MonitorBody x11_selection_monitor(std::shared_ptr<PrimaryOwnership> ownership) {
  return [ownership](SelectionEventSender events, std::shared_ptr<MonitorStop> stop,
                     StartReport report) {
    // The callbacks hold `read` and `events` by reference, so they may run only while the watch
    // below has not returned.
    EventReadLog read;
    platform::x11::SelectionCallbacks callbacks{
        [&] { read.started(); },
        [&](platform::x11::OwnedSelection selection, std::uint32_t changed_at) {
          // Recorded before the text is judged, so blank or unreadable selections count as owner
          // changes too. A click's read must compare its press with the latest change, whatever
          // that change brought.
          if (ownership) ownership->record(changed_at);
          log_native_text_received(selection.text);
          if (!is_actionable_text(selection.text)) {
            log_native_read_skipped("non_actionable_text");
            read.empty();
            (void)events.send(ClearEvent{});
            return;
          }
          read.success(selection.text);
          // Copied out first: the next line moves the selection away, and the order in which call
          // arguments are evaluated is not fixed.
          const double x = selection.pointer_x, y = selection.pointer_y;
          (void)events.send(SelectionEvent{observation_from_owner(std::move(selection), x, y)});
        },
        [&](std::uint32_t changed_at, bool had_owner) {
          if (ownership) ownership->record(changed_at);
          // With an owner, the owner gave no text; without one, PRIMARY was given up. Only the
          // logged reason differs, as both end in a clear.
          log_native_read_skipped(had_owner ? "text_pattern_unavailable" : "no_selection_range");
          read.empty();
          (void)events.send(ClearEvent{});
        },
        [&](std::string message) {
          read.failed();
          (void)events.send(MonitorErrorEvent{"uia_selection_failed", std::move(message)});
        }};
    // The start result is passed on from inside the watch, so a failure to start reaches whoever
    // started the monitors as an error text.
    platform::x11::watch_primary_selection(
        stop->fd(), callbacks,
        [&](std::expected<void, std::string> started) { (void)report.send(std::move(started)); });
  };
}

MonitorBody x11_input_monitor(SelectionReadStarter start_read) {
  return [start_read](SelectionEventSender events, std::shared_ptr<MonitorStop> stop,
                      StartReport report) {
    platform::x11::InputCallbacks callbacks{
        [&] { (void)events.send(DismissEvent{DismissCause::Escape}); },
        [&](double x, double y) {
          (void)events.send(PointerDownEvent{x, y});
        },
        [&](double x, double y, std::uint32_t pressed_at) {
          // An empty starter is allowed and makes releases do nothing. `events` is lent for the
          // call only, so a starter that works on after returning must copy it.
          if (start_read) start_read(events, x, y, pressed_at);
        }};
    platform::x11::watch_global_input(
        stop->fd(), callbacks,
        [&](std::expected<void, std::string> started) { (void)report.send(std::move(started)); });
  };
}

// ---------------------------------------------------------------- the read

X11SelectionReadPlatform::X11SelectionReadPlatform(
    std::shared_ptr<PrimaryOwnership> ownership, std::shared_ptr<platform::x11::X11Desktop> desktop,
    platform::Clipboard* clipboard, std::stop_token stop)
    : ownership_(std::move(ownership)),
      desktop_(std::move(desktop)),
      clipboard_(clipboard),
      stop_(std::move(stop)) {}

// Nothing (nullopt) means that this click selected no usable text, while a failure means that the
// X connection could not be opened or was lost. Each call opens its own connection and shares none
// with the monitor threads.
NativeRead X11SelectionReadPlatform::read_at_pointer(double x, double y, std::uint32_t pressed_at) {
  auto reader = platform::x11::SelectionReader::open();
  if (!reader) return std::unexpected(NativeReadFailure{"uia_init", 0});
  const std::uint64_t owner = (*reader)->owner("PRIMARY");
  // Checked after each query and before its answer is used: on a lost connection, an owner of 0 or
  // a missing text would otherwise pass for "nothing selected".
  if ((*reader)->lost()) return std::unexpected(NativeReadFailure{"selection", 0});
  // With a press at 5000, a change at 5200 gives 200 and the read goes on; a change at 4000 gives
  // -1000 and is skipped. Across the wrap, a press at 0xFFFFFFF0 and a change at 0x10 give 32,
  // which still counts as newer.
  if (owner == 0 || !ownership_ || !ownership_->changed_since(pressed_at)) {
    log_native_read_skipped("no_selection_range");
    return std::nullopt;
  }
  auto text = (*reader)->text("PRIMARY");
  if ((*reader)->lost()) return std::unexpected(NativeReadFailure{"selection", 0});
  if (!text) {
    log_native_read_skipped("text_pattern_unavailable");
    return std::nullopt;
  }
  log_native_text_received(*text);
  if (!is_actionable_text(*text)) {
    log_native_read_skipped("non_actionable_text");
    return std::nullopt;
  }
  platform::x11::OwnedSelection owned = (*reader)->describe_owner(owner);
  owned.text = std::move(*text);
  // x and y are the caller's release point, so the anchor stays there even if the pointer has
  // moved during the read.
  return observation_from_owner(std::move(owned), x, y);
}

std::optional<pid_t> X11SelectionReadPlatform::foreground_process_id() {
  return desktop_ ? desktop_->foreground_process_id() : std::nullopt;
}

std::optional<std::string> X11SelectionReadPlatform::process_executable_name(pid_t pid) {
  std::string name = process_app_name(pid);
  // process_app_name reports an unreadable executable through this prefix; here it has to become
  // "no name", or the pid form would be compared as if it were a program's name.
  if (name.starts_with("process:")) return std::nullopt;
  return name;
}

std::optional<std::string> X11SelectionReadPlatform::read_clipboard_text() {
  return clipboard_ ? clipboard_->read_text() : std::nullopt;
}

void X11SelectionReadPlatform::write_clipboard_text(std::optional<std::string> text) {
  if (clipboard_) (void)clipboard_->write_text(std::move(text));
}

std::uint64_t X11SelectionReadPlatform::clipboard_sequence() {
  // Without a clipboard the count stays at 0, so a caller that waits for it to change sees no
  // change.
  return clipboard_ ? clipboard_->change_count() : 0;
}

int X11SelectionReadPlatform::send_copy_keys() { return desktop_ ? desktop_->send_copy_keys() : 0; }

// Sleeps for `span` but wakes early when a stop is requested; true means that the read may go on.
// A default stop token can't be stopped, so with one the full span passes.
bool X11SelectionReadPlatform::sleep_for(std::chrono::milliseconds span) {
  std::mutex mutex;
  std::condition_variable_any wake;
  // The mutex and condition are local and nobody notifies them. The predicate is constantly false,
  // so a spurious wake-up goes back to waiting and only the timeout or the stop ends it.
  std::unique_lock lock(mutex);
  (void)wake.wait_for(lock, stop_, span, [] { return false; });
  return !stop_.stop_requested();
}

std::chrono::steady_clock::time_point X11SelectionReadPlatform::now() {
  return std::chrono::steady_clock::now();
}

MonitorBodies X11ToolbarPlatform::bodies() {
  // The shared pointers are copied into the starter, so reads keep the record and the desktop
  // alive after this object is gone. The clipboard is a plain pointer and has to outlive every
  // read.
  auto start_read = [ownership = ownership, desktop = desktop, clipboard = clipboard,
                     reads = reads](const SelectionEventSender& events, double x, double y,
                                    std::uint32_t pressed_at) {
    (void)reads->start([=](std::stop_token stop) {
      // Built on the read thread, because the stop token belongs to that one read; `[=]` has also
      // copied the event sender, which was only lent to the starter.
      X11SelectionReadPlatform platform(ownership, desktop, clipboard, std::move(stop));
      read_selected_text(platform, events, {x, y, pressed_at});
    });
  };
  return MonitorBodies{x11_selection_monitor(ownership), x11_input_monitor(std::move(start_read))};
}

}  // namespace tarsk::app
