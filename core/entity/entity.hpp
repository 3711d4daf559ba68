#pragma once

// The generic entity layer: each table is described once, as data, by a
// specialisation of `EntityDef<Row>` (table name, columns in declaration
// order as member pointers of the row record, number of key columns, which
// come first). Every store reads and writes rows through the operations
// below: the select-all query and its conditions, select by key, decoding by
// column name, insert of the columns a caller set, update of the columns a
// caller changed, and delete by key.
//
//   struct SettingRow { std::string key; std::string value; };
//   template <> struct EntityDef<SettingRow> {
//     static constexpr std::string_view table = "settings";
//     static constexpr std::size_t key_columns = 1;
//     static constexpr auto columns = std::tuple{column("key", &SettingRow::key),
//                                                column("value", &SettingRow::value)};
//   };

#include <algorithm>
#include <array>
#include <bitset>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json/value.hpp"
#include "base/sqlite/connection.hpp"
#include "core/error.hpp"

namespace tarsk::core::entity {

template <typename Row>
struct EntityDef;  // specialised once per table

template <typename Row, typename T>
struct Column {
  std::string_view name;
  T Row::*member;
};

template <typename Row, typename T>
constexpr Column<Row, T> column(std::string_view name, T Row::*member) {
  return {name, member};
}

namespace detail {

template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};

template <typename Row>
constexpr std::size_t column_count() {
  return std::tuple_size_v<std::remove_cvref_t<decltype(EntityDef<Row>::columns)>>;
}

template <typename Row, typename F>
void for_each_column(F&& f) {
  std::apply(
      [&](const auto&... cols) {
        std::size_t index = 0;
        (f(index++, cols), ...);
      },
      EntityDef<Row>::columns);
}

base::sqlite::Error decode_error(std::string_view column, std::string_view problem);

// One column of the current row: its place in the result, and its name for
// the error texts.
struct FieldAt {
  const base::sqlite::Statement& stmt;
  int index;
  std::string_view name;
};

// Reads one field of the current row with the decoder of the field's type.
// Integers must be stored as INTEGER, text as TEXT; reals accept INTEGER too
// (a REAL column can hold whole numbers stored as such).
Result<void> read_field(FieldAt field, std::string& out);
Result<void> read_field(FieldAt field, std::int32_t& out);
Result<void> read_field(FieldAt field, std::int64_t& out);
Result<void> read_field(FieldAt field, double& out);
Result<void> read_field(FieldAt field, float& out);
bool field_is_null(FieldAt field);
template <typename T>
Result<void> read_field(FieldAt field, std::optional<T>& out) {
  if (field_is_null(field)) {
    out.reset();
    return {};
  }
  T value{};
  if (auto read = read_field(field, value); !read) return read;
  out = std::move(value);
  return {};
}

// The place of a column in the result, or the decoding error of a missing
// column.
Result<int> field_index(const base::sqlite::Statement& stmt, std::string_view name);

// The same by column name, looked up for this one read.
template <typename T>
Result<void> read_field(const base::sqlite::Statement& stmt, std::string_view name, T& out) {
  auto index = field_index(stmt, name);
  if (!index) return std::unexpected(index.error());
  return read_field(FieldAt{stmt, *index, name}, out);
}

inline base::sqlite::Value to_value(const std::string& v) { return v; }
inline base::sqlite::Value to_value(std::int32_t v) { return static_cast<std::int64_t>(v); }
inline base::sqlite::Value to_value(std::int64_t v) { return v; }
inline base::sqlite::Value to_value(double v) { return v; }
// A 32-bit float is stored as the double of its shortest decimal text, so
// that 0.7f is stored and shown as 0.7.
inline base::sqlite::Value to_value(float v) { return base::json::f32_as_double(v); }
template <typename T>
base::sqlite::Value to_value(const std::optional<T>& v) {
  if (!v) return nullptr;
  return to_value(*v);
}

std::string quote(std::string_view identifier);

// Runs a statement with bound values and hands each row it returns, decoded,
// to `on_row(Row&&)` as it is read; the first failure stops it.
template <typename Row, typename OnRow>
Result<void> query_each(base::sqlite::Connection& conn, const std::string& sql,
                        const std::vector<base::sqlite::Value>& values, OnRow&& on_row);

// Runs a statement with bound values and decodes every row it returns.
template <typename Row>
Result<std::vector<Row>> query_rows(base::sqlite::Connection& conn, const std::string& sql,
                                    const std::vector<base::sqlite::Value>& values);

}  // namespace detail

