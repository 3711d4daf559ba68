/*
 * Turns the settings of a Kelivo backup into a list of providers plus warnings. The two record
 * tables map JSON keys to struct fields, and the three read_ functions plug into the provider
 * table for the fields that hold lists or maps. The parse function first settles the
 * configurations object, then walks it twice: once along the user's order, once in full for
 * whatever that order left out. Errors inside a record travel up as ReadResult and become a
 * warning at the level of the provider, so one bad field drops that provider and no other.
 */
#include "core/repo/import/kelivo_providers.hpp"

#include <nlohmann/json.hpp>

#include <unordered_set>

#include "base/json/parse.hpp"
#include "base/json/read.hpp"
#include "base/json/record_table.hpp"
#include "base/unicode.hpp"

namespace tarsk::core {

namespace {

namespace json = base::json;
using json::Json;
using json::ReadResult;

// Null counts as an empty list. The clear comes first, so neither null nor a failed read leaves
// older models in the record.
ReadResult<void> read_provider_models(KelivoProviderConfig& record, const Json& value) {
  record.models.clear();
  if (json::is_null(value)) return {};
  auto list = json::read_string_list(value);
  if (!list) return std::unexpected(list.error());
  record.models = std::move(*list);
  return {};
}

// Values are boxed as they stand, with no check of their shape; only the outer value has to be an
// object or null.
ReadResult<void> read_model_overrides(KelivoProviderConfig& record, const Json& value) {
  record.model_overrides.clear();
  if (json::is_null(value)) return {};
  if (!value.is_object()) return std::unexpected(json::invalid_type(value, "a map"));
  for (auto it = value.begin(); it != value.end(); ++it) {
    record.model_overrides[it.key()] = json::JsonBox(it.value());
  }
  return {};
}

// An absent "key" leaves the field at its default, so {} reads as an entry with an empty key, but
// a null "key" is an error. "isEnabled" may be absent or null.
constexpr auto kKelivoKeyTable = json::record_table<KelivoKeyEntry>(
    "KelivoApiKeyConfig",
    {
        json::member<&KelivoKeyEntry::key, json::read_string>({"key"}),
        json::member<&KelivoKeyEntry::is_enabled, json::read_optional_bool>({"isEnabled"}),
    },
    false);

// One entry that does not read fails the whole list, and with it the provider: {"apiKeys":
// [{"key": null}]} ends as a warning.
ReadResult<void> read_provider_keys(KelivoProviderConfig& record, const Json& value) {
  record.api_keys.clear();
  if (json::is_null(value)) return {};
  auto list = json::read_list(value, [](const Json& v) { return kKelivoKeyTable.read(v); });
  if (!list) return std::unexpected(list.error());
  record.api_keys = std::move(*list);
  return {};
}

constexpr auto kKelivoProviderTable = json::record_table<KelivoProviderConfig>(
    "KelivoProviderConfig",
    {
        json::member<&KelivoProviderConfig::id, json::read_optional_string>({"id"}),
        json::member<&KelivoProviderConfig::enabled, json::read_optional_bool>({"enabled"}),
        json::member<&KelivoProviderConfig::name, json::read_optional_string>({"name"}),
        json::member<&KelivoProviderConfig::api_key, json::read_optional_string>({"apiKey"}),
        json::member<&KelivoProviderConfig::base_url, json::read_optional_string>({"baseUrl"}),
        json::member<&KelivoProviderConfig::provider_type, json::read_optional_string>(
            {"providerType"}),
        json::member<&KelivoProviderConfig::use_response_api, json::read_optional_bool>(
            {"useResponseApi"}),
        {{"models"}, read_provider_models},
        {{"modelOverrides"}, read_model_overrides},
        {{"apiKeys"}, read_provider_keys},
    },
    false);

// The order list's ids: an array's strings, or the strings of the array a
// text holds; nothing otherwise.
std::vector<std::string> kelivo_provider_order(const Json& settings) {
  std::vector<std::string> order;
  const auto found = settings.find("providers_order_v1");
  if (found == settings.end()) return order;
  // A copy, since a text value is replaced below by the array parsed from it.
  Json list = *found;
  if (list.is_string()) {
    auto parsed = json::parse(list.get_ref<const std::string&>());
    if (!parsed || !parsed->is_array()) return order;
    // Text is stricter than a plain array: one element that is not a string voids the whole order,
    // while the loop further down just skips it. So ["C", 5] gives C, but the same array inside a
    // string gives nothing.
    for (const Json& element : *parsed) {
      if (!element.is_string()) return {};
    }
    list = std::move(*parsed);
  }
  if (!list.is_array()) return order;
  for (const Json& element : list) {
    if (element.is_string()) order.push_back(element.get<std::string>());
  }
  return order;
}

}  // namespace

KelivoProviderList parse_kelivo_provider_configs(const std::optional<json::JsonBox>& settings) {
  KelivoProviderList result;
  // Missing settings or a root that is not an object give an empty result without a warning, as
  // does an absent "provider_configs_v1".
  if (!settings || !(*settings)->is_object()) return result;
  const Json& document = **settings;
  const auto found = document.find("provider_configs_v1");
  if (found == document.end()) return result;

  Json configs = *found;
  if (configs.is_string()) {
    auto parsed = json::parse(configs.get_ref<const std::string&>());
    if (!parsed) {
      result.warnings.push_back(
          {"provider_configs_parse_failed",
           "Could not parse Kelivo provider_configs_v1: " + parsed.error().message, std::nullopt});
      return result;
    }
    configs = std::move(*parsed);
  }
  // Also catches text that parsed well but holds something else, such as "[]".
  if (!configs.is_object()) {
    result.warnings.push_back({"provider_configs_invalid",
                               "Kelivo provider_configs_v1 is missing or not an object.",
                               std::nullopt});
    return result;
  }

  std::unordered_set<std::string> handled;
  const auto handle = [&](const std::string& key, const Json& value) {
    // The key is marked before the read, so a provider that fails in the order pass is not tried
    // again in the full pass and gives one warning, not two. Keys are compared, not ids: two
    // configurations with the same "id" are both kept.
    if (!handled.insert(key).second) return;
    auto config = kKelivoProviderTable.read(value);
    if (!config) {
      result.warnings.push_back(
          {"provider_config_parse_failed",
           "Could not parse Kelivo provider '" + key + "': " + config.error().message, key});
      return;
    }
    // Trimming only decides whether the id is blank; an id such as " p1 " is stored with its
    // spaces.
    const bool has_id = config->id && !base::unicode::trim_white_space(*config->id).empty();
    std::string id = has_id ? *config->id : key;
    result.providers.push_back({std::move(id), std::move(*config)});
  };
  // The order names keys of the configurations object, not "id" fields. Names without a
  // configuration are passed over silently.
  for (const std::string& key : kelivo_provider_order(document)) {
    const auto member = configs.find(key);
    if (member != configs.end()) handle(key, *member);
  }
  // Picks up the rest in the order in which Json iterates its members.
  for (auto it = configs.begin(); it != configs.end(); ++it) handle(it.key(), it.value());
  return result;
}

}  // namespace tarsk::core
