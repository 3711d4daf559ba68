#include "app/selection_toolbar/selection_events.hpp"

namespace tarsk::app {

struct SelectionChannelState {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<SelectionPlatformEvent> queue;
  std::size_t senders = 0;
  bool receiver_gone = false;
};

SelectionEventSender::SelectionEventSender(std::shared_ptr<SelectionChannelState> state)
    : state_(std::move(state)) {
  if (state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
}

SelectionEventSender::SelectionEventSender(const SelectionEventSender& other)
    : SelectionEventSender(other.state_) {}

SelectionEventSender& SelectionEventSender::operator=(const SelectionEventSender& other) {
  if (this != &other) *this = SelectionEventSender(other);
  return *this;
}

SelectionEventSender::SelectionEventSender(SelectionEventSender&& other) noexcept
    : state_(std::move(other.state_)) {}

SelectionEventSender& SelectionEventSender::operator=(SelectionEventSender&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

SelectionEventSender::~SelectionEventSender() { release(); }

void SelectionEventSender::release() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    --state_->senders;
  }
  state_->ready.notify_all();
  state_.reset();
}

void SelectionEventSender::send(SelectionPlatformEvent event) const {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->receiver_gone) return;
    state_->queue.push_back(std::move(event));
  }
  state_->ready.notify_one();
}

SelectionEventReceiver::SelectionEventReceiver(std::shared_ptr<SelectionChannelState> state)
    : state_(std::move(state)) {}

SelectionEventReceiver::~SelectionEventReceiver() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->receiver_gone = true;
  state_->queue.clear();
}

std::optional<SelectionPlatformEvent> SelectionEventReceiver::receive() {
  std::unique_lock lock(state_->mutex);
  state_->ready.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
  if (state_->queue.empty()) return std::nullopt;
  auto event = std::move(state_->queue.front());
  state_->queue.pop_front();
  return event;
}

std::optional<SelectionPlatformEvent> SelectionEventReceiver::try_receive() {
  std::lock_guard lock(state_->mutex);
  if (state_->queue.empty()) return std::nullopt;
  auto event = std::move(state_->queue.front());
  state_->queue.pop_front();
  return event;
}

std::pair<SelectionEventSender, SelectionEventReceiver> selection_event_channel() {
  auto state = std::make_shared<SelectionChannelState>();
  SelectionEventSender sender(state);
  return {std::move(sender), SelectionEventReceiver(std::move(state))};
}

}  // namespace tarsk::app
