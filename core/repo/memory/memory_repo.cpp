/*
 * Reads memory namespaces, their items and the single note row, and writes item index states, sort
 * positions and the note. Functions given a DbPool hold one lease until they return, while the
 * sort-order setters use the caller's connection. The note is guarded by its revision:
 * get_memory_l1_record creates the row and hands out the revision, and save_memory_l1_record
 * writes only if that revision is still current.
 */
#include "core/repo/memory/memory_repo.hpp"

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "base/time.hpp"

namespace tarsk::core {

MemoryNamespace memory_namespace_from_row(const MemoryNamespaceRow& row) {
  MemoryNamespace ns;
  ns.id = row.id;
  ns.name = row.name;
  ns.scope = row.scope;
  ns.embedding_provider = row.embedding_provider;
  ns.embedding_dimensions = row.embedding_dimensions;
  ns.retrieval_threshold = row.retrieval_threshold;
  ns.retrieval_top_k = row.retrieval_top_k;
  ns.icon_type = row.icon_type;
  ns.icon_value = row.icon_value;
  ns.sort_order = row.sort_order;
  ns.activation_mode =
      row.activation_mode.empty() ? std::string(kActivationToolOnly) : row.activation_mode;
  ns.migration_review_required = row.migration_review_required != 0;
  return ns;
}

Result<MemoryNamespace> get_memory_namespace(const DbPool& db, std::string_view id) {
  auto lease = TRY(db.acquire());
  auto row = TRY(entity::find_by_id<MemoryNamespaceRow>(*lease, std::string(id)));
  if (!row) return std::unexpected(CoreError::not_found("MemoryNamespace " + std::string(id)));
  return memory_namespace_from_row(*row);
}

Result<std::vector<MemoryItem>> list_memory_items_of_namespace(const DbPool& db,
                                                               std::string_view namespace_id) {
  // A list of one id, so both listings share one query and one sort order.
  return list_memory_items_in_namespaces(db, {std::string(namespace_id)});
}

Result<std::vector<MemoryItem>> list_memory_items_in_namespaces(
    const DbPool& db, const std::vector<std::string>& namespace_ids) {
  // Returns before a lease is taken.
  if (namespace_ids.empty()) return std::vector<MemoryItem>{};
  std::string placeholders;
  std::vector<base::sqlite::Value> values;
  for (const auto& id : namespace_ids) {
    // Three ids give "?, ?, ?". The ids themselves are bound as values and never become part of
    // the SQL text; each uses up one bound parameter of the statement.
    placeholders += placeholders.empty() ? "?" : ", ?";
    values.emplace_back(id);
  }
  // Newest first by the time the text names: a row made by the schema's
  // default reads "YYYY-MM-DD HH:MM:SS", a changed one RFC 3339, and as
  // text every changed item of a day would sort above every new one. Text
  // that is no time at all comes last, in text order.
  const std::string updated = entity::col(&MemoryItemRow::updated_at);
  // julianday() gives NULL for text it cannot read, and SQLite ranks NULL lowest, so DESC puts
  // those items last. The second key orders them, and also items whose times are equal.
  const std::string sql = entity::select_all_sql<MemoryItemRow>() + " WHERE " +
                          entity::col(&MemoryItemRow::namespace_id) + " IN (" + placeholders +
                          ") ORDER BY julianday(" + updated + ") DESC, " + updated + " DESC";
  auto lease = TRY(db.acquire());
  return entity::detail::query_rows<MemoryItemRow>(*lease, sql, values);
}

Result<void> set_memory_item_index_status(const DbPool& db, std::string_view item_id,
                                          std::string_view status,
                                          const std::optional<std::string>& error) {
  auto lease = TRY(db.acquire());
  auto row = TRY(entity::find_by_id<MemoryItemRow>(*lease, std::string(item_id)));
  if (!row) return std::unexpected(CoreError::not_found("MemoryItem " + std::string(item_id)));
  // Starting from the unchanged row and setting two columns leaves updated_at alone, so a new
  // index state does not move the item in the listings. An absent error is stored as NULL and so
  // clears an earlier one.
  auto active = entity::Active<MemoryItemRow>::unchanged(*row);
  active.set(&MemoryItemRow::index_status, std::string(status));
  active.set(&MemoryItemRow::index_error, error);
  TRY(entity::update(*lease, active));
  return {};
}

std::string memory_timestamp_now() {
  return base::time::format_rfc3339_utc(base::time::now_unix_nanos());
}

Result<MemoryL1Record> get_memory_l1_record(const DbPool& db) {
  auto lease = TRY(db.acquire());
  auto row = TRY(entity::find_by_id<MemoryL1Row>(*lease, std::string(kMemoryL1GlobalId)));
  MemoryL1Record record;
  if (row) {
    record.markdown = row->markdown;
    record.updated_at = row->updated_at;
    record.revision = row->revision;
    record.sort_order = row->sort_order;
    record.enabled = row->enabled != 0;
    return record;
  }
  // The returned record is built from the defaults of MemoryL1Record, not read back, so those
  // defaults and the values inserted here must stay equal. The time is taken once so that the row
  // and the record carry the same stamp. If the insert fails, the caller gets the error, not the
  // defaults.
  record.updated_at = memory_timestamp_now();
  entity::Active<MemoryL1Row> insert;
  insert.set(&MemoryL1Row::id, std::string(kMemoryL1GlobalId));
  insert.set(&MemoryL1Row::enabled, 1);
  insert.set(&MemoryL1Row::markdown, std::string());
  insert.set(&MemoryL1Row::revision, std::int64_t{0});
  insert.set(&MemoryL1Row::sort_order, 0);
  insert.set(&MemoryL1Row::updated_at, record.updated_at);
  TRY(entity::insert(*lease, insert));
  return record;
}

Result<MemoryL1Save> save_memory_l1_record(const DbPool& db, bool enabled,
                                           const std::string& markdown,
                                           std::int64_t expected_revision) {
  auto lease = TRY(db.acquire());
  const std::string global(kMemoryL1GlobalId);
  auto stored = TRY(entity::find_by_id<MemoryL1Row>(*lease, global));
  // Unlike the read, a save never creates the row.
  if (!stored) return MemoryL1Save{MemoryL1Save::Outcome::Missing, 0};
  if (stored->revision != expected_revision)
    return MemoryL1Save{MemoryL1Save::Outcome::Conflict, stored->revision};
  // The revision is tested again inside the UPDATE because another connection can save between the
  // read above and this statement. If two editors both loaded revision 4, the first save makes it
  // 5; the second then matches no row and reports a conflict with 5.
  auto saved = lease->run(
      "UPDATE memory_l1 SET enabled = ?1, markdown = ?2, revision = revision + 1, "
      "updated_at = ?3 WHERE id = ?4 AND revision = ?5",
      static_cast<std::int64_t>(enabled ? 1 : 0), markdown, memory_timestamp_now(), global,
      expected_revision);
  if (!saved) return std::unexpected(CoreError(saved.error()));
  // changes() speaks of the latest write on this connection, so it has to be read before another
  // one runs. The result's stored_revision stays 0 on success; the row now has expected_revision +
  // 1.
  if (lease->changes() > 0) return MemoryL1Save{};
  // Another save of the same revision came first.
  stored = TRY(entity::find_by_id<MemoryL1Row>(*lease, global));
  // The row can also have been deleted since the first read.
  if (!stored) return MemoryL1Save{MemoryL1Save::Outcome::Missing, 0};
  return MemoryL1Save{MemoryL1Save::Outcome::Conflict, stored->revision};
}

Result<std::string> parse_memory_activation_mode(const std::optional<std::string>& mode) {
  // Only an absent mode takes the default. An empty string is rejected here, although an empty
  // mode already stored in a row reads as "tool_only".
  if (!mode) return std::string(kActivationToolOnly);
  if (*mode == kActivationAuto || *mode == kActivationToolOnly) return *mode;
  return std::unexpected(
      CoreError::coded("MEMORY_INVALID_ACTIVATION_MODE", nlohmann::ordered_json{{"mode", *mode}}));
}

// Taking a connection lets a caller write several positions in one transaction. An id without a
// row changes nothing and is still a success.
base::sqlite::Result<void> set_namespace_sort_order(base::sqlite::Connection& conn,
                                                    std::string_view namespace_id,
                                                    std::int32_t position) {
  return conn.run("UPDATE memory_namespaces SET sort_order = ?1 WHERE id = ?2",
                  static_cast<std::int64_t>(position), std::string(namespace_id));
}

// The statement leaves revision and updated_at as they are, so reordering does not make an open
// editor's next save a conflict.
base::sqlite::Result<void> set_memory_l1_sort_order(base::sqlite::Connection& conn,
                                                    std::int32_t position) {
  return conn.run("UPDATE memory_l1 SET sort_order = ?1 WHERE id = ?2",
                  static_cast<std::int64_t>(position), std::string(kMemoryL1GlobalId));
}

}  // namespace tarsk::core
