/*
 * Writes gateway keys and program policies as JSON and reads the argument of a policy save.
 * Writing is done by hand, one key at a time in output order, while reading is driven by a
 * constant table that ties each JSON name to a struct member and its reader.
 */
#include "core/types/gateway.hpp"

#include <nlohmann/json.hpp>

#include "base/json/read.hpp"
#include "base/json/record_table.hpp"
#include "base/json/value.hpp"

namespace tarsk::core {
namespace {

namespace json = base::json;
using json::Json;
using json::member;

// The `true` after a name marks a required member; entries without it may be left out. A new field
// of the struct is not read until it has an entry here.
constexpr auto kSavePolicyInputTable = json::record_table<SaveProgramPolicyInput>(
    "SaveProgramPolicyInput",
    {
        member<&SaveProgramPolicyInput::program_name, json::read_string>({"programName", true}),
        member<&SaveProgramPolicyInput::allowed_provider_ids, json::read_string_list>(
            {"allowedProviderIds", true}),
        member<&SaveProgramPolicyInput::allowed_model_ids, json::read_string_list>(
            {"allowedModelIds", true}),
        member<&SaveProgramPolicyInput::default_provider_id, json::read_optional_string>(
            {"defaultProviderId"}),
        member<&SaveProgramPolicyInput::default_model_id, json::read_optional_string>(
            {"defaultModelId"}),
        member<&SaveProgramPolicyInput::rate_limit_per_minute, json::read_optional_i32>(
            {"rateLimitPerMinute"}),
    });

}  // namespace

Json GatewayKey::to_json() const {
  Json out = Json::object();
  out["id"] = id;
  out["name"] = name;
  out["key_hash"] = key_hash;
  out["key_prefix"] = key_prefix;
  out["enabled"] = enabled;
  out["created_at"] = created_at;
  out["last_used_at"] = json::optional_json(last_used_at);
  out["has_encrypted_key"] = has_encrypted_key;
  return out;
}

// This form cannot be fed back to SaveProgramPolicyInput::from_json: it writes
// allowedProviderIdsJson as one text, while the input requires allowedProviderIds as an array.
Json ProgramPolicy::to_json() const {
  Json out = Json::object();
  out["id"] = id;
  out["programName"] = program_name;
  out["allowedProviderIdsJson"] = allowed_provider_ids_json;
  out["allowedModelIdsJson"] = allowed_model_ids_json;
  out["defaultProviderId"] = json::optional_json(default_provider_id);
  out["defaultModelId"] = json::optional_json(default_model_id);
  // An unset limit is written as null, which stays distinct from a limit of 0.
  out["rateLimitPerMinute"] = json::optional_json(rate_limit_per_minute);
  return out;
}

json::ReadResult<SaveProgramPolicyInput> SaveProgramPolicyInput::from_json(const Json& value) {
  return kSavePolicyInputTable.read(value);
}

}  // namespace tarsk::core
