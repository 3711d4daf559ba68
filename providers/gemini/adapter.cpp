/*
 * Carries chat, streamed chat, model listing and embedding to Gemini's HTTP API and turns the
 * replies into the program's own records. The calls that wait for a whole reply share one path:
 * URL, client and request, then send_checked, read_body and a read of the JSON into a record.
 * Streaming instead starts a job that owns its inputs and delivers its failures through the
 * stream. The API key travels in the query of the URL, so the text of failed sends and error
 * statuses goes through provider_error or redacted.
 */
#include "providers/gemini/adapter.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <utility>

#include "base/json/parse.hpp"
#include "base/json/read.hpp"
#include "base/json/record_table.hpp"
#include "base/result.hpp"
#include "base/unicode.hpp"
#include "core/types/model_heuristics.hpp"
#include "providers/adapter_factories.hpp"
#include "providers/gemini/stream.hpp"
#include "providers/openai_compat/shared_records.hpp"
#include "providers/sse_events.hpp"

namespace tarsk::providers {

namespace {

using base::json::Json;
using base::json::member;

// Names the API in the status errors of chat, streaming and listing; embed passes a label of its
// own.
constexpr std::string_view kErrorLabel = "Gemini API";

// One entry of the model listing as it arrives, before listed_model turns it into a core::Model.
struct ListedModel {
  std::string name;
  std::optional<std::string> display_name;
  std::optional<std::vector<std::string>> supported_generation_methods;
};

// A missing list is kept apart from an empty one here, yet list_models returns no models for both.
struct ModelsReply {
  std::optional<std::vector<ListedModel>> models;
};

// The flag `true` is set on the one member that is not optional: listed_model makes the model's id
// from the name and has nothing to fall back on.
constexpr auto kListedModelTable = base::json::record_table<ListedModel>(
    "GeminiModel",
    {
        member<&ListedModel::name, base::json::read_string>({"name", true}),
        member<&ListedModel::display_name, base::json::read_optional_string>({"displayName"}),
        member<&ListedModel::supported_generation_methods, base::json::read_optional_string_list>(
            {"supportedGenerationMethods"}),
    });

// A named function because kModelsTable takes it as a template argument, so it must be declared
// before that table.
base::json::ReadResult<std::vector<ListedModel>> read_listed_models(const Json& value) {
  return base::json::read_list(value,
                               [](const Json& item) { return kListedModelTable.read(item); });
}

constexpr auto kModelsTable = base::json::record_table<ModelsReply>(
    "GeminiModelsResponse",
    {member<&ModelsReply::models, base::json::read_nullable<read_listed_models>>({"models"})});

// Mirrors one level of the reply's nesting: {"embeddings":[{"values":[0.5,1]}]} reads as an
// EmbedReply with one EmbedValues of two floats.
struct EmbedValues {
  std::vector<float> values;
};
struct EmbedReply {
  std::vector<EmbedValues> embeddings;
};

base::json::ReadResult<std::vector<float>> read_f32_list(const Json& value) {
  return base::json::read_list(value, base::json::read_f32);
}

constexpr auto kEmbedValuesTable = base::json::record_table<EmbedValues>(
    "GeminiEmbedValues", {member<&EmbedValues::values, read_f32_list>({"values", true})});

base::json::ReadResult<std::vector<EmbedValues>> read_embed_values(const Json& value) {
  return base::json::read_list(value,
                               [](const Json& item) { return kEmbedValuesTable.read(item); });
}

constexpr auto kEmbedTable = base::json::record_table<EmbedReply>(
    "GeminiBatchEmbedResponse",
    {member<&EmbedReply::embeddings, read_embed_values>({"embeddings", true})});

// A Provider error whose text has every occurrence of the key replaced.
core::CoreError provider_error(std::string_view text, std::string_view api_key) {
  return core::CoreError::provider(redact_api_key(text, api_key));
}

// An error from elsewhere (the reader of the event stream, the client), its
// text redacted with the variant kept.
core::CoreError redacted(core::CoreError error, std::string_view api_key) {
  // The empty key is tested first because find() matches an empty string in any text, which would
  // rebuild each error. An error that does not mention the key is returned untouched.
  if (api_key.empty() || error.message().find(api_key) == std::string::npos) return error;
  return provider_error(error.message(), api_key);
}

std::string model_url(const ProviderRequestContext& ctx, std::string_view model,
                      std::string_view method, std::string_view query) {
  // A non-empty `query` must bring its own trailing '&': "alt=sse&" gives "?alt=sse&key=…", and an
  // empty one gives "?key=…".
  return fmt::format("{}/models/{}:{}?{}key={}", gemini_base_url(ctx), model, method, query,
                     ctx.api_key);
}

// Sends the request; a failed send or a status outside 2xx becomes the
// operation's error (labelled as `label` says), the response otherwise.
core::Result<ProviderResponse> send_checked(const HttpClient& client,
                                            base::http::HttpRequest request,
                                            std::string_view send_label,
                                            std::string_view status_label,
                                            const ProviderRequestContext& ctx) {
  auto response = client.send(std::move(request), ctx.stop);
  if (!response) {
    return std::unexpected(provider_error(
        fmt::format("{}{}", send_label, describe_http_error(response.error())), ctx.api_key));
  }
  if (!response->is_success()) {
    // A body that cannot be read counts as empty, so the status is still reported instead of being
    // hidden by a second error.
    const std::string body = response->text().value_or("");
    return std::unexpected(
        provider_error(status_error_text(status_label, response->status(), body), ctx.api_key));
  }
  return std::move(*response);
}

// Reading the body can fail even after a good status. Such a failure carries the caller's parse
// label, not the send label.
core::Result<std::string> read_body(ProviderResponse& response, std::string_view parse_label,
                                    std::string_view api_key) {
  auto body = response.bytes();
  if (!body) {
    return std::unexpected(provider_error(
        fmt::format("{}{}", parse_label, describe_http_error(body.error())), api_key));
  }
  return std::move(*body);
}

// Lower-case hexadecimal without a prefix: 255 would give "ff".
std::string hex_nanos() { return fmt::format("{:x}", gemini_clock_nanos()); }

core::Model listed_model(const ProviderRequestContext& ctx, ListedModel listed) {
  core::Model model;
  model.provider_id = ctx.provider_id;
  constexpr std::string_view kPrefix = "models/";
  // "models/abc" becomes "abc", because model_url puts "models/" in front again when the model is
  // used. The size test leaves a bare "models/" whole, so cutting the prefix cannot produce an
  // empty id.
  model.model_id = listed.name.size() > kPrefix.size() && listed.name.starts_with(kPrefix)
                       ? listed.name.substr(kPrefix.size())
                       : listed.name;
  // Moving the name out is fine because `listed` is this function's own copy; its other fields are
  // still used below.
  model.name = listed.display_name ? std::move(*listed.display_name) : model.model_id;
  // The type is inferred from both id and name, so both have to be set by now.
  auto [type, capabilities] = core::infer_model_type(model.model_id, model.name);
  model.model_type = type;
  model.capabilities = std::move(capabilities);
  // Only image models record a mode. A listing without generation methods counts as an empty list,
  // which leaves the choice to the id alone.
  if (type == core::ModelType::Image) {
    model.image_config = base::json::JsonBox(
        Json{{"gemini_api_mode",
              gemini_api_mode(model.model_id, listed.supported_generation_methods.value_or(
                                                  std::vector<std::string>{}))}});
  }
  model.enabled = true;
  return model;
}

}  // namespace

// A base URL that is set is used as it stands: no version path is added and no slash trimmed here,
// and model_url appends "/models/" straight to it.
std::string gemini_base_url(const ProviderRequestContext& ctx) {
  return ctx.base_url ? *ctx.base_url : std::string(kGeminiDefaultBaseUrl);
}

// The first rule that matches decides: the "imagen-" prefix, then a listed "predict" method, then
// the image markers in the id. "gemini-3-pro-image" gives "predict" if that method is listed and
// "interactions" if not; an id that matches nothing gives "generate_content". Upper and lower case
// are treated alike in the id and the methods.
std::string gemini_api_mode(std::string_view model_id,
                            const std::vector<std::string>& supported_generation_methods) {
  std::string lower(model_id);
  for (char& c : lower) c = base::unicode::ascii_lower(c);
  if (lower.starts_with("imagen-")) return "predict";
  for (const std::string& method : supported_generation_methods) {
    std::string method_lower = method;
    for (char& c : method_lower) c = base::unicode::ascii_lower(c);
    if (method_lower == "predict") return "predict";
  }
  for (std::string_view marker : {"3.1-flash-image", "3.1-flash-lite-image", "3-pro-image"}) {
    if (lower.find(marker) != std::string::npos) return "interactions";
  }
  return "generate_content";
}

// The body of the job that chat_stream starts. There is no caller to return an error to, so each
// failure before the events begin is sent through `out` and ends the function.
void gemini_stream_parser(HttpClient client, std::string url, std::string api_key,
                          std::optional<CustomHeaders> custom_headers, GeminiRequest body,
                          ChunkSender& out) {
  base::http::HttpRequest request = new_request("POST", std::move(url));
  gemini_request_body(request, body);
  apply_custom_headers(request, custom_headers);
  // Comes after the custom headers, so none of them is applied over it.
  set_identity_encoding(request);

  auto response = client.send(std::move(request), out.stop_token());
  if (!response) {
    out.send_error(redacted(request_failed_error(response.error()), api_key));
    return;
  }
  if (!response->is_success()) {
    const std::string text = response->text().value_or("");
    out.send_error(
        provider_error(status_error_text(kErrorLabel, response->status(), text), api_key));
    return;
  }
  // A success status can still come with a web page in place of events. The check has to come
  // before the response is moved into the event reader.
  if (auto page = web_page_instead_of_events(*response, kErrorLabel)) {
    out.send_error(std::move(*page));
    return;
  }

  // The lambdas hold the key by value and receive the parsing state as an argument, so they do not
  // depend on this function's locals.
  hand_over_event_reading(
      out, parse_sse_events(std::move(*response)), GeminiStreamState(),
      [api_key](GeminiStreamState& state, const SseEvent& event, std::vector<ChunkItem>& items) {
        // A step has three outcomes: an error, which is queued and answered with true; a chunk,
        // which is queued; or nothing, when the event has no chunk to give. The last two answer
        // false.
        auto step = process_gemini_event(state, event.data);
        if (!step) {
          items.push_back(std::unexpected(redacted(std::move(step).error(), api_key)));
          return true;
        }
        if (*step) items.push_back(std::move(**step));
        return false;
      },
      [](GeminiStreamState& state, std::vector<ChunkItem>& items) {
        // The closing step adds exactly one more item, either a last chunk or an error.
        auto last = finish_gemini_stream(state);
        if (last) {
          items.push_back(std::move(*last));
        } else {
          items.push_back(std::unexpected(std::move(last).error()));
        }
      },
      [api_key](core::CoreError error) { return redacted(std::move(error), api_key); });
}

ChunkStream GeminiAdapter::chat_stream(const ProviderRequestContext& ctx,
                                       core::ChatRequest request) const {
  auto client = http_client_for_provider(client_, ctx);
  // The return type has no room for an error, so a client that cannot be made becomes a stream
  // that carries the error.
  if (!client) return ChunkStream::from_error(redacted(std::move(client).error(), ctx.api_key));
  std::string url = model_url(ctx, request.model, "streamGenerateContent", "alt=sse&");
  GeminiRequest body = build_gemini_request(request);
  // The job gets its own copies of the key and headers and takes over the client, URL and body, so
  // it needs neither ctx nor the request once this function returns. It is mutable because it
  // moves those captures on, which also means it can run only once.
  return spawn_provider_stream([client = std::move(*client), url = std::move(url),
                                api_key = ctx.api_key, headers = ctx.custom_headers,
                                body = std::move(body)](ChunkSender& out) mutable {
    gemini_stream_parser(std::move(client), std::move(url), std::move(api_key), std::move(headers),
                         std::move(body), out);
  });
}

core::Result<ChatResponse> GeminiAdapter::chat(const ProviderRequestContext& ctx,
                                               core::ChatRequest request) const {
  std::string url = model_url(ctx, request.model, "generateContent", "");
  const GeminiRequest body = build_gemini_request(request);
  const HttpClient client = TRY(http_client_for_provider(client_, ctx));

  base::http::HttpRequest http_request = new_request("POST", std::move(url));
  gemini_request_body(http_request, body);
  apply_custom_headers(http_request, ctx.custom_headers);
  ProviderResponse response =
      TRY(send_checked(client, std::move(http_request), "Request failed: ", kErrorLabel, ctx));
  const std::string text = TRY(read_body(response, "Parse error: ", ctx.api_key));
  // Errors of the reader are labelled like those of read_body, so a broken transfer and malformed
  // JSON both show as "Parse error: ".
  auto reply = read_gemini_response(text);
  if (!reply)
    return std::unexpected(provider_error("Parse error: " + reply.error().message, ctx.api_key));

  ChatResponse out;
  out.id = "gemini-" + hex_nanos();
  out.model = request.model;
  // Only the first candidate is used. A reply without candidates, or whose first one has no
  // content, gives a response with empty text, not an error.
  if (reply->candidates && !reply->candidates->empty() && reply->candidates->front().content) {
    // Declared outside the loop so that the tool calls of one reply share the same id state.
    GeminiToolCallIds ids;
    for (const GeminiPart& part : reply->candidates->front().content->parts) {
      // Text parts are joined with nothing between them: "Hel" and "lo" give "Hello". A part may
      // hold both text and a function call, so the two tests are independent.
      if (part.text) out.content += *part.text;
      if (part.function_call) {
        // The list is created at the first call, so a reply without tool calls leaves it unset
        // instead of empty.
        if (!out.tool_calls) out.tool_calls.emplace();
        out.tool_calls->push_back(gemini_tool_call(*part.function_call, ids));
      }
    }
  }
  if (reply->usage_metadata) out.usage = gemini_usage(*reply->usage_metadata);
  return out;
}

core::Result<std::vector<core::Model>> GeminiAdapter::list_models(
    const ProviderRequestContext& ctx) const {
  // The key goes into the query here too, which is why the errors below are built with
  // provider_error.
  const std::string url = models_endpoint_url(gemini_base_url(ctx)) + "?key=" + ctx.api_key;
  const HttpClient client = TRY(http_client_for_provider(client_, ctx));
  base::http::HttpRequest request = new_request("GET", url);
  apply_custom_headers(request, ctx.custom_headers);
  ProviderResponse response =
      TRY(send_checked(client, std::move(request), "Request failed: ", kErrorLabel, ctx));
  const std::string text = TRY(read_body(response, "Parse error: ", ctx.api_key));
  auto parsed = base::json::parse(text);
  if (!parsed)
    return std::unexpected(provider_error("Parse error: " + parsed.error().message, ctx.api_key));
  auto reply = kModelsTable.read(*parsed);
  if (!reply)
    return std::unexpected(provider_error("Parse error: " + reply.error().message, ctx.api_key));

  std::vector<core::Model> models;
  if (!reply->models) return models;
  models.reserve(reply->models->size());
  // The models keep the order of the reply. Each entry is moved from, so reply->models must not be
  // read after this loop.
  for (ListedModel& listed : *reply->models) models.push_back(listed_model(ctx, std::move(listed)));
  return models;
}

core::Result<EmbedResponse> GeminiAdapter::embed(const ProviderRequestContext& ctx,
                                                 EmbedRequest request) const {
  std::string url = model_url(ctx, request.model, "batchEmbedContents", "");
  Json requests = Json::array();
  // All inputs go into a single request, one entry each and in order. The model is repeated in
  // each entry with its "models/" prefix, although the URL names it as well.
  for (const std::string& input : request.input) {
    Json entry = Json{{"model", "models/" + request.model},
                      {"content", {{"parts", Json::array({Json{{"text", input}}})}}}};
    // The key is left out when no size was asked for, instead of being sent as null.
    if (request.dimensions) entry["outputDimensionality"] = *request.dimensions;
    requests.push_back(std::move(entry));
  }
  const HttpClient client = TRY(http_client_for_provider(client_, ctx));
  base::http::HttpRequest http_request = new_request("POST", std::move(url));
  set_json_body(http_request, base::json::compact(Json{{"requests", std::move(requests)}}));
  apply_custom_headers(http_request, ctx.custom_headers);
  ProviderResponse response = TRY(send_checked(
      client, std::move(http_request), "Gemini embed request failed: ", "Gemini embed API", ctx));
  const std::string text = TRY(read_body(response, "Gemini embed parse error: ", ctx.api_key));
  // Shared by the two steps that can fail with a ReadError, the JSON parse and the record read, so
  // both give the same label and redaction.
  auto parse_error = [&](const base::json::ReadError& error) {
    return std::unexpected(
        provider_error("Gemini embed parse error: " + error.message, ctx.api_key));
  };
  auto parsed = base::json::parse(text);
  if (!parsed) return parse_error(parsed.error());
  auto reply = kEmbedTable.read(*parsed);
  if (!reply) return parse_error(reply.error());

  EmbedResponse out;
  out.embeddings.reserve(reply->embeddings.size());
  for (EmbedValues& values : reply->embeddings) out.embeddings.push_back(std::move(values.values));
  // The size is taken from the first vector and the others are not compared with it. With no
  // vectors it is 0, since front() needs at least one.
  out.dimensions = out.embeddings.empty() ? 0 : out.embeddings.front().size();
  return out;
}

std::unique_ptr<ProviderAdapter> new_gemini_adapter() { return std::make_unique<GeminiAdapter>(); }

}  // namespace tarsk::providers
