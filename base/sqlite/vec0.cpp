/*
 * Implements the vec0 virtual table as SQLite callbacks: vectors are packed into fixed-size chunks
 * in shadow tables, and nearest-neighbour queries go to knn_search. For a read, x_best_index picks
 * a plan number, x_filter fills the cursor's rowid list for that plan, and x_next, x_eof and
 * x_column walk the list. For a write, x_update opens the write state once per transaction, then
 * changes one row and records its chunk in the table's commit state. At the end x_sync runs before
 * x_commit, which applies the recorded changes to the shared in-memory state, while x_rollback
 * skips that step.
 */
#include "base/sqlite/vec0.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sqlite/identifier.hpp"
#include "base/sqlite/library.hpp"
#include "base/sqlite/vec0_internal.hpp"

namespace tarsk::base::sqlite {
namespace vec0_detail {
namespace {

// Bounds a chunk's vector blob: 1024 slots of 8192 floats take 32 MiB, so byte offsets computed as
// offset * dims * 4 stay well inside an int.
constexpr int kMaxDims = 8192;

// Columns as declared to SQLite.
enum Column { kColRowid = 0, kColVector = 1, kColDistance = 2, kColK = 3 };
// Travels as idxNum from x_best_index to x_filter, which also checks the argument count: two for a
// knn search, one for a point lookup.
enum Plan { kPlanFullScan = 0, kPlanPoint = 1, kPlanKnn = 2 };

// The casts to unsigned char are needed because std::isspace is undefined for negative values,
// which bytes of UTF-8 text are where char is signed.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Folds case byte by byte, so FLOAT[384] is accepted like float[384].
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// "name float[N]" → (name, N).
std::optional<std::pair<std::string, int>> parse_column_definition(std::string_view def) {
  def = trim(def);
  auto space = def.find_first_of(" \t\n\r");
  if (space == std::string_view::npos) return std::nullopt;
  std::string_view name = def.substr(0, space);
  std::string_view type = trim(def.substr(space));
  // Eight characters is the shortest type that can hold a digit, as in float[3]. For float[384]
  // the size is 10, so the digits are the 10 - 7 = 3 characters from index 6.
  if (type.size() < 8 || !iequals(type.substr(0, 6), "float[") || type.back() != ']')
    return std::nullopt;
  std::string_view digits = type.substr(6, type.size() - 7);
  int dims = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), dims);
  // The number must fill the brackets: float[3x4] stops at the x and is refused, and a count too
  // big for an int fails through ec. A minus sign does parse, hence the lower bound in the next
  // check.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (dims <= 0 || dims > kMaxDims) return std::nullopt;
  // A quoted name is refused because the split at the first space would cut a name that contains
  // one in two.
  if (name.empty() || name.front() == '"') return std::nullopt;
  return std::pair{std::string(name), dims};
}

// A JSON array of numbers, or a blob of little-endian float32 values.
bool parse_vector(sqlite3_value* value, std::vector<float>& out, std::string& error) {
  // Results are appended below, so old contents must go first. After a false return the vector may
  // be partly filled and must not be used.
  out.clear();
  switch (sqlite3_value_type(value)) {
    case SQLITE_BLOB: {
      int bytes = sqlite3_value_bytes(value);
      if (bytes == 0) {
        error = "zero-length vectors are not supported.";
        return false;
      }
      if (bytes % 4 != 0) {
        error = "invalid float32 vector BLOB length. Must be divisible by 4, found " +
                std::to_string(bytes);
        return false;
      }
      out.resize(static_cast<std::size_t>(bytes) / 4);
      // Copied rather than cast in place, since the blob's memory need not be aligned for float.
      // The bytes are taken in the machine's own order.
      std::memcpy(out.data(), sqlite3_value_blob(value), static_cast<std::size_t>(bytes));
      break;
    }
    case SQLITE_TEXT: {
      const char* p = reinterpret_cast<const char*>(sqlite3_value_text(value));
      // The length is asked for after sqlite3_value_text, because that call may convert the
      // value's encoding and so change its byte count.
      std::string_view text(p, static_cast<std::size_t>(sqlite3_value_bytes(value)));
      std::size_t i = 0;
      auto skip_space = [&] {
        while (i < text.size() &&
               (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r'))
          ++i;
      };
      skip_space();
      if (i >= text.size() || text[i] != '[') {
        error = "JSON array parsing error: Input does not start with '['";
        return false;
      }
      ++i;
      skip_space();
      // An empty array skips the number loop and is refused further down as a zero-length vector,
      // not as bad JSON.
      if (i < text.size() && text[i] == ']') {
        ++i;
      } else {
        while (true) {
          skip_space();
          std::size_t start = i;
          if (i < text.size() && text[i] == '+') {
            error = "JSON parsing error";
            return false;
          }
          float f = 0;
          auto [end, ec] = std::from_chars(text.data() + i, text.data() + text.size(), f);
          // A number must begin exactly here, so [1,] fails at the bracket after the comma, and a
          // value outside float range such as 1e50 fails through ec.
          if (ec != std::errc() || end == text.data() + start) {
            error = "JSON parsing error";
            return false;
          }
          i = static_cast<std::size_t>(end - text.data());
          out.push_back(f);
          skip_space();
          if (i < text.size() && text[i] == ',') {
            ++i;
            continue;
          }
          if (i < text.size() && text[i] == ']') {
            ++i;
            break;
          }
          error = "JSON parsing error";
          return false;
        }
      }
      skip_space();
      // Only whitespace may follow the closing bracket, so [1,2]3 is an error.
      if (i != text.size()) {
        error = "JSON parsing error";
        return false;
      }
      if (out.empty()) {
        error = "zero-length vectors are not supported.";
        return false;
      }
      break;
    }
    default: {
      // Indexed by SQLite's type codes, which run from 1 for INTEGER to 5 for NULL; the empty
      // first entry pads index 0.
      static constexpr const char* kNames[] = {"", "INTEGER", "FLOAT", "TEXT", "BLOB", "NULL"};
      error = std::string("Input must have type BLOB (compact format) or TEXT (JSON), found ") +
              kNames[sqlite3_value_type(value)];
      return false;
    }
  }
  // Both formats need this check: a blob can hold the bit pattern of a NaN or infinity, and
  // std::from_chars reads the words nan and inf as numbers. A NaN distance could not be ordered
  // against others.
  for (float f : out) {
    if (!std::isfinite(f)) {
      error = "vectors must hold finite numbers only";
      return false;
    }
  }
  return true;
}

// Shared body of x_create and x_connect. Both parse the declaration and attach to the shared
// registry entry; with create set it also makes the shadow tables. On an early return the
// unique_ptr frees the table, and on success ownership passes to SQLite until x_disconnect deletes
// it.
int init_table(sqlite3* db, int argc, const char* const* argv, sqlite3_vtab** out, char** err,
               bool create) {
  // SQLite passes the module, database and table names first, then one argument per
  // comma-separated item, so one column definition makes four and two columns make five.
  if (argc != 4) {
    *err = sqlite3_mprintf(
        "vec0: expected exactly one column definition such as "
        "'embedding float[384]'");
    return SQLITE_ERROR;
  }
  auto column = parse_column_definition(argv[3]);
  if (!column) {
    *err = sqlite3_mprintf("vec0: unsupported column definition '%s'", argv[3]);
    return SQLITE_ERROR;
  }
  auto table = std::make_unique<Vec0Table>();
  // Zeroes just the C base struct, leaving the C++ members as constructed. SQLite and x_disconnect
  // both read zErrMsg, which must start out null.
  std::memset(static_cast<sqlite3_vtab*>(table.get()), 0, sizeof(sqlite3_vtab));
  table->db = db;
  table->schema = argv[1];
  table->name = argv[2];
  table->column = column->first;
  table->dims = column->second;

  // The column order here must match enum Column, whose values come back as column numbers in
  // x_best_index, x_column and x_update. The table name x is ignored by SQLite.
  std::string declaration =
      "CREATE TABLE x(rowid, " + quote_identifier(table->column) + ", distance hidden, k hidden)";
  if (int rc = sqlite3_declare_vtab(db, declaration.c_str()); rc != SQLITE_OK) {
    *err = sqlite3_mprintf("vec0: %s", sqlite3_errmsg(db));
    return rc;
  }
  // Connecting to an existing table skips this, as its shadow tables are already in the file.
  if (create) {
    const std::string q_schema = quote_identifier(table->schema);
    std::string sql =
        "CREATE TABLE " + table->shadow("_info") +
        " (key text primary key, value any);"
        "INSERT INTO " +
        table->shadow("_info") +
        " (key, value) VALUES ('CREATE_VERSION', 'v0.1.9'), ('CREATE_VERSION_MAJOR', 0), "
        "('CREATE_VERSION_MINOR', 1), ('CREATE_VERSION_PATCH', 9);"
        "CREATE TABLE " +
        table->shadow("_chunks") +
        "(chunk_id INTEGER PRIMARY KEY AUTOINCREMENT,size INTEGER NOT NULL,"
        "validity BLOB NOT NULL,rowids BLOB NOT NULL);"
        "CREATE TABLE " +
        table->shadow("_rowids") +
        "(rowid INTEGER PRIMARY KEY AUTOINCREMENT,id,chunk_id INTEGER,chunk_offset INTEGER);"
        "CREATE TABLE " +
        table->shadow("_vector_chunks00") + "(rowid PRIMARY KEY,vectors BLOB NOT NULL);";
    char* message = nullptr;
    if (int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message); rc != SQLITE_OK) {
      *err = sqlite3_mprintf("vec0: could not create the shadow tables: %s",
                             message ? message : sqlite3_errstr(rc));
      sqlite3_free(message);
      return rc;
    }
  }
  // The shape is passed along with the key so that the entry knows the file, table, column and
  // dimensions. The reference taken here is given back in x_disconnect, or swapped for another in
  // x_rename.
  table->shared = Registry::instance().entry(
      registry_key(db, table->schema, table->name),
      TableShape{database_file(db, table->schema), table->name, table->column, table->dims});
  if (create)
    bump_epoch(table.get());
  else
    refresh_if_kept(table->shared);
  *out = table.release();
  return SQLITE_OK;
}

// Kept as a function distinct from x_connect although both forward to init_table: SQLite takes a
// module whose two pointers are equal as eponymous, usable without CREATE VIRTUAL TABLE.
int x_create(sqlite3* db, void*, int argc, const char* const* argv, sqlite3_vtab** out,
             char** err) {
  return init_table(db, argc, argv, out, err, true);
}

int x_connect(sqlite3* db, void*, int argc, const char* const* argv, sqlite3_vtab** out,
              char** err) {
  return init_table(db, argc, argv, out, err, false);
}

// Statements are finalized before the table goes, since an unfinalized one would keep
// sqlite3_close from closing the connection. The error text was allocated by SQLite's allocator,
// so it is freed with sqlite3_free.
int x_disconnect(sqlite3_vtab* vtab) {
  auto* t = static_cast<Vec0Table*>(vtab);
  t->finalize_statements();
  if (t->shared) Registry::release(t->shared);
  sqlite3_free(t->zErrMsg);
  delete t;
  return SQLITE_OK;
}

// Drops the shadow tables and then frees the object through x_disconnect. If the drop fails the
// object must survive, because SQLite keeps using a table whose xDestroy returned an error.
int x_destroy(sqlite3_vtab* vtab) {
  auto* t = static_cast<Vec0Table*>(vtab);
  // A statement still mid-read on a shadow table would make its DROP fail as locked.
  t->finalize_statements();
  std::string sql;
  for (const char* suffix : {"_info", "_chunks", "_rowids", "_vector_chunks00"})
    sql += "DROP TABLE IF EXISTS " + t->shadow(suffix) + ";";
  int rc = sqlite3_exec(t->db, sql.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return t->fail();
  bump_epoch(t);
  return x_disconnect(vtab);
}

// Renames the shadow tables along with the virtual table, so going from v to w turns v_chunks into
// w_chunks. The shared entry is keyed by name, so the table must also move to a new entry.
int x_rename(sqlite3_vtab* vtab, const char* new_name) {
  auto* t = static_cast<Vec0Table*>(vtab);
  t->finalize_statements();
  std::string sql;
  for (const char* suffix : {"_info", "_chunks", "_rowids", "_vector_chunks00"}) {
    sql += "ALTER TABLE " + t->shadow(suffix) + " RENAME TO " +
           quote_identifier(std::string(new_name) + suffix) + ";";
  }
  int rc = sqlite3_exec(t->db, sql.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return t->fail();
  bump_epoch(t);
  // Changed after the SQL has run, because shadow() builds the old names from it, and before the
  // new registry key is computed. The epoch is bumped once on the old entry and once on the new.
  t->name = new_name;
  Registry::release(t->shared);
  t->shared = Registry::instance().entry(
      registry_key(t->db, t->schema, t->name),
      TableShape{database_file(t->db, t->schema), t->name, t->column, t->dims});
  bump_epoch(t);
  return SQLITE_OK;
}

// SQLite passes the part after the table name and underscore, so v_chunks is asked about as
// chunks; that is why these suffixes lack the underscore used elsewhere. A yes lets SQLite's
// defensive mode protect the table from direct writes.
int x_shadow_name(const char* suffix) {
  for (const char* s : {"info", "chunks", "rowids", "vector_chunks00"})
    if (sqlite3_stricmp(suffix, s) == 0) return 1;
  return 0;
}

// Chooses among the three plans. A MATCH wins over a rowid equality, which SQLite then tests
// itself on the rows the search returns, so fewer than k may remain. A k constraint without MATCH
// is also left to SQLite and matches nothing, as x_column reports k as NULL outside a knn search.
int x_best_index(sqlite3_vtab* vtab, sqlite3_index_info* info) {
  auto* t = static_cast<Vec0Table*>(vtab);
  int match = -1;
  int k = -1;
  int rowid = -1;
  // Seen and usable are tracked apart: a constraint can be present yet unusable in the join order
  // being tried, which calls for another order, whereas an absent k is an error in the query.
  bool match_seen = false;
  bool k_seen = false;
  for (int i = 0; i < info->nConstraint; ++i) {
    const auto& c = info->aConstraint[i];
    if (c.iColumn == kColVector && c.op == SQLITE_INDEX_CONSTRAINT_MATCH) {
      match_seen = true;
      if (c.usable) match = i;
    } else if (c.iColumn == kColK && c.op == SQLITE_INDEX_CONSTRAINT_EQ) {
      k_seen = true;
      // The declared rowid column is number 0 and SQLite's built-in rowid is -1; a query can reach
      // the row identity through either.
      if (c.usable) k = i;
    } else if ((c.iColumn == kColRowid || c.iColumn == -1) && c.op == SQLITE_INDEX_CONSTRAINT_EQ &&
               c.usable) {
      rowid = i;
    }
  }
  if (match_seen) {
    if (!k_seen) {
      t->set_error("A 'k = ?' constraint is required on vec0 knn queries.");
      return SQLITE_ERROR;
    }
    // SQLITE_CONSTRAINT rejects this combination of usable terms without failing the query, so the
    // planner goes on to other join orders.
    if (match < 0 || k < 0) return SQLITE_CONSTRAINT;
    info->idxNum = kPlanKnn;
    // argvIndex 1 and 2 put the vector in argv[0] and k in argv[1] of x_filter. omit stops SQLite
    // from evaluating the terms again, which matters for MATCH because the module supplies no
    // function for it.
    info->aConstraintUsage[match].argvIndex = 1;
    info->aConstraintUsage[match].omit = 1;
    info->aConstraintUsage[k].argvIndex = 2;
    info->aConstraintUsage[k].omit = 1;
    info->estimatedCost = 10.0;
    info->estimatedRows = 10;
    // Claiming the order relies on knn_search filling the cursor nearest first. Descending order
    // or a second sort term is left to SQLite's sorter.
    if (info->nOrderBy == 1 && info->aOrderBy[0].iColumn == kColDistance && !info->aOrderBy[0].desc)
      info->orderByConsumed = 1;
    return SQLITE_OK;
  }
  if (rowid >= 0) {
    info->idxNum = kPlanPoint;
    info->aConstraintUsage[rowid].argvIndex = 1;
    info->aConstraintUsage[rowid].omit = 1;
    info->estimatedCost = 1.0;
    info->estimatedRows = 1;
    info->idxFlags = SQLITE_INDEX_SCAN_UNIQUE;
    return SQLITE_OK;
  }
  info->idxNum = kPlanFullScan;
  info->estimatedCost = 1e6;
  info->estimatedRows = 1000000;
  // Claiming this order requires the kStmtAllRowids query to return ascending rowids.
  if (info->nOrderBy == 1 &&
      (info->aOrderBy[0].iColumn == kColRowid || info->aOrderBy[0].iColumn == -1) &&
      !info->aOrderBy[0].desc)
    info->orderByConsumed = 1;
  return SQLITE_OK;
}

// The base struct is zeroed for SQLite, which sets pVtab in it after this returns; the other
// callbacks get from the cursor to its table through that pointer.
int x_open(sqlite3_vtab*, sqlite3_vtab_cursor** out) {
  auto* c = new Vec0Cursor();
  std::memset(static_cast<sqlite3_vtab_cursor*>(c), 0, sizeof(sqlite3_vtab_cursor));
  *out = c;
  return SQLITE_OK;
}

int x_close(sqlite3_vtab_cursor* cursor) {
  delete static_cast<Vec0Cursor*>(cursor);
  return SQLITE_OK;
}

// Gathers the complete result as rowids, plus distances for a knn search, before the first row is
// returned. Vectors are not loaded into the cursor; x_column reads one when it is asked for.
int x_filter(sqlite3_vtab_cursor* cursor_base, int plan, const char*, int argc,
             sqlite3_value** argv) {
  auto* cursor = static_cast<Vec0Cursor*>(cursor_base);
  auto* t = static_cast<Vec0Table*>(cursor->pVtab);
  // SQLite may call xFilter again on the same cursor, for instance for each outer row of a join,
  // so results of the previous run are cleared.
  cursor->rowids.clear();
  cursor->distances.clear();
  cursor->pos = 0;
  cursor->knn = plan == kPlanKnn;
  if (plan == kPlanKnn && argc == 2) {
    std::vector<float> query;
    std::string error;
    if (!parse_vector(argv[0], query, error)) {
      t->set_error("Query vector on the \"" + t->column + "\" column is invalid: " + error);
      return SQLITE_ERROR;
    }
    if (static_cast<int>(query.size()) != t->dims) {
      t->set_error("Dimension mismatch for query vector for the \"" + t->column +
                   "\" column. Expected " + std::to_string(t->dims) + " dimensions but received " +
                   std::to_string(query.size()) + ".");
      return SQLITE_ERROR;
    }
    // Text that looks like an integer, such as '5', passes after conversion, while 2.5 is refused.
    if (sqlite3_value_numeric_type(argv[1]) != SQLITE_INTEGER) {
      t->set_error("k value in knn queries must be an integer.");
      return SQLITE_ERROR;
    }
    cursor->k = sqlite3_value_int64(argv[1]);
    if (cursor->k < 0) {
      t->set_error("k value in knn queries must be greater than or equal to 0.");
      return SQLITE_ERROR;
    }
    // The cursor is already empty, so k = 0 ends as a valid query without rows, after the vector
    // has still been validated.
    if (cursor->k == 0) return SQLITE_OK;
    return knn_search(t, query, cursor->k, cursor);
  }
  if (plan == kPlanPoint && argc == 1) {
    // A value that is not an integer ends the lookup with no row instead of an error.
    if (sqlite3_value_numeric_type(argv[0]) != SQLITE_INTEGER) return SQLITE_OK;
    std::int64_t rowid = sqlite3_value_int64(argv[0]);
    std::optional<std::pair<std::int64_t, int>> where;
    if (int rc = t->locate(rowid, where); rc != SQLITE_OK) return rc;
    if (where) cursor->rowids.push_back(rowid);
    return SQLITE_OK;
  }
  // Reads the rowids to the end and resets the statement, so no read of the shadow table stays
  // open while the caller steps through the rows.
  sqlite3_stmt* s = t->stmt(kStmtAllRowids);
  if (s == nullptr) return SQLITE_ERROR;
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) cursor->rowids.push_back(sqlite3_column_int64(s, 0));
  sqlite3_reset(s);
  return rc == SQLITE_DONE ? SQLITE_OK : t->fail();
}

int x_next(sqlite3_vtab_cursor* cursor) {
  ++static_cast<Vec0Cursor*>(cursor)->pos;
  return SQLITE_OK;
}

int x_eof(sqlite3_vtab_cursor* cursor_base) {
  auto* cursor = static_cast<Vec0Cursor*>(cursor_base);
  // Covers the empty result too: with no rowids the cursor is at its end straight after x_filter.
  return cursor->pos >= cursor->rowids.size() ? 1 : 0;
}

// Must be called only while x_eof is false, as pos is used as an index without a check. distances
// runs parallel to rowids in a knn search and stays empty in the other plans, which is why
// distance is NULL there.
int x_column(sqlite3_vtab_cursor* cursor_base, sqlite3_context* ctx, int column) {
  auto* cursor = static_cast<Vec0Cursor*>(cursor_base);
  auto* t = static_cast<Vec0Table*>(cursor->pVtab);
  const std::int64_t rowid = cursor->rowids[cursor->pos];
  switch (column) {
    case kColRowid:
      sqlite3_result_int64(ctx, rowid);
      return SQLITE_OK;
    case kColVector: {
      std::vector<float> v;
      if (int rc = t->read_vector(rowid, v); rc != SQLITE_OK) {
        sqlite3_result_error(ctx, t->zErrMsg ? t->zErrMsg : "vec0: read failed", -1);
        return rc;
      }
      // SQLITE_TRANSIENT makes SQLite copy the bytes, since v is destroyed on return. The result
      // is a float32 blob even if the row was inserted as JSON text.
      sqlite3_result_blob(ctx, v.data(), static_cast<int>(v.size() * 4), SQLITE_TRANSIENT);
      return SQLITE_OK;
    }
    case kColDistance:
      if (cursor->knn)
        sqlite3_result_double(ctx, cursor->distances[cursor->pos]);
      else
        sqlite3_result_null(ctx);
      return SQLITE_OK;
    case kColK:
      if (cursor->knn)
        sqlite3_result_int64(ctx, cursor->k);
      else
        sqlite3_result_null(ctx);
      return SQLITE_OK;
    default:
      sqlite3_result_null(ctx);
      return SQLITE_OK;
  }
}

int x_rowid(sqlite3_vtab_cursor* cursor_base, sqlite3_int64* out) {
  auto* cursor = static_cast<Vec0Cursor*>(cursor_base);
  *out = cursor->rowids[cursor->pos];
  return SQLITE_OK;
}

// Adds one row in steps: validate the vector and rowid, find or create a slot, claim the rowid in
// _rowids, then write the chunk. Validation comes first so that a rejected value changes no table,
// and the rowid is claimed before the bitmap is touched so that a duplicate leaves the slot free.
int insert_row(Vec0Table* t, sqlite3_value* rowid_value, sqlite3_value* vector_value,
               sqlite3_int64* out_rowid) {
  std::vector<float> v;
  std::string error;
  if (!parse_vector(vector_value, v, error)) {
    t->set_error("Inserted vector for the \"" + t->column + "\" column is invalid: " + error);
    return SQLITE_ERROR;
  }
  if (static_cast<int>(v.size()) != t->dims) {
    t->set_error("Dimension mismatch for inserted vector for the \"" + t->column +
                 "\" column. Expected " + std::to_string(t->dims) + " dimensions but received " +
                 std::to_string(v.size()) + ".");
    return SQLITE_ERROR;
  }
  std::optional<std::int64_t> rowid;
  if (rowid_value != nullptr && sqlite3_value_type(rowid_value) != SQLITE_NULL) {
    if (sqlite3_value_numeric_type(rowid_value) != SQLITE_INTEGER) {
      t->set_error("Only integers are allowed for primary key values on " + t->name);
      return SQLITE_ERROR;
    }
    rowid = sqlite3_value_int64(rowid_value);
  }
  auto taken = [&] {
    t->set_error("UNIQUE constraint failed on " + t->name + " primary key");
    return SQLITE_CONSTRAINT;
  };

  // The first free slot of the latest chunk, or a new chunk.
  std::int64_t chunk_id = 0;
  // Stays -1 when the latest chunk is full or the table has no chunk, which leads to a new one.
  // Slots freed in older chunks are not looked at while a later chunk exists.
  int offset = -1;
  std::uint8_t validity_byte = 0;
  {
    sqlite3_stmt* s = t->stmt(kStmtLatestChunk);
    if (s == nullptr) return SQLITE_ERROR;
    int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) {
      chunk_id = sqlite3_column_int64(s, 0);
      const int size = sqlite3_column_int(s, 1);
      const auto* validity = static_cast<const std::uint8_t*>(sqlite3_column_blob(s, 2));
      const int bytes = sqlite3_column_bytes(s, 2);
      for (int i = 0; i < size && i / 8 < bytes; ++i) {
        // Slot i is bit i % 8 of byte i / 8, lowest bit first: slot 10 is bit 2 of byte 1, mask 4.
        if ((validity[i / 8] & (1u << (i % 8))) == 0) {
          offset = i;
          // Copied out now because the blob pointer is no longer valid once the statement is
          // reset.
          validity_byte = validity[i / 8];
          break;
        }
      }
      // Finding a row and finding none are both fine here, so the two are folded into one success
      // code before the error check.
      rc = SQLITE_DONE;
    }
    sqlite3_reset(s);
    if (rc != SQLITE_DONE) return t->fail();
  }
  if (offset < 0) {
    // A taken rowid must fail before a chunk is added for it. With room in
    // the latest chunk the rowid insert below finds out on its own.
    if (rowid) {
      std::optional<std::pair<std::int64_t, int>> existing;
      if (int rc = t->locate(*rowid, existing); rc != SQLITE_OK) return rc;
      if (existing) return taken();
    }
    sqlite3_stmt* s = t->stmt(kStmtNewChunk);
    if (s == nullptr) return SQLITE_ERROR;
    // The second and third values are byte sizes: 1024 slots need 128 bytes of validity bits and
    // 8192 bytes of 8-byte rowids. The vector blob is sized below for a full chunk as well,
    // 1,572,864 bytes at 384 dimensions, because later writes go to offsets inside it.
    sqlite3_bind_int(s, 1, kChunkSize);
    sqlite3_bind_int(s, 2, kChunkSize / 8);
    sqlite3_bind_int(s, 3, kChunkSize * 8);
    if (sqlite3_step(s) != SQLITE_DONE) return t->fail();
    // Must be read before the vector chunk is inserted, since that insert would change the
    // connection's last rowid.
    chunk_id = sqlite3_last_insert_rowid(t->db);
    sqlite3_reset(s);
    s = t->stmt(kStmtNewVectorChunk);
    if (s == nullptr) return SQLITE_ERROR;
    sqlite3_bind_int64(s, 1, chunk_id);
    sqlite3_bind_int64(s, 2, static_cast<sqlite3_int64>(kChunkSize) * t->dims * 4);
    if (sqlite3_step(s) != SQLITE_DONE) return t->fail();
    sqlite3_reset(s);
    offset = 0;
    validity_byte = 0;
  }
  // Recorded before the row is written, so a change to the chunk cannot be missed at commit.
  t->commit.touched.insert(chunk_id);

  {
    sqlite3_stmt* s = t->stmt(kStmtInsertRowid);
    if (s == nullptr) return SQLITE_ERROR;
    if (rowid) sqlite3_bind_int64(s, 1, *rowid);
    sqlite3_bind_int64(s, 2, chunk_id);
    sqlite3_bind_int(s, 3, offset);
    if (int step = sqlite3_step(s); step != SQLITE_DONE) {
      // The extended code separates a rowid already in use from other failures, and only that case
      // gets the UNIQUE message.
      const bool duplicate = sqlite3_extended_errcode(t->db) == SQLITE_CONSTRAINT_PRIMARYKEY;
      int rc = duplicate ? taken() : t->fail();
      sqlite3_reset(s);
      return rc;
    }
    // A rowid SQLite assigned has to be learned here, because it also goes into the chunk's rowids
    // array and back to the caller.
    if (!rowid) rowid = sqlite3_last_insert_rowid(t->db);
    sqlite3_reset(s);
  }

  // Sets this slot's bit and keeps its seven neighbours. With slots 8 and 9 in use, adding slot 10
  // turns byte 1 from 3 into 7.
  validity_byte = static_cast<std::uint8_t>(validity_byte | (1u << (offset % 8)));
  std::int64_t rowid_le = *rowid;
  if (int rc = t->blob_io("_chunks", "validity", chunk_id, &validity_byte, 1, offset / 8, true);
      rc != SQLITE_OK)
    return rc;
  // Slot positions are plain multiples: slot 10 has its rowid at byte 80 and, at 384 dimensions,
  // its vector at byte 10 * 384 * 4 = 15360.
  if (int rc = t->blob_io("_chunks", "rowids", chunk_id, &rowid_le, 8, offset * 8, true);
      rc != SQLITE_OK)
    return rc;
  if (int rc = t->blob_io("_vector_chunks00", "vectors", chunk_id, v.data(), t->dims * 4,
                          offset * t->dims * 4, true);
      rc != SQLITE_OK)
    return rc;
  *out_rowid = *rowid;
  return SQLITE_OK;
}

// Frees the row's slot, or removes the whole chunk when this was its last row. An unknown rowid
// counts as success, as a DELETE that matches nothing does.
int delete_row(Vec0Table* t, std::int64_t rowid) {
  std::optional<std::pair<std::int64_t, int>> where;
  if (int rc = t->locate(rowid, where); rc != SQLITE_OK) return rc;
  if (!where) return SQLITE_OK;
  const auto [chunk_id, offset] = *where;
  t->commit.touched.insert(chunk_id);

  // The full bitmap is read, not just one byte, because the code below must know whether the chunk
  // has other rows left.
  std::vector<std::uint8_t> validity;
  {
    sqlite3_stmt* s = t->stmt(kStmtChunkValidity);
    if (s == nullptr) return SQLITE_ERROR;
    sqlite3_bind_int64(s, 1, chunk_id);
    int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) {
      const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(s, 1));
      validity.assign(p, p + sqlite3_column_bytes(s, 1));
      rc = SQLITE_DONE;
    }
    sqlite3_reset(s);
    if (rc != SQLITE_DONE) return t->fail();
  }
  // Also catches a missing chunk row, which leaves validity empty. The check has to precede the
  // indexing on the next step.
  if (static_cast<std::size_t>(offset / 8) >= validity.size()) {
    t->set_error("vec0: rowid " + std::to_string(rowid) + " points outside its chunk");
    return SQLITE_CORRUPT;
  }
  // Clears one bit and keeps the rest: freeing slot 10 turns byte 1 from 7 back into 3.
  validity[offset / 8] = static_cast<std::uint8_t>(validity[offset / 8] & ~(1u << (offset % 8)));
  {
    sqlite3_stmt* s = t->stmt(kStmtDeleteRowid);
    if (s == nullptr) return SQLITE_ERROR;
    sqlite3_bind_int64(s, 1, rowid);
    if (sqlite3_step(s) != SQLITE_DONE) return t->fail();
    sqlite3_reset(s);
  }
  bool empty = true;
  for (auto b : validity) empty = empty && b == 0;
  if (empty) {
    // A chunk whose last row goes is removed with its vectors.
    for (StatementId id : {kStmtDeleteChunk, kStmtDeleteVectorChunk}) {
      sqlite3_stmt* s = t->stmt(id);
      if (s == nullptr) return SQLITE_ERROR;
      sqlite3_bind_int64(s, 1, chunk_id);
      if (sqlite3_step(s) != SQLITE_DONE) return t->fail();
      sqlite3_reset(s);
    }
    // With the chunk gone there is no slot left to clear, so the writes below are skipped.
    return SQLITE_OK;
  }
  std::int64_t zero = 0;
  // The freed slot's rowid and vector are overwritten with zeros, so no old data stays behind the
  // cleared bit.
  std::vector<float> zeros(static_cast<std::size_t>(t->dims), 0.0f);
  if (int rc =
          t->blob_io("_chunks", "validity", chunk_id, &validity[offset / 8], 1, offset / 8, true);
      rc != SQLITE_OK)
    return rc;
  if (int rc = t->blob_io("_chunks", "rowids", chunk_id, &zero, 8, offset * 8, true);
      rc != SQLITE_OK)
    return rc;
  return t->blob_io("_vector_chunks00", "vectors", chunk_id, zeros.data(), t->dims * 4,
                    offset * t->dims * 4, true);
}

