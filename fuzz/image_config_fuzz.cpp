// The readers of image adapter configurations and image model descriptors:
// a model's stored configuration, a drawing job's saved copy of it, a
// user's descriptor override, and the operation names inside them.
//
// Whatever the input: each reader gives a record or its error, never both
// and never an empty message. A record that reads writes a text that reads
// back as the same record and is written again byte for byte the same; a
// configuration read from a value reads the same from the text of that
// value.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "fuzz/fuzz_check.hpp"
#include "providers/image_adapters/config.hpp"
#include "providers/image_adapters/descriptor.hpp"
#include "providers/image_adapters/profiles.hpp"

namespace tarsk::fuzz::image_config_target {
namespace {

using namespace tarsk;
using base::json::Json;

void check_config_value(const Json& value) {
  auto config = providers::read_image_adapter_config(value);
  if (!config) {
    FUZZ_CHECK(!config.error().message.empty());
    return;
  }
  const std::string text = providers::image_adapter_config_text(*config);
  auto again = providers::parse_image_adapter_config_text(text);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *config);
  FUZZ_CHECK(providers::image_adapter_config_text(*again) == text);

  // The model's own configuration reads the same way, with the prefix on
  // failures only.
  core::Model model;
  model.image_config = base::json::JsonBox(value);
  auto from_model = providers::parse_image_adapter_config(model);
  FUZZ_CHECK(from_model.has_value());
  FUZZ_CHECK(*from_model == *config);

  // Normalising is idempotent and touches nothing but the Gemini mode.
  providers::ImageAdapterConfig normalized = *config;
  providers::normalize_image_adapter_config(normalized, core::ProviderType::gemini,
                                            "https://proxy.example");
  providers::ImageAdapterConfig twice = normalized;
  providers::normalize_image_adapter_config(twice, core::ProviderType::gemini,
                                            "https://proxy.example");
  FUZZ_CHECK(twice == normalized);
  normalized.gemini_api_mode = config->gemini_api_mode;
  FUZZ_CHECK(normalized == *config);

  // Every adapter describes the model of a configuration that reads.
  for (std::string_view adapter : {"openai_images", "gemini_images", "unknown"}) {
    const providers::ImageModelProfile profile =
        providers::lookup_image_model_profile(adapter, "gemini-3-pro-image", *config);
    FUZZ_CHECK(profile.descriptor.adapter_id == adapter);
    auto described = providers::parse_image_model_descriptor(
        providers::image_model_descriptor_text(profile.descriptor));
    FUZZ_CHECK(described.has_value());
    FUZZ_CHECK(*described == profile.descriptor);
  }
}

void check_descriptor_value(const Json& value) {
  auto descriptor = providers::read_image_model_descriptor(value);
  if (!descriptor) {
    FUZZ_CHECK(!descriptor.error().message.empty());
    return;
  }
  const std::string text = providers::image_model_descriptor_text(*descriptor);
  auto again = providers::parse_image_model_descriptor(text);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *descriptor);
  FUZZ_CHECK(providers::image_model_descriptor_text(*again) == text);
}

void check_operation_value(const Json& value) {
  auto operation = providers::read_image_operation(value);
  if (!operation) {
    FUZZ_CHECK(!operation.error().message.empty());
    return;
  }
  const Json written(std::string(providers::image_operation_name(*operation)));
  FUZZ_CHECK(providers::read_image_operation(written) == *operation);
}

void check_value(const Json& value) {
  check_config_value(value);
  check_descriptor_value(value);
  check_operation_value(value);
}

}  // namespace

extern "C" int TARSK_FUZZ_ENTRY(image_config)(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);

  // The text readers agree with reading the parsed value.
  auto config = providers::parse_image_adapter_config_text(text);
  auto descriptor = providers::parse_image_model_descriptor(text);
  auto value = base::json::parse(text);
  if (!value) {
    FUZZ_CHECK(!config.has_value());
    FUZZ_CHECK(!descriptor.has_value());
    return 0;
  }
  FUZZ_CHECK(config.has_value() == providers::read_image_adapter_config(*value).has_value());
  FUZZ_CHECK(descriptor.has_value() == providers::read_image_model_descriptor(*value).has_value());

  check_value(*value);
  // Members and elements are read as records of their own as well, so that
  // one seed reaches the readers of its parts (a mapping, a descriptor
  // override, an operation list).
  if (value->is_object() || value->is_array()) {
    for (const Json& member : *value) {
      check_value(member);
      if (member.is_object() || member.is_array()) {
        for (const Json& inner : member) check_value(inner);
      }
    }
  }
  return 0;
}

}  // namespace tarsk::fuzz::image_config_target
