/*
 * Deletes messages and then the stored files that nothing references any longer. The entry points
 * take the stored-file lock, gather the media references of the doomed rows, delete those rows,
 * and hand the gathered ids to a reconciliation with its own transaction. The two clearings pass
 * their result on as a Clearing, which tells finish_clearing, after the lock is released, whether
 * to reset the agent session context. An error from the reconciliation therefore does not mean
 * that the messages are still there.
 */
#include "core/repo/conversation/message_removal.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "base/json/value.hpp"
#include "base/result.hpp"
#include "base/sqlite/transaction.hpp"
#include "core/entity/entity.hpp"
#include "core/error.hpp"
#include "core/repo/agent_session_context.hpp"
#include "core/repo/conversation/message_order.hpp"
#include "core/repo/conversation/message_repo.hpp"
#include "core/repo/media/media_references.hpp"
#include "core/stored_file_lock.hpp"
#include "core/stored_file_paths.hpp"
#include "core/types/content_markers.hpp"

namespace tarsk::core {
namespace {

using base::sqlite::Transaction;
using Rows = std::vector<MessageRow>;

// What a clearing did: the rows it deleted, and whether its deletion (or its
// decision to delete nothing) was committed.
struct Clearing {
  // Kept apart from the flag because the two can disagree: a failed reconciliation leaves an error
  // here while committed stays true.
  std::expected<std::uint64_t, std::string> outcome;
  bool committed = false;
};

// Packs the ids into one JSON text, such as ["a","b"], so that a deletion binds a single parameter
// for json_each however many ids there are.
std::string id_list_json(const std::set<std::string>& ids) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& id : ids) list.push_back(id);
  return base::json::compact(list);
}

// The clearing runs under the stored-file lock; the agent session context is
// reset after the lock is released, whenever the deletion was committed.
std::expected<std::uint64_t, std::string> finish_clearing(base::sqlite::Connection& conn,
                                                          std::string_view conversation_id,
                                                          Clearing clearing) {
  // The result is dropped on purpose: the deletion is already committed, and a failed reset does
  // not change what the caller is told about it.
  if (clearing.committed) (void)reset_agent_session_context(conn, conversation_id);
  return std::move(clearing.outcome);
}

// The display text of a failure inside a clearing's transaction; the
// transaction object rolls back when it goes out of scope.
std::unexpected<std::string> failed(const CoreError& error) {
  return std::unexpected(error.display());
}

// The caller holds the stored-file lock. Returns before the commit carry committed = false; from
// the commit on the flag stays true, whatever the file cleanup reports.
Clearing clear_all_locked(base::sqlite::Connection& conn,
                          const std::filesystem::path& documents_root,
                          std::string_view conversation_id) {
  Clearing clearing{std::unexpected(std::string()), false};
  // Declared outside the block because the reconciliation needs the ids after tx is gone; it
  // begins a transaction of its own on the same connection.
  std::set<std::string> candidates;
  {
    // An immediate transaction takes SQLite's write lock at once, so no other connection can write
    // between the read below and the deletion.
    auto tx = Transaction::begin_immediate(conn);
    if (!tx) return {failed(CoreError(tx.error())), false};
    // Read inside the transaction, so no message can slip in between the
    // collection of references and the deletion.
    auto rows = entity::find<MessageRow>()
                    .where("conversation_id = ?", std::string(conversation_id))
                    .all(conn);
    if (!rows) return {std::unexpected(rows.error().message()), false};
    auto refs = collect_deleted_message_references(*rows);
    if (!refs) return {std::unexpected(std::move(refs.error())), false};
    candidates = std::move(*refs);

    // The lambda gives TRY a Result to return through, so every failing step, the commit included,
    // ends at the one check below with the transaction not committed.
    auto deleted = [&]() -> Result<std::uint64_t> {
      TRY(conn.run("DELETE FROM messages WHERE conversation_id = ?1", conversation_id));
      // Read before the next statement runs, since changes() reports on the latest one and would
      // otherwise count summaries.
      const auto count = static_cast<std::uint64_t>(conn.changes());
      TRY(delete_conversation_summaries(conn, conversation_id));
      TRY(set_conversation_message_count(conn, conversation_id, 0));
      TRY(tx->commit());
      return count;
    }();
    if (!deleted) return {failed(deleted.error()), false};
    clearing = {*deleted, true};
  }
  // Only the outcome is replaced on failure; committed stays true, so the agent context is still
  // reset.
  if (auto reconciled = reconcile_deleted_message_media(conn, documents_root, candidates);
      !reconciled)
    clearing.outcome = std::unexpected(std::move(reconciled.error()));
  return clearing;
}

