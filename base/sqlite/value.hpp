#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace tarsk::base::sqlite {

using Blob = std::vector<std::uint8_t>;

// One SQLite value as stored: NULL, INTEGER, REAL, TEXT or BLOB.
using Value = std::variant<std::nullptr_t, std::int64_t, double, std::string, Blob>;

}  // namespace tarsk::base::sqlite
