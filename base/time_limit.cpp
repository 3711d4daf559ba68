/*
 * Runs the call on the caller's thread while a watchdog waits on a condition variable for either
 * the finish or the limit.
 */
#include "base/time_limit.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace tarsk::base {

bool run_with_time_limit(std::chrono::milliseconds limit,
                         const std::function<void(std::stop_token)>& call) {
  std::stop_source stop;
  std::mutex mutex;
  std::condition_variable finished_cv;
  bool finished = false;
  bool timed_out = false;
  std::jthread watchdog([&] {
    std::unique_lock lock(mutex);
    if (!finished_cv.wait_for(lock, limit, [&] { return finished; })) {
      timed_out = true;
      // Stop callbacks run inside request_stop, so the mutex is released first.
      lock.unlock();
      stop.request_stop();
    }
  });
  auto finish = [&] {
    {
      std::lock_guard lock(mutex);
      finished = true;
    }
    finished_cv.notify_one();
    watchdog.join();
  };
  try {
    call(stop.get_token());
  } catch (...) {
    finish();
    throw;
  }
  // Joining first makes `timed_out` final before it is read.
  finish();
  return timed_out;
}

}  // namespace tarsk::base
