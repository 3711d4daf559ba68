/*
 * Reads the JSON arguments of provider writes into typed inputs, through one constexpr record
 * table per input type. Each `from_json` hands its value to its table, which names the members,
 * their readers and which of them are required. The update table wraps most readers so that null
 * leaves a field unset, and the credential reader checks the length of an array before its table
 * sees it.
 */
#include "core/repo/provider/provider_inputs.hpp"

#include <nlohmann/json.hpp>

#include <string_view>
#include <utility>

#include "base/json/read.hpp"
#include "base/json/record_table.hpp"
#include "base/result.hpp"
#include "core/types/provider_config.hpp"

namespace tarsk::core {
namespace {

namespace json = base::json;
using json::Json;
using json::member;
using json::ReadResult;

// An entry of UpdateProviderInput, whose null values count as missing
// members: the field keeps what it had.
template <auto Member, auto Read>
constexpr json::MemberField<UpdateProviderInput> unless_null(std::string_view name) {
  // A null returns success before the field is touched, so `{"name":null}` reads the same as `{}`.
  // The wrapper goes on fields whose null carries no meaning of its own; on `aws_region` it would
  // lose the request to clear the region.
  return {{name}, [](UpdateProviderInput& input, const Json& value) -> ReadResult<void> {
            if (json::is_null(value)) return {};
            // `TRY` returns the reader's error before the assignment, so a value of the wrong kind
            // fails the read and is not taken as missing.
            input.*Member = TRY(Read(value));
            return {};
          }};
}

// The `true` after a name marks the member as required: leaving out `enabled` gives an error,
// although the struct has a default for it.
constexpr auto kCreateProviderInputTable = json::record_table<CreateProviderInput>(
    "CreateProviderInput",
    {
        member<&CreateProviderInput::name, json::read_string>({"name", true}),
        member<&CreateProviderInput::provider_type, provider_type_from_json>(
            {"provider_type", true}),
        member<&CreateProviderInput::api_host, json::read_string>({"api_host", true}),
        member<&CreateProviderInput::api_path, json::read_optional_string>({"api_path"}),
        member<&CreateProviderInput::aws_region, json::read_optional_string>({"aws_region"}),
        member<&CreateProviderInput::enabled, json::read_bool>({"enabled", true}),
        member<&CreateProviderInput::builtin_id, json::read_optional_string>({"builtin_id"}),
    });

// No entry is required here, so an empty object is a valid update that changes nothing.
constexpr auto kUpdateProviderInputTable = json::record_table<UpdateProviderInput>(
    "UpdateProviderInput",
    {
        unless_null<&UpdateProviderInput::name, json::read_string>("name"),
        unless_null<&UpdateProviderInput::provider_type, provider_type_from_json>("provider_type"),
        unless_null<&UpdateProviderInput::api_host, json::read_string>("api_host"),
        unless_null<&UpdateProviderInput::api_path, json::read_string>("api_path"),
        // The region alone keeps null apart: it clears the region.
        member<&UpdateProviderInput::aws_region, json::read_optional_string>({"aws_region"}),
        unless_null<&UpdateProviderInput::enabled, json::read_bool>("enabled"),
        unless_null<&UpdateProviderInput::proxy_config, provider_proxy_config_from_json>(
            "proxy_config"),
        unless_null<&UpdateProviderInput::custom_headers, json::read_string>("custom_headers"),
        unless_null<&UpdateProviderInput::icon, json::read_string>("icon"),
        unless_null<&UpdateProviderInput::sort_order, json::read_i32>("sort_order"),
    });

// The order of the entries matters: an array is matched to them by position, so `["AK","S","T"]`
// gives the key id, the secret and the token in turn.
constexpr auto kBedrockCredentialInputTable = json::record_table<BedrockCredentialInput>(
    "BedrockCredentialInput",
    {
        member<&BedrockCredentialInput::access_key_id, json::read_string>({"access_key_id", true}),
        member<&BedrockCredentialInput::secret_access_key, json::read_string>(
            {"secret_access_key", true}),
        member<&BedrockCredentialInput::session_token, json::read_optional_string>(
            {"session_token"}),
    });

}  // namespace

ReadResult<CreateProviderInput> CreateProviderInput::from_json(const Json& value) {
  return kCreateProviderInputTable.read(value);
}

ReadResult<UpdateProviderInput> UpdateProviderInput::from_json(const Json& value) {
  return kUpdateProviderInputTable.read(value);
}

ReadResult<BedrockCredentialInput> BedrockCredentialInput::from_json(const Json& value) {
  static constexpr std::string_view kExpected = "struct BedrockCredentialInput with 3 elements";
  // The array form takes all three values; only the third may be null.
  if (value.is_array() && value.size() < kBedrockCredentialInputTable.fields.size()) {
    // The table does not require `session_token`, so the length is checked first: `["AK","S"]` has
    // size 2, below the 3 fields, and is refused even though both required values are there.
    return std::unexpected(json::invalid_length(value.size(), kExpected));
  }
  return kBedrockCredentialInputTable.read(value);
}

}  // namespace tarsk::core
