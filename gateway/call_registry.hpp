#pragma once

// The provider calls in flight on one gateway runtime, so that the
// runtime's end can give them up before its I/O threads go: a call on the
// HTTP engine outlives its handler, and its handlers would otherwise answer
// into a runtime that is no more. Each exchange registers how it is given up
// and holds the registration for as long as it lives; the runtime gives
// every registered call up, then waits until every registration is gone.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace tarsk::gateway {

class CallRegistry : public std::enable_shared_from_this<CallRegistry> {
 public:
  // Dropping it takes the call out of the registry.
  using Registration = std::shared_ptr<void>;

  // `give_up` runs at most once, on the thread that gives the calls up, and
  // must not wait for the call's handlers. Registered after give_up_all, a
  // call is given up at once.
  Registration add(std::function<void()> give_up);
  void give_up_all();
  // False when the deadline passed with registrations left.
  bool wait_empty(std::chrono::steady_clock::time_point deadline);
  std::size_t size() const;
  // The same without the lock, as last changed: for hints.
  std::size_t in_flight() const { return in_flight_.load(std::memory_order_relaxed); }
  // Calls `quiet` each time the registry empties after it held `burst`
  // calls or more at once since the last such time: on the thread whose
  // call ended last, outside the registry's lock. Set before calls come.
  void on_quiet_after_burst(std::size_t burst, std::function<void()> quiet);

 private:
  void remove(std::uint64_t id);

  mutable std::mutex mutex_;
  std::condition_variable emptied_;
  std::map<std::uint64_t, std::function<void()>> calls_;
  std::uint64_t next_id_ = 0;
  bool given_up_ = false;
  std::size_t peak_ = 0;  // the most calls at once since the last quiet
  std::size_t burst_ = 0;
  std::function<void()> quiet_;
  std::atomic<std::size_t> in_flight_{0};
};

}  // namespace tarsk::gateway
