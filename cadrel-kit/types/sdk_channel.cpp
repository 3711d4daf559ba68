/*
 * Implements a bounded queue that sender handles and one receiver share through a single
 * mutex-guarded state. Senders waiting for room and a receiver waiting for messages sleep on the
 * same condition variable, so a change that can end a wait is followed by notify_all. The end of
 * the channel is derived from a count of live senders and a flag for the receiver. Handles share
 * ownership of the state, so either side may go away first.
 */
#include "cadrel-kit/types/sdk_channel.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace cadrel {

struct SdkChannelState {
  // A capacity of 0 is raised to 1, since otherwise no send could ever find room.
  explicit SdkChannelState(std::size_t cap) : capacity(std::max<std::size_t>(cap, 1)) {}

  std::mutex mutex;
  // The `_any` form is needed for the wait that takes a stop token.
  std::condition_variable_any changed;
  std::deque<SDKMessage> queue;
  std::size_t capacity;
  // Counts the handles that hold this state, not threads. It changes only under the mutex.
  std::size_t senders = 0;
  bool receiver_alive = true;
};

namespace {

// The message is moved from only when it is queued.
SendStatus send_impl(SdkChannelState* state, SDKMessage& message, const std::stop_token& stop,
                     bool stop_first) {
  if (state == nullptr) return SendStatus::Closed;
  std::unique_lock lock(state->mutex);
  for (;;) {
    if (stop_first && stop.stop_requested()) return SendStatus::Aborted;
    // Checked before room, because closing empties the queue and would otherwise look like free
    // space.
    if (!state->receiver_alive) return SendStatus::Closed;
    if (state->queue.size() < state->capacity) {
      state->queue.push_back(std::move(message));
      lock.unlock();
      state->changed.notify_all();
      return SendStatus::Sent;
    }
    // Reached only when the queue is full, which is why a plain send still delivers with the stop
    // already set.
    if (stop.stop_requested()) return SendStatus::Aborted;
    // Wakes for room, closure or a stop. The result is ignored because the loop checks all three
    // again in their order of priority.
    state->changed.wait(lock, stop, [&] {
      return !state->receiver_alive || state->queue.size() < state->capacity;
    });
  }
}

}  // namespace

SdkSender::SdkSender(std::shared_ptr<SdkChannelState> state) : state_(std::move(state)) {
  if (state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
}

SdkSender::SdkSender(const SdkSender& other) : SdkSender(other.state_) {}

// The count moves along with the pointer, so it stays unchanged and the source becomes an empty
// handle.
SdkSender::SdkSender(SdkSender&& other) noexcept : state_(std::move(other.state_)) {}

SdkSender& SdkSender::operator=(const SdkSender& other) {
  if (this != &other) {
    // The copy is counted before the old handle is released, so assigning between handles of one
    // channel never lets the count touch zero.
    SdkSender copy(other);
    *this = std::move(copy);
  }
  return *this;
}

SdkSender& SdkSender::operator=(SdkSender&& other) noexcept {
  if (this != &other) {
    // Without this the old channel's count would never reach zero and its receiver would not see
    // the end.
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

SdkSender::~SdkSender() { release(); }

void SdkSender::release() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    --state_->senders;
  }
  // A receiver waiting on an empty queue must learn that the last sender left. The state is
  // dropped only after this call, since it may be destroyed with it.
  state_->changed.notify_all();
  state_.reset();
}

SendStatus SdkSender::send(SDKMessage message, std::stop_token stop) const {
  return send_impl(state_.get(), message, stop, false);
}

SendStatus SdkSender::send_unless_stopped(SDKMessage message, std::stop_token stop) const {
  return send_impl(state_.get(), message, stop, true);
}

SendStatus SdkSender::try_send(SDKMessage message) const {
  return send_within(std::move(message), std::chrono::milliseconds(0));
}

SendStatus SdkSender::send_within(SDKMessage message, std::chrono::milliseconds limit) const {
  if (!state_) return SendStatus::Closed;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(state_->mutex);
  // False only when the deadline passed with neither room nor closure. A limit of 0 still tests
  // the condition once, which is how `try_send` works.
  const bool ready = state_->changed.wait_until(lock, deadline, [&] {
    return !state_->receiver_alive || state_->queue.size() < state_->capacity;
  });
  if (!state_->receiver_alive) return SendStatus::Closed;
  // A limit of exactly 0 reports Full, also when passed to `send_within` directly.
  if (!ready) return limit.count() == 0 ? SendStatus::Full : SendStatus::TimedOut;
  state_->queue.push_back(std::move(message));
  lock.unlock();
  state_->changed.notify_all();
  return SendStatus::Sent;
}

bool SdkSender::is_closed() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mutex);
  return !state_->receiver_alive;
}

SdkReceiver::SdkReceiver(std::shared_ptr<SdkChannelState> state) : state_(std::move(state)) {}

SdkReceiver& SdkReceiver::operator=(SdkReceiver&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

SdkReceiver::~SdkReceiver() { close(); }

void SdkReceiver::close() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    // Messages not yet received are discarded here.
    state_->queue.clear();
  }
  state_->changed.notify_all();
  state_.reset();
}

std::optional<SDKMessage> SdkReceiver::recv(Clock::time_point deadline) {
  if (!state_) return std::nullopt;
  std::unique_lock lock(state_->mutex);
  auto ready = [&] { return !state_->queue.empty() || state_->senders == 0; };
  if (deadline == Clock::time_point::max()) {
    state_->changed.wait(lock, ready);
  } else if (!state_->changed.wait_until(lock, deadline, ready)) {
    return std::nullopt;
  }
  // An empty queue at this point means that every sender is gone. Messages queued before that are
  // still delivered first.
  if (state_->queue.empty()) return std::nullopt;
  SDKMessage message = std::move(state_->queue.front());
  state_->queue.pop_front();
  lock.unlock();
  // Wakes senders waiting for the slot just freed.
  state_->changed.notify_all();
  return message;
}

bool SdkReceiver::finished() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mutex);
  return state_->queue.empty() && state_->senders == 0;
}

std::pair<SdkSender, SdkReceiver> sdk_channel(std::size_t capacity) {
  auto state = std::make_shared<SdkChannelState>(capacity);
  // The sender is counted while it is built, so a receive before the first send waits instead of
  // seeing the end.
  return {SdkSender(state), SdkReceiver(state)};
}

}  // namespace cadrel
