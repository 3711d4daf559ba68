#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// Statement records for schema changes and the SQL they are written as.
// Every identifier is written between double quotes; defaults are literal SQL.
namespace tarsk::migration {

enum class ColumnKind { String, Text, Integer, BigInteger, Float, Double };

// One column definition: name, optional kind and constraint items in the
// order they were added. PRIMARY KEY and AUTOINCREMENT always come last.
class Column {
 public:
  explicit Column(std::string name) : name_(std::move(name)) {}

  Column& string() { return kind(ColumnKind::String); }
  Column& string_len(unsigned length) {
    length_ = length;
    return kind(ColumnKind::String);
  }
  Column& text() { return kind(ColumnKind::Text); }
  Column& integer() { return kind(ColumnKind::Integer); }
  Column& big_integer() { return kind(ColumnKind::BigInteger); }
  Column& float_() { return kind(ColumnKind::Float); }
  Column& double_() { return kind(ColumnKind::Double); }

  Column& null() { return item("NULL"); }
  Column& not_null() { return item("NOT NULL"); }
  Column& unique() { return item("UNIQUE"); }
  Column& default_int(std::int64_t value);
  // A text default, written between single quotes (quotes inside are doubled).
  Column& default_text(std::string_view value);
  Column& default_real(double value);
  Column& default_current_timestamp() { return item("DEFAULT CURRENT_TIMESTAMP"); }
  Column& primary_key() {
    primary_key_ = true;
    return *this;
  }
  Column& auto_increment() {
    auto_increment_ = true;
    return *this;
  }

  const std::string& name() const { return name_; }
  std::string sql() const;

 private:
  Column& kind(ColumnKind k) {
    kind_ = k;
    return *this;
  }
  Column& item(std::string text) {
    items_.push_back(std::move(text));
    return *this;
  }

  std::string name_;
  std::optional<ColumnKind> kind_;
  std::optional<unsigned> length_;
  std::vector<std::string> items_;
  bool primary_key_ = false;
  bool auto_increment_ = false;
};

enum class OnDelete { Cascade, SetNull };

struct ForeignKey {
  std::string column;
  std::string ref_table;
  std::string ref_column;
  OnDelete on_delete;
};

// CREATE TABLE: columns in creation order, an optional table-level primary
// key (used for keys over two columns) and foreign keys in the order added.
class Table {
 public:
  explicit Table(std::string name) : name_(std::move(name)) {}

  Table& if_not_exists() {
    if_not_exists_ = true;
    return *this;
  }
  Table& col(Column column) {
    columns_.push_back(std::move(column));
    return *this;
  }
  Table& primary_key(std::vector<std::string> columns) {
    primary_key_ = std::move(columns);
    return *this;
  }
  Table& foreign_key(std::string column, std::string ref_table, std::string ref_column,
                     OnDelete on_delete) {
    foreign_keys_.push_back(
        {std::move(column), std::move(ref_table), std::move(ref_column), on_delete});
    return *this;
  }
  // Shorthand for a foreign key to ref_table(id).
  Table& references(std::string column, std::string ref_table, OnDelete on_delete) {
    return foreign_key(std::move(column), std::move(ref_table), "id", on_delete);
  }

  const std::string& name() const { return name_; }
  std::string sql() const;

 private:
  std::string name_;
  bool if_not_exists_ = false;
  std::vector<Column> columns_;
  std::vector<std::string> primary_key_;
  std::vector<ForeignKey> foreign_keys_;
};

// CREATE INDEX over one or more columns, never with a sort order or WHERE.
class Index {
 public:
  explicit Index(std::string name) : name_(std::move(name)) {}

  Index& table(std::string table) {
    table_ = std::move(table);
    return *this;
  }
  Index& col(std::string column) {
    columns_.push_back(std::move(column));
    return *this;
  }
  Index& unique() {
    unique_ = true;
    return *this;
  }
  Index& if_not_exists() {
    if_not_exists_ = true;
    return *this;
  }

  std::string sql() const;

 private:
  std::string name_;
  std::string table_;
  std::vector<std::string> columns_;
  bool unique_ = false;
  bool if_not_exists_ = false;
};

// ALTER TABLE with exactly one change: add a column or drop one.
class TableAlter {
 public:
  static TableAlter add_column(std::string table, Column column) {
    return TableAlter(std::move(table), std::move(column));
  }
  static TableAlter drop_column(std::string table, std::string column) {
    return TableAlter(std::move(table), std::move(column));
  }

  std::string sql() const;

 private:
  TableAlter(std::string table, std::variant<Column, std::string> change)
      : table_(std::move(table)), change_(std::move(change)) {}

  std::string table_;
  std::variant<Column, std::string> change_;
};

enum class IfExists { No, Yes };

std::string quote_identifier(std::string_view name);
std::string drop_table_sql(std::string_view table, IfExists if_exists);
std::string drop_index_sql(std::string_view index, IfExists if_exists);

}  // namespace tarsk::migration
