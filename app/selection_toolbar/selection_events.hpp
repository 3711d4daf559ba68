#pragma once

// What the platform monitors send to the toolbar controller: one unbounded
// channel with any number of senders and one receiver. The receiver's
// `receive` ends (no value) once every sender is gone and the queue is
// drained.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "app/selection_toolbar/selection_debounce.hpp"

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

struct SelectionChannelState;

// A sending end; copies are further senders. A send after the receiver is
// gone drops the event.
class SelectionEventSender {
 public:
  SelectionEventSender() = default;
  explicit SelectionEventSender(std::shared_ptr<SelectionChannelState> state);
  SelectionEventSender(const SelectionEventSender& other);
  SelectionEventSender& operator=(const SelectionEventSender& other);
  SelectionEventSender(SelectionEventSender&& other) noexcept;
  SelectionEventSender& operator=(SelectionEventSender&& other) noexcept;
  ~SelectionEventSender();

  void send(SelectionPlatformEvent event) const;
  explicit operator bool() const { return state_ != nullptr; }

 private:
  void release();
  std::shared_ptr<SelectionChannelState> state_;
};

class SelectionEventReceiver {
 public:
  explicit SelectionEventReceiver(std::shared_ptr<SelectionChannelState> state);
  SelectionEventReceiver(SelectionEventReceiver&&) noexcept = default;
  SelectionEventReceiver& operator=(SelectionEventReceiver&&) noexcept = default;
  ~SelectionEventReceiver();

  // The next event; none once every sender is gone and nothing is queued.
  std::optional<SelectionPlatformEvent> receive();
  // The next event if one is queued now.
  std::optional<SelectionPlatformEvent> try_receive();

 private:
  std::shared_ptr<SelectionChannelState> state_;
};

std::pair<SelectionEventSender, SelectionEventReceiver> selection_event_channel();

}  // namespace tarsk::app
