#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/sqlite/error.hpp"
#include "base/sqlite/value.hpp"

struct sqlite3_stmt;

namespace tarsk::base::sqlite {

// The storage class of a column value in the current row.
enum class ColumnType { Integer, Real, Text, Blob, Null };

// One prepared statement. Move-only; finalized on destruction.
// Parameters are bound by 1-based position; columns of the current row are
// read by name. The names of the result's columns are looked up once (again
// only when SQLite prepares the statement anew, after a schema change), and
// a read of the column after the one read before it (the usual order) is
// found without a search.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  Result<void> bind(int index, std::nullptr_t);
  Result<void> bind(int index, std::int64_t value);
  Result<void> bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Result<void> bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value)); }
  Result<void> bind(int index, double value);
  Result<void> bind(int index, std::string_view value);
  Result<void> bind(int index, const std::string& value) {
    return bind(index, std::string_view(value));
  }
  Result<void> bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  Result<void> bind(int index, const Blob& value);
  Result<void> bind(int index, const Value& value);
  // Binds the text or bytes without copying them: they must stay as they
  // are until the statement is reset or bound again.
  Result<void> bind_unowned(int index, std::string_view value);
  Result<void> bind_unowned(int index, const Blob& value);
  template <typename T>
  Result<void> bind(int index, const std::optional<T>& value) {
    if (!value) return bind(index, nullptr);
    return bind(index, *value);
  }

  // Binds the arguments to ?1, ?2, ... in order.
  template <typename... Args>
  Result<void> bind_all(Args&&... args) {
    Result<void> result;
    int index = 1;
    ((result = result ? bind(index++, std::forward<Args>(args)) : result), ...);
    return result;
  }

  // Advances to the next row: true when a row is available, false when done.
  Result<bool> step();
  // Steps until the statement is done, ignoring any rows.
  Result<void> run();
  // Makes the statement ready to run again and clears its bindings.
  void reset();

  int column_count() const;
  std::string_view column_name(int index) const;
  std::optional<int> column_index(std::string_view name) const;

  // Reads of the current row by column name. A missing column is an error;
  // the non-optional reads also fail on NULL.
  Result<ColumnType> column_type(std::string_view name) const;
  Result<bool> is_null(std::string_view name) const;
  Result<std::int64_t> get_int64(std::string_view name) const;
  Result<std::optional<std::int64_t>> get_optional_int64(std::string_view name) const;
  Result<double> get_double(std::string_view name) const;
  Result<std::optional<double>> get_optional_double(std::string_view name) const;
  Result<std::string> get_text(std::string_view name) const;
  Result<std::optional<std::string>> get_optional_text(std::string_view name) const;
  Result<Value> get_value(std::string_view name) const;

  // Reads by position, for generic code such as dumps.
  ColumnType column_type_at(int index) const;
  Value value_at(int index) const;

  sqlite3_stmt* handle() const { return stmt_; }

 private:
  friend class Connection;
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  Result<int> index_of(std::string_view name) const;
  Result<void> check_bind(int code);

  sqlite3_stmt* stmt_ = nullptr;
  // The column names (filled at the first look-up), the column after the
  // last one found, the statement's count of new preparations when the names
  // were taken, and whether the next step starts a run.
  mutable std::vector<std::string> names_;
  mutable std::vector<bool> first_of_name_;  // no column before has its name
  mutable std::size_t next_column_ = 0;
  int reprepares_ = 0;
  bool run_starts_ = true;
};

}  // namespace tarsk::base::sqlite
