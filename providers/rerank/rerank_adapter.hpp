#pragma once

// The adapters of the rerank-only services Jina, Cohere and Voyage. They do
// one job: POST {base}/rerank with the query and the documents and read the
// ranked results. Models come from a fixed list per vendor (no traffic), a
// key is checked with a one-document rerank, and chat, streams and
// embeddings are refused without touching the network.
//
// The three differ only in the constants of `RerankVendor`.

#include <array>
#include <span>
#include <string_view>

#include "providers/adapter.hpp"
#include "providers/http_client.hpp"

namespace tarsk::providers {

struct RerankVendor {
  // The word that opens every error text ("Jina", "Cohere", "Voyage").
  std::string_view word;
  // Used when the context carries no base URL.
  std::string_view default_base_url;
  // The body key that carries `top_n` ("top_n", or "top_k" for Voyage).
  std::string_view top_n_key;
  // Voyage asks for truncation of long inputs; Jina asks for no document
  // texts in the reply.
  bool send_truncation = false;
  bool send_return_documents = false;
  std::span<const std::string_view> models;
  std::string_view key_check_model;
};

const RerankVendor& jina_vendor();
const RerankVendor& cohere_vendor();
const RerankVendor& voyage_vendor();

// The request body, keys in the order the vendor expects.
std::string rerank_request_body(const RerankVendor& vendor, const RerankRequest& request);

class RerankOnlyAdapter final : public ProviderAdapter {
 public:
  explicit RerankOnlyAdapter(const RerankVendor& vendor, HttpClient client = {})
      : vendor_(vendor), client_(std::move(client)) {}

  // Refused: "{Vendor} provider only supports rerank in Tarsk".
  core::Result<ChatResponse> chat(const ProviderRequestContext& ctx,
                                  core::ChatRequest request) const override;
  ChunkStream chat_stream(const ProviderRequestContext& ctx,
                          core::ChatRequest request) const override;
  // The vendor's fixed list, as Rerank models of the context's provider.
  core::Result<std::vector<core::Model>> list_models(
      const ProviderRequestContext& ctx) const override;
  core::Result<EmbedResponse> embed(const ProviderRequestContext& ctx,
                                    EmbedRequest request) const override;
  // Results in the order the service gave them: not sorted, not cut to
  // `top_n`, indexes not checked against the documents.
  core::Result<RerankResponse> rerank(const ProviderRequestContext& ctx,
                                      RerankRequest request) const override;
  // A rerank of the single document "test" with the vendor's check model.
  core::Result<bool> validate_key(const ProviderRequestContext& ctx) const override;

 private:
  core::CoreError refusal() const;

  const RerankVendor& vendor_;
  HttpClient client_;
};

}  // namespace tarsk::providers
