/*
 * Runs the strict record reader on a copy of the given shape with its minimum element count
 * replaced, which leaves the caller's shape unchanged for other reads.
 */
#include "providers/openai_compat/record_reading.hpp"

namespace tarsk::providers::detail {

base::json::ReadResult<void> read_struct(const base::json::Json& value,
                                         const base::json::RecordShape& shape,
                                         std::size_t min_elements,
                                         const base::json::MemberReader& member) {
  base::json::RecordShape held = shape;
  held.min_elements = min_elements;
  return base::json::read_record(value, held, member);
}

}  // namespace tarsk::providers::detail
