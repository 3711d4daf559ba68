#pragma once

// Every answer of an image service, to a submission or to a poll of a remote
// task, goes through one decoder. It checks the status, parses the JSON,
// finds the images in the shape the adapter id prescribes, downloads those
// given as URLs, decodes those given as base64 and reconciles their MIME
// types:
//
//   auto response = client.send(std::move(request), ctx.stop);
//   if (!response) return …;                              // the caller's transport text
//   auto result = decode_image_response(*response, adapter.adapter_id(), config, client,
//                                       ctx.stop);        // Completed, or Pending
//   return redacted_error_text(std::move(result), ctx.api_key);
//
// Where the images are, per adapter id (JSON Pointers, RFC 6901; the item
// pointers apply to each element of the images array; base64 is tried
// before the URL):
//
//   adapter              images array   base64       URL     MIME
//   openai_images        /data          /b64_json    /url    -
//   glm_images           /data          /b64_json    /url    -
//   xai_images           /data          /b64_json    /url    /mime_type
//   siliconflow_images   /images        /b64_json    /url    -
//   generic_json         the mapping's paths, else the openai_images ones
//   gemini_images        collect_gemini_images
//
// The decoder does not redact: every error may quote the service's body,
// and the callers replace the API key before they return it.

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "providers/http_client.hpp"
#include "providers/image_adapters/config.hpp"
#include "providers/image_adapters/records.hpp"

