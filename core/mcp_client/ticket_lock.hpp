#pragma once

// A lock granted first come, first served (std::mutex makes no such
// promise): each waiter draws a ticket and is served in ticket order. A
// waiter may give up at its deadline or stop token; its ticket is then
// skipped.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <utility>

#include "core/mcp_client/mcp_session.hpp"

namespace tarsk::core::mcp {

class TicketLock {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(TicketLock* lock) : lock_(lock) {}
    Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        lock_ = std::exchange(other.lock_, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    void unlock() {
      if (lock_) std::exchange(lock_, nullptr)->release();
    }
    bool owns() const { return lock_ != nullptr; }

   private:
    TicketLock* lock_ = nullptr;
  };

  // Waits for the lock within `limit` (TimedOut or Cancelled otherwise).
  McpResult<Guard> lock(const WaitLimit& limit = {});
  // Tickets drawn and not yet served or given up, the holder's included.
  std::size_t queued_for_testing();

 private:
  void release();
  void skip_abandoned();

  std::mutex mutex_;
  std::condition_variable_any cv_;
  std::uint64_t next_ = 0;
  std::uint64_t serving_ = 0;
  bool held_ = false;
  std::set<std::uint64_t> abandoned_;
};

}  // namespace tarsk::core::mcp