// "\"providers\"": the table name as an identifier.
template <typename Row>
std::string table_name() {
  return detail::quote(EntityDef<Row>::table);
}

// The column names in declaration order.
template <typename Row>
std::vector<std::string_view> column_names() {
  std::vector<std::string_view> names;
  detail::for_each_column<Row>([&](std::size_t, const auto& col) { names.push_back(col.name); });
  return names;
}

template <typename Row>
std::vector<std::string_view> primary_key_columns() {
  auto names = column_names<Row>();
  names.resize(EntityDef<Row>::key_columns);
  return names;
}

// "\"providers\".\"enabled\"": a column qualified by its table, for conditions.
template <typename Row, typename T>
std::string col(T Row::*member) {
  std::string out;
  detail::for_each_column<Row>([&](std::size_t, const auto& c) {
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(c.member)>, T Row::*>) {
      if (c.member == member) out = table_name<Row>() + "." + detail::quote(c.name);
    }
  });
  return out;
}

// Decodes the current row, reading each column by its name.
template <typename Row>
Result<Row> from_row(const base::sqlite::Statement& stmt) {
  Row row{};
  Result<void> status;
  detail::for_each_column<Row>([&](std::size_t, const auto& c) {
    if (status) status = detail::read_field(stmt, c.name, row.*(c.member));
  });
  if (!status) return std::unexpected(status.error());
  return row;
}

// Decodes the rows of one statement: each column is looked up by its name
// in the statement's result once, and every row is read from those places.
template <typename Row>
class RowDecoder {
 public:
  static Result<RowDecoder> of(const base::sqlite::Statement& stmt) {
    RowDecoder decoder;
    Result<void> status;
    detail::for_each_column<Row>([&](std::size_t i, const auto& c) {
      if (!status) return;
      auto index = detail::field_index(stmt, c.name);
      if (!index) {
        status = std::unexpected(index.error());
      } else {
        decoder.indexes_[i] = *index;
      }
    });
    if (!status) return std::unexpected(status.error());
    return decoder;
  }

  // The statement's current row.
  Result<Row> decode(const base::sqlite::Statement& stmt) const {
    Row row{};
    Result<void> status;
    detail::for_each_column<Row>([&](std::size_t i, const auto& c) {
      if (status) status = detail::read_field({stmt, indexes_[i], c.name}, row.*(c.member));
    });
    if (!status) return std::unexpected(status.error());
    return row;
  }

 private:
  std::array<int, detail::column_count<Row>()> indexes_{};
};

// The select-all query with conditions (joined with AND, `?` placeholders),
// ordering and a limit added by the caller.
template <typename Row>
class Select {
 public:
  template <typename... Args>
  Select& where(std::string condition, const Args&... values) {
    conditions_.push_back(std::move(condition));
    (values_.push_back(base::sqlite::Value(detail::to_value(values))), ...);
    return *this;
  }
  Select& order_by(std::string ordering) {
    order_by_.push_back(std::move(ordering));
    return *this;
  }
  Select& limit(std::int64_t n) {
    limit_ = n;
    return *this;
  }

  std::string sql() const;
  Result<std::vector<Row>> all(base::sqlite::Connection& conn) const {
    return detail::query_rows<Row>(conn, sql(), values_);
  }
  // Every row, handed to `on_row(Row&&)` as it is read (no list of rows is
  // built); the first failure stops it.
  template <typename OnRow>
  Result<void> each(base::sqlite::Connection& conn, OnRow&& on_row) const {
    return detail::query_each<Row>(conn, sql(), values_, std::forward<OnRow>(on_row));
  }
  Result<std::optional<Row>> one(base::sqlite::Connection& conn) const {
    Select copy = *this;
    copy.limit(1);
    auto rows = detail::query_rows<Row>(conn, copy.sql(), values_);
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) return std::optional<Row>();
    return std::optional<Row>(std::move(rows->front()));
  }

 private:
  std::vector<std::string> conditions_;
  std::vector<std::string> order_by_;
  std::optional<std::int64_t> limit_;
  std::vector<base::sqlite::Value> values_;
};

template <typename Row>
Select<Row> find() {
  return Select<Row>();
}

