/*
 * Formats the Provider error for an overrun call, cutting the limit toward zero: 1500 ms reads as
 * 1, 999 ms as 0.
 */
#include "providers/call_time_limit.hpp"

#include <fmt/format.h>

namespace tarsk::providers {

core::CoreError provider_time_out_error(std::string_view what, std::chrono::milliseconds limit) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  return core::CoreError::provider(fmt::format("{} timed out after {} seconds", what, seconds));
}

}  // namespace tarsk::providers
