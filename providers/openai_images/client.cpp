/*
 * Sends image generations and edits to an OpenAI-style service and turns the answer into images
 * held in memory. Both client methods pick an HTTP client for the context, build the URL and body,
 * and meet in send_and_read, which hands the response to the answer reader. That reader parses the
 * JSON first and then decodes or downloads the items one after another. The body builders, the
 * parser and the downloader report failures as plain text, which their callers here wrap as
 * provider errors. One failed item fails the whole call, so a caller gets every image or none.
 */
#include "providers/openai_images/client.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "base/base64.hpp"
#include "base/http/content_type.hpp"
#include "base/image/image.hpp"
#include "base/json/error.hpp"
#include "base/json/parse.hpp"
#include "base/json/read.hpp"
#include "base/json/value.hpp"
#include "base/unicode.hpp"
#include "providers/image_adapters/response.hpp"

namespace tarsk::providers {

namespace {

using base::json::Json;

// The version segment is part of the base, so a context's own base URL replaces it too and must
// bring whatever prefix its service expects.
constexpr std::string_view kOpenAiImagesDefaultBase = "https://api.openai.com/v1";

core::CoreError images_error(std::string text) {
  return core::CoreError::provider(std::move(text));
}

// The match is exact: "auto" is left out of the request, but "Auto" would be sent.
bool written_text(const std::string& text) { return !text.empty() && text != "auto"; }

// The members a generation and a JSON edit share, in their order.
template <typename Request>
Json generation_members(const Request& request) {
  // Works for both request types because they use the same field names. The multipart builder
  // repeats these omission rules by hand, so a change to a member here needs the same change
  // there.
  Json body = Json::object();
  body["model"] = request.model;
  body["prompt"] = request.prompt;
  if (request.n != 1) body["n"] = request.n;
  if (written_text(request.size)) body["size"] = request.size;
  if (written_text(request.quality)) body["quality"] = request.quality;
  if (!request.output_format.empty()) body["output_format"] = request.output_format;
  if (request.background) body["background"] = *request.background;
  // Tests presence rather than value, so a compression of 0 is still sent.
  if (request.output_compression) body["output_compression"] = *request.output_compression;
  return body;
}

// Returns a copy because the trimmed view points into the caller's text. " image " gives "image",
// and a name of white space alone gives the fallback.
std::string field_name_or(std::string_view name, std::string_view fallback) {
  const std::string_view trimmed = base::unicode::trim_white_space(name);
  return std::string(trimmed.empty() ? fallback : trimmed);
}

Json reference_element(const ReferenceImage& image, bool string_format) {
  if (string_format) return reference_data_url(image);
  Json object = Json::object();
  object["image_url"] = reference_data_url(image);
  return object;
}

// The type is checked before the form is touched, so a refused image adds no part. The error
// quotes the type trimmed, while an accepted one goes into the form as given.
std::expected<void, std::string> add_image_file_part(base::http::MultipartForm& form,
                                                     std::string_view name,
                                                     const ReferenceImage& image) {
  if (const std::string problem = base::http::media_type_problem(image.mime_type);
      !problem.empty()) {
    return std::unexpected(fmt::format("Invalid image MIME type: {}: \"{}\"", problem,
                                       base::unicode::trim_white_space(image.mime_type)));
  }
  form.add_file(name, image.file_name, image.mime_type, image.data);
  return {};
}

base::http::HttpRequest images_request(std::string_view url, const ProviderRequestContext& ctx) {
  base::http::HttpRequest request = new_request("POST", std::string(url));
  set_bearer_auth(request, ctx.api_key);
  return request;
}

// The last stretch of both calls. The prefix is used only when no response arrives; a response
// with an error status gets its wording from read_image_api_response.
core::Result<ImageResult> send_and_read(base::http::HttpRequest request, const HttpClient& client,
                                        const ProviderRequestContext& ctx,
                                        std::string_view failure_prefix) {
  // Runs after the authorization and the body are in place, so the custom headers are the last
  // change made here before sending.
  apply_custom_headers(request, ctx.custom_headers);
  auto response = client.send(std::move(request), ctx.stop);
  if (!response) {
    return std::unexpected(
        images_error(fmt::format("{}{}", failure_prefix, describe_http_error(response.error()))));
  }
  return read_image_api_response(*response, client, ctx.stop);
}

// An optional string member: absent and null give none, anything but a
// string is an error.
base::json::ReadResult<std::optional<std::string>> optional_string_member(const Json& object,
                                                                          std::string_view name) {
  const auto found = object.find(name);
  // The explicit empty optional is a successful read of "none", which callers must be able to tell
  // from a read error.
  if (found == object.end()) return std::optional<std::string>();
  return base::json::read_optional_string(*found);
}

base::json::ReadResult<ImageApiResponse> read_api_answer(const Json& value) {
  // Without this check a body such as [] would find no members and pass for an answer without
  // images, instead of being reported as the wrong type.
  if (!value.is_object())
    return std::unexpected(base::json::invalid_type(value, "struct ImageApiResponse"));
  ImageApiResponse answer;
  auto id = optional_string_member(value, "id");
  if (!id) return std::unexpected(std::move(id).error());
  answer.id = std::move(*id);
  // Absent and null both leave the list empty, which read_image_api_answer later reports as no
  // images. Any other value that isn't an array is an error here.
  if (const auto data = value.find("data"); data != value.end() && !data->is_null()) {
    if (!data->is_array()) return std::unexpected(base::json::invalid_type(*data, "a sequence"));
    for (const Json& item : *data) {
      if (!item.is_object())
        return std::unexpected(base::json::invalid_type(item, "struct ImageData"));
      ImageApiItem image;
      // Pairs each member name with the field it fills, so all three follow one rule. A wrong type
      // in any of them, even a numeric revised_prompt, fails the whole answer.
      for (auto [name, out] : {std::pair{"b64_json", &image.b64_json}, std::pair{"url", &image.url},
                               std::pair{"revised_prompt", &image.revised_prompt}}) {
        auto member = optional_string_member(item, name);
        if (!member) return std::unexpected(std::move(member).error());
        *out = std::move(*member);
      }
      answer.data.push_back(std::move(image));
    }
  }
  // Kept as JSON text without looking inside, so its shape can differ between services.
  if (const auto usage = value.find("usage"); usage != value.end() && !usage->is_null()) {
    answer.usage_json = base::json::compact(*usage);
  }
  return answer;
}

// Gives a length only when the whole trimmed header is a decimal number that fits: "1024" gives
// 1024, while "1024, 1024", "-1" and an overflowing number give none. None just means no early
// refusal, as the capped body read still enforces the limit.
std::optional<std::uint64_t> declared_length(const ProviderResponse& response) {
  const auto header = response.header("Content-Length");
  if (!header) return std::nullopt;
  const std::string_view text = base::unicode::trim_white_space(*header);
  std::uint64_t length = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return length;
}

std::string too_large_text() {
  return fmt::format("Image URL response exceeds {} bytes", kMaxDownloadedImageBytes);
}

}  // namespace

// The path must bring its own leading slash, since all of the base's trailing ones go: a base
// ending in "/v1//" with "/images/edits" ends in "/v1/images/edits", but "images/edits" would give
// "/v1images/edits".
std::string openai_images_url(const ProviderRequestContext& ctx, std::string_view path) {
  std::string url = ctx.base_url ? *ctx.base_url : std::string(kOpenAiImagesDefaultBase);
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += path;
  return url;
}

// Base64 writes 4 characters for every 3 bytes, so a 3 MB image adds about 4 MB to a JSON body.
std::string reference_data_url(const ReferenceImage& image) {
  return "data:" + image.mime_type + ";base64," + base::base64_encode(image.data);
}

std::expected<std::string, std::string> build_openai_images_edit_json(
    const OpenAIImageEditRequest& request) {
  if (request.images.empty()) return std::unexpected("No image provided for edit request");
  Json body = generation_members(request);
  Json images = Json::array();
  for (const ReferenceImage& image : request.images) {
    images.push_back(reference_element(image, request.string_format));
  }
  body[field_name_or(request.reference_field_name, "images")] = std::move(images);
  if (request.mask) body["mask"] = reference_element(*request.mask, request.string_format);
  // The strict writer can refuse a body, and its reason is passed on as the error. The generation
  // path uses the plain writer, which has no error to handle.
  auto text = base::json::compact_strict(body);
  if (!text) return std::unexpected("Failed to serialize edit request: " + text.error());
  return std::move(*text);
}

std::expected<base::http::MultipartForm, std::string> build_openai_images_edit_form(
    const OpenAIImageEditRequest& request) {
  base::http::MultipartForm form;
  form.add_text("model", request.model);
  form.add_text("prompt", request.prompt);
  // to_string promotes the 8-bit count to int, so 3 is written as the digit "3" and not as a
  // character code.
  if (request.n != 1) form.add_text("n", std::to_string(request.n));
  if (written_text(request.size)) form.add_text("size", request.size);
  if (written_text(request.quality)) form.add_text("quality", request.quality);
  if (!request.output_format.empty()) form.add_text("output_format", request.output_format);
  if (request.background) form.add_text("background", *request.background);
  if (request.output_compression) {
    form.add_text("output_compression", std::to_string(*request.output_compression));
  }
  const std::string field = field_name_or(request.reference_field_name, "image[]");
  // Every image goes under the same field name, in request order; repeated parts are how the form
  // carries a list.
  for (const ReferenceImage& image : request.images) {
    if (auto added = add_image_file_part(form, field, image); !added) {
      return std::unexpected(std::move(added).error());
    }
  }
  // The mask's part name is fixed; reference_field_name applies to the reference images alone.
  if (request.mask) {
    if (auto added = add_image_file_part(form, "mask", *request.mask); !added) {
      return std::unexpected(std::move(added).error());
    }
  }
  return form;
}

core::Result<ImageResult> OpenAIImagesClient::generate(
    const OpenAIImageGeneration& request, const ProviderRequestContext& ctx,
    const std::optional<std::string>& endpoint) const {
  auto client = http_client_for_provider(default_client_, ctx);
  if (!client) return std::unexpected(std::move(client).error());
  // The default path stands in only for an absent endpoint. One that is present but empty is
  // appended as it is and leaves the bare base URL.
  base::http::HttpRequest http =
      images_request(openai_images_url(ctx, endpoint.value_or("/images/generations")), ctx);
  set_json_body(http, base::json::compact(generation_members(request)));
  return send_and_read(std::move(http), *client, ctx, "Image generation failed: ");
}

core::Result<ImageResult> OpenAIImagesClient::edit(
    const OpenAIImageEditRequest& request, const ProviderRequestContext& ctx,
    const std::optional<std::string>& edit_endpoint) const {
  auto client = http_client_for_provider(default_client_, ctx);
  if (!client) return std::unexpected(std::move(client).error());
  base::http::HttpRequest http =
      images_request(openai_images_url(ctx, edit_endpoint.value_or("/images/edits")), ctx);
  // Either builder can fail, and then the call ends before anything is sent.
  if (request.json_mode) {
    auto body = build_openai_images_edit_json(request);
    if (!body) return std::unexpected(images_error(std::move(body).error()));
    http.headers.push_back({"Content-Type", "application/json"});
    http.body = std::move(*body);
  } else {
    auto form = build_openai_images_edit_form(request);
    if (!form) return std::unexpected(images_error(std::move(form).error()));
    // Read before finish(), which consumes the form. The header names the boundary that separates
    // the parts, so it has to come from the same form as the body.
    http.headers.push_back({"Content-Type", form->content_type()});
    http.body = std::move(*form).finish();
  }
  return send_and_read(std::move(http), *client, ctx, "Image edit failed: ");
}

core::Result<ImageResult> read_image_api_response(ProviderResponse& response,
                                                  const HttpClient& client, std::stop_token stop) {
  if (!response.is_success()) {
    // A body that can't be read becomes an empty text, so the status is still reported instead of
    // being hidden by the read failure.
    const std::string body = response.text().value_or(std::string());
    return std::unexpected(
        images_error(status_error_text("OpenAI image API", response.status(), body)));
  }
  auto body = response.bytes(kMaxImageResponseBytes);
  if (!body) {
    return std::unexpected(images_error(
        fmt::format("Invalid image API response: {}", describe_http_error(body.error()))));
  }
  return read_image_api_answer(*body, client, std::move(stop));
}

// Syntax errors and wrongly typed members both come back as message text, so a caller can't tell
// them apart by kind.
std::expected<ImageApiResponse, std::string> parse_image_api_response(std::string_view body) {
  auto parsed = base::json::parse(body);
  if (!parsed) return std::unexpected(parsed.error().message);
  auto answer = read_api_answer(*parsed);
  if (!answer) return std::unexpected(answer.error().message);
  return std::move(*answer);
}

core::Result<ImageResult> read_image_api_answer(std::string_view body, const HttpClient& client,
                                                std::stop_token stop) {
  auto answer = parse_image_api_response(body);
  if (!answer) {
    return std::unexpected(images_error("Invalid image API response: " + answer.error()));
  }
  ImageResult::Completed completed;
  for (ImageApiItem& item : answer->data) {
    GeneratedImage image;
    // Inline data wins when an item has both members, and the URL is then never fetched. The MIME
    // type stays none here, because the answer's items carry no type that is read.
    if (item.b64_json) {
      auto bytes = base::base64_decode(*item.b64_json);
      if (!bytes) {
        return std::unexpected(
            images_error(fmt::format("Invalid image b64_json: {}", bytes.error().message())));
      }
      image.data.assign(bytes->begin(), bytes->end());
    } else if (item.url) {
      // The stop token is copied, not moved, because later items need it too. Downloads run one at
      // a time, so several slow URLs add up.
      auto fetched = fetch_image_url(client, *item.url, stop);
      if (!fetched) return std::unexpected(images_error(std::move(fetched).error()));
      image.data = std::move(fetched->data);
      image.mime_type = std::move(fetched->mime_type);
    } else {
      return std::unexpected(images_error("Image API response missing both b64_json and url"));
    }
    image.revised_prompt = std::move(item.revised_prompt);
    completed.images.push_back(std::move(image));
  }
  // Catches absent, null and empty `data` alike: {"data":null} parses well and ends here.
  if (completed.images.empty()) {
    return std::unexpected(images_error("Image API response contained no images"));
  }
  completed.response_id = std::move(answer->id);
  completed.usage_json = std::move(answer->usage_json);
  return ImageResult{std::move(completed)};
}

std::expected<FetchedImage, std::string> fetch_image_url(const HttpClient& client,
                                                         std::string_view url, std::stop_token stop,
                                                         std::chrono::milliseconds rate_window) {
  base::http::HttpRequest request = new_request("GET", std::string(url));
  request.headers.push_back({"User-Agent", std::string(default_user_agent())});
  request.max_redirects = kImageDownloadMaxRedirects;
  request.rate_floor = kImageDownloadRateFloor;
  request.rate_floor_window = rate_window;
  // Kept in a variable because the error paths below need the same bounded client to tell whether
  // a failure came from one of its download limits.
  const HttpClient bounded = image_download_client(client);
  auto response = bounded.send(std::move(request), std::move(stop));
  if (!response) {
    const auto past = past_image_download_limit(response.error(), bounded);
    return std::unexpected("Failed to fetch image from URL: " +
                           (past ? *past : describe_http_error(response.error())));
  }
  if (!response->is_success()) {
    return std::unexpected("Image URL returned HTTP " + http_status_text(response->status()));
  }
  // Only saves reading a body already known to be too big. A length of exactly 52,428,800 passes,
  // and an undeclared one is left to the capped read below.
  if (const auto length = declared_length(*response);
      length && *length > kMaxDownloadedImageBytes) {
    return std::unexpected(too_large_text());
  }
  FetchedImage fetched;
  std::string type = base::http::media_type_of(response->header("Content-Type")).value_or("");
  if (type == "image/jpg") type = "image/jpeg";
  // An unknown type is let through with mime_type left none, since the decode below decides
  // whether the bytes are an image. A known non-image type, such as text/html from an error page
  // sent with status 200, is refused before the body is read.
  if (!type.empty() && type != "application/octet-stream") {
    if (!type.starts_with("image/")) {
      return std::unexpected("Image URL returned non-image Content-Type " + type);
    }
    fetched.mime_type = std::move(type);
  }
  auto body = response->bytes(kMaxDownloadedImageBytes);
  if (!body) {
    if (body.error().kind == base::http::HttpError::Kind::TooLarge) {
      return std::unexpected(too_large_text());
    }
    // The download limits can also run out while the body is arriving, so this error gets the same
    // translation as a failed send.
    if (auto past = past_image_download_limit(body.error(), bounded))
      return std::unexpected("Failed to read image bytes: " + *past);
    return std::unexpected("Failed to read image bytes: " + describe_http_error(body.error()));
  }
  if (body->empty()) return std::unexpected("Image URL response is empty");
  // The decode is purely a check and its pixels are dropped. The result keeps the bytes as
  // received, along with the type the header declared, which isn't compared with the decoded
  // format.
  if (auto decoded = base::image::decode_image(*body); !decoded) {
    return std::unexpected("Image URL response is not a valid image: " + decoded.error());
  }
  fetched.data = std::move(*body);
  return fetched;
}

}  // namespace tarsk::providers
