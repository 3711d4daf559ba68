/*
 * Sorts AWS error codes into throttling and transient ones by exact, case-sensitive match, and
 * works out how long to wait before the next attempt. The wait is a random share of a ceiling that
 * starts at one second and doubles with each failed attempt, cut off at 20 seconds.
 */
#include "base/aws/retry.hpp"

#include <algorithm>
#include <iterator>
#include <random>

namespace tarsk::base::aws {
namespace {

constexpr std::chrono::milliseconds kInitialBackoff{1000};
constexpr std::chrono::milliseconds kMaxBackoff{20000};

bool listed(std::string_view code, std::initializer_list<std::string_view> codes) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

}  // namespace

bool is_throttling_error_code(std::string_view code) {
  return listed(code, {"ThrottlingException", "TooManyRequestsException", "Throttling",
                       "ThrottledException", "RequestThrottledException",
                       "ProvisionedThroughputExceededException", "RequestLimitExceeded", "SlowDown",
                       "PriorRequestNotComplete", "BandwidthLimitExceeded", "RequestThrottled",
                       "EC2ThrottledException", "TransactionInProgressException",
                       "LimitExceededException", "ServiceUnavailableException"});
}

bool is_transient_error_code(std::string_view code) {
  // PriorRequestNotComplete is also in the throttling list, so the two groups overlap and the
  // order in which a caller asks can matter.
  return listed(code, {"RequestTimeout", "RequestTimeoutException", "InternalError",
                       "PriorRequestNotComplete"});
}

std::chrono::milliseconds standard_retry_delay(std::uint32_t failed_attempts, double random01) {
  // Zero failures count as one, which keeps the subtraction from wrapping; the limit of 20 keeps
  // the shift in range.
  const std::uint32_t doublings =
      std::min<std::uint32_t>(std::max<std::uint32_t>(failed_attempts, 1) - 1, 20);
  const double ceiling = static_cast<double>(kInitialBackoff.count()) *
                         static_cast<double>(std::uint64_t{1} << doublings);
  const double jittered = std::clamp(random01, 0.0, 1.0) * ceiling;
  // The cap comes after the random factor: six failures give a ceiling of 32000 ms, so 0.5 waits
  // 16000 ms and 0.9 is cut from 28800 to 20000.
  return std::min(kMaxBackoff, std::chrono::milliseconds(static_cast<std::int64_t>(jittered)));
}

std::chrono::milliseconds standard_retry_delay(std::uint32_t failed_attempts) {
  // One generator per thread, seeded on first use, so concurrent callers need no lock.
  thread_local std::mt19937_64 random{std::random_device{}()};
  return standard_retry_delay(failed_attempts,
                              std::uniform_real_distribution<double>(0.0, 1.0)(random));
}

}  // namespace tarsk::base::aws
