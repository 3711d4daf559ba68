#include "core/repo/provider/provider_rules.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/unicode.hpp"
#include "core/crypto.hpp"
#include "core/url_parse.hpp"

namespace tarsk::core {

std::string key_display_prefix(std::string_view key) { return secret_display_prefix(key); }

Result<std::string> normalize_base_url(std::string_view text) {
  std::string_view base = base::unicode::trim_white_space(text);
  if (base.empty()) return std::unexpected(CoreError::validation("Base URL is required"));
  const bool raw_marker = base.ends_with('!');
  while (base.ends_with('!')) base.remove_suffix(1);
  while (base.ends_with('/')) base.remove_suffix(1);

  const std::optional<ParsedUrl> url = parse_absolute_url(base);
  if (!url) return std::unexpected(CoreError::validation("Base URL must be a valid URL"));
  if (url->scheme != "http" && url->scheme != "https") {
    return std::unexpected(CoreError::validation("Base URL must use http or https"));
  }
  if (!url->host || url->host->empty()) {
    return std::unexpected(CoreError::validation("Base URL host is required"));
  }
  if (url->has_query || url->has_fragment) {
    return std::unexpected(CoreError::validation("Base URL must not contain query or fragment"));
  }
  std::string normalized(base);
  if (raw_marker) normalized.push_back('!');
  return normalized;
}

std::optional<ProviderConfig> find_provider_by_type_and_base_url(
    const std::vector<ProviderConfig>& providers, std::string_view normalized_base_url,
    ProviderType type) {
  for (const ProviderConfig& provider : providers) {
    if (provider.provider_type != type) continue;
    auto host = normalize_base_url(provider.api_host);
    if (host && *host == normalized_base_url) return provider;
  }
  return std::nullopt;
}

Result<std::optional<std::string>> normalize_aws_region(ProviderType type,
                                                        const std::optional<std::string>& region) {
  if (type != ProviderType::bedrock) return std::optional<std::string>();
  const std::string_view trimmed =
      region ? base::unicode::trim_white_space(*region) : std::string_view();
  if (trimmed.empty()) {
    return std::unexpected(CoreError::validation("AWS region is required for Bedrock"));
  }
  return std::optional<std::string>(trimmed);
}

Result<void> validate_model_aliases(const std::vector<Model>& models) {
  std::vector<std::vector<std::string>> aliases;
  aliases.reserve(models.size());
  for (const Model& model : models) aliases.push_back(normalize_model_aliases(model.aliases));

  auto fail = [](std::string_view format, const std::string& alias) {
    return std::unexpected(CoreError::validation(fmt::format(fmt::runtime(format), alias)));
  };
  for (std::size_t i = 0; i < models.size(); ++i) {
    for (const std::string& alias : aliases[i]) {
      if (alias.size() > kMaxModelAliasBytes) {
        return std::unexpected(CoreError::validation(
            fmt::format("Alias '{}' exceeds max length of {}", alias, kMaxModelAliasBytes)));
      }
      if (alias == models[i].model_id) {
        return fail("Alias '{}' must not equal the model's own model_id", alias);
      }
      for (std::size_t j = 0; j < models.size(); ++j) {
        if (models[j].model_id == models[i].model_id) continue;
        if (alias == models[j].model_id) {
          return fail("Alias '{}' conflicts with another model's model_id on this provider", alias);
        }
        if (std::find(aliases[j].begin(), aliases[j].end(), alias) != aliases[j].end()) {
          return fail("Alias '{}' is already used by another model on this provider", alias);
        }
      }
    }
  }
  return {};
}

Result<std::optional<std::string>> parse_reasoning_effort(const std::optional<std::string>& level) {
  if (!level) return std::nullopt;
  const std::string_view trimmed = base::unicode::trim_white_space(*level);
  if (trimmed.empty()) return std::nullopt;
  if (std::find(std::begin(kReasoningEffortLevels), std::end(kReasoningEffortLevels), trimmed) ==
      std::end(kReasoningEffortLevels)) {
    return std::unexpected(
        CoreError::validation(fmt::format("unsupported reasoning level: {}", trimmed)));
  }
  return std::optional<std::string>(trimmed);
}

Result<std::optional<std::string>> normalize_model_test_prompt(
    const std::optional<std::string>& prompt) {
  if (!prompt) return std::nullopt;
  const std::string_view trimmed = base::unicode::trim_white_space(*prompt);
  if (trimmed.empty()) return std::nullopt;
  if (base::unicode::count_code_points(trimmed) > kMaxModelTestPromptChars) {
    return std::unexpected(CoreError::validation(
        fmt::format("model test prompt exceeds {} characters", kMaxModelTestPromptChars)));
  }
  return std::optional<std::string>(trimmed);
}

std::string truncate_chars(std::string_view text, std::size_t count) {
  return std::string(base::unicode::first_code_points(text, count));
}

}  // namespace tarsk::core
