/*
 * Submits an image request after validation, over one of two roads that both redact the API key
 * from the errors of the exchange. send_image_request picks the road: openai_images hands the
 * request to the OpenAI client as a generation or edit record, while other adapters go through one
 * JSON POST put together from an endpoint, a body, authentication and custom headers. On the
 * OpenAI road the request is moved out field by field, so whatever depends on its model is worked
 * out before the first move. No state is kept between calls.
 */
#include "providers/image_adapters/transport.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/json/value.hpp"
#include "providers/http_client.hpp"
#include "providers/image_adapters/http.hpp"
#include "providers/image_adapters/profiles.hpp"
#include "providers/image_adapters/registry.hpp"
#include "providers/image_adapters/request_body.hpp"
#include "providers/image_adapters/response.hpp"
#include "providers/image_adapters/validation.hpp"
#include "providers/openai_compat/shared_records.hpp"
#include "providers/openai_images/client.hpp"

namespace tarsk::providers {

namespace {

using base::json::Json;

enum class OpenAiImageFamily { GptImage, Dalle2, Dalle3, Other };

// Any profile beyond the four OpenAI ones becomes Other, so a new profile added without a case
// here keeps its output format, background and compression, and its edits follow the request's
// internal parameters.
OpenAiImageFamily openai_image_family(ImageProfileId profile) {
  switch (profile) {
    case ImageProfileId::OpenAiGptImage2:
    case ImageProfileId::OpenAiGptImageLegacy:
      return OpenAiImageFamily::GptImage;
    case ImageProfileId::OpenAiDalle2:
      return OpenAiImageFamily::Dalle2;
    case ImageProfileId::OpenAiDalle3:
      return OpenAiImageFamily::Dalle3;
    default:
      return OpenAiImageFamily::Other;
  }
}

// The search resumes after each placeholder of the template and never looks at the inserted text,
// so a model id that itself contains "{model}" cannot loop. "/abs/{model}/x/{model}" with "a/b"
// gives "/abs/a/b/x/a/b": the id is not URL-escaped.
std::string replace_model(std::string_view text, std::string_view model) {
  constexpr std::string_view kPlaceholder = "{model}";
  std::string out;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(kPlaceholder, start);
    if (at == std::string_view::npos) break;
    out.append(text.substr(start, at - start));
    out.append(model);
    start = at + kPlaceholder.size();
  }
  out.append(text.substr(start));
  return out;
}

// The internal parameter `name` when it is a JSON string.
std::optional<std::string> internal_text(const ImageRequest& request, std::string_view name) {
  const Json& parameters = *request.parameters;
  if (!parameters.is_object()) return std::nullopt;
  const auto found = parameters.find(name);
  if (found == parameters.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// Empties the request: its strings, images and mask are moved into the returned record, so the
// caller must not read them afterwards. The internal parameters are only read and stay in place.
OpenAIImageEditRequest openai_edit_request(ImageRequest& request, OpenAiImageFamily family) {
  OpenAIImageEditRequest edit;
  switch (family) {
    case OpenAiImageFamily::GptImage:
      edit.json_mode = false;
      edit.reference_field_name = "image[]";
      break;
    case OpenAiImageFamily::Dalle2:
      edit.json_mode = false;
      edit.reference_field_name = "image";
      break;
    case OpenAiImageFamily::Dalle3:
    case OpenAiImageFamily::Other:
      // An absent or non-string mode compares unequal to "multipart", so JSON is the default, and
      // the match is exact: "MULTIPART" also gives JSON.
      edit.json_mode = internal_text(request, "_tarsk_reference_mode") !=
                       std::optional<std::string>("multipart");
      edit.reference_field_name =
          internal_text(request, "_tarsk_reference_param").value_or("images");
      break;
  }
  edit.string_format =
      internal_text(request, "_tarsk_reference_format") == std::optional<std::string>("string");
  edit.model = std::move(request.model);
  edit.prompt = std::move(request.prompt);
  edit.size = std::move(request.size);
  edit.quality = std::move(request.quality);
  edit.output_format = std::move(request.output_format);
  edit.images = std::move(request.images);
  edit.background = std::move(request.background);
  edit.mask = std::move(request.mask);
  edit.output_compression = request.output_compression;
  edit.n = request.n;
  return edit;
}

core::Result<ImageResult> send_openai_images(const ProviderRequestContext& ctx,
                                             ImageRequest request,
                                             const ImageAdapterConfig& config) {
  // Looked up before anything is moved, since both branches below move request.model away.
  const OpenAiImageFamily family = openai_image_family(
      lookup_image_model_profile(kOpenAiImagesAdapterId, request.model, config).profile_id);
  // Validation has already seen these three fields, so a bad value can still be refused even
  // though it would be dropped here.
  if (family == OpenAiImageFamily::Dalle2 || family == OpenAiImageFamily::Dalle3) {
    request.output_format.clear();
    request.background.reset();
    request.output_compression.reset();
  }
  const OpenAIImagesClient client;
  core::Result<ImageResult> result;
  if (request.operation == ImageOperation::Generate) {
    OpenAIImageGeneration generation;
    generation.model = std::move(request.model);
    generation.prompt = std::move(request.prompt);
    generation.n = request.n;
    generation.size = std::move(request.size);
    generation.quality = std::move(request.quality);
    generation.output_format = std::move(request.output_format);
    generation.background = std::move(request.background);
    generation.output_compression = request.output_compression;
    result = client.generate(generation, ctx, config.endpoint);
  } else {
    result = client.edit(openai_edit_request(request, family), ctx, config.edit_endpoint);
  }
  return redacted_error_text(std::move(result), ctx.api_key);
}

// Each step that can fail before the send returns early, so an unusable proxy setting or field
// mapping costs no submission.
core::Result<ImageResult> send_generic_json(std::string_view adapter_id,
                                            const ProviderRequestContext& ctx,
                                            const ImageRequest& request,
                                            const ImageAdapterConfig& config) {
  // The provider's proxy (the application's, when it has none of its own)
  // applies here as on every other road.
  auto client = http_client_for_provider(HttpClient(), ctx);
  if (!client) return std::unexpected(std::move(client).error());
  const std::string url =
      resolve_image_endpoint_url(ctx, generic_image_endpoint(adapter_id, request, config));
  auto body = build_image_request_body(adapter_id, request, config);
  if (!body) return std::unexpected(std::move(body).error());
  base::http::HttpRequest http = new_request("POST", url);
  http.headers.push_back({"Content-Type", "application/json"});
  http.body = base::json::compact(*body);
  // Takes the whole request rather than its headers, because the Query auth mode puts the key in
  // the URL.
  apply_image_auth(http, adapter_id, ctx, config);
  apply_custom_headers(http, ctx.custom_headers);
  auto response = client->send(std::move(http), ctx.stop);
  // The transport's text may quote the key, which sits in the URL under Query auth, so the message
  // is redacted after it has been formatted.
  if (!response) {
    return std::unexpected(core::CoreError::provider(redact_api_key(
        fmt::format("Image submission failed: {}", describe_http_error(response.error())),
        ctx.api_key)));
  }
  // An HTTP error status arrives here as a normal response and becomes an error in
  // decode_image_response, whose text may echo the key the service was sent.
  return redacted_error_text(
      decode_image_response(*response, adapter_id, config, *client, ctx.stop), ctx.api_key);
}

}  // namespace

std::string generic_image_endpoint(std::string_view adapter_id, const ImageRequest& request,
                                   const ImageAdapterConfig& config) {
  const bool generate = request.operation == ImageOperation::Generate;
  std::optional<std::string> configured = generate ? config.endpoint : config.edit_endpoint;
  // generic_json alone reuses the generation endpoint for edits; an xai_images edit with just
  // `endpoint` set goes on to the default /images/edits.
  if (!configured && !generate && adapter_id == kGenericJsonAdapterId) configured = config.endpoint;
  if (configured) return replace_model(*configured, request.model);
  if (adapter_id == kGeminiImagesAdapterId) {
    switch (resolve_gemini_api_mode(request.model, config)) {
      case GeminiApiMode::Interactions:
        return "/interactions";
      case GeminiApiMode::Predict:
        return "/models/" + request.model + ":predict";
      case GeminiApiMode::GenerateContent:
      case GeminiApiMode::Auto:
        return "/models/" + request.model + ":generateContent";
    }
  }
  // Adapters not named here send their edits to the generations path too, as glm_images and
  // siliconflow_images do.
  if (!generate && (adapter_id == kXaiImagesAdapterId || adapter_id == kGenericJsonAdapterId)) {
    return "/images/edits";
  }
  return "/images/generations";
}

core::Result<ImageResult> send_image_request(std::string_view adapter_id,
                                             const ProviderRequestContext& ctx,
                                             ImageRequest request,
                                             const ImageAdapterConfig& config) {
  // The count passed is that of the reference images alone; the mask is not part of it.
  if (auto valid = validate_image_request(adapter_id, request, request.images.size(), config);
      !valid) {
    return std::unexpected(std::move(valid).error());
  }
  if (adapter_id == kOpenAiImagesAdapterId) {
    return send_openai_images(ctx, std::move(request), config);
  }
  return send_generic_json(adapter_id, ctx, request, config);
}

core::Result<ImageResult> ImageAdapter::generate(const ProviderRequestContext& ctx,
                                                 ImageRequest request,
                                                 const ImageAdapterConfig& config) const {
  return send_image_request(id_, ctx, std::move(request), config);
}

}  // namespace tarsk::providers