// The rows to delete for `rounds` (> 0) from the conversation's rows in
// message order; empty when there is no round start.
std::set<std::string> rows_before_round(const Rows& ordered, std::uint64_t rounds) {
  // Positions of the round starts within `ordered`. Rows ahead of the first start, such as a
  // system message, belong to no round but go with the first one removed.
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < ordered.size(); ++i)
    if (ordered[i].role == "user" && !ordered[i].parent_message_id) starts.push_back(i);
  std::set<std::string> doomed;
  if (starts.empty()) return doomed;
  // With ten rows and starts at 1, 4, 7 and 8, rounds 1 gives end 4, so rows 0 to 3 go; rounds 4
  // or more gives end 10, the whole conversation. The comparison also keeps starts[rounds] within
  // bounds.
  const std::size_t end = rounds >= starts.size() ? ordered.size() : starts[rounds];
  for (std::size_t i = 0; i < end; ++i) doomed.insert(ordered[i].id);
  // Everything is already doomed, so there are no later replies to look for.
  if (end == ordered.size()) return doomed;
  // Replies (and their tool steps) follow the message they answer, however
  // late they were written.
  for (bool grew = true; grew;) {
    // A pass may meet a reply before its parent has joined, so passes repeat until one adds
    // nothing. Only a newly inserted id sets grew, which makes the loop end even if parent links
    // form a circle.
    grew = false;
    for (const MessageRow& row : ordered) {
      if (row.parent_message_id && doomed.contains(*row.parent_message_id) &&
          doomed.insert(row.id).second)
        grew = true;
    }
  }
  return doomed;
}

Clearing clear_rounds_locked(base::sqlite::Connection& conn,
                             const std::filesystem::path& documents_root,
                             std::string_view conversation_id, std::uint64_t rounds) {
  // Deleting nothing counts as a committed decision, so finish_clearing still resets the agent
  // context.
  if (rounds == 0) return {0, true};
  std::set<std::string> candidates;
  std::uint64_t count = 0;
  {
    auto tx = Transaction::begin_immediate(conn);
    if (!tx) return {failed(CoreError(tx.error())), false};
    auto ordered = entity::find<MessageRow>()
                       .where("conversation_id = ?", std::string(conversation_id))
                       .order_by(message_order_terms())
                       .all(conn);
    if (!ordered) return {failed(ordered.error()), false};
    std::set<std::string> doomed = rows_before_round(*ordered, rounds);
    // The same test for a round start as in rows_before_round; the two must stay in step.
    const bool has_rounds = std::any_of(ordered->begin(), ordered->end(), [](const auto& row) {
      return row.role == "user" && !row.parent_message_id;
    });
    // Without a round start the markers and summaries stay as well. The commit just closes a
    // transaction that has only read.
    if (!has_rounds) {
      if (auto committed = tx->commit(); !committed)
        return {failed(CoreError(committed.error())), false};
      return {0, true};
    }

    // Every row that goes, markers included, gives its references before
    // anything is deleted, so that an unreadable row stops the clearing
    // with the conversation intact.
    Rows going;
    // Rows are moved out of `ordered`, so it must not be read after this loop. The ids in `doomed`
    // are copies and stay valid.
    for (MessageRow& row : *ordered)
      if (doomed.contains(row.id) || row.content == kContextCompressedMarker)
        going.push_back(std::move(row));
    auto refs = collect_deleted_message_references(going);
    if (!refs) return {std::unexpected(std::move(refs.error())), false};
    candidates = std::move(*refs);

    auto deleted = [&]() -> Result<std::uint64_t> {
      std::uint64_t rows = 0;
      if (!doomed.empty()) {
        // The count taken after this covers markers that lie within the removed rounds too.
        TRY(conn.run("DELETE FROM messages WHERE id IN (SELECT value FROM json_each(?1))",
                     id_list_json(doomed)));
        rows += static_cast<std::uint64_t>(conn.changes());
      }
      // Markers among the doomed rows are already gone, so this adds only the later ones and no
      // row counts twice: five doomed rows, one of them a marker, plus one marker further on give
      // 6.
      TRY(conn.run("DELETE FROM messages WHERE conversation_id = ?1 AND content = ?2",
                   conversation_id, kContextCompressedMarker));
      rows += static_cast<std::uint64_t>(conn.changes());
      TRY(delete_conversation_summaries(conn, conversation_id));
      // Counted after both deletions and inside the same transaction, so the stored message_count
      // matches the rows that remain.
      auto stmt = TRY(conn.prepare(
          "SELECT count(*) AS active FROM messages WHERE conversation_id = ?1 AND is_active = 1"));
      TRY(stmt.bind_all(conversation_id));
      TRY(stmt.step());
      const std::int64_t active = TRY(stmt.get_int64("active"));
      // Ends the pending read before the transaction goes on to write and commit.
      stmt.reset();
      TRY(set_conversation_message_count(conn, conversation_id, static_cast<std::int32_t>(active)));
      TRY(tx->commit());
      return rows;
    }();
    if (!deleted) return {failed(deleted.error()), false};
    count = *deleted;
  }
  // The deletion is committed from here on, so a failure below changes the outcome but not the
  // flag.
  Clearing clearing{count, true};
  if (count > 0) {
    if (auto reconciled = reconcile_deleted_message_media(conn, documents_root, candidates);
        !reconciled)
      clearing.outcome = std::unexpected(std::move(reconciled.error()));
  }
  return clearing;
}

}  // namespace

