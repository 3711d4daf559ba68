#pragma once

// Giving memory back to the system. The allocator keeps what a large piece
// of work freed (a long reply, a big document) in its pools for reuse; after
// such work, the program asks it to return the free pages, so that one big
// run does not leave the process that much larger for good.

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

}  // namespace tarsk::base
