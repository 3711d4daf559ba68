#pragma once

// Start-up recovery of work the previous run left unfinished: agent
// sessions left running return to idle, partial replies become failed
// replies, and external-agent (ACP) turns left streaming are marked
// interrupted. Nothing here stops start-up; failures are logged.

#include <cstdint>
#include <string_view>

#include "base/sqlite/connection.hpp"
#include "core/db.hpp"
#include "core/error.hpp"

namespace tarsk::app {

inline constexpr std::string_view kInterruptedAcpTurnText =
    "The previous Agent turn was interrupted";

// Every agent session "running" or "waiting_approval" becomes "idle" with
// `updated_at` now, in one statement; other rows and columns stay.
core::Result<void> reset_agent_sessions_on_startup(base::sqlite::Connection& conn);

// Marks the thread's streaming assistant replies "error", appending
// "\n\nError: {text}" to a reply with visible content or writing
// "Error: {text}" into a blank one, and sets the thread (when it exists) to
// "error"; all in one transaction. Returns the number of replies changed; a
// thread without streaming replies is not touched.
core::Result<std::uint64_t> finalize_streaming_messages(base::sqlite::Connection& conn,
                                                        std::string_view thread_id,
                                                        std::string_view error_text);

// `finalize_streaming_messages` for every thread that has a streaming
// assistant reply; stops at the first failing thread. Returns the total.
core::Result<std::uint64_t> repair_stale_acp_turns(base::sqlite::Connection& conn,
                                                   std::string_view error_text);

// The three steps in order, each run whatever the one before returned:
// agent sessions (failure dropped), stale partial replies, stale ACP turns
// (each logged when it changed something or failed).
void recover_interrupted_work(const core::DbPool& db);

}  // namespace tarsk::app
