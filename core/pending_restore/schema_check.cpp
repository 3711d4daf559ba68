#include "core/pending_restore/schema_check.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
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
// The largest staged database the check reads into memory; a larger one is
// read where it is, and migrated on a copy beside it.
constexpr std::size_t kInMemoryBytes = 64u << 20;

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

// What a reading may take from this build's schema instead of asking
// SQLite again: SQLite makes a table's columns from its CREATE text alone,
// and an index's keys from its own text (none for the index a constraint
// makes), its table's text and the file's schema format (below 4, an index
// ignores DESC).
struct KnownShape {
  const SchemaShape* shape = nullptr;
  bool same_schema_format = false;  // keys too
};

bool same_text(const ObjectMap& known, const std::string& name, const ObjectShape& object) {
  const auto found = known.find(name);
  return found != known.end() && found->second.sql == object.sql;
}

// The keys `known` has for a staged index, when they are its keys: the same
// text, on a table of the same text.
const std::vector<IndexKeyShape>* known_keys(const KnownShape& known, const SchemaShape& staged,
                                             const std::string& name, const ObjectShape& index) {
  if (known.shape == nullptr || !known.same_schema_format) return nullptr;
  const auto twin = known.shape->indexes.find(name);
  if (twin == known.shape->indexes.end() || twin->second.sql != index.sql) return nullptr;
  const auto table = staged.tables.find(twin->second.table);
  if (table == staged.tables.end() || !table->second.sql ||
      !same_text(known.shape->tables, table->first, table->second))
    return nullptr;
  return &twin->second.keys;
}

