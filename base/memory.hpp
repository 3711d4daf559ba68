#pragma once

// Giving memory back to the system. The allocator keeps what a large piece
// of work freed (a long reply, a big document) in its pools for reuse; after
// such work, the program asks it to return the free pages, so that one big
// run does not leave the process that much larger for good.

#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace tarsk::base {

// Returns the allocator's free pages to the system (every arena). Costs a
// pass over the free lists: for the end of large work, not for hot paths.
void release_free_memory();

// Calls release_free_memory when it goes out of scope: the first object of
// a command whose work (an import, a large file read) is large.
class ReleaseFreeMemoryOnExit {
 public:
  ReleaseFreeMemoryOnExit() = default;
  ReleaseFreeMemoryOnExit(const ReleaseFreeMemoryOnExit&) = delete;
  ReleaseFreeMemoryOnExit& operator=(const ReleaseFreeMemoryOnExit&) = delete;
  ~ReleaseFreeMemoryOnExit() { release_free_memory(); }
};

// Frees large things on threads of their own: a big parsed document's
// buffers and the text it was parsed from, once nothing points into them,
// so that their teardown (unmapping, pages given back) goes on beside the
// work that follows. Each `free` starts a thread that destroys what it was
// given; they are joined when the FreedAside goes (give it a scope that
// outlasts that work).
//
//   base::FreedAside freeing;
//   freeing.free(std::move(parser));
class FreedAside {
 public:
  FreedAside() = default;
  FreedAside(FreedAside&&) noexcept = default;
  FreedAside& operator=(FreedAside&&) noexcept = default;
  ~FreedAside() = default;

  // Where no thread can be started, `owned` is freed here and now.
  template <typename T>
  void free(T owned) {
    try {
      threads_.emplace_back([held = std::move(owned)]() mutable { T gone = std::move(held); });
    } catch (const std::system_error&) {
    }
  }

 private:
  std::vector<std::jthread> threads_;
};

}  // namespace tarsk::base
