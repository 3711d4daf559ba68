/*
 * Settles rows that still claim work in progress by rewriting their status. The repairs of
 * sessions, of tool calls and of a single thread each use one immediate transaction and read what
 * they will change before writing, because the updates remove the very states they search for. The
 * repair of all threads only collects ids and leaves the writing to the single-thread repair. TRY
 * returns at the first error, before the commit is reached.
 */
#include "core/repo/agent_session_recovery.hpp"

#include <set>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "base/sqlite/statement.hpp"
#include "base/sqlite/transaction.hpp"
#include "base/time.hpp"
#include "base/unicode.hpp"

namespace tarsk::core {
namespace {

std::string now_text() { return base::time::format_sqlite_utc(base::time::now_unix_seconds()); }

// Decodes one character at a time, so that wide blanks such as U+3000 (3 bytes) count as white
// space. Bytes that are not valid UTF-8 count as visible, which keeps a damaged reply instead of
// replacing it. Empty text has nothing visible.
bool has_visible_text(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    auto decoded = base::unicode::decode_utf8(text, pos);
    if (!decoded.valid() || !base::unicode::is_white_space(decoded.code_point)) return true;
    pos += decoded.length;
  }
  return false;
}

}  // namespace

Result<std::vector<std::string>> reset_agent_sessions_on_startup(base::sqlite::Connection& conn) {
  // Taking the write lock before the read keeps other connections from changing a status between
  // the SELECT and the UPDATE.
  auto tx = TRY(base::sqlite::Transaction::begin_immediate(conn));
  std::vector<std::string> conversations;
  {
    auto stmt =
        TRY(conn.prepare("SELECT DISTINCT conversation_id FROM agent_sessions "
                         "WHERE runtime_status IN ('running', 'waiting_approval') "
                         "ORDER BY conversation_id"));
    while (TRY(stmt.step())) conversations.push_back(TRY(stmt.get_text("conversation_id")));
  }
  TRY(
      conn.run("UPDATE agent_sessions SET runtime_status = 'idle', updated_at = ?1 "
               "WHERE runtime_status IN ('running', 'waiting_approval')",
               now_text()));
  TRY(tx.commit());
  return conversations;
}

Result<std::uint64_t> fail_unfinished_tool_executions(base::sqlite::Connection& conn,
                                                      std::string_view error_text) {
  auto tx = TRY(base::sqlite::Transaction::begin_immediate(conn));
  std::uint64_t rows = 0;
  {
    // Counted up front because one row can match both updates below: a "pending" call with a
    // "pending" approval is one row here, but adding up the two updates would give 2.
    auto stmt =
        TRY(conn.prepare("SELECT COUNT(*) AS n FROM tool_executions WHERE status IN ('pending', "
                         "'running') OR approval_status = 'pending'"));
    if (TRY(stmt.step())) rows = static_cast<std::uint64_t>(TRY(stmt.get_int64("n")));
  }
  TRY(conn.run(
      "UPDATE tool_executions SET status = 'failed', error_message = COALESCE(error_message, ?1) "
      "WHERE status IN ('pending', 'running')",
      error_text));
  // Separate from the update above because a call that already has a final status may still have
  // an open approval; its status then stays as it is.
  TRY(conn.run(
      "UPDATE tool_executions SET approval_status = 'denied' WHERE approval_status = 'pending'"));
  TRY(tx.commit());
  return rows;
}

Result<std::uint64_t> finalize_streaming_messages(base::sqlite::Connection& conn,
                                                  std::string_view thread_id,
                                                  std::string_view error_text) {
  struct Reply {
    std::string id;
    std::string content;
  };
  // The replies are read inside the write transaction: a turn worker that
  // stores its transcript just before must not have it overwritten from an
  // older read.
  auto tx = TRY(base::sqlite::Transaction::begin_immediate(conn));
  std::vector<Reply> replies;
  {
    // The rows are copied out and the statement ended before the loop below updates the same
    // table, so no SELECT is stepping over rows while they change.
    auto stmt =
        TRY(conn.prepare("SELECT id, content FROM acp_messages WHERE thread_id = ?1 AND role = "
                         "'assistant' AND status = 'streaming'"));
    TRY(stmt.bind_all(thread_id));
    while (TRY(stmt.step()))
      replies.push_back({TRY(stmt.get_text("id")), TRY(stmt.get_text("content"))});
  }
  // Leaving here keeps the thread's own status and time unchanged, since the thread update below
  // does not check for replies itself.
  if (replies.empty()) {
    TRY(tx.rollback());
    return 0;
  }
  for (const auto& reply : replies) {
    std::string content = has_visible_text(reply.content)
                              ? reply.content + "\n\nError: " + std::string(error_text)
                              : "Error: " + std::string(error_text);
    TRY(conn.run(
        "UPDATE acp_messages SET content = ?1, status = 'error' WHERE id = ?2 AND status = "
        "'streaming'",
        content, reply.id));
  }
  TRY(conn.run("UPDATE acp_threads SET runtime_status = 'error', updated_at = ?1 WHERE id = ?2",
               now_text(), thread_id));
  TRY(tx.commit());
  return replies.size();
}

Result<std::uint64_t> repair_stale_acp_turns(base::sqlite::Connection& conn,
                                             std::string_view error_text) {
  // The ids are gathered without a transaction because each call below begins its own, and SQLite
  // does not nest them; the caller must not hold one on this connection either. A reply finished
  // in the meantime does no harm, as the call reads again under the lock and adds 0.
  std::set<std::string> threads;
  {
    auto stmt =
        TRY(conn.prepare("SELECT DISTINCT thread_id FROM acp_messages WHERE role = 'assistant' AND "
                         "status = 'streaming'"));
    while (TRY(stmt.step())) threads.insert(TRY(stmt.get_text("thread_id")));
  }
  std::uint64_t total = 0;
  // Each thread commits by itself, so after a failure the earlier threads stay repaired and a
  // later run finds only the rest.
  for (const auto& thread : threads)
    total += TRY(finalize_streaming_messages(conn, thread, error_text));
  return total;
}

}  // namespace tarsk::core
