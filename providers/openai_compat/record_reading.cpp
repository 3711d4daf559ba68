#include "providers/openai_compat/record_reading.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tarsk::providers::detail {

base::json::ReadResult<void> read_struct(const base::json::Json& value,
                                         const base::json::RecordShape& shape,
                                         std::size_t min_elements,
                                         const base::json::MemberReader& member) {
  if (value.is_array() && value.size() < min_elements) {
    return std::unexpected(base::json::invalid_length(
        value.size(), fmt::format("struct {} with {} elements", shape.name, shape.fields.size())));
  }
  return base::json::read_record(value, shape, member);
}

}  // namespace tarsk::providers::detail
