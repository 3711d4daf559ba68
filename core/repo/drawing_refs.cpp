/*
 * Builds the one Validation error that both reference lookups return when a job names an id
 * without a record.
 */
#include "core/repo/drawing_refs.hpp"

#include <fmt/format.h>

namespace tarsk::core::drawing_refs_detail {

CoreError missing_reference(std::string_view generation_id, std::string_view what,
                            std::string_view id) {
  return CoreError::validation(
      fmt::format("Drawing generation {} references missing {} {}", generation_id, what, id));
}

}  // namespace tarsk::core::drawing_refs_detail
