/*
 * Passes the caller's deadline and stop token to the underlying lock and turns its `Stopped` into
 * cancelled, whatever else into timed out.
 */
#include "core/mcp_client/ticket_lock.hpp"

namespace tarsk::core::mcp {

McpResult<TicketLock::Guard> TicketLock::lock(const WaitLimit& limit) {
  auto guard = lock_.lock({limit.deadline, limit.stop});
  if (guard) return std::move(*guard);
  return std::unexpected(guard.error() == base::sync::WaitEnd::Stopped ? McpFailure::cancelled()
                                                                       : McpFailure::timed_out());
}

}  // namespace tarsk::core::mcp
