/*
 * Turns the answer of an image service into finished images, a pending remote task or an error.
 * decode_image_response reads the body and hands it to decode_image_answer, which first parses a
 * shortened copy with the long strings cut out and falls back to parsing the whole body when that
 * copy cannot settle the result. In both passes find_response_images picks candidates by adapter
 * id, and fetch_all then decodes or downloads them one by one. The views of the cut-out strings
 * point into the body, so the body has to outlive the decoding.
 */
#include "providers/image_adapters/response.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/base64.hpp"
#include "base/byte_scan.hpp"
#include "base/http/charset.hpp"
#include "base/http/content_type.hpp"
#include "base/http/engine.hpp"
#include "base/json/parse.hpp"
#include "base/json/pointer.hpp"
#include "base/json/value.hpp"
#include "base/random.hpp"
#include "base/unicode.hpp"
#include "providers/image_adapters/registry.hpp"

namespace tarsk::providers {

namespace {

using base::json::Json;

core::CoreError image_error(std::string text) { return core::CoreError::provider(std::move(text)); }

// A string as it is, a number as its decimal text; nothing else counts.
std::optional<std::string> scalar_text(const Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_string()) return value->get<std::string>();
  // The number's JSON text lets a numeric status or task id be handled like a string: a status of
  // 3 matches the entry "3" in a mapping's list.
  if (value->is_number()) return base::json::compact(*value);
  return std::nullopt;
}

// A pointer that finds nothing and one that finds null, a boolean, an object or an array give the
// same empty result, so callers cannot tell a missing value from one of the wrong type.
std::optional<std::string> scalar_at(const Json& root, std::string_view pointer) {
  return scalar_text(base::json::find_pointer(root, pointer));
}

// The member `name` of an object when it is a string.
std::optional<std::string> string_member(const Json& object, std::string_view name) {
  if (!object.is_object()) return std::nullopt;
  const auto member = object.find(name);
  if (member == object.end() || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

// A top-level array member of an object, or null.
const Json* array_member(const Json& object, std::string_view name) {
  // In nlohmann::json, find on a value that is not an object returns end(), so a stray string or
  // null among the elements yields null here and is skipped by the caller.
  const auto member = object.find(name);
  if (member == object.end() || !member->is_array()) return nullptr;
  return &*member;
}

// Both sides are optionals: a missing or non-string "type" is empty and so never equals the
// engaged value on the right.
bool has_type(const Json& item, std::string_view type) {
  return string_member(item, "type") == std::optional<std::string>(type);
}

// An image item of the Interactions forms: "data" (base64), else "uri".
void add_interaction_image(const Json& item, std::vector<ImageCandidate>& out) {
  // An item carrying both members becomes a base64 candidate and its "uri" is ignored; one whose
  // "data" is not a string still gets its chance as a URL.
  ImageCandidate candidate;
  if (auto data = string_member(item, "data")) {
    candidate.kind = ImageCandidate::Kind::Base64;
    candidate.value = std::move(*data);
  } else if (auto uri = string_member(item, "uri")) {
    candidate.kind = ImageCandidate::Kind::Url;
    candidate.value = std::move(*uri);
  } else {
    return;
  }
  candidate.mime_type = string_member(item, "mime_type");
  out.push_back(std::move(candidate));
}

// The string at `first`, or at `second` when `first` finds nothing at all.
std::optional<std::string> string_at_either(const Json& root, std::string_view first,
                                            std::string_view second) {
  // The fallback depends on presence, not on type: with a number at `first` and a string at
  // `second` the result is empty, because `first` did find something.
  const Json* value = base::json::find_pointer(root, first);
  if (value == nullptr) value = base::json::find_pointer(root, second);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// The member `first`, or `second` when `first` is missing, when a string.
std::optional<std::string> string_member_either(const Json& object, std::string_view first,
                                                std::string_view second) {
  if (!object.is_object()) return std::nullopt;
  auto member = object.find(first);
  if (member == object.end()) member = object.find(second);
  if (member == object.end() || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

bool holds(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Turns a configurable answer into images, a pending task or an error. The order of the checks
// matters: failure is tested before images are collected, and images before the task id, so a
// finished answer that also repeats its task id is not polled again.
core::Result<FoundImages> apply_generic_mapping(const Json& response,
                                                const GenericImageMapping& mapping) {
  std::optional<std::string> status;
  if (mapping.status_path) status = scalar_at(response, *mapping.status_path);
  if (status && holds(mapping.failure_statuses, *status)) {
    return std::unexpected(image_error(fmt::format("Image task failed with status {}", *status)));
  }
  std::vector<ImageCandidate> candidates = collect_pointer_images(
      response, mapping.images_path.value_or("/data"), mapping.image_url_path.value_or("/url"),
      mapping.image_base64_path.value_or("/b64_json"),
      mapping.image_mime_type_path ? std::optional<std::string_view>(*mapping.image_mime_type_path)
                                   : std::nullopt);
  // With a status present, an empty success list never counts as finished. For example, status
  // "done", no success statuses, one image and task id "t1" skips the image branch and, if the
  // pending list is empty too, ends as Pending.
  const bool finished =
      !status || (!mapping.success_statuses.empty() && holds(mapping.success_statuses, *status));
  if (finished && !candidates.empty()) {
    auto images = finish_image_result(std::move(candidates), response);
    if (!images) return std::unexpected(std::move(images).error());
    return FoundImages(std::move(*images));
  }
  // Also reached by a finished answer without images. A submission reply that holds just a task id
  // has no status, counts as finished, has no candidates, and becomes Pending here.
  std::optional<std::string> task_id;
  if (mapping.task_id_path) task_id = scalar_at(response, *mapping.task_id_path);
  if (!task_id) {
    if (!status) {
      return std::unexpected(image_error("Image response contained no images or task identifier"));
    }
    return std::unexpected(image_error(fmt::format("Unknown image task status: {}", *status)));
  }
  // An empty pending list accepts whatever status got this far. With a non-empty list, a success
  // status that came without images is reported as unknown unless the list names it too.
  if (status && !mapping.pending_statuses.empty() && !holds(mapping.pending_statuses, *status)) {
    return std::unexpected(image_error(fmt::format("Unknown image task status: {}", *status)));
  }
  return FoundImages(ImageResult::Pending{std::move(*task_id), std::move(status), response});
}

// Trimmed, lower case, "image/jpg" read as "image/jpeg".
std::string normalize_mime(std::string_view mime) {
  // Trimming and lower-casing come before the comparison so that " Image/JPG " also ends as
  // "image/jpeg". Parameters after a semicolon are not removed.
  std::string out = base::unicode::ascii_lowercase(base::unicode::trim_white_space(mime));
  if (out == "image/jpg") out = "image/jpeg";
  return out;
}

core::Result<GeneratedImage> decode_base64_candidate(std::string_view text) {
  auto bytes = base::base64_decode_string(text);
  if (!bytes) {
    return std::unexpected(
        image_error(fmt::format("Invalid image base64: {}", bytes.error().message())));
  }
  GeneratedImage image;
  image.data = std::move(*bytes);
  return image;
}

}  // namespace

// Reads the environment at each call, so a changed value applies to the next download. The whole
// text must be a positive decimal number: "1500" gives 1.5 s, while "1500ms", "0" and "-5" give
// the default.
std::chrono::milliseconds image_download_time_limit() {
  const char* text = std::getenv("TARSK_IMAGE_DOWNLOAD_LIMIT_MS");
  if (text == nullptr) return kImageDownloadTimeLimit;
  std::int64_t ms = 0;
  const std::string_view value(text);
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), ms);
  if (error != std::errc() || end != value.data() + value.size() || ms <= 0)
    return kImageDownloadTimeLimit;
  return std::chrono::milliseconds(ms);
}

HttpClient image_download_client(const HttpClient& client) {
  ClientLimits limits = client.limits();
  const std::chrono::milliseconds limit = image_download_time_limit();
  // The shorter limit wins: a client with a total of 60 s keeps it under a limit of 300 s, and a
  // client without a total gets the 300 s. The passed client is left as it is, since a copy of its
  // limits is edited.
  limits.total_timeout = limits.total_timeout ? std::min(*limits.total_timeout, limit) : limit;
  return client.with_limits(limits);
}

std::optional<std::string> past_image_download_limit(const base::http::HttpError& error,
                                                     const HttpClient& bounded) {
  // Several limits end in the same Timeout kind, so the others are ruled out one by one. The last
  // test relies on how the transport words its message; if that wording changes, callers fall back
  // to describe_http_error.
  if (error.kind != base::http::HttpError::Kind::Timeout || !bounded.limits().total_timeout ||
      base::http::is_low_speed_timeout(error) || base::http::is_rate_floor_timeout(error) ||
      !error.message.starts_with("Operation timed out after"))
    return std::nullopt;
  // Converting to seconds as a double keeps fractions: a limit of 1500 ms reads as 1.5 s instead
  // of being cut to 1.
  return fmt::format(
      "it did not arrive within {} s",
      std::chrono::duration_cast<std::chrono::duration<double>>(*bounded.limits().total_timeout)
          .count());
}

namespace {

core::CoreError download_error(std::string_view error) {
  return image_error(fmt::format("Failed to download generated image: {}", error));
}

struct DownloadedImage {
  std::string bytes;
  // The normalised Content-Type; empty when there is none.
  std::string content_type;
};

// The bytes and downloaded Content-Type of a URL candidate.
core::Result<DownloadedImage> download_candidate(std::string_view url, const HttpClient& client,
                                                 std::stop_token stop) {
  // The request is built from scratch with just a User-Agent added here, so the headers of the API
  // call, its key among them, do not go to the host named in the answer.
  base::http::HttpRequest request = new_request("GET", std::string(url));
  request.headers.push_back({"User-Agent", std::string(default_user_agent())});
  request.max_redirects = kImageDownloadMaxRedirects;
  // Kept in a variable because its limits are needed again below to tell whether a failed send or
  // a failed body read was caused by the whole-time limit.
  const HttpClient bounded = image_download_client(client);
  auto response = bounded.send(std::move(request), std::move(stop));
  if (!response) {
    const auto past = past_image_download_limit(response.error(), bounded);
    return std::unexpected(download_error(past ? *past : describe_http_error(response.error())));
  }
  const int status = response->status();
  // Statuses outside 400 to 599 go on to the Content-Type and body checks.
  if (status >= 400 && status <= 599) {
    return std::unexpected(
        download_error(fmt::format("HTTP status {}", base::http::http_status_text(status))));
  }
  DownloadedImage image;
  image.content_type =
      base::http::media_type_of(response->header("Content-Type")).value_or(std::string());
  // This generic type says nothing about the content. Clearing it keeps it from being rejected as
  // a non-image and from clashing with the type the answer states.
  if (image.content_type == "application/octet-stream") image.content_type.clear();
  if (!image.content_type.empty()) {
    // Tested before the body is read, so an HTML page served in place of the image is refused
    // without fetching its content.
    if (!image.content_type.starts_with("image/")) {
      return std::unexpected(image_error(fmt::format(
          "Generated image URL returned non-image Content-Type {}", image.content_type)));
    }
    // The same spelling rule as in normalize_mime. Without it, a stated "image/jpg", already
    // rewritten to "image/jpeg", would not match a header saying "image/jpg".
    if (image.content_type == "image/jpg") image.content_type = "image/jpeg";
  }
  auto body = response->bytes(kMaxDownloadedImageBytes);
  if (!body) {
    if (body.error().kind == base::http::HttpError::Kind::TooLarge) {
      return std::unexpected(image_error("Downloaded image is too large"));
    }
    // The whole-time limit also covers the body, so a download that began well can still end here
    // and gets the same text as one that timed out while sending.
    if (auto past = past_image_download_limit(body.error(), bounded))
      return std::unexpected(download_error(*past));
    return std::unexpected(image_error(
        fmt::format("Failed to read generated image: {}", describe_http_error(body.error()))));
  }
  image.bytes = std::move(*body);
  return image;
}

}  // namespace

std::vector<ImageCandidate> collect_pointer_images(const Json& response,
                                                   std::string_view images_pointer,
                                                   std::string_view url_pointer,
                                                   std::string_view base64_pointer,
                                                   std::optional<std::string_view> mime_pointer) {
  std::vector<ImageCandidate> candidates;
  const Json* images = base::json::find_pointer(response, images_pointer);
  if (images == nullptr || !images->is_array()) return candidates;
  for (const Json& item : *images) {
    ImageCandidate candidate;
    if (auto base64 = scalar_at(item, base64_pointer)) {
      candidate.kind = ImageCandidate::Kind::Base64;
      candidate.value = std::move(*base64);
    } else if (auto url = scalar_at(item, url_pointer)) {
      candidate.kind = ImageCandidate::Kind::Url;
      candidate.value = std::move(*url);
    } else {
      continue;
    }
    if (mime_pointer) candidate.mime_type = scalar_at(item, *mime_pointer);
    candidate.revised_prompt = string_member(item, "revised_prompt");
    candidates.push_back(std::move(candidate));
  }
  return candidates;
}

// Tries each known answer form in turn and appends to one list, without asking which form the
// answer is in; a form whose top-level array is absent adds nothing. Parts without image data,
// such as text parts, are passed over rather than treated as errors.
std::vector<ImageCandidate> collect_gemini_images(const Json& response) {
  std::vector<ImageCandidate> out;
  if (!response.is_object()) return out;
  if (const Json* candidates = array_member(response, "candidates")) {
    for (const Json& candidate : *candidates) {
      const Json* parts = base::json::find_pointer(candidate, "/content/parts");
      if (parts == nullptr || !parts->is_array()) continue;
      for (const Json& part : *parts) {
        auto data = string_at_either(part, "/inlineData/data", "/inline_data/data");
        if (!data) continue;
        out.push_back({ImageCandidate::Kind::Base64, std::move(*data),
                       string_at_either(part, "/inlineData/mimeType", "/inline_data/mime_type"),
                       std::nullopt});
      }
    }
  }
  if (const Json* steps = array_member(response, "steps")) {
    for (const Json& step : *steps) {
      if (!has_type(step, "model_output")) continue;
      const Json* content = array_member(step, "content");
      if (content == nullptr) continue;
      for (const Json& item : *content) {
        if (has_type(item, "image")) add_interaction_image(item, out);
      }
    }
  }
  if (const Json* outputs = array_member(response, "outputs")) {
    for (const Json& item : *outputs) {
      if (has_type(item, "image")) add_interaction_image(item, out);
    }
  }
  if (const Json* predictions = array_member(response, "predictions")) {
    for (const Json& item : *predictions) {
      // The MIME type below is looked up independently of the data, so an item may mix the two
      // spellings.
      auto data = string_member_either(item, "bytesBase64Encoded", "bytes_base64_encoded");
      if (!data) continue;
      out.push_back({ImageCandidate::Kind::Base64, std::move(*data),
                     string_member_either(item, "mimeType", "mime_type"), std::nullopt});
    }
  }
  return out;
}

core::Result<ImageCandidates> finish_image_result(std::vector<ImageCandidate> candidates,
                                                  const Json& response) {
  if (candidates.empty()) return std::unexpected(image_error("Image response contained no images"));
  ImageCandidates images;
  images.candidates = std::move(candidates);
  if (response.is_object()) {
    images.response_id = string_member(response, "id");
    // Mere presence counts: a "usage" of null is kept as the text null, whereas an "id" that is
    // not a string is dropped.
    if (const auto usage = response.find("usage"); usage != response.end()) {
      images.usage_json = base::json::compact(*usage);
    }
  }
  return images;
}

core::Result<FoundImages> find_response_images(const Json& response, std::string_view adapter_id,
                                               const ImageAdapterConfig& config) {
  std::vector<ImageCandidate> candidates;
  if (adapter_id == kOpenAiImagesAdapterId || adapter_id == kGlmImagesAdapterId) {
    candidates = collect_pointer_images(response, "/data", "/url", "/b64_json", std::nullopt);
  } else if (adapter_id == kXaiImagesAdapterId) {
    candidates = collect_pointer_images(response, "/data", "/url", "/b64_json", "/mime_type");
  } else if (adapter_id == kSiliconFlowImagesAdapterId) {
    candidates = collect_pointer_images(response, "/images", "/url", "/b64_json", std::nullopt);
  } else if (adapter_id == kGeminiImagesAdapterId) {
    candidates = collect_gemini_images(response);
  } else if (adapter_id == kGenericJsonAdapterId) {
    // Returns directly because a mapping may yield a pending task; the other branches yield
    // candidates and share the ending below, where an empty list becomes an error.
    return apply_generic_mapping(response, config.mapping);
  } else {
    return std::unexpected(
        core::CoreError::validation(fmt::format("Unknown image adapter: {}", adapter_id)));
  }
  auto images = finish_image_result(std::move(candidates), response);
  if (!images) return std::unexpected(std::move(images).error());
  return FoundImages(std::move(*images));
}

namespace {

// fetch_image_candidate, its base64 text or URL being `value`.
core::Result<GeneratedImage> fetch_image(const ImageCandidate& candidate, std::string_view value,
                                         const HttpClient& client, std::stop_token stop) {
  // `value` is passed apart from the candidate because candidate.value may hold a mere placeholder
  // for text that lies in the body; the data must therefore be taken from `value` here.
  const bool has_stated = candidate.mime_type.has_value();
  std::string stated = has_stated ? normalize_mime(*candidate.mime_type) : std::string();
  GeneratedImage image;
  if (candidate.kind == ImageCandidate::Kind::Base64) {
    auto decoded = decode_base64_candidate(value);
    if (!decoded) return decoded;
    image = std::move(*decoded);
  } else {
    auto downloaded = download_candidate(value, client, std::move(stop));
    if (!downloaded) return std::unexpected(std::move(downloaded).error());
    const std::string& content_type = downloaded->content_type;
    // A conflict needs both types. Stated "image/png" against a downloaded "image/webp" fails,
    // while a download without a usable Content-Type passes and keeps the stated type.
    if (has_stated && !content_type.empty() && stated != content_type) {
      return std::unexpected(
          image_error(fmt::format("Image response MIME type {} does not match downloaded "
                                  "Content-Type {}",
                                  stated, content_type)));
    }
    image.data = std::move(downloaded->bytes);
    if (!has_stated && !content_type.empty()) image.mime_type = content_type;
  }
  // Moves `stated` last, after the comparison and its error text have used it.
  if (has_stated) image.mime_type = std::move(stated);
  image.revised_prompt = candidate.revised_prompt;
  return image;
}

// Fetches every candidate in order (the first failure ends it), the value
// of each given by `value_of(index)`.
template <typename ValueOf>
core::Result<ImageResult> fetch_all(ImageCandidates& images, ValueOf&& value_of,
                                    const HttpClient& client, std::stop_token stop) {
  // The result is all or nothing: when the third of four images fails, the two already fetched are
  // discarded with `completed`. `stop` is copied into each call because the next one needs it
  // again.
  ImageResult::Completed completed;
  completed.images.reserve(images.candidates.size());
  for (std::size_t i = 0; i < images.candidates.size(); ++i) {
    auto image = fetch_image(images.candidates[i], value_of(i), client, stop);
    if (!image) return std::unexpected(std::move(image).error());
    completed.images.push_back(std::move(*image));
  }
  // These moves empty the id and usage in `images`, so the caller must not use them afterwards.
  completed.response_id = std::move(images.response_id);
  completed.usage_json = std::move(images.usage_json);
  return ImageResult{std::move(completed)};
}

// The answer parsed with its long strings set apart: each string value of
// at least `long_bytes` bytes of plain ASCII (no escape) is read in place,
// where it lies in the body, and the parser sees a short placeholder in its
// stead; the rest, a few hundred bytes, is parsed as usual. None when there
// is no such string, or when the text with placeholders does not parse
// (the whole answer then says why, with the exact position).
struct AnswerApart {
  Json answer;
  // Element i is the text replaced by placeholder number i. The views point into the body given to
  // parse_with_long_strings_apart and are valid only while it is.
  std::vector<std::string_view> strings;
  // What every placeholder holds after its NUL: "set-apart:{nonce}:", the
  // nonce random, so that no text of the answer can pass for one.
  std::string marker;
};

std::optional<AnswerApart> parse_with_long_strings_apart(std::string_view body,
                                                         std::size_t long_bytes) {
  std::array<std::uint8_t, 16> nonce{};
  base::secure_random_bytes(nonce);
  AnswerApart apart;
  apart.marker = fmt::format("set-apart:{:02x}:", fmt::join(nonce, ""));
  std::string text;
  std::size_t copied = 0;  // the first byte of the body not yet in `text`
  for (std::size_t at = 0;;) {
    const std::size_t quote = body.find('"', at);
    if (quote == std::string_view::npos) break;
    std::size_t end = quote + 1;
    bool non_ascii = false;
    bool plain = true;
    for (;;) {
      end = base::find_json_string_stop(body, end, non_ascii);
      // No closing quote was found. Giving up here leaves it to the parse of the whole body to
      // report the error.
      if (end >= body.size()) return std::nullopt;
      if (body[end] == '"') break;
      if (body[end] != '\\' || end + 1 >= body.size()) return std::nullopt;
      plain = false;
      end += 2;
    }
    at = end + 1;
    // Keys stay: the pointers name members by them.
    std::size_t after = at;
    while (after < body.size() && (body[after] == ' ' || body[after] == '\t' ||
                                   body[after] == '\n' || body[after] == '\r')) {
      ++after;
    }
    // In JSON a colon after a string, with or without white space between, marks it as a member
    // name.
    const bool key = after < body.size() && body[after] == ':';
    const std::size_t length = end - quote - 1;
    // A string with escapes must go through the parser because its raw bytes differ from its
    // value. A skipped string needs no copying now: `copied` stays put, and the next append takes
    // it along.
    if (!plain || non_ascii || key || length < long_bytes) continue;
    // Copies up to but not including the opening quote; the placeholder brings its own pair, and
    // `copied` then moves past the closing one. The NUL is written as an escape since JSON forbids
    // the raw byte inside a string.
    text.append(body, copied, quote - copied);
    text += fmt::format(R"("\u0000{}{}")", apart.marker, apart.strings.size());
    apart.strings.push_back(body.substr(quote + 1, length));
    copied = at;
  }
  if (apart.strings.empty()) return std::nullopt;
  text.append(body, copied);
  auto parsed = base::json::parse(text);
  if (!parsed) return std::nullopt;
  apart.answer = std::move(*parsed);
  return apart;
}

// decode_image_answer's work for a parsed answer whose long strings were
// set apart; none when the result would depend on a set-apart string other
// than as an image's value (an error or a task state naming one, an id, a
// usage, a MIME type or a revised prompt holding one), which the whole
// answer then decides.
std::optional<core::Result<ImageResult>> decode_answer_apart(const AnswerApart& apart,
                                                             std::string_view adapter_id,
                                                             const ImageAdapterConfig& config,
                                                             const HttpClient& client,
                                                             std::stop_token stop) {
  // Searches for the marker without its leading NUL, because compact JSON such as usage_json
  // writes that NUL as an escape while the marker's plain characters stay unchanged.
  const auto set_apart = [&](const std::optional<std::string>& text) {
    return text && text->find(apart.marker) != std::string::npos;
  };
  // Needs its own test before the search: a placeholder would match none of the configured
  // statuses, so a long failure status could be mistaken for an unknown or pending one.
  if (adapter_id == kGenericJsonAdapterId && config.mapping.status_path &&
      set_apart(scalar_at(apart.answer, *config.mapping.status_path))) {
    return std::nullopt;
  }
  auto found = find_response_images(apart.answer, adapter_id, config);
  // Nothing has been downloaded yet, so starting over costs a second parse and no repeated
  // request. Pending is refused altogether because it carries a copy of the answer, placeholders
  // included.
  if (!found || std::holds_alternative<ImageResult::Pending>(*found)) return std::nullopt;
  ImageCandidates& images = std::get<ImageCandidates>(*found);
  if (set_apart(images.response_id) || set_apart(images.usage_json)) return std::nullopt;
  const std::string placeholder = '\0' + apart.marker;
  std::vector<std::string_view> values;
  values.reserve(images.candidates.size());
  for (const ImageCandidate& candidate : images.candidates) {
    if (set_apart(candidate.mime_type) || set_apart(candidate.revised_prompt)) {
      return std::nullopt;
    }
    std::string_view value = candidate.value;
    if (value.find(apart.marker) != std::string_view::npos) {
      std::size_t index = 0;
      // The clamp keeps substr from throwing when the value is shorter than the placeholder; the
      // digits are then empty and the test below rejects it. For a value ending in ":2" the digits
      // are "2", which selects strings[2].
      const std::string_view digits = value.substr(std::min(value.size(), placeholder.size()));
      const auto read = std::from_chars(digits.data(), digits.data() + digits.size(), index);
      if (!value.starts_with(placeholder) || read.ec != std::errc() ||
          read.ptr != digits.data() + digits.size() || index >= apart.strings.size()) {
        return std::nullopt;
      }
      value = apart.strings[index];
    }
    // One entry per candidate, in the same order, so that fetch_all can use one index for both. A
    // short value stays a view of candidate.value, which `found` keeps alive until the end.
    values.push_back(value);
  }
  // A failed fetch comes back as a present optional holding the error, so the caller returns it
  // instead of taking the slow path and downloading again.
  return fetch_all(
      images, [&](std::size_t i) { return values[i]; }, client, std::move(stop));
}

}  // namespace

core::Result<GeneratedImage> fetch_image_candidate(const ImageCandidate& candidate,
                                                   const HttpClient& client, std::stop_token stop) {
  return fetch_image(candidate, candidate.value, client, std::move(stop));
}

core::Result<ImageResult> decode_image_answer(int status, std::string_view body,
                                              std::string_view adapter_id,
                                              const ImageAdapterConfig& config,
                                              const HttpClient& client, std::stop_token stop,
                                              std::size_t long_string_bytes) {
  // Checked before the JSON, so an error page that is not JSON is still quoted in the message.
  if (status < 200 || status > 299) {
    return std::unexpected(
        image_error(fmt::format("Image API error ({}): {}", base::http::http_status_text(status),
                                base::http::decode_body_text(body, std::nullopt))));
  }
  // Base64 images make nearly all of an answer: they are read where they lie.
  if (long_string_bytes > 0) {
    // Raises small settings to the floor: 10 becomes 64, while 4096 stays.
    const std::size_t long_bytes = std::max(long_string_bytes, kMinLongAnswerStringBytes);
    if (auto apart = parse_with_long_strings_apart(body, long_bytes)) {
      // `stop` is copied, not moved, since the path below still needs it when this one gives no
      // result.
      if (auto decoded = decode_answer_apart(*apart, adapter_id, config, client, stop)) {
        return std::move(*decoded);
      }
    }
  }
  // Reached when the shortcut is off, found no long string or could not decide. This parse sees
  // the real text, so its errors, ids and pending answers hold no placeholders.
  auto parsed = base::json::parse(body);
  if (!parsed) {
    return std::unexpected(
        image_error(fmt::format("Invalid image API response: {}", parsed.error().message)));
  }
  auto found = find_response_images(*parsed, adapter_id, config);
  if (!found) return std::unexpected(std::move(found).error());
  if (auto* pending = std::get_if<ImageResult::Pending>(&*found)) {
    return ImageResult{std::move(*pending)};
  }
  ImageCandidates& images = std::get<ImageCandidates>(*found);
  // The explicit return type hands over a view; a deduced one would copy each string, which may be
  // megabytes of base64.
  return fetch_all(
      images, [&](std::size_t i) -> std::string_view { return images.candidates[i].value; }, client,
      std::move(stop));
}

core::Result<ImageResult> decode_image_response(ProviderResponse& response,
                                                std::string_view adapter_id,
                                                const ImageAdapterConfig& config,
                                                const HttpClient& client, std::stop_token stop) {
  // `body` stays a local of this function through the call below, which keeps the views taken into
  // it valid while images are decoded and downloaded.
  auto body = response.bytes(kMaxImageResponseBytes);
  if (!body) {
    return std::unexpected(image_error(
        fmt::format("Failed to read image response: {}", describe_http_error(body.error()))));
  }
  return decode_image_answer(response.status(), *body, adapter_id, config, client, std::move(stop));
}

}  // namespace tarsk::providers
