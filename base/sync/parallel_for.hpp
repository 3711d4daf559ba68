#pragma once

// A few threads for the length of one call, for work that splits into
// independent pieces (files to digest, checks to run side by side).

#include <cstddef>
#include <functional>

namespace tarsk::base::sync {

// Runs `task(i)` for every i in [0, count), the indexes taken in order as
// threads come free, on up to `threads` threads: this one and others
// started for the call and joined before it returns (fewer when the
// system cannot start them; at worst this one runs them all). `task` must
// not throw.
void parallel_for(std::size_t count, std::size_t threads,
                  const std::function<void(std::size_t)>& task);

}  // namespace tarsk::base::sync
