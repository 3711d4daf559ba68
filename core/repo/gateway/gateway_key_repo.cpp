/*
 * Makes, stores, lists and checks the credentials of the gateway. Creation draws a random text,
 * derives a digest, a display prefix and an encrypted copy from it, and inserts all three with the
 * row. A presented key is hashed and looked up by that digest, while revealing one decrypts the
 * stored copy with the master key. Functions that reach the database borrow a connection from the
 * pool for the call and pass the first failure back through TRY.
 */
#include "core/repo/gateway/gateway_key_repo.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>

#include "base/random.hpp"
#include "base/result.hpp"
#include "base/time.hpp"
#include "core/entity/gateway_keys.hpp"
#include "core/file_store.hpp"

namespace tarsk::core {
namespace {

// The id goes into the text, so a missing "nope" reads "GatewayKey nope".
CoreError gateway_key_not_found(std::string_view id) {
  return CoreError::not_found(fmt::format("GatewayKey {}", id));
}

// Turns a stored row into the value handed to callers. Any non-zero `enabled` becomes true, and
// the encrypted copy is reduced to a flag, so the ciphertext stays behind.
GatewayKey gateway_key_from_row(const GatewayKeyRow& row) {
  GatewayKey key;
  key.id = row.id;
  key.name = row.name;
  key.key_hash = row.key_hash;
  key.key_prefix = row.key_prefix;
  key.enabled = row.enabled != 0;
  key.created_at = row.created_at;
  key.last_used_at = row.last_used_at;
  key.has_encrypted_key = row.encrypted_key.has_value();
  return key;
}

// Each byte gives two digits, high half first: 0xa7 becomes "a7". With the three characters of
// "tk-" the 32 bytes make 67 characters.
std::string new_plain_gateway_key() {
  std::array<std::uint8_t, 32> bytes{};
  base::secure_random_bytes(bytes);
  static constexpr char kHexDigits[] = "0123456789abcdef";
  std::string key = "tk-";
  key.reserve(3 + 64);
  for (std::uint8_t byte : bytes) {
    key.push_back(kHexDigits[byte >> 4]);
    key.push_back(kHexDigits[byte & 0xf]);
  }
  return key;
}

// A failed query returns its own error; only a query that worked and matched no row becomes
// not-found.
Result<GatewayKeyRow> stored_gateway_key(base::sqlite::Connection& conn, std::string_view id) {
  auto row = TRY(entity::find_by_id<GatewayKeyRow>(conn, std::string(id)));
  if (!row) return std::unexpected(gateway_key_not_found(id));
  return std::move(*row);
}

}  // namespace

std::string gateway_key_display_prefix(std::string_view key) {
  // At 8 characters the first four and last four would show the whole text; at 9 one character is
  // hidden.
  if (key.size() <= 8) return "****";
  return std::string(key.substr(0, 4)) + "..." + std::string(key.substr(key.size() - 4));
}

Result<std::vector<GatewayKey>> list_gateway_keys(const DbPool& pool) {
  auto lease = TRY(pool.acquire());
  const auto rows = TRY(entity::find<GatewayKeyRow>()
                            .order_by(entity::col(&GatewayKeyRow::created_at) + " DESC")
                            .all(*lease));
  std::vector<GatewayKey> keys;
  keys.reserve(rows.size());
  for (const auto& row : rows) keys.push_back(gateway_key_from_row(row));
  return keys;
}

Result<CreatedGatewayKey> create_gateway_key(const DbPool& pool, const MasterKey& master_key,
                                             std::string_view name) {
  const std::string id = new_uuid();
  const std::int64_t now = base::time::now_unix_seconds();
  std::string plain = new_plain_gateway_key();
  // Encrypting before the insert means a failure here leaves no row, and no connection has been
  // taken yet.
  std::string encrypted = TRY(encrypt_secret(plain, master_key));

  auto lease = TRY(pool.acquire());
  entity::Active<GatewayKeyRow> row;
  row.set(&GatewayKeyRow::id, id)
      .set(&GatewayKeyRow::name, std::string(name))
      .set(&GatewayKeyRow::key_hash, sha256_hex(plain))
      .set(&GatewayKeyRow::key_prefix, gateway_key_display_prefix(plain))
      .set(&GatewayKeyRow::enabled, 1)
      .set(&GatewayKeyRow::created_at, now)
      .set(&GatewayKeyRow::last_used_at, std::optional<std::int64_t>())
      .set(&GatewayKeyRow::encrypted_key, std::optional<std::string>(std::move(encrypted)));
  TRY(entity::insert(*lease, row));
  // Read back so that the returned key shows what the database holds.
  const GatewayKeyRow stored = TRY(stored_gateway_key(*lease, id));
  // `plain` is moved out last, after the digest, prefix and encrypted copy were made from it.
  return CreatedGatewayKey{gateway_key_from_row(stored), std::move(plain)};
}

Result<void> toggle_gateway_key(const DbPool& pool, std::string_view id, bool enabled) {
  auto lease = TRY(pool.acquire());
  // The read comes first so that an unknown id gives not-found.
  GatewayKeyRow row = TRY(stored_gateway_key(*lease, id));
  auto change = entity::Active<GatewayKeyRow>::unchanged(std::move(row));
  change.set(&GatewayKeyRow::enabled, enabled ? 1 : 0);
  TRY(entity::update(*lease, change));
  return {};
}

Result<void> delete_gateway_key(const DbPool& pool, std::string_view id) {
  auto lease = TRY(pool.acquire());
  // The count of deleted rows tells whether the id existed, so no read is needed beforehand.
  const std::int64_t deleted = TRY(entity::delete_by_id<GatewayKeyRow>(*lease, std::string(id)));
  if (deleted == 0) return std::unexpected(gateway_key_not_found(id));
  return {};
}

Result<std::string> decrypt_stored_gateway_key(const DbPool& pool, const MasterKey& master_key,
                                               std::string_view id) {
  // Declared outside the block so that the connection goes back to the pool before the decryption
  // starts.
  GatewayKeyRow row;
  {
    auto lease = TRY(pool.acquire());
    row = TRY(stored_gateway_key(*lease, id));
  }
  if (!row.encrypted_key) {
    return std::unexpected(
        CoreError::crypto("Key was created before encrypted storage was available"));
  }
  return decrypt_secret(*row.encrypted_key, master_key);
}

Result<GatewayKey> find_enabled_gateway_key_by_hash(const DbPool& pool,
                                                    std::string_view presented) {
  // On the path of every gateway request: one statement, prepared once per
  // connection.
  static const std::string kSql = entity::select_all_sql<GatewayKeyRow>() + " WHERE " +
                                  entity::col(&GatewayKeyRow::key_hash) + " = ?1 AND " +
                                  entity::col(&GatewayKeyRow::enabled) + " = 1 LIMIT 1";
  // Hashed before a connection is borrowed; the presented text itself never reaches the statement.
  const std::string digest = sha256_hex(presented);
  auto lease = TRY(pool.acquire());
  auto stmt = TRY(lease->prepare_cached(kSql));
  TRY(stmt->bind(1, digest));
  if (!TRY(stmt->step())) {
    return std::unexpected(CoreError::not_found("Invalid or disabled gateway key"));
  }
  const GatewayKeyRow row = TRY(entity::from_row<GatewayKeyRow>(*stmt));
  return gateway_key_from_row(row);
}

Result<void> touch_gateway_key_last_used(const DbPool& pool, std::string_view id) {
  return touch_gateway_key_last_used(pool, id, base::time::now_unix_seconds());
}

// An UPDATE that matches no row still succeeds in SQLite, which is why an unknown id passes.
Result<void> touch_gateway_key_last_used(const DbPool& pool, std::string_view id,
                                         std::int64_t now) {
  auto lease = TRY(pool.acquire());
  auto stmt = TRY(lease->prepare_cached("UPDATE gateway_keys SET last_used_at = ?1 WHERE id = ?2"));
  TRY(stmt->bind_all(now, std::string(id)));
  TRY(stmt->run());
  return {};
}

}  // namespace tarsk::core
