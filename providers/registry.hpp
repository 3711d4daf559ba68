#pragma once

// The map from a provider type's key to the adapter that serves it.
//
//   ProviderRegistry registry;
//   const ProviderAdapter* adapter = registry.get(type.as_str());
//   if (adapter == nullptr) return error("Unsupported provider type: …");
//
// It holds exactly thirteen entries, built in this order: openai, custom,
// openai_responses, deepseek, xai, glm, siliconflow, anthropic, bedrock,
// gemini, jina, cohere, voyage. Lookup is by exact key (case-sensitive) in a
// fixed table: no hashing, no allocation.
//
// The program builds one registry at start-up and shares it for its whole
// life (a state record of the shell); its adapters are immutable and are
// used read-only by every thread at once. Tests may build their own.

#include <array>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "providers/adapter.hpp"

namespace tarsk::providers {

// The keys of the entries, in the order the registry builds them.
inline constexpr std::array<std::string_view, 13> kRegistryKeys = {
    "openai",    "custom",  "openai_responses", "deepseek", "xai",    "glm",   "siliconflow",
    "anthropic", "bedrock", "gemini",           "jina",     "cohere", "voyage"};

class ProviderRegistry {
 public:
  // Builds the thirteen entries. A default HTTP client that cannot be built
  // stops the program ("Failed to build default HTTP client").
  ProviderRegistry();
  ProviderRegistry(const ProviderRegistry&) = delete;
  ProviderRegistry& operator=(const ProviderRegistry&) = delete;
  ProviderRegistry(ProviderRegistry&&) noexcept = default;
  ProviderRegistry& operator=(ProviderRegistry&&) noexcept = default;

  // The adapter filed under `key`, or null.
  const ProviderAdapter* get(std::string_view key) const;

  // The keys in the order the entries were built (kRegistryKeys).
  std::span<const std::string_view> keys() const { return kRegistryKeys; }

 private:
  // adapters_[i] serves kRegistryKeys[i]; never null after construction.
  std::array<std::unique_ptr<ProviderAdapter>, kRegistryKeys.size()> adapters_;
};

// The entry of a provider type whose adapter is not in this build: every
// operation fails with the Provider error unavailable_adapter_error(type)
// without any network traffic (chat_stream as a one-error stream).
class UnavailableAdapter final : public ProviderAdapter {
 public:
  explicit UnavailableAdapter(std::string type_key) : type_key_(std::move(type_key)) {}

  core::Result<ChatResponse> chat(const ProviderRequestContext& ctx,
                                  core::ChatRequest request) const override;
  ChunkStream chat_stream(const ProviderRequestContext& ctx,
                          core::ChatRequest request) const override;
  core::Result<std::vector<core::Model>> list_models(
      const ProviderRequestContext& ctx) const override;
  core::Result<EmbedResponse> embed(const ProviderRequestContext& ctx,
                                    EmbedRequest request) const override;
  core::Result<RerankResponse> rerank(const ProviderRequestContext& ctx,
                                      RerankRequest request) const override;
  core::Result<bool> validate_key(const ProviderRequestContext& ctx) const override;

 private:
  std::string type_key_;
};

// "Provider type {key} is not available in this build yet" (Provider).
core::CoreError unavailable_adapter_error(std::string_view type_key);

}  // namespace tarsk::providers
