/*
 * Decides which stored files are still in use and deletes the rows of those that are not. Small
 * collectors turn a message, an agent message or a drawing record into ids in a shared `found`
 * set, and referenced_candidates runs them over the source tables with the candidates as a filter.
 * The purge deletes the candidates missing from that result, then asks which of their paths no row
 * names any more. remove_stored_file_reference wraps the purge in a lock and a transaction for one
 * id and touches the disk only after the commit.
 */
#include "core/repo/media/media_references.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/json/parse.hpp"
#include "base/json/read.hpp"
#include "base/result.hpp"
#include "base/sqlite/transaction.hpp"
#include "core/entity/stored_files.hpp"
#include "core/media_refs.hpp"
#include "core/repo/acp/acp_message_view.hpp"
#include "core/repo/media/stored_file_repo.hpp"
#include "core/repo/media/tray_icon_settings.hpp"
#include "core/storage_paths.hpp"
#include "core/stored_file_lock.hpp"
#include "core/stored_file_paths.hpp"
#include "core/types/attachment.hpp"

namespace tarsk::core {
namespace {

namespace fs = std::filesystem;

// Adds to `found` the ids of `text`'s media URLs that are among `wanted`
// (all of them when `wanted` is null).
void add_text_references(std::string_view text, const std::set<std::string>* wanted,
                         std::set<std::string>& found) {
  for (const MediaIdRange& range : extract_stored_media_ids(text)) {
    std::string id(text.substr(range.start, range.end - range.start));
    if (wanted == nullptr || wanted->contains(id)) found.insert(std::move(id));
  }
}

void add_id(const std::string& id, const std::set<std::string>* wanted,
            std::set<std::string>& found) {
  if (wanted == nullptr || wanted->contains(id)) found.insert(id);
}

// Matches the exact text `[]` as a shortcut past the parser; `[ ]` or an empty string does not
// match and is parsed.
bool is_empty_list(std::string_view json_text) { return json_text == "[]"; }

// The attachments are parsed before the content is scanned, so a message whose list is malformed
// adds nothing to `found`.
Result<void> collect_message(std::string_view content, std::string_view attachments_json,
                             const std::set<std::string>* wanted, std::set<std::string>& found) {
  if (!is_empty_list(attachments_json)) {
    auto attachments = parse_attachments(attachments_json);
    if (!attachments) {
      return std::unexpected(CoreError::validation(
          "Invalid message attachments JSON while collecting media references: " +
          attachments.error().message));
    }
    for (const Attachment& attachment : *attachments) {
      // An attachment with an empty id is skipped here, whereas collect_acp_message refuses it.
      if (!attachment.id.empty()) add_id(attachment.id, wanted, found);
    }
  }
  add_text_references(content, wanted, found);
  return {};
}

Result<void> collect_acp_message(std::string_view message_id, std::string_view content,
                                 const std::optional<std::string>& attachments_json,
                                 const fs::path& documents_root,
                                 const std::set<std::string>* wanted,
                                 std::set<std::string>& found) {
  add_text_references(content, wanted, found);
  // Only a null column means there are no attachments; text that is present, even `[]`, is parsed
  // and checked.
  if (!attachments_json) return {};
  const std::string id(message_id);
  auto attachments = parse_attachments(*attachments_json);
  if (!attachments) {
    return std::unexpected(CoreError::validation("Invalid ACP message " + id +
                                                 " attachments JSON while collecting media "
                                                 "references: " +
                                                 attachments.error().message));
  }
  // The whole list is checked before the first id is added. An empty id has failed by then, so the
  // loop below needs no test for it.
  TRY(check_acp_message_attachments(id, *attachments, documents_root));
  for (const Attachment& attachment : *attachments) add_id(attachment.id, wanted, found);
  return {};
}

// The candidates that some source still names.
Result<std::set<std::string>> referenced_candidates(base::sqlite::Connection& conn,
                                                    const std::set<std::string>& candidates,
                                                    const fs::path& documents_root) {
  // The result is a subset of `candidates`, so it stays small however large the tables are. Each
  // row is still read and parsed, which is why a malformed record that has nothing to do with the
  // candidates stops the purge.
  std::set<std::string> found;
  const std::set<std::string>* wanted = &candidates;

  if (auto tray = TRY(load_tray_icon_settings(conn))) add_id(*tray, wanted, found);

  {
    // The block ends the statement's life before the next one is prepared, so none from this walk
    // is alive when the purge starts deleting rows.
    auto stmt = TRY(conn.prepare("SELECT content, attachments FROM messages"));
    while (TRY(stmt.step())) {
      const std::string content = TRY(stmt.get_text("content"));
      const std::string attachments = TRY(stmt.get_text("attachments"));
      TRY(collect_message(content, attachments, wanted, found));
    }
  }
  {
    auto stmt = TRY(conn.prepare("SELECT id, content, attachments_json FROM acp_messages"));
    while (TRY(stmt.step())) {
      const std::string id = TRY(stmt.get_text("id"));
      const std::string content = TRY(stmt.get_text("content"));
      const auto attachments = TRY(stmt.get_optional_text("attachments_json"));
      TRY(collect_acp_message(id, content, attachments, documents_root, wanted, found));
    }
  }
  {
    auto stmt = TRY(conn.prepare("SELECT stored_file_id FROM drawing_images"));
    while (TRY(stmt.step())) add_id(TRY(stmt.get_text("stored_file_id")), wanted, found);
  }
  {
    auto stmt =
        TRY(conn.prepare("SELECT mask_file_id, reference_file_ids_json FROM drawing_generations"));
    while (TRY(stmt.step())) {
      if (auto mask = TRY(stmt.get_optional_text("mask_file_id"))) add_id(*mask, wanted, found);
      const std::string list_text = TRY(stmt.get_text("reference_file_ids_json"));
      // Shared by two steps: text that is not JSON fails in parse, while `[1]` parses and then
      // fails in read_string_list. Both get the same prefix.
      const auto invalid = [](const base::json::ReadError& error) {
        return std::unexpected(CoreError::validation(
            "Invalid Drawing reference_file_ids_json while collecting media references: " +
            error.message));
      };
      auto list = base::json::parse(list_text);
      if (!list) return invalid(list.error());
      auto ids = base::json::read_string_list(*list);
      if (!ids) return invalid(ids.error());
      for (const std::string& id : *ids) {
        if (!id.empty()) add_id(id, wanted, found);
      }
    }
  }
  return found;
}

// Performs the rollback as well as describing it: `none` on success, otherwise the display text of
// the failure.
std::string rollback_text(base::sqlite::Transaction& tx) {
  auto rolled_back = tx.rollback();
  return rolled_back ? std::string("none") : CoreError(rolled_back.error()).display();
}

}  // namespace

Result<std::set<std::string>> collect_message_media_references(std::string_view content,
                                                               std::string_view attachments_json) {
  std::set<std::string> found;
  // A null `wanted` switches the filter off. The purge uses the same collector with a filter, so
  // both agree on what counts as a reference.
  TRY(collect_message(content, attachments_json, nullptr, found));
  return found;
}

Result<std::set<std::string>> collect_acp_message_media_references(
    std::string_view message_id, std::string_view content,
    const std::optional<std::string>& attachments_json, const fs::path& documents_root) {
  std::set<std::string> found;
  TRY(collect_acp_message(message_id, content, attachments_json, documents_root, nullptr, found));
  return found;
}

Result<std::vector<std::string>> purge_unreferenced_stored_files(
    base::sqlite::Connection& conn, const std::set<std::string>& candidate_ids,
    const fs::path& documents_root) {
  if (candidate_ids.empty()) return std::vector<std::string>();
  // The scan reads through the caller's connection, so records deleted earlier in the open
  // transaction no longer protect their files.
  const std::set<std::string> referenced =
      TRY(referenced_candidates(conn, candidate_ids, documents_root));

  // A set, because two deleted rows can share a path that must be returned once.
  std::set<std::string> released_paths;
  for (const std::string& id : candidate_ids) {
    if (referenced.contains(id)) continue;
    // The row is loaded before it is deleted because its storage path is needed afterwards.
    auto row = TRY(entity::find_by_id<StoredFileRow>(conn, id));
    if (!row) continue;
    TRY(entity::delete_by_id<StoredFileRow>(conn, id));
    released_paths.insert(row->storage_path);
  }
  std::vector<std::string> unused;
  // Looked up once all deletes are done: a path shared by two deleted rows is released, one that a
  // surviving row names is held back.
  for (const std::string& path : released_paths) {
    if (!TRY(find_stored_file_by_path(conn, path))) unused.push_back(path);
  }
  return unused;  // a std::set walk: already in ascending byte order
}

Result<std::vector<std::string>> purge_unreferenced_stored_files(
    base::sqlite::Connection& conn, const std::set<std::string>& candidate_ids) {
  // Tested before the root is resolved, so an empty set succeeds even when documents_root() would
  // fail.
  if (candidate_ids.empty()) return std::vector<std::string>();
  const fs::path root = TRY(documents_root());
  return purge_unreferenced_stored_files(conn, candidate_ids, root);
}

std::expected<void, std::string> remove_stored_file_reference(base::sqlite::Connection& conn,
                                                              const fs::path& documents_root,
                                                              std::string_view id) {
  const std::string file_id(id);
  // Declared before `tx`, so it is released last and also covers the file removal at the end.
  // Another holder of the lock cannot add a row for the same path between the commit and that
  // removal.
  const auto lock = acquire_stored_file_lock();
  auto tx = base::sqlite::Transaction::begin_immediate(conn);
  if (!tx) return std::unexpected(CoreError(tx.error()).display());

  // The lambda gives TRY a place to return to, so each failure inside it reaches the single
  // rollback below.
  const auto remove_row = [&]() -> Result<std::vector<std::string>> {
    // Checked first to give the tray icon its own error; the purge would merely keep the row and
    // end in the general `still referenced` message.
    if (auto tray = TRY(load_tray_icon_settings(conn)); tray && *tray == file_id) {
      return std::unexpected(CoreError::validation("tray_icon_in_use"));
    }
    // Turns an unknown id into NotFound; the purge alone would skip it silently.
    TRY(get_stored_file(conn, file_id));
    auto paths = TRY(purge_unreferenced_stored_files(conn, {file_id}, documents_root));
    // The purge does not report what it kept, so a row that is still present is the sign that some
    // source names it.
    if (TRY(entity::find_by_id<StoredFileRow>(conn, file_id))) {
      return std::unexpected(CoreError::validation(
          "Stored file " + file_id +
          " is still referenced by a message, ACP message, or Drawing resource"));
    }
    return paths;
  };
  auto paths = remove_row();
  if (!paths) {
    return std::unexpected("Failed to remove stored file reference " + file_id + ": " +
                           paths.error().display() + "; rollback error: " + rollback_text(*tx));
  }
  if (auto committed = tx->commit(); !committed) {
    return std::unexpected("Failed to commit removal of stored file reference " + file_id + ": " +
                           CoreError(committed.error()).display());
  }
  // One candidate gives at most one path. The list is empty when another row shares the file, and
  // the call then succeeds without touching the disk.
  for (const std::string& path : *paths) {
    if (auto removed = delete_stored_file_bytes(documents_root, path); !removed) {
      // The deletion is already committed, so calling again with the same id ends in NotFound and
      // does not retry the file.
      return std::unexpected("Stored file reference " + file_id +
                             " was removed, but backing file cleanup failed for " + path + ": " +
                             removed.error().display());
    }
  }
  return {};
}

}  // namespace tarsk::core