template <typename Row>
std::string select_all_sql() {
  std::string sql = "SELECT ";
  detail::for_each_column<Row>([&](std::size_t i, const auto& c) {
    if (i > 0) sql += ", ";
    sql += table_name<Row>() + "." + detail::quote(c.name);
  });
  sql += " FROM " + table_name<Row>();
  return sql;
}

template <typename Row>
std::string Select<Row>::sql() const {
  std::string sql = select_all_sql<Row>();
  for (std::size_t i = 0; i < conditions_.size(); ++i) {
    sql += i == 0 ? " WHERE " : " AND ";
    sql += conditions_[i];
  }
  for (std::size_t i = 0; i < order_by_.size(); ++i) {
    sql += i == 0 ? " ORDER BY " : ", ";
    sql += order_by_[i];
  }
  if (limit_) sql += " LIMIT " + std::to_string(*limit_);
  return sql;
}

// `find` restricted to one key: the values of the key columns in key order.
template <typename Row, typename... Keys>
Result<std::optional<Row>> find_by_id(base::sqlite::Connection& conn, const Keys&... keys) {
  static_assert(sizeof...(Keys) == EntityDef<Row>::key_columns, "one value per key column");
  Select<Row> select;
  auto key_names = primary_key_columns<Row>();
  std::size_t i = 0;
  (select.where(table_name<Row>() + "." + detail::quote(key_names[i++]) + " = ?", keys), ...);
  return select.one(conn);
}

// A row record with a mark per column: which columns an insert writes, or
// which columns an update changes. A default-constructed record has nothing
// set; `unchanged(row)` starts from a loaded row with nothing changed.
template <typename Row>
class Active {
 public:
  Active() = default;
  static Active unchanged(Row row) {
    Active active;
    active.row_ = std::move(row);
    return active;
  }

  template <typename T, typename V>
  Active& set(T Row::*member, V&& value) {
    row_.*member = std::forward<V>(value);
    detail::for_each_column<Row>([&](std::size_t i, const auto& c) {
      if constexpr (std::is_same_v<std::remove_cvref_t<decltype(c.member)>, T Row::*>) {
        if (c.member == member) marks_.set(i);
      }
    });
    return *this;
  }
  // Marks every column as set (an insert of the whole record).
  Active& set_all() {
    marks_.set();
    return *this;
  }

  const Row& row() const { return row_; }
  bool is_set(std::size_t column) const { return marks_.test(column); }

 private:
  Row row_{};
  std::bitset<64> marks_;
};

namespace detail {

template <typename Row>
std::vector<base::sqlite::Value> key_values(const Row& row) {
  std::vector<base::sqlite::Value> values;
  for_each_column<Row>([&](std::size_t i, const auto& c) {
    if (i < EntityDef<Row>::key_columns) values.push_back(to_value(row.*(c.member)));
  });
  return values;
}

template <typename Row>
std::string key_condition(std::size_t first_placeholder) {
  std::string sql;
  auto keys = primary_key_columns<Row>();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) sql += " AND ";
    sql +=
        table_name<Row>() + "." + quote(keys[i]) + " = ?" + std::to_string(first_placeholder + i);
  }
  return sql;
}

template <typename Row>
std::string returning_sql() {
  std::string sql = " RETURNING ";
  for_each_column<Row>([&](std::size_t i, const auto& c) {
    if (i > 0) sql += ", ";
    sql += quote(c.name);
  });
  return sql;
}

base::sqlite::Error no_row_error(std::string_view what, std::string_view table);

}  // namespace detail

// Inserts the columns the caller set (the others take their defaults) and
// returns the stored row, database-assigned key included.
template <typename Row>
Result<Row> insert(base::sqlite::Connection& conn, const Active<Row>& active) {
  std::string names;
  std::string placeholders;
  std::vector<base::sqlite::Value> values;
  detail::for_each_column<Row>([&](std::size_t i, const auto& c) {
    if (!active.is_set(i)) return;
    if (!values.empty()) {
      names += ", ";
      placeholders += ", ";
    }
    names += detail::quote(c.name);
    values.push_back(detail::to_value(active.row().*(c.member)));
    placeholders += "?" + std::to_string(values.size());
  });
  std::string sql = "INSERT INTO " + table_name<Row>() +
                    (values.empty() ? std::string(" DEFAULT VALUES")
                                    : " (" + names + ") VALUES (" + placeholders + ")") +
                    detail::returning_sql<Row>();
  auto rows = detail::query_rows<Row>(conn, sql, values);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty())
    return std::unexpected(CoreError(detail::no_row_error("insert", EntityDef<Row>::table)));
  return std::move(rows->front());
}

