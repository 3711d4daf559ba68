#include "cadrel-kit/api/client_settings.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <string>

#include "base/unicode.hpp"

namespace cadrel {

namespace unicode = tarsk::base::unicode;

namespace {

std::string first_set(const std::optional<std::string>& option, const EnvironmentSource& env,
                      std::string_view first, std::string_view second, std::string_view fallback) {
  if (option) return *option;
  if (auto value = env(first)) return *value;
  if (auto value = env(second)) return *value;
  return std::string(fallback);
}

}  // namespace

EnvironmentSource process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr || !unicode::validate_utf8(value)) return std::nullopt;
    return std::string(value);
  };
}

std::uint64_t parse_api_timeout_ms(const std::optional<std::string>& value) {
  if (!value) return kDefaultApiTimeoutMs;
  std::string_view digits = *value;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return kDefaultApiTimeoutMs;
  for (char c : digits)
    if (c < '0' || c > '9') return kDefaultApiTimeoutMs;
  std::uint64_t ms = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), ms);
  if (error != std::errc() || end != digits.data() + digits.size()) return kDefaultApiTimeoutMs;
  return ms;
}

std::map<std::string, std::string> parse_custom_headers(std::string_view text) {
  std::map<std::string, std::string> headers;
  for (;;) {
    const auto comma = text.find(',');
    const std::string_view piece = text.substr(0, comma);
    const auto colon = piece.find(':');
    if (colon != std::string_view::npos) {
      headers.insert_or_assign(std::string(unicode::trim_white_space(piece.substr(0, colon))),
                               std::string(unicode::trim_white_space(piece.substr(colon + 1))));
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return headers;
}

ApiClientKind client_kind_for_model(std::string_view model) {
  const std::string name = unicode::ascii_lowercase(model);
  if (name.find("gpt-") != std::string::npos) return ApiClientKind::ChatCompletions;
  if (name.size() >= 2 &&
      (name.starts_with("o1") || name.starts_with("o3") || name.starts_with("o4")))
    return ApiClientKind::ChatCompletions;
  static constexpr std::array<std::string_view, 9> kFamilies = {
      "deepseek", "qwen", "yi-", "glm", "mistral", "gemma", "mimo", "llama", "gemini"};
  for (std::string_view family : kFamilies)
    if (name.find(family) != std::string::npos) return ApiClientKind::ChatCompletions;
  return ApiClientKind::AnthropicMessages;
}

ApiClientSettings resolve_api_client_settings(const ApiClientOptions& options,
                                              const EnvironmentSource& environment) {
  ApiClientSettings settings;
  settings.api_key =
      first_set(options.api_key, environment, "VORLANE_API_KEY", "ANTHROPIC_API_KEY", "");
  settings.base_url = first_set(options.base_url, environment, "VORLANE_BASE_URL",
                                "ANTHROPIC_BASE_URL", kDefaultApiBaseUrl);
  settings.model =
      first_set(options.model, environment, "VORLANE_MODEL", "ANTHROPIC_MODEL", kDefaultApiModel);
  // Kept within what a duration holds: larger values mean "no practical limit".
  settings.timeout = std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(
      std::min<std::uint64_t>(parse_api_timeout_ms(environment("API_TIMEOUT_MS")),
                              std::numeric_limits<std::int32_t>::max())));
  if (auto headers = environment("VORLANE_CUSTOM_HEADERS"))
    settings.custom_headers = parse_custom_headers(*headers);
  const auto type = environment("VORLANE_API_TYPE");
  if (type == "openai-completions") {
    settings.kind = ApiClientKind::ChatCompletions;
  } else if (type == "anthropic-messages") {
    settings.kind = ApiClientKind::AnthropicMessages;
  } else {
    settings.kind = client_kind_for_model(settings.model);
  }
  return settings;
}

}  // namespace cadrel
