#pragma once

// The image adapter configuration of one image model: which adapter speaks
// to the service, where generations, edits, polls and cancellations go, how
// the API key is sent, how a service without a built-in adapter is mapped
// (`GenericImageMapping`), how remote tasks are polled, extra body fields,
// and overrides of the model's built-in description.
//
// It lives as free JSON in the model's `image_config`; it is read afresh for
// every listing and every job, normalised, and copied into each drawing job
// as its compact text (the job's snapshot), so that polls and cancellations
// after a restart use the configuration of the time.
//
//   auto config = parse_image_adapter_config(model);        // defaults when none
//   if (!config) return std::unexpected(config.error());     // "Invalid image adapter
//   configuration: …" normalize_image_adapter_config(*config, provider.provider_type,
//   provider.api_host); std::string snapshot = image_adapter_config_text(*config); auto again =
//   parse_image_adapter_config_text(snapshot);  // the same record
//
// JSON form: one object with all fifteen keys in declaration order, absent
// values as null, `mapping` with all ten of its keys and `request_fields` in
// key order, the enumerations as their names, `operation_overrides` as an
// array of operation names and `descriptor_override` as descriptor.hpp
// writes it.
//
// Reading (the stored value, the snapshot and user-given text alike): an
// object only, members in any order, unknown members skipped, a member given
// twice refused. A missing member takes its default. For the string members,
// `operation_overrides`, `descriptor_override` and `param_profile`, null is
// the same as missing; for `auth_mode`, `extra_body`, `mapping`,
// `poll_interval_secs`, `timeout_secs` and `gemini_api_mode` null is an
// error. The two durations are non-negative integers (no fractions);
// enumeration names are exact ("unknown variant `Bearer`, expected one of
// `bearer`, `api_key_header`, `query`, `none`"). Any failure is
// "Invalid image adapter configuration: " followed by the reader's text.

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/error.hpp"
#include "base/json/value.hpp"
#include "core/types/model.hpp"
#include "core/types/provider_type.hpp"
#include "providers/image_adapters/descriptor.hpp"

namespace tarsk::providers {

// How the provider's API key goes with a request (apply_image_auth in
// image_adapters/http.hpp):
//   Bearer        "Authorization: Bearer {key}"; for the gemini_images
//                 adapter the header "x-goog-api-key: {key}" instead;
//   ApiKeyHeader  the key alone in the header `auth_header` (default
//                 "x-api-key");
//   Query         the query parameter `key`;
//   None          nothing.
enum class ImageAuthMode { Bearer, ApiKeyHeader, Query, None };
inline constexpr std::array<std::string_view, 4> kImageAuthModeNames = {"bearer", "api_key_header",
                                                                        "query", "none"};
std::string_view image_auth_mode_name(ImageAuthMode mode);

// Which Google API the gemini_images adapter speaks: the Interactions API,
// the generateContent method of Gemini models, or the predict method of
// Imagen models. Auto is settled per request (resolve_gemini_api_mode,
// profiles.hpp).
enum class GeminiApiMode { Auto, Interactions, GenerateContent, Predict };
inline constexpr std::array<std::string_view, 4> kGeminiApiModeNames = {
    "auto", "interactions", "generate_content", "predict"};
std::string_view gemini_api_mode_name(GeminiApiMode mode);

// The request and response mapping of the generic_json adapter. The
// response paths are JSON Pointers (RFC 6901).
struct GenericImageMapping {
  // Field of the adapter's request object -> dotted path where it goes in
  // the body sent. Held (and written) in key order. Empty: `model` to
  // `model` and `prompt` to `prompt`.
  std::map<std::string, std::string> request_fields;
  // The list of images in a response (default "/data").
  std::optional<std::string> images_path;
  // Within one image element: its URL (default "/url"), its base64 data
  // (default "/b64_json") and its MIME type.
  std::optional<std::string> image_url_path;
  std::optional<std::string> image_base64_path;
  std::optional<std::string> image_mime_type_path;
  // The remote task's id and status in a response.
  std::optional<std::string> task_id_path;
  std::optional<std::string> status_path;
  // Status words: finished with images, failed, still running.
  std::vector<std::string> success_statuses;
  std::vector<std::string> failure_statuses;
  std::vector<std::string> pending_statuses;

