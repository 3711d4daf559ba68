/*
 * Converts model records between their C++ form, the interface's JSON and the short texts of a
 * database row. Reading goes through one constant table per record, which names each member, its
 * reader and whether it is required; the Model table calls the readers of the two nested records.
 * Writing lists the same keys by hand, so a new field has to be added to the struct, the table and
 * to_json together. The functions at the end handle the row's type text and tidy aliases and
 * icons.
 */
#include "core/types/model.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

#include "base/json/parse.hpp"
#include "base/json/read.hpp"
#include "base/json/record_table.hpp"
#include "base/json/value.hpp"
#include "base/result.hpp"
#include "base/unicode.hpp"

namespace tarsk::core {

namespace {

namespace json = base::json;
using json::Json;
using json::member;
using json::optional_f32_json;
using json::optional_json;
using json::ReadResult;

// Uses the enum's numeric value as an index into its name array, so both must keep the same order:
// ModelCapability::Vision is 1 and gives names[1], "Vision". Inserting an enumerator without its
// name at the same place would shift all the later names.
template <typename Enum, std::size_t N>
std::string_view enum_name(Enum value, const std::array<std::string_view, N>& names) {
  // A value outside the array gives an empty view and not an out-of-bounds read; a negative value
  // becomes a huge index in the cast and is caught by the same test.
  const auto index = static_cast<std::size_t>(value);
  return index < N ? names[index] : std::string_view();
}

// Accepts objects only, since the value is meant to be merged into a request body; an array such
// as [1] is refused with "a map" as the expected kind. A null does not get here from the overrides
// table, because read_nullable wraps this reader.
ReadResult<json::JsonBox> read_extra_body(const Json& value) {
  if (!value.is_object()) return std::unexpected(json::invalid_type(value, "a map"));
  return json::JsonBox(json::read_any(value));
}

// Unlike read_extra_body, this puts no condition on the kind of value: a string or an array is
// kept just as an object is.
ReadResult<json::JsonBox> read_image_config(const Json& value) {
  return json::JsonBox(json::read_any(value));
}

ReadResult<std::vector<ModelCapability>> read_capabilities(const Json& value) {
  return json::read_list(value, json::read_enum_of<ModelCapability, kModelCapabilityNames>);
}

// Shared by Model::to_json and capability_list_json, so the `capabilities` key and the stored
// column use the same names in the same order.
Json capability_names(const std::vector<ModelCapability>& capabilities) {
  Json names = Json::array();
  for (ModelCapability capability : capabilities)
    names.push_back(model_capability_name(capability));
  return names;
}

// One reader serves the seven provenance fields of ModelMetadataState. It matches the lower-case
// source names, so "User" is refused where "user" is read.
constexpr auto read_source = json::read_enum_of<ModelMetadataSource, kModelMetadataSourceNames>;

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

// Fails in two places: on text that is not JSON, and on JSON that is not a list of known names. An
// empty text is not valid JSON and so is an error, whereas [] gives an empty list.
ReadResult<std::vector<ModelCapability>> parse_capability_list(std::string_view text) {
  // TRY returns the parse error to the caller at once, so the next line sees only a parsed value.
  const Json parsed = TRY(json::parse(text));
  return read_capabilities(parsed);
}

// ---- ModelParamOverrides ----

ReadResult<ModelParamOverrides> ModelParamOverrides::from_json(const Json& value) {
  using O = ModelParamOverrides;
  // The array form must hold every value; the object form may leave any out.
  static constexpr auto kTable =
      json::record_table<ModelParamOverrides>(
          "ModelParamOverrides",
          {
              member<&O::temperature, json::read_optional_f32>({"temperature"}),
              member<&O::max_tokens, json::read_optional_u32>({"max_tokens"}),
              member<&O::top_p, json::read_optional_f32>({"top_p"}),
              member<&O::frequency_penalty, json::read_optional_f32>({"frequency_penalty"}),
              member<&O::use_max_completion_tokens, json::read_optional_bool>(
                  {"use_max_completion_tokens"}),
              member<&O::no_system_role, json::read_optional_bool>({"no_system_role"}),
              member<&O::omit_sampling_params, json::read_optional_bool>({"omit_sampling_params"}),
              member<&O::force_max_tokens, json::read_optional_bool>({"force_max_tokens"}),
              member<&O::thinking_param_style, json::read_optional_string>(
                  {"thinking_param_style"}),
              member<&O::reasoning_profile, json::read_optional_string>({"reasoning_profile"}),
              member<&O::reasoning_options, json::read_optional_string_list>({"reasoning_options"}),
              member<&O::reasoning_default, json::read_optional_string>({"reasoning_default"}),
              member<&O::extra_body, json::read_nullable<read_extra_body>>({"extra_body"}),
          })
          .array_minimum(13);
  // With no member marked as required, {} reads as a record with nothing set, while an array of
  // twelve values is refused.
  return kTable.read(value);
}

// Writes the keys in the order of the table above, which is also the order that the array form of
// the input relies on.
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
  // An unset body is written as null by the default-constructed Json, and read_nullable turns that
  // null back into an unset member.
  out["extra_body"] = extra_body ? extra_body->get() : Json();
  return out;
}

// ---- ModelMetadataState ----

ReadResult<ModelMetadataState> ModelMetadataState::from_json(const Json& value) {
  using S = ModelMetadataState;
  // Eight of the ten members are required; only the two catalogue texts may be missing. An object
  // holding just schema_version therefore fails, and the sources do not fall back to Default. The
  // version is read as any u32 and is not compared with kSchemaVersion here.
  static constexpr auto kTable = json::record_table<ModelMetadataState>(
      "ModelMetadataState",
      {
          member<&S::schema_version, json::read_u32>({"schema_version", true}),
          member<&S::catalog_key, json::read_optional_string>({"catalog_key"}),
          member<&S::catalog_mode, json::read_optional_string>({"catalog_mode"}),
          member<&S::model_type, read_source>({"model_type", true}),
          member<&S::capabilities, read_source>({"capabilities", true}),
          member<&S::context_window, read_source>({"context_window", true}),
          member<&S::max_output_tokens, read_source>({"max_output_tokens", true}),
          member<&S::no_system_role, read_source>({"no_system_role", true}),
          member<&S::omit_sampling_params, read_source>({"omit_sampling_params", true}),
          member<&S::reasoning_options, read_source>({"reasoning_options", true}),
      });
  return kTable.read(value);
}

// Only the version needs setting, because a default-constructed state has version 0 while its
// sources already start as Default.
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
  using M = Model;
  // The third value in the context_window entry is its second accepted name: {"max_tokens": 8192}
  // at this level sets context_window to 8192. The max_tokens inside param_overrides belongs to
  // the nested record and is a separate setting. The nested readers run through read_nullable, so
  // null leaves those members unset, and an error in a nested record fails the whole model.
  static constexpr auto kTable = json::record_table<Model>(
      "Model",
      {
          member<&M::provider_id, json::read_string>({"provider_id", true}),
          member<&M::model_id, json::read_string>({"model_id", true}),
          member<&M::name, json::read_string>({"name", true}),
          member<&M::group_name, json::read_optional_string>({"group_name"}),
          member<&M::model_type, json::read_enum_of<ModelType, kModelTypeNames>>(
              {"model_type", true}),
          member<&M::capabilities, read_capabilities>({"capabilities", true}),
          member<&M::context_window, json::read_optional_u32>(
              {"context_window", false, "max_tokens"}),
          member<&M::max_output_tokens, json::read_optional_u32>({"max_output_tokens"}),
          member<&M::enabled, json::read_bool>({"enabled", true}),
          member<&M::param_overrides, json::read_nullable<ModelParamOverrides::from_json>>(
              {"param_overrides"}),
          member<&M::image_config, json::read_nullable<read_image_config>>({"image_config"}),
          member<&M::metadata_state, json::read_nullable<ModelMetadataState::from_json>>(
              {"metadata_state"}),
          member<&M::aliases, json::read_string_list>({"aliases"}),
          member<&M::icon, json::read_optional_string>({"icon"}),
      });
  return kTable.read(value);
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
  // Unset overrides give null, but overrides that are present with nothing set give an object of
  // thirteen nulls. Reading keeps the two apart, so a round trip does not turn one into the other.
  out["param_overrides"] = param_overrides ? param_overrides->to_json() : Json();
  out["image_config"] = image_config ? image_config->get() : Json();
  out["metadata_state"] = metadata_state ? metadata_state->to_json() : Json();
  // An empty list is written as [], which matters because the reader refuses null for this member.
  out["aliases"] = aliases;
  out["icon"] = optional_json(icon);
  return out;
}

