/*
 * Turns an image request into the JSON body that a vendor's adapter sends. The dispatcher at the
 * end picks a builder by adapter id and then merges the configuration's extra members over what it
 * returned. The vendor builders append members one after another, and Json keeps insertion order,
 * so the order of the statements is the order in the body. The generic road works in two steps
 * instead: it gathers the request's values in one source object, then copies those the field map
 * names to dotted paths. Errors come from that road and from an unknown adapter id.
 */
#include "providers/image_adapters/request_body.hpp"

#include <nlohmann/json.hpp>

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/base64.hpp"
#include "providers/image_adapters/profiles.hpp"
#include "providers/image_adapters/registry.hpp"

namespace tarsk::providers {

namespace {

using base::json::Json;

// Adds the text unless it is empty or exactly "auto".
void put_text_unless_default(Json& body, std::string_view name, const std::string& text) {
  if (text.empty() || text == "auto") return;
  body[std::string(name)] = text;
}

// Adds the request parameter `from` under `to` when the request has it.
void put_parameter(Json& body, const ImageRequest& request, std::string_view from,
                   std::string_view to) {
  // request.parameters must point at a value, but that value need not be an object: anything else
  // simply adds nothing. A member that is present is copied with its type, a JSON null included.
  const Json& parameters = *request.parameters;
  if (!parameters.is_object()) return;
  const auto found = parameters.find(from);
  if (found != parameters.end()) body[std::string(to)] = *found;
}

void put_parameter(Json& body, const ImageRequest& request, std::string_view name) {
  put_parameter(body, request, name, name);
}

Json model_and_prompt(const ImageRequest& request) {
  Json body = Json::object();
  body["model"] = request.model;
  body["prompt"] = request.prompt;
  return body;
}

Json xai_image_object(const ReferenceImage& image) {
  Json object = Json::object();
  object["type"] = "image_url";
  object["url"] = image_data_url(image);
  return object;
}

Json xai_body(const ImageRequest& request) {
  Json body = model_and_prompt(request);
  body["n"] = request.n;
  body["response_format"] = "b64_json";
  put_parameter(body, request, "aspect_ratio");
  put_parameter(body, request, "resolution");
  // One image goes as an object under "image", several go as an array under "images", and with
  // none neither member appears.
  if (request.images.size() == 1) {
    body["image"] = xai_image_object(request.images[0]);
  } else if (request.images.size() > 1) {
    Json images = Json::array();
    for (const ReferenceImage& image : request.images) images.push_back(xai_image_object(image));
    body["images"] = std::move(images);
  }
  return body;
}

Json glm_body(const ImageRequest& request) {
  Json body = model_and_prompt(request);
  put_text_unless_default(body, "size", request.size);
  put_text_unless_default(body, "quality", request.quality);
  return body;
}

Json siliconflow_body(const ImageRequest& request, ImageProfileId profile) {
  Json body = model_and_prompt(request);
  switch (profile) {
    case ImageProfileId::SiliconflowKolors:
      put_text_unless_default(body, "image_size", request.size);
      // Of the three profiles here, this one alone sends the image count.
      body["batch_size"] = request.n;
      put_parameter(body, request, "seed");
      put_parameter(body, request, "num_inference_steps");
      put_parameter(body, request, "guidance_scale");
      break;
    case ImageProfileId::SiliconflowQwen:
      put_text_unless_default(body, "image_size", request.size);
      put_parameter(body, request, "seed");
      put_parameter(body, request, "num_inference_steps");
      break;
    case ImageProfileId::SiliconflowQwenEdit: {
      put_parameter(body, request, "seed");
      put_parameter(body, request, "num_inference_steps");
      constexpr const char* kFields[] = {"image", "image2", "image3"};
      // The bound of 3 is the size of kFields, so the two have to change together. Five reference
      // images fill "image", "image2" and "image3"; the fourth and fifth are left out without an
      // error.
      for (std::size_t i = 0; i < request.images.size() && i < 3; ++i) {
        body[kFields[i]] = image_data_url(request.images[i]);
      }
      break;
    }
    default:
      break;
  }
  return body;
}

Json gemini_inline_part(const ReferenceImage& image) {
  Json inline_data = Json::object();
  inline_data["mimeType"] = image.mime_type;
  inline_data["data"] = base::base64_encode(image.data);
  Json part = Json::object();
  part["inlineData"] = std::move(inline_data);
  return part;
}

// The prompt is the first part and the images follow in request order. Neither the model nor n
// goes into this body, and the parameters, snake case in the request, take camel case names.
Json gemini_generate_content_body(const ImageRequest& request) {
  Json parts = Json::array();
  Json text = Json::object();
  text["text"] = request.prompt;
  parts.push_back(std::move(text));
  for (const ReferenceImage& image : request.images) parts.push_back(gemini_inline_part(image));
  Json content = Json::object();
  content["parts"] = std::move(parts);

  Json image_format = Json::object();
  image_format["mimeType"] = output_format_mime_type(request.output_format);
  put_parameter(image_format, request, "aspect_ratio", "aspectRatio");
  put_parameter(image_format, request, "image_size", "imageSize");
  Json response_format = Json::object();
  response_format["image"] = std::move(image_format);
  Json generation = Json::object();
  generation["responseModalities"] = Json::array({"TEXT", "IMAGE"});
  generation["responseFormat"] = std::move(response_format);

  Json body = Json::object();
  // Json::array keeps the one-element list a list: bare braces round a single value may be read as
  // that value itself, depending on the compiler.
  body["contents"] = Json::array({std::move(content)});
  body["generationConfig"] = std::move(generation);
  return body;
}

// Unlike the other two Gemini bodies, this one names the model. The prompt and the images lie flat
// in "input", each marked with its type, and the parameters keep their snake case names.
Json gemini_interactions_body(const ImageRequest& request) {
  Json input = Json::array();
  Json text = Json::object();
  text["type"] = "text";
  text["text"] = request.prompt;
  input.push_back(std::move(text));
  for (const ReferenceImage& image : request.images) {
    Json item = Json::object();
    item["type"] = "image";
    item["mime_type"] = image.mime_type;
    item["data"] = base::base64_encode(image.data);
    input.push_back(std::move(item));
  }
  Json response_format = Json::object();
  response_format["type"] = "image";
  response_format["mime_type"] = output_format_mime_type(request.output_format);
  put_parameter(response_format, request, "aspect_ratio");
  put_parameter(response_format, request, "image_size");

  Json body = Json::object();
  body["model"] = request.model;
  body["input"] = std::move(input);
  body["store"] = false;
  body["response_format"] = std::move(response_format);
  return body;
}

// Reads the prompt, the count and three parameters; reference images and the mask do not reach the
// body in this mode.
Json gemini_predict_body(const ImageRequest& request) {
  Json instance = Json::object();
  instance["prompt"] = request.prompt;
  Json parameters = Json::object();
  parameters["sampleCount"] = request.n;
  put_parameter(parameters, request, "aspect_ratio", "aspectRatio");
  put_parameter(parameters, request, "image_size", "imageSize");
  put_parameter(parameters, request, "person_generation", "personGeneration");
  Json body = Json::object();
  body["instances"] = Json::array({std::move(instance)});
  body["parameters"] = std::move(parameters);
  return body;
}

Json gemini_body(const ImageRequest& request, const ImageAdapterConfig& config) {
  switch (resolve_gemini_api_mode(request.model, config)) {
    case GeminiApiMode::Interactions:
      return gemini_interactions_body(request);
    case GeminiApiMode::Predict:
      return gemini_predict_body(request);
    case GeminiApiMode::GenerateContent:
    case GeminiApiMode::Auto:
      break;
  }
  return gemini_generate_content_body(request);
}

// The members the field map of generic_json reads from.
Json generic_source_object(const ImageRequest& request) {
  // Empty texts are put in as well, so a field mapped from an empty size is sent as "". Images and
  // mask are added just when the request has them, and it is their absence that makes generic_body
  // skip a mapping.
  Json source = Json::object();
  source["model"] = request.model;
  source["prompt"] = request.prompt;
  source["n"] = request.n;
  source["size"] = request.size;
  source["quality"] = request.quality;
  source["output_format"] = request.output_format;
  if (!request.images.empty()) {
    Json images = Json::array();
    for (const ReferenceImage& image : request.images) images.push_back(image_data_url(image));
    source["images"] = std::move(images);
  }
  if (request.mask) source["mask"] = image_data_url(*request.mask);
  const Json& parameters = *request.parameters;
  if (parameters.is_object()) {
    // Parameters come last and overwrite: a parameter "model" with the value "other" replaces
    // request.model. With internal names left out here, even a field map that asks for one finds
    // nothing.
    for (const auto& [key, value] : parameters.items()) {
      if (std::string_view(key).starts_with("_tarsk_")) continue;
      source[key] = value;
    }
  }
  return source;
}

core::CoreError mapping_target_error() {
  return core::CoreError::validation("Image mapping target is not an object");
}

// Places `value` at the dotted `path` below `body`.
core::Result<void> place_at_path(Json& body, const std::string& path, const Json& value) {
  // "input.text" splits into "input" and "text". Stray dots leave empty pieces, which the next
  // loop rejects before body is touched: ".a" gives "" and "a", and an empty path gives one empty
  // piece.
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = path.find('.', start);
    pieces.push_back(
        path.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  for (const std::string& piece : pieces) {
    if (piece.empty()) {
      return std::unexpected(core::CoreError::validation(
          fmt::format("Invalid generic image field mapping: {}", path)));
    }
  }
  // Walks down all pieces but the last, creating an object where a member is missing and reusing
  // one already there. If "input" already holds the text "cat", the path "input.size" fails, since
  // a text cannot take members.
  Json* current = &body;
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    if (!current->is_object()) return std::unexpected(mapping_target_error());
    auto found = current->find(pieces[i]);
    if (found == current->end()) {
      (*current)[pieces[i]] = Json::object();
      // Looked up again because the insertion may move the ordered object's storage and leave the
      // old iterator invalid. The node `current` points at lies in its parent, which did not
      // change.
      found = current->find(pieces[i]);
    }
    current = &*found;
  }
  // The loop checks a node before stepping out of it, not the one it ends on, so the last parent
  // needs its own check.
  if (!current->is_object()) return std::unexpected(mapping_target_error());
  (*current)[pieces.back()] = value;
  return {};
}

core::Result<Json> generic_body(const ImageRequest& request, const ImageAdapterConfig& config) {
  const Json source = generic_source_object(request);
  // std::map holds its keys in ascending byte order already.
  std::map<std::string, std::string> fields = config.mapping.request_fields;
  if (fields.empty()) fields = {{"model", "model"}, {"prompt", "prompt"}};
  Json body = Json::object();
  // Fields are taken by source name, not by path, and this sets the order in the body: n, prompt
  // and size mapped to parameters.count, input.text and parameters.size put "parameters" before
  // "input". When two names share a path, the later name wins.
  for (const auto& [name, path] : fields) {
    const auto found = source.find(name);
    // The mapping is passed over before its path is parsed, so a malformed path is reported only
    // for a request that has the value.
    if (found == source.end()) continue;
    if (auto placed = place_at_path(body, path, *found); !placed) {
      return std::unexpected(std::move(placed).error());
    }
  }
  return body;
}

}  // namespace

std::string_view output_format_mime_type(std::string_view output_format) {
  if (output_format == "jpeg") return "image/jpeg";
  if (output_format == "webp") return "image/webp";
  return "image/png";
}

std::string image_data_url(const ReferenceImage& image) {
  return "data:" + image.mime_type + ";base64," + base::base64_encode(image.data);
}

core::Result<Json> build_image_request_body(std::string_view adapter_id,
                                            const ImageRequest& request,
                                            const ImageAdapterConfig& config) {
  const ImageProfileId profile =
      lookup_image_model_profile(adapter_id, request.model, config).profile_id;
  Json body;
  if (adapter_id == kXaiImagesAdapterId) {
    body = xai_body(request);
  } else if (adapter_id == kGlmImagesAdapterId) {
    body = glm_body(request);
  } else if (adapter_id == kSiliconFlowImagesAdapterId) {
    body = siliconflow_body(request, profile);
  } else if (adapter_id == kGeminiImagesAdapterId) {
    body = gemini_body(request, config);
  } else if (adapter_id == kGenericJsonAdapterId) {
    auto generic = generic_body(request, config);
    if (!generic) return generic;
    body = std::move(*generic);
  } else if (adapter_id == kOpenAiImagesAdapterId) {
    // Its requests are built by the OpenAI images client; nothing of its own.
    body = Json::object();
  } else {
    return std::unexpected(
        core::CoreError::validation(fmt::format("Unknown image adapter: {}", adapter_id)));
  }
  const Json& extra = *config.extra_body;
  if (extra.is_object()) {
    for (const auto& [key, value] : extra.items()) {
      // Internal names never leave, whoever wrote them.
      if (std::string_view(key).starts_with("_tarsk_")) continue;
      // A known name keeps its place and takes the new value; a new name is appended. The merge is
      // not deep: {"generationConfig":{"x":1}} replaces the whole generationConfig a Gemini
      // builder made.
      body[key] = value;
    }
  }
  return body;
}

}  // namespace tarsk::providers
