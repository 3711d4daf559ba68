#pragma once

// The records of the gateway's own tables as the interface and the gateway
// see them: gateway keys (never their plain text) and program policies.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/error.hpp"

namespace tarsk::core {

// One gateway key. JSON form, snake_case keys in this order: id, name,
// key_hash, key_prefix, enabled, created_at, last_used_at (null until the key
// is first used), has_encrypted_key. Neither the plain key nor its encrypted
// copy is part of it.
struct GatewayKey {
  std::string id;
  std::string name;
  std::string key_hash;  // SHA-256 of the plain key, 64 lower-case hex digits
  std::string key_prefix;
  bool enabled = false;
  std::int64_t created_at = 0;  // Unix seconds
  std::optional<std::int64_t> last_used_at;
  bool has_encrypted_key = false;

  nlohmann::ordered_json to_json() const;
  bool operator==(const GatewayKey&) const = default;
};

// One program policy. JSON form, camelCase keys in this order: id,
// programName, allowedProviderIdsJson, allowedModelIdsJson (the stored JSON
// array texts, unparsed), defaultProviderId, defaultModelId,
// rateLimitPerMinute (null when unset).
struct ProgramPolicy {
  std::string id;
  std::string program_name;
  std::string allowed_provider_ids_json;
  std::string allowed_model_ids_json;
  std::optional<std::string> default_provider_id;
  std::optional<std::string> default_model_id;
  std::optional<std::int32_t> rate_limit_per_minute;

  nlohmann::ordered_json to_json() const;
  bool operator==(const ProgramPolicy&) const = default;
};

// The argument of a policy save ("struct SaveProgramPolicyInput"): an object
// with `programName`, `allowedProviderIds` and `allowedModelIds` (arrays of
// strings) required; `defaultProviderId`, `defaultModelId` (strings) and
// `rateLimitPerMinute` (an integer within i32) may be missing or null.
// Unknown members are skipped, a repeated one is refused.
struct SaveProgramPolicyInput {
  std::string program_name;
  std::vector<std::string> allowed_provider_ids;
  std::vector<std::string> allowed_model_ids;
  std::optional<std::string> default_provider_id;
  std::optional<std::string> default_model_id;
  std::optional<std::int32_t> rate_limit_per_minute;

  static base::json::ReadResult<SaveProgramPolicyInput> from_json(
      const nlohmann::ordered_json& value);
  bool operator==(const SaveProgramPolicyInput&) const = default;
};

}  // namespace tarsk::core
