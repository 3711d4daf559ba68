/*
 * Adds reranking and image model discovery to the OpenAI-style adapter. Both build a request on
 * the vendor's base URL, send it with the context's key, custom headers and stop signal, and turn
 * each kind of failure into a Provider error with its own wording. list_models() joins the
 * inherited chat listing with the discovered image models. The rerank reply is read by the shared
 * native rerank parser.
 */
#include "providers/vendors/siliconflow.hpp"

#include <nlohmann/json.hpp>

#include <utility>

#include "base/log.hpp"
#include "base/result.hpp"
#include "providers/adapter_factories.hpp"
#include "providers/openai_compat/reply_records.hpp"
#include "providers/vendors/native_rerank.hpp"

namespace tarsk::providers {

namespace {

constexpr std::string_view kSiliconflowLogTarget = "tarsk_providers::siliconflow";

core::CoreError provider_error(std::string message) {
  return core::CoreError::provider(std::move(message));
}

}  // namespace

// An ordered JSON object keeps the keys in the order they are set here. return_documents is false
// because callers get back only an index and a score for each result, so the texts need not be
// sent again.
std::string siliconflow_rerank_body(const RerankRequest& request) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["model"] = request.model;
  body["query"] = request.query;
  body["documents"] = request.documents;
  body["top_n"] = request.top_n;
  body["return_documents"] = false;
  return base::json::compact(body);
}

// The checks run from the outside in: base URL and client, transport, status, body text, then
// JSON. Each returns at once, so the parser sees only the body of a successful answer.
core::Result<RerankResponse> SiliconFlowAdapter::rerank(const ProviderRequestContext& ctx,
                                                        RerankRequest request) const {
  const std::string base = TRY(vendor_default_base_url(OpenAiVendor::SiliconFlow, ctx));
  HttpClient client = TRY(http_client_for_provider(own_client_, ctx));

  base::http::HttpRequest http_request = new_request("POST", base + "/rerank");
  set_bearer_auth(http_request, ctx.api_key);
  set_json_body(http_request, siliconflow_rerank_body(request));
  apply_custom_headers(http_request, ctx.custom_headers);
  auto response = client.send(std::move(http_request), ctx.stop);
  if (!response) {
    return std::unexpected(provider_error("SiliconFlow rerank request failed: " +
                                          describe_http_error(response.error())));
  }
  if (!response->is_success()) {
    // If the error body cannot be read, the status is still reported, just without text after it.
    const std::string body = response->text().value_or("");
    return std::unexpected(provider_error("SiliconFlow rerank API error " +
                                          http_status_text(response->status()) + ": " + body));
  }
  auto body = response->text();
  if (!body) {
    return std::unexpected(
        provider_error("SiliconFlow rerank body error: " + describe_http_error(body.error())));
  }
  auto parsed = parse_native_rerank_response(*body);
  if (!parsed) {
    return std::unexpected(
        provider_error("SiliconFlow rerank parse error: " + parsed.error().message));
  }
  // The parser's result has a different error type from this function's, so the response is moved
  // out of it and not returned with it.
  return std::move(*parsed);
}

// Results are built by hand from the returned ids: each id also serves as the name, and each
// record is an enabled image model in the group "image".
core::Result<std::vector<core::Model>> SiliconFlowAdapter::discover_image_models(
    const ProviderRequestContext& ctx) const {
  HttpClient client = TRY(http_client_for_provider(own_client_, ctx));
  // All trailing slashes go, so a base ending in "/v1//" gives "/v1/models?type=image" with single
  // slashes.
  std::string base = TRY(vendor_default_base_url(OpenAiVendor::SiliconFlow, ctx));
  while (base.ends_with('/')) base.pop_back();

  base::http::HttpRequest request = new_request("GET", base + "/models?type=image");
  set_bearer_auth(request, ctx.api_key);
  apply_custom_headers(request, ctx.custom_headers);
  auto response = client.send(std::move(request), ctx.stop);
  if (!response) {
    return std::unexpected(provider_error("SiliconFlow image model discovery failed: " +
                                          describe_http_error(response.error())));
  }
  if (!response->is_success()) {
    const std::string body = response->text().value_or("");
    return std::unexpected(provider_error("SiliconFlow image model discovery failed (" +
                                          http_status_text(response->status()) + "): " + body));
  }
  auto body = response->text();
  if (!body) {
    return std::unexpected(
        provider_error("SiliconFlow image model discovery response was invalid: " +
                       describe_http_error(body.error())));
  }
  auto ids = read_siliconflow_model_items(*body);
  if (!ids) {
    return std::unexpected(provider_error(
        "SiliconFlow image model discovery response was invalid: " + ids.error().message));
  }
  std::vector<core::Model> records;
  records.reserve(ids->size());
  for (std::string& id : *ids) {
    core::Model model;
    model.provider_id = ctx.provider_id;
    // The id is copied first and moved second; the other way round, model_id would be taken from a
    // moved-from string.
    model.model_id = id;
    model.name = std::move(id);
    model.group_name = "image";
    model.model_type = core::ModelType::Image;
    model.enabled = true;
    records.push_back(std::move(model));
  }
  return records;
}

// Only the chat listing can fail the call. Image discovery is an extra: when it fails, the error
// is logged and the chat models are returned unchanged.
core::Result<std::vector<core::Model>> SiliconFlowAdapter::list_models(
    const ProviderRequestContext& ctx) const {
  std::vector<core::Model> models = TRY(OpenAiStyleAdapter::list_models(ctx));
  auto discovered = discover_image_models(ctx);
  if (!discovered) {
    base::log::warn(kSiliconflowLogTarget, "SiliconFlow image model discovery failed: {}",
                    discovered.error().display());
    return models;
  }
  // Merging, not appending, keeps a model found by both requests from being listed twice, and
  // gives it the image type.
  merge_image_models(models, std::move(*discovered));
  return models;
}

std::unique_ptr<ProviderAdapter> new_siliconflow_adapter() {
  return std::make_unique<SiliconFlowAdapter>();
}

}  // namespace tarsk::providers
