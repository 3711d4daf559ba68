/*
 * Splits an environment file's text into lines, picks keys and values out of them, and rewrites
 * the text around the gateway's own keys. Reading and rewriting share one line splitter and one
 * key parser, so they agree on where a line ends and what its key is. Lines and keys are views
 * into the caller's text, which must outlive them; the values read and the rewritten text are
 * copies.
 */
#include "core/repo/cli_config/env_file.hpp"

#include <algorithm>

#include "base/unicode.hpp"

namespace tarsk::core::cli_config {

using base::unicode::trim_white_space;

std::optional<std::string_view> env_line_key(std::string_view line) {
  const std::string_view trimmed = trim_white_space(line);
  if (trimmed.empty() || trimmed.front() == '#') return std::nullopt;
  const std::size_t equals = trimmed.find('=');
  if (equals == std::string_view::npos) return std::nullopt;
  // A line such as "=x" yields an empty key, not none.
  return trim_white_space(trimmed.substr(0, equals));
}

std::string_view env_line_value(std::string_view line) {
  const std::string_view trimmed = trim_white_space(line);
  const std::size_t equals = trimmed.find('=');
  if (equals == std::string_view::npos) return {};
  // Trimming comes before the quotes go, so spaces inside the quotes stay part of the value.
  std::string_view value = trim_white_space(trimmed.substr(equals + 1));
  while (!value.empty() && value.front() == '"') value.remove_prefix(1);
  while (!value.empty() && value.back() == '"') value.remove_suffix(1);
  return value;
}

bool is_gateway_env_key(std::string_view key) {
  return std::find(kGatewayEnvKeys.begin(), kGatewayEnvKeys.end(), key) != kGatewayEnvKeys.end();
}

std::vector<std::string_view> env_file_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t feed = text.find('\n');
    std::string_view line = text.substr(0, feed);
    // A carriage return that ends the text without a line feed stays in the line.
    if (feed != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (feed == std::string_view::npos) break;
    text.remove_prefix(feed + 1);
  }
  return lines;
}

GeminiEnvValues read_gemini_env(std::string_view text) {
  GeminiEnvValues values;
  for (const std::string_view line : env_file_lines(text)) {
    const auto key = env_line_key(line);
    std::optional<std::string>* slot = nullptr;
    // A line without a key equals none of the names and is skipped.
    if (key == kGeminiApiKey) {
      slot = &values.api_key;
    } else if (key == kGeminiBaseUrlKey) {
      slot = &values.base_url;
    } else if (key == kGoogleGeminiBaseUrlKey) {
      slot = &values.cli_base_url;
    } else {
      continue;
    }
    *slot = std::string(env_line_value(line));
  }
  return values;
}

std::string env_without_gateway_keys(std::string_view text) {
  std::string out;
  for (const std::string_view line : env_file_lines(text)) {
    if (const auto key = env_line_key(line); key && is_gateway_env_key(*key)) continue;
    // The ending added here lets env_with_gateway_keys append straight after a last line that had
    // none.
    out += line;
    out += '\n';
  }
  return out;
}

std::string env_with_gateway_keys(std::string_view text, std::string_view key,
                                  std::string_view base_url) {
  std::string out = env_without_gateway_keys(text);
  for (const auto& [name, value] :
       {std::pair{kGeminiApiKey, key}, std::pair{kGeminiBaseUrlKey, base_url},
        std::pair{kGoogleGeminiBaseUrlKey, base_url}}) {
    out += name;
    out += '=';
    out += value;
    out += '\n';
  }
  return out;
}

}  // namespace tarsk::core::cli_config
