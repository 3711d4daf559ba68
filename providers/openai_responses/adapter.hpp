#pragma once

// The adapter of the provider type "openai_responses": chats go to the
// OpenAI Responses API ("/responses", streamed as typed events or answered
// whole); model listing and embeddings use the same service's "/models" and
// "/embeddings". Rerank and the key check are the interface defaults.

#include <string>

#include "providers/adapter.hpp"
#include "providers/chunk_stream.hpp"
#include "providers/http_client.hpp"
#include "providers/openai_responses/request.hpp"

namespace tarsk::providers {

// The label of the service's error replies to chats.
inline constexpr std::string_view kResponsesErrorLabel = "OpenAI Responses API";

class OpenAiResponsesAdapter final : public ProviderAdapter {
 public:
  explicit OpenAiResponsesAdapter(HttpClient client = {}) : client_(std::move(client)) {}

  core::Result<ChatResponse> chat(const ProviderRequestContext& ctx,
                                  core::ChatRequest request) const override;
  ChunkStream chat_stream(const ProviderRequestContext& ctx,
                          core::ChatRequest request) const override;
  core::Result<std::vector<core::Model>> list_models(
      const ProviderRequestContext& ctx) const override;
  core::Result<EmbedResponse> embed(const ProviderRequestContext& ctx,
                                    EmbedRequest request) const override;

 private:
  HttpClient client_;
};

// The stream task: POSTs the body and sends the reply's chunks (or its one
// error) into `out`.
void responses_stream_parser(HttpClient client, std::string url, std::string api_key,
                             std::optional<CustomHeaders> custom_headers, ResponsesRequest body,
                             ChunkSender& out);

}  // namespace tarsk::providers
