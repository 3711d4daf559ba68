/*
 * Starts a prompt turn and takes it back if the agent cannot be given the prompt. A turn touches
 * both the database and files on disk, and only the database can roll back, so files are tracked
 * and removed separately. Both directions take the stored-file lock first, then an immediate
 * transaction, and hold the lock until the file cleanup is over. Keeping that order the same on
 * both sides prevents a deadlock between them.
 */
#include "core/repo/acp/acp_prompt_turn.hpp"

#include <set>
#include <vector>

#include "base/result.hpp"
#include "base/sqlite/transaction.hpp"
#include "core/entity/acp_threads.hpp"
#include "core/repo/acp/acp_message_store.hpp"
#include "core/repo/acp/acp_workspace_store.hpp"
#include "core/repo/conversation/conversation_repo.hpp"
#include "core/repo/media/attachment_persistence.hpp"
#include "core/repo/media/media_references.hpp"
#include "core/storage_paths.hpp"
#include "core/stored_file_lock.hpp"

namespace tarsk::core {
namespace {

// Runs inside the caller's transaction. `written` is an out parameter and not part of the result
// because the caller needs the files already on disk precisely when this fails.
Result<PromptTurnMessages> store_turn(base::sqlite::Connection& conn, const std::string& thread_id,
                                      std::string_view prompt,
                                      std::span<const AttachmentInput> attachments,
                                      const std::filesystem::path& root,
                                      std::vector<std::string>& written) {
  auto thread = TRY(get_acp_thread(conn, thread_id));
  if (!thread) return std::unexpected(CoreError::not_found("ACP thread " + thread_id));
  // Either sign of a running turn blocks a new one, the thread's status or a streaming reply.
  // Since the write lock is already held, two prompts sent at once cannot both pass.
  if (thread->runtime_status == "running" ||
      TRY(has_streaming_assistant_message(conn, thread_id))) {
    return std::unexpected(
        CoreError::validation("Cannot send another ACP prompt while one is running"));
  }
  const auto stored = TRY(persist_attachment_file(conn, root, attachments, std::nullopt, written));
  std::optional<std::string> attachments_json;
  // Without attachments the column stays null instead of holding "[]".
  if (!stored.empty()) attachments_json = TRY(serialize_prompt_attachments(stored));
  // The user row goes in first: both rows can share a timestamp, and the listing then falls back
  // to insertion order.
  auto user = TRY(insert_acp_message(conn, thread_id, "user", prompt, "done",
                                     std::move(attachments_json), std::nullopt));
  auto assistant = TRY(insert_acp_message(conn, thread_id, "assistant", "", "streaming",
                                          std::nullopt, std::nullopt));
  TRY(conn.run("UPDATE acp_threads SET runtime_status = 'running', updated_at = ?1 WHERE id = ?2",
               now_timestamp_text(), thread_id));
  // Building the views before the commit means that attachments which could not be shown later
  // undo the whole turn now.
  auto user_view = TRY(build_acp_message_view(std::move(user)));
  auto assistant_view = TRY(build_acp_message_view(std::move(assistant)));
  return PromptTurnMessages{std::move(user_view), std::move(assistant_view)};
}

Result<std::vector<std::string>> undo_turn(base::sqlite::Connection& conn,
                                           const std::string& thread_id, std::string_view user_id,
                                           std::string_view assistant_id,
                                           const std::filesystem::path& root) {
  // Including the thread id keeps a message of another thread from being deleted through a wrong
  // id.
  const std::string of_turn = "thread_id = ?1 AND id IN (?2, ?3)";
  const auto rows =
      TRY(entity::find<AcpMessageRow>()
              .where(of_turn, thread_id, std::string(user_id), std::string(assistant_id))
              .all(conn));
  // The file names must be collected before the DELETE, which removes the only rows this function
  // can read them from.
  const std::set<std::string> files = TRY(collect_message_files(rows));
  TRY(conn.run("DELETE FROM acp_messages WHERE " + of_turn, thread_id, user_id, assistant_id));
  // Asked after the delete, so the reply being undone does not count and only another streaming
  // reply keeps the thread "running".
  const bool streaming = TRY(has_streaming_assistant_message(conn, thread_id));
  // A thread deleted meanwhile changes no row.
  TRY(conn.run("UPDATE acp_threads SET runtime_status = ?1, updated_at = ?2 WHERE id = ?3",
               std::string(streaming ? "running" : "idle"), now_timestamp_text(), thread_id));
  // Comes after the delete so that the removed messages no longer count as references to their
  // files.
  return purge_unreferenced_stored_files(conn, files, root);
}

Result<void> rollback_in_lock(base::sqlite::Connection& conn, const std::string& thread_id,
                              std::string_view user_id, std::string_view assistant_id) {
  const auto root = TRY(documents_root());
  const auto lock = acquire_stored_file_lock();
  auto tx = TRY(base::sqlite::Transaction::begin_immediate(conn));
  auto paths = undo_turn(conn, thread_id, user_id, assistant_id, root);
  if (!paths) return std::unexpected(rollback_with_error(paths.error(), tx.rollback()));
  // Files are removed only once the commit has succeeded; otherwise restored rows could point to
  // files that are gone.
  TRY(tx.commit());
  return cleanup_backing_files(root, *paths);
}

}  // namespace

Result<PromptTurnMessages> begin_prompt_turn(base::sqlite::Connection& conn,
                                             std::string_view thread_id_text,
                                             std::string_view prompt,
                                             std::span<const AttachmentInput> attachments) {
  const std::string thread_id(thread_id_text);
  TRY(ensure_documents_dirs());
  const auto root = TRY(documents_root());
  const auto lock = acquire_stored_file_lock();
  std::vector<std::string> written;
  // A placeholder: both failing paths below overwrite it before it is used.
  CoreError failure = CoreError::validation("");
  {
    // The inner block ends the transaction object's life before the cleanup below uses the same
    // connection.
    auto tx = base::sqlite::Transaction::begin_immediate(conn);
    if (!tx) return std::unexpected(CoreError(tx.error()));
    auto stored = store_turn(conn, thread_id, prompt, attachments, root, written);
    if (stored) {
      auto committed = tx->commit();
      if (committed) return stored;
      failure = CoreError(committed.error());
    } else {
      failure = rollback_with_error(stored.error(), tx->rollback());
    }
  }
  const auto problems = remove_unclaimed_attachment_files(conn, root, written);
  if (!problems.empty()) {
    std::string joined;
    for (const auto& problem : problems) joined += (joined.empty() ? "" : ", ") + problem;
    // The combined error is a Validation error whatever the first one was; the original kind
    // survives only in its display text. Problems "a" and "b" add "; physical rollback failed: a,
    // b".
    failure = CoreError::validation(failure.display() + "; physical rollback failed: " + joined);
  }
  return std::unexpected(std::move(failure));
}

// Reports a failed undo by appending it to the text, so the original failure always comes first
// and is not lost.
std::string rollback_prompt_turn(base::sqlite::Connection& conn, std::string_view thread_id,
                                 std::string_view user_message_id,
                                 std::string_view assistant_message_id, std::string_view failure) {
  auto undone =
      rollback_in_lock(conn, std::string(thread_id), user_message_id, assistant_message_id);
  if (undone) return std::string(failure);
  return std::string(failure) + "; ACP prompt rollback failed: " + undone.error().display();
}

}  // namespace tarsk::core