// Rows one statement of insert_many writes at most.
inline constexpr std::size_t kInsertManyRows = 256;

namespace detail {

// "INSERT INTO t (every column) VALUES (?, …), …" for `rows` rows.
template <typename Row>
std::string insert_many_sql(std::size_t rows) {
  std::string names;
  std::string one = "(";
  for_each_column<Row>([&](std::size_t i, const auto& c) {
    if (i > 0) {
      names += ", ";
      one += ", ";
    }
    names += quote(c.name);
    one += "?";
  });
  one += ")";
  std::string sql = "INSERT INTO " + table_name<Row>() + " (" + names + ") VALUES ";
  sql.reserve(sql.size() + rows * (one.size() + 2));
  for (std::size_t r = 0; r < rows; ++r) {
    if (r > 0) sql += ", ";
    sql += one;
  }
  return sql;
}

// Binds a field as to_value would store it, without copying its text or
// bytes: the row must outlive the statement's run.
template <typename T>
base::sqlite::Result<void> bind_field(base::sqlite::Statement& stmt, int index, const T& value) {
  if constexpr (is_optional<T>::value) {
    if (!value) return stmt.bind(index, nullptr);
    return bind_field(stmt, index, *value);
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    return stmt.bind(index, static_cast<std::int64_t>(value));
  } else if constexpr (std::is_same_v<T, float>) {
    return stmt.bind(index, base::json::f32_as_double(value));
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, base::sqlite::Blob>) {
    return stmt.bind_unowned(index, value);
  } else {
    return stmt.bind(index, value);
  }
}

template <typename Row>
Result<void> insert_batch(base::sqlite::Connection& conn, std::span<const Row> rows) {
  // The statements of a whole batch and of one row are the ones met most;
  // a writer that flushes part batches tends to flush one size again and
  // again (a conversation's messages fill a batch after so many
  // conversations), so the last other size is kept too.
  static const std::string full_sql = insert_many_sql<Row>(kInsertManyRows);
  static const std::string one_sql = insert_many_sql<Row>(1);
  thread_local std::size_t other_rows = 0;
  thread_local std::string other_sql;
  if (rows.size() != kInsertManyRows && rows.size() != 1 && rows.size() != other_rows) {
    other_sql = insert_many_sql<Row>(rows.size());
    other_rows = rows.size();
  }
  const std::string& sql = rows.size() == kInsertManyRows ? full_sql
                           : rows.size() == 1             ? one_sql
                                                          : other_sql;
  auto stmt = conn.prepare_cached(sql);
  if (!stmt) return std::unexpected(CoreError(stmt.error()));
  int index = 1;
  base::sqlite::Result<void> bound;
  for (const Row& row : rows) {
    for_each_column<Row>([&](std::size_t, const auto& c) {
      if (bound) bound = bind_field(**stmt, index, row.*(c.member));
      ++index;
    });
  }
  if (!bound) return std::unexpected(CoreError(bound.error()));
  if (auto ran = (*stmt)->run(); !ran) return std::unexpected(CoreError(ran.error()));
  return {};
}

}  // namespace detail

// Inserts the rows, every column as the row holds it, in order, up to
// kInsertManyRows rows a statement, and reads nothing back. Bulk writes take
// it: besides the statements saved, a statement runs the table's triggers
// for all its rows under one statement savepoint, where a full-text index
// fed by a trigger writes out what it holds at every savepoint.
template <typename Row>
Result<void> insert_many(base::sqlite::Connection& conn, std::span<const Row> rows) {
  static_assert(detail::column_count<Row>() * kInsertManyRows <= 32766,
                "a batch stays within SQLite's count of parameters");
  for (std::size_t at = 0; at < rows.size(); at += kInsertManyRows) {
    const std::size_t n = std::min(kInsertManyRows, rows.size() - at);
    if (auto done = detail::insert_batch<Row>(conn, rows.subspan(at, n)); !done) return done;
  }
  return {};
}

