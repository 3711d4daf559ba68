#pragma once

// Repairs of agent work that a previous run left unfinished when it ended:
// built-in agent sessions still marked running, and external-agent (ACP)
// turns whose assistant replies were still streaming. Start-up runs them
// before anything can start new work.

#include <cstdint>
#include <string_view>

#include "base/sqlite/connection.hpp"
#include "core/error.hpp"

namespace tarsk::core {

// Every agent session "running" or "waiting_approval" becomes "idle" with
// `updated_at` now, in one statement; other rows and columns stay.
Result<void> reset_agent_sessions_on_startup(base::sqlite::Connection& conn);

// Marks the thread's streaming assistant replies "error", appending
// "\n\nError: {text}" to a reply with visible content or writing
// "Error: {text}" into a blank one, and sets the thread (when it exists) to
// "error"; all in one transaction. Returns the number of replies changed; a
// thread without streaming replies is not touched.
Result<std::uint64_t> finalize_streaming_messages(base::sqlite::Connection& conn,
                                                  std::string_view thread_id,
                                                  std::string_view error_text);

// `finalize_streaming_messages` for every thread that has a streaming
// assistant reply; stops at the first failing thread. Returns the total.
Result<std::uint64_t> repair_stale_acp_turns(base::sqlite::Connection& conn,
                                             std::string_view error_text);

}  // namespace tarsk::core
