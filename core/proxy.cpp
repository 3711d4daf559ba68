#include "core/proxy.hpp"

#include <nlohmann/json.hpp>

#include <utility>

#include "base/json/parse.hpp"
#include "base/json/read.hpp"
#include "base/json/record_table.hpp"
#include "base/json/value.hpp"
#include "base/result.hpp"

namespace tarsk::core {
namespace {

namespace json = base::json;
using json::Json;
using json::member;
using json::ReadResult;

}  // namespace

Json proxy_config_to_json(const ProviderProxyConfig& config) {
  using json::optional_json;
  Json out = Json::object();
  out["proxy_type"] = optional_json(config.proxy_type);
  out["proxy_address"] = optional_json(config.proxy_address);
  out["proxy_port"] = optional_json(config.proxy_port);
  return out;
}

std::string proxy_config_to_text(const ProviderProxyConfig& config) {
  return json::compact(proxy_config_to_json(config));
}

ReadResult<ProviderProxyConfig> provider_proxy_config_from_json(const Json& value) {
  using P = ProviderProxyConfig;
  static constexpr auto kTable = json::record_table<ProviderProxyConfig>(
      "ProviderProxyConfig",
      {
          member<&P::proxy_type, json::read_optional_string>({"proxy_type"}),
          member<&P::proxy_address, json::read_optional_string>({"proxy_address"}),
          member<&P::proxy_port, json::read_optional_u16>({"proxy_port"}),
      });
  return kTable.read(value);
}

ReadResult<ProviderProxyConfig> parse_provider_proxy_config(std::string_view text) {
  const Json value = TRY(json::parse(text));
  return provider_proxy_config_from_json(value);
}

std::optional<ProviderProxyConfig> proxy_config_from_column(
    const std::optional<std::string>& column) {
  if (!column) return std::nullopt;
  auto config = parse_provider_proxy_config(*column);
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
