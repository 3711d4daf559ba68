#pragma once

// Giving memory back to the system. The allocator keeps what a large piece
// of work freed (a long reply, a big document) in its pools for reuse; after
// such work, the program asks it to return the free pages, so that one big
// run does not leave the process that much larger for good.

#include <cstddef>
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

// Grows the calling thread's heap by about `bytes` at once, ahead of a
// large run of allocations on that thread (a parsed backup's records and
// the rows made from them). Left to itself, a heap grows a page at a time
// as it is filled: one call to the system per 4 KiB and then one page
// fault per 4 KiB, which a fresh process pays on its first large import.
// Here the room is taken in pieces of 120 KiB, each made usable in one
// call and faulted in by the system in another; all but the last are then
// freed, one free block that the last, kept until the reserve goes, stops
// the heap from giving back. Its end lets the heap shrink again as before.
// Where the system or the allocator does not work so, it costs a few
// allocations and changes nothing.
class HeapReserve {
 public:
  HeapReserve() = default;
  explicit HeapReserve(std::size_t bytes);
  HeapReserve(HeapReserve&& other) noexcept : fence_(std::exchange(other.fence_, nullptr)) {}
  HeapReserve& operator=(HeapReserve&& other) noexcept;
  HeapReserve(const HeapReserve&) = delete;
  HeapReserve& operator=(const HeapReserve&) = delete;
  ~HeapReserve();

 private:
  void* fence_ = nullptr;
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
