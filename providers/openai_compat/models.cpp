/*
 * Lists models, fetches embeddings and checks API keys over blocking HTTP calls to OpenAI-style
 * services. Each operation settles the base URL and the client first, sends an authorized request,
 * and gives a transport failure, a bad status and an unreadable body different error texts. The
 * listing accepts three JSON shapes. The key check builds on the listing and sends a request of
 * its own only when the listing fails.
 */
#include "providers/openai_compat/models.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cctype>

#include "base/json/parse.hpp"
#include "base/json/record_table.hpp"
#include "base/result.hpp"
#include "core/types/model_heuristics.hpp"
#include "providers/openai_compat/embedding_records.hpp"
#include "providers/openai_compat/shared_records.hpp"
#include "providers/openai_compat/stream.hpp"

namespace tarsk::providers {

namespace {

using base::json::Json;
using base::json::ReadResult;

// Limits how much of an unreadable listing is quoted in the error, in bytes and not characters.
constexpr std::size_t kQuotedBodyBytes = 200;

// Shared by both tables; for the wrapped shape the inner reader has already unpacked the ids.
struct ModelIds {
  std::vector<std::string> ids;
};

// {"data": [entries…]}
constexpr auto kModelsResponseTable = base::json::record_table<ModelIds>(
    "OpenAIModelsResponse",
    {base::json::member<&ModelIds::ids, read_openai_model_list>({"data", true})});

// Reads a whole reply, and also serves the wrapped table as the reader of its outer "data" member.
ReadResult<std::vector<std::string>> read_models_response(const Json& value) {
  return std::move(TRY(kModelsResponseTable.read(value)).ids);
}

// {"data": {"data": [entries…]}}
constexpr auto kWrappedModelsResponseTable = base::json::record_table<ModelIds>(
    "WrappedModelsResponse",
    {base::json::member<&ModelIds::ids, read_models_response>({"data", true})});

ReadResult<std::vector<std::string>> read_wrapped_models_response(const Json& value) {
  return std::move(TRY(kWrappedModelsResponseTable.read(value)).ids);
}

// The longest prefix of at most `limit` bytes that ends on a character
// boundary.
std::string_view utf8_prefix(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // text[end] is the first byte left out, and it exists because the text is longer than the limit.
  // While it is a UTF-8 continuation byte the cut would split a character, so it moves back. With
  // a limit of 200 and a three-byte character at bytes 199 to 201, it stops at 199 and drops that
  // character whole.
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

core::CoreError provider_error(std::string message) {
  return core::CoreError::provider(std::move(message));
}

// Used by both the listing and the key probe, so the two send the same request.
base::http::HttpRequest authorized_get(const std::string& url, const ProviderRequestContext& ctx) {
  base::http::HttpRequest request = new_request("GET", url);
  set_bearer_auth(request, ctx.api_key);
  apply_custom_headers(request, ctx.custom_headers);
  return request;
}

// Either sign is enough: the declared type, searched without regard to case and with parameters
// allowed after it, or a body whose first non-blank byte is '<'. A blank body of another type does
// not count as HTML.
bool looks_like_html(const ProviderResponse& response, std::string_view body) {
  if (auto type = response.header("content-type")) {
    std::string lower(*type);
    // The cast to unsigned char is needed because std::tolower is undefined for negative values.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.find("text/html") != std::string::npos) return true;
  }
  const auto start = body.find_first_not_of(" \t\r\n");
  return start != std::string_view::npos && body[start] == '<';
}

}  // namespace

// The id doubles as the display name and is all that the type and capabilities are inferred from.
core::Model model_record_from_listed_id(const ProviderRequestContext& ctx, std::string_view id) {
  core::Model model;
  model.provider_id = ctx.provider_id;
  model.model_id = std::string(id);
  model.name = std::string(id);
  auto [type, capabilities] = core::infer_model_type(id, id);
  model.model_type = type;
  model.capabilities = std::move(capabilities);
  model.enabled = true;
  return model;
}

// Tries the shapes in turn and drops the error of each one that fails. Malformed JSON and an
// unknown shape therefore end in the same message, which quotes the start of the body.
core::Result<std::vector<std::string>> parse_model_list_body(std::string_view body) {
  if (auto parsed = base::json::parse(body)) {
    if (auto ids = read_models_response(*parsed)) return std::move(*ids);
    if (auto ids = read_wrapped_models_response(*parsed)) return std::move(*ids);
    // Here the top-level value is itself the list, with no "data" around it.
    if (auto ids = read_openai_model_list(*parsed)) return std::move(*ids);
  }
  return std::unexpected(provider_error(fmt::format("Unsupported models response format (body: {})",
                                                    utf8_prefix(body, kQuotedBodyBytes))));
}

core::Result<std::vector<core::Model>> openai_compat_list_models(const HttpClient& default_client,
                                                                 const ProviderRequestContext& ctx,
                                                                 OpenAiVendor vendor) {
  const std::string base = TRY(vendor_default_base_url(vendor, ctx));
  const std::string url = models_endpoint_url(base);
  const HttpClient client = TRY(http_client_for_provider(default_client, ctx));

  auto response = client.send(authorized_get(url, ctx), ctx.stop);
  if (!response) return std::unexpected(request_failed_error(response.error()));
  if (!response->is_success()) {
    const int status = response->status();
    // An error body that cannot be read counts as empty, so the status is still reported.
    const std::string body = response->text().value_or(std::string());
    return std::unexpected(
        provider_error(status_error_text(openai_compat_error_label(vendor), status, body)));
  }
  auto body = response->text();
  if (!body)
    return std::unexpected(provider_error("Read error: " + describe_http_error(body.error())));

  const std::vector<std::string> ids = TRY(parse_model_list_body(*body));
  std::vector<core::Model> models;
  models.reserve(ids.size());
  // Keeps the order of the listing, and a repeated id gives a repeated record.
  for (const auto& id : ids) models.push_back(model_record_from_listed_id(ctx, id));
  return models;
}

core::Result<EmbedResponse> openai_compat_embed(const HttpClient& default_client,
                                                const ProviderRequestContext& ctx,
                                                const EmbedRequest& request, OpenAiVendor vendor) {
  const std::string base = TRY(vendor_default_base_url(vendor, ctx));
  const std::string url = base + "/embeddings";
  const HttpClient client = TRY(http_client_for_provider(default_client, ctx));

  base::http::HttpRequest http_request = new_request("POST", url);
  set_bearer_auth(http_request, ctx.api_key);
  // Runs before the custom headers are applied, so its check for an existing content type does not
  // see them.
  embedding_request_body(http_request, request);
  apply_custom_headers(http_request, ctx.custom_headers);

  auto response = client.send(std::move(http_request), ctx.stop, ctx.while_waiting);
  if (!response) {
    return std::unexpected(
        provider_error("Embed request failed: " + describe_http_error(response.error())));
  }
  if (!response->is_success()) {
    const int status = response->status();
    const std::string body = response->text().value_or(std::string());
    return std::unexpected(
        provider_error(fmt::format("{} embed error {}: {}", openai_compat_error_label(vendor),
                                   http_status_text(status), body)));
  }
  auto bytes = response->bytes();
  if (!bytes) {
    return std::unexpected(
        provider_error("Embed parse error: " + describe_http_error(bytes.error())));
  }
  auto vectors = read_openai_embed_response(*bytes);
  if (!vectors)
    return std::unexpected(provider_error("Embed parse error: " + vectors.error().message));

  EmbedResponse out;
  out.embeddings = std::move(*vectors);
  // Taken from the first vector alone: two vectors of 3 floats give 3, and no vectors give 0. The
  // other lengths and the requested dimensions are not compared with it.
  out.dimensions = out.embeddings.empty() ? 0 : out.embeddings.front().size();
  return out;
}

// True means the key was taken and false that it was refused; an error means the answers did not
// settle it.
core::Result<bool> openai_compat_validate_key(const HttpClient& default_client,
                                              const ProviderRequestContext& ctx,
                                              OpenAiVendor vendor) {
  auto listing = openai_compat_list_models(default_client, ctx, vendor);
  if (listing) return true;
  // Kept because the probe may prove nothing, and then this is the error to return.
  core::CoreError listing_error = std::move(listing).error();

  // The listing failed; a direct probe tells a refused key from a service
  // that answered in a shape we do not read. Only answers that show the
  // service itself took or refused the key count: a wrong host, a rate
  // limit or a failing server proves nothing, and the listing's error says
  // what went wrong.
  const std::string base = TRY(vendor_default_base_url(vendor, ctx));
  const HttpClient client = TRY(http_client_for_provider(default_client, ctx));
  // Repeats the listing's request to get at the status itself, which the listing's error holds
  // only as text.
  auto response = client.send(authorized_get(models_endpoint_url(base), ctx), ctx.stop);
  // A probe that gets no answer reports its own failure, not the listing's.
  if (!response) return std::unexpected(request_failed_error(response.error()));

  const int status = response->status();
  if (status == 401 || status == 403) return false;
  const bool success = response->is_success();
  // Answers such as 400 or 404 suggest the service got past the key. A 408, a 429, a redirect or a
  // 5xx shows nothing about it and returns the listing's error.
  const bool client_error = status >= 400 && status <= 499 && status != 408 && status != 429;
  if (!success && !client_error) return std::unexpected(std::move(listing_error));

  auto body = response->text();
  if (!body) return std::unexpected(std::move(listing_error));
  // A web page suggests that something other than the API answered, whatever the status.
  if (looks_like_html(*response, *body)) return std::unexpected(std::move(listing_error));
  // Only a success has to be JSON. A 200 with JSON in a shape the listing cannot read still gives
  // true, and so does a 404 with a plain text body.
  if (success && !base::json::parse(*body)) return std::unexpected(std::move(listing_error));
  return true;
}

}  // namespace tarsk::providers
