#pragma once

// Repairs of agent work that a previous run left unfinished when it ended:
// built-in agent sessions still marked running, and external-agent (ACP)
// turns whose assistant replies were still streaming. Start-up runs them
// before anything can start new work.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/sqlite/connection.hpp"
#include "core/error.hpp"

namespace tarsk::core {

// Every agent session "running" or "waiting_approval" becomes "idle" with
// `updated_at` now, in one transaction; other rows and columns stay.
// Returns the conversations of the sessions it reset, in id order: their
// runs were cut off.
Result<std::vector<std::string>> reset_agent_sessions_on_startup(base::sqlite::Connection& conn);

// Tool calls that a previous run left unfinished: every `tool_executions` row
// still "pending" or "running" becomes "failed" with `error_text` as its
// error message (an error message it has already stays), and every approval
// still "pending" becomes "denied"; one transaction. Returns the number of
// rows changed.
Result<std::uint64_t> fail_unfinished_tool_executions(base::sqlite::Connection& conn,
                                                      std::string_view error_text);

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
