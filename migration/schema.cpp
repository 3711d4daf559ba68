/*
 * Turns the statement records for tables, indexes and column changes into SQL text; nothing is
 * executed here. Table::sql and TableAlter::sql both write columns through Column::sql, so a
 * definition reads the same whether it is created or added later. Names pass through
 * quote_identifier on the way, while constraint items go in as the literal SQL they were stored
 * as.
 */
#include "migration/schema.hpp"

#include <fmt/format.h>

#include "base/sqlite/identifier.hpp"

namespace tarsk::migration {
namespace {

std::string_view type_word(ColumnKind kind) {
  switch (kind) {
    case ColumnKind::String:
      return "varchar";
    case ColumnKind::Text:
      return "text";
    case ColumnKind::Integer:
      return "integer";
    case ColumnKind::BigInteger:
      return "bigint";
    case ColumnKind::Float:
      return "float";
    case ColumnKind::Double:
      return "double";
  }
  // Reached only for a value outside the enumerators, since each case returns.
  return "varchar";
}

std::string quoted_list(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) {
    if (!out.empty()) out += ", ";
    out += quote_identifier(name);
  }
  return out;
}

}  // namespace

std::string quote_identifier(std::string_view name) { return base::sqlite::quote_identifier(name); }

Column& Column::default_int(std::int64_t value) { return item(fmt::format("DEFAULT {}", value)); }

// The text it's becomes DEFAULT 'it''s'.
Column& Column::default_text(std::string_view value) {
  std::string literal = "'";
  for (char c : value) {
    if (c == '\'') literal += '\'';
    literal += c;
  }
  literal += '\'';
  return item("DEFAULT " + literal);
}

Column& Column::default_real(double value) { return item(fmt::format("DEFAULT {}", value)); }

// A column without a kind gets no type word at all. The length counts only for String, so
// string_len(32) gives varchar(32), while a later text() call leaves it unused.
std::string Column::sql() const {
  std::string out = quote_identifier(name_);
  if (kind_) {
    out += ' ';
    out += type_word(*kind_);
    if (length_ && *kind_ == ColumnKind::String) out += fmt::format("({})", *length_);
  }
  for (const auto& item : items_) {
    out += ' ';
    out += item;
  }
  if (primary_key_) out += " PRIMARY KEY";
  if (auto_increment_) out += " AUTOINCREMENT";
  return out;
}

std::string Table::sql() const {
  std::string out = "CREATE TABLE ";
  if (if_not_exists_) out += "IF NOT EXISTS ";
  out += quote_identifier(name_);
  out += " ( ";
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    if (i > 0) out += ", ";
    out += columns_[i].sql();
  }
  // SQLite accepts table constraints only after the column definitions. The leading comma relies
  // on at least one column having been written.
  if (!primary_key_.empty()) out += ", PRIMARY KEY (" + quoted_list(primary_key_) + ")";
  for (const auto& fk : foreign_keys_) {
    out += fmt::format(", FOREIGN KEY ({}) REFERENCES {} ({}) ON DELETE {}",
                       quote_identifier(fk.column), quote_identifier(fk.ref_table),
                       quote_identifier(fk.ref_column),
                       fk.on_delete == OnDelete::Cascade ? "CASCADE" : "SET NULL");
  }
  out += " )";
  return out;
}

std::string Index::sql() const {
  std::string out = "CREATE ";
  if (unique_) out += "UNIQUE ";
  out += "INDEX ";
  if (if_not_exists_) out += "IF NOT EXISTS ";
  out += quote_identifier(name_);
  out += " ON ";
  out += quote_identifier(table_);
  out += " (" + quoted_list(columns_) + ")";
  return out;
}

// The type held by the variant selects the statement: a Column is added, a plain string names the
// column to drop.
std::string TableAlter::sql() const {
  std::string out = "ALTER TABLE " + quote_identifier(table_) + " ";
  if (const auto* column = std::get_if<Column>(&change_)) {
    out += "ADD COLUMN " + column->sql();
  } else {
    out += "DROP COLUMN " + quote_identifier(std::get<std::string>(change_));
  }
  return out;
}

// Without IF EXISTS, SQLite reports an error when the table is missing.
std::string drop_table_sql(std::string_view table, IfExists if_exists) {
  return fmt::format("DROP TABLE {}{}", if_exists == IfExists::Yes ? "IF EXISTS " : "",
                     quote_identifier(table));
}

std::string drop_index_sql(std::string_view index, IfExists if_exists) {
  return fmt::format("DROP INDEX {}{}", if_exists == IfExists::Yes ? "IF EXISTS " : "",
                     quote_identifier(index));
}

}  // namespace tarsk::migration