// The schema as the comparison sees it. Database errors pass through; a
// schema past the bound is the mismatch itself. It is read in one read
// transaction (one snapshot, where each statement on its own would take
// and check the file's locks again). A table or index whose text is that
// of `known`'s object of its name has that object's columns or keys.
Result<SchemaShape> read_schema_shape(Connection& conn, KnownShape known = {}) {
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
  for (auto& [name, table] : shape.tables) {
    if (table.is_virtual) continue;
    if (known.shape != nullptr && table.sql && same_text(known.shape->tables, name, table))
      table.columns = known.shape->tables.at(name).columns;
    else
      table.columns = TRY(read_columns(conn, name));
  }
  for (auto& [name, index] : shape.indexes) {
    const auto* keys = known_keys(known, shape, name, index);
    index.keys = keys != nullptr ? *keys : TRY(read_index_keys(conn, name));
  }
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
  // What this build makes depends on the collections alone: the shape of
  // the last few collections made is kept for the next check that names
  // the same.
  constexpr std::size_t kKeptCollections = 16;
  static std::mutex kept_mutex;
  static std::map<std::string, std::size_t> kept_collections;
  static SchemaShape kept_shape;
  {
    std::lock_guard lock(kept_mutex);
    if (kept_collections == collections) return kept_shape;
  }
  auto conn = TRY(open_scratch_database(":memory:"));
  // A name this build would not give a collection's table is not made, nor
  // is what this build fails to make.
  for (const auto& [table, dims] : collections)
    if (vector_table_name(table.substr(4)) == table)
      (void)ensure_vector_collection(conn, table.substr(4), dims);
  auto shape = TRY(read_schema_shape(conn));
  if (collections.size() <= kKeptCollections) {
    std::lock_guard lock(kept_mutex);
    kept_collections = collections;
    kept_shape = shape;
  }
  return shape;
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

// The migration of a staged database that lacks some, on `conn`; its
// failure is the mismatch.
Result<void> migrate_scratch(Connection& conn) {
  if (auto migrated = migration::run_pending_migrations(conn); !migrated)
    return std::unexpected(
        mismatch("its migration to this version failed: " + migrated.error().message));
  return {};
}

// A buffer of SQLite's own, freed unless given over.
struct SqliteBytes {
  unsigned char* data = nullptr;
  std::size_t size = 0;
  SqliteBytes() = default;
  SqliteBytes(const SqliteBytes&) = delete;
  SqliteBytes& operator=(const SqliteBytes&) = delete;
  SqliteBytes(SqliteBytes&& other) noexcept
      : data(std::exchange(other.data, nullptr)), size(other.size) {}
  ~SqliteBytes() { sqlite3_free(data); }
  unsigned char* release() { return std::exchange(data, nullptr); }
};

// The staged file's bytes, read straight into a buffer SQLite can take
// over, when a connection of their own in memory reads what a read-only
// connection to the file reads: a regular file of at most kInMemoryBytes,
// with no rollback journal or write-ahead log beside it and not marked for
// one (a log is read from beside the file, and a journal left there is
// played back first).
std::optional<SqliteBytes> staged_bytes(const fs::path& database) {
  std::error_code ec;
  for (const char* side : {"-wal", "-journal"})
    if (fs::exists(database.string() + side, ec) || ec) return std::nullopt;
  // Not blocking on a FIFO, which is then no regular file.
  const int fd = ::open(database.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0 ||
      static_cast<std::uint64_t>(info.st_size) > kInMemoryBytes)
    return std::nullopt;
  SqliteBytes bytes;
  bytes.size = static_cast<std::size_t>(info.st_size);
  // One byte more than the file holds, to see that it ends where it said.
  bytes.data = static_cast<unsigned char*>(sqlite3_malloc64(bytes.size + 1));
  if (bytes.data == nullptr) return std::nullopt;
  std::size_t done = 0;
  while (done <= bytes.size) {
    const ssize_t n = ::read(fd, bytes.data + done, bytes.size + 1 - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  // A file that changed size while it was read is read where it is.
  if (done != bytes.size) return std::nullopt;
  constexpr std::size_t kWriteVersion = 18, kReadVersion = 19;  // 2: write-ahead log
  if (bytes.size > kReadVersion &&
      (bytes.data[kWriteVersion] == 2 || bytes.data[kReadVersion] == 2))
    return std::nullopt;
  return bytes;
}

// The shape of the staged database read from its bytes in memory, migrated
// there when it lacks some migrations: one connection, and one reading of
// the schema before the migration's own. The migrations are looked up with
// the connection refusing every write, as the staged file's read-only
// connection does; none when the bytes cannot be taken.
std::optional<Result<SchemaShape>> in_memory_shape(SqliteBytes bytes,
                                                   const SchemaShape& reference) {
  auto conn = open_scratch_database(":memory:");
  if (!conn) return std::nullopt;
  const auto size = static_cast<sqlite3_int64>(bytes.size);
  // The schema format a new database has (a migration does not lower it).
  constexpr std::size_t kSchemaFormat = 44;
  constexpr unsigned char kFormat4[] = {0, 0, 0, 4};
  const KnownShape known{&reference,
                         bytes.size > kSchemaFormat + 3 &&
                             std::equal(kFormat4, kFormat4 + 4, bytes.data + kSchemaFormat)};
  // With the buffer given over, SQLite frees it (also when it refuses it).
  if (sqlite3_deserialize(conn->handle(), "main", bytes.release(), size, size,
                          SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_RESIZEABLE) !=
      SQLITE_OK)
    return std::nullopt;
  if (!conn->execute("PRAGMA query_only=ON")) return std::nullopt;
  return [&]() -> Result<SchemaShape> {
    if (!TRY(migrations_pending(*conn))) return read_schema_shape(*conn, known);
    TRY(conn->execute("PRAGMA query_only=OFF"));
    TRY(migrate_scratch(*conn));
    return read_schema_shape(*conn, known);
  }();
}

Result<SchemaShape> staged_shape(const fs::path& database, const fs::path& scratch,
                                 const SchemaShape& reference) {
  if (auto bytes = staged_bytes(database))
    if (auto shape = in_memory_shape(std::move(*bytes), reference)) return std::move(*shape);
  // Read where it is: the columns taken from this build's tables of the
  // same text (the keys not, without the file's schema format at hand).
  const KnownShape known{&reference, false};
  {
    auto conn = TRY(open_restore_database(database, false));
    if (!TRY(migrations_pending(conn))) return read_schema_shape(conn, known);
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
    TRY(migrate_scratch(conn));
    return read_schema_shape(conn, known);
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
  auto staged = staged_shape(database, scratch, *reference);
  if (!staged) return std::unexpected(read_failed(staged.error()));
  auto allowed = vector_tables_shape(*staged);
  if (!allowed) return std::unexpected(read_failed(allowed.error()));
  if (auto difference = first_difference(*staged, *reference, *allowed))
    return std::unexpected(mismatch(*difference));
  return {};
}

}  // namespace tarsk::core::pending_restore
