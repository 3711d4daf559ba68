#pragma once

// The pieces of the AWS SDKs' "standard" retry mode that our own AWS
// clients (Bedrock, the S3 backups) share: which error codes are
// throttling or transient, and the jittered exponential back-off.

#include <chrono>
#include <cstdint>
#include <string_view>

namespace tarsk::base::aws {

// Error codes that ask the caller to slow down ("SlowDown",
// "ThrottlingException", "RequestLimitExceeded", ...).
bool is_throttling_error_code(std::string_view code);

// Error codes of a failure that may pass when tried again
// ("RequestTimeout", "InternalError", ...).
bool is_transient_error_code(std::string_view code);

// Statuses the standard mode tries again: 429 and every 5xx.
inline bool is_retryable_status(int status) { return status == 429 || status >= 500; }

// The wait before the next attempt after `failed_attempts` (from 1) failed:
// `random01` (in [0, 1)) × 1 s × 2^(failed_attempts − 1), at most 20 s.
std::chrono::milliseconds standard_retry_delay(std::uint32_t failed_attempts, double random01);

// The same with a random draw of this thread's generator.
std::chrono::milliseconds standard_retry_delay(std::uint32_t failed_attempts);

}  // namespace tarsk::base::aws
