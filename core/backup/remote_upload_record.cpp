/*
 * Keeps the database's record of the bundles sent to each store, a store being a service and a
 * target together. RecordedUploads writes a row as sending, then marks it kept or withdrawn, or
 * deletes it, by the upload's id. Rows are read newest first by rowid, and each recording trims
 * its store to the newest kMaxRemoteUploadsPerTarget. A restore merges rows handed to it into the
 * restored database under the same bound.
 */
#include "core/backup/remote_upload_record.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "base/log.hpp"
#include "base/result.hpp"
#include "base/sqlite/transaction.hpp"
#include "base/time.hpp"
#include "core/backup/s3_xml.hpp"
#include "core/backup/webdav_client.hpp"
#include "migration/migrator.hpp"
#include "migration/schema_manager.hpp"

namespace tarsk::core {
namespace {

constexpr std::string_view kRecordTarget = "tarsk_core::backup";

using UploadRow = RemoteBackupUploadRow;

// The order rows were written, newest first: never a clock's.
std::string newest_first() { return "rowid DESC"; }

// Drops the oldest rows of a store past the bound.
Result<void> hold_to_bound(base::sqlite::Connection& conn, std::string_view service,
                           std::string_view target) {
  // Both the DELETE and its subquery name the service and target, so other stores' rows are never
  // counted or dropped. The state plays no part: with a bound of 3 and rowids 4, 5, 6 and 9, row 4
  // goes even if it is still sending.
  return conn.run(
      "DELETE FROM remote_backup_uploads WHERE service = ?1 AND target = ?2 AND id NOT IN "
      "(SELECT id FROM remote_backup_uploads WHERE service = ?1 AND target = ?2 "
      "ORDER BY rowid DESC LIMIT ?3)",
      std::string(service), std::string(target),
      static_cast<std::int64_t>(kMaxRemoteUploadsPerTarget));
}

}  // namespace

RemoteUploadScope webdav_upload_scope(const WebDavConfig& config) {
  return {"webdav", webdav_base_url(config)};
}

RemoteUploadScope s3_upload_scope(const S3Config& config) {
  std::string target = "s3://" + config.bucket + "/" + normalized_s3_prefix(config.prefix);
  if (config.endpoint_url && !config.endpoint_url->empty()) {
    std::string endpoint = *config.endpoint_url;
    while (endpoint.ends_with('/')) endpoint.pop_back();
    target += " at " + endpoint;
  }
  return {"s3", std::move(target)};
}

RemoteBackupUploadRow remote_upload_row(const RemoteUploadScope& scope, std::string id,
                                        std::string file_name, std::int64_t size,
                                        std::string home_id, std::string_view marker,
                                        std::string_view state) {
  UploadRow row;
  row.id = std::move(id);
  row.service = scope.service;
  row.target = scope.target;
  row.file_name = std::move(file_name);
  row.size = size;
  row.home_id = std::move(home_id);
  row.marker = std::string(marker);
  row.state = std::string(state);
  // Tells when the row was made; the order of rows does not come from it.
  row.recorded_at = base::time::format_sqlite_utc(base::time::now_unix_seconds());
  return row;
}

Result<std::vector<RemoteBackupUploadRow>> load_remote_uploads(base::sqlite::Connection& conn,
                                                               const RemoteUploadScope& scope) {
  // One row more than the bound is asked for, which is enough to notice an overfull record without
  // reading all of it. With a bound of 3, a fourth row sets off the warning, and the resize drops
  // it as the oldest.
  auto rows = TRY(entity::find<UploadRow>()
                      .where(entity::col(&UploadRow::service) + " = ?", scope.service)
                      .where(entity::col(&UploadRow::target) + " = ?", scope.target)
                      .order_by(newest_first())
                      .limit(static_cast<std::int64_t>(kMaxRemoteUploadsPerTarget) + 1)
                      .all(conn));
  if (rows.size() > kMaxRemoteUploadsPerTarget) {
    base::log::warn(kRecordTarget,
                    "The record of backups sent to {} holds more than {} entries; only the "
                    "newest {} are read",
                    scope.target, kMaxRemoteUploadsPerTarget, kMaxRemoteUploadsPerTarget);
    rows.resize(kMaxRemoteUploadsPerTarget);
  }
  return rows;
}

// Collects the service's other targets first, then loads each one separately, so that the bound
// holds for every target and not for the sum. The result is grouped by target in text order and is
// newest first only within a group.
Result<std::vector<RemoteBackupUploadRow>> load_remote_uploads_elsewhere(
    base::sqlite::Connection& conn, const RemoteUploadScope& scope) {
  std::set<std::string> targets;
  TRY(entity::find<UploadRow>()
          .where(entity::col(&UploadRow::service) + " = ?", scope.service)
          .where(entity::col(&UploadRow::target) + " != ?", scope.target)
          .each(conn, [&](UploadRow&& row) { targets.insert(std::move(row.target)); }));
  std::vector<RemoteBackupUploadRow> rows;
  for (const std::string& target : targets) {
    auto theirs = TRY(load_remote_uploads(conn, {scope.service, target}));
    for (UploadRow& row : theirs) rows.push_back(std::move(row));
  }
  return rows;
}

// Covers all stores with no bound, in the newest-first order that
// keep_remote_uploads_in_restored_database needs of its rows.
Result<std::vector<RemoteBackupUploadRow>> load_every_remote_upload(
    base::sqlite::Connection& conn) {
  return entity::find<UploadRow>().order_by(newest_first()).all(conn);
}

Result<void> record_remote_upload(base::sqlite::Connection& conn,
                                  const RemoteBackupUploadRow& row) {
  // The row and the trimming it may call for are committed together, so other connections never
  // see the store past its bound because of this write.
  auto transaction = TRY(base::sqlite::Transaction::begin_immediate(conn));
  TRY(entity::replace_whole(conn, row));
  TRY(hold_to_bound(conn, row.service, row.target));
  TRY(transaction.commit());
  return {};
}

Result<void> set_remote_upload_state(base::sqlite::Connection& conn, std::string_view id,
                                     std::string_view state) {
  return conn.run("UPDATE remote_backup_uploads SET state = ?2 WHERE id = ?1", std::string(id),
                  std::string(state));
}

Result<void> forget_remote_upload(base::sqlite::Connection& conn, std::string_view id) {
  TRY(entity::delete_by_id<UploadRow>(conn, std::string(id)));
  return {};
}

// Expects `rows` newest first and walks them backwards. Added rows get later rowids than those
// already held: given c, b, a with b held, a and then c are written, and the record reads c, a, b.
Result<void> keep_remote_uploads_in_restored_database(
    base::sqlite::Connection& restored, const std::vector<RemoteBackupUploadRow>& rows) {
  if (rows.empty()) return {};
  migration::SchemaManager schema(restored);
  TRY(migration::create_remote_backup_uploads(schema));
  std::map<std::string, std::string> held;  // id -> state
  TRY(entity::find<UploadRow>().each(
      restored, [&](UploadRow&& row) { held.emplace(std::move(row.id), std::move(row.state)); }));
  std::vector<const UploadRow*> added;
  std::set<std::pair<std::string, std::string>> stores;
  // The oldest first: each written after those sent before it.
  for (auto row = rows.rbegin(); row != rows.rend(); ++row) {
    // A row the restored database already holds wins, with one exception: an incoming kAdopted row
    // replaces one in another state. So a held kSending stays against an incoming kKept, but gives
    // way to kAdopted.
    const auto found = held.find(row->id);
    if (found != held.end() &&
        (row->state != upload_state::kAdopted || found->second == upload_state::kAdopted))
      continue;
    // Points into `rows`, which must stay unchanged until the writes below are done.
    added.push_back(&*row);
    stores.emplace(row->service, row->target);
  }
  if (added.empty()) return {};
  auto transaction = TRY(base::sqlite::Transaction::begin_immediate(restored));
  for (const UploadRow* row : added) TRY(entity::replace_whole(restored, *row));
  // Trims once per store that gained rows, after all of them are in; other stores are left as they
  // were.
  for (const auto& [service, target] : stores) TRY(hold_to_bound(restored, service, target));
  TRY(transaction.commit());
  return {};
}

// Has to come before kept() and withdrawn(), which only update a row that exists. As in the other
// calls, the connection is leased just for this write and not held while the bundle is being sent.
Result<void> RecordedUploads::sending(const std::string& upload_id, const std::string& file_name,
                                      std::int64_t size) {
  auto lease = TRY(db_.acquire());
  return record_remote_upload(*lease,
                              remote_upload_row(scope_, upload_id, file_name, size, home_id_,
                                                upload_marker::kUpload, upload_state::kSending));
}

// Changes the state in place, so the row keeps the position in the order that sending() gave it.
Result<void> RecordedUploads::kept(const std::string& upload_id) {
  auto lease = TRY(db_.acquire());
  return set_remote_upload_state(*lease, upload_id, upload_state::kKept);
}

// Unlike dropped(), leaves the row there, so that a later sweep can still find the upload's marker
// by it.
Result<void> RecordedUploads::withdrawn(const std::string& upload_id) {
  auto lease = TRY(db_.acquire());
  return set_remote_upload_state(*lease, upload_id, upload_state::kWithdrawn);
}

Result<void> RecordedUploads::dropped(const std::string& upload_id) {
  auto lease = TRY(db_.acquire());
  return forget_remote_upload(*lease, upload_id);
}

}  // namespace tarsk::core
