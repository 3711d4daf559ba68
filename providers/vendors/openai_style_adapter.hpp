#pragma once

// The shape every OpenAI-style vendor adapter shares: the operations run the
// one chat-completions engine (providers/openai_compat/) with the vendor's
// profile (error label, built-in base, request variant). A vendor adapter
// only adds what is its own: xAI and SiliconFlow list image models too,
// SiliconFlow reranks.

#include <vector>

#include "core/types/model.hpp"
#include "providers/adapter.hpp"
#include "providers/http_client.hpp"

namespace tarsk::providers {

class OpenAiStyleAdapter : public ProviderAdapter {
 public:
  explicit OpenAiStyleAdapter(OpenAiVendor vendor, HttpClient client = {})
      : vendor_(vendor), client_(std::move(client)) {}

  OpenAiVendor vendor() const { return vendor_; }

  core::Result<ChatResponse> chat(const ProviderRequestContext& ctx,
                                  core::ChatRequest request) const override;
  ChunkStream chat_stream(const ProviderRequestContext& ctx,
                          core::ChatRequest request) const override;
  core::Result<std::vector<core::Model>> list_models(
      const ProviderRequestContext& ctx) const override;
  core::Result<EmbedResponse> embed(const ProviderRequestContext& ctx,
                                    EmbedRequest request) const override;
  // The shared key check (never the interface's listing-only default).
  core::Result<bool> validate_key(const ProviderRequestContext& ctx) const override;
  core::Result<void> start_chat(const ProviderRequestContext& ctx, core::ChatRequest request,
                                const ClientLimits& limits, ChatCall& call,
                                ChatCallHandler handler) const override;

 protected:
  const HttpClient& client() const { return client_; }

 private:
  OpenAiVendor vendor_;
  HttpClient client_;
};

// Folds discovered image models into a chat listing: a discovered id that is
// already listed turns that model into an image model without capabilities
// (the later of two equal listed ids is the one changed); a new id is
// appended once, in discovery order.
void merge_image_models(std::vector<core::Model>& models, std::vector<core::Model> discovered);

}  // namespace tarsk::providers
