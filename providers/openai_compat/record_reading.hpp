#pragma once

// Small helpers over the strict record reader (base/json/read.hpp) for the
// reply records of the OpenAI-style family. Included by .cpp files only; a
// member is read into its field with `field = TRY(read(value));`
// (base/result.hpp).

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/error.hpp"
#include "base/json/read.hpp"
#include "base/result.hpp"

namespace tarsk::providers::detail {

// read_record with the array form held to the rule of these records: only
// fields with a default may be left out, and only at the end, so an array
// must hold at least `min_elements` values (one past the last field without
// a default).
base::json::ReadResult<void> read_struct(const base::json::Json& value,
                                         const base::json::RecordShape& shape,
                                         std::size_t min_elements,
                                         const base::json::MemberReader& member);

// base::json::read_list into `out`; the first failing element fails the
// list.
template <typename T, typename Read>
base::json::ReadResult<void> read_list(const base::json::Json& value, std::vector<T>& out,
                                       Read&& read) {
  auto items = base::json::read_list(value, std::forward<Read>(read));
  if (!items) return std::unexpected(std::move(items).error());
  out = std::move(*items);
  return {};
}

}  // namespace tarsk::providers::detail
