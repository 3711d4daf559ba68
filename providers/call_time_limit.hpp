#pragma once

// A time limit on a blocking adapter call: the call gets the limit's stop
// token (set it as `ProviderRequestContext::stop`, which abandons the HTTP
// exchange), and a call that runs over and fails answers a time-out error.
//
//   auto valid = call_with_time_limit<bool>(kProviderCallTimeLimit, "Key validation",
//       [&](std::stop_token stop) { ctx.stop = stop; return adapter->validate_key(ctx); });

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string_view>
#include <utility>

#include "base/time_limit.hpp"
#include "core/error.hpp"

namespace tarsk::providers {

// The longest a key check or a remote model listing may take before the
// caller gives up on the endpoint.
inline constexpr std::chrono::seconds kProviderCallTimeLimit{60};

// "{what} timed out after {n} seconds" (Provider), {n} the limit in whole
// seconds.
core::CoreError provider_time_out_error(std::string_view what, std::chrono::milliseconds limit);

// `base::run_with_time_limit` for an adapter call: when the limit passed and
// the call did not succeed, its answer is replaced by
// `provider_time_out_error`. A call that succeeded keeps its answer.
template <typename T>
core::Result<T> call_with_time_limit(std::chrono::milliseconds limit, std::string_view what,
                                     const std::function<core::Result<T>(std::stop_token)>& call) {
  std::optional<core::Result<T>> answer;
  const bool timed_out =
      base::run_with_time_limit(limit, [&](std::stop_token stop) { answer.emplace(call(stop)); });
  if (!answer || (timed_out && !*answer)) {
    return std::unexpected(provider_time_out_error(what, limit));
  }
  return std::move(*answer);
}

}  // namespace tarsk::providers
