/*
 * Converts image adapter settings between JSON and ImageAdapterConfig. Input comes either from a
 * model's stored configuration or from text; both end in read_image_adapter_config, where two
 * record tables tie each member to its key and its reader. Errors travel back as values, and the
 * parse functions put a common prefix before them. The writers repeat the keys by hand, so a
 * member added to a table needs its line in the matching writer as well. Normalizing is a separate
 * step that parsing does not run.
 */
#include "providers/image_adapters/config.hpp"

#include <nlohmann/json.hpp>

#include <utility>

#include "base/json/parse.hpp"
#include "base/json/read.hpp"
#include "base/json/record_table.hpp"
#include "base/result.hpp"
#include "base/unicode.hpp"

namespace tarsk::providers {

namespace {

namespace json = base::json;
using json::Json;
using json::ReadResult;

// The enum value is the index into the names, so the array must follow the order of the
// enumerators. A value outside it, including a negative one that the cast turns into a huge index,
// gives an empty name instead of reading past the end.
template <typename Enum, std::size_t N>
std::string_view config_enum_name(Enum value, const std::array<std::string_view, N>& names) {
  const auto index = static_cast<std::size_t>(value);
  return index < N ? names[index] : std::string_view();
}

// The first value that is not a string ends the read through TRY, and the fields gathered so far
// are dropped. std::map sorts its keys, so the order of the input is not kept.
ReadResult<std::map<std::string, std::string>> read_request_fields(const Json& value) {
  if (!value.is_object()) return std::unexpected(json::invalid_type(value, "a map"));
  std::map<std::string, std::string> fields;
  // A key given twice keeps its last value, as a map filled in order does.
  for (const auto& [key, path] : value.items()) fields[key] = TRY(json::read_string(path));
  return fields;
}

// Only the outer shape is checked; the values inside may be of any kind. Null is refused too,
// since it is not an object.
ReadResult<json::JsonBox> read_extra_body_object(const Json& value) {
  if (!value.is_object()) return std::unexpected(json::invalid_type(value, "a map"));
  return json::JsonBox(json::read_any(value));
}

// Null means no override. The writer emits null for an empty override, so without this a written
// configuration could not be read back.
ReadResult<std::optional<ImageModelDescriptor>> read_descriptor_override(const Json& value) {
  return json::read_or_null(value, read_image_model_descriptor);
}

// Null stays distinct from a list here: it leaves the optional empty, which is_set-style checks on
// the vector's size could not express.
ReadResult<std::optional<std::vector<ImageOperation>>> read_operation_overrides(const Json& value) {
  return json::read_or_null(value, read_image_operations);
}

using MappingRecord = GenericImageMapping;
// Must stand before kConfigTable, which takes this table as a template argument for its nested
// "mapping" member.
constexpr auto kMappingTable = json::record_table<MappingRecord>(
    "GenericImageMapping",
    {
        json::member<&MappingRecord::request_fields, read_request_fields>({"request_fields"}),
        json::member<&MappingRecord::images_path, json::read_optional_string>({"images_path"}),
        json::member<&MappingRecord::image_url_path, json::read_optional_string>(
            {"image_url_path"}),
        json::member<&MappingRecord::image_base64_path, json::read_optional_string>(
            {"image_base64_path"}),
        json::member<&MappingRecord::image_mime_type_path, json::read_optional_string>(
            {"image_mime_type_path"}),
        json::member<&MappingRecord::task_id_path, json::read_optional_string>({"task_id_path"}),
        json::member<&MappingRecord::status_path, json::read_optional_string>({"status_path"}),
        json::member<&MappingRecord::success_statuses, json::read_string_list>(
            {"success_statuses"}),
        json::member<&MappingRecord::failure_statuses, json::read_string_list>(
            {"failure_statuses"}),
        json::member<&MappingRecord::pending_statuses, json::read_string_list>(
            {"pending_statuses"}),
    },
    /*positional=*/false);

using ConfigRecord = ImageAdapterConfig;
// Both enum members are read with the same name arrays that the writer uses, so a renamed value
// changes on both sides together.
constexpr auto kConfigTable = json::record_table<ConfigRecord>(
    "ImageAdapterConfig",
    {
        json::member<&ConfigRecord::adapter_id, json::read_optional_string>({"adapter_id"}),
        json::member<&ConfigRecord::endpoint, json::read_optional_string>({"endpoint"}),
        json::member<&ConfigRecord::edit_endpoint, json::read_optional_string>({"edit_endpoint"}),
        json::member<&ConfigRecord::poll_endpoint, json::read_optional_string>({"poll_endpoint"}),
        json::member<&ConfigRecord::cancel_endpoint, json::read_optional_string>(
            {"cancel_endpoint"}),
        json::member<&ConfigRecord::auth_mode,
                     json::read_enum_of<ImageAuthMode, kImageAuthModeNames>>({"auth_mode"}),
        json::member<&ConfigRecord::auth_header, json::read_optional_string>({"auth_header"}),
        json::member<&ConfigRecord::extra_body, read_extra_body_object>({"extra_body"}),
        json::nested<&ConfigRecord::mapping, kMappingTable>({"mapping"}),
        json::member<&ConfigRecord::poll_interval_secs, json::read_u64>({"poll_interval_secs"}),
        json::member<&ConfigRecord::timeout_secs, json::read_u64>({"timeout_secs"}),
        json::member<&ConfigRecord::operation_overrides, read_operation_overrides>(
            {"operation_overrides"}),
        json::member<&ConfigRecord::gemini_api_mode,
                     json::read_enum_of<GeminiApiMode, kGeminiApiModeNames>>({"gemini_api_mode"}),
        json::member<&ConfigRecord::descriptor_override, read_descriptor_override>(
            {"descriptor_override"}),
        json::member<&ConfigRecord::param_profile, json::read_optional_string>({"param_profile"}),
    },
    /*positional=*/false);

// Starting from an array makes an empty list come out as [] and not as null, which is what a
// default-built Json would be.
Json string_list_json(const std::vector<std::string>& items) {
  Json out = Json::array();
  for (const std::string& item : items) out.push_back(item);
  return out;
}

// The fields start as an object for the same reason: with no entries they must be written as {},
// because read_request_fields refuses null.
Json mapping_json(const GenericImageMapping& mapping) {
  Json fields = Json::object();
  for (const auto& [key, path] : mapping.request_fields) fields[key] = path;
  Json out = Json::object();
  out["request_fields"] = std::move(fields);
  out["images_path"] = json::optional_json(mapping.images_path);
  out["image_url_path"] = json::optional_json(mapping.image_url_path);
  out["image_base64_path"] = json::optional_json(mapping.image_base64_path);
  out["image_mime_type_path"] = json::optional_json(mapping.image_mime_type_path);
  out["task_id_path"] = json::optional_json(mapping.task_id_path);
  out["status_path"] = json::optional_json(mapping.status_path);
  out["success_statuses"] = string_list_json(mapping.success_statuses);
  out["failure_statuses"] = string_list_json(mapping.failure_statuses);
  out["pending_statuses"] = string_list_json(mapping.pending_statuses);
  return out;
}

// Used for broken JSON as well as for well-formed JSON of the wrong shape, so both give messages
// of one form.
std::string prefixed(const json::ReadError& error) {
  std::string text(kInvalidImageAdapterConfigPrefix);
  text += error.message;
  return text;
}

}  // namespace

std::string_view image_auth_mode_name(ImageAuthMode mode) {
  return config_enum_name(mode, kImageAuthModeNames);
}

std::string_view gemini_api_mode_name(GeminiApiMode mode) {
  return config_enum_name(mode, kGeminiApiModeNames);
}

// The optional paths are tested for presence and not for content: an images_path holding an empty
// string already makes the mapping count as set, while empty lists do not.
bool GenericImageMapping::is_set() const {
  return !request_fields.empty() || images_path || image_url_path || image_base64_path ||
         image_mime_type_path || task_id_path || status_path || !success_statuses.empty() ||
         !failure_statuses.empty() || !pending_statuses.empty();
}

// A default-built Json is null, so the body is set to an empty object to match the shape that
// read_extra_body_object accepts.
ImageAdapterConfig::ImageAdapterConfig() : extra_body(Json::object()) {}

ReadResult<ImageAdapterConfig> read_image_adapter_config(const Json& value) {
  ImageAdapterConfig config;
  // The read fills a default-built configuration, so a member that the table leaves alone keeps
  // its default. On an error TRY returns at once and the partly filled object is discarded.
  TRY(kConfigTable.read_into(value, config));
  return config;
}

std::expected<ImageAdapterConfig, std::string> parse_image_adapter_config(
    const core::Model& model) {
  // A model without image settings is a normal case and gets the defaults, not an error.
  if (!model.image_config) return ImageAdapterConfig();
  auto config = read_image_adapter_config(model.image_config->get());
  if (!config) return std::unexpected(prefixed(config.error()));
  return std::move(*config);
}

std::expected<ImageAdapterConfig, std::string> parse_image_adapter_config_text(
    std::string_view text) {
  // Syntax is checked first and shape second. Empty text has no special case here and goes to the
  // parser like any other.
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(prefixed(parsed.error()));
  auto config = read_image_adapter_config(*parsed);
  if (!config) return std::unexpected(prefixed(config.error()));
  return std::move(*config);
}

// Unset options are passed through optional_json and their keys are still written, so the output
// has the same set of keys for each configuration.
Json image_adapter_config_json(const ImageAdapterConfig& config) {
  Json out = Json::object();
  out["adapter_id"] = json::optional_json(config.adapter_id);
  out["endpoint"] = json::optional_json(config.endpoint);
  out["edit_endpoint"] = json::optional_json(config.edit_endpoint);
  out["poll_endpoint"] = json::optional_json(config.poll_endpoint);
  out["cancel_endpoint"] = json::optional_json(config.cancel_endpoint);
  out["auth_mode"] = image_auth_mode_name(config.auth_mode);
  out["auth_header"] = json::optional_json(config.auth_header);
  // Code can put something other than an object into extra_body. It is then written as {}, since
  // the reader would refuse anything but a map.
  out["extra_body"] = config.extra_body->is_object() ? config.extra_body.get() : Json::object();
  out["mapping"] = mapping_json(config.mapping);
  out["poll_interval_secs"] = config.poll_interval_secs;
  out["timeout_secs"] = config.timeout_secs;
  // Json() is null, which read_operation_overrides turns back into an empty optional.
  out["operation_overrides"] =
      config.operation_overrides ? image_operations_json(*config.operation_overrides) : Json();
  out["gemini_api_mode"] = gemini_api_mode_name(config.gemini_api_mode);
  out["descriptor_override"] = config.descriptor_override
                                   ? image_model_descriptor_json(*config.descriptor_override)
                                   : Json();
  out["param_profile"] = json::optional_json(config.param_profile);
  return out;
}

std::string image_adapter_config_text(const ImageAdapterConfig& config) {
  return json::compact(image_adapter_config_json(config));
}

// Settles the Auto mode for hosts other than Google's own. With Auto and a relay host the mode
// becomes GenerateContent; with Google's host it stays Auto. Changes the configuration in place,
// and a second call with the same arguments changes nothing more.
void normalize_image_adapter_config(ImageAdapterConfig& config, core::ProviderType provider_type,
                                    std::string_view api_host) {
  // The adapter id counts as well as the provider type, so a custom provider that uses the
  // "gemini_images" adapter is treated alike.
  const bool gemini_family = provider_type == core::ProviderType::gemini ||
                             (config.adapter_id && *config.adapter_id == "gemini_images");
  // A mode the user chose is left alone; only Auto is open to change.
  if (!gemini_family || config.gemini_api_mode != GeminiApiMode::Auto) return;
  // The host is lowered first because host names ignore case. It is searched for as a substring,
  // so a scheme or a path around it does no harm.
  const bool google_host = base::unicode::ascii_lowercase(api_host).find(
                               kGoogleGenerativeLanguageHost) != std::string::npos;
  if (!google_host) config.gemini_api_mode = GeminiApiMode::GenerateContent;
}

// Surrounding white space goes first, then all trailing slashes, so " /v1/images/edits/ " matches.
// The rest must be equal, case included: "v1/images/edits" without its leading slash is not in the
// list, nor is a full URL.
bool is_openai_images_path(std::string_view path) {
  std::string_view trimmed = base::unicode::trim_white_space(path);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  static constexpr std::array<std::string_view, 6> kPaths = {
      "images/generations", "/images/generations", "/v1/images/generations",
      "images/edits",       "/images/edits",       "/v1/images/edits"};
  for (std::string_view candidate : kPaths) {
    if (trimmed == candidate) return true;
  }
  return false;
}

}  // namespace tarsk::providers
