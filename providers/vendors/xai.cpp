/*
 * Fetches xAI's image-generation models and folds them into the ordinary model listing.
 * XaiAdapter::list_models runs the shared listing first, then discover_xai_image_models, which
 * sends the request, has the body parsed and turns it into model records. The discovery returns
 * its failures as errors, and list_models alone decides to log them and carry on. Parsing and
 * record building need no network and can be used separately.
 */
#include "providers/vendors/xai.hpp"

#include <nlohmann/json.hpp>

#include <utility>

#include "base/json/parse.hpp"
#include "base/json/read.hpp"
#include "base/json/record_table.hpp"
#include "base/log.hpp"
#include "base/result.hpp"
#include "base/unicode.hpp"
#include "providers/adapter_factories.hpp"

namespace tarsk::providers {

namespace {

namespace json = base::json;
using Json = nlohmann::ordered_json;

constexpr std::string_view kXaiLogTarget = "tarsk_providers::xai";
// Limits the quote of an invalid reply only; an error status quotes its body in full.
constexpr std::size_t kQuotedBodyBytes = 200;

// The id is required and the aliases are optional, so an entry with only a "name" makes the reply
// invalid.
constexpr auto kImageModelTable = json::record_table<XaiImageModel>(
    "XaiImageModel", {
                         json::member<&XaiImageModel::id, json::read_string>({"id", true}),
                         json::member<&XaiImageModel::aliases, json::read_string_list>({"aliases"}),
                     });

json::ReadResult<std::vector<XaiImageModel>> read_image_model_list(const Json& value) {
  return json::read_list(value, [](const Json& item) { return kImageModelTable.read(item); });
}

// Null reads as an empty list.
json::ReadResult<std::vector<XaiImageModel>> read_image_model_list_or_null(const Json& value) {
  // Lets {"data":null,"models":[{"id":"m"}]} read as one model instead of failing on the null.
  if (json::is_null(value)) return std::vector<XaiImageModel>();
  return read_image_model_list(value);
}

// Neither list is required, so {} is a valid reply with no models.
constexpr auto kReplyTable = json::record_table<XaiImageModelsResponse>(
    "XaiImageModelsResponse",
    {
        json::member<&XaiImageModelsResponse::data, read_image_model_list_or_null>({"data"}),
        json::member<&XaiImageModelsResponse::models, read_image_model_list_or_null>({"models"}),
    });

core::CoreError discovery_error(std::string message) {
  return core::CoreError::provider(std::move(message));
}

}  // namespace

// Tries the object form first and the bare list second. When neither fits, the error of the object
// form is returned, as that is the fuller form of the reply.
json::ReadResult<XaiImageModelsResponse> parse_xai_image_models(std::string_view body) {
  Json value = TRY(json::parse(body));
  auto reply = kReplyTable.read(value);
  if (reply) return reply;
  auto list = read_image_model_list(value);
  if (!list) return std::unexpected(std::move(reply).error());
  XaiImageModelsResponse out;
  out.data = std::move(*list);
  return out;
}

// Repeated names are kept here: an id that occurs in both lists gives two records, and the merge
// into the listing has to cope with that.
std::vector<core::Model> xai_image_model_records(const ProviderRequestContext& ctx,
                                                 const XaiImageModelsResponse& reply) {
  std::vector<core::Model> records;
  auto add = [&](const std::string& name) {
    core::Model model;
    model.provider_id = ctx.provider_id;
    model.model_id = name;
    model.name = name;
    model.group_name = "grok-imagine";
    model.model_type = core::ModelType::Image;
    model.enabled = true;
    records.push_back(std::move(model));
  };
  for (const auto* list : {&reply.data, &reply.models}) {
    for (const XaiImageModel& model : *list) {
      add(model.id);
      for (const std::string& alias : model.aliases) add(alias);
    }
  }
  return records;
}

core::Result<std::vector<core::Model>> discover_xai_image_models(const ProviderRequestContext& ctx,
                                                                 const ClientLimits& limits) {
  // Starts from a fresh HttpClient and takes over only the limits, so a client passed to the
  // adapter does not serve this request. A proxy that cannot be used returns here, before anything
  // is sent.
  HttpClient client = TRY(http_client_for_provider(HttpClient(), ctx)).with_limits(limits);
  // Without a base URL in the context, xAI's built-in one is used. The loop below strips every
  // trailing slash, so "/v1//" becomes "/v1".
  std::string base =
      ctx.base_url ? *ctx.base_url : std::string(vendor_builtin_base_url(OpenAiVendor::Xai));
  while (base.ends_with('/')) base.pop_back();

  base::http::HttpRequest request = new_request("GET", base + "/image-generation-models");
  set_bearer_auth(request, ctx.api_key);
  apply_custom_headers(request, ctx.custom_headers);
  auto response = client.send(std::move(request), ctx.stop);
  if (!response) {
    return std::unexpected(discovery_error("xAI image model discovery failed: " +
                                           describe_http_error(response.error())));
  }
  if (!response->is_success()) {
    // A body that cannot be read becomes empty text, so the status is still reported.
    const std::string body = response->text().value_or("");
    return std::unexpected(discovery_error("xAI image model discovery failed (" +
                                           http_status_text(response->status()) + "): " + body));
  }
  auto body = response->text();
  if (!body) {
    return std::unexpected(discovery_error("xAI image model discovery response was unreadable: " +
                                           describe_http_error(body.error())));
  }
  auto reply = parse_xai_image_models(*body);
  if (!reply) {
    // The parser's error is dropped in favour of the start of the body. The cut respects UTF-8:
    // 199 ASCII bytes followed by a two-byte character give 199 bytes, not half a character.
    return std::unexpected(
        discovery_error("xAI image model discovery response was invalid: " +
                        std::string(base::unicode::cut_utf8(*body, kQuotedBodyBytes))));
  }
  return xai_image_model_records(ctx, *reply);
}

core::Result<std::vector<core::Model>> XaiAdapter::list_models(
    const ProviderRequestContext& ctx) const {
  // A failure here returns at once, so no discovery request follows a failed listing.
  std::vector<core::Model> models = TRY(OpenAiStyleAdapter::list_models(ctx));
  auto discovered = discover_xai_image_models(ctx, client().limits());
  if (!discovered) {
    base::log::warn(kXaiLogTarget, "xAI image model discovery failed: {}",
                    discovered.error().display());
    // The shared listing is returned unchanged, so callers learn of the failure only from the log.
    return models;
  }
  merge_image_models(models, std::move(*discovered));
  return models;
}

std::unique_ptr<ProviderAdapter> new_xai_adapter() { return std::make_unique<XaiAdapter>(); }

}  // namespace tarsk::providers
