#pragma once

// Running a blocking call under a time limit. The call receives a stop token
// and is expected to give up promptly once a stop is requested (an HTTP
// exchange that watches the token, a wait with a deadline); the limit itself
// never interrupts the calling thread.
//
//   const bool timed_out = base::run_with_time_limit(60s, [&](std::stop_token stop) {
//     answer = fetch(stop);
//   });

#include <chrono>
#include <functional>
#include <stop_token>

namespace tarsk::base {

// Runs `call(stop)` on the calling thread while a watchdog thread waits
// `limit`; when the limit passes before `call` returns, the stop is
// requested. Returns true when the limit passed before `call` returned. The
// watchdog is joined before this returns, also when `call` throws (the
// exception is passed on).
bool run_with_time_limit(std::chrono::milliseconds limit,
                         const std::function<void(std::stop_token)>& call);

}  // namespace tarsk::base
