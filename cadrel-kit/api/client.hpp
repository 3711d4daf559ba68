#pragma once

// The engine's model-client interface and what crosses it.
//
// The query loop hands every model request to an `ApiClient` and gets the
// complete answer back; while the client works it pushes progress (Stage
// "waiting_model", "streaming") and the text and thinking deltas into the
// run's channel. The returned `ModelResponse` is authoritative: the deltas
// only feed the interface.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "cadrel-kit/types/messages.hpp"
#include "cadrel-kit/types/sdk_channel.hpp"

namespace cadrel {

struct CacheControl {
  std::string type;  // "ephemeral"
  bool operator==(const CacheControl&) const = default;
};

// One part of the system prompt.
struct SystemBlock {
  std::string type = "text";
  std::string text;
  std::optional<CacheControl> cache_control;
  bool operator==(const SystemBlock&) const = default;
};

// One tool as offered to the model.
struct ToolDefinition {
  std::string name;
  std::string description;
  JsonBox input_schema;
  bool operator==(const ToolDefinition&) const = default;
};

// Extended thinking: the mode and the reasoning-token budget.
struct ThinkingConfig {
  std::string type;
  std::optional<std::uint32_t> budget_tokens;
  bool operator==(const ThinkingConfig&) const = default;
};

// One request. It borrows the caller's data for the length of the call; a
// client copies what it keeps.
struct ModelRequest {
  std::string_view model;
  std::uint64_t max_tokens = 0;  // 0: not set
  std::span<const ApiMessage> messages;
  std::optional<std::span<const SystemBlock>> system;
  std::optional<std::span<const ToolDefinition>> tools;
  std::optional<ThinkingConfig> thinking;
};

// The complete answer of one call.
struct ModelResponse {
  ApiRole role = ApiRole::Assistant;
  std::vector<ContentBlock> content;  // thinking, text and tool-use blocks
  std::optional<std::string> stop_reason;
  Usage usage;
  bool operator==(const ModelResponse&) const = default;
};

// Failure of a call. The retry decides on the kind (utils/retry.hpp).
class ApiError {
 public:
  enum class Kind {
    Http,
    Authentication,
    RateLimit,
    PromptTooLong,
    Network,
    Parse,
    Timeout,
    StreamTimeout,
    StreamInterrupted
  };

  static ApiError http(std::uint16_t status, std::string message);
  static ApiError authentication(std::string message);
  // `message`: what the service said, when it said anything.
  static ApiError rate_limit(std::string message = {});
  static ApiError prompt_too_long(std::string message);
  static ApiError network(std::string message);
  static ApiError parse(std::string message);
  static ApiError timeout();
  static ApiError stream_timeout(std::uint64_t seconds, std::string phase);
  static ApiError stream_interrupted(std::string message);

  Kind kind() const { return kind_; }
  std::uint16_t status() const { return status_; }
  const std::string& message() const { return message_; }  // also the phase of StreamTimeout
  std::uint64_t seconds() const { return seconds_; }

  // "HTTP error: {status} - {message}", "Authentication error: {message}",
  // "Rate limit exceeded" (with ": {message}" when there is one), "Prompt
  // too long: {message}", "Network error:
  // {message}", "Parse error: {message}", "Request timeout", "Stream timeout
  // during {phase} after {seconds}s", "Stream interrupted: {message}".
  std::string display() const;

  bool operator==(const ApiError&) const = default;

 private:
  ApiError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::uint16_t status_ = 0;
  std::string message_;
  std::uint64_t seconds_ = 0;
};

using ApiResult = std::expected<ModelResponse, ApiError>;

// A model client. Shared between threads; a call keeps all its state in
// itself, so calls on one client are independent.
class ApiClient {
 public:
  virtual ~ApiClient() = default;

  // True for an OpenAI-style chat format, false for the Messages format.
  virtual bool is_openai_format() const = 0;

  // Sends the request and waits for the whole answer, sending progress and
  // deltas on `events` (which may have no channel) as they come. Returns
  // promptly once `stop` is requested, with any error: the caller looks at
  // its stop token, not at that error. Abandoning the call abandons the
  // request.
  virtual ApiResult create_message(const ModelRequest& request, const SdkSender& events,
                                   std::stop_token stop) const = 0;
};

}  // namespace cadrel
