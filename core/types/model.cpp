#include "core/types/model.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

#include "base/json/parse.hpp"
#include "base/json/read.hpp"
#include "base/json/value.hpp"
#include "base/result.hpp"
#include "base/unicode.hpp"

namespace tarsk::core {

namespace {

namespace json = base::json;
using json::assign;
using json::Field;
using json::Json;
using json::optional_f32_json;
using json::optional_json;
using json::ReadResult;

template <typename Enum, std::size_t N>
std::string_view enum_name(Enum value, const std::array<std::string_view, N>& names) {
  const auto index = static_cast<std::size_t>(value);
  return index < N ? names[index] : std::string_view();
}

ReadResult<json::JsonBox> read_extra_body(const Json& value) {
  if (!value.is_object()) return std::unexpected(json::invalid_type(value, "a map"));
  return json::JsonBox(json::read_any(value));
}

ReadResult<json::JsonBox> read_image_config(const Json& value) {
  return json::JsonBox(json::read_any(value));
}

ReadResult<ModelCapability> read_capability(const Json& value) {
  return json::read_enum<ModelCapability>(value, kModelCapabilityNames);
}

ReadResult<std::vector<ModelCapability>> read_capabilities(const Json& value) {
  return json::read_list(value, read_capability);
}

Json capability_names(const std::vector<ModelCapability>& capabilities) {
  Json names = Json::array();
  for (ModelCapability capability : capabilities)
    names.push_back(model_capability_name(capability));
  return names;
}

ReadResult<ModelMetadataSource> read_source(const Json& value) {
  return json::read_enum<ModelMetadataSource>(value, kModelMetadataSourceNames);
}

}  // namespace

std::string_view model_type_name(ModelType type) { return enum_name(type, kModelTypeNames); }

std::string_view model_capability_name(ModelCapability capability) {
  return enum_name(capability, kModelCapabilityNames);
}

std::string_view metadata_field_source(ModelMetadataSource source) {
  return enum_name(source, kModelMetadataSourceNames);
}

std::string capability_list_json(const std::vector<ModelCapability>& capabilities) {
  return json::compact(capability_names(capabilities));
}

ReadResult<std::vector<ModelCapability>> parse_capability_list(std::string_view text) {
  const Json parsed = TRY(json::parse(text));
  return read_capabilities(parsed);
}

// ---- ModelParamOverrides ----

ReadResult<ModelParamOverrides> ModelParamOverrides::from_json(const Json& value) {
  static constexpr std::array<Field, 13> kFields = {{
      {"temperature"},
      {"max_tokens"},
      {"top_p"},
      {"frequency_penalty"},
      {"use_max_completion_tokens"},
      {"no_system_role"},
      {"omit_sampling_params"},
      {"force_max_tokens"},
      {"thinking_param_style"},
      {"reasoning_profile"},
      {"reasoning_options"},
      {"reasoning_default"},
      {"extra_body"},
  }};
  // The array form must hold every value; the object form may leave any out.
  if (value.is_array() && value.size() < kFields.size()) {
    return std::unexpected(
        json::invalid_length(value.size(), "struct ModelParamOverrides with 13 elements"));
  }
  ModelParamOverrides o;
  TRY(json::read_record(
      value, {"ModelParamOverrides", kFields},
      [&](std::size_t field, const Json& v) -> ReadResult<void> {
        switch (field) {
          case 0:
            return assign(o.temperature, v, json::read_optional_f32);
          case 1:
            return assign(o.max_tokens, v, json::read_optional_u32);
          case 2:
            return assign(o.top_p, v, json::read_optional_f32);
          case 3:
            return assign(o.frequency_penalty, v, json::read_optional_f32);
          case 4:
            return assign(o.use_max_completion_tokens, v, json::read_optional_bool);
          case 5:
            return assign(o.no_system_role, v, json::read_optional_bool);
          case 6:
            return assign(o.omit_sampling_params, v, json::read_optional_bool);
          case 7:
            return assign(o.force_max_tokens, v, json::read_optional_bool);
          case 8:
            return assign(o.thinking_param_style, v, json::read_optional_string);
          case 9:
            return assign(o.reasoning_profile, v, json::read_optional_string);
          case 10:
            return assign(o.reasoning_options, v, json::read_optional_string_list);
          case 11:
            return assign(o.reasoning_default, v, json::read_optional_string);
          case 12:
            return assign(o.extra_body, v, json::or_null(read_extra_body));
        }
        return {};
      }));
  return o;
}

Json ModelParamOverrides::to_json() const {
  Json out = Json::object();
  out["temperature"] = optional_f32_json(temperature);
  out["max_tokens"] = optional_json(max_tokens);
  out["top_p"] = optional_f32_json(top_p);
  out["frequency_penalty"] = optional_f32_json(frequency_penalty);
  out["use_max_completion_tokens"] = optional_json(use_max_completion_tokens);
  out["no_system_role"] = optional_json(no_system_role);
  out["omit_sampling_params"] = optional_json(omit_sampling_params);
  out["force_max_tokens"] = optional_json(force_max_tokens);
  out["thinking_param_style"] = optional_json(thinking_param_style);
  out["reasoning_profile"] = optional_json(reasoning_profile);
  out["reasoning_options"] = optional_json(reasoning_options);
  out["reasoning_default"] = optional_json(reasoning_default);
  out["extra_body"] = extra_body ? extra_body->get() : Json();
  return out;
}

// ---- ModelMetadataState ----

ReadResult<ModelMetadataState> ModelMetadataState::from_json(const Json& value) {
  static constexpr std::array<Field, 10> kFields = {{
      {"schema_version", true},
      {"catalog_key"},
      {"catalog_mode"},
      {"model_type", true},
      {"capabilities", true},
      {"context_window", true},
      {"max_output_tokens", true},
      {"no_system_role", true},
      {"omit_sampling_params", true},
      {"reasoning_options", true},
  }};
  ModelMetadataState s;
  TRY(json::read_record(value, {"ModelMetadataState", kFields},
                        [&](std::size_t field, const Json& v) -> ReadResult<void> {
                          switch (field) {
                            case 0:
                              return assign(s.schema_version, v, json::read_u32);
                            case 1:
                              return assign(s.catalog_key, v, json::read_optional_string);
                            case 2:
                              return assign(s.catalog_mode, v, json::read_optional_string);
                            case 3:
                              return assign(s.model_type, v, read_source);
                            case 4:
                              return assign(s.capabilities, v, read_source);
                            case 5:
                              return assign(s.context_window, v, read_source);
                            case 6:
                              return assign(s.max_output_tokens, v, read_source);
                            case 7:
                              return assign(s.no_system_role, v, read_source);
                            case 8:
                              return assign(s.omit_sampling_params, v, read_source);
                            case 9:
                              return assign(s.reasoning_options, v, read_source);
                          }
                          return {};
                        }));
  return s;
}

ModelMetadataState ModelMetadataState::initial() {
  ModelMetadataState state;
  state.schema_version = kSchemaVersion;
  return state;
}

Json ModelMetadataState::to_json() const {
  Json out = Json::object();
  out["schema_version"] = schema_version;
  out["catalog_key"] = optional_json(catalog_key);
  out["catalog_mode"] = optional_json(catalog_mode);
  out["model_type"] = metadata_field_source(model_type);
  out["capabilities"] = metadata_field_source(capabilities);
  out["context_window"] = metadata_field_source(context_window);
  out["max_output_tokens"] = metadata_field_source(max_output_tokens);
  out["no_system_role"] = metadata_field_source(no_system_role);
  out["omit_sampling_params"] = metadata_field_source(omit_sampling_params);
  out["reasoning_options"] = metadata_field_source(reasoning_options);
  return out;
}

// ---- Model ----

ReadResult<Model> Model::from_json(const Json& value) {
  static constexpr std::array<Field, 14> kFields = {{
      {"provider_id", true},
      {"model_id", true},
      {"name", true},
      {"group_name"},
      {"model_type", true},
      {"capabilities", true},
      {"context_window", false, "max_tokens"},
      {"max_output_tokens"},
      {"enabled", true},
      {"param_overrides"},
      {"image_config"},
      {"metadata_state"},
      {"aliases"},
      {"icon"},
  }};
  Model m;
  TRY(json::read_record(
      value, {"Model", kFields}, [&](std::size_t field, const Json& v) -> ReadResult<void> {
        switch (field) {
          case 0:
            return assign(m.provider_id, v, json::read_string);
          case 1:
            return assign(m.model_id, v, json::read_string);
          case 2:
            return assign(m.name, v, json::read_string);
          case 3:
            return assign(m.group_name, v, json::read_optional_string);
          case 4:
            return assign(m.model_type, v, [](const Json& x) {
              return json::read_enum<ModelType>(x, kModelTypeNames);
            });
          case 5:
            return assign(m.capabilities, v, read_capabilities);
          case 6:
            return assign(m.context_window, v, json::read_optional_u32);
          case 7:
            return assign(m.max_output_tokens, v, json::read_optional_u32);
          case 8:
            return assign(m.enabled, v, json::read_bool);
          case 9:
            return assign(m.param_overrides, v, json::or_null(ModelParamOverrides::from_json));
          case 10:
            return assign(m.image_config, v, json::or_null(read_image_config));
          case 11:
            return assign(m.metadata_state, v, json::or_null(ModelMetadataState::from_json));
          case 12:
            return assign(m.aliases, v, json::read_string_list);
          case 13:
            return assign(m.icon, v, json::read_optional_string);
        }
        return {};
      }));
  return m;
}

Json Model::to_json() const {
  Json out = Json::object();
  out["provider_id"] = provider_id;
  out["model_id"] = model_id;
  out["name"] = name;
  out["group_name"] = optional_json(group_name);
  out["model_type"] = model_type_name(model_type);
  out["capabilities"] = capability_names(capabilities);
  out["context_window"] = optional_json(context_window);
  out["max_output_tokens"] = optional_json(max_output_tokens);
  out["enabled"] = enabled;
  out["param_overrides"] = param_overrides ? param_overrides->to_json() : Json();
  out["image_config"] = image_config ? image_config->get() : Json();
  out["metadata_state"] = metadata_state ? metadata_state->to_json() : Json();
  out["aliases"] = aliases;
  out["icon"] = optional_json(icon);
  return out;
}

ReadResult<std::vector<Model>> models_from_json(const Json& value) {
  return json::read_list(value, Model::from_json);
}

Json models_to_json(const std::vector<Model>& models) {
  Json out = Json::array();
  for (const Model& model : models) out.push_back(model.to_json());
  return out;
}

// ---- The stored texts of a `models` row ----

ModelType model_type_from_text(std::string_view text) {
  if (text == "voice") return ModelType::Voice;
  if (text == "embedding") return ModelType::Embedding;
  if (text == "image") return ModelType::Image;
  if (text == "rerank") return ModelType::Rerank;
  return ModelType::Chat;
}

std::string_view model_type_as_str(ModelType type) {
  switch (type) {
    case ModelType::Chat:
      return "chat";
    case ModelType::Voice:
      return "voice";
    case ModelType::Embedding:
      return "embedding";
    case ModelType::Image:
      return "image";
    case ModelType::Rerank:
      return "rerank";
  }
  return "chat";
}

std::vector<std::string> normalize_model_aliases(const std::vector<std::string>& aliases) {
  std::vector<std::string> cleaned;
  for (const std::string& alias : aliases) {
    std::string trimmed(base::unicode::trim_white_space(alias));
    if (trimmed.empty()) continue;
    if (std::find(cleaned.begin(), cleaned.end(), trimmed) != cleaned.end()) continue;
    cleaned.push_back(std::move(trimmed));
  }
  return cleaned;
}

std::optional<std::string> normalize_model_icon(const std::optional<std::string>& icon) {
  if (!icon) return std::nullopt;
  std::string trimmed(base::unicode::trim_white_space(*icon));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

}  // namespace tarsk::core
