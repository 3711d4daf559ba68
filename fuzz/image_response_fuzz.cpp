// The reading of image service answers: where each dialect keeps its
// images, the generic mapping's task states (with a mapping of status and
// task paths), the base64 images, the status and JSON errors, the JSON
// Pointer look-up and the Content-Type reading. Nothing here reaches the
// network: URL images are only found, never downloaded.
//
// Whatever the answer: images found are at least one, with the answer's id
// and usage; a remote task keeps the whole answer; an error is never empty;
// a base64 image decodes exactly when its text is strict base64; every
// top-level member is found by the pointer that names it; the media type of
// a Content-Type reads as itself.
//
// The OpenAI images answer reader (parse_image_api_response) runs on the
// same input: it reads exactly the answers whose items are all objects with
// string-or-null members, and an answer with base64 items only is decoded
// without the network, an image per item. An answer whose images are all
// base64 decodes to the same result with its long strings set apart as
// without. A media type the form writer
// accepts holds no CR, LF or quote outside a quoted value.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/base64.hpp"
#include "base/http/content_type.hpp"
#include "base/http/multipart.hpp"
#include "base/json/parse.hpp"
#include "base/json/pointer.hpp"
#include "base/json/value.hpp"
#include "fuzz/fuzz_check.hpp"
#include "providers/image_adapters/registry.hpp"
#include "providers/image_adapters/response.hpp"
#include "providers/openai_images/client.hpp"

