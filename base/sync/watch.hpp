#pragma once

// A latest-value channel: senders publish, every receiver reads the newest
// value and can wait for the next one.
//
//   auto [status_tx, status_rx] = sync::watch(Status::Starting);
//   status_tx.send(Status::Ready);                  // wakes every waiting receiver
//   auto ready = status_rx.wait_for([](const Status& s) { return s != Status::Starting; },
//                                   sync::Wait::within(120s));
//   // ready.error() == WaitEnd::Closed: every sender is gone and the value never fit
//
// Guarantees:
// - only the newest value is kept; a receiver that was slow sees the newest,
//   never a queue of older ones;
// - every publication wakes every waiting receiver;
// - the channel closes when its last sender is gone: waits for a change end
//   with Closed once no newer value can come (the last value stays readable);
// - a send always stores its value and says whether any receiver was there
//   to see it (a value with no receiver is simply kept);
// - `stop_when` turns a condition on the value into a stop token, so that
//   another wait (a lock, a queue) can end on it: "take the lock, unless the
//   cancellation number reaches my turn first".
// Senders and receivers are copyable; each receiver copy tracks which
// version it has seen.

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <utility>
#include <vector>

#include "base/sync/wait.hpp"

namespace tarsk::base::sync {

namespace watch_detail {
template <typename T>
struct Listener {
  std::function<bool(const T&, bool closed)> fires;
  std::stop_source source;
};

template <typename T>
struct State {
  explicit State(T initial) : value(std::move(initial)) {}
  std::mutex mutex;
  std::condition_variable_any changed;
  T value;
  std::uint64_t version = 0;
  std::size_t senders = 0;
  std::size_t receivers = 0;
  std::list<Listener<T>> listeners;

  // Stops the listeners whose condition now holds; called with `mutex` held,
  // requests the stops after it is released.
  void notify(std::unique_lock<std::mutex>& lock) {
    std::vector<std::stop_source> fire;
    for (auto& listener : listeners)
      if (!listener.source.stop_requested() && listener.fires(value, senders == 0))
        fire.push_back(listener.source);
    lock.unlock();
    changed.notify_all();
    for (auto& source : fire) source.request_stop();
  }
};
}  // namespace watch_detail

template <typename T>
class WatchReceiver;

// A stop token that is requested once the watched value satisfies a
// condition (or, when asked for, once the channel closes). Unregisters when
// destroyed.
template <typename T>
class StopWhen {
 public:
  StopWhen(std::shared_ptr<watch_detail::State<T>> state,
           typename std::list<watch_detail::Listener<T>>::iterator entry, std::stop_token token)
      : state_(std::move(state)), entry_(entry), token_(std::move(token)) {}
  StopWhen(StopWhen&& other) noexcept
      : state_(std::move(other.state_)), entry_(other.entry_), token_(std::move(other.token_)) {}
  StopWhen(const StopWhen&) = delete;
  StopWhen& operator=(const StopWhen&) = delete;
  StopWhen& operator=(StopWhen&&) = delete;
  ~StopWhen() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->listeners.erase(entry_);
  }

  const std::stop_token& token() const { return token_; }
  bool fired() const { return token_.stop_requested(); }

 private:
  std::shared_ptr<watch_detail::State<T>> state_;
  typename std::list<watch_detail::Listener<T>>::iterator entry_;
  std::stop_token token_;
};

