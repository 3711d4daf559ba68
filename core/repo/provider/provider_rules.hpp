#pragma once

// Small rules that several provider commands and repository operations apply
// to their input: the display prefix of an API key, base URL normalisation
// and the lookup of a provider by type and base URL, the AWS region of
// Bedrock providers, the alias check of a model list, and the text rules of
// the model test (reasoning level, test prompt, truncation). Plain functions
// without state.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/types/model.hpp"
#include "core/types/provider_config.hpp"
#include "core/types/provider_type.hpp"

namespace tarsk::core {

// Longest alias in bytes.
inline constexpr std::size_t kMaxModelAliasBytes = 128;
// Longest model test prompt in characters.
inline constexpr std::size_t kMaxModelTestPromptChars = 2000;
// The reasoning levels a model test may ask for.
inline constexpr std::string_view kReasoningEffortLevels[] = {
    "default", "off", "none", "minimal", "low", "medium", "high", "xhigh", "max"};

// The `key_prefix` stored with an API key: the key's shown form of
// `secret_display_prefix`, which never shows a short key whole.
std::string key_display_prefix(std::string_view key);

// The base URL as stored and compared: trimmed, a final run of "!" reduced to
// one "!" (the marker that tells the adapters to add no version path), final
// slashes before it removed; otherwise as written. The address must be an
// absolute http or https URL with a host and with neither query nor fragment.
// Validation errors: "Base URL is required", "Base URL must be a valid URL",
// "Base URL must use http or https", "Base URL host is required",
// "Base URL must not contain query or fragment".
Result<std::string> normalize_base_url(std::string_view text);

// A copy of the first provider of `type` whose `api_host` normalises to
// exactly `normalized_base_url`; providers whose host does not normalise are
// skipped.
std::optional<ProviderConfig> find_provider_by_type_and_base_url(
    const std::vector<ProviderConfig>& providers, std::string_view normalized_base_url,
    ProviderType type);

// Bedrock: the trimmed region, required ("AWS region is required for
// Bedrock"). Any other type: none, whatever was given.
Result<std::optional<std::string>> normalize_aws_region(ProviderType type,
                                                        const std::optional<std::string>& region);

// Checks every normalised alias of the list, in list order, before anything
// is written: at most 128 bytes, not the model's own id, not another model's
// id and not another model's alias (entries sharing a model id do not count
// as other models). Exact, case-sensitive comparisons. Validation errors:
// "Alias '{}' exceeds max length of {}",
// "Alias '{}' must not equal the model's own model_id",
// "Alias '{}' conflicts with another model's model_id on this provider",
// "Alias '{}' is already used by another model on this provider".
Result<void> validate_model_aliases(const std::vector<Model>& models);

// The reasoning level of a model test: absent or blank gives none; the
// trimmed text must be one of kReasoningEffortLevels (exact), else Validation
// "unsupported reasoning level: {}".
Result<std::optional<std::string>> parse_reasoning_effort(const std::optional<std::string>& level);

// The model test prompt as it is kept: absent or blank gives none, otherwise
// the trimmed text; more than 2000 characters is Validation
// "model test prompt exceeds 2000 characters".
Result<std::optional<std::string>> normalize_model_test_prompt(
    const std::optional<std::string>& prompt);

// The first `count` characters of the text, never cutting a character.
std::string truncate_chars(std::string_view text, std::size_t count);

}  // namespace tarsk::core
