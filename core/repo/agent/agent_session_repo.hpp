#pragma once

// The agent session of a conversation: one `agent_sessions` row holding the
// agent's working folder, its permission mode, whether a run is in flight,
// the engine's stored context with one saved copy, and the token and cost
// totals of the conversation's runs.
//
// Sessions are created only by `upsert_agent_session`; every lookup by
// conversation takes the first matching row. Times are UTC text
// "%Y-%m-%d %H:%M:%S".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/sqlite/connection.hpp"
#include "core/entity/agent_sessions.hpp"
#include "core/error.hpp"

namespace tarsk::core {

using AgentSession = AgentSessionRow;

// The conversation's session (the first row by rowid), or none.
Result<std::optional<AgentSession>> find_agent_session(base::sqlite::Connection& conn,
                                                       std::string_view conversation_id);

// The session with that row id, or none.
Result<std::optional<AgentSession>> find_agent_session_by_id(base::sqlite::Connection& conn,
                                                             std::string_view session_id);

// Creates the conversation's session or changes it, and returns the row as
// stored. An existing row gets the given `cwd` and `permission_mode` (absent
// ones keep their value) and a new `updated_at`; nothing else changes. A new
// row gets a fresh id, `cwd` as given or NULL, the mode as given or
// "default", status "idle", no context, totals 0 and both times now. Texts
// are stored as given (no trimming, no check of the mode or the folder).
// The look-up and the write run in one immediate transaction, so that two
// quick calls for a new conversation cannot create two sessions.
Result<AgentSession> upsert_agent_session(base::sqlite::Connection& conn,
                                          std::string_view conversation_id,
                                          const std::optional<std::string>& cwd,
                                          const std::optional<std::string>& permission_mode);

// Marks the session "running" with `updated_at` now; NotFound
// "AgentSession {id}" when the row is gone.
Result<void> mark_agent_session_running(base::sqlite::Connection& conn,
                                        std::string_view session_id);

// The end of a run, in one statement on the row with that id: status
// "idle", `sdk_context_json` replaced only when `context_json` is given,
// `total_tokens` plus `added_tokens` (saturating at the 32-bit limits),
// `total_cost_usd` plus `added_cost_usd`, `updated_at` now.
// NotFound "AgentSession {id}" when there is no such row.
Result<AgentSession> finish_agent_session_run(base::sqlite::Connection& conn,
                                              std::string_view session_id,
                                              const std::optional<std::string>& context_json,
                                              std::int64_t added_tokens, double added_cost_usd);

// `total` + `added` as the stored 32-bit total: sums beyond the range stop
// at its limits instead of wrapping.
std::int32_t saturating_token_total(std::int32_t total, std::int64_t added);

}  // namespace tarsk::core