// Stops at the first row that cannot be read and returns no partial set, so a caller can refuse
// before deleting anything. An id named by several rows appears once.
std::expected<std::set<std::string>, std::string> collect_deleted_message_references(
    std::span<const MessageRow> rows) {
  std::set<std::string> candidates;
  for (const MessageRow& row : rows) {
    auto refs = collect_message_media_references(row.content, row.attachments);
    if (!refs)
      return std::unexpected(fmt::format("Message {} media references are invalid: {}", row.id,
                                         refs.error().display()));
    candidates.merge(*refs);
  }
  return candidates;
}

std::expected<void, std::string> reconcile_deleted_message_media(
    base::sqlite::Connection& conn, const std::filesystem::path& documents_root,
    const std::set<std::string>& candidates) {
  // Leaves before a write transaction is opened, so removing messages without media needs no
  // second one.
  if (candidates.empty()) return {};
  auto tx = Transaction::begin_immediate(conn);
  if (!tx) return std::unexpected(tx.error().message);
  auto paths = purge_unreferenced_stored_files(conn, candidates, documents_root);
  if (!paths) {
    // Rolled back explicitly rather than by the destructor, so that the result can go into the
    // error text.
    auto rolled_back = tx->rollback();
    return std::unexpected(
        fmt::format("Failed to reconcile deleted message media: {}; rollback "
                    "error: {}",
                    paths.error().display(), rolled_back ? "none" : rolled_back.error().message));
  }
  // Files are touched only after this commit: had they been removed first, a failed commit would
  // leave rows naming files that no longer exist.
  if (auto committed = tx->commit(); !committed)
    return std::unexpected("Failed to commit deleted message media cleanup: " +
                           committed.error().message);
  std::vector<std::string> failures;
  for (const auto& path : *paths) {
    // A failure is noted and the loop goes on, so one stubborn file does not keep the others on
    // disk.
    if (auto removed = delete_stored_file_bytes(documents_root, path); !removed)
      failures.push_back(path + ": " + removed.error().display());
  }
  if (!failures.empty())
    return std::unexpected("Stored-file rows were removed, but physical cleanup failed: " +
                           fmt::format("{}", fmt::join(failures, ", ")));
  return {};
}

std::expected<void, std::string> delete_message_with_media(
    base::sqlite::Connection& conn, const std::filesystem::path& documents_root,
    std::string_view message_id) {
  const auto guard = acquire_stored_file_lock();
  // Two layers to check: the outer one is a failed look-up, the inner one is empty when no message
  // has this id.
  auto row = entity::find_by_id<MessageRow>(conn, std::string(message_id));
  if (!row) return std::unexpected(row.error().message());
  if (!*row) return std::unexpected(fmt::format("Message {} not found", message_id));
  // Taken while the row is still in hand, viewed as a span of one; an unreadable attachment list
  // stops here with the message kept.
  auto candidates = collect_deleted_message_references(std::span(&**row, 1));
  if (!candidates) return std::unexpected(std::move(candidates.error()));
  if (auto deleted = delete_message_record(conn, message_id); !deleted)
    return std::unexpected(deleted.error().display());
  // Runs while guard is still held, as the reconciliation requires. Its error is returned although
  // the message is already deleted.
  return reconcile_deleted_message_media(conn, documents_root, *candidates);
}

std::expected<std::uint64_t, std::string> clear_conversation_messages(
    base::sqlite::Connection& conn, const std::filesystem::path& documents_root,
    std::string_view conversation_id) {
  // The lambda bounds the life of the guard: the lock is released when it returns, before
  // finish_clearing touches the agent session.
  Clearing clearing = [&] {
    const auto guard = acquire_stored_file_lock();
    return clear_all_locked(conn, documents_root, conversation_id);
  }();
  return finish_clearing(conn, conversation_id, std::move(clearing));
}

std::expected<std::uint64_t, std::string> clear_conversation_first_rounds(
    base::sqlite::Connection& conn, const std::filesystem::path& documents_root,
    std::string_view conversation_id, std::uint64_t rounds) {
  // The same lock scope as above. A call with rounds 0 passes through here too and so reaches the
  // reset in finish_clearing.
  Clearing clearing = [&] {
    const auto guard = acquire_stored_file_lock();
    return clear_rounds_locked(conn, documents_root, conversation_id, rounds);
  }();
  return finish_clearing(conn, conversation_id, std::move(clearing));
}

}  // namespace tarsk::core
