/*
 * Reads and inserts stored-file records, and turns a record into the attachment that a message
 * carries. Lookups by path or hash treat a missing row as an empty result, while the lookup by id
 * makes it an error. No function here opens a transaction or takes the stored-file lock, so a
 * caller that combines several calls has to do that itself.
 */
#include "core/repo/media/stored_file_repo.hpp"

#include <nlohmann/json.hpp>

#include "base/json/value.hpp"
#include "base/result.hpp"
#include "core/entity/stored_files.hpp"

namespace tarsk::core {
namespace {

using Row = StoredFileRow;

// Rows with the same created_at fall back to rowid, which normally puts the later insert first and
// keeps the order of a list stable.
std::string newest_first() {
  return entity::col(&Row::created_at) + " DESC, " + entity::table_name<Row>() + ".rowid DESC";
}

}  // namespace

Result<StoredFile> get_stored_file(base::sqlite::Connection& conn, std::string_view id) {
  auto row = TRY(entity::find_by_id<Row>(conn, std::string(id)));
  if (!row) return std::unexpected(CoreError::not_found("StoredFile " + std::string(id)));
  return std::move(*row);
}

// Several rows may share a path and no order is given, so the result tells that some row names the
// path, not which one of them.
Result<std::optional<StoredFile>> find_stored_file_by_path(base::sqlite::Connection& conn,
                                                           std::string_view storage_path) {
  return entity::find<Row>()
      .where(entity::col(&Row::storage_path) + " = ?", std::string(storage_path))
      .one(conn);
}

Result<std::optional<StoredFile>> find_stored_file_by_hash(base::sqlite::Connection& conn,
                                                           std::string_view hash) {
  // Of several rows with the same hash the one with the lowest rowid is taken, so repeated lookups
  // settle on the same record.
  return entity::find<Row>()
      .where(entity::col(&Row::hash) + " = ?", std::string(hash))
      .order_by(entity::table_name<Row>() + ".rowid ASC")
      .one(conn);
}

Result<std::vector<StoredFile>> list_stored_files(base::sqlite::Connection& conn) {
  return entity::find<Row>().order_by(newest_first()).all(conn);
}

Result<std::vector<StoredFile>> list_conversation_stored_files(base::sqlite::Connection& conn,
                                                               std::string_view conversation_id) {
  return entity::find<Row>()
      .where(entity::col(&Row::conversation_id) + " = ?", std::string(conversation_id))
      .order_by(newest_first())
      .all(conn);
}

// The result follows the table and not `ids`: there is no set order, an unknown id is left out,
// and a repeated id gives one row. For a, a, x with no row x, the bound text is ["a","a","x"] and
// the result is the single row a.
Result<std::vector<StoredFile>> get_stored_files_by_ids(base::sqlite::Connection& conn,
                                                        std::span<const std::string> ids) {
  if (ids.empty()) return std::vector<StoredFile>();
  // One bound JSON array rather than one placeholder per id: no limit on the
  // number of ids and one cached statement for every size.
  base::json::Json list = base::json::Json::array();
  for (const std::string& id : ids) list.push_back(id);
  return entity::find<Row>()
      .where(entity::col(&Row::id) + " IN (SELECT value FROM json_each(?))",
             base::json::compact(list))
      .all(conn);
}

// created_at is not among the values passed on, so one set in `file` has no effect. Callers should
// go on with the returned record.
Result<StoredFile> insert_stored_file(base::sqlite::Connection& conn, const StoredFile& file) {
  entity::Active<Row> row;
  row.set(&Row::id, file.id)
      .set(&Row::hash, file.hash)
      .set(&Row::original_name, file.original_name)
      .set(&Row::mime_type, file.mime_type)
      .set(&Row::size_bytes, file.size_bytes)
      .set(&Row::storage_path, file.storage_path)
      .set(&Row::conversation_id, file.conversation_id);
  return entity::insert(conn, row);
}

// The attachment's data stays unset: it points to the stored file by id and path and carries no
// image bytes, which is what lets it pass the inline-media check.
Attachment attachment_for_stored_file(const StoredFile& row) {
  Attachment attachment;
  attachment.id = row.id;
  attachment.file_type = row.mime_type;
  attachment.file_name = row.original_name;
  attachment.file_path = row.storage_path;
  attachment.file_size = static_cast<std::uint64_t>(row.size_bytes);
  return attachment;
}

}  // namespace tarsk::core
