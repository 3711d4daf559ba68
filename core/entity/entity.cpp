#include "core/entity/entity.hpp"

#include "base/result.hpp"

namespace tarsk::core::entity::detail {
namespace {

using base::sqlite::ColumnType;

std::string_view storage_name(ColumnType type) {
  switch (type) {
    case ColumnType::Integer:
      return "INTEGER";
    case ColumnType::Real:
      return "REAL";
    case ColumnType::Text:
      return "TEXT";
    case ColumnType::Blob:
      return "BLOB";
    case ColumnType::Null:
      return "NULL";
  }
  return "NULL";
}

// The storage class of a column of the current row, or the decoding error
// for a missing column, a NULL, or a class other than the allowed ones.
Result<ColumnType> checked_type(const base::sqlite::Statement& stmt, std::string_view name,
                                std::string_view expected, ColumnType allowed,
                                std::optional<ColumnType> also = std::nullopt) {
  auto type = stmt.column_type(name);
  if (!type) return std::unexpected(CoreError(decode_error(name, "no such column in the result")));
  if (*type == ColumnType::Null) {
    return std::unexpected(CoreError(decode_error(name, "unexpected NULL in a required column")));
  }
  if (*type != allowed && (!also || *type != *also)) {
    return std::unexpected(
        CoreError(decode_error(name, "mismatched types: expected " + std::string(expected) +
                                         ", found " + std::string(storage_name(*type)))));
  }
  return *type;
}

}  // namespace

base::sqlite::Error decode_error(std::string_view column, std::string_view problem) {
  return base::sqlite::Error::generic("error decoding column \"" + std::string(column) +
                                      "\": " + std::string(problem));
}

base::sqlite::Error no_row_error(std::string_view what, std::string_view table) {
  return base::sqlite::Error::generic(std::string(what) + " of " + std::string(table) +
                                      " wrote no row: no row has that key");
}

std::string quote(std::string_view identifier) {
  std::string out = "\"";
  for (char c : identifier) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

Result<void> read_field(const base::sqlite::Statement& stmt, std::string_view name,
                        std::string& out) {
  TRY(checked_type(stmt, name, "TEXT", ColumnType::Text));
  out = TRY(stmt.get_text(name));
  return {};
}

Result<void> read_field(const base::sqlite::Statement& stmt, std::string_view name,
                        std::int64_t& out) {
  TRY(checked_type(stmt, name, "INTEGER", ColumnType::Integer));
  out = TRY(stmt.get_int64(name));
  return {};
}

Result<void> read_field(const base::sqlite::Statement& stmt, std::string_view name,
                        std::int32_t& out) {
  std::int64_t wide = 0;
  TRY(read_field(stmt, name, wide));
  if (wide < INT32_MIN || wide > INT32_MAX) {
    return std::unexpected(CoreError(decode_error(
        name, "value " + std::to_string(wide) + " is out of range for a 32-bit integer")));
  }
  out = static_cast<std::int32_t>(wide);
  return {};
}

Result<void> read_field(const base::sqlite::Statement& stmt, std::string_view name, double& out) {
  TRY(checked_type(stmt, name, "REAL", ColumnType::Real, ColumnType::Integer));
  out = TRY(stmt.get_double(name));
  return {};
}

Result<void> read_field(const base::sqlite::Statement& stmt, std::string_view name, float& out) {
  double wide = 0;
  TRY(read_field(stmt, name, wide));
  out = static_cast<float>(wide);
  return {};
}

}  // namespace tarsk::core::entity::detail