// Writes the columns the caller changed to the row with the record's key and
// returns the updated row. A key that no row has is an error.
template <typename Row>
Result<Row> update(base::sqlite::Connection& conn, const Active<Row>& active) {
  std::string assignments;
  std::vector<base::sqlite::Value> values;
  detail::for_each_column<Row>([&](std::size_t i, const auto& c) {
    if (!active.is_set(i)) return;
    if (!values.empty()) assignments += ", ";
    values.push_back(detail::to_value(active.row().*(c.member)));
    assignments += detail::quote(c.name) + " = ?" + std::to_string(values.size());
  });
  std::vector<base::sqlite::Value> keys = detail::key_values(active.row());
  if (values.empty()) {
    // Nothing changed: the row as stored, if it exists.
    std::string sql = select_all_sql<Row>() + " WHERE " + detail::key_condition<Row>(1);
    auto rows = detail::query_rows<Row>(conn, sql, keys);
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty())
      return std::unexpected(CoreError(detail::no_row_error("update", EntityDef<Row>::table)));
    return std::move(rows->front());
  }
  std::string sql = "UPDATE " + table_name<Row>() + " SET " + assignments + " WHERE " +
                    detail::key_condition<Row>(values.size() + 1) + detail::returning_sql<Row>();
  values.insert(values.end(), keys.begin(), keys.end());
  auto rows = detail::query_rows<Row>(conn, sql, values);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty())
    return std::unexpected(CoreError(detail::no_row_error("update", EntityDef<Row>::table)));
  return std::move(rows->front());
}

// Deletes the row with that key; returns how many rows went (0 or 1).
template <typename Row, typename... Keys>
Result<std::int64_t> delete_by_id(base::sqlite::Connection& conn, const Keys&... keys) {
  static_assert(sizeof...(Keys) == EntityDef<Row>::key_columns, "one value per key column");
  std::string sql = "DELETE FROM " + table_name<Row>() + " WHERE " + detail::key_condition<Row>(1);
  auto stmt = conn.prepare_cached(sql);
  if (!stmt) return std::unexpected(CoreError(stmt.error()));
  int index = 1;
  Result<void> bound;
  ((bound = bound ? [&]() -> Result<void> {
     auto b = (*stmt)->bind(index++, detail::to_value(keys));
     if (!b) return std::unexpected(CoreError(b.error()));
     return {};
   }()
    : bound),
   ...);
  if (!bound) return std::unexpected(bound.error());
  if (auto ran = (*stmt)->run(); !ran) return std::unexpected(CoreError(ran.error()));
  return conn.changes();
}

// Writes every column of `row`, replacing a row of the same key (a table
// of one key column, the first of its columns).
template <typename Row>
Result<void> replace_whole(base::sqlite::Connection& conn, const Row& row) {
  static_assert(EntityDef<Row>::key_columns == 1, "one key column");
  const auto& key = row.*(std::get<0>(EntityDef<Row>::columns).member);
  if (auto deleted = delete_by_id<Row>(conn, key); !deleted)
    return std::unexpected(deleted.error());
  if (auto inserted = insert(conn, Active<Row>::unchanged(row).set_all()); !inserted)
    return std::unexpected(inserted.error());
  return {};
}

template <typename Row, typename OnRow>
Result<void> detail::query_each(base::sqlite::Connection& conn, const std::string& sql,
                                const std::vector<base::sqlite::Value>& values, OnRow&& on_row) {
  auto stmt = conn.prepare_cached(sql);
  if (!stmt) return std::unexpected(CoreError(stmt.error()));
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (auto bound = (*stmt)->bind(static_cast<int>(i + 1), values[i]); !bound)
      return std::unexpected(CoreError(bound.error()));
  }
  std::optional<RowDecoder<Row>> decoder;  // made at the first row
  while (true) {
    auto has_row = (*stmt)->step();
    if (!has_row) return std::unexpected(CoreError(has_row.error()));
    if (!*has_row) return {};
    if (!decoder) {
      auto made = RowDecoder<Row>::of(**stmt);
      if (!made) return std::unexpected(made.error());
      decoder.emplace(*made);
    }
    auto row = decoder->decode(**stmt);
    if (!row) return std::unexpected(row.error());
    on_row(std::move(*row));
  }
}

template <typename Row>
Result<std::vector<Row>> detail::query_rows(base::sqlite::Connection& conn, const std::string& sql,
                                            const std::vector<base::sqlite::Value>& values) {
  std::vector<Row> rows;
  auto read =
      query_each<Row>(conn, sql, values, [&](Row&& row) { rows.push_back(std::move(row)); });
  if (!read) return std::unexpected(read.error());
  return rows;
}

}  // namespace tarsk::core::entity
