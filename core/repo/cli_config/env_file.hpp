#pragma once

// Gemini CLI's environment file (~/.gemini/.env): KEY=VALUE lines. The text
// is split into lines at line feeds; a carriage return before a line feed
// belongs to the line ending, and a final line feed ends the last line
// rather than starting an empty one.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarsk::core::cli_config {

// The keys the gateway owns. Gemini CLI 0.72 reads its key from
// GEMINI_API_KEY (with GOOGLE_API_KEY beside it, it warns on every start
// that both are set) and its base URL from GOOGLE_GEMINI_BASE_URL;
// GEMINI_API_BASE_URL is written beside it, under the name earlier
// connections used. A connect takes out every line of the four keys and
// writes all but GOOGLE_API_KEY.
inline constexpr std::string_view kGeminiApiKey = "GEMINI_API_KEY";
inline constexpr std::string_view kGoogleApiKey = "GOOGLE_API_KEY";
inline constexpr std::string_view kGeminiBaseUrlKey = "GEMINI_API_BASE_URL";
inline constexpr std::string_view kGoogleGeminiBaseUrlKey = "GOOGLE_GEMINI_BASE_URL";
inline constexpr std::array<std::string_view, 4> kGatewayEnvKeys = {
    kGeminiApiKey, kGoogleApiKey, kGeminiBaseUrlKey, kGoogleGeminiBaseUrlKey};

std::vector<std::string_view> env_file_lines(std::string_view text);

// A line's key: the trimmed text before the first "=", or none for a line
// that, trimmed, is empty, begins with "#" or holds no "=".
std::optional<std::string_view> env_line_key(std::string_view line);
// A key line's value: the trimmed text after the first "=", stripped of
// every leading and trailing double quote.
std::string_view env_line_value(std::string_view line);
bool is_gateway_env_key(std::string_view key);

// What the connection reader sees: the last value of GEMINI_API_KEY, of
// GEMINI_API_BASE_URL and of GOOGLE_GEMINI_BASE_URL.
struct GeminiEnvValues {
  std::optional<std::string> api_key;
  std::optional<std::string> base_url;
  std::optional<std::string> cli_base_url;  // GOOGLE_GEMINI_BASE_URL
};
GeminiEnvValues read_gemini_env(std::string_view text);

// The text without the lines of the four gateway keys (whatever their
// values); every other line, blank and comment lines and lines without "="
// included, stays as it was and in its place, each ended by a line feed.
std::string env_without_gateway_keys(std::string_view text);

// `env_without_gateway_keys`, then GEMINI_API_KEY set to `key` and
// GEMINI_API_BASE_URL and GOOGLE_GEMINI_BASE_URL to `base_url`, unquoted.
std::string env_with_gateway_keys(std::string_view text, std::string_view key,
                                  std::string_view base_url);

}  // namespace tarsk::core::cli_config
