#pragma once

// Where the engine's own model client gets its settings when it is not
// handed a ready client: the explicit options, then the environment, then
// the built-in defaults.
//
//   key       option, VORLANE_API_KEY, ANTHROPIC_API_KEY, ""
//   base URL  option, VORLANE_BASE_URL, ANTHROPIC_BASE_URL, kDefaultApiBaseUrl
//   model     option, VORLANE_MODEL, ANTHROPIC_MODEL, "sonnet-4-6"
//   time-out  API_TIMEOUT_MS (digits, one leading "+"), else 600000 ms
//   headers   VORLANE_CUSTOM_HEADERS ("name: value" pieces split at ",")
//   kind      VORLANE_API_TYPE when exactly "openai-completions" or
//             "anthropic-messages", else by the model name
// A variable counts as set when it exists and holds valid UTF-8, even empty.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace cadrel {

// The Messages API's public origin, used when nothing names another.
inline constexpr std::string_view kDefaultApiBaseUrl = "https://api.anthropic.com";
inline constexpr std::string_view kDefaultApiModel = "sonnet-4-6";
inline constexpr std::uint64_t kDefaultApiTimeoutMs = 600000;

// Reads one environment variable: its value, or none when unset. The
// process's own environment unless a test injects another.
using EnvironmentSource = std::function<std::optional<std::string>(std::string_view name)>;
// The process environment; values that are not valid UTF-8 count as unset.
EnvironmentSource process_environment();

enum class ApiClientKind { AnthropicMessages, ChatCompletions };

struct ApiClientOptions {
  std::optional<std::string> api_key;
  std::optional<std::string> base_url;
  std::optional<std::string> model;
};

struct ApiClientSettings {
  std::string api_key;
  std::string base_url;
  std::string model;
  std::chrono::milliseconds timeout{kDefaultApiTimeoutMs};
  // Added to every request after the client's own headers.
  std::map<std::string, std::string> custom_headers;
  ApiClientKind kind = ApiClientKind::AnthropicMessages;
  bool operator==(const ApiClientSettings&) const = default;
};

ApiClientSettings resolve_api_client_settings(const ApiClientOptions& options,
                                              const EnvironmentSource& environment);

// API_TIMEOUT_MS: an unsigned decimal with at most one leading "+"; anything
// else (unset, empty, a lone sign, another character, overflow) gives
// kDefaultApiTimeoutMs.
std::uint64_t parse_api_timeout_ms(const std::optional<std::string>& value);

// VORLANE_CUSTOM_HEADERS: pieces split at every ","; the first ":" of a
// piece separates the name from the value, both trimmed; pieces without ":"
// are skipped; a later piece replaces an earlier one of the same name.
std::map<std::string, std::string> parse_custom_headers(std::string_view text);

// Chat completions for names (lower-cased) containing "gpt-", starting with
// "o1", "o3" or "o4", or containing "deepseek", "qwen", "yi-", "glm",
// "mistral", "gemma", "mimo", "llama" or "gemini"; the Messages API
// otherwise.
ApiClientKind client_kind_for_model(std::string_view model);

}  // namespace cadrel
