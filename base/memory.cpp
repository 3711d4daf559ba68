#include "base/memory.hpp"

#include <malloc.h>

namespace tarsk::base {

void release_free_memory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace tarsk::base
