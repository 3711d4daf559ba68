#pragma once

// One model call of a turn, with retries of the failures that are likely to
// pass on a second try.
//
// Retried: Http with a status from 500 to 599, RateLimit, Network and
// Timeout. Every other error ends the call at once. Before each retry the
// call logs a warning (target "cadrel::utils::retry"), sends a Stage message
// with empty `stage` and the retry fields, and sleeps
//   min(base × 2^attempt, max) × jitter,  jitter = 0.5 + (nanos mod 1000) / 1000
// where nanos is the nanosecond part of the wall clock. The clock and the
// sleep are injectable; the sleep ends early when the stop token is set, and
// then the call returns its last error (the caller checks its stop token).

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "cadrel-kit/api/client.hpp"

namespace cadrel {

struct RetrySettings {
  std::uint64_t base_delay_ms = 2000;
  std::uint64_t max_delay_ms = 30000;
  std::uint32_t max_retries = 3;
};

// The clock and the sleep of the retry waits.
struct RetryEnvironment {
  // Nanoseconds since the Unix epoch (negative before it).
  std::function<std::int64_t()> wall_clock_nanos;
  // Sleeps for the duration; returns early when `stop` is requested.
  std::function<void(std::chrono::milliseconds, std::stop_token)> sleep;

  // The system clock and a sleep that wakes on stop.
  static RetryEnvironment system();
};

// The output-token limit asked for when the run sets none: "opus" 32000,
// "sonnet" 16000, "haiku" 8192, names starting with "gpt-4o" 16384, with
// "o1", "o3" or "o4" 100000, "deepseek" 8192, else 16000.
std::uint64_t default_max_tokens(std::string_view model);

// Whether the retry takes another attempt after this error.
bool is_retryable(const ApiError& error);

// The wait before retry number `attempt` (from 0), in whole milliseconds.
std::uint64_t retry_delay_ms(const RetrySettings& settings, std::uint32_t attempt,
                             std::int64_t wall_clock_nanos);

// A duration in its short form: "2.154s", "2s", "999ms".
std::string short_duration_text(std::chrono::milliseconds duration);

struct ModelCallParts {
  std::string_view model;
  std::optional<std::uint64_t> max_tokens;  // none: default_max_tokens(model)
  std::span<const ApiMessage> messages;
  std::span<const SystemBlock> system;
  std::span<const ToolDefinition> tools;
  std::optional<ThinkingConfig> thinking;
};

ApiResult call_model_with_retry(const ModelCallParts& parts, const RetrySettings& settings,
                                const ApiClient& client, const SdkSender& events,
                                std::stop_token stop, const RetryEnvironment& environment);

}  // namespace cadrel
