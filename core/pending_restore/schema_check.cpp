#include "core/pending_restore/schema_check.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/sqlite/connection.hpp"
#include "base/sqlite/transaction.hpp"
#include "base/sqlite/vec0.hpp"
#include "base/unicode.hpp"
#include "core/pending_restore/restore_database.hpp"
#include "core/retrieval/vector_store.hpp"
#include "migration/migrator.hpp"

namespace tarsk::core::pending_restore {
namespace {

namespace fs = std::filesystem;
using base::sqlite::Connection;

constexpr std::string_view kMismatch =
    "Backup database schema does not match this version of Tarsk: ";
constexpr std::size_t kShownNameBytes = 120;
// Vector dimensions this build makes tables for.
constexpr std::size_t kMaxVectorDimensions = 65'536;

CoreError mismatch(const std::string& what) {
  return CoreError::validation(std::string(kMismatch) + what);
}

// A name as the message shows it: UTF-8, short, no control characters.
std::string shown(std::string_view name) {
  std::string text(base::unicode::cut_utf8(base::unicode::to_utf8_lossy(name), kShownNameBytes));
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return text;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         base::unicode::equals_ignoring_ascii_case(text.substr(0, prefix.size()), prefix);
}

struct ColumnShape {
  std::string name;
  std::string type;
  std::int64_t not_null = 0;
  std::optional<std::string> default_value;
  std::int64_t primary_key = 0;
  std::int64_t hidden = 0;
  bool operator==(const ColumnShape&) const = default;
};

struct IndexKeyShape {
  std::int64_t column = 0;
  std::optional<std::string> name;
  std::int64_t descending = 0;
  std::optional<std::string> collation;
  std::int64_t key = 0;
  bool operator==(const IndexKeyShape&) const = default;
};

struct ObjectShape {
  std::string table;
  std::optional<std::string> sql;
  bool is_virtual = false;
  std::vector<ColumnShape> columns;  // ordinary tables
  std::vector<IndexKeyShape> keys;   // indexes
  bool operator==(const ObjectShape&) const = default;
};

using ObjectMap = std::map<std::string, ObjectShape>;

struct SchemaShape {
  ObjectMap tables;
  ObjectMap indexes;
  ObjectMap triggers;
  ObjectMap views;
};

// The pragma that describes one table or index, as SQLite's table-valued
// form of it (pragma_table_xinfo(?1), pragma_index_xinfo(?1)) prepares it
// for each name: the name a quoted literal (%Q: up to its first NUL, every
// quote doubled), looked up in every schema. Its rows come in the order of
// their cid or seqno.
Result<base::sqlite::Statement> prepare_pragma(Connection& conn, const char* pragma,
                                               const std::string& name) {
  char* sql = sqlite3_mprintf("PRAGMA %s=%Q", pragma, name.c_str());
  if (sql == nullptr) return std::unexpected(base::sqlite::Error::generic("out of memory"));
  auto stmt = conn.prepare(sql);
  sqlite3_free(sql);
  return stmt;
}

Result<std::vector<ColumnShape>> read_columns(Connection& conn, const std::string& table) {
  auto stmt = TRY(prepare_pragma(conn, "table_xinfo", table));
  std::vector<ColumnShape> columns;
  while (TRY(stmt.step())) {
    ColumnShape column;
    column.name = TRY(stmt.get_text("name"));
    column.type = TRY(stmt.get_optional_text("type")).value_or("");
    column.not_null = TRY(stmt.get_int64("notnull"));
    column.default_value = TRY(stmt.get_optional_text("dflt_value"));
    column.primary_key = TRY(stmt.get_int64("pk"));
    column.hidden = TRY(stmt.get_int64("hidden"));
    columns.push_back(std::move(column));
  }
  return columns;
}

Result<std::vector<IndexKeyShape>> read_index_keys(Connection& conn, const std::string& index) {
  auto stmt = TRY(prepare_pragma(conn, "index_xinfo", index));
  std::vector<IndexKeyShape> keys;
  while (TRY(stmt.step())) {
    IndexKeyShape key;
    key.column = TRY(stmt.get_int64("cid"));
    key.name = TRY(stmt.get_optional_text("name"));
    key.descending = TRY(stmt.get_int64("desc"));
    key.collation = TRY(stmt.get_optional_text("coll"));
    key.key = TRY(stmt.get_int64("key"));
    keys.push_back(std::move(key));
  }
  return keys;
}

// The schema as the comparison sees it. Database errors pass through; a
// schema past the bound is the mismatch itself. It is read in one read
// transaction (one snapshot, where each statement on its own would take
// and check the file's locks again).
Result<SchemaShape> read_schema_shape(Connection& conn) {
  auto snapshot = TRY(base::sqlite::Transaction::begin_read(conn));
  {
    auto count = TRY(conn.prepare("SELECT count(*) AS n FROM sqlite_master"));
    TRY(count.step());
    if (TRY(count.get_int64("n")) > static_cast<std::int64_t>(kMaxSchemaObjects))
      return std::unexpected(
          mismatch("it holds more than " + std::to_string(kMaxSchemaObjects) + " schema objects"));
  }
  SchemaShape shape;
  {
    auto stmt = TRY(conn.prepare("SELECT type, name, tbl_name, sql FROM sqlite_master"));
    while (TRY(stmt.step())) {
      const std::string type = TRY(stmt.get_text("type"));
      std::string name = TRY(stmt.get_text("name"));
      ObjectShape object;
      object.table = TRY(stmt.get_text("tbl_name"));
      object.sql = TRY(stmt.get_optional_text("sql"));
      ObjectMap* into = nullptr;
      if (type == "table") {
        if (name.starts_with("sqlite_")) continue;
        object.is_virtual = object.sql && starts_with_ignoring_case(*object.sql, "CREATE VIRTUAL");
        into = &shape.tables;
      } else if (type == "index") {
        into = &shape.indexes;
      } else if (type == "trigger") {
        into = &shape.triggers;
      } else if (type == "view") {
        into = &shape.views;
      }
      if (into != nullptr) into->emplace(std::move(name), std::move(object));
    }
  }
  for (auto& [name, table] : shape.tables)
    if (!table.is_virtual) table.columns = TRY(read_columns(conn, name));
  for (auto& [name, index] : shape.indexes) index.keys = TRY(read_index_keys(conn, name));
  TRY(snapshot.commit());
  return shape;
}

std::optional<std::string> compare_columns(const std::string& table, const ObjectShape& want,
                                           const ObjectShape& have) {
  const auto named = [](const std::vector<ColumnShape>& columns, const std::string& name) {
    return std::find_if(columns.begin(), columns.end(),
                        [&](const ColumnShape& column) { return column.name == name; });
  };
  for (const ColumnShape& column : want.columns) {
    const auto found = named(have.columns, column.name);
    if (found == have.columns.end())
      return "table " + shown(table) + " has no column " + shown(column.name);
    if (!(*found == column))
      return "column " + shown(table) + "." + shown(column.name) + " is not this version's";
  }
  for (const ColumnShape& column : have.columns)
    if (named(want.columns, column.name) == want.columns.end())
      return "table " + shown(table) + " has a column " + shown(column.name) +
             " that this version does not have";
  return std::nullopt;
}

// The objects of one kind (tables, indexes, triggers or views): this
// build's by name, then the staged database's others. Only ordinary tables
// have columns, so only theirs are compared one by one.
std::optional<std::string> compare_objects(std::string_view kind, const ObjectMap& staged,
                                           const ObjectMap& reference, const ObjectMap& allowed) {
  const std::string label(kind);
  for (const auto& [name, want] : reference) {
    const auto found = staged.find(name);
    if (found == staged.end()) return label + " " + shown(name) + " is missing";
    const ObjectShape& have = found->second;
    if (!want.is_virtual && !have.is_virtual)
      if (auto columns = compare_columns(name, want, have)) return columns;
    if (!(have == want)) return label + " " + shown(name) + " is not this version's";
  }
  for (const auto& [name, have] : staged) {
    if (reference.contains(name)) continue;
    const auto known = allowed.find(name);
    if (known == allowed.end() || !(known->second == have))
      return label + " " + shown(name) + " is not one of this version's";
  }
  return std::nullopt;
}

std::optional<std::string> first_difference(const SchemaShape& staged, const SchemaShape& reference,
                                            const SchemaShape& allowed) {
  static constexpr std::pair<std::string_view, ObjectMap SchemaShape::*> kKinds[] = {
      {"table", &SchemaShape::tables},
      {"index", &SchemaShape::indexes},
      {"trigger", &SchemaShape::triggers},
      {"view", &SchemaShape::views},
  };
  for (const auto& [kind, objects] : kKinds)
    if (auto found = compare_objects(kind, staged.*objects, reference.*objects, allowed.*objects))
      return found;
  return std::nullopt;
}

Result<Connection> open_scratch_database(const std::string& path) {
  auto conn = TRY(Connection::open(path, Connection::Mode::ReadWriteCreate));
  // What a copy of outside bytes may do to itself is bounded by SQLite's
  // defensive mode (no writable schema, no direct shadow-table writes).
  sqlite3_db_config(conn.handle(), SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  TRY(conn.execute("PRAGMA foreign_keys=ON"));
  return conn;
}

// A fresh database of this build, once per process.
const Result<SchemaShape>& reference_shape() {
  static const Result<SchemaShape> shape = []() -> Result<SchemaShape> {
    auto conn = TRY(open_scratch_database(":memory:"));
    TRY(migration::run_pending_migrations(conn));
    return read_schema_shape(conn);
  }();
  return shape;
}

// The vector tables this build makes for the collections the staged
// database names (by its meta tables and its vec0 tables).
Result<SchemaShape> vector_tables_shape(const SchemaShape& staged) {
  std::map<std::string, std::size_t> collections;  // vector table name -> dimensions
  for (const auto& [name, table] : staged.tables) {
    if (!name.starts_with("vec_")) continue;
    if (name.ends_with("_meta")) collections.emplace(name.substr(0, name.size() - 5), 1);
    if (table.is_virtual && table.sql && table.sql->find("USING vec0(") != std::string::npos) {
      const auto dims = parse_vector_dimension(*table.sql);
      if (dims && *dims >= 1 && *dims <= kMaxVectorDimensions) collections[name] = *dims;
    }
  }
  if (collections.empty()) return SchemaShape{};
  auto conn = TRY(open_scratch_database(":memory:"));
  // A name this build would not give a collection's table is not made, nor
  // is what this build fails to make.
  for (const auto& [table, dims] : collections)
    if (vector_table_name(table.substr(4)) == table)
      (void)ensure_vector_collection(conn, table.substr(4), dims);
  return read_schema_shape(conn);
}

Result<bool> migrations_pending(Connection& conn) {
  const auto applied = TRY(migration::applied_migration_names(conn));
  const std::set<std::string> names(applied.begin(), applied.end());
  for (const auto* migration : migration::migration_list())
    if (!names.contains(std::string(migration->name()))) return true;
  return false;
}

void remove_scratch(const fs::path& copy) {
  std::error_code ignored;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"})
    fs::remove(copy.string() + suffix, ignored);
}

Result<SchemaShape> staged_shape(const fs::path& database, const fs::path& scratch) {
  {
    auto conn = TRY(open_restore_database(database, false));
    if (!TRY(migrations_pending(conn))) return read_schema_shape(conn);
  }
  const fs::path copy = scratch / "schema-check.db";
  remove_scratch(copy);
  std::error_code ec;
  fs::copy_file(database, copy, ec);
  if (ec) {
    remove_scratch(copy);
    return std::unexpected(CoreError::gateway(
        "Failed to copy the restored database for its check: " + CoreError(ec).message()));
  }
  auto shape = [&]() -> Result<SchemaShape> {
    auto conn = TRY(open_scratch_database(copy.string()));
    // The copy is deleted whatever the outcome: its migration need not
    // wait for the disk nor keep its rollback journal in a file.
    TRY(conn.execute("PRAGMA synchronous=OFF; PRAGMA journal_mode=MEMORY"));
    if (auto migrated = migration::run_pending_migrations(conn); !migrated)
      return std::unexpected(
          mismatch("its migration to this version failed: " + migrated.error().message));
    return read_schema_shape(conn);
  }();
  remove_scratch(copy);
  return shape;
}

}  // namespace

Result<void> require_current_schema(const fs::path& database, const fs::path& scratch) {
  base::sqlite::register_vec0_auto_extension();
  const auto& reference = reference_shape();
  if (!reference)
    return std::unexpected(CoreError::gateway("Failed to build this version's schema: " +
                                              reference.error().message()));
  const auto read_failed = [](const CoreError& error) {
    if (error.kind() == CoreError::Kind::Validation || error.kind() == CoreError::Kind::Gateway)
      return error;
    return mismatch("its schema cannot be read: " + error.message());
  };
  auto staged = staged_shape(database, scratch);
  if (!staged) return std::unexpected(read_failed(staged.error()));
  auto allowed = vector_tables_shape(*staged);
  if (!allowed) return std::unexpected(read_failed(allowed.error()));
  if (auto difference = first_difference(*staged, *reference, *allowed))
    return std::unexpected(mismatch(*difference));
  return {};
}

}  // namespace tarsk::core::pending_restore
