#pragma once

// An unbounded first-in-first-out queue between any number of producers and
// one consumer.
//
//   auto [tx, rx] = sync::fifo<Work>();
//   if (auto back = tx.send(work); !back) ...  // the consumer is gone; back.error() is the item
//   while (auto item = rx.recv(wait)) ...       // Closed once every sender is gone and it is empty
//
// Guarantees:
// - items come out in the order they were sent (across producers: the
//   order in which their `send` calls took the queue's lock);
// - `send` never waits; once the receiver has been dropped (or closed) it
//   hands the item back, which is how a producer learns its consumer is gone;
// - the receiver sees Closed once the last sender is gone and every item
//   sent before has been taken: nothing sent is lost while it listens;
// - `FifoSender::is_closed` tells a holder of a sender that the consumer is
//   gone without sending anything.
// Senders are copyable (each copy counts); the receiver is move-only.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/sync/wait.hpp"

namespace tarsk::base::sync {

namespace fifo_detail {
template <typename T>
struct State {
  std::mutex mutex;
  std::condition_variable_any changed;
  std::deque<T> items;
  std::size_t senders = 0;
  bool receiver_alive = true;
};
}  // namespace fifo_detail

template <typename T>
class FifoSender {
 public:
  FifoSender() = default;
  explicit FifoSender(std::shared_ptr<fifo_detail::State<T>> state) : state_(std::move(state)) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  FifoSender(const FifoSender& other) : FifoSender(other.state_) {}
  FifoSender(FifoSender&& other) noexcept : state_(std::move(other.state_)) {}
  FifoSender& operator=(FifoSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~FifoSender() { release(); }

  explicit operator bool() const { return state_ != nullptr; }

  // Queues the item; hands it back when the consumer is gone (or there is
  // no queue).
  std::expected<void, T> send(T item) const {
    if (!state_) return std::unexpected(std::move(item));
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return std::unexpected(std::move(item));
      state_->items.push_back(std::move(item));
    }
    state_->changed.notify_all();
    return {};
  }

  // True once the receiver has been dropped or closed.
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

  // Drops this sender now (the receiver sees Closed once the last is gone).
  void reset() { release(); }

 private:
  void release() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      --state_->senders;
    }
    state_->changed.notify_all();
    state_.reset();
  }

  std::shared_ptr<fifo_detail::State<T>> state_;
};

template <typename T>
class FifoReceiver {
 public:
  explicit FifoReceiver(std::shared_ptr<fifo_detail::State<T>> state) : state_(std::move(state)) {}
  FifoReceiver(FifoReceiver&& other) noexcept : state_(std::move(other.state_)) {}
  FifoReceiver& operator=(FifoReceiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  FifoReceiver(const FifoReceiver&) = delete;
  FifoReceiver& operator=(const FifoReceiver&) = delete;
  // Closes the queue; items still in it are dropped with it.
  ~FifoReceiver() { close(); }

  // The next item, waiting within `wait`. Closed once every sender is gone
  // and the queue is empty.
  std::expected<T, WaitEnd> recv(const Wait& wait = {}) {
    std::unique_lock lock(state_->mutex);
    const bool ready = wait_on(state_->changed, lock, wait,
                               [&] { return !state_->items.empty() || state_->senders == 0; });
    if (!state_->items.empty()) return take(lock);
    if (ready) return std::unexpected(WaitEnd::Closed);
    return std::unexpected(unfinished(wait));
  }

  // The next item if one is queued now.
  std::optional<T> try_recv() {
    std::unique_lock lock(state_->mutex);
    if (state_->items.empty()) return std::nullopt;
    return take(lock);
  }

  // Later sends hand their item back; queued items can still be taken.
  void close() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
    }
    state_->changed.notify_all();
  }

  std::size_t queued() const {
    std::lock_guard lock(state_->mutex);
    return state_->items.size();
  }

 private:
  T take(std::unique_lock<std::mutex>&) {
    T item = std::move(state_->items.front());
    state_->items.pop_front();
    return item;
  }

  std::shared_ptr<fifo_detail::State<T>> state_;
};

template <typename T>
std::pair<FifoSender<T>, FifoReceiver<T>> fifo() {
  auto state = std::make_shared<fifo_detail::State<T>>();
  return {FifoSender<T>(state), FifoReceiver<T>(state)};
}

}  // namespace tarsk::base::sync
