#pragma once

// The one interface through which every model service is reached, the
// records that pass through it, and the per-call context its callers fill.
//
//   const ProviderRegistry& registry = ...;  // the program's one registry
//   const ProviderAdapter* adapter = registry.get(provider.provider_type.as_str());
//   ProviderRequestContext ctx{.api_key = key, .key_id = key_id, .provider_id = provider.id,
//                              .base_url = provider_base_url(provider.api_host, type), ...};
//   ChunkStream stream = adapter->chat_stream(ctx, std::move(request));
//
// Adapters are immutable after construction and safe to share between
// threads. The "asynchronous" operations block the calling thread (callers
// run them on a worker); `ProviderRequestContext::stop` abandons the HTTP
// exchange of a call in flight. `chat_stream` returns at once: its network
// work runs on a thread of its own (chunk_stream.hpp).

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/proxy.hpp"
#include "core/types/chat.hpp"
#include "core/types/model.hpp"
#include "providers/chat_call.hpp"
#include "providers/chunk_stream.hpp"
#include "providers/client_limits.hpp"

namespace tarsk::base::http {
class HttpEngine;
}  // namespace tarsk::base::http

namespace tarsk::providers {

// Header name and value pairs, in the order they are sent.
using CustomHeaders = std::vector<std::pair<std::string, std::string>>;

// What one call needs to know about the provider; built fresh by the caller
// for each call.
struct ProviderRequestContext {
  // The decrypted secret of the provider key in use.
  std::string api_key;
  // The id of that key.
  std::string key_id;
  std::string provider_id;
  // The API base, normally `provider_base_url(api_host, type)`. Absent: the
  // vendor's built-in default base (a custom provider has none).
  std::optional<std::string> base_url;
  // The provider's override of the endpoint path (see join_endpoint_url).
  std::optional<std::string> api_path;
  std::optional<std::string> aws_region;
  // The effective proxy after `resolve_proxy_config`; absent: direct.
  std::optional<core::ProviderProxyConfig> proxy_config;
  // The provider's extra headers, sent after the adapter's own.
  std::optional<CustomHeaders> custom_headers;
  // The HTTP engine the call goes through (the gateway's calls go through
  // the engine of their connection's I/O thread); null: the client's own.
  base::http::HttpEngine* engine = nullptr;
  // Requesting a stop abandons the call's HTTP exchange (the call then fails
  // with its request or read error). Streams are stopped by dropping them.
  std::stop_token stop;
  // The caller's own work that does not wait for the answer, which an
  // embedding call (OpenAI-style adapters) runs on the calling thread once
  // its request is on its way and before it waits for the answer. Other
  // calls and adapters leave it: a caller runs it itself afterwards unless
  // it ran.
  std::function<void()> while_waiting;
};

// The complete reply of one non-streaming call.
struct ChatResponse {
  std::string id;
  std::string model;
  std::string content;
  std::optional<std::string> thinking;
  // Absent when the reply carried no tool calls at all; empty when it
  // carried an empty list.
  std::optional<std::vector<core::ToolCall>> tool_calls;
  core::TokenUsage usage;
  bool operator==(const ChatResponse&) const = default;
};

struct EmbedRequest {
  std::string model;
  std::vector<std::string> input;  // in order
  std::optional<std::uint32_t> dimensions;
  bool operator==(const EmbedRequest&) const = default;
};

struct EmbedResponse {
  // One vector per returned item, in the order the service returned them.
  std::vector<std::vector<float>> embeddings;
  // The length of the first vector, 0 when there is none.
  std::size_t dimensions = 0;
  bool operator==(const EmbedResponse&) const = default;
};

struct RerankRequest {
  std::string model;
  std::string query;
  std::vector<std::string> documents;  // in order
  std::uint32_t top_n = 0;             // results wanted
  bool operator==(const RerankRequest&) const = default;
};

struct RerankResult {
  std::size_t index = 0;  // position in the request's documents
  double relevance_score = 0.0;
  bool operator==(const RerankResult&) const = default;
};

struct RerankResponse {
  std::vector<RerankResult> results;
  bool operator==(const RerankResponse&) const = default;
};

// One vendor family's way of talking to its service. The six operations, in
// this order, are the interface's function table.
class ProviderAdapter {
 public:
  virtual ~ProviderAdapter() = default;

  virtual core::Result<ChatResponse> chat(const ProviderRequestContext& ctx,
                                          core::ChatRequest request) const = 0;
  // Returns at once. A failure before any network work (no usable client,
  // a refused configuration) comes back as a stream of that one error.
  virtual ChunkStream chat_stream(const ProviderRequestContext& ctx,
                                  core::ChatRequest request) const = 0;
  virtual core::Result<std::vector<core::Model>> list_models(
      const ProviderRequestContext& ctx) const = 0;
  virtual core::Result<EmbedResponse> embed(const ProviderRequestContext& ctx,
                                            EmbedRequest request) const = 0;
  // Default: fails with "Rerank is not supported by this provider", without
  // any network traffic.
  virtual core::Result<RerankResponse> rerank(const ProviderRequestContext& ctx,
                                              RerankRequest request) const;
  // Default: lists the models with the same context; true when that works,
  // otherwise its error unchanged.
  virtual core::Result<bool> validate_key(const ProviderRequestContext& ctx) const;
  // The chat without a thread of its own (chat_call.hpp), streamed when
  // `request.stream` is set, its HTTP request under `limits`, its transfer
  // attached to `call`. A failure before any network work comes back at once
  // (the text `chat` would give) and the handler is never called. Default:
  // fails with "Chat calls on the push face are not supported by this
  // provider", without any network traffic.
  virtual core::Result<void> start_chat(const ProviderRequestContext& ctx,
                                        core::ChatRequest request, const ClientLimits& limits,
                                        ChatCall& call, ChatCallHandler handler) const;
};

// "Rerank is not supported by this provider" (Provider).
core::CoreError rerank_not_supported_error();

// `{"url": url}`: the object an image part carries.
nlohmann::ordered_json image_url_object(std::string_view url);

}  // namespace tarsk::providers
