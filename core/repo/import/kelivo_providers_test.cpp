/*
 * Checks the provider reader through its public function, from JSON text to ids, warning codes and
 * single fields. The helpers reduce a result to plain lists of ids or codes, so that a case can
 * compare content and order in one step. The tests go from the order of providers, through
 * problems that leave no provider at all, to faults confined to a single provider.
 */
#include "core/repo/import/kelivo_providers.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/parse.hpp"

namespace tarsk::core {
namespace {

// The text must be valid JSON, since the parsed value is dereferenced whatever the expectation
// says. Malformed input is therefore tested inside a string value, not as the document itself.
KelivoProviderList parse(std::string_view settings) {
  auto json = base::json::parse(settings);
  EXPECT_TRUE(json) << settings;
  return parse_kelivo_provider_configs(base::json::JsonBox(*json));
}

std::vector<std::string> ids(const KelivoProviderList& list) {
  std::vector<std::string> out;
  for (const auto& entry : list.providers) out.push_back(entry.id);
  return out;
}

std::vector<std::string> codes(const KelivoProviderList& list) {
  std::vector<std::string> out;
  for (const auto& warning : list.warnings) out.push_back(warning.code);
  return out;
}

// In the first case X has no configuration, the second C is a repeat and 5 is not a string, so C
// and A lead and B follows from the full pass. The second case holds its order as text. The last
// two give no usable order, which leaves document order and no warning.
TEST(KelivoProviders, UserOrderFirstThenDocumentOrder) {
  constexpr const char* kConfigs = R"("provider_configs_v1": {"A": {}, "B": {}, "C": {}})";
  struct Case {
    std::string order;
    std::vector<std::string> expected;
  } cases[] = {
      {R"(["C", "X", "A", "C", 5])", {"C", "A", "B"}},
      {R"("[\"B\", \"A\"]")", {"B", "A", "C"}},
      {R"("not json")", {"A", "B", "C"}},
      {R"({"A": 1})", {"A", "B", "C"}},
  };
  for (const Case& c : cases) {
    const auto list =
        parse(std::string("{") + kConfigs + R"(, "providers_order_v1": )" + c.order + "}");
    EXPECT_EQ(ids(list), c.expected) << c.order;
    EXPECT_TRUE(list.warnings.empty());
  }
  // A string holding the object reads like the object.
  EXPECT_EQ(ids(parse(R"({"provider_configs_v1": "{\"Z\": {}, \"Y\": {}}"})")),
            (std::vector<std::string>{"Z", "Y"}));
}

// The first two cases stay silent because there is no configurations value to complain about; the
// others have one that cannot be used.
TEST(KelivoProviders, ListLevelProblemsGiveOneWarningAndNoProviders) {
  struct Case {
    const char* settings;
    std::vector<std::string> codes;
  } cases[] = {
      {R"({})", {}},
      {R"([])", {}},
      {R"({"provider_configs_v1": "not json"})", {"provider_configs_parse_failed"}},
      {R"({"provider_configs_v1": []})", {"provider_configs_invalid"}},
      {R"({"provider_configs_v1": 3})", {"provider_configs_invalid"}},
      {R"({"provider_configs_v1": "[]"})", {"provider_configs_invalid"}},
  };
  for (const Case& c : cases) {
    const auto list = parse(c.settings);
    EXPECT_TRUE(list.providers.empty()) << c.settings;
    EXPECT_EQ(codes(list), c.codes) << c.settings;
  }
  EXPECT_TRUE(parse_kelivo_provider_configs(std::nullopt).providers.empty());
  // Only the prefix is compared, because the rest of the message comes from the JSON parser.
  const auto bad = parse(R"({"provider_configs_v1": "{"})");
  EXPECT_TRUE(
      bad.warnings.at(0).message.starts_with("Could not parse Kelivo provider_configs_v1: "));
  EXPECT_EQ(parse(R"({"provider_configs_v1": 3})").warnings.at(0).message,
            "Kelivo provider_configs_v1 is missing or not an object.");
}

// "bad" fails as the text "true" is not a boolean, "nullkey" on a null inside its key list, and
// "scalar" because 5 is not an object. "blank" has an id of spaces, so its key stands in, and its
// null lists read as empty.
TEST(KelivoProviders, ReadsEachProviderOnItsOwn) {
  const auto list = parse(R"({"provider_configs_v1": {
    "bad": {"enabled": "true"},
    "blank": {"id": "  ", "models": null, "modelOverrides": null, "apiKeys": null},
    "spaced": {"id": " p1 ", "apiKey": "sk-1", "models": ["m1", "m2"],
               "modelOverrides": {"m3": {"name": "Three"}},
               "apiKeys": [{}, {"key": "sk-2", "isEnabled": false}, {"key": "sk-3", "isEnabled": null}]},
    "nullkey": {"apiKeys": [{"key": null}]},
    "scalar": 5
  }})");
  EXPECT_EQ(ids(list), (std::vector<std::string>{"blank", " p1 "}));
  EXPECT_EQ(codes(list), (std::vector<std::string>{"provider_config_parse_failed",
                                                   "provider_config_parse_failed",
                                                   "provider_config_parse_failed"}));
  // Without an order list the warnings follow the document: bad, nullkey, scalar.
  EXPECT_EQ(list.warnings[0].source_id, "bad");
  EXPECT_TRUE(list.warnings[0].message.starts_with("Could not parse Kelivo provider 'bad': "))
      << list.warnings[0].message;
  EXPECT_EQ(list.warnings[1].source_id, "nullkey");
  EXPECT_EQ(list.warnings[2].source_id, "scalar");

  const KelivoProviderConfig& blank = list.providers[0].config;
  EXPECT_TRUE(blank.models.empty() && blank.model_overrides.empty() && blank.api_keys.empty());
  const KelivoProviderConfig& spaced = list.providers[1].config;
  EXPECT_EQ(spaced.api_key, "sk-1");
  EXPECT_EQ(spaced.models, (std::vector<std::string>{"m1", "m2"}));
  ASSERT_EQ(spaced.api_keys.size(), 3u);
  // The empty object still makes an entry, so later keys keep their positions.
  EXPECT_EQ(spaced.api_keys[0].key, "");
  EXPECT_EQ(spaced.api_keys[1].is_enabled, false);
  // A null flag stays unset, distinct from the explicit false of the entry before.
  EXPECT_EQ(spaced.api_keys[2].is_enabled, std::nullopt);
  EXPECT_EQ((*spaced.model_overrides.at("m3"))["name"], "Three");
}

}  // namespace
}  // namespace tarsk::core
