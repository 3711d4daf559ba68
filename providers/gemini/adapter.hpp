#pragma once

// The adapter of the provider type "gemini": chats go to
// "{base}/models/{model}:generateContent" (streamed: ":streamGenerateContent"
// with "alt=sse"), the model list to "{base}/models", embeddings to
// ":batchEmbedContents". The API key travels only in the "key" query
// parameter, so no error text this adapter gives carries it: every
// occurrence is replaced by "[REDACTED]". Rerank and the key check are the
// interface defaults (the key check lists the models).

#include <optional>
#include <string>
#include <string_view>

#include "providers/adapter.hpp"
#include "providers/chunk_stream.hpp"
#include "providers/gemini/request.hpp"
#include "providers/http_client.hpp"

namespace tarsk::providers {

// The service's public API base, used when the provider sets none.
inline constexpr std::string_view kGeminiDefaultBaseUrl =
    "https://generativelanguage.googleapis.com/v1beta";

class GeminiAdapter final : public ProviderAdapter {
 public:
  explicit GeminiAdapter(HttpClient client = {}) : client_(std::move(client)) {}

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

// The context's base URL, else kGeminiDefaultBaseUrl.
std::string gemini_base_url(const ProviderRequestContext& ctx);

// The stream task: POSTs the body to `url` (which holds the key) and sends
// the reply's chunks, or its one error with `api_key` redacted, into `out`.
void gemini_stream_parser(HttpClient client, std::string url, std::string api_key,
                          std::optional<CustomHeaders> custom_headers, GeminiRequest body,
                          ChunkSender& out);

// "image_config" mode of a listed image model: "predict" for ids starting
// "imagen-" or models offering the "predict" method, "interactions" for the
// 3.1 flash (lite) image and 3 pro image models, else "generate_content".
std::string gemini_api_mode(std::string_view model_id,
                            const std::vector<std::string>& supported_generation_methods);

}  // namespace tarsk::providers
