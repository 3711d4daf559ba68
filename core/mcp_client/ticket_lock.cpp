#include "core/mcp_client/ticket_lock.hpp"

namespace tarsk::core::mcp {

McpResult<TicketLock::Guard> TicketLock::lock(const WaitLimit& limit) {
  std::unique_lock lock(mutex_);
  const std::uint64_t ticket = next_++;
  std::stop_token stop = limit.stop;
  const bool mine =
      cv_.wait_until(lock, stop, limit.deadline, [&] { return serving_ == ticket && !held_; });
  if (!mine) {
    if (serving_ == ticket && !held_) {
      // Served at the very moment we gave up: pass the turn on.
      ++serving_;
      skip_abandoned();
      cv_.notify_all();
    } else {
      abandoned_.insert(ticket);
    }
    return std::unexpected(limit.stop.stop_requested() ? McpFailure::cancelled()
                                                       : McpFailure::timed_out());
  }
  held_ = true;
  return Guard(this);
}

void TicketLock::release() {
  std::lock_guard lock(mutex_);
  held_ = false;
  ++serving_;
  skip_abandoned();
  cv_.notify_all();
}

void TicketLock::skip_abandoned() {
  while (abandoned_.erase(serving_) > 0) ++serving_;
}

std::size_t TicketLock::queued_for_testing() {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(next_ - serving_) - abandoned_.size();
}

}  // namespace tarsk::core::mcp
