#include "app/startup/session_recovery.hpp"

#include <set>
#include <string>
#include <vector>

#include "app/startup_diagnostics/log_fields.hpp"
#include "base/log.hpp"
#include "base/result.hpp"
#include "base/sqlite/statement.hpp"
#include "base/sqlite/transaction.hpp"
#include "base/time.hpp"
#include "base/unicode.hpp"
#include "core/repo/conversation/message_repo.hpp"

namespace tarsk::app {
namespace {

constexpr std::string_view kTarget = "tarsk_lib";

std::string now_text() { return base::time::format_sqlite_utc(base::time::now_unix_seconds()); }

bool has_visible_text(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    auto decoded = base::unicode::decode_utf8(text, pos);
    if (!decoded.valid() || !base::unicode::is_white_space(decoded.code_point)) return true;
    pos += decoded.length;
  }
  return false;
}

core::Result<std::uint64_t> finalize_in_transaction(base::sqlite::Connection& conn,
                                                    std::string_view thread_id,
                                                    std::string_view error_text) {
  struct Reply {
    std::string id;
    std::string content;
  };
  std::vector<Reply> replies;
  {
    auto stmt =
        TRY(conn.prepare("SELECT id, content FROM acp_messages WHERE thread_id = ?1 AND role = "
                         "'assistant' AND status = 'streaming'"));
    TRY(stmt.bind_all(thread_id));
    while (TRY(stmt.step()))
      replies.push_back({TRY(stmt.get_text("id")), TRY(stmt.get_text("content"))});
  }
  if (replies.empty()) return 0;

  auto tx = TRY(base::sqlite::Transaction::begin_immediate(conn));
  for (const auto& reply : replies) {
    std::string content = has_visible_text(reply.content)
                              ? reply.content + "\n\nError: " + std::string(error_text)
                              : "Error: " + std::string(error_text);
    TRY(conn.run("UPDATE acp_messages SET content = ?1, status = 'error' WHERE id = ?2", content,
                 reply.id));
  }
  TRY(conn.run("UPDATE acp_threads SET runtime_status = 'error', updated_at = ?1 WHERE id = ?2",
               now_text(), thread_id));
  TRY(tx.commit());
  return replies.size();
}

}  // namespace

core::Result<void> reset_agent_sessions_on_startup(base::sqlite::Connection& conn) {
  TRY(
      conn.run("UPDATE agent_sessions SET runtime_status = 'idle', updated_at = ?1 "
               "WHERE runtime_status IN ('running', 'waiting_approval')",
               now_text()));
  return {};
}

core::Result<std::uint64_t> finalize_streaming_messages(base::sqlite::Connection& conn,
                                                        std::string_view thread_id,
                                                        std::string_view error_text) {
  return finalize_in_transaction(conn, thread_id, error_text);
}

core::Result<std::uint64_t> repair_stale_acp_turns(base::sqlite::Connection& conn,
                                                   std::string_view error_text) {
  std::set<std::string> threads;
  {
    auto stmt =
        TRY(conn.prepare("SELECT DISTINCT thread_id FROM acp_messages WHERE role = 'assistant' AND "
                         "status = 'streaming'"));
    while (TRY(stmt.step())) threads.insert(TRY(stmt.get_text("thread_id")));
  }
  std::uint64_t total = 0;
  for (const auto& thread : threads)
    total += TRY(finalize_streaming_messages(conn, thread, error_text));
  return total;
}

void recover_interrupted_work(const core::DbPool& db) {
  auto lease = db.acquire();
  if (!lease) {
    // Every step needs a connection; report the failure where each would.
    base::log::warn(kTarget, "{}",
                    log_line("Failed to recover stale partial assistant messages",
                             {{"error", lease.error().display()}}));
    base::log::warn(
        kTarget, "{}",
        log_line("Failed to recover stale ACP turns", {{"error", lease.error().display()}}));
    return;
  }
  base::sqlite::Connection& conn = **lease;

  (void)reset_agent_sessions_on_startup(conn);

  if (auto marked = core::mark_stale_partial_messages_failed(conn); !marked) {
    base::log::warn(kTarget, "{}",
                    log_line("Failed to recover stale partial assistant messages",
                             {{"error", marked.error().display()}}));
  } else if (*marked > 0) {
    base::log::info(kTarget, "{}",
                    log_line("Marked stale partial assistant messages as failed",
                             {{"count", static_cast<std::uint64_t>(*marked)}}));
  }

  if (auto repaired = repair_stale_acp_turns(conn, kInterruptedAcpTurnText); !repaired) {
    base::log::warn(
        kTarget, "{}",
        log_line("Failed to recover stale ACP turns", {{"error", repaired.error().display()}}));
  } else if (*repaired > 0) {
    base::log::info(kTarget, "{}",
                    log_line("Marked stale ACP turns as interrupted",
                             {{"count", static_cast<std::uint64_t>(*repaired)}}));
  }
}

}  // namespace tarsk::app