namespace tarsk::providers {

// An image downloaded from a URL may have at most this many bytes.
inline constexpr std::size_t kMaxDownloadedImageBytes = 52'428'800;
// A whole answer may have at most this many bytes: room for ten large images
// in base64.
inline constexpr std::size_t kMaxImageResponseBytes = std::size_t{512} << 20;
// Redirects a download follows (to http and https only).
inline constexpr std::size_t kImageDownloadMaxRedirects = 10;
// A download's whole time, from its request to its body's last byte: beside
// the rate floor (which a service sending a few KiB a second passes), it
// ends one that crawls. TARSK_IMAGE_DOWNLOAD_LIMIT_MS (a positive number of
// milliseconds) shortens it, for tests; `image_download_time_limit` is what
// is in force.
inline constexpr std::chrono::milliseconds kImageDownloadTimeLimit{300'000};
std::chrono::milliseconds image_download_time_limit();
// `client` with that whole-time limit (or its own, when shorter), for a
// download of a generated image.
HttpClient image_download_client(const HttpClient& client);
// "it did not arrive within {s} s" when `error` is the end of a download by
// `bounded`'s whole-time limit (not its stall limit nor a rate floor).
std::optional<std::string> past_image_download_limit(const base::http::HttpError& error,
                                                     const HttpClient& bounded);

// One image entry of an answer, before it is downloaded or decoded.
struct ImageCandidate {
  enum class Kind { Base64, Url };
  Kind kind = Kind::Base64;
  // The base64 text, or the URL.
  std::string value;
  // The MIME type the answer states for this image, as written.
  std::optional<std::string> mime_type;
  // The item's "revised_prompt" string (pointer-based dialects only).
  std::optional<std::string> revised_prompt;

  bool operator==(const ImageCandidate&) const = default;
};

// The images an answer holds, in order, with the answer's top-level "id"
// (when it is a string) and "usage" (any value present, as compact JSON).
struct ImageCandidates {
  std::vector<ImageCandidate> candidates;  // at least one
  std::optional<std::string> response_id;
  std::optional<std::string> usage_json;

  bool operator==(const ImageCandidates&) const = default;
};

// The candidates of a pointer-based dialect. The value at `images_pointer`
// (from the top) must be an array, otherwise there are none. For each
// element: the value at `base64_pointer`, when it is a string or a number
// (a number as its decimal text), makes a base64 candidate; otherwise the
// value at `url_pointer`, on the same terms, a URL candidate; otherwise the
// element is skipped. The MIME type is the value at `mime_pointer` (string
// or number) when one is given; the revised prompt the element's
// "revised_prompt" member when the element is an object and that member a
// string.
std::vector<ImageCandidate> collect_pointer_images(const nlohmann::ordered_json& response,
                                                   std::string_view images_pointer,
                                                   std::string_view url_pointer,
                                                   std::string_view base64_pointer,
                                                   std::optional<std::string_view> mime_pointer);

// The candidates of the three Gemini answer forms, whatever the configured
// API mode, joined in this order (an answer that is not an object has none):
//   1. generateContent: each part of "/candidates/*/content/parts" whose
//      "/inlineData/data" (when that finds nothing, "/inline_data/data") is
//      a string; MIME "/inlineData/mimeType" (else "/inline_data/mime_type")
//      when a string;
//   2. Interactions steps: the elements of "content" of every "steps"
//      object whose "type" is "model_output" that are objects of "type"
//      "image";
//   3. Interactions outputs: every "outputs" object of "type" "image";
//      an image of 2 and 3 is base64 when its "data" is a string, else a URL
//      when its "uri" is a string, else skipped; MIME its "mime_type" string;
//   4. Imagen predict: every "predictions" object whose
//      "bytesBase64Encoded" (when that member is missing,
//      "bytes_base64_encoded") is a string; MIME "mimeType" (when missing,
//      "mime_type") when a string.
std::vector<ImageCandidate> collect_gemini_images(const nlohmann::ordered_json& response);

// The candidates with the answer's id and usage; "Image response contained
// no images" (Provider) when there are none.
core::Result<ImageCandidates> finish_image_result(std::vector<ImageCandidate> candidates,
                                                  const nlohmann::ordered_json& response);

// What a parsed answer holds: images to fetch, or (generic_json only) a
// remote task still running.
using FoundImages = std::variant<ImageCandidates, ImageResult::Pending>;

// Finds the images of a parsed answer by adapter id (the table above); an
// unknown id is the Validation error "Unknown image adapter: {id}".
//
// generic_json reads the mapping's status (at `status_path`, from the top)
// and task id (at `task_id_path`), each a string or a number, and compares
// statuses exactly:
//   1. a status in `failure_statuses`: "Image task failed with status
//      {status}", whatever else the answer holds;
//   2. finished (no status, or one in a non-empty `success_statuses`) with
//      at least one image: the images;
//   3. otherwise no task id: "Image response contained no images or task
//      identifier" without a status, "Unknown image task status: {status}"
//      with one;
//   4. a status that a non-empty `pending_statuses` does not hold: "Unknown
//      image task status: {status}";
//   5. otherwise Pending with the task id, the status and the whole answer.
core::Result<FoundImages> find_response_images(const nlohmann::ordered_json& response,
                                               std::string_view adapter_id,
                                               const ImageAdapterConfig& config);

// The bytes of one candidate.
//   base64: strict padded standard base64 ("Invalid image base64: {error}");
//   URL: a GET through `client` (its proxy and limits), with no API key and
//     no custom headers, following up to kImageDownloadMaxRedirects
//     redirects. A transport failure or a status from 400 to 599 gives
//     "Failed to download generated image: {error}". The Content-Type
//     (base::http::media_type_of; empty or application/octet-stream count
//     as none, "image/jpg" is read as "image/jpeg") must be an image type:
//     "Generated image URL returned non-image Content-Type {type}". The body
//     stops before it would pass kMaxDownloadedImageBytes ("Downloaded image
//     is too large"); a failed read gives "Failed to read generated image:
//     {error}". A download still running when image_download_time_limit()
//     has passed gives "Failed to download generated image: it did not
//     arrive within {s} s".
// The MIME type: the stated one (trimmed, lower-cased, "image/jpg" read as
// "image/jpeg") when there is one, else the downloaded Content-Type, else
// none; both present and different: "Image response MIME type {stated} does
// not match downloaded Content-Type {content_type}".
core::Result<GeneratedImage> fetch_image_candidate(const ImageCandidate& candidate,
                                                   const HttpClient& client,
                                                   std::stop_token stop = {});

// String values of an answer at least this long (base64 images) are read
// where they lie instead of being parsed.
inline constexpr std::size_t kLongAnswerStringBytes = 4096;
inline constexpr std::size_t kMinLongAnswerStringBytes = 64;

// A whole answer already read: the status check ("Image API error
// ({status} {reason}): {body}", the body as UTF-8 with bad bytes replaced),
// the JSON ("Invalid image API response: {error}"), find_response_images,
// then every candidate fetched in order (the first failure ends it).
// String values of at least `long_string_bytes` bytes (64 at the least: no
// text the answer's strings are compared with is that long) of plain ASCII
// are set apart before the JSON is parsed, and base64 images decoded from
// the body itself; whatever the length, the result is the same (0 sets none
// apart).
core::Result<ImageResult> decode_image_answer(
    int status, std::string_view body, std::string_view adapter_id,
    const ImageAdapterConfig& config, const HttpClient& client, std::stop_token stop = {},
    std::size_t long_string_bytes = kLongAnswerStringBytes);

// Reads the whole body (at most kMaxImageResponseBytes: "Failed to read
// image response: {error}"), then decode_image_answer. All errors are
// Provider errors but the unknown adapter id.
core::Result<ImageResult> decode_image_response(ProviderResponse& response,
                                                std::string_view adapter_id,
                                                const ImageAdapterConfig& config,
                                                const HttpClient& client,
                                                std::stop_token stop = {});

}  // namespace tarsk::providers
