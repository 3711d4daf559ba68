#pragma once

// The MCP client's first-come, first-served lock: base::sync::WaitLock with
// the client's wait limit and failure kinds (a stop token ends the wait as
// Cancelled, the deadline as TimedOut).

#include <cstddef>

#include "base/sync/wait_lock.hpp"
#include "core/mcp_client/mcp_session.hpp"

namespace tarsk::core::mcp {

class TicketLock {
 public:
  using Guard = base::sync::WaitLock::Guard;

  // Waits for the lock within `limit` (TimedOut or Cancelled otherwise).
  McpResult<Guard> lock(const WaitLimit& limit = {});
  // Tickets drawn and not yet served or given up, the holder's included.
  std::size_t queued_for_testing() const { return lock_.queued_for_testing(); }

 private:
  base::sync::WaitLock lock_;
};

}  // namespace tarsk::core::mcp