template <typename T>
class WatchSender {
 public:
  explicit WatchSender(std::shared_ptr<watch_detail::State<T>> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  WatchSender(const WatchSender& other) : WatchSender(other.state_) {}
  WatchSender(WatchSender&& other) noexcept : state_(std::move(other.state_)) {}
  WatchSender& operator=(WatchSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~WatchSender() { release(); }

  // Replaces the value and wakes every receiver; true when a receiver exists.
  bool send(T value) const {
    std::unique_lock lock(state_->mutex);
    state_->value = std::move(value);
    ++state_->version;
    const bool seen = state_->receivers > 0;
    state_->notify(lock);
    return seen;
  }

  // A new receiver that has seen the current value.
  WatchReceiver<T> subscribe() const;

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

  // Drops this sender now.
  void reset() { release(); }

 private:
  void release() {
    if (!state_) return;
    std::unique_lock lock(state_->mutex);
    --state_->senders;
    if (state_->senders == 0) {
      state_->notify(lock);
    }
    state_.reset();
  }

  std::shared_ptr<watch_detail::State<T>> state_;
};

template <typename T>
class WatchReceiver {
 public:
  WatchReceiver(std::shared_ptr<watch_detail::State<T>> state, std::uint64_t seen)
      : state_(std::move(state)), seen_(seen) {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
  }
  WatchReceiver(const WatchReceiver& other) : WatchReceiver(other.state_, other.seen_) {}
  WatchReceiver(WatchReceiver&& other) noexcept
      : state_(std::move(other.state_)), seen_(other.seen_) {}
  WatchReceiver& operator=(WatchReceiver other) noexcept {
    std::swap(state_, other.state_);
    std::swap(seen_, other.seen_);
    return *this;
  }
  ~WatchReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    --state_->receivers;
  }

  // A copy of the newest value (does not mark it seen).
  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  // A copy of the newest value, marked seen.
  T borrow_and_mark() {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
    return state_->value;
  }

  // True when a value newer than the one last seen is there.
  bool has_changed() const {
    std::lock_guard lock(state_->mutex);
    return state_->version != seen_;
  }

  // True once every sender is gone.
  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->senders == 0;
  }

  // Waits for a value newer than the one last seen and marks it seen.
  // Closed when no sender is left and nothing newer is there.
  std::expected<void, WaitEnd> changed(const Wait& wait = {}) {
    std::unique_lock lock(state_->mutex);
    const bool ready = wait_on(state_->changed, lock, wait,
                               [&] { return state_->version != seen_ || state_->senders == 0; });
    if (state_->version != seen_) {
      seen_ = state_->version;
      return {};
    }
    if (ready) return std::unexpected(WaitEnd::Closed);
    return std::unexpected(unfinished(wait));
  }

  // Waits until the value satisfies `fits` (the current value counts) and
  // returns a copy of it, marked seen. Closed when no sender is left and the
  // value does not fit.
  template <typename Fits>
  std::expected<T, WaitEnd> wait_for(Fits fits, const Wait& wait = {}) {
    std::unique_lock lock(state_->mutex);
    const bool ready = wait_on(state_->changed, lock, wait, [&] {
      return fits(static_cast<const T&>(state_->value)) || state_->senders == 0;
    });
    if (fits(static_cast<const T&>(state_->value))) {
      seen_ = state_->version;
      return state_->value;
    }
    if (ready) return std::unexpected(WaitEnd::Closed);
    return std::unexpected(unfinished(wait));
  }

  // A stop token requested as soon as the value satisfies `fits` (the
  // current value counts), or, when `on_close` is set, as soon as the
  // channel closes.
  template <typename Fits>
  StopWhen<T> stop_when(Fits fits, bool on_close = false) const {
    std::unique_lock lock(state_->mutex);
    auto entry = state_->listeners.insert(
        state_->listeners.end(),
        watch_detail::Listener<T>{[fits = std::move(fits), on_close](const T& value, bool closed) {
                                    return fits(value) || (on_close && closed);
                                  },
                                  std::stop_source()});
    std::stop_source source = entry->source;
    const bool now = entry->fires(state_->value, state_->senders == 0);
    lock.unlock();
    if (now) source.request_stop();
    return StopWhen<T>(state_, entry, source.get_token());
  }

 private:
  std::shared_ptr<watch_detail::State<T>> state_;
  std::uint64_t seen_ = 0;
};

template <typename T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
  std::uint64_t version;
  {
    std::lock_guard lock(state_->mutex);
    version = state_->version;
  }
  return WatchReceiver<T>(state_, version);
}

// A channel holding `initial` (version 0, seen by the first receiver).
template <typename T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
  auto state = std::make_shared<watch_detail::State<T>>(std::move(initial));
  return {WatchSender<T>(state), WatchReceiver<T>(state, 0)};
}

}  // namespace tarsk::base::sync
