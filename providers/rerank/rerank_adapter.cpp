/*
 * Serves three rerank services with one adapter class that reads its differences from a constant
 * vendor record. A rerank builds the JSON body, sends it with the bearer key and any custom
 * headers, and turns a failure at sending, status, body or parsing into a provider error that
 * opens with the vendor's word. The key check runs through that same path, while the model list
 * and the refusals are made locally. The adapter keeps only a reference to its record, so the
 * records live in function statics that last as long as the program.
 */
#include "providers/rerank/rerank_adapter.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "base/json/value.hpp"
#include "base/result.hpp"
#include "providers/adapter_factories.hpp"
#include "providers/vendors/native_rerank.hpp"

namespace tarsk::providers {

namespace {

// The vendor records hold views into these arrays and not copies, so the arrays need static
// storage.
constexpr std::array<std::string_view, 3> kJinaModels = {
    "jina-reranker-v3", "jina-reranker-v2-base-multilingual", "jina-colbert-v2"};
constexpr std::array<std::string_view, 3> kCohereModels = {"rerank-v4.0-pro", "rerank-v4.0-fast",
                                                           "rerank-v3.5"};
constexpr std::array<std::string_view, 4> kVoyageModels = {"rerank-2.5", "rerank-2.5-lite",
                                                           "rerank-2", "rerank-2-lite"};

core::CoreError provider_error(std::string message) {
  return core::CoreError::provider(std::move(message));
}

}  // namespace

// The static is built once, on the first call, and C++ makes that step thread-safe. Fields left
// out, here send_truncation, keep their default of false.
const RerankVendor& jina_vendor() {
  static const RerankVendor vendor{.word = "Jina",
                                   .default_base_url = "https://api.jina.ai/v1",
                                   .top_n_key = "top_n",
                                   .send_return_documents = true,
                                   .models = kJinaModels,
                                   .key_check_model = "jina-reranker-v3"};
  return vendor;
}

// Neither optional flag is set, so the request body has just the four common keys.
const RerankVendor& cohere_vendor() {
  static const RerankVendor vendor{.word = "Cohere",
                                   .default_base_url = "https://api.cohere.com/v2",
                                   .top_n_key = "top_n",
                                   .models = kCohereModels,
                                   .key_check_model = "rerank-v4.0-fast"};
  return vendor;
}

// The result limit goes out under "top_k" here, though callers still fill in top_n.
const RerankVendor& voyage_vendor() {
  static const RerankVendor vendor{.word = "Voyage",
                                   .default_base_url = "https://api.voyageai.com/v1",
                                   .top_n_key = "top_k",
                                   .send_truncation = true,
                                   .models = kVoyageModels,
                                   .key_check_model = "rerank-2.5-lite"};
  return vendor;
}

std::unique_ptr<ProviderAdapter> new_jina_adapter() {
  return std::make_unique<RerankOnlyAdapter>(jina_vendor());
}
std::unique_ptr<ProviderAdapter> new_cohere_adapter() {
  return std::make_unique<RerankOnlyAdapter>(cohere_vendor());
}
std::unique_ptr<ProviderAdapter> new_voyage_adapter() {
  return std::make_unique<RerankOnlyAdapter>(voyage_vendor());
}

// The ordered JSON type keeps keys as inserted, where the plain one would sort them. For Voyage's
// key check this gives
// {"model":"rerank-2.5-lite","query":"test","documents":["test"],"top_k":1,"truncation":true}. A
// switch that is off leaves its key out altogether.
std::string rerank_request_body(const RerankVendor& vendor, const RerankRequest& request) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["model"] = request.model;
  body["query"] = request.query;
  body["documents"] = request.documents;
  body[std::string(vendor.top_n_key)] = request.top_n;
  if (vendor.send_return_documents) body["return_documents"] = false;
  if (vendor.send_truncation) body["truncation"] = true;
  return base::json::compact(body);
}

// One place builds the text, so chat, streams and embeddings refuse in the same words, for example
// "Jina provider only supports rerank in Tarsk".
core::CoreError RerankOnlyAdapter::refusal() const {
  return provider_error(fmt::format("{} provider only supports rerank in Tarsk", vendor_.word));
}

