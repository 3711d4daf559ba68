#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tarsk::core {

// The kind of a provider, which decides its adapter and its wire format.
// Stored as its key in the `provider_type` column of `providers`; the values
// are declared in the order that every list of the types follows.
//
//   ProviderType type = ProviderType::from_stored(row.provider_type);
//   switch (type) { case ProviderType::bedrock: ... }
class ProviderType {
 public:
  enum Value : std::uint8_t {
    openai,
    openai_responses,
    deepseek,
    xai,
    glm,
    siliconflow,
    anthropic,
    gemini,
    jina,
    cohere,
    voyage,
    bedrock,
    custom,
  };
  static constexpr std::size_t kCount = 13;

  // The keys, indexed by `Value`.
  static constexpr std::array<std::string_view, kCount> kKeys = {
      "openai",      "openai_responses", "deepseek", "xai",  "glm",
      "siliconflow", "anthropic",        "gemini",   "jina", "cohere",
      "voyage",      "bedrock",          "custom"};

  constexpr ProviderType(Value value) : value_(value) {}
  constexpr operator Value() const { return value_; }

  // The key: what is stored, what the JSON form holds and what the adapter
  // registry files the type's adapter under.
  constexpr std::string_view as_str() const { return kKeys[value_]; }

  // The type with exactly that key (case-sensitive, no trimming), or none.
  static constexpr std::optional<ProviderType> from_key(std::string_view key) {
    for (std::size_t i = 0; i < kCount; ++i) {
      if (kKeys[i] == key) return ProviderType(static_cast<Value>(i));
    }
    return std::nullopt;
  }

  // A stored key read back: any text that is not exactly a key, the empty
  // text included, reads as `custom`. Never fails.
  static constexpr ProviderType from_stored(std::string_view key) {
    return from_key(key).value_or(ProviderType(custom));
  }

  // Every type, in declaration order.
  static constexpr std::array<ProviderType, kCount> all() {
    return {openai, openai_responses, deepseek, xai,     glm,   siliconflow, anthropic, gemini,
            jina,   cohere,           voyage,   bedrock, custom};
  }

 private:
  Value value_;
};

}  // namespace tarsk::core
