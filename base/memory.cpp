#include "base/memory.hpp"

#include <malloc.h>

#include <cstdlib>

#include "base/huge_pages.hpp"

namespace tarsk::base {

void release_free_memory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

HeapReserve::HeapReserve(std::size_t bytes) {
#if defined(__GLIBC__)
  // Below any bound above which blocks are mapped on their own, so that
  // each piece comes from the thread's heap.
  constexpr std::size_t kPiece = 120 << 10;
  std::vector<void*> pieces;
  pieces.reserve(bytes / kPiece + 1);
  for (std::size_t taken = 0; taken < bytes; taken += kPiece) {
    void* piece = std::malloc(kPiece);
    if (piece == nullptr) break;
    pieces.push_back(piece);
  }
  if (pieces.empty()) return;
  // The last piece, taken from the top of the heap, stays: below it the
  // others, freed, make one block the heap does not give back.
  fence_ = pieces.back();
  for (void* piece : pieces) fault_in_for_writing(piece, kPiece);
  pieces.pop_back();
  for (void* piece : pieces) std::free(piece);
#else
  (void)bytes;
#endif
}

HeapReserve& HeapReserve::operator=(HeapReserve&& other) noexcept {
  if (this != &other) {
    std::free(fence_);
    fence_ = std::exchange(other.fence_, nullptr);
  }
  return *this;
}

HeapReserve::~HeapReserve() { std::free(fence_); }

}  // namespace tarsk::base
