#pragma once

// The map from a provider type's key to the adapter that serves it.
//
//   ProviderRegistry registry;
//   const ProviderAdapter* adapter = registry.get(type.as_str());
//   if (adapter == nullptr) return error("Unsupported provider type: …");
//
// It holds exactly thirteen entries, built in this order: openai, custom,
// openai_responses, deepseek, xai, glm, siliconflow, anthropic, bedrock,
// gemini, jina, cohere, voyage. Lookup is by exact key (case-sensitive).
// Callers build a registry when they need one; its adapters are shared
// read-only by every thread that holds it.

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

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

  // The keys in the order the entries were built.
  const std::vector<std::string>& keys() const { return order_; }

 private:
  void insert(std::string key, std::unique_ptr<ProviderAdapter> adapter);

  // Seeded afresh for every registry.
  struct KeyHash {
    using is_transparent = void;
    std::size_t seed = 0;
    std::size_t operator()(std::string_view key) const;
  };
  std::unordered_map<std::string, std::unique_ptr<ProviderAdapter>, KeyHash, std::equal_to<>>
      entries_;
  std::vector<std::string> order_;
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