ReadResult<std::vector<Model>> models_from_json(const Json& value) {
  return json::read_list(value, Model::from_json);
}

// An empty list gives [], which models_from_json reads back as an empty list.
Json models_to_json(const std::vector<Model>& models) {
  Json out = Json::array();
  for (const Model& model : models) out.push_back(model.to_json());
  return out;
}

// ---- The stored texts of a `models` row ----

ModelType model_type_from_text(std::string_view text) {
  // These are the lower-case row texts, not the JSON names in kModelTypeNames. The comparison is
  // exact, so passing "Voice" matches nothing and ends as Chat without an error.
  if (text == "voice") return ModelType::Voice;
  if (text == "embedding") return ModelType::Embedding;
  if (text == "image") return ModelType::Image;
  if (text == "rerank") return ModelType::Rerank;
  return ModelType::Chat;
}

// The inverse of model_type_from_text: each of the five texts reads back as the type it came from.
// Use model_type_name for the capitalised JSON form.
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
  // Reached only by a value that is none of the enumerators; it gives the same fallback as
  // model_type_from_text.
  return "chat";
}

// For example, {" fast ", "", "Fast", "fast"} becomes {"fast", "Fast"}: the last entry repeats the
// first once that is trimmed, while a difference in case keeps two aliases apart.
std::vector<std::string> normalize_model_aliases(const std::vector<std::string>& aliases) {
  std::vector<std::string> cleaned;
  for (const std::string& alias : aliases) {
    std::string trimmed(base::unicode::trim_white_space(alias));
    if (trimmed.empty()) continue;
    // Compares the trimmed text with the entries already kept, so aliases that differ only in
    // surrounding white space count as repeats.
    if (std::find(cleaned.begin(), cleaned.end(), trimmed) != cleaned.end()) continue;
    cleaned.push_back(std::move(trimmed));
  }
  return cleaned;
}

// A blank icon such as "  " becomes nullopt, so callers need to test only for absence and not for
// an empty text as well.
std::optional<std::string> normalize_model_icon(const std::optional<std::string>& icon) {
  if (!icon) return std::nullopt;
  std::string trimmed(base::unicode::trim_white_space(*icon));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

}  // namespace tarsk::core
