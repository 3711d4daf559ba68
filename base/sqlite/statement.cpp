/*
 * Runs one SQLite statement, from binding through stepping to reading the current row. Binds and
 * steps turn SQLite's codes into results, taking the message from the connection the statement
 * belongs to. A read by name goes through index_of to column_index, then asks for the storage
 * class before fetching the value, since SQLite leaves the class undefined once a value has been
 * converted. The name list and the next expected column are shared between step, which drops or
 * rewinds them as a run starts, and column_index, which fills and advances them. Values are copied
 * out, so they outlive the next step.
 */
#include "base/sqlite/statement.hpp"

#include <sqlite3.h>

#include "base/sqlite/connection.hpp"

namespace tarsk::base::sqlite {

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)),
      names_(std::move(other.names_)),
      first_of_name_(std::move(other.first_of_name_)),
      next_column_(std::exchange(other.next_column_, 0)),
      reprepares_(std::exchange(other.reprepares_, 0)),
      run_starts_(std::exchange(other.run_starts_, true)) {
  // An empty name list means "not looked up yet", so the moved-from object must not keep names for
  // a statement it no longer holds.
  other.names_.clear();
  other.first_of_name_.clear();
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // Finalizes the statement held until now, which would otherwise leak. With none held the
    // pointer is null and SQLite does nothing.
    sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
    names_ = std::move(other.names_);
    other.names_.clear();
    first_of_name_ = std::move(other.first_of_name_);
    other.first_of_name_.clear();
    next_column_ = std::exchange(other.next_column_, 0);
    reprepares_ = std::exchange(other.reprepares_, 0);
    run_starts_ = std::exchange(other.run_starts_, true);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Result<void> Statement::check_bind(int code) {
  if (code != SQLITE_OK) return std::unexpected(last_error(sqlite3_db_handle(stmt_), code));
  return {};
}

Result<void> Statement::bind(int index, std::nullptr_t) {
  return check_bind(sqlite3_bind_null(stmt_, index));
}

Result<void> Statement::bind(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

Result<void> Statement::bind(int index, double value) {
  return check_bind(sqlite3_bind_double(stmt_, index, value));
}

Result<void> Statement::bind(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes before the call returns, so the caller may pass a
  // temporary.
  return check_bind(
      sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Result<void> Statement::bind(int index, const Blob& value) {
  return check_bind(
      sqlite3_bind_blob64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT));
}

Result<void> Statement::bind_unowned(int index, std::string_view value) {
  return check_bind(
      sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_STATIC, SQLITE_UTF8));
}

Result<void> Statement::bind_unowned(int index, const Blob& value) {
  return check_bind(sqlite3_bind_blob64(stmt_, index, value.data(), value.size(), SQLITE_STATIC));
}

Result<void> Statement::bind(int index, const Value& value) {
  // The alternative held picks the overload at compile time, so a Value holding nullptr binds
  // NULL.
  return std::visit([&](const auto& v) { return bind(index, v); }, value);
}

Result<bool> Statement::step() {
  const bool starts = std::exchange(run_starts_, false);
  int rc = sqlite3_step(stmt_);
  if (starts) {
    // SQLite prepares the statement again as a run starts when the schema
    // changed; its columns may differ then.
    const int reprepared = sqlite3_stmt_status(stmt_, SQLITE_STMTSTATUS_REPREPARE, 0);
    // The counter is read without being reset, so a difference from the stored count means a new
    // preparation: stored 0 and read 1 drops the names, and the next look-up takes them from the
    // new columns.
    if (reprepared != reprepares_) {
      reprepares_ = reprepared;
      names_.clear();
      first_of_name_.clear();
    }
    next_column_ = 0;
  }
  if (rc == SQLITE_ROW) return true;
  // Both the end and a failure close the run. A further step begins the statement again with its
  // bindings kept, as SQLite resets it by itself.
  run_starts_ = true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(last_error(sqlite3_db_handle(stmt_), rc));
}

Result<void> Statement::run() {
  while (true) {
    auto row = step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
  }
}

void Statement::reset() {
  // The code returned here repeats the failure of the last step, which step has already reported.
  // Resetting alone keeps the bindings, so they are cleared separately, which also lets go of
  // memory given to bind_unowned.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  run_starts_ = true;
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

std::string_view Statement::column_name(int index) const {
  const char* name = sqlite3_column_name(stmt_, index);
  return name != nullptr ? std::string_view(name) : std::string_view();
}

std::optional<int> Statement::column_index(std::string_view name) const {
  if (names_.empty()) {
    const int count = column_count();
    names_.reserve(static_cast<std::size_t>(count));
    first_of_name_.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
      std::string column(column_name(i));
      bool first = true;
      // Columns a, b, a give true, true, false.
      for (const std::string& before : names_) first = first && before != column;
      first_of_name_.push_back(first);
      names_.push_back(std::move(column));
    }
    next_column_ = 0;
  }
  // The column after the last one found, unless a column before it has the
  // same name (a name given twice reads its first column).
  const std::size_t count = names_.size();
  // With columns a, b, a, reading b leaves next_column_ at 2. Asking for a then matches the name
  // there but not the flag, so the search below returns 0. After a row's last column the place
  // equals the count, and the next row's first read searches too.
  if (next_column_ < count && first_of_name_[next_column_] && names_[next_column_] == name) {
    return static_cast<int>(next_column_++);
  }
  for (std::size_t at = 0; at < count; ++at) {
    if (names_[at] == name) {
      next_column_ = at + 1;
      return static_cast<int>(at);
    }
  }
  return std::nullopt;
}

Result<int> Statement::index_of(std::string_view name) const {
  if (auto index = column_index(name)) return *index;
  return std::unexpected(Error{SQLITE_ERROR, "no such column in result: " + std::string(name)});
}

ColumnType Statement::column_type_at(int index) const {
  switch (sqlite3_column_type(stmt_, index)) {
    case SQLITE_INTEGER:
      return ColumnType::Integer;
    case SQLITE_FLOAT:
      return ColumnType::Real;
    case SQLITE_TEXT:
      return ColumnType::Text;
    case SQLITE_BLOB:
      return ColumnType::Blob;
    default:
      return ColumnType::Null;
  }
}

Value Statement::value_at(int index) const {
  switch (column_type_at(index)) {
    case ColumnType::Integer:
      return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, index));
    case ColumnType::Real:
      return sqlite3_column_double(stmt_, index);
    case ColumnType::Text: {
      // The text is fetched before its length, because fetching may convert the value and the
      // length must be that of the converted form. Using the length rather than a terminator keeps
      // embedded zero bytes.
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
      return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index)));
    }
    case ColumnType::Blob: {
      const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, index));
      // For a zero-length blob SQLite returns a null pointer and length 0, which gives an empty
      // Blob, distinct from NULL.
      return Blob(data, data + sqlite3_column_bytes(stmt_, index));
    }
    case ColumnType::Null:
      break;
  }
  return nullptr;
}

