/*
 * Counts the bytes that decodes hold against one process-wide total, behind a mutex and a
 * condition variable. A request blocks until its share fits, adds it to the count and hands it out
 * as a move-only DecodeHold. Dropping or reassigning the hold subtracts the share again and wakes
 * the waiters.
 */
#include "base/image/decode_budget.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace tarsk::base::image {

namespace {

struct Budget {
  std::mutex mutex;
  std::condition_variable freed;
  std::uint64_t total = kProcessDecodeBytes;
  std::uint64_t held = 0;
  std::uint64_t peak = 0;
};

Budget& budget() {
  static Budget shared;
  return shared;
}

void give_back(std::uint64_t bytes) {
  if (bytes == 0) return;
  Budget& b = budget();
  {
    std::lock_guard lock(b.mutex);
    b.held -= std::min(bytes, b.held);
  }
  // Waiters want different amounts, so all of them recheck; waking a single one could pick a
  // request that still does not fit.
  b.freed.notify_all();
}

}  // namespace

DecodeHold::~DecodeHold() { give_back(bytes_); }

DecodeHold& DecodeHold::operator=(DecodeHold&& other) noexcept {
  if (this != &other) {
    give_back(bytes_);
    bytes_ = other.bytes_;
    other.bytes_ = 0;
  }
  return *this;
}

std::optional<DecodeHold> hold_decode_memory(std::uint64_t bytes, std::chrono::milliseconds wait) {
  Budget& b = budget();
  std::unique_lock lock(b.mutex);
  // Clamping keeps the wait satisfiable: with a total of 100, a request for 500 becomes 100 and
  // succeeds once nothing is held.
  const std::uint64_t wanted = std::min(bytes, b.total);
  if (!b.freed.wait_for(lock, wait, [&] { return b.total - b.held >= wanted; }))
    return std::nullopt;
  b.held += wanted;
  b.peak = std::max(b.peak, b.held);
  return DecodeHold(wanted);
}

void set_process_decode_budget_for_testing(std::uint64_t bytes) {
  Budget& b = budget();
  std::lock_guard lock(b.mutex);
  b.total = bytes;
  b.peak = b.held;
}

std::uint64_t peak_decode_memory_for_testing() {
  Budget& b = budget();
  std::lock_guard lock(b.mutex);
  return b.peak;
}

}  // namespace tarsk::base::image