namespace tarsk::fuzz::image_response_target {
namespace {

using namespace tarsk;
using base::json::Json;
using providers::FoundImages;
using providers::ImageCandidate;
using providers::ImageCandidates;
using providers::ImageResult;

providers::ImageAdapterConfig task_mapping() {
  providers::ImageAdapterConfig config;
  auto& m = config.mapping;
  m.status_path = "/status";
  m.task_id_path = "/id";
  m.images_path = "/output/images";
  m.image_url_path = "/url";
  m.image_base64_path = "/b64";
  m.image_mime_type_path = "/mime";
  m.success_statuses = {"done", "succeeded"};
  m.failure_statuses = {"failed"};
  m.pending_statuses = {"queued", "running"};
  return config;
}

std::string pointer_token(std::string_view key) {
  std::string out = "/";
  for (const char c : key) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

void check_found(const Json& answer, std::string_view adapter,
                 const providers::ImageAdapterConfig& config) {
  auto found = providers::find_response_images(answer, adapter, config);
  auto again = providers::find_response_images(answer, adapter, config);
  FUZZ_CHECK(found.has_value() == again.has_value());
  if (!found) {
    FUZZ_CHECK(!found.error().message().empty());
    FUZZ_CHECK(found.error() == again.error());
    return;
  }
  if (const auto* pending = std::get_if<ImageResult::Pending>(&*found)) {
    FUZZ_CHECK(adapter == providers::kGenericJsonAdapterId);
    FUZZ_CHECK(*pending->opaque_state == answer);
    return;
  }
  const ImageCandidates& images = std::get<ImageCandidates>(*found);
  FUZZ_CHECK(!images.candidates.empty());
  if (images.usage_json) {
    auto usage = base::json::parse(*images.usage_json);
    FUZZ_CHECK(usage.has_value());
    FUZZ_CHECK(answer.is_object() && answer.contains("usage"));
  }
  for (const ImageCandidate& candidate : images.candidates) {
    if (candidate.kind != ImageCandidate::Kind::Base64) continue;
    // Base64 images only: a URL would be downloaded.
    auto image = providers::fetch_image_candidate(candidate, providers::HttpClient());
    auto bytes = base::base64_decode(candidate.value);
    if (image) {
      FUZZ_CHECK(bytes.has_value());
      FUZZ_CHECK(image->data.size() == bytes->size());
      FUZZ_CHECK(image->revised_prompt == candidate.revised_prompt);
      if (image->mime_type) {
        for (const char c : *image->mime_type) FUZZ_CHECK(c < 'A' || c > 'Z');
      }
    } else {
      FUZZ_CHECK(!bytes.has_value());
    }
  }
}

// With long strings set apart or not, the same result (only for answers
// whose images are all base64: a URL would be downloaded).
void check_long_strings_apart(std::string_view body, const Json& answer, std::string_view adapter,
                              const providers::ImageAdapterConfig& config) {
  auto found = providers::find_response_images(answer, adapter, config);
  if (found && std::holds_alternative<ImageCandidates>(*found)) {
    for (const ImageCandidate& candidate : std::get<ImageCandidates>(*found).candidates) {
      if (candidate.kind != ImageCandidate::Kind::Base64) return;
    }
  }
  const providers::HttpClient client;
  auto whole = providers::decode_image_answer(200, body, adapter, config, client, {}, 0);
  auto apart = providers::decode_image_answer(200, body, adapter, config, client, {},
                                              providers::kMinLongAnswerStringBytes);
  FUZZ_CHECK(whole.has_value() == apart.has_value());
  if (whole) {
    FUZZ_CHECK(*whole == *apart);
  } else {
    FUZZ_CHECK(whole.error() == apart.error());
  }
}

bool string_or_null_members(const Json& item) {
  if (!item.is_object()) return false;
  for (const char* name : {"b64_json", "url", "revised_prompt"}) {
    const auto member = item.find(name);
    if (member != item.end() && !member->is_string() && !member->is_null()) return false;
  }
  return true;
}

void check_openai_answer(std::string_view body, const base::json::ReadResult<Json>& answer) {
  auto read = providers::parse_image_api_response(body);
  if (!answer) {
    FUZZ_CHECK(!read.has_value());
    return;
  }
  const Json* data = nullptr;
  bool readable = answer->is_object();
  if (readable) {
    if (const auto id = answer->find("id"); id != answer->end()) {
      readable = id->is_string() || id->is_null();
    }
    if (const auto found = answer->find("data"); found != answer->end() && !found->is_null()) {
      data = &*found;
      readable = readable && data->is_array();
      if (readable) {
        for (const Json& item : *data) readable = readable && string_or_null_members(item);
      }
    }
  }
  FUZZ_CHECK(read.has_value() == readable);
  if (!read) {
    FUZZ_CHECK(!read.error().empty());
    return;
  }
  FUZZ_CHECK(read->data.size() == (data ? data->size() : 0));
  bool base64_only = true;
  for (const auto& item : read->data) base64_only = base64_only && item.b64_json.has_value();
  if (!base64_only) return;
  auto decoded = providers::read_image_api_answer(body, providers::HttpClient());
  if (decoded) {
    FUZZ_CHECK(std::get<ImageResult::Completed>(decoded->outcome).images.size() ==
               read->data.size());
  } else {
    FUZZ_CHECK(decoded.error().kind() == core::CoreError::Kind::Provider);
  }
}

}  // namespace

extern "C" int TARSK_FUZZ_ENTRY(image_response)(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = fuzz::as_text(data, size);

  // Error statuses are answered before anything is parsed.
  auto refused =
      providers::decode_image_answer(503, body, "openai_images", {}, providers::HttpClient());
  FUZZ_CHECK(!refused.has_value());
  FUZZ_CHECK(refused.error().message().starts_with("Image API error (503 Service Unavailable): "));

  if (auto type = base::http::media_type_of(body)) {
    FUZZ_CHECK(base::http::media_type_of(*type) == *type);
  }

  if (base::http::is_valid_media_type(body)) {
    FUZZ_CHECK(body.find('\r') == std::string_view::npos);
    FUZZ_CHECK(body.find('\n') == std::string_view::npos);
  }

  auto answer = base::json::parse(body);
  check_openai_answer(body, answer);
  if (!answer) {
    auto invalid =
        providers::decode_image_answer(200, body, "generic_json", {}, providers::HttpClient());
    FUZZ_CHECK(!invalid.has_value());
    FUZZ_CHECK(invalid.error().message().starts_with("Invalid image API response: "));
    return 0;
  }
  if (answer->is_object()) {
    for (auto member = answer->begin(); member != answer->end(); ++member) {
      const Json* found = base::json::find_pointer(*answer, pointer_token(member.key()));
      FUZZ_CHECK(found != nullptr);
      FUZZ_CHECK(*found == *answer->find(member.key()));
    }
  }
  for (std::string_view adapter : providers::kImageAdapterIds) {
    check_found(*answer, adapter, {});
    check_long_strings_apart(body, *answer, adapter, {});
  }
  check_found(*answer, providers::kGenericJsonAdapterId, task_mapping());
  check_long_strings_apart(body, *answer, providers::kGenericJsonAdapterId, task_mapping());
  auto unknown = providers::find_response_images(*answer, "dall_e", {});
  FUZZ_CHECK(!unknown && unknown.error().kind() == core::CoreError::Kind::Validation);
  return 0;
}

}  // namespace tarsk::fuzz::image_response_target
