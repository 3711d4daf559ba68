#pragma once

// The client of the OpenAI images API (the generations and edits endpoints,
// and services that imitate them), used by the openai_images adapter's
// submissions once the request has been validated and fitted to the model's
// family (image_adapters/transport.cpp):
//
//   OpenAIImagesClient client;
//   auto result = client.generate(generation, ctx, config.endpoint);
//   auto edited = client.edit(edit_request, ctx, config.edit_endpoint);
//
// It authenticates with "Authorization: Bearer {key}" (never logged), sends
// a JSON generation body, an edit as a multipart form or as a JSON body with
// base64 data URLs, reads the JSON answer, decodes base64 images and
// downloads images given as URLs (no key or custom headers on downloads,
// each checked as a PNG, JPEG, WebP or BMP image). Every answer that
// succeeds is Completed; nothing here returns a remote task. Errors are
// Provider errors that may quote the service's body: callers redact the key.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/multipart.hpp"
#include "core/error.hpp"
#include "providers/adapter.hpp"
#include "providers/http_client.hpp"
#include "providers/image_adapters/records.hpp"

namespace tarsk::providers {

// The fields of a generation request.
struct OpenAIImageGeneration {
  std::string model;
  std::string prompt;
  std::uint8_t n = 1;
  std::string size;
  std::string quality;
  std::string output_format;
  std::optional<std::string> background;
  std::optional<std::uint8_t> output_compression;
};

// An edit, with how its reference images travel.
struct OpenAIImageEditRequest {
  std::string model;
  std::string prompt;
  std::string size;
  std::string quality;
  std::string output_format;
  // Trimmed before use; blank: "images" (JSON) or "image[]" (form).
  std::string reference_field_name;
  std::vector<ReferenceImage> images;
  std::optional<std::string> background;
  std::optional<ReferenceImage> mask;
  std::optional<std::uint8_t> output_compression;
  // A JSON body with data URLs instead of a multipart form.
  bool json_mode = false;
  // In a JSON body, each image as the bare data URL rather than
  // {"image_url": data URL}.
  bool string_format = false;
  std::uint8_t n = 1;
};

class OpenAIImagesClient {
 public:
  // Direct connections; the context's proxy is applied per request.
  OpenAIImagesClient() = default;
  // A chosen default client (tests shorten its limits).
  explicit OpenAIImagesClient(HttpClient default_client)
      : default_client_(std::move(default_client)) {}

  // POST {base}/images/generations (or `endpoint`), the JSON generation
  // body: `model`, `prompt`, then `n` unless 1, `size` and `quality` unless
  // empty or exactly "auto", `output_format` unless empty, `background` and
  // `output_compression` when present. A transport failure: "Image
  // generation failed: {error}".
  core::Result<ImageResult> generate(const OpenAIImageGeneration& request,
                                     const ProviderRequestContext& ctx,
                                     const std::optional<std::string>& endpoint) const;

  // POST {base}/images/edits (or `edit_endpoint`) with the JSON edit body or
  // the multipart form. A transport failure: "Image edit failed: {error}".
  core::Result<ImageResult> edit(const OpenAIImageEditRequest& request,
                                 const ProviderRequestContext& ctx,
                                 const std::optional<std::string>& edit_endpoint) const;

 private:
  HttpClient default_client_;
};

// The context's base URL, else "https://api.openai.com/v1"; every trailing
// "/" removed; `path` appended as it stands.
std::string openai_images_url(const ProviderRequestContext& ctx, std::string_view path);

// "data:{mime_type};base64,{data}" with the MIME type unchanged.
std::string reference_data_url(const ReferenceImage& image);

// The compact JSON edit body: the generation members, then the trimmed
// reference field name (else "images") holding one element per image, then
// `mask` when there is one; each element the data URL (string format) or
// {"image_url": data URL}. No images: "No image provided for edit request".
std::expected<std::string, std::string> build_openai_images_edit_json(
    const OpenAIImageEditRequest& request);

// The multipart edit: text parts `model`, `prompt`, `n` (decimal, unless 1),
// `size`, `quality` (unless empty or "auto"), `output_format` (unless
// empty), `background`, `output_compression` (decimal) when present, then a
// file part per image under the trimmed field name (else "image[]"), then
// `mask`. A MIME type that is not a media type: "Invalid image MIME type:
// {problem}".
std::expected<base::http::MultipartForm, std::string> build_openai_images_edit_form(
    const OpenAIImageEditRequest& request);

// The images of an answer:
//   1. a status outside 200-299: "OpenAI image API error {status} {reason}:
//      {body}" (an unreadable body counts as empty);
//   2. the body (at most kMaxImageResponseBytes) as {"id", "data", "usage"}:
//      "Invalid image API response: {error}";
//   3. per item, in order: `b64_json` (strict padded base64, "Invalid image
//      b64_json: {error}", no MIME type), else `url` (fetch_image_url), else
//      "Image API response missing both b64_json and url"; the first failure
//      ends it;
//   4. no items: "Image API response contained no images".
core::Result<ImageResult> read_image_api_response(ProviderResponse& response,
                                                  const HttpClient& client,
                                                  std::stop_token stop = {});
// Steps 2-4 on a body already read (URL items are fetched through
// `client`).
core::Result<ImageResult> read_image_api_answer(std::string_view body, const HttpClient& client,
                                                std::stop_token stop = {});

// One entry of the answer's `data`; each member absent or null is none.
struct ImageApiItem {
  std::optional<std::string> b64_json;
  std::optional<std::string> url;
  std::optional<std::string> revised_prompt;
};

// The answer as read: `id` (a string or null), `data` (an array of objects,
// absent or null: empty), `usage` (any value but null, as compact JSON);
// other members are skipped.
struct ImageApiResponse {
  std::optional<std::string> id;
  std::vector<ImageApiItem> data;
  std::optional<std::string> usage_json;
};

// Step 2 alone: the body parsed and read, or the reader's text (without the
// "Invalid image API response: " prefix).
std::expected<ImageApiResponse, std::string> parse_image_api_response(std::string_view body);

struct FetchedImage {
  std::string data;
  std::optional<std::string> mime_type;
};

// GET `url` through `client` (no key, no custom headers, up to 10
// redirects), in this order: "Failed to fetch image from URL: {error}";
// "Image URL returned HTTP {status} {reason}"; a declared length above
// 52,428,800: "Image URL response exceeds 52428800 bytes" before reading;
// the Content-Type (none, empty or application/octet-stream: unknown;
// image/jpg read as image/jpeg; anything not image/…: "Image URL returned
// non-image Content-Type {type}"); the body ("Image URL response exceeds
// 52428800 bytes", "Failed to read image bytes: {error}"); "Image URL
// response is empty"; a full decode as PNG, JPEG, WebP or BMP: "Image URL
// response is not a valid image: {error}".
//
// An image is small: a download that averages fewer than 4 KiB a second
// over a window of `rate_window` (60 s; the backups' 600 s would keep a
// trickling server for ten minutes) ends with "…: Transfer too slow to
// finish: less than 4096 bytes/sec on average over the last 60 seconds".
// `stop` ends the transfer at once, the body's reading included.
inline constexpr std::uint64_t kImageDownloadRateFloor = 4096;
inline constexpr std::chrono::milliseconds kImageDownloadRateWindow{60'000};
std::expected<FetchedImage, std::string> fetch_image_url(
    const HttpClient& client, std::string_view url, std::stop_token stop = {},
    std::chrono::milliseconds rate_window = kImageDownloadRateWindow);

}  // namespace tarsk::providers
