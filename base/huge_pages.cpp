#include "base/huge_pages.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace tarsk::base {

namespace {

// Gives `advice` for the whole pages of `page` bytes within [data, data + size).
void advise_whole_pages(void* data, std::size_t size, std::uintptr_t page, int advice) {
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + page - 1) & ~(page - 1);
  const std::uintptr_t last = (begin + size) & ~(page - 1);
  if (last <= first) return;
  (void)::madvise(reinterpret_cast<void*>(first), last - first, advice);
}

}  // namespace

void advise_huge_pages(void* data, std::size_t size) {
  advise_whole_pages(data, size, std::uintptr_t{2} << 20, MADV_HUGEPAGE);
}

void fault_in_for_writing(void* data, std::size_t size) {
  advise_whole_pages(data, size, 4096, MADV_POPULATE_WRITE);
}

}  // namespace tarsk::base
