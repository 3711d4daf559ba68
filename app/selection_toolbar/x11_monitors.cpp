#include "app/selection_toolbar/x11_monitors.hpp"

#include "platform/x11/x11_input.hpp"

namespace tarsk::app {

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
