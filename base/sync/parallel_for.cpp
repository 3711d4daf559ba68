/*
 * Threads draw indexes from one shared atomic counter until it reaches `count`, so a thread that
 * finishes early takes more of them.
 */
#include "base/sync/parallel_for.hpp"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

namespace tarsk::base::sync {

void parallel_for(std::size_t count, std::size_t threads,
                  const std::function<void(std::size_t)>& task) {
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t at = next++; at < count; at = next++) task(at);
  };
  // Declared after `next` and `work`, so its destructor joins the helpers while both still exist.
  std::vector<std::jthread> helpers;
  // Starts at 1 because the caller works too: count 5 with threads 16 gives four helpers.
  for (std::size_t t = 1; t < std::min(threads, count); ++t) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer threads; the others do the rest
    }
  }
  work();
}

}  // namespace tarsk::base::sync
