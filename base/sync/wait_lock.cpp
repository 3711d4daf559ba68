/*
 * Grants the lock by ticket: `lock` draws one from `next_` and waits until `serving_` reaches it.
 * While the lock is held, `serving_` is the holder's ticket. `release` moves it on, past tickets
 * whose waiters gave up.
 */
#include "base/sync/wait_lock.hpp"

namespace tarsk::base::sync {

std::expected<WaitLock::Guard, WaitEnd> WaitLock::lock(const Wait& wait) {
  // Must come before the wait, since `wait_on` reports a free lock even when the token is already
  // stopped.
  if (wait.stop.stop_requested()) return std::unexpected(WaitEnd::Stopped);
  std::unique_lock lock(mutex_);
  const std::uint64_t ticket = next_++;
  const bool mine = wait_on(cv_, lock, wait, [&] { return serving_ == ticket && !held_; });
  if (!mine) {
    if (serving_ == ticket && !held_) {
      // Served at the very moment the wait gave up: pass the turn on.
      ++serving_;
      skip_abandoned();
      cv_.notify_all();
    } else {
      abandoned_.insert(ticket);
    }
    return std::unexpected(unfinished(wait));
  }
  held_ = true;
  return Guard(this);
}

std::optional<WaitLock::Guard> WaitLock::try_lock() {
  std::lock_guard lock(mutex_);
  // Unequal counters mean a waiter is due next, even if it has not woken yet.
  if (held_ || serving_ != next_) return std::nullopt;
  ++next_;
  held_ = true;
  return Guard(this);
}

bool WaitLock::is_locked() const {
  std::lock_guard lock(mutex_);
  return held_;
}

void WaitLock::release() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
    ++serving_;
    skip_abandoned();
  }
  cv_.notify_all();
}

void WaitLock::skip_abandoned() {
  while (abandoned_.erase(serving_) > 0) ++serving_;
}

std::size_t WaitLock::queued_for_testing() const {
  std::lock_guard lock(mutex_);
  // With `next_` 6, `serving_` 0 and one abandoned ticket, 5 are queued.
  return static_cast<std::size_t>(next_ - serving_) - abandoned_.size();
}

}  // namespace tarsk::base::sync