Result<ColumnType> Statement::column_type(std::string_view name) const {
  auto index = index_of(name);
  if (!index) return std::unexpected(index.error());
  return column_type_at(*index);
}

Result<bool> Statement::is_null(std::string_view name) const {
  auto type = column_type(name);
  if (!type) return std::unexpected(type.error());
  return *type == ColumnType::Null;
}

namespace {
// Its code differs from the SQLITE_ERROR of index_of, so callers can tell a NULL from a missing
// column.
Error null_error(std::string_view name) {
  return Error{SQLITE_MISMATCH, "unexpected NULL in column: " + std::string(name)};
}
}  // namespace

Result<std::optional<std::int64_t>> Statement::get_optional_int64(std::string_view name) const {
  auto index = index_of(name);
  if (!index) return std::unexpected(index.error());
  if (column_type_at(*index) == ColumnType::Null) return std::optional<std::int64_t>();
  // Only NULL is singled out. SQLite converts other classes, so the text '12' reads as 12 and
  // 'abc' as 0.
  return std::optional<std::int64_t>(sqlite3_column_int64(stmt_, *index));
}

Result<std::int64_t> Statement::get_int64(std::string_view name) const {
  auto value = get_optional_int64(name);
  if (!value) return std::unexpected(value.error());
  // The outer result failed for a missing column; an empty inner optional is a NULL, which becomes
  // an error here.
  if (!*value) return std::unexpected(null_error(name));
  return **value;
}

Result<std::optional<double>> Statement::get_optional_double(std::string_view name) const {
  auto index = index_of(name);
  if (!index) return std::unexpected(index.error());
  if (column_type_at(*index) == ColumnType::Null) return std::optional<double>();
  return std::optional<double>(sqlite3_column_double(stmt_, *index));
}

Result<double> Statement::get_double(std::string_view name) const {
  auto value = get_optional_double(name);
  if (!value) return std::unexpected(value.error());
  if (!*value) return std::unexpected(null_error(name));
  return **value;
}

Result<std::optional<std::string>> Statement::get_optional_text(std::string_view name) const {
  auto index = index_of(name);
  if (!index) return std::unexpected(index.error());
  if (column_type_at(*index) == ColumnType::Null) return std::optional<std::string>();
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, *index));
  return std::optional<std::string>(
      std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, *index))));
}

Result<std::string> Statement::get_text(std::string_view name) const {
  auto value = get_optional_text(name);
  if (!value) return std::unexpected(value.error());
  if (!*value) return std::unexpected(null_error(name));
  // The local optional is about to go, so its string is moved out instead of copied.
  return std::move(**value);
}

Result<Value> Statement::get_value(std::string_view name) const {
  auto index = index_of(name);
  if (!index) return std::unexpected(index.error());
  return value_at(*index);
}

}  // namespace tarsk::base::sqlite
