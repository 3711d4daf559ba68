/*
 * Builds the failure text of an oversized reply, showing the byte limit in whole MiB.
 */
#include "app/commands/turns/reply_bound.hpp"

#include <fmt/format.h>

namespace tarsk::app {

std::string reply_too_large_text(std::size_t limit_bytes) {
  return fmt::format("The reply passed the limit of {} MiB of text and was stopped",
                     limit_bytes >> 20);
}

}  // namespace tarsk::app
