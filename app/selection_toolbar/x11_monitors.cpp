#include "app/selection_toolbar/x11_monitors.hpp"

#include <filesystem>

#include "app/selection_toolbar/selection_text.hpp"
#include "base/unicode.hpp"
#include "platform/x11/x11_input.hpp"
#include "platform/x11/x11_selection.hpp"

namespace tarsk::app {

std::string process_app_name(pid_t pid) {
  std::error_code error;
  auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
  std::string name = error ? std::string() : exe.filename().string();
  // A replaced executable reads as "<path> (deleted)".
  if (constexpr std::string_view kDeleted = " (deleted)"; name.ends_with(kDeleted)) {
    name.resize(name.size() - kDeleted.size());
  }
  if (name.empty()) return "process:" + std::to_string(pid);
  return base::unicode::ascii_lowercase(name);
}

MonitorBody x11_selection_monitor() {
  return [](SelectionEventSender events, std::shared_ptr<MonitorStop> stop, StartReport report) {
    platform::x11::SelectionCallbacks callbacks{
        [&](platform::x11::PrimarySelection selection) {
          if (!is_actionable_text(selection.text)) {
            (void)events.send(ClearEvent{});
            return;
          }
          const std::string pid = selection.pid ? std::to_string(*selection.pid) : "0";
          SelectionObservation observation;
          observation.text = std::move(selection.text);
          observation.source_app =
              selection.pid ? process_app_name(*selection.pid) : "process:" + pid;
          observation.source_label =
              selection.owner_name.empty() ? "window:" + pid : std::move(selection.owner_name);
          observation.element_key = std::to_string(selection.owner);
          observation.anchor = {selection.pointer_x, selection.pointer_y, 1, 1};
          observation.anchor_kind = AnchorKind::Pointer;
          (void)events.send(SelectionEvent{std::move(observation)});
        },
        [&] { (void)events.send(ClearEvent{}); },
        [&](std::string message) {
          (void)events.send(MonitorErrorEvent{"uia_selection_failed", std::move(message)});
        }};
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
        [&](double x, double y) {
          if (start_read) start_read(events, x, y);
        }};
    platform::x11::watch_global_input(
        stop->fd(), callbacks,
        [&](std::expected<void, std::string> started) { (void)report.send(std::move(started)); });
  };
}

}  // namespace tarsk::app
