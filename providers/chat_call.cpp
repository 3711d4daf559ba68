#include "providers/chat_call.hpp"

#include <mutex>
#include <utility>

#include "base/http/engine.hpp"

namespace tarsk::providers {

// The transfer and the pause asked for, under one mutex. Nothing that waits
// runs under it: the transfer's pause waits only off the engine thread, and
// `pause` is called from the handler, on it.
struct ChatCall::Control {
  std::mutex mutex;
  std::shared_ptr<base::http::PushTransfer> transfer;
  bool pause_wanted = false;
  bool cancelled = false;

  ~Control() {
    if (transfer) transfer->cancel_without_waiting();
  }

  std::shared_ptr<base::http::PushTransfer> take() {
    std::lock_guard lock(mutex);
    cancelled = true;
    return std::move(transfer);
  }
};

ChatCall::ChatCall() : control_(std::make_shared<Control>()) {}

ChatCall& ChatCall::operator=(ChatCall&& other) noexcept {
  if (this != &other) {
    cancel_without_waiting();
    control_ = std::move(other.control_);
  }
  return *this;
}

ChatCall::~ChatCall() { cancel_without_waiting(); }

void ChatCall::pause() {
  if (!control_) return;
  std::lock_guard lock(control_->mutex);
  control_->pause_wanted = true;
  if (control_->transfer) control_->transfer->pause();
}

void ChatCall::resume() {
  if (!control_) return;
  std::lock_guard lock(control_->mutex);
  control_->pause_wanted = false;
  if (control_->transfer) control_->transfer->resume();
}

void ChatCall::cancel() {
  if (!control_) return;
  if (auto transfer = control_->take()) transfer->cancel();
}

void ChatCall::cancel_without_waiting() {
  if (!control_) return;
  if (auto transfer = control_->take()) transfer->cancel_without_waiting();
}

void ChatCall::attach(base::http::PushTransfer transfer) {
  if (!control_) return;
  auto held = std::make_shared<base::http::PushTransfer>(std::move(transfer));
  bool pause = false;
  {
    std::lock_guard lock(control_->mutex);
    if (!control_->cancelled) {
      control_->transfer = held;
      pause = control_->pause_wanted;
      held.reset();
    }
  }
  if (held) return held->cancel_without_waiting();
  if (!pause) return;
  std::shared_ptr<base::http::PushTransfer> attached;
  {
    std::lock_guard lock(control_->mutex);
    attached = control_->transfer;
  }
  if (!attached) return;
  // Off the engine thread this may wait for a running handler, which may
  // itself take the mutex: so it runs outside it, and a resume that came
  // meanwhile is made good afterwards.
  attached->pause();
  std::lock_guard lock(control_->mutex);
  if (!control_->pause_wanted) attached->resume();
}

}  // namespace tarsk::providers