  // Whether any member differs from the default (no request fields, no
  // paths, empty lists); such a mapping makes the adapter inference choose
  // generic_json.
  bool is_set() const;

  bool operator==(const GenericImageMapping&) const = default;
};

struct ImageAdapterConfig {
  // openai_images, xai_images, glm_images, siliconflow_images,
  // gemini_images or generic_json. Absent or empty: inferred.
  std::optional<std::string> adapter_id;
  // Generation endpoint: an absolute URL or a path joined to the provider's
  // base URL. Absent: the adapter's default path.
  std::optional<std::string> endpoint;
  // Endpoint of edits and masked edits, in the same forms.
  std::optional<std::string> edit_endpoint;
  // Polled (GET) for a remote task, `{task_id}` replaced. Absent: a remote
  // task cannot be polled.
  std::optional<std::string> poll_endpoint;
  // Posted to cancel a remote task, `{task_id}` replaced. Absent: cancelling
  // sends nothing.
  std::optional<std::string> cancel_endpoint;
  ImageAuthMode auth_mode = ImageAuthMode::Bearer;
  // Header of ApiKeyHeader; absent: "x-api-key".
  std::optional<std::string> auth_header;
  // Members merged at the top level into every JSON request body, replacing
  // members of the same name. Always an object, members in stored order.
  base::json::JsonBox extra_body;
  GenericImageMapping mapping;
  // Seconds between two polls of a remote task.
  std::uint64_t poll_interval_secs = 3;
  // Longest run of a job in seconds (the drawing jobs clamp it).
  std::uint64_t timeout_secs = 3600;
  // When present, the model's operations are narrowed to those listed (in
  // the descriptor's order); the list never adds one.
  std::optional<std::vector<ImageOperation>> operation_overrides;
  GeminiApiMode gemini_api_mode = GeminiApiMode::Auto;
  // A complete descriptor used in place of the built-in profile.
  std::optional<ImageModelDescriptor> descriptor_override;
  // A built-in profile id to use whatever the model id (trimmed, exact; an
  // id that names no profile is ignored).
  std::optional<std::string> param_profile;

  // Every member at its default (extra_body the empty object).
  ImageAdapterConfig();

  bool operator==(const ImageAdapterConfig&) const = default;
};

// The prefix of every reading failure.
inline constexpr std::string_view kInvalidImageAdapterConfigPrefix =
    "Invalid image adapter configuration: ";

// Reads a configuration value by the rules above; the error is the reader's
// own text (without the prefix).
base::json::ReadResult<ImageAdapterConfig> read_image_adapter_config(const base::json::Json& value);

// The model's configuration: the defaults when it has no `image_config`,
// otherwise its value read by the rules above. Error: the prefixed text.
std::expected<ImageAdapterConfig, std::string> parse_image_adapter_config(const core::Model& model);

// Text in the JSON form (a snapshot, a user's entry) parsed strictly (a
// repeated key stays visible to the reader; malformed JSON or anything but
// white space after the object fails) and read. Error: the prefixed text.
std::expected<ImageAdapterConfig, std::string> parse_image_adapter_config_text(
    std::string_view text);

base::json::Json image_adapter_config_json(const ImageAdapterConfig& config);
// The compact text of image_adapter_config_json.
std::string image_adapter_config_text(const ImageAdapterConfig& config);

// The host of Google's Generative Language API (the public Gemini API).
inline constexpr std::string_view kGoogleGenerativeLanguageHost =
    "generativelanguage.googleapis.com";

// The one adjustment before use: a Gemini-family configuration (provider
// type gemini, or adapter id exactly gemini_images) whose provider host is
// not Google's own (the ASCII-lower-cased `api_host` does not contain
// kGoogleGenerativeLanguageHost) and whose mode is auto gets the mode
// generate_content. Nothing else changes; an explicit mode stays.
void normalize_image_adapter_config(ImageAdapterConfig& config, core::ProviderType provider_type,
                                    std::string_view api_host);

// Whether `path`, with white space trimmed at both ends and then every
// trailing "/" removed, is exactly (case-sensitively) one of
// "images/generations", "/images/generations", "/v1/images/generations",
// "images/edits", "/images/edits", "/v1/images/edits".
bool is_openai_images_path(std::string_view path);

}  // namespace tarsk::providers
