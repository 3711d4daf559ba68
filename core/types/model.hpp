#pragma once

// The model record of a provider, as the interface sends and receives it and
// as the registry stores it in a `models` row, with its two nested records:
// the request overrides (`ModelParamOverrides`) and the provenance of its
// metadata (`ModelMetadataState`).
//
// JSON form: objects whose members are the field names in declaration order.
// Reading matches names exactly, skips unknown members, refuses a repeated
// member and reports absent required members after the whole object was read;
// the messages are those of base/json/error.hpp. Writing gives every member in
// order, an unset one as null.

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/error.hpp"
#include "base/json/value.hpp"

namespace tarsk::core {

enum class ModelType { Chat, Voice, Embedding, Image, Rerank };
enum class ModelCapability { TextChat, Vision, FunctionCalling, Reasoning, RealtimeVoice };
enum class ModelMetadataSource { Catalog, Provider, Heuristic, Default, User };
// The registry's name for the same provenance of one metadata field.
using MetadataFieldSource = ModelMetadataSource;

// The names of the values, in declaration order; a value is written as its
// name and read by exact, case-sensitive name.
inline constexpr std::array<std::string_view, 5> kModelTypeNames = {"Chat", "Voice", "Embedding",
                                                                    "Image", "Rerank"};
inline constexpr std::array<std::string_view, 5> kModelCapabilityNames = {
    "TextChat", "Vision", "FunctionCalling", "Reasoning", "RealtimeVoice"};
inline constexpr std::array<std::string_view, 5> kModelMetadataSourceNames = {
    "catalog", "provider", "heuristic", "default", "user"};

std::string_view model_type_name(ModelType type);
std::string_view model_capability_name(ModelCapability capability);
// The JSON name of a source ("catalog", "provider", "heuristic", "default",
// "user").
std::string_view metadata_field_source(ModelMetadataSource source);

// A capability list as stored in the `capabilities` column and written for
// the `capabilities` key: a compact array of names in list order
// (["TextChat","Vision"], an empty list as []).
std::string capability_list_json(const std::vector<ModelCapability>& capabilities);
// Reads that text back; an unknown name, or anything but an array of names,
// fails the whole list.
base::json::ReadResult<std::vector<ModelCapability>> parse_capability_list(std::string_view text);

// Per-model overrides of request parameters; every member may be unset.
// Besides the object form, reading takes an array of exactly the thirteen
// values in member order (null for an unset one).
struct ModelParamOverrides {
  std::optional<float> temperature;
  std::optional<std::uint32_t> max_tokens;
  std::optional<float> top_p;
  std::optional<float> frequency_penalty;
  std::optional<bool> use_max_completion_tokens;
  std::optional<bool> no_system_role;
  std::optional<bool> omit_sampling_params;
  std::optional<bool> force_max_tokens;
  // Kept as given; the provider adapters know the formats they support.
  std::optional<std::string> thinking_param_style;
  std::optional<std::string> reasoning_profile;
  std::optional<std::vector<std::string>> reasoning_options;
  std::optional<std::string> reasoning_default;
  // A JSON object merged into the body of OpenAI-style chat requests.
  std::optional<base::json::JsonBox> extra_body;

  static base::json::ReadResult<ModelParamOverrides> from_json(const nlohmann::ordered_json& value);
  nlohmann::ordered_json to_json() const;
  bool operator==(const ModelParamOverrides&) const = default;
};

// Where each automatic piece of a model's metadata came from; a field whose
// source is User belongs to the user. The values themselves live in the
// `Model` and its overrides. Reading also takes an array of exactly the ten
// values in member order.
struct ModelMetadataState {
  // What the metadata builders write.
  static constexpr std::uint32_t kSchemaVersion = 1;

  std::uint32_t schema_version = 0;
  std::optional<std::string> catalog_key;
  std::optional<std::string> catalog_mode;
  ModelMetadataSource model_type = ModelMetadataSource::Default;
  ModelMetadataSource capabilities = ModelMetadataSource::Default;
  ModelMetadataSource context_window = ModelMetadataSource::Default;
  ModelMetadataSource max_output_tokens = ModelMetadataSource::Default;
  ModelMetadataSource no_system_role = ModelMetadataSource::Default;
  ModelMetadataSource omit_sampling_params = ModelMetadataSource::Default;
  ModelMetadataSource reasoning_options = ModelMetadataSource::Default;

  static base::json::ReadResult<ModelMetadataState> from_json(const nlohmann::ordered_json& value);
  nlohmann::ordered_json to_json() const;
  bool operator==(const ModelMetadataState&) const = default;

  // The state of a model that had no automatic metadata yet: schema version
  // 1, no catalogue match, every field from its default.
  static ModelMetadataState initial();
};

struct Model {
  std::string provider_id;
  std::string model_id;
  std::string name;
  std::optional<std::string> group_name;
  ModelType model_type = ModelType::Chat;
  // In the given order, repeats kept.
  std::vector<ModelCapability> capabilities;
  // Read also under the name max_tokens (the one member either way); always
  // written as context_window.
  std::optional<std::uint32_t> context_window;
  std::optional<std::uint32_t> max_output_tokens;
  bool enabled = false;
  std::optional<ModelParamOverrides> param_overrides;
  // Opaque image-adapter configuration; JSON null reads as unset.
  std::optional<base::json::JsonBox> image_config;
  std::optional<ModelMetadataState> metadata_state;
  // Absent reads as empty; null is refused.
  std::vector<std::string> aliases;
  std::optional<std::string> icon;

  static base::json::ReadResult<Model> from_json(const nlohmann::ordered_json& value);
  nlohmann::ordered_json to_json() const;
  bool operator==(const Model&) const = default;
};

// A list of models: a JSON array read element by element; the first element
// that fails fails the list.
base::json::ReadResult<std::vector<Model>> models_from_json(const nlohmann::ordered_json& value);
nlohmann::ordered_json models_to_json(const std::vector<Model>& models);

// ---- The texts of the stored form (core/entity/model_conversion.hpp) ----

// "voice", "embedding", "image", "rerank" give their kind; any other text,
// "chat" included, gives Chat.
ModelType model_type_from_text(std::string_view text);
// The kind in lower case: "chat", "voice", "embedding", "image", "rerank".
std::string_view model_type_as_str(ModelType type);
// Each alias trimmed of white space; empty ones and repeats dropped, the
// first occurrence keeping its place.
std::vector<std::string> normalize_model_aliases(const std::vector<std::string>& aliases);
// Trimmed of white space; empty gives none.
std::optional<std::string> normalize_model_icon(const std::optional<std::string>& icon);

}  // namespace tarsk::core
