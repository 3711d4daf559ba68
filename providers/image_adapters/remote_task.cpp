// ImageAdapter::poll and ImageAdapter::cancel: following and cancelling a
// remote task of a generic_json service.

#include <string>
#include <utility>

#include <fmt/format.h>

#include "providers/http_client.hpp"
#include "providers/image_adapters/http.hpp"
#include "providers/image_adapters/registry.hpp"
#include "providers/image_adapters/response.hpp"
#include "providers/openai_compat/shared_records.hpp"

namespace tarsk::providers {

namespace {

// Fills in each placeholder in one pass. For "/tasks/{task_id}/cancel" and "42" it copies
// "/tasks/", adds "42", moves `start` to 16 and appends "/cancel" after the loop. Inserted ids are
// not searched again, so an id that itself contains the placeholder cannot make the loop run on.
// An endpoint without a placeholder comes back unchanged.
std::string with_task_id(std::string_view endpoint, std::string_view task_id) {
  constexpr std::string_view kPlaceholder = "{task_id}";
  std::string out;
  // Enough for one placeholder; with more of them the string may simply grow.
  out.reserve(endpoint.size() + task_id.size());
  std::size_t start = 0;
  while (true) {
    const std::size_t at = endpoint.find(kPlaceholder, start);
    if (at == std::string_view::npos) break;
    out.append(endpoint.substr(start, at - start));
    out.append(task_id);
    start = at + kPlaceholder.size();
  }
  out.append(endpoint.substr(start));
  return out;
}

// The request to a task endpoint, with the key and the provider's headers.
base::http::HttpRequest task_request(std::string method, std::string_view endpoint,
                                     std::string_view task_id, std::string_view adapter_id,
                                     const ProviderRequestContext& ctx,
                                     const ImageAdapterConfig& config) {
  // The id goes in first, so the URL is resolved from the finished endpoint.
  base::http::HttpRequest request = new_request(
      std::move(method), resolve_image_endpoint_url(ctx, with_task_id(endpoint, task_id)));
  apply_image_auth(request, adapter_id, ctx, config);
  apply_custom_headers(request, ctx.custom_headers);
  return request;
}

// Client and transport failures below pass through here, because their text comes from outside
// this file and might quote the request.
core::CoreError redacted_provider_error(std::string text, std::string_view key) {
  return core::CoreError::provider(redact_api_key(text, key));
}

}  // namespace

core::Result<ImageResult> ImageAdapter::poll(const ProviderRequestContext& ctx,
                                             std::string_view task_id,
                                             const ImageAdapterConfig& config) const {
  // An error here, whereas cancel() treats its missing endpoint as success: without polling there
  // is no result to give. The text holds only the adapter id, so it needs no redaction.
  if (!config.poll_endpoint) {
    return std::unexpected(
        core::CoreError::provider(fmt::format("{} does not define a polling endpoint", id_)));
  }
  auto client = http_client_for_provider(HttpClient(), ctx);
  if (!client)
    return std::unexpected(redacted_provider_error(client.error().message(), ctx.api_key));
  auto response =
      client->send(task_request("GET", *config.poll_endpoint, task_id, id_, ctx, config), ctx.stop);
  // Covers only exchanges that brought no response. An HTTP error status still arrives as a
  // response and is left to decode_image_response.
  if (!response) {
    return std::unexpected(redacted_provider_error(
        fmt::format("Image polling failed: {}", describe_http_error(response.error())),
        ctx.api_key));
  }
  return redacted_error_text(decode_image_response(*response, id_, config, *client, ctx.stop),
                             ctx.api_key);
}

core::Result<void> ImageAdapter::cancel(const ProviderRequestContext& ctx, std::string_view task_id,
                                        const ImageAdapterConfig& config) const {
  // Returns before a client is built, so even unusable client settings cannot make this case fail.
  if (!config.cancel_endpoint) return {};
  auto client = http_client_for_provider(HttpClient(), ctx);
  if (!client)
    return std::unexpected(redacted_provider_error(client.error().message(), ctx.api_key));
  auto response = client->send(
      task_request("POST", *config.cancel_endpoint, task_id, id_, ctx, config), ctx.stop);
  // Stays empty until one of two failures fills it: no response at all, or a status from 400 to
  // 599. So 404 is reported as a failed cancellation, while 204 returns success. The response body
  // is not looked at in either case.
  std::string failure;
  if (!response) {
    failure = describe_http_error(response.error());
  } else if (response->status() >= 400 && response->status() <= 599) {
    failure = fmt::format("HTTP status {}", http_status_text(response->status()));
  } else {
    return {};
  }
  return std::unexpected(
      redacted_provider_error(fmt::format("Image cancellation failed: {}", failure), ctx.api_key));
}

}  // namespace tarsk::providers
