/*
 * Reads and writes agent session rows through the entity layer, on a connection the caller
 * supplies and with no state kept between calls. Changing an existing row follows one pattern:
 * load it, wrap it as an unchanged `Active`, set the columns that should change, then write.
 * Upsert finds its row by conversation and inserts one when there is none, while the running and
 * finish functions go by row id and turn a missing row into NotFound.
 */
#include "core/repo/agent/agent_session_repo.hpp"

#include <fmt/format.h>

#include <limits>

#include "base/result.hpp"
#include "base/sqlite/transaction.hpp"
#include "base/time.hpp"

namespace tarsk::core {
namespace {

std::string now_text() { return base::time::format_sqlite_utc(base::time::now_unix_seconds()); }

CoreError session_not_found(std::string_view session_id) {
  return CoreError::not_found(fmt::format("AgentSession {}", session_id));
}

// One UPDATE of the row; a row that went away since it was read is the
// session's NotFound.
Result<AgentSession> update_session_row(base::sqlite::Connection& conn,
                                        const entity::Active<AgentSessionRow>& active,
                                        std::string_view session_id) {
  auto updated = entity::update(conn, active);
  // Only the exact no-row error is translated; other database errors reach the caller as they
  // came.
  if (!updated &&
      updated.error() == CoreError(entity::detail::no_row_error("update", "agent_sessions")))
    return std::unexpected(session_not_found(session_id));
  return updated;
}

}  // namespace

Result<std::optional<AgentSession>> find_agent_session(base::sqlite::Connection& conn,
                                                       std::string_view conversation_id) {
  // Without an explicit order SQLite may return any of several matching rows; ordering by rowid
  // gives the same row on each call.
  return entity::find<AgentSessionRow>()
      .where(entity::col(&AgentSessionRow::conversation_id) + " = ?", std::string(conversation_id))
      .order_by("agent_sessions.rowid ASC")
      .limit(1)
      .one(conn);
}

Result<std::optional<AgentSession>> find_agent_session_by_id(base::sqlite::Connection& conn,
                                                             std::string_view session_id) {
  return entity::find_by_id<AgentSessionRow>(conn, std::string(session_id));
}

Result<AgentSession> upsert_agent_session(base::sqlite::Connection& conn,
                                          std::string_view conversation_id,
                                          const std::optional<std::string>& cwd,
                                          const std::optional<std::string>& permission_mode) {
  // The write lock is taken before the look-up, so "no row yet" still holds when the insert runs.
  // `TRY` returns early on an error, so the commit is reached only after a successful write.
  auto tx = TRY(base::sqlite::Transaction::begin_immediate(conn));
  auto found = TRY(find_agent_session(conn, conversation_id));
  std::string now = now_text();
  AgentSession stored;
  if (found) {
    auto active = entity::Active<AgentSessionRow>::unchanged(std::move(*found));
    // The column is nullable, so the optional itself is passed on. An absent `cwd` means "keep",
    // so this call cannot set a stored folder back to NULL.
    if (cwd) active.set(&AgentSessionRow::cwd, cwd);
    if (permission_mode) active.set(&AgentSessionRow::permission_mode, *permission_mode);
    active.set(&AgentSessionRow::updated_at, now);
    // The row was read under the same write lock, so it cannot vanish in between and needs no
    // NotFound mapping.
    stored = TRY(entity::update(conn, active));
  } else {
    AgentSessionRow row;
    row.id = new_uuid();
    row.conversation_id = std::string(conversation_id);
    row.cwd = cwd;
    row.permission_mode = permission_mode.value_or("default");
    row.runtime_status = "idle";
    row.total_tokens = 0;
    row.total_cost_usd = 0;
    row.created_at = now;
    row.updated_at = now;
    auto active = entity::Active<AgentSessionRow>::unchanged(std::move(row));
    // An `Active` made by `unchanged` has no column marked as set, so a new row must mark them all
    // before the insert.
    active.set_all();
    stored = TRY(entity::insert(conn, active));
  }
  TRY(tx.commit());
  return stored;
}

Result<void> mark_agent_session_running(base::sqlite::Connection& conn,
                                        std::string_view session_id) {
  auto found = TRY(find_agent_session_by_id(conn, session_id));
  if (!found) return std::unexpected(session_not_found(session_id));
  auto active = entity::Active<AgentSessionRow>::unchanged(std::move(*found));
  active.set(&AgentSessionRow::runtime_status, std::string("running"))
      .set(&AgentSessionRow::updated_at, now_text());
  TRY(update_session_row(conn, active, session_id));
  return {};
}

// Example: 2147483640 + 100 gives 2147483740, which is above the upper limit, so 2147483647 is
// returned.
std::int32_t saturating_token_total(std::int32_t total, std::int64_t added) {
  // The limits are held as 64-bit values because `hi - lo` (4294967295) does not fit in 32 bits. A
  // step of that size already carries a total from one limit to the other, so clamping `added` to
  // it never changes the result and keeps the sum far from 64-bit overflow.
  constexpr std::int64_t lo = std::numeric_limits<std::int32_t>::min();
  constexpr std::int64_t hi = std::numeric_limits<std::int32_t>::max();
  // `added` may itself be near the 64-bit limits; clamp it first.
  std::int64_t step = added < lo - hi ? lo - hi : (added > hi - lo ? hi - lo : added);
  std::int64_t sum = static_cast<std::int64_t>(total) + step;
  if (sum < lo) return static_cast<std::int32_t>(lo);
  if (sum > hi) return static_cast<std::int32_t>(hi);
  return static_cast<std::int32_t>(sum);
}

Result<AgentSession> finish_agent_session_run(base::sqlite::Connection& conn,
                                              std::string_view session_id,
                                              const std::optional<std::string>& context_json,
                                              std::int64_t added_tokens, double added_cost_usd) {
  auto found = TRY(find_agent_session_by_id(conn, session_id));
  if (!found) return std::unexpected(session_not_found(session_id));
  // Both totals are computed before the row is moved into `active` below.
  std::int32_t tokens = saturating_token_total(found->total_tokens, added_tokens);
  double cost = found->total_cost_usd + added_cost_usd;
  auto active = entity::Active<AgentSessionRow>::unchanged(std::move(*found));
  active.set(&AgentSessionRow::runtime_status, std::string("idle"))
      .set(&AgentSessionRow::total_tokens, tokens)
      .set(&AgentSessionRow::total_cost_usd, cost)
      .set(&AgentSessionRow::updated_at, now_text());
  if (context_json) active.set(&AgentSessionRow::sdk_context_json, context_json);
  return update_session_row(conn, active, session_id);
}

}  // namespace tarsk::core
