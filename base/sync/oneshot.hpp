#pragma once

// A channel that carries at most one value.
//
//   auto [tx, rx] = sync::oneshot<Reply>();
//   std::thread([tx = std::move(tx)]() mutable { tx.send(reply); });
//   auto reply = rx.recv(sync::Wait::within(30s));  // Closed: the sender went unsent
//
// Guarantees:
// - `send` never waits and succeeds at most once; it hands the value back
//   when the receiver is gone (dropped or closed) or a value was sent;
// - a sender dropped without sending closes the channel: the receiver's
//   wait ends with Closed at once;
// - a value sent before the receiver closes is received even when the
//   receiver's wait has already been stopped (a value that is there wins).
// Both ends are move-only.

#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/sync/wait.hpp"

namespace tarsk::base::sync {

namespace oneshot_detail {
template <typename T>
struct State {
  std::mutex mutex;
  std::condition_variable_any changed;
  std::optional<T> value;
  bool sent = false;
  bool sender_alive = true;
  bool receiver_alive = true;
};
}  // namespace oneshot_detail

template <typename T>
class OneShotSender {
 public:
  OneShotSender() = default;
  explicit OneShotSender(std::shared_ptr<oneshot_detail::State<T>> state)
      : state_(std::move(state)) {}
  OneShotSender(OneShotSender&& other) noexcept : state_(std::move(other.state_)) {}
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneShotSender(const OneShotSender&) = delete;
  OneShotSender& operator=(const OneShotSender&) = delete;
  ~OneShotSender() { release(); }

  explicit operator bool() const { return state_ != nullptr; }

  // Delivers the value, or hands it back when it cannot be delivered.
  std::expected<void, T> send(T value) {
    if (!state_) return std::unexpected(std::move(value));
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive || state_->sent) return std::unexpected(std::move(value));
      state_->value.emplace(std::move(value));
      state_->sent = true;
    }
    state_->changed.notify_all();
    return {};
  }

  // True once the receiver is gone.
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

 private:
  void release() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_alive = false;
    }
    state_->changed.notify_all();
    state_.reset();
  }

  std::shared_ptr<oneshot_detail::State<T>> state_;
};

template <typename T>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;
  explicit OneShotReceiver(std::shared_ptr<oneshot_detail::State<T>> state)
      : state_(std::move(state)) {}
  OneShotReceiver(OneShotReceiver&& other) noexcept : state_(std::move(other.state_)) {}
  OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneShotReceiver(const OneShotReceiver&) = delete;
  OneShotReceiver& operator=(const OneShotReceiver&) = delete;
  ~OneShotReceiver() { close(); }

  // The value, waiting within `wait`; Closed when the sender went unsent
  // (or the value was taken already).
  std::expected<T, WaitEnd> recv(const Wait& wait = {}) {
    if (!state_) return std::unexpected(WaitEnd::Closed);
    std::unique_lock lock(state_->mutex);
    const bool ready = wait_on(state_->changed, lock, wait, [&] {
      return state_->value.has_value() || !state_->sender_alive || state_->sent;
    });
    if (state_->value) {
      T value = std::move(*state_->value);
      state_->value.reset();
      return value;
    }
    if (ready) return std::unexpected(WaitEnd::Closed);
    return std::unexpected(unfinished(wait));
  }

  // The value if it is there now.
  std::optional<T> try_recv() {
    if (!state_) return std::nullopt;
    std::lock_guard lock(state_->mutex);
    if (!state_->value) return std::nullopt;
    std::optional<T> value = std::move(state_->value);
    state_->value.reset();
    return value;
  }

  // Refuses a later send; a value already sent stays receivable.
  void close() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
    }
    state_->changed.notify_all();
  }

 private:
  std::shared_ptr<oneshot_detail::State<T>> state_;
};

template <typename T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot() {
  auto state = std::make_shared<oneshot_detail::State<T>>();
  return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace tarsk::base::sync
