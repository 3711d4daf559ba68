#include "providers/anthropic/adapter.hpp"

#include <nlohmann/json.hpp>

#include <utility>

#include "base/json/parse.hpp"
#include "base/json/read.hpp"
#include "base/json/record_table.hpp"
#include "base/result.hpp"
#include "base/unicode.hpp"
#include "core/types/model_heuristics.hpp"
#include "core/url_parse.hpp"
#include "providers/adapter_factories.hpp"
#include "providers/anthropic/replies.hpp"
#include "providers/anthropic/request.hpp"
#include "providers/sse_events.hpp"

namespace tarsk::providers {

namespace {

using base::json::member;

struct ModelInfo {
  std::string id;
  std::optional<std::string> display_name;
};

struct ModelsReply {
  std::vector<ModelInfo> data;
};

constexpr auto kModelInfoTable = base::json::record_table<ModelInfo>(
    "AnthropicModelInfo",
    {
        member<&ModelInfo::id, base::json::read_string>({"id", true}),
        member<&ModelInfo::display_name, base::json::read_optional_string>({"display_name"}),
    });

base::json::ReadResult<std::vector<ModelInfo>> read_model_infos(const base::json::Json& value) {
  return base::json::read_list(
      value, [](const base::json::Json& item) { return kModelInfoTable.read(item); });
}

constexpr auto kModelsTable = base::json::record_table<ModelsReply>(
    "AnthropicModelsResponse", {member<&ModelsReply::data, read_model_infos>({"data", true})});

core::CoreError parse_error(std::string_view message) {
  return core::CoreError::provider("Parse error: " + std::string(message));
}

core::CoreError status_error(ProviderResponse& response) {
  const std::string body = response.text().value_or("");
  return core::CoreError::provider(
      status_error_text(kAnthropicErrorLabel, response.status(), body));
}

bool has_header(const std::optional<CustomHeaders>& headers, std::string_view name) {
  if (!headers) return false;
  for (const auto& [key, value] : *headers) {
    if (key.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < key.size() && same; ++i) {
      same = base::unicode::ascii_lower(key[i]) == base::unicode::ascii_lower(name[i]);
    }
    if (same) return true;
  }
  return false;
}

// The host of the built-in base, as the URL parser serialises it.
const std::string& default_host() {
  static const std::string host =
      core::parse_absolute_url(kAnthropicDefaultBaseUrl).value().host.value();
  return host;
}

bool looks_like_html(const ProviderResponse& response, std::string_view body) {
  if (auto type = response.header("content-type")) {
    std::string lower(*type);
    for (char& c : lower) c = base::unicode::ascii_lower(c);
    if (lower.find("text/html") != std::string::npos) return true;
  }
  const auto start = body.find_first_not_of(" \t\r\n");
  return start != std::string_view::npos && body[start] == '<';
}

core::Model listed_model(const ProviderRequestContext& ctx, ModelInfo info) {
  core::Model model;
  model.provider_id = ctx.provider_id;
  model.name = info.display_name ? std::move(*info.display_name) : info.id;
  model.model_id = std::move(info.id);
  auto [type, capabilities] = core::infer_model_type(model.model_id, model.name);
  model.model_type = type;
  model.capabilities = std::move(capabilities);
  model.enabled = true;
  return model;
}

}  // namespace

core::CoreError anthropic_embedding_unsupported_error() {
  return core::CoreError::provider(
      "Anthropic does not support embedding API. Please use an OpenAI-compatible or Gemini "
      "provider for embeddings.");
}

void anthropic_stream_parser(HttpClient client, std::string url, std::string api_key,
                             std::optional<CustomHeaders> custom_headers, AnthropicRequest body,
                             ChunkSender& out) {
  auto response = client.send(
      anthropic_messages_request(std::move(url), api_key, body, custom_headers, /*stream=*/true),
      out.stop_token());
  if (!response) {
    out.send_error(request_failed_error(response.error()));
    return;
  }
  if (!response->is_success()) {
    out.send_error(status_error(*response));
    return;
  }
  if (auto page = web_page_instead_of_events(*response, kAnthropicErrorLabel)) {
    out.send_error(std::move(*page));
    return;
  }

  hand_over_event_reading(
      out, parse_sse_events(std::move(*response)), AnthropicStreamState(),
      [](AnthropicStreamState& state, const SseEvent& event, std::vector<ChunkItem>& items) {
        if (append_quick_anthropic_delta(state, event.data, items)) return false;
        auto step = process_anthropic_event(state, event.event, event.data);
        if (!step) {
          items.push_back(std::unexpected(std::move(step).error()));
          return true;
        }
        if (!*step) return false;
        const bool done = (*step)->done;
        items.push_back(std::move(**step));
        return done;
      },
      [](AnthropicStreamState&, std::vector<ChunkItem>& items) {
        items.push_back(std::unexpected(stream_ended_without_terminal_error()));
      },
      [](core::CoreError error) { return error; });
}

ChunkStream AnthropicAdapter::chat_stream(const ProviderRequestContext& ctx,
                                          core::ChatRequest request) const {
  auto client = http_client_for_provider(client_, ctx);
  if (!client) return ChunkStream::from_error(std::move(client).error());
  std::string url = anthropic_messages_url(ctx);
  AnthropicConversation converted = anthropic_convert_messages(request.messages);
  AnthropicRequest body = build_anthropic_request(request, std::move(converted.system),
                                                  std::move(converted.messages), true);
  return spawn_provider_stream([client = std::move(*client), url = std::move(url),
                                api_key = ctx.api_key, headers = ctx.custom_headers,
                                body = std::move(body)](ChunkSender& out) mutable {
    anthropic_stream_parser(std::move(client), std::move(url), std::move(api_key),
                            std::move(headers), std::move(body), out);
  });
}

core::Result<ChatResponse> AnthropicAdapter::chat(const ProviderRequestContext& ctx,
                                                  core::ChatRequest request) const {
  std::string url = anthropic_messages_url(ctx);
  AnthropicConversation converted = anthropic_convert_messages(request.messages);
  const AnthropicRequest body = build_anthropic_request(
      request, std::move(converted.system), std::move(converted.messages), std::nullopt);
  const HttpClient client = TRY(http_client_for_provider(client_, ctx));
  auto response = client.send(
      anthropic_messages_request(std::move(url), ctx.api_key, body, ctx.custom_headers, false),
      ctx.stop);
  if (!response) return std::unexpected(request_failed_error(response.error()));
  if (!response->is_success()) return std::unexpected(status_error(*response));
  auto text = response->bytes();
  if (!text) return std::unexpected(parse_error(describe_http_error(text.error())));
  return parse_anthropic_response(*text);
}

core::Result<std::vector<core::Model>> AnthropicAdapter::list_models(
    const ProviderRequestContext& ctx) const {
  const std::string url = models_endpoint_url(anthropic_base_url(ctx));
  auto parsed_url = core::parse_url_or_reason(url);
  if (!parsed_url) {
    return std::unexpected(core::CoreError::provider("Invalid models URL: " + parsed_url.error()));
  }
  const HttpClient client = TRY(http_client_for_provider(client_, ctx));

  base::http::HttpRequest request = new_request("GET", url);
  request.headers.push_back({"x-api-key", ctx.api_key});
  request.headers.push_back({"anthropic-version", std::string(kAnthropicVersion)});
  // A relay on another host may want the key as a bearer token; the service
  // itself takes only x-api-key.
  if (!has_header(ctx.custom_headers, "authorization") && parsed_url->host != default_host()) {
    set_bearer_auth(request, ctx.api_key);
  }
  apply_custom_headers(request, ctx.custom_headers);

  auto response = client.send(std::move(request), ctx.stop);
  if (!response) return std::unexpected(request_failed_error(response.error()));
  if (!response->is_success()) return std::unexpected(status_error(*response));
  auto text = response->bytes();
  if (!text) return std::unexpected(parse_error(describe_http_error(text.error())));
  auto parsed = base::json::parse(*text);
  if (!parsed) return std::unexpected(parse_error(parsed.error().message));
  auto reply = kModelsTable.read(*parsed);
  if (!reply) return std::unexpected(parse_error(reply.error().message));

  std::vector<core::Model> models;
  models.reserve(reply->data.size());
  for (ModelInfo& info : reply->data) models.push_back(listed_model(ctx, std::move(info)));
  return models;
}

core::Result<EmbedResponse> AnthropicAdapter::embed(const ProviderRequestContext&,
                                                    EmbedRequest) const {
  return std::unexpected(anthropic_embedding_unsupported_error());
}

core::Result<bool> AnthropicAdapter::validate_key(const ProviderRequestContext& ctx) const {
  auto listing = list_models(ctx);
  if (listing) return true;
  core::CoreError listing_error = std::move(listing).error();

  const HttpClient client = TRY(http_client_for_provider(client_, ctx));
  base::http::HttpRequest probe = new_request("POST", anthropic_messages_url(ctx));
  probe.headers.push_back({"x-api-key", ctx.api_key});
  probe.headers.push_back({"anthropic-version", std::string(kAnthropicVersion)});
  probe.headers.push_back({"content-type", "application/json"});
  probe.body = "{}";
  apply_custom_headers(probe, ctx.custom_headers);

  auto response = client.send(std::move(probe), ctx.stop);
  if (!response) {
    return std::unexpected(core::CoreError::provider("Validation request failed: " +
                                                     describe_http_error(response.error())));
  }
  const int status = response->status();
  if (status == 401 || status == 403) return false;
  // Only an answer from the service itself proves the key: a rate limit, a
  // time-out, a server error or another host's page says nothing about it.
  const bool success = response->is_success();
  const bool client_error = status >= 400 && status <= 499 && status != 408 && status != 429;
  if (!success && !client_error) return std::unexpected(std::move(listing_error));
  auto body = response->text();
  if (!body || looks_like_html(*response, *body)) return std::unexpected(std::move(listing_error));
  if (success && !base::json::parse(*body)) return std::unexpected(std::move(listing_error));
  return true;
}

std::unique_ptr<ProviderAdapter> new_anthropic_adapter() {
  return std::make_unique<AnthropicAdapter>();
}

}  // namespace tarsk::providers
