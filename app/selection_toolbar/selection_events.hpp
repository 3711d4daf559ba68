#pragma once

// What the platform monitors send to the toolbar controller: one unbounded
// channel with any number of senders and one receiver, which sees the
// channel closed once every sender is gone and the queue is drained.

#include <string>
#include <utility>
#include <variant>

#include "app/selection_toolbar/selection_debounce.hpp"
#include "base/sync/fifo.hpp"

namespace tarsk::app {

struct SelectionEvent {
  SelectionObservation observation;
};
struct ClearEvent {};
enum class DismissCause { Escape };
struct DismissEvent {
  DismissCause cause = DismissCause::Escape;
};
struct PointerDownEvent {
  double x = 0;
  double y = 0;
};
struct MonitorErrorEvent {
  std::string code;
  std::string message;
};

using SelectionPlatformEvent =
    std::variant<SelectionEvent, ClearEvent, DismissEvent, PointerDownEvent, MonitorErrorEvent>;

// Senders are copies of one another; a send after the receiver is gone
// hands the event back, and the monitors drop it.
using SelectionEventSender = base::sync::FifoSender<SelectionPlatformEvent>;
using SelectionEventReceiver = base::sync::FifoReceiver<SelectionPlatformEvent>;

inline std::pair<SelectionEventSender, SelectionEventReceiver> selection_event_channel() {
  return base::sync::fifo<SelectionPlatformEvent>();
}

}  // namespace tarsk::app