// Overwrites the vector in its present slot. The bitmap and rowids do not change, so comparing
// those would not reveal the write; the entry in touched is what marks the chunk as changed.
int update_row(Vec0Table* t, std::int64_t rowid, sqlite3_value* vector_value) {
  std::vector<float> v;
  std::string error;
  if (!parse_vector(vector_value, v, error)) {
    t->set_error("Updated vector for the \"" + t->column + "\" column is invalid: " + error);
    return SQLITE_ERROR;
  }
  if (static_cast<int>(v.size()) != t->dims) {
    t->set_error("Dimension mismatch for updated vector for the \"" + t->column +
                 "\" column. Expected " + std::to_string(t->dims) + " dimensions but received " +
                 std::to_string(v.size()) + ".");
    return SQLITE_ERROR;
  }
  std::optional<std::pair<std::int64_t, int>> where;
  if (int rc = t->locate(rowid, where); rc != SQLITE_OK) return rc;
  if (!where) return SQLITE_OK;
  t->commit.touched.insert(where->first);
  return t->blob_io("_vector_chunks00", "vectors", where->first, v.data(), t->dims * 4,
                    where->second * t->dims * 4, true);
}

// The one entry point for writes. A single argument means delete, a NULL argv[0] means insert, and
// anything else is an update of the row argv[0] names.
int x_update(sqlite3_vtab* vtab, int argc, sqlite3_value** argv, sqlite3_int64* out_rowid) {
  auto* t = static_cast<Vec0Table*>(vtab);
  // Runs on the first write after dirty was cleared. dirty is set before the write is attempted,
  // so a statement that then fails still counts as a write for x_sync and x_commit.
  if (!t->dirty) begin_writes(t);
  t->dirty = true;
  if (argc == 1) return delete_row(t, sqlite3_value_int64(argv[0]));
  // argv[2 + column]: the declared `rowid` column is the one INSERT names.
  sqlite3_value* declared_rowid = argv[2 + kColRowid];
  sqlite3_value* vector = argv[2 + kColVector];
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
    // An INSERT that leaves the declared column NULL falls back to argv[1], SQLite's own rowid; if
    // that is NULL too, insert_row has one assigned.
    sqlite3_value* rowid =
        sqlite3_value_type(declared_rowid) != SQLITE_NULL ? declared_rowid : argv[1];
    return insert_row(t, rowid, vector, out_rowid);
  }
  const std::int64_t old_rowid = sqlite3_value_int64(argv[0]);
  const bool rowid_changed = sqlite3_value_int64(argv[1]) != old_rowid ||
                             (!sqlite3_value_nochange(declared_rowid) &&
                              sqlite3_value_type(declared_rowid) != SQLITE_NULL &&
                              sqlite3_value_int64(declared_rowid) != old_rowid);
  if (rowid_changed) {
    t->set_error("vec0: changing the rowid of a row is not supported");
    return SQLITE_ERROR;
  }
  if (sqlite3_value_nochange(vector)) return SQLITE_OK;
  return update_row(t, old_rowid, vector);
}

