#pragma once

// The adapter of the provider type "bedrock": chats go to Converse (whole
// replies) and ConverseStream (AWS event-stream frames), the model list to
// ListFoundationModels, each through clients built for the one call from
// the provider's region, AWS credential and proxy (client.hpp). Embeddings
// are refused; rerank is the interface default; the key check is the
// interface default over the model list.
//
// Errors of the service are reported by category only ("AWS Bedrock request
// failed: service error"); the service's own message is not shown.

#include "providers/adapter.hpp"

namespace tarsk::providers {

class BedrockAdapter final : public ProviderAdapter {
 public:
  // With `disable_retries` every request is tried once (the model test).
  explicit BedrockAdapter(bool disable_retries = false) : disable_retries_(disable_retries) {}

  bool disable_retries() const { return disable_retries_; }

  core::Result<ChatResponse> chat(const ProviderRequestContext& ctx,
                                  core::ChatRequest request) const override;
  ChunkStream chat_stream(const ProviderRequestContext& ctx,
                          core::ChatRequest request) const override;
  // Active foundation models with text output and streaming, in the order
  // listed.
  core::Result<std::vector<core::Model>> list_models(
      const ProviderRequestContext& ctx) const override;
  // Always "AWS Bedrock embeddings are not supported", without traffic.
  core::Result<EmbedResponse> embed(const ProviderRequestContext& ctx,
                                    EmbedRequest request) const override;

 private:
  bool disable_retries_;
};

// The one adapter whose requests are each tried once, shared by the model
// tests.
const BedrockAdapter& single_attempt_bedrock_adapter();

}  // namespace tarsk::providers
