#pragma once

// Gateway keys: the credentials other programs present to the local API
// gateway. The plain key (`tk-` and 64 lower-case hex digits of 32 random
// bytes) is never stored: a row keeps its SHA-256 digest, a display prefix
// and a copy encrypted with the master key.
//
// Errors (display texts):
//   "Not found: GatewayKey {id}"             toggle, delete, reveal of an unknown id
//   "Crypto error: Key was created before encrypted storage was available"
//   "Not found: Invalid or disabled gateway key"   lookup by a presented key
//   "Database error: …"                      any statement
// No lock of its own: each operation is one statement, or a read followed by
// one write.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto.hpp"
#include "core/db.hpp"
#include "core/error.hpp"
#include "core/types/gateway.hpp"

namespace tarsk::core {

// A new key and its plain text, which nothing else ever returns but
// `decrypt_stored_gateway_key`.
struct CreatedGatewayKey {
  GatewayKey gateway_key;
  std::string plain_key;
};

// Every key, disabled ones included, newest `created_at` first.
Result<std::vector<GatewayKey>> list_gateway_keys(const DbPool& pool);

// Makes a key from the system's random source, stores it under `name`
// (exactly as given) enabled and returns it with its plain text. Nothing is
// stored when the encryption fails.
Result<CreatedGatewayKey> create_gateway_key(const DbPool& pool, const MasterKey& master_key,
                                             std::string_view name);

// Writes `enabled` (even when unchanged).
Result<void> toggle_gateway_key(const DbPool& pool, std::string_view id, bool enabled);

// Deletes the key; its usage rows go with it (cascade), its request-log rows
// stay.
Result<void> delete_gateway_key(const DbPool& pool, std::string_view id);

// The plain text of a stored key, enabled or not.
Result<std::string> decrypt_stored_gateway_key(const DbPool& pool, const MasterKey& master_key,
                                               std::string_view id);

// The enabled key whose digest is the SHA-256 of `presented`, taken byte for
// byte (no trimming, no case folding). Writes nothing.
Result<GatewayKey> find_enabled_gateway_key_by_hash(const DbPool& pool, std::string_view presented);

// Sets `last_used_at` to now (or to `now`); an id that no row has is no
// error. One statement.
Result<void> touch_gateway_key_last_used(const DbPool& pool, std::string_view id);
Result<void> touch_gateway_key_last_used(const DbPool& pool, std::string_view id, std::int64_t now);

// The shown form of a gateway key text: "****" for 8 characters or fewer,
// else the first four, "...", the last four (key texts are ASCII).
std::string gateway_key_display_prefix(std::string_view key);

}  // namespace tarsk::core
