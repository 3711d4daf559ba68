/*
 * One pooled connection is carried through all the repairs, and what one step finds feeds the
 * next. The session reset yields the conversations whose runs were cut off, the home folder yields
 * the journal of streaming replies, and both go into the marking of messages. Tool calls and ACP
 * turns then follow on their own, needing nothing from the earlier steps.
 */
#include "app/startup/session_recovery.hpp"

#include <cstdint>

#include "app/commands/turns/turn_services.hpp"
#include "app/startup_diagnostics/log_fields.hpp"
#include "base/log.hpp"
#include "core/repo/agent_session_recovery.hpp"
#include "core/repo/conversation/message_repo.hpp"

namespace tarsk::app {
namespace {

constexpr std::string_view kSessionRecoveryTarget = "tarsk_lib";

}  // namespace

void recover_interrupted_work(const core::DbPool& db, const std::filesystem::path& home) {
  // Without a connection the function returns before the journal is read or removed, so the file
  // is still there for the next start.
  auto lease = db.acquire();
  if (!lease) {
    // Every step needs a connection; report the failure where each would.
    base::log::warn(kSessionRecoveryTarget, "{}",
                    log_line("Failed to recover stale partial assistant messages",
                             {{"error", lease.error().display()}}));
    base::log::warn(
        kSessionRecoveryTarget, "{}",
        log_line("Failed to recover stale ACP turns", {{"error", lease.error().display()}}));
    return;
  }
  // The reference is borrowed from the lease, which has to stay alive until the last step is done.
  base::sqlite::Connection& conn = **lease;

  // The conversations whose agent runs were cut off: their replies in the
  // journal are "complete" while they run, and are marked like the rest.
  auto reset = core::reset_agent_sessions_on_startup(conn);
  // A failed reset gives an empty list, and the marking below then works from the journal alone.
  const std::vector<std::string> cut_off = reset ? std::move(*reset) : std::vector<std::string>();

  const std::vector<core::StaleReply> streaming = read_reply_journal(home);
  auto marked = core::mark_stale_partial_messages_failed(conn, streaming, cut_off);
  if (marked) {
    // The journal goes only once its replies are marked; after a failed marking it stays, as it is
    // the record of what was streaming. The error code overload keeps a failed removal from
    // throwing, and a missing file is no error to it.
    std::error_code ignored;
    std::filesystem::remove(reply_journal_path(home), ignored);
  }
  if (!marked) {
    base::log::warn(kSessionRecoveryTarget, "{}",
                    log_line("Failed to recover stale partial assistant messages",
                             {{"error", marked.error().display()}}));
  } else if (*marked > 0) {
    base::log::info(kSessionRecoveryTarget, "{}",
                    log_line("Marked stale partial assistant messages as failed",
                             {{"count", static_cast<std::uint64_t>(*marked)}}));
  }

  // The result holds either an error or the number of calls changed, so `!failed` means that the
  // step itself went wrong. Zero changes are not logged.
  if (auto failed = core::fail_unfinished_tool_executions(conn, kInterruptedToolCallText);
      !failed) {
    base::log::warn(
        kSessionRecoveryTarget, "{}",
        log_line("Failed to recover stale tool calls", {{"error", failed.error().display()}}));
  } else if (*failed > 0) {
    base::log::info(kSessionRecoveryTarget, "{}",
                    log_line("Marked stale tool calls as failed",
                             {{"count", static_cast<std::uint64_t>(*failed)}}));
  }

  if (auto repaired = core::repair_stale_acp_turns(conn, kInterruptedAcpTurnText); !repaired) {
    base::log::warn(
        kSessionRecoveryTarget, "{}",
        log_line("Failed to recover stale ACP turns", {{"error", repaired.error().display()}}));
  } else if (*repaired > 0) {
    base::log::info(kSessionRecoveryTarget, "{}",
                    log_line("Marked stale ACP turns as interrupted",
                             {{"count", static_cast<std::uint64_t>(*repaired)}}));
  }
}

}  // namespace tarsk::app
