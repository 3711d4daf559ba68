/*
 * Sends a model request in a loop until it succeeds, fails for good, runs out of retries or is
 * stopped. A failure is first classified, then given a delay, then logged, reported as an event
 * and slept on before the same request goes out again. No state outlives a call: the attempt
 * counter lives in the loop, and the clock and sleep are passed in.
 */
#include "cadrel-kit/utils/retry.hpp"

#include <fmt/format.h>

#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>

#include "base/log.hpp"

namespace cadrel {

namespace {
constexpr std::string_view kLogTarget = "cadrel::utils::retry";
}  // namespace

RetryEnvironment RetryEnvironment::system() {
  return RetryEnvironment{
      .wall_clock_nanos =
          [] {
            return static_cast<std::int64_t>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count());
          },
      .sleep =
          [](std::chrono::milliseconds duration, std::stop_token stop) {
            std::mutex mutex;
            std::condition_variable_any cv;
            std::unique_lock lock(mutex);
            // The predicate is constantly false, so a spurious wakeup goes back to waiting and
            // just the timeout or a stop request ends the sleep.
            cv.wait_for(lock, stop, duration, [] { return false; });
          },
  };
}

std::uint64_t default_max_tokens(std::string_view model) {
  auto has = [&](std::string_view word) { return model.find(word) != std::string_view::npos; };
  // The first match wins, so the order decides for a name with two of the words: "opus-deepseek"
  // gets 32000, not 8192.
  if (has("opus")) return 32000;
  if (has("sonnet")) return 16000;
  if (has("haiku")) return 8192;
  if (model.starts_with("gpt-4o")) return 16384;
  if (model.starts_with("o1") || model.starts_with("o3") || model.starts_with("o4")) return 100000;
  if (has("deepseek")) return 8192;
  return 16000;
}

bool is_retryable(const ApiError& error) {
  switch (error.kind()) {
    case ApiError::Kind::Http:
      return error.status() >= 500 && error.status() <= 599;
    case ApiError::Kind::RateLimit:
    case ApiError::Kind::Network:
    case ApiError::Kind::Timeout:
      return true;
    default:
      return false;
  }
}

std::uint64_t retry_delay_ms(const RetrySettings& settings, std::uint32_t attempt,
                             std::int64_t wall_clock_nanos) {
  const double exponential =
      static_cast<double>(settings.base_delay_ms) * std::pow(2.0, static_cast<double>(attempt));
  const double capped = std::min(exponential, static_cast<double>(settings.max_delay_ms));
  const std::int64_t sub_second = wall_clock_nanos < 0 ? 0 : wall_clock_nanos % 1'000'000'000;
  // The jitter is applied after the cap, so a wait can exceed max_delay_ms: 30000 × 1.499 = 44970.
  const double jitter = 0.5 + static_cast<double>(sub_second % 1000) / 1000.0;
  const double wait = capped * jitter;
  // The negated test also catches NaN, which a zero base times an infinite power would give.
  if (!(wait > 0)) return 0;
  // Converting a double beyond the integer's range is undefined, so the value saturates before the
  // cast.
  if (wait >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return static_cast<std::uint64_t>(wait);
}

std::string short_duration_text(std::chrono::milliseconds duration) {
  const auto ms = duration.count();
  if (ms < 1000) return fmt::format("{}ms", ms);
  const auto seconds = ms / 1000;
  auto fraction = ms % 1000;
  if (fraction == 0) return fmt::format("{}s", seconds);
  // Padding keeps leading zeros: 2050 ms gives "050", trimmed to "2.05s". The fraction is not zero
  // here, so the trimming stops at a digit.
  std::string digits = fmt::format("{:03}", fraction);
  while (digits.back() == '0') digits.pop_back();
  return fmt::format("{}.{}s", seconds, digits);
}

ApiResult call_model_with_retry(const ModelCallParts& parts, const RetrySettings& settings,
                                const ApiClient& client, const SdkSender& events,
                                std::stop_token stop, const RetryEnvironment& environment) {
  const std::uint64_t max_tokens = parts.max_tokens.value_or(default_max_tokens(parts.model));
  for (std::uint32_t attempt = 0;; ++attempt) {
    const ModelRequest request{
        .model = parts.model,
        .max_tokens = max_tokens,
        .messages = parts.messages,
        .system = parts.system,
        .tools = parts.tools,
        .thinking = parts.thinking,
    };
    ApiResult result = client.create_message(request, events, stop);
    if (result) return result;
    if (stop.stop_requested()) return result;
    const ApiError& error = result.error();
    // The counter starts at 0, so max_retries = 3 allows four requests and 0 allows one.
    if (!is_retryable(error) || attempt >= settings.max_retries) return result;

    const std::uint64_t wait_ms = retry_delay_ms(settings, attempt, environment.wall_clock_nanos());
    // The clamp keeps a huge unsigned wait from turning negative in the signed millisecond count.
    const auto wait = std::chrono::milliseconds(
        std::min<std::uint64_t>(wait_ms, std::chrono::milliseconds::max().count()));
    tarsk::base::log::warn(kLogTarget, "Retrying after error (attempt {}/{}): {}. Waiting {}",
                           attempt + 1, settings.max_retries, error.display(),
                           short_duration_text(wait));
    events.send(sdk::Stage{.stage = "", .retry_attempt = attempt + 1, .retry_wait_ms = wait_ms},
                stop);
    environment.sleep(wait, stop);
    if (stop.stop_requested()) return result;
  }
}

}  // namespace cadrel
