#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/error.hpp"

namespace tarsk::core {

// A provider's own proxy, kept as JSON in the `proxy_config` column of
// `providers`. `proxy_type` is "none", "system" or a proxy kind (an HTTP or
// SOCKS kind); nothing here is validated.
struct ProviderProxyConfig {
  std::optional<std::string> proxy_type;
  std::optional<std::string> proxy_address;
  std::optional<std::uint16_t> proxy_port;

  bool operator==(const ProviderProxyConfig&) const = default;
};

// The application-wide proxy of the settings (the settings fields of the
// same names).
struct SettingsProxy {
  std::optional<std::string> proxy_type;
  std::optional<std::string> proxy_address;
  std::optional<std::uint16_t> proxy_port;
};

// {"proxy_type":…,"proxy_address":…,"proxy_port":…}: all three keys in that
// order, an unset field as null.
nlohmann::ordered_json proxy_config_to_json(const ProviderProxyConfig& config);
// The compact text of proxy_config_to_json, as stored in the column.
std::string proxy_config_to_text(const ProviderProxyConfig& config);

// The one reader of a provider's proxy (reader name "struct
// ProviderProxyConfig"): an object whose three members may each be missing or
// null (other members are skipped unexamined, a repeated member is refused),
// or an array of the three values in field order; `proxy_type` and
// `proxy_address` are null or text, `proxy_port` null or an integer from 0 to
// 65535.
base::json::ReadResult<ProviderProxyConfig> provider_proxy_config_from_json(
    const nlohmann::ordered_json& value);
// The same from stored text: leading white space skipped, nothing but white
// space after the value.
base::json::ReadResult<ProviderProxyConfig> parse_provider_proxy_config(std::string_view text);
// The provider's own proxy from its column: NULL, or text that does not
// read as a proxy description, is no proxy of its own.
std::optional<ProviderProxyConfig> proxy_config_from_column(
    const std::optional<std::string>& column);

// The proxy a provider request goes through, or none for a direct connection.
// A provider description with a type wins ("none": direct; any other type:
// the description as it stands). Otherwise the settings decide: no type or
// "none", direct; "system", type "system" without address or port; any other
// type, the settings' type, address and port. Comparisons are exact.
std::optional<ProviderProxyConfig> resolve_proxy_config(
    const std::optional<ProviderProxyConfig>& provider, const SettingsProxy& settings);

}  // namespace tarsk::core
