#pragma once

// The adapter of the provider type "anthropic": chats go to the Messages API
// ("/messages", answered whole or streamed as server-sent events), the model
// list to "/models" (one page). Embeddings are refused; rerank is the
// interface default.
//
// The key check lists the models; when that fails, a POST of "{}" to
// "/messages" decides: 401 or 403 refuse the key, and only answers that show
// the service itself took it (a JSON success, or a client error other than
// 408 and 429 that is not an HTML page, such as the 400 the service gives the
// empty body) accept it. Anything else (a rate limit, a server error, a
// wrong host's page) proves nothing and returns the listing's error.

#include <optional>
#include <string>

#include "providers/adapter.hpp"
#include "providers/anthropic/request_body.hpp"
#include "providers/chunk_stream.hpp"
#include "providers/http_client.hpp"

namespace tarsk::providers {

// The label of the service's error replies ("Anthropic API error {}: {}").
inline constexpr std::string_view kAnthropicErrorLabel = "Anthropic API";

class AnthropicAdapter final : public ProviderAdapter {
 public:
  explicit AnthropicAdapter(HttpClient client = {}) : client_(std::move(client)) {}

  core::Result<ChatResponse> chat(const ProviderRequestContext& ctx,
                                  core::ChatRequest request) const override;
  ChunkStream chat_stream(const ProviderRequestContext& ctx,
                          core::ChatRequest request) const override;
  core::Result<std::vector<core::Model>> list_models(
      const ProviderRequestContext& ctx) const override;
  // Always "Anthropic does not support embedding API. …", without traffic.
  core::Result<EmbedResponse> embed(const ProviderRequestContext& ctx,
                                    EmbedRequest request) const override;
  core::Result<bool> validate_key(const ProviderRequestContext& ctx) const override;

 private:
  HttpClient client_;
};

// The stream task: POSTs the body and sends the reply's chunks (or its one
// error) into `out`.
void anthropic_stream_parser(HttpClient client, std::string url, std::string api_key,
                             std::optional<CustomHeaders> custom_headers, AnthropicRequest body,
                             ChunkSender& out);

// The embedding refusal (Provider).
core::CoreError anthropic_embedding_unsupported_error();

}  // namespace tarsk::providers
