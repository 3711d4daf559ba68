#pragma once

// The inputs of the provider repository's writes, as the commands read them
// from their JSON arguments.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "base/json/error.hpp"
#include "core/proxy.hpp"
#include "core/types/provider_type.hpp"

namespace tarsk::core {

// A new provider. It carries no proxy, header, icon or sort order; those are
// set later through `UpdateProviderInput`.
//
// JSON form: `name`, `provider_type` (a provider-type key), `api_host` and
// `enabled` required; `api_path`, `aws_region` and `builtin_id` may be
// missing or null. Unknown members are skipped, a repeated one is refused.
struct CreateProviderInput {
  std::string name;
  ProviderType provider_type = ProviderType::custom;
  std::string api_host;
  std::optional<std::string> api_path;
  std::optional<std::string> aws_region;
  bool enabled = false;
  std::optional<std::string> builtin_id;

  static base::json::ReadResult<CreateProviderInput> from_json(const nlohmann::ordered_json& value);
  bool operator==(const CreateProviderInput&) const = default;
};

// The change requested for one provider; an unset field keeps the stored
// value. JSON null counts as a missing member for every field but
// `aws_region`, where null asks for no region (which the region rule then
// refuses for a Bedrock provider and applies anyway for every other type).
// An empty `api_path`, `custom_headers` or `icon` text is stored as an empty
// text. Unknown members are skipped, a repeated one is refused, a
// `provider_type` that is no provider-type key is refused.
struct UpdateProviderInput {
  std::optional<std::string> name;
  std::optional<ProviderType> provider_type;
  std::optional<std::string> api_host;
  std::optional<std::string> api_path;
  // Outer: whether the member was given; inner: its value, none for null.
  std::optional<std::optional<std::string>> aws_region;
  std::optional<bool> enabled;
  std::optional<ProviderProxyConfig> proxy_config;
  std::optional<std::string> custom_headers;
  std::optional<std::string> icon;
  std::optional<std::int32_t> sort_order;

  static base::json::ReadResult<UpdateProviderInput> from_json(const nlohmann::ordered_json& value);
  bool operator==(const UpdateProviderInput&) const = default;
};

// AWS credentials typed into the interface ("struct BedrockCredentialInput"):
// an object with `access_key_id` and `secret_access_key` required and
// `session_token` optional (unknown members skipped), or an array of exactly
// these three values, the third possibly null.
struct BedrockCredentialInput {
  std::string access_key_id;
  std::string secret_access_key;
  std::optional<std::string> session_token;

  static base::json::ReadResult<BedrockCredentialInput> from_json(
      const nlohmann::ordered_json& value);
  bool operator==(const BedrockCredentialInput&) const = default;
};

}  // namespace tarsk::core
