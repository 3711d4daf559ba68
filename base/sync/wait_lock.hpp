#pragma once

// A lock whose wait can end on something else than the lock: a deadline, or
// a stop token standing for any other condition (combine it with
// `WatchReceiver::stop_when` to wait for "the lock, or the cancellation
// reaching my turn", whichever comes first).
//
//   sync::WaitLock turn_lock;
//   auto cancelled = cancel_rx.stop_when([&](std::uint64_t n) { return n >= turn; }, true);
//   auto guard = turn_lock.lock({.stop = cancelled.token()});
//   if (!guard) ...  // guard.error(): Stopped (the other condition) or TimedOut
//
// Guarantees:
// - waiters are served first come, first served (std::mutex makes no such
//   promise); a waiter that gives up leaves the queue without blocking those
//   behind it;
// - a stop already requested when the wait begins wins over a free lock, so
//   the outcome does not depend on whether the lock happened to be free;
//   a stop that comes later loses to the lock if the lock came first;
// - the guard may be moved to, and released on, another thread.

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "base/sync/wait.hpp"

namespace tarsk::base::sync {

class WaitLock {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(WaitLock* lock) : lock_(lock) {}
    Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        lock_ = std::exchange(other.lock_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    void unlock() {
      if (lock_) std::exchange(lock_, nullptr)->release();
    }
    bool owns() const { return lock_ != nullptr; }

   private:
    WaitLock* lock_ = nullptr;
  };

  WaitLock() = default;
  WaitLock(const WaitLock&) = delete;
  WaitLock& operator=(const WaitLock&) = delete;

  // Waits for the lock within `wait`: TimedOut or Stopped otherwise.
  std::expected<Guard, WaitEnd> lock(const Wait& wait = {});
  // The lock if it is free and nobody waits for it.
  std::optional<Guard> try_lock();
  bool is_locked() const;
  // Waiters queued, the holder included.
  std::size_t queued_for_testing() const;

 private:
  void release();
  void skip_abandoned();

  mutable std::mutex mutex_;
  std::condition_variable_any cv_;
  std::uint64_t next_ = 0;
  std::uint64_t serving_ = 0;
  bool held_ = false;
  std::set<std::uint64_t> abandoned_;
};

}  // namespace tarsk::base::sync
