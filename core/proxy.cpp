#include "core/proxy.hpp"

#include <nlohmann/json.hpp>

#include <limits>
#include <utility>

#include "base/result.hpp"

namespace tarsk::core {
namespace {

template <typename T>
nlohmann::ordered_json optional_json(const std::optional<T>& value) {
  if (!value) return nullptr;
  return *value;
}

Result<std::optional<std::string>> read_text_member(const nlohmann::ordered_json& object,
                                                    const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) {
    return std::unexpected(
        CoreError::validation(std::string("proxy config: ") + key + " must be a string"));
  }
  return std::optional<std::string>(it->get<std::string>());
}

Result<std::optional<std::uint16_t>> read_port_member(const nlohmann::ordered_json& object) {
  auto it = object.find("proxy_port");
  if (it == object.end() || it->is_null()) return std::optional<std::uint16_t>();
  if (!it->is_number_unsigned() ||
      it->get<std::uint64_t>() > std::numeric_limits<std::uint16_t>::max()) {
    return std::unexpected(
        CoreError::validation("proxy config: proxy_port must be an integer from 0 to 65535"));
  }
  return std::optional<std::uint16_t>(static_cast<std::uint16_t>(it->get<std::uint64_t>()));
}

}  // namespace

nlohmann::ordered_json proxy_config_to_json(const ProviderProxyConfig& config) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["proxy_type"] = optional_json(config.proxy_type);
  out["proxy_address"] = optional_json(config.proxy_address);
  out["proxy_port"] = optional_json(config.proxy_port);
  return out;
}

std::string proxy_config_to_text(const ProviderProxyConfig& config) {
  return proxy_config_to_json(config).dump();
}

Result<ProviderProxyConfig> proxy_config_from_json(const nlohmann::ordered_json& value) {
  if (!value.is_object()) {
    return std::unexpected(CoreError::validation("proxy config: expected a JSON object"));
  }
  ProviderProxyConfig config;
  config.proxy_type = TRY(read_text_member(value, "proxy_type"));
  config.proxy_address = TRY(read_text_member(value, "proxy_address"));
  config.proxy_port = TRY(read_port_member(value));
  return config;
}

Result<ProviderProxyConfig> parse_proxy_config(std::string_view text) {
  auto value = nlohmann::ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) {
    return std::unexpected(CoreError::validation("proxy config: not valid JSON"));
  }
  return proxy_config_from_json(value);
}

std::optional<ProviderProxyConfig> proxy_config_from_column(
    const std::optional<std::string>& column) {
  if (!column) return std::nullopt;
  auto config = parse_proxy_config(*column);
  if (!config) return std::nullopt;
  return *std::move(config);
}

std::optional<ProviderProxyConfig> resolve_proxy_config(
    const std::optional<ProviderProxyConfig>& provider, const SettingsProxy& settings) {
  if (provider && provider->proxy_type) {
    if (*provider->proxy_type == "none") return std::nullopt;
    return *provider;
  }
  if (!settings.proxy_type || *settings.proxy_type == "none") return std::nullopt;
  if (*settings.proxy_type == "system") {
    return ProviderProxyConfig{std::string("system"), std::nullopt, std::nullopt};
  }
  return ProviderProxyConfig{settings.proxy_type, settings.proxy_address, settings.proxy_port};
}

}  // namespace tarsk::core
