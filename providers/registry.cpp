/*
 * Creates one adapter for each registry key at construction and hands out pointers to them by
 * exact key. The table, kRegistryKeys and adapters_ share one order, so an index found in one is
 * valid in the others; compile-time checks enforce this for the table. A key without a factory
 * gets an UnavailableAdapter, whose operations all report the same provider error naming that key.
 */
#include "providers/registry.hpp"

#include <cstddef>
#include <cstdlib>

#include <fmt/format.h>

#include "base/log.hpp"
#include "providers/adapter_factories.hpp"

namespace tarsk::providers {

namespace {

constexpr std::string_view kRegistryLogTarget = "tarsk_providers::registry";

using Factory = std::unique_ptr<ProviderAdapter> (*)();

std::unique_ptr<ProviderAdapter> unavailable(std::string_view key) {
  return std::make_unique<UnavailableAdapter>(std::string(key));
}

// The entries in the fixed order of kRegistryKeys.
struct Entry {
  std::string_view key;
  Factory factory;  // null: not in this build
};
// A new provider needs a row here and its key at the same position in kRegistryKeys, or the build
// stops at the assertions below.
constexpr Entry kTable[] = {
    {"openai", &new_openai_adapter},
    {"custom", &new_custom_openai_adapter},
    {"openai_responses", &new_openai_responses_adapter},
    {"deepseek", &new_deepseek_adapter},
    {"xai", &new_xai_adapter},
    {"glm", &new_glm_adapter},
    {"siliconflow", &new_siliconflow_adapter},
    {"anthropic", &new_anthropic_adapter},
    {"bedrock", &new_bedrock_adapter},
    {"gemini", &new_gemini_adapter},
    {"jina", &new_jina_adapter},
    {"cohere", &new_cohere_adapter},
    {"voyage", &new_voyage_adapter},
};
static_assert(std::size(kTable) == kRegistryKeys.size());
// Equal sizes alone would let two swapped rows through, and get would then return the wrong
// adapter for both keys.
static_assert([] {
  for (std::size_t i = 0; i < kRegistryKeys.size(); ++i) {
    if (kTable[i].key != kRegistryKeys[i]) return false;
  }
  return true;
}());

}  // namespace

ProviderRegistry::ProviderRegistry() {
  for (std::size_t i = 0; i < kRegistryKeys.size(); ++i) {
    const Entry& entry = kTable[i];
    std::unique_ptr<ProviderAdapter> adapter =
        entry.factory ? entry.factory() : unavailable(entry.key);
    if (!adapter) {
      // The default clients take no user input, so this is a broken build.
      base::log::error(kRegistryLogTarget, "Failed to build default HTTP client");
      std::abort();
    }
    adapters_[i] = std::move(adapter);
  }
}

// The registry keeps ownership of the returned adapter, so callers must not delete it. Matching is
// case-sensitive.
const ProviderAdapter* ProviderRegistry::get(std::string_view key) const {
  for (std::size_t i = 0; i < kRegistryKeys.size(); ++i) {
    if (kRegistryKeys[i] == key) return adapters_[i].get();
  }
  return nullptr;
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
  // The return type is a stream, not a Result, so the error has to travel inside the stream.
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