core::Result<ChatResponse> RerankOnlyAdapter::chat(const ProviderRequestContext&,
                                                   core::ChatRequest) const {
  return std::unexpected(refusal());
}

ChunkStream RerankOnlyAdapter::chat_stream(const ProviderRequestContext&, core::ChatRequest) const {
  // A stream has no result to carry an error, so the refusal travels as an item of the stream.
  return ChunkStream::from_error(refusal());
}

core::Result<EmbedResponse> RerankOnlyAdapter::embed(const ProviderRequestContext&,
                                                     EmbedRequest) const {
  return std::unexpected(refusal());
}

// Only the provider's id is taken from the context. The key plays no part, so a listing that
// succeeds says nothing about it, and validate_key has to make a real call.
core::Result<std::vector<core::Model>> RerankOnlyAdapter::list_models(
    const ProviderRequestContext& ctx) const {
  std::vector<core::Model> models;
  models.reserve(vendor_.models.size());
  for (std::string_view id : vendor_.models) {
    core::Model model;
    model.provider_id = ctx.provider_id;
    model.model_id = std::string(id);
    // The id doubles as the display name, since the fixed lists hold nothing else.
    model.name = std::string(id);
    model.model_type = core::ModelType::Rerank;
    model.enabled = true;
    models.push_back(std::move(model));
  }
  return models;
}

core::Result<RerankResponse> RerankOnlyAdapter::rerank(const ProviderRequestContext& ctx,
                                                       RerankRequest request) const {
  // The base is used as given: a trailing slash stays and doubles before
  // "rerank".
  const std::string endpoint =
      (ctx.base_url ? *ctx.base_url : std::string(vendor_.default_base_url)) + "/rerank";
  // TRY leaves the function when no client can be had for this context, for instance because of an
  // unusable proxy. That error goes back as it is, without the vendor's word in front.
  HttpClient client = TRY(http_client_for_provider(client_, ctx));

  base::http::HttpRequest http_request = new_request("POST", endpoint);
  set_bearer_auth(http_request, ctx.api_key);
  set_json_body(http_request, rerank_request_body(vendor_, request));
  apply_custom_headers(http_request, ctx.custom_headers);
  // The caller's stop token goes along, so a call under a time limit can be told to end while it
  // is being sent.
  auto response = client.send(std::move(http_request), ctx.stop);
  if (!response) {
    return std::unexpected(provider_error(fmt::format("{} rerank request failed: {}", vendor_.word,
                                                      describe_http_error(response.error()))));
  }
  if (!response->is_success()) {
    // A body that cannot be read counts as empty here: the status is the more useful part and is
    // still reported, with nothing after the colon.
    const std::string body = response->text().value_or("");
    return std::unexpected(provider_error(fmt::format("{} rerank API error {}: {}", vendor_.word,
                                                      http_status_text(response->status()), body)));
  }
  auto body = response->text();
  // After a success status an unreadable body is an error of its own, because there are no results
  // to return without it.
  if (!body) {
    return std::unexpected(provider_error(
        fmt::format("{} rerank body error: {}", vendor_.word, describe_http_error(body.error()))));
  }
  // A success status does not settle the matter: a body that does not have the expected form still
  // fails, with the parser's message after the vendor's word.
  auto parsed = parse_native_rerank_response(*body);
  if (!parsed) {
    return std::unexpected(provider_error(
        fmt::format("{} rerank parse error: {}", vendor_.word, parsed.error().message)));
  }
  return std::move(*parsed);
}

// The probe runs through rerank, so it uses the same address, proxy, headers and stop token as a
// real call. The outcome is true or an error and never false: a network failure comes back as an
// error, just as a rejected key does.
core::Result<bool> RerankOnlyAdapter::validate_key(const ProviderRequestContext& ctx) const {
  RerankRequest probe{.model = std::string(vendor_.key_check_model),
                      .query = "test",
                      .documents = {"test"},
                      .top_n = 1};
  auto result = rerank(ctx, std::move(probe));
  // The two results hold different value types, so the error is moved out and wrapped again. Its
  // text stays as rerank wrote it.
  if (!result) return std::unexpected(std::move(result).error());
  return true;
}

}  // namespace tarsk::providers
