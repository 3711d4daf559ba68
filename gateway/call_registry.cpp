/*
 * Keeps give-up callbacks in a map under one mutex, keyed by ids that add assigns and that the
 * returned handle's destructor passes to remove. Callbacks run only after the mutex is released,
 * since one may drop its own registration and so enter remove, which takes the same mutex. A call
 * given up stays in the map until its handle goes, which is what wait_empty waits for.
 */
#include "gateway/call_registry.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace tarsk::gateway {

CallRegistry::Registration CallRegistry::add(std::function<void()> give_up) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    if (!given_up_) {
      id = ++next_id_;
      calls_.emplace(id, std::move(give_up));
      in_flight_ = calls_.size();
      peak_ = std::max(peak_, calls_.size());
    }
  }
  // Ids start at 1, so 0 can only mean that give_up_all came first.
  if (id == 0) {
    give_up();
    return nullptr;
  }
  // Made in place: a temporary copy would take the call out again when it
  // goes.
  struct Entry {
    Entry(std::weak_ptr<CallRegistry> registry, std::uint64_t id)
        : registry(std::move(registry)), id(id) {}
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    ~Entry() {
      // The weak pointer lets a handle outlive the registry.
      if (auto self = registry.lock()) self->remove(id);
    }
    std::weak_ptr<CallRegistry> registry;
    std::uint64_t id;
  };
  return std::make_shared<Entry>(weak_from_this(), id);
}

void CallRegistry::remove(std::uint64_t id) {
  std::function<void()> quiet;
  {
    std::lock_guard lock(mutex_);
    calls_.erase(id);
    in_flight_ = calls_.size();
    if (!calls_.empty()) return;
    emptied_.notify_all();
    // With a burst of 3, calls that reach 3 at once and fall to 0 pass; the reset makes the next
    // run climb to 3 again.
    if (quiet_ && peak_ >= burst_) {
      peak_ = 0;
      quiet = quiet_;
    }
  }
  if (quiet) quiet();
}

void CallRegistry::on_quiet_after_burst(std::size_t burst, std::function<void()> quiet) {
  std::lock_guard lock(mutex_);
  burst_ = std::max<std::size_t>(1, burst);
  quiet_ = std::move(quiet);
}

void CallRegistry::give_up_all() {
  std::vector<std::function<void()>> calls;
  {
    std::lock_guard lock(mutex_);
    given_up_ = true;
    for (auto& [id, give_up] : calls_) {
      if (give_up) calls.push_back(std::exchange(give_up, nullptr));
    }
  }
  for (auto& give_up : calls) give_up();
}

bool CallRegistry::wait_empty(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  return emptied_.wait_until(lock, deadline, [this] { return calls_.empty(); });
}

std::size_t CallRegistry::size() const {
  std::lock_guard lock(mutex_);
  return calls_.size();
}

}  // namespace tarsk::gateway
