/*
 * Holds the parts of the entity layer that do not depend on the row type: decoding a single field,
 * quoting names and wording errors. The templates in entity.hpp find a column's place with
 * field_index and pass it on to the read_field overload for the member's type. Each decoder checks
 * the storage class before it asks SQLite for the value, because SQLite would otherwise convert a
 * mismatch without complaint.
 */
#include "core/entity/entity.hpp"

#include <sqlite3.h>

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
  // Reached only by a value outside the enumerators; it also gives every path a return.
  return "NULL";
}

// The storage class of a column of the current row, or the decoding error
// for a NULL or a class other than the allowed ones.
Result<ColumnType> checked_type(FieldAt field, std::string_view expected, ColumnType allowed,
                                std::optional<ColumnType> also = std::nullopt) {
  // SQLite types each value, not each column, so this can differ from row to row and is checked
  // for every field read.
  const ColumnType type = field.stmt.column_type_at(field.index);
  if (type == ColumnType::Null) {
    return std::unexpected(
        CoreError(decode_error(field.name, "unexpected NULL in a required column")));
  }
  if (type != allowed && (!also || type != *also)) {
    return std::unexpected(
        CoreError(decode_error(field.name, "mismatched types: expected " + std::string(expected) +
                                               ", found " + std::string(storage_name(type)))));
  }
  return type;
}

}  // namespace

base::sqlite::Error decode_error(std::string_view column, std::string_view problem) {
  return base::sqlite::Error::generic("error decoding column \"" + std::string(column) +
                                      "\": " + std::string(problem));
}

// Used when a RETURNING statement, or the plain select of an update with nothing to change, yields
// no row.
base::sqlite::Error no_row_error(std::string_view what, std::string_view table) {
  return base::sqlite::Error::generic(std::string(what) + " of " + std::string(table) +
                                      " wrote no row: no row has that key");
}

std::string quote(std::string_view identifier) {
  std::string out = "\"";
  for (char c : identifier) {
    // A quote inside the name is doubled, so a"b becomes "a""b" and the name cannot end the
    // identifier early.
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

Result<int> field_index(const base::sqlite::Statement& stmt, std::string_view name) {
  auto index = stmt.column_index(name);
  if (!index) return std::unexpected(CoreError(decode_error(name, "no such column in the result")));
  return *index;
}

// Lets the optional overload of read_field turn NULL into none before the decoder of the inner
// type, which refuses NULL, is called.
bool field_is_null(FieldAt field) {
  return field.stmt.column_type_at(field.index) == ColumnType::Null;
}

Result<void> read_field(FieldAt field, std::string& out) {
  TRY(checked_type(field, "TEXT", ColumnType::Text));
  sqlite3_stmt* stmt = field.stmt.handle();
  // The text is fetched before its byte count, so the count belongs to the UTF-8 form. SQLite owns
  // the pointer and may drop it at the next step, hence the copy; using the count keeps embedded
  // zero bytes.
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, field.index));
  out.assign(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, field.index)));
  return {};
}

Result<void> read_field(FieldAt field, std::int64_t& out) {
  TRY(checked_type(field, "INTEGER", ColumnType::Integer));
  out = sqlite3_column_int64(field.stmt.handle(), field.index);
  return {};
}

Result<void> read_field(FieldAt field, std::int32_t& out) {
  std::int64_t wide = 0;
  TRY(read_field(field, wide));
  // Read at full width first, so 2147483648 is reported with its value instead of wrapping to
  // -2147483648. On failure `out` is left untouched.
  if (wide < INT32_MIN || wide > INT32_MAX) {
    return std::unexpected(CoreError(decode_error(
        field.name, "value " + std::to_string(wide) + " is out of range for a 32-bit integer")));
  }
  out = static_cast<std::int32_t>(wide);
  return {};
}

Result<void> read_field(FieldAt field, double& out) {
  // INTEGER is the second allowed class: a stored 2 reads as 2.0. Text is still refused, even if
  // it looks like a number.
  TRY(checked_type(field, "REAL", ColumnType::Real, ColumnType::Integer));
  out = sqlite3_column_double(field.stmt.handle(), field.index);
  return {};
}

Result<void> read_field(FieldAt field, float& out) {
  double wide = 0;
  TRY(read_field(field, wide));
  // Undoes the widening of to_value: 0.7f is stored as the double 0.7, and narrowing that gives
  // 0.7f again.
  out = static_cast<float>(wide);
  return {};
}

}  // namespace tarsk::core::entity::detail
