#include "providers/registry.hpp"

#include <cstdint>
#include <cstdlib>
#include <span>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/random.hpp"
#include "providers/adapter_factories.hpp"

namespace tarsk::providers {

namespace {

constexpr std::string_view kLogTarget = "tarsk_providers::registry";

using Factory = std::unique_ptr<ProviderAdapter> (*)();

std::unique_ptr<ProviderAdapter> unavailable(std::string_view key) {
  return std::make_unique<UnavailableAdapter>(std::string(key));
}

std::size_t random_seed() {
  std::uint64_t seed = 0;
  base::secure_random_bytes(
      std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(&seed), sizeof seed));
  return static_cast<std::size_t>(seed);
}

}  // namespace

std::size_t ProviderRegistry::KeyHash::operator()(std::string_view key) const {
  // FNV-1a over the seed's bytes and then the key's.
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  const auto mix = [&hash](std::uint8_t byte) {
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  };
  for (std::size_t i = 0; i < sizeof seed; ++i) mix(static_cast<std::uint8_t>(seed >> (8 * i)));
  for (char c : key) mix(static_cast<std::uint8_t>(c));
  return static_cast<std::size_t>(hash);
}

ProviderRegistry::ProviderRegistry() : entries_(16, KeyHash{random_seed()}, std::equal_to<>()) {
  // The fixed order of the entries; see kRegistryKeys.
  struct Entry {
    std::string_view key;
    Factory factory;  // null: not in this build
  };
  const Entry table[] = {
      {"openai", &new_openai_adapter},
      {"custom", &new_custom_openai_adapter},
      {"openai_responses", &new_openai_responses_adapter},
      {"deepseek", &new_deepseek_adapter},
      {"xai", &new_xai_adapter},
      {"glm", &new_glm_adapter},
      {"siliconflow", &new_siliconflow_adapter},
      {"anthropic", nullptr},
      {"bedrock", nullptr},
      {"gemini", nullptr},
      {"jina", nullptr},
      {"cohere", nullptr},
      {"voyage", nullptr},
  };
  static_assert(std::size(table) == kRegistryKeys.size());
  for (const Entry& entry : table) {
    std::unique_ptr<ProviderAdapter> adapter =
        entry.factory ? entry.factory() : unavailable(entry.key);
    if (!adapter) {
      // The default clients take no user input, so this is a broken build.
      base::log::error(kLogTarget, "Failed to build default HTTP client");
      std::abort();
    }
    insert(std::string(entry.key), std::move(adapter));
  }
}

void ProviderRegistry::insert(std::string key, std::unique_ptr<ProviderAdapter> adapter) {
  auto [it, inserted] = entries_.try_emplace(key, std::move(adapter));
  if (!inserted) {
    base::log::error(kLogTarget, "adapter registered twice: {}", key);
    std::abort();
  }
  order_.push_back(std::move(key));
}

const ProviderAdapter* ProviderRegistry::get(std::string_view key) const {
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : it->second.get();
}

core::CoreError unavailable_adapter_error(std::string_view type_key) {
  return core::CoreError::provider(
      fmt::format("Provider type {} is not available in this build yet", type_key));
}

core::Result<ChatResponse> UnavailableAdapter::chat(const ProviderRequestContext&,
                                                    core::ChatRequest) const {
  return std::unexpected(unavailable_adapter_error(type_key_));
}

ChunkStream UnavailableAdapter::chat_stream(const ProviderRequestContext&,
                                            core::ChatRequest) const {
  return ChunkStream::from_error(unavailable_adapter_error(type_key_));
}

core::Result<std::vector<core::Model>> UnavailableAdapter::list_models(
    const ProviderRequestContext&) const {
  return std::unexpected(unavailable_adapter_error(type_key_));
}

core::Result<EmbedResponse> UnavailableAdapter::embed(const ProviderRequestContext&,
                                                      EmbedRequest) const {
  return std::unexpected(unavailable_adapter_error(type_key_));
}

core::Result<RerankResponse> UnavailableAdapter::rerank(const ProviderRequestContext&,
                                                        RerankRequest) const {
  return std::unexpected(unavailable_adapter_error(type_key_));
}

core::Result<bool> UnavailableAdapter::validate_key(const ProviderRequestContext&) const {
  return std::unexpected(unavailable_adapter_error(type_key_));
}

}  // namespace tarsk::providers
