#include "gateway/native/native_passthrough.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <memory>
#include <vector>

#include "base/json/parse.hpp"
#include "base/log.hpp"
#include "base/unicode.hpp"
#include "core/crypto.hpp"
#include "core/proxy.hpp"
#include "core/repo/provider/provider_repo.hpp"
#include "core/repo/settings_store.hpp"
#include "gateway/chat/gateway_api_error.hpp"
#include "gateway/chat/upstream_selection.hpp"
#include "gateway/native/native_relay.hpp"
#include "gateway/native/native_upstream.hpp"
#include "providers/http_client.hpp"
#include "providers/request_context.hpp"

namespace tarsk::gateway {
namespace {

constexpr std::string_view kNativeTarget = "tarsk_gateway::native";

// The gateway's own (the key, framing, coding) and Expect: the client's
// 100-continue was answered by the gateway, and an upstream that does not
// answer it would hold the request back (libcurl waits a second for it).
bool dropped_client_header(std::string_view name) {
  static constexpr std::array<std::string_view, 9> kDropped = {
      "host",       "content-length",    "authorization",
      "x-api-key",  "x-goog-api-key",    "accept-encoding",
      "connection", "transfer-encoding", "expect"};
  for (const auto dropped : kDropped) {
    if (base::unicode::equals_ignoring_ascii_case(name, dropped)) return true;
  }
  return false;
}

struct ChosenUpstream {
  core::ProviderConfig provider;
  std::optional<std::string> model_id;
};

}  // namespace

std::variant<base::http::HttpRequest, GatewayResponse> build_native_upstream_headers(
    NativeOperation operation, std::string_view method, std::string url,
    const HeaderList& client_headers, std::string body, std::string_view key) {
  if (method != "GET" && method != "POST") {
    return gateway_api_error(405, "Unsupported native gateway method");
  }
  base::http::HttpRequest request;
  request.method = std::string(method);
  request.url = std::move(url);
  bool has_version = false;
  for (const auto& [name, value] : client_headers) {
    if (dropped_client_header(name)) continue;
    if (base::unicode::equals_ignoring_ascii_case(name, "anthropic-version")) has_version = true;
    request.headers.push_back({name, value});
  }
  switch (native_family(operation)) {
    case NativeFamily::OpenAiCompatible:
      request.headers.push_back({"authorization", fmt::format("Bearer {}", key)});
      break;
    case NativeFamily::Anthropic:
      request.headers.push_back({"x-api-key", std::string(key)});
      if (!has_version) request.headers.push_back({"anthropic-version", "2023-06-01"});
      break;
    case NativeFamily::Gemini:
      break;
  }
  // The answer is relayed only once the credential is out of it, which a
  // compressed body would hide: it is asked for as it is (and an answer
  // coded all the same is refused, native_relay.hpp).
  request.headers.push_back({"accept-encoding", "identity"});
  if (method == "POST") request.body = std::move(body);
  return request;
}

namespace {

// After the body came, on the pool: everything up to the upstream call. An
// answer given here is the route's; otherwise the relay answers.
std::optional<GatewayResponse> forward_native_request(const GatewayState& state,
                                                      GatewayRequest& request,
                                                      NativeOperation operation,
                                                      std::optional<std::string> model_path,
                                                      std::chrono::steady_clock::time_point start,
                                                      BodyRead body, Responder& responder) {
  const NativeFamily family = native_family(operation);
  const std::string_view family_name = native_family_name(family);

  if (!body) {
    const bool too_large = body.error().kind == BodyReadError::Kind::TooLarge;
    return gateway_api_error(400, fmt::format("Failed to read request body: {}",
                                              too_large ? kBodyLimitText : body.error().text));
  }
  std::optional<base::json::Json> parsed;
  if (!body->empty()) {
    auto read = base::json::parse_lenient(*body);
    if (!read)
      return gateway_api_error(400, fmt::format("Invalid JSON body: {}", read.error().message));
    parsed = std::move(*read);
  }

  std::optional<std::string> model_name;
  if (family != NativeFamily::Gemini) {
    const base::json::Json* model = nullptr;
    if (parsed && parsed->is_object()) {
      const auto it = parsed->find("model");
      if (it != parsed->end() && it->is_string()) model = &*it;
    }
    if (model == nullptr) {
      return gateway_api_error(
          400, fmt::format("{} request must include a string model field", family_name));
    }
    model_name = model->get<std::string>();
  } else if (operation != NativeOperation::GeminiListModels) {
    model_name = model_path;
  }

  auto listed = core::list_stored_provider_configs(state.db);
  if (!listed) return gateway_api_error(500, listed.error().display());
  std::vector<core::ProviderConfig> providers;
  for (auto& provider : *listed) {
    if (provider.enabled && native_family_accepts(family, provider.provider_type.as_str())) {
      providers.push_back(std::move(provider));
    }
  }
  if (providers.empty()) {
    return gateway_api_error(502, fmt::format("No enabled {} provider is configured", family_name));
  }
  const core::AppSettings settings = core::load_settings_or_default(state.db);

  ChosenUpstream chosen;
  if (model_name) {
    const ProviderSlugMap slugs = build_provider_slug_map(providers);
    const ModelReference reference = parse_model_reference(*model_name, slug_set(slugs));
    auto resolved = resolve_upstream_targets(providers, slugs, reference, true);
    if (auto* refusal = std::get_if<GatewayResponse>(&resolved)) return std::move(*refusal);
    const auto& targets = std::get<std::vector<UpstreamTarget>>(resolved);
    const UpstreamTarget* pick = &targets.front();
    for (const auto& target : targets) {
      if (core::get_active_provider_key(state.db, target.provider->id)) {
        pick = &target;
        break;
      }
    }
    chosen = {*pick->provider, pick->model_id};
  } else {
    chosen = {providers.front(), std::nullopt};
  }
  const core::ProviderConfig& provider = chosen.provider;

  auto stored_key = core::get_active_provider_key(state.db, provider.id);
  if (!stored_key) {
    return gateway_api_error(502,
                             fmt::format("No active API key for provider '{}'", provider.name));
  }
  auto plain_key = core::decrypt_secret(stored_key->key_encrypted, *state.master_key);
  if (!plain_key) {
    base::log::error(kNativeTarget, "Failed to decrypt provider key: {}",
                     plain_key.error().display());
    return gateway_api_error(500, "Internal key error");
  }
  const auto proxy =
      core::resolve_proxy_config(provider.proxy_config, core::settings_proxy(settings));

  std::string path_model;
  if (chosen.model_id) {
    path_model = *chosen.model_id;
  } else if (model_path) {
    path_model = *model_path;
  }
  const bool model_operation =
      family == NativeFamily::Gemini && operation != NativeOperation::GeminiListModels;
  if (model_operation && !chosen.model_id && !model_path) {
    return gateway_api_error(400, "Missing Gemini model path");
  }
  const std::string url =
      build_native_upstream_url(provider.api_host, native_upstream_path(operation, path_model),
                                request.query, operation, *plain_key);
  // The key (and its parts) and the provider's custom header values, as the
  // chat route redacts them.
  const RelaySecrets secrets = relay_secrets(provider.provider_type, *plain_key,
                                             providers::call_secret_texts(provider, *plain_key));
  NativeRecordInputs inputs{
      state.db,     request.key->key.id, request.key->key.name, request.method,
      request.path, chosen.model_id,     provider.id,           start,
      operation,    state.traffic};

  auto client = providers::build_http_client(proxy);
  if (client) {
    *client = client->with_engine(request.engine)
                  .with_connection_scope(providers::connection_scope(*plain_key, std::nullopt));
  }
  if (!client) {
    const std::string text = native_error_text(client.error().display(), url, secrets.texts);
    record_native_request(inputs, 502, std::nullopt, text);
    return gateway_api_error(502, text);
  }
  auto upstream_body = build_native_upstream_body(*body, parsed, operation, chosen.model_id);
  if (auto* refusal = std::get_if<GatewayResponse>(&upstream_body)) return std::move(*refusal);
  auto upstream =
      build_native_upstream_headers(operation, request.method, url, request.headers,
                                    std::move(std::get<std::string>(upstream_body)), *plain_key);
  if (auto* refusal = std::get_if<GatewayResponse>(&upstream)) return std::move(*refusal);

  relay_native_request(state, *client, std::move(std::get<base::http::HttpRequest>(upstream)),
                       std::move(inputs), url, secrets, request.stop, std::move(responder));
  return std::nullopt;
}

}  // namespace

void proxy_native_request(const GatewayState& state, GatewayRequest request,
                          NativeOperation operation, std::optional<std::string> model_path,
                          Responder responder) {
  const auto start = std::chrono::steady_clock::now();
  auto shared = std::make_shared<GatewayRequest>(std::move(request));
  auto answer = std::make_shared<Responder>(std::move(responder));
  shared->body.read_all_then(kNativeBodyLimit, state.executor,
                             [state, shared, answer, operation, model_path = std::move(model_path),
                              start](BodyRead body) mutable {
                               auto refusal = forward_native_request(state, *shared, operation,
                                                                     std::move(model_path), start,
                                                                     std::move(body), *answer);
                               if (refusal) answer->send(std::move(*refusal));
                             });
}

}  // namespace tarsk::gateway