// Does nothing itself, as x_update starts the write state, but it must exist: SQLite calls xSync,
// xCommit and xRollback just for tables whose xBegin it has called.
int x_begin(sqlite3_vtab*) { return SQLITE_OK; }

// The chunks a commit touched, read as its sync leaves them, when the
// shared copy is to take them: at most this many; a larger write is
// brought to the copy by a refresh in the background.
constexpr std::size_t kMaxChunksReadAtCommit = 64;

// First phase of the commit, run while the writer's transaction is still open, so the touched
// chunks can be read with its changes in them.
int x_sync(sqlite3_vtab* vtab) {
  auto* t = static_cast<Vec0Table*>(vtab);
  if (!t->dirty) return SQLITE_OK;
  bool copied = false;
  {
    std::lock_guard lock(t->shared->mu);
    ++t->shared->generation;
    // committing goes up once per transaction even if xSync is called again, since syncing
    // remembers that it was counted.
    if (!t->commit.syncing) ++t->shared->committing;
    t->commit.syncing = true;
    copied = t->shared->snapshot != nullptr;
  }
  // Done after the lock is released, so that reading chunks does not hold up other users of the
  // shared entry. Without a snapshot there is nothing to update and the read is skipped.
  if (copied && t->commit.touched.size() <= kMaxChunksReadAtCommit) read_commit(t);
  return SQLITE_OK;
}

