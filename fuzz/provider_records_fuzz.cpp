// The readers of the provider records: the provider with its keys and
// models, the model's overrides and metadata state, the repository inputs of
// the provider commands, the proxy description, the stored Bedrock
// credential and the capability list.
//
// Whatever the input: each reader gives a record or its error. A record
// that reads writes itself as JSON (or stored text) that reads back as the
// same record. (A 32-bit float member given a number beyond the float range
// reads as infinity and is written as null; such a record only has to be
// stable from its first written form on.)

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "core/proxy.hpp"
#include "core/repo/provider/bedrock_credential.hpp"
#include "core/repo/provider/provider_inputs.hpp"
#include "core/types/model.hpp"
#include "core/types/provider_config.hpp"
#include "fuzz/fuzz_check.hpp"

namespace tarsk::fuzz::provider_records_target {
namespace {

using namespace tarsk;
using base::json::Json;

// A number that a 32-bit float member reads as infinity, which the writers
// write as null: such a member does not survive the round trip.
bool has_number_beyond_float(const Json& value) {
  if (value.is_number_float()) {
    return std::abs(value.get<double>()) > std::numeric_limits<float>::max();
  }
  if (value.is_number_integer()) return false;  // below 2^64, well within
  if (value.is_array() || value.is_object()) {
    for (const Json& element : value) {
      if (has_number_beyond_float(element)) return true;
    }
  }
  return false;
}

// Reads with `read`; a record that reads must read back from what it writes.
template <typename Read, typename Write>
void round_trip(const Json& value, Read read, Write write) {
  auto record = read(value);
  if (!record) {
    FUZZ_CHECK(!record.error().message.empty());
    return;
  }
  const Json written = write(*record);
  auto again = read(written);
  FUZZ_CHECK(again.has_value());
  if (has_number_beyond_float(value)) {
    // The written form is what the record becomes; from there it is stable.
    auto third = read(write(*again));
    FUZZ_CHECK(third.has_value());
    FUZZ_CHECK(*third == *again);
    return;
  }
  FUZZ_CHECK(*again == *record);
  // Through text, as a row or a command answer carries it.
  auto reparsed = base::json::parse(base::json::compact(written));
  FUZZ_CHECK(reparsed.has_value());
  auto from_text = read(*reparsed);
  FUZZ_CHECK(from_text.has_value());
  FUZZ_CHECK(*from_text == *record);
}

void check_value(const Json& value) {
  round_trip(value, core::ProviderConfig::from_json, [](const auto& r) { return r.to_json(); });
  round_trip(value, core::ProviderKey::from_json, [](const auto& r) { return r.to_json(); });
  round_trip(value, core::Model::from_json, [](const auto& r) { return r.to_json(); });
  round_trip(value, core::models_from_json, core::models_to_json);
  round_trip(value, core::ModelParamOverrides::from_json,
             [](const auto& r) { return r.to_json(); });
  round_trip(value, core::ModelMetadataState::from_json, [](const auto& r) { return r.to_json(); });
  round_trip(value, core::provider_proxy_config_from_json, core::proxy_config_to_json);
  round_trip(value, core::provider_type_from_json, core::provider_type_to_json);
  (void)core::CreateProviderInput::from_json(value);
  (void)core::UpdateProviderInput::from_json(value);
  (void)core::BedrockCredentialInput::from_json(value);
}

}  // namespace

extern "C" int TARSK_FUZZ_ENTRY(provider_records)(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);

  if (auto value = base::json::parse(text)) {
    check_value(*value);
    // Members are read as records of their own as well, so that one seed
    // reaches the readers of its parts.
    if (value->is_object()) {
      for (const auto& [key, member] : value->items()) check_value(member);
    }
  }

  if (auto proxy = core::parse_provider_proxy_config(text)) {
    auto again = core::parse_provider_proxy_config(core::proxy_config_to_text(*proxy));
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *proxy);
  }

  if (auto credential = core::parse_stored_bedrock_credential(text)) {
    auto stored = core::serialize_stored_bedrock_credential(*credential);
    FUZZ_CHECK(stored.has_value());
    auto again = core::parse_stored_bedrock_credential(*stored);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *credential);
  }

  if (auto capabilities = core::parse_capability_list(text)) {
    auto again = core::parse_capability_list(core::capability_list_json(*capabilities));
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *capabilities);
  }
  return 0;
}

}  // namespace tarsk::fuzz::provider_records_target