// The changes are applied before end_writes closes the write state, because apply_commit works
// from what that state holds.
int x_commit(sqlite3_vtab* vtab) {
  auto* t = static_cast<Vec0Table*>(vtab);
  if (t->dirty) apply_commit(t);
  end_writes(t);
  return SQLITE_OK;
}

// Ends the write state without apply_commit, so chunks read by an earlier x_sync are not applied.
int x_rollback(sqlite3_vtab* vtab) {
  end_writes(static_cast<Vec0Table*>(vtab));
  return SQLITE_OK;
}

// Serves as xSavepoint, xRelease and xRollbackTo. The rows live in ordinary tables, which SQLite
// rolls back itself; chunks touched by undone writes stay listed in touched.
int x_savepoint(sqlite3_vtab*, int) { return SQLITE_OK; }

sqlite3_module make_module() {
  sqlite3_module m{};
  // Version 3 is the lowest at which SQLite looks at xShadowName; the savepoint callbacks need
  // version 2.
  m.iVersion = 3;
  m.xCreate = x_create;
  m.xConnect = x_connect;
  m.xBestIndex = x_best_index;
  m.xDisconnect = x_disconnect;
  m.xDestroy = x_destroy;
  m.xOpen = x_open;
  m.xClose = x_close;
  m.xFilter = x_filter;
  m.xNext = x_next;
  m.xEof = x_eof;
  m.xColumn = x_column;
  m.xRowid = x_rowid;
  m.xUpdate = x_update;
  m.xBegin = x_begin;
  m.xSync = x_sync;
  m.xCommit = x_commit;
  m.xRollback = x_rollback;
  m.xRename = x_rename;
  m.xSavepoint = x_savepoint;
  m.xRelease = x_savepoint;
  m.xRollbackTo = x_savepoint;
  m.xShadowName = x_shadow_name;
  return m;
}

// Has static lifetime because SQLite keeps the pointer given to sqlite3_create_module_v2 rather
// than a copy of the struct.
const sqlite3_module kModule = make_module();

// SQLite runs this for each connection it opens, and an error returned here makes the open itself
// fail.
int vec0_auto_entry(sqlite3* db, char**, const sqlite3_api_routines*) { return register_vec0(db); }

}  // namespace
}  // namespace vec0_detail

int register_vec0(sqlite3* db) {
  return sqlite3_create_module_v2(db, "vec0", &vec0_detail::kModule, nullptr, nullptr);
}

bool register_vec0_auto_extension() {
  // sqlite3_auto_extension starts the library: its options go first.
  configure_library();
  // The static initializer runs once, even with several threads calling, and later calls report
  // the same result. The cast is what sqlite3_auto_extension's signature demands; SQLite calls the
  // function with its three real arguments.
  static const int rc =
      sqlite3_auto_extension(reinterpret_cast<void (*)()>(&vec0_detail::vec0_auto_entry));
  return rc == SQLITE_OK;
}

}  // namespace tarsk::base::sqlite
