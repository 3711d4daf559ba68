#include "base/sqlite/vec0.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/sqlite/identifier.hpp"
#include "base/sqlite/library.hpp"
#include "base/sqlite/vec0_background.hpp"
#include "base/sqlite/vector_distance.hpp"

namespace tarsk::base::sqlite {
namespace {

constexpr int kChunkSize = 1024;
constexpr int kMaxDims = 8192;
constexpr std::size_t kScanBlock = 256;

// Columns as declared to SQLite.
enum Column { kColRowid = 0, kColVector = 1, kColDistance = 2, kColK = 3 };
enum Plan { kPlanFullScan = 0, kPlanPoint = 1, kPlanKnn = 2 };

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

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
  if (type.size() < 8 || !iequals(type.substr(0, 6), "float[") || type.back() != ']')
    return std::nullopt;
  std::string_view digits = type.substr(6, type.size() - 7);
  int dims = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), dims);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (dims <= 0 || dims > kMaxDims) return std::nullopt;
  if (name.empty() || name.front() == '"') return std::nullopt;
  return std::pair{std::string(name), dims};
}

// A JSON array of numbers, or a blob of little-endian float32 values.
bool parse_vector(sqlite3_value* value, std::vector<float>& out, std::string& error) {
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
      std::memcpy(out.data(), sqlite3_value_blob(value), static_cast<std::size_t>(bytes));
      break;
    }
    case SQLITE_TEXT: {
      const char* p = reinterpret_cast<const char*>(sqlite3_value_text(value));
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
      static constexpr const char* kNames[] = {"", "INTEGER", "FLOAT", "TEXT", "BLOB", "NULL"};
      error = std::string("Input must have type BLOB (compact format) or TEXT (JSON), found ") +
              kNames[sqlite3_value_type(value)];
      return false;
    }
  }
  for (float f : out) {
    if (!std::isfinite(f)) {
      error = "vectors must hold finite numbers only";
      return false;
    }
  }
  return true;
}

// ---- Shared in-memory copies ------------------------------------------------

// What a copy was built from, read in the reader's own transaction; a copy
// whose fingerprint differs from the table's is not used.
struct Fingerprint {
  std::int64_t max_rowid = 0;
  std::int64_t rowid_sequence = 0;
  std::int64_t max_chunk = 0;
  std::int64_t chunk_sequence = 0;
  // A hash of every chunk's id and validity bitmap: which slots are live.
  std::uint64_t validity_hash = 0;
  // How many slots are live (the bits set in those bitmaps): what a copy
  // reserves before it is built.
  std::size_t live_slots = 0;
  bool operator==(const Fingerprint&) const = default;
};

struct Snapshot {
  int dims = 0;
  Fingerprint fingerprint;
  std::vector<std::int64_t> rowids;
  std::vector<float> vectors;  // rowids.size() * dims, contiguous
};

struct SharedEntry {
  std::mutex mu;
  // Bumped by every commit of this process that wrote the table, and when the
  // table is created or dropped; a copy built across a bump is not kept.
  std::uint64_t generation = 0;
  std::shared_ptr<const Snapshot> snapshot;
  std::chrono::steady_clock::time_point last_used;
  // The table instances (one per connection) that use this entry: when the
  // last goes, a build of its copy under way is stopped.
  int tables = 0;
};

class Registry {
 public:
  static Registry& instance() {
    static Registry* registry = new Registry();  // never destroyed: used from exit paths
    return *registry;
  }

  // The entry of `key`, counted as used by one more table instance.
  std::shared_ptr<SharedEntry> entry(const std::string& key) {
    std::shared_ptr<SharedEntry> e;
    {
      std::lock_guard lock(mu_);
      auto& slot = entries_[key];
      if (!slot) slot = std::make_shared<SharedEntry>();
      e = slot;
    }
    {
      std::lock_guard lock(e->mu);
      ++e->tables;
    }
    Vec0Background::instance().start_sweep(std::chrono::minutes(1),
                                           [this] { drop_idle(std::chrono::minutes(5)); });
    return e;
  }

  // One table instance no longer uses `e`. After the last, no build of its
  // copy runs: closing a database's last connection leaves no connection of
  // ours open on its file.
  static void release(const std::shared_ptr<SharedEntry>& e) {
    bool last = false;
    {
      std::lock_guard lock(e->mu);
      last = --e->tables == 0;
    }
    if (last) Vec0Background::instance().cancel(e.get());
  }

  void drop_idle(std::chrono::steady_clock::duration idle) {
    std::vector<std::shared_ptr<SharedEntry>> entries;
    {
      std::lock_guard lock(mu_);
      for (auto& [key, e] : entries_) entries.push_back(e);
    }
    auto now = std::chrono::steady_clock::now();
    for (auto& e : entries) {
      std::shared_ptr<const Snapshot> dropped;
      std::lock_guard lock(e->mu);
      if (e->snapshot && now - e->last_used >= idle) dropped = std::move(e->snapshot);
    }
  }

  std::size_t count() {
    std::vector<std::shared_ptr<SharedEntry>> entries;
    {
      std::lock_guard lock(mu_);
      for (auto& [key, e] : entries_) entries.push_back(e);
    }
    std::size_t n = 0;
    for (auto& e : entries) {
      std::lock_guard lock(e->mu);
      if (e->snapshot) ++n;
    }
    return n;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<SharedEntry>> entries_;
};

// ---- The table --------------------------------------------------------------

struct Vec0Table;

// Statements prepared once per table instance and reused.
enum StatementId {
  kStmtFindRowid,
  kStmtLatestChunk,
  kStmtNewChunk,
  kStmtNewVectorChunk,
  kStmtInsertRowid,
  kStmtDeleteRowid,
  kStmtChunkValidity,
  kStmtDeleteChunk,
  kStmtDeleteVectorChunk,
  kStmtAllRowids,
  kStmtAllChunks,
  kStmtChunkRange,
  kStmtFingerprint,
  kStmtValidity,
  kStmtCount
};

struct Vec0Table : sqlite3_vtab {
  sqlite3* db = nullptr;
  std::string schema;
  std::string name;
  std::string column;
  int dims = 0;
  // Uncommitted writes of this connection: searches then scan the shadow
  // tables instead of the shared copy.
  bool dirty = false;
  std::shared_ptr<SharedEntry> shared;
  std::array<sqlite3_stmt*, kStmtCount> stmts{};

  std::string shadow(std::string_view suffix) const {
    return quote_identifier(schema) + "." + quote_identifier(name + std::string(suffix));
  }
  std::string shadow_name(std::string_view suffix) const { return name + std::string(suffix); }

  void set_error(const std::string& message) {
    sqlite3_free(zErrMsg);
    zErrMsg = sqlite3_mprintf("%s", message.c_str());
  }

  // A prepared statement, reset and unbound, ready to use.
  sqlite3_stmt* stmt(StatementId id) {
    if (stmts[id] != nullptr) {
      sqlite3_reset(stmts[id]);
      sqlite3_clear_bindings(stmts[id]);
      return stmts[id];
    }
    std::string sql;
    switch (id) {
      case kStmtFindRowid:
        sql = "SELECT chunk_id, chunk_offset FROM " + shadow("_rowids") + " WHERE rowid = ?1";
        break;
      case kStmtLatestChunk:
        sql = "SELECT chunk_id, size, validity FROM " + shadow("_chunks") +
              " ORDER BY chunk_id DESC LIMIT 1";
        break;
      case kStmtNewChunk:
        sql = "INSERT INTO " + shadow("_chunks") +
              "(size, validity, rowids) VALUES (?1, zeroblob(?2), zeroblob(?3))";
        break;
      case kStmtNewVectorChunk:
        // `rowid` is a declared column of this table, not the row's id:
        // both are set, since blob access goes by the row's id.
        sql = "INSERT INTO " + shadow("_vector_chunks00") +
              "(_rowid_, rowid, vectors) VALUES (?1, ?1, zeroblob(?2))";
        break;
      case kStmtInsertRowid:
        sql = "INSERT INTO " + shadow("_rowids") +
              "(rowid, id, chunk_id, chunk_offset) VALUES (?1, NULL, ?2, ?3)";
        break;
      case kStmtDeleteRowid:
        sql = "DELETE FROM " + shadow("_rowids") + " WHERE rowid = ?1";
        break;
      case kStmtChunkValidity:
        sql = "SELECT size, validity FROM " + shadow("_chunks") + " WHERE chunk_id = ?1";
        break;
      case kStmtDeleteChunk:
        sql = "DELETE FROM " + shadow("_chunks") + " WHERE chunk_id = ?1";
        break;
      case kStmtDeleteVectorChunk:
        sql = "DELETE FROM " + shadow("_vector_chunks00") + " WHERE rowid = ?1";
        break;
      case kStmtAllRowids:
        sql = "SELECT rowid FROM " + shadow("_rowids") + " ORDER BY rowid";
        break;
      case kStmtAllChunks:
        // In chunk order along the vector table's own key: ordered by the
        // chunk table's column instead, the plan copies every vector blob
        // into a temporary sort first (seconds for 100,000 vectors).
        sql =
            "SELECT c.chunk_id AS chunk_id, c.size AS size, c.validity AS validity, "
            "c.rowids AS rowids, v.vectors AS vectors FROM " +
            shadow("_chunks") + " c JOIN " + shadow("_vector_chunks00") +
            " v ON v.rowid = c.chunk_id ORDER BY v.rowid";
        break;
      case kStmtChunkRange:
        sql =
            "SELECT c.chunk_id AS chunk_id, c.size AS size, c.validity AS validity, "
            "c.rowids AS rowids, v.vectors AS vectors FROM " +
            shadow("_chunks") + " c JOIN " + shadow("_vector_chunks00") +
            " v ON v.rowid = c.chunk_id WHERE v.rowid BETWEEN ?1 AND ?2 ORDER BY v.rowid";
        break;
      case kStmtFingerprint:
        sql = "SELECT (SELECT max(rowid) FROM " + shadow("_rowids") + "), (SELECT seq FROM " +
              quote_identifier(schema) +
              ".sqlite_sequence WHERE name = ?1), (SELECT max(chunk_id) FROM " + shadow("_chunks") +
              "), (SELECT seq FROM " + quote_identifier(schema) +
              ".sqlite_sequence WHERE name = ?2)";
        break;
      case kStmtValidity:
        // Reads no further than the validity column: the rowid and vector
        // blobs after it stay on their overflow pages.
        sql = "SELECT chunk_id, validity, size FROM " + shadow("_chunks");
        break;
      case kStmtCount:
        break;
    }
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v3(db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) !=
        SQLITE_OK) {
      set_error(sqlite3_errmsg(db));
      return nullptr;
    }
    stmts[id] = s;
    return s;
  }

  void finalize_statements() {
    for (auto& s : stmts) {
      sqlite3_finalize(s);
      s = nullptr;
    }
  }

  // Fails with the connection's error text.
  int fail() {
    set_error(sqlite3_errmsg(db));
    int rc = sqlite3_errcode(db);
    return rc == SQLITE_OK ? SQLITE_ERROR : rc;
  }

  int blob_io(const char* table_suffix, const char* column, std::int64_t row, void* data, int n,
              int offset, bool write) {
    std::string table = shadow_name(table_suffix);
    sqlite3_blob* blob = nullptr;
    int rc =
        sqlite3_blob_open(db, schema.c_str(), table.c_str(), column, row, write ? 1 : 0, &blob);
    if (rc != SQLITE_OK) {
      set_error(sqlite3_errmsg(db));
      sqlite3_blob_close(blob);
      return rc;
    }
    rc = write ? sqlite3_blob_write(blob, data, n, offset)
               : sqlite3_blob_read(blob, data, n, offset);
    if (rc != SQLITE_OK) set_error(sqlite3_errmsg(db));
    int close_rc = sqlite3_blob_close(blob);
    return rc != SQLITE_OK ? rc : close_rc;
  }

  // Where a rowid's vector lives; nullopt when the rowid is absent.
  int locate(std::int64_t rowid, std::optional<std::pair<std::int64_t, int>>& out) {
    out.reset();
    sqlite3_stmt* s = stmt(kStmtFindRowid);
    if (s == nullptr) return SQLITE_ERROR;
    sqlite3_bind_int64(s, 1, rowid);
    int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) {
      out.emplace(sqlite3_column_int64(s, 0), sqlite3_column_int(s, 1));
      rc = SQLITE_DONE;
    }
    sqlite3_reset(s);
    return rc == SQLITE_DONE ? SQLITE_OK : fail();
  }

  int read_vector(std::int64_t rowid, std::vector<float>& out) {
    std::optional<std::pair<std::int64_t, int>> where;
    if (int rc = locate(rowid, where); rc != SQLITE_OK) return rc;
    if (!where) {
      set_error("vec0: no row with rowid " + std::to_string(rowid));
      return SQLITE_ERROR;
    }
    out.resize(static_cast<std::size_t>(dims));
    return blob_io("_vector_chunks00", "vectors", where->first, out.data(), dims * 4,
                   where->second * dims * 4, false);
  }
};

std::string registry_key(sqlite3* db, const std::string& schema, const std::string& name) {
  const char* file = sqlite3_db_filename(db, schema.c_str());
  if (file == nullptr || file[0] == '\0') {
    // In-memory and temporary databases are private to their connection.
    return "@" + std::to_string(reinterpret_cast<std::uintptr_t>(db)) + "/" + schema + "/" + name;
  }
  return std::string(file) + "\n" + name;
}

void bump_generation(Vec0Table* t) {
  std::shared_ptr<const Snapshot> dropped;
  std::lock_guard lock(t->shared->mu);
  ++t->shared->generation;
  dropped = std::move(t->shared->snapshot);
}

int init_table(sqlite3* db, int argc, const char* const* argv, sqlite3_vtab** out, char** err,
               bool create) {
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
  std::memset(static_cast<sqlite3_vtab*>(table.get()), 0, sizeof(sqlite3_vtab));
  table->db = db;
  table->schema = argv[1];
  table->name = argv[2];
  table->column = column->first;
  table->dims = column->second;

  std::string declaration =
      "CREATE TABLE x(rowid, " + quote_identifier(table->column) + ", distance hidden, k hidden)";
  if (int rc = sqlite3_declare_vtab(db, declaration.c_str()); rc != SQLITE_OK) {
    *err = sqlite3_mprintf("vec0: %s", sqlite3_errmsg(db));
    return rc;
  }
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
  table->shared = Registry::instance().entry(registry_key(db, table->schema, table->name));
  if (create) bump_generation(table.get());
  *out = table.release();
  return SQLITE_OK;
}

int x_create(sqlite3* db, void*, int argc, const char* const* argv, sqlite3_vtab** out,
             char** err) {
  return init_table(db, argc, argv, out, err, true);
}

int x_connect(sqlite3* db, void*, int argc, const char* const* argv, sqlite3_vtab** out,
              char** err) {
  return init_table(db, argc, argv, out, err, false);
}

int x_disconnect(sqlite3_vtab* vtab) {
  auto* t = static_cast<Vec0Table*>(vtab);
  t->finalize_statements();
  if (t->shared) Registry::release(t->shared);
  sqlite3_free(t->zErrMsg);
  delete t;
  return SQLITE_OK;
}

int x_destroy(sqlite3_vtab* vtab) {
  auto* t = static_cast<Vec0Table*>(vtab);
  t->finalize_statements();
  std::string sql;
  for (const char* suffix : {"_info", "_chunks", "_rowids", "_vector_chunks00"})
    sql += "DROP TABLE IF EXISTS " + t->shadow(suffix) + ";";
  int rc = sqlite3_exec(t->db, sql.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return t->fail();
  bump_generation(t);
  return x_disconnect(vtab);
}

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
  bump_generation(t);
  t->name = new_name;
  Registry::release(t->shared);
  t->shared = Registry::instance().entry(registry_key(t->db, t->schema, t->name));
  bump_generation(t);
  return SQLITE_OK;
}

int x_shadow_name(const char* suffix) {
  for (const char* s : {"info", "chunks", "rowids", "vector_chunks00"})
    if (sqlite3_stricmp(suffix, s) == 0) return 1;
  return 0;
}

int x_best_index(sqlite3_vtab* vtab, sqlite3_index_info* info) {
  auto* t = static_cast<Vec0Table*>(vtab);
  int match = -1;
  int k = -1;
  int rowid = -1;
  bool match_seen = false;
  bool k_seen = false;
  for (int i = 0; i < info->nConstraint; ++i) {
    const auto& c = info->aConstraint[i];
    if (c.iColumn == kColVector && c.op == SQLITE_INDEX_CONSTRAINT_MATCH) {
      match_seen = true;
      if (c.usable) match = i;
    } else if (c.iColumn == kColK && c.op == SQLITE_INDEX_CONSTRAINT_EQ) {
      k_seen = true;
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
    if (match < 0 || k < 0) return SQLITE_CONSTRAINT;
    info->idxNum = kPlanKnn;
    info->aConstraintUsage[match].argvIndex = 1;
    info->aConstraintUsage[match].omit = 1;
    info->aConstraintUsage[k].argvIndex = 2;
    info->aConstraintUsage[k].omit = 1;
    info->estimatedCost = 10.0;
    info->estimatedRows = 10;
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
  if (info->nOrderBy == 1 &&
      (info->aOrderBy[0].iColumn == kColRowid || info->aOrderBy[0].iColumn == -1) &&
      !info->aOrderBy[0].desc)
    info->orderByConsumed = 1;
  return SQLITE_OK;
}

struct Vec0Cursor : sqlite3_vtab_cursor {
  std::vector<std::int64_t> rowids;
  std::vector<float> distances;  // for a k-NN plan
  std::int64_t k = 0;
  bool knn = false;
  std::size_t pos = 0;
};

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

// Walks every chunk of the table in the connection's own view (those whose
// ids are in `range` when given). `visit` gets the slot count, validity
// bitmap, rowid array and vectors of each chunk. A walk given a stop token
// (a background build) checks it before each chunk and ends with
// SQLITE_INTERRUPT once stop is requested.
template <typename Visit>
int for_each_chunk(Vec0Table* t, Visit&& visit,
                   std::optional<std::pair<std::int64_t, std::int64_t>> range = std::nullopt,
                   std::stop_token stop = {}) {
  sqlite3_stmt* s = t->stmt(range ? kStmtChunkRange : kStmtAllChunks);
  if (s == nullptr) return SQLITE_ERROR;
  if (range) {
    sqlite3_bind_int64(s, 1, range->first);
    sqlite3_bind_int64(s, 2, range->second);
  }
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    if (stop.stop_possible() && !Vec0Background::instance().proceed(stop)) {
      sqlite3_reset(s);
      return SQLITE_INTERRUPT;
    }
    const auto size = sqlite3_column_int64(s, 1);
    const auto* validity = static_cast<const std::uint8_t*>(sqlite3_column_blob(s, 2));
    const auto validity_bytes = sqlite3_column_bytes(s, 2);
    const auto* rowids = sqlite3_column_blob(s, 3);
    const auto rowid_bytes = sqlite3_column_bytes(s, 3);
    const auto* vectors = sqlite3_column_blob(s, 4);
    const auto vector_bytes = sqlite3_column_bytes(s, 4);
    if (size < 0 || size > 1 << 20 || validity_bytes * 8 < size || rowid_bytes < size * 8 ||
        vector_bytes < size * t->dims * 4) {
      t->set_error("vec0: chunk " + std::to_string(sqlite3_column_int64(s, 0)) + " of " + t->name +
                   " is damaged");
      sqlite3_reset(s);
      return SQLITE_CORRUPT;
    }
    visit(static_cast<std::size_t>(size), validity, rowids, vectors);
  }
  sqlite3_reset(s);
  return rc == SQLITE_DONE ? SQLITE_OK : t->fail();
}

// The size of the table's database file (its pages), 0 when unreadable.
std::size_t database_bytes(Vec0Table* t) {
  auto pragma = [&](const char* name) -> std::int64_t {
    sqlite3_stmt* s = nullptr;
    const std::string sql = "PRAGMA " + quote_identifier(t->schema) + "." + name;
    std::int64_t value = 0;
    if (sqlite3_prepare_v2(t->db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW)
      value = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
    return value;
  };
  const std::int64_t bytes = pragma("page_count") * pragma("page_size");
  return bytes > 0 ? static_cast<std::size_t>(bytes) : 0;
}

// Copies the table's live vectors into a contiguous snapshot; a build in
// the background passes its stop token.
int build_snapshot(Vec0Table* t, const Fingerprint& fp, std::shared_ptr<Snapshot>& out,
                   std::stop_token stop = {}) {
  auto snap = std::make_shared<Snapshot>();
  snap->dims = t->dims;
  snap->fingerprint = fp;
  const std::size_t dims = static_cast<std::size_t>(t->dims);
  // Sized once: growing a copy of a million vectors by doubling would move
  // it about twenty times and, at its peak, hold it one and a half times.
  // A damaged file whose bitmaps promise more vectors than it could hold
  // gets no more than its own size reserved.
  const std::size_t expected = std::min(fp.live_slots, database_bytes(t) / (dims * 4));
  snap->rowids.reserve(expected);
  snap->vectors.reserve(expected * dims);
  int rc = for_each_chunk(
      t,
      [&](std::size_t size, const std::uint8_t* validity, const void* rowids, const void* vectors) {
        const auto* vec = static_cast<const float*>(vectors);
        for (std::size_t i = 0; i < size; ++i) {
          if ((validity[i / 8] & (1u << (i % 8))) == 0) continue;
          std::int64_t rowid;
          std::memcpy(&rowid, static_cast<const char*>(rowids) + i * 8, 8);
          snap->rowids.push_back(rowid);
          snap->vectors.insert(snap->vectors.end(), vec + i * dims, vec + (i + 1) * dims);
        }
      },
      std::nullopt, std::move(stop));
  if (rc != SQLITE_OK) return rc;
  out = std::move(snap);
  return SQLITE_OK;
}

int read_fingerprint(Vec0Table* t, Fingerprint& fp) {
  sqlite3_stmt* s = t->stmt(kStmtFingerprint);
  if (s == nullptr) return SQLITE_ERROR;
  std::string rowids = t->shadow_name("_rowids");
  std::string chunks = t->shadow_name("_chunks");
  sqlite3_bind_text(s, 1, rowids.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(s, 2, chunks.c_str(), -1, SQLITE_TRANSIENT);
  int rc = sqlite3_step(s);
  if (rc == SQLITE_ROW) {
    fp.max_rowid = sqlite3_column_int64(s, 0);
    fp.rowid_sequence = sqlite3_column_int64(s, 1);
    fp.max_chunk = sqlite3_column_int64(s, 2);
    fp.chunk_sequence = sqlite3_column_int64(s, 3);
    rc = SQLITE_DONE;
  }
  sqlite3_reset(s);
  if (rc != SQLITE_DONE) return t->fail();

  s = t->stmt(kStmtValidity);
  if (s == nullptr) return SQLITE_ERROR;
  std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
  std::size_t live = 0;
  auto mix = [&](const void* data, std::size_t n) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    for (std::size_t i = 0; i < n; ++i) hash = (hash ^ p[i]) * 1099511628211ull;
  };
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    const std::int64_t chunk = sqlite3_column_int64(s, 0);
    mix(&chunk, sizeof chunk);
    const auto* validity = static_cast<const std::uint8_t*>(sqlite3_column_blob(s, 1));
    const auto bytes = static_cast<std::size_t>(sqlite3_column_bytes(s, 1));
    mix(validity, bytes);
    // Only the slots below the chunk's size count, as the copy reads them.
    const auto size = std::clamp<std::int64_t>(sqlite3_column_int64(s, 2), 0,
                                               static_cast<std::int64_t>(bytes * 8));
    const auto whole = static_cast<std::size_t>(size) / 8;
    for (std::size_t i = 0; i < whole; ++i)
      live += static_cast<std::size_t>(std::popcount(validity[i]));
    if (const auto rest = static_cast<unsigned>(size % 8); rest != 0)
      live += static_cast<std::size_t>(
          std::popcount(static_cast<unsigned>(validity[whole] & ((1u << rest) - 1u))));
  }
  sqlite3_reset(s);
  if (rc != SQLITE_DONE) return t->fail();
  fp.validity_hash = hash;
  fp.live_slots = live;
  return SQLITE_OK;
}

// A read-only connection of our own on a table's database file, reading
// its pages through a memory map (through SQLite's page reads, each page of
// a chunk's vectors costs a system call: 0.9 s against 0.2 s for the 1.5 GB
// of a million 384-dimensional vectors), in one read transaction. The map
// covers at most SQLite's own limit of about 2 GB of the file; pages beyond
// it are read as usual.
class MappedReader {
 public:
  MappedReader(const std::string& file, const Vec0Table& like) {
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) !=
            SQLITE_OK ||
        sqlite3_exec(db_, "PRAGMA mmap_size=2147418112; BEGIN", nullptr, nullptr, nullptr) !=
            SQLITE_OK) {
      sqlite3_close_v2(db_);
      db_ = nullptr;
      return;
    }
    std::memset(static_cast<sqlite3_vtab*>(&table_), 0, sizeof(sqlite3_vtab));
    table_.db = db_;
    table_.schema = "main";
    table_.name = like.name;
    table_.column = like.column;
    table_.dims = like.dims;
  }
  ~MappedReader() {
    table_.finalize_statements();
    sqlite3_free(table_.zErrMsg);
    table_.zErrMsg = nullptr;
    if (db_ != nullptr) sqlite3_close_v2(db_);
  }
  MappedReader(const MappedReader&) = delete;
  MappedReader& operator=(const MappedReader&) = delete;

  // The table as this connection reads it, or null when it could not open.
  Vec0Table* table() { return db_ != nullptr ? &table_ : nullptr; }

 private:
  sqlite3* db_ = nullptr;
  Vec0Table table_;
};

// The file of the table's database, empty for one private to its connection.
std::string database_file(Vec0Table* t) {
  const char* file = sqlite3_db_filename(t->db, t->schema.c_str());
  return file == nullptr ? std::string() : std::string(file);
}

// Builds the shared copy of a table on the background thread, through a
// mapped reader opened now, unless a build of it is under way. The copy is
// kept only when no commit of this process wrote the table since
// `generation`.
void build_in_background(const std::shared_ptr<SharedEntry>& entry, const std::string& file,
                         const Vec0Table& like, std::uint64_t generation) {
  Vec0Background& background = Vec0Background::instance();
  if (background.under_way(entry.get())) return;
  auto reader = std::make_shared<MappedReader>(file, like);
  background.post(entry.get(), [entry, reader, generation](std::stop_token stop) {
    std::shared_ptr<Snapshot> built;
    if (Vec0Table* t = reader->table()) {
      Fingerprint fp;
      if (read_fingerprint(t, fp) != SQLITE_OK ||
          build_snapshot(t, fp, built, std::move(stop)) != SQLITE_OK)
        built.reset();
    }
    std::lock_guard lock(entry->mu);
    if (built && entry->generation == generation) {
      entry->snapshot = std::move(built);
      entry->last_used = std::chrono::steady_clock::now();
    }
  });
}

// Offers every live vector of the table (of the chunks in `range` when
// given), as `t` reads it, to `nearest`.
int scan_chunks(Vec0Table* t, const std::vector<float>& query, NearestSet& nearest,
                std::optional<std::pair<std::int64_t, std::int64_t>> range = std::nullopt) {
  const std::size_t dims = static_cast<std::size_t>(t->dims);
  std::vector<float> squared(kChunkSize);
  std::vector<std::uint8_t> valid;
  std::vector<std::int64_t> rowids;
  return for_each_chunk(
      t,
      [&](std::size_t size, const std::uint8_t* validity, const void* rowid_blob,
          const void* vectors) {
        valid.resize(size);
        rowids.resize(size);
        squared.resize(std::max(squared.size(), size));
        for (std::size_t i = 0; i < size; ++i) valid[i] = (validity[i / 8] >> (i % 8)) & 1u;
        std::memcpy(rowids.data(), rowid_blob, size * 8);
        squared_l2_distances(query.data(), static_cast<const float*>(vectors), size, dims,
                             squared.data());
        nearest.offer_block(squared.data(), rowids.data(), valid.data(), size);
      },
      range);
}

// The search through mapped readers of the table's file, up to four at
// once, each over its own range of chunks, used when every reader sees the
// table as `t` does (the same fingerprint) and no commit of this process
// wrote it meanwhile. False when they could not be used.
bool scan_mapped(Vec0Table* t, const std::string& file, const Fingerprint& fp,
                 std::uint64_t generation, const std::vector<float>& query, std::int64_t k,
                 NearestSet& nearest) {
  constexpr std::int64_t kChunksPerPart = 2;
  const std::int64_t chunks = fp.max_chunk + 1;
  const auto parts = static_cast<std::int64_t>(
      std::clamp<std::int64_t>(std::min<std::int64_t>(std::thread::hardware_concurrency(), 4), 1,
                               std::max<std::int64_t>(chunks / kChunksPerPart, 1)));
  std::vector<NearestSet> found(static_cast<std::size_t>(parts),
                                NearestSet(static_cast<std::size_t>(k)));
  std::vector<char> ok(static_cast<std::size_t>(parts), 0);
  auto scan_part = [&](std::int64_t part) {
    MappedReader reader(file, *t);
    Vec0Table* mapped = reader.table();
    Fingerprint seen;
    const std::pair range{part * chunks / parts, (part + 1) * chunks / parts - 1};
    ok[static_cast<std::size_t>(part)] =
        mapped != nullptr && read_fingerprint(mapped, seen) == SQLITE_OK && seen == fp &&
        scan_chunks(mapped, query, found[static_cast<std::size_t>(part)], range) == SQLITE_OK;
  };
  {
    std::vector<std::jthread> helpers;
    for (std::int64_t part = 1; part < parts; ++part) helpers.emplace_back(scan_part, part);
    scan_part(0);
  }
  for (char part_ok : ok)
    if (!part_ok) return false;
  for (const NearestSet& part : found) nearest.merge(part);
  std::lock_guard lock(t->shared->mu);
  return t->shared->generation == generation;
}

int knn_search(Vec0Table* t, const std::vector<float>& query, std::int64_t k, Vec0Cursor* cursor) {
  const std::size_t dims = static_cast<std::size_t>(t->dims);
  std::optional<NearestSet> nearest(std::in_place, static_cast<std::size_t>(k));
  std::vector<float> squared(kScanBlock);

  std::shared_ptr<const Snapshot> snap;
  bool scanned = false;
  if (!t->dirty) {
    Fingerprint fp;
    if (int rc = read_fingerprint(t, fp); rc != SQLITE_OK) return rc;
    std::uint64_t generation;
    {
      std::lock_guard lock(t->shared->mu);
      generation = t->shared->generation;
      if (t->shared->snapshot && t->shared->snapshot->fingerprint == fp &&
          t->shared->snapshot->dims == t->dims) {
        snap = t->shared->snapshot;
        t->shared->last_used = std::chrono::steady_clock::now();
      }
    }
    if (!snap) {
      if (const std::string file = database_file(t); !file.empty()) {
        // This search reads the table: through a mapped reader when it runs
        // in a statement of its own (the reader's later view of it differs at
        // most by commits made during the statement), else as this
        // connection sees it (inside a transaction, whose view may be older
        // than any reader's). The copy is built after it, on a thread of its
        // own, so that the two do not share the machine.
        if (sqlite3_get_autocommit(t->db) != 0)
          scanned = scan_mapped(t, file, fp, generation, query, k, *nearest);
        if (!scanned) {
          nearest.emplace(static_cast<std::size_t>(k));
          if (int rc = scan_chunks(t, query, *nearest); rc != SQLITE_OK) return rc;
          scanned = true;
        }
        build_in_background(t->shared, file, *t, generation);
      } else {
        // A database of this connection alone: the copy is built here.
        std::shared_ptr<Snapshot> built;
        if (int rc = build_snapshot(t, fp, built); rc != SQLITE_OK) return rc;
        std::lock_guard lock(t->shared->mu);
        if (t->shared->generation == generation) {
          t->shared->snapshot = built;
          t->shared->last_used = std::chrono::steady_clock::now();
        }
        snap = std::move(built);
      }
    }
  }

  if (snap) {
    const std::size_t n = snap->rowids.size();
    for (std::size_t start = 0; start < n; start += kScanBlock) {
      const std::size_t count = std::min(kScanBlock, n - start);
      squared_l2_distances(query.data(), snap->vectors.data() + start * dims, count, dims,
                           squared.data());
      nearest->offer_block(squared.data(), snap->rowids.data() + start, nullptr, count);
    }
  } else if (!scanned) {
    if (int rc = scan_chunks(t, query, *nearest); rc != SQLITE_OK) return rc;
  }
  for (const auto& e : nearest->take_sorted()) {
    cursor->rowids.push_back(e.rowid);
    cursor->distances.push_back(e.distance);
  }
  return SQLITE_OK;
}

int x_filter(sqlite3_vtab_cursor* cursor_base, int plan, const char*, int argc,
             sqlite3_value** argv) {
  auto* cursor = static_cast<Vec0Cursor*>(cursor_base);
  auto* t = static_cast<Vec0Table*>(cursor->pVtab);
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
    if (sqlite3_value_numeric_type(argv[1]) != SQLITE_INTEGER) {
      t->set_error("k value in knn queries must be an integer.");
      return SQLITE_ERROR;
    }
    cursor->k = sqlite3_value_int64(argv[1]);
    if (cursor->k < 0) {
      t->set_error("k value in knn queries must be greater than or equal to 0.");
      return SQLITE_ERROR;
    }
    if (cursor->k == 0) return SQLITE_OK;
    return knn_search(t, query, cursor->k, cursor);
  }
  if (plan == kPlanPoint && argc == 1) {
    if (sqlite3_value_numeric_type(argv[0]) != SQLITE_INTEGER) return SQLITE_OK;
    std::int64_t rowid = sqlite3_value_int64(argv[0]);
    std::optional<std::pair<std::int64_t, int>> where;
    if (int rc = t->locate(rowid, where); rc != SQLITE_OK) return rc;
    if (where) cursor->rowids.push_back(rowid);
    return SQLITE_OK;
  }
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
  return cursor->pos >= cursor->rowids.size() ? 1 : 0;
}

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
        if ((validity[i / 8] & (1u << (i % 8))) == 0) {
          offset = i;
          validity_byte = validity[i / 8];
          break;
        }
      }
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
    sqlite3_bind_int(s, 1, kChunkSize);
    sqlite3_bind_int(s, 2, kChunkSize / 8);
    sqlite3_bind_int(s, 3, kChunkSize * 8);
    if (sqlite3_step(s) != SQLITE_DONE) return t->fail();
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

  {
    sqlite3_stmt* s = t->stmt(kStmtInsertRowid);
    if (s == nullptr) return SQLITE_ERROR;
    if (rowid) sqlite3_bind_int64(s, 1, *rowid);
    sqlite3_bind_int64(s, 2, chunk_id);
    sqlite3_bind_int(s, 3, offset);
    if (int step = sqlite3_step(s); step != SQLITE_DONE) {
      const bool duplicate = sqlite3_extended_errcode(t->db) == SQLITE_CONSTRAINT_PRIMARYKEY;
      int rc = duplicate ? taken() : t->fail();
      sqlite3_reset(s);
      return rc;
    }
    if (!rowid) rowid = sqlite3_last_insert_rowid(t->db);
    sqlite3_reset(s);
  }

  validity_byte = static_cast<std::uint8_t>(validity_byte | (1u << (offset % 8)));
  std::int64_t rowid_le = *rowid;
  if (int rc = t->blob_io("_chunks", "validity", chunk_id, &validity_byte, 1, offset / 8, true);
      rc != SQLITE_OK)
    return rc;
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

int delete_row(Vec0Table* t, std::int64_t rowid) {
  std::optional<std::pair<std::int64_t, int>> where;
  if (int rc = t->locate(rowid, where); rc != SQLITE_OK) return rc;
  if (!where) return SQLITE_OK;
  const auto [chunk_id, offset] = *where;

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
  if (static_cast<std::size_t>(offset / 8) >= validity.size()) {
    t->set_error("vec0: rowid " + std::to_string(rowid) + " points outside its chunk");
    return SQLITE_CORRUPT;
  }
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
    return SQLITE_OK;
  }
  std::int64_t zero = 0;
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
  return t->blob_io("_vector_chunks00", "vectors", where->first, v.data(), t->dims * 4,
                    where->second * t->dims * 4, true);
}

int x_update(sqlite3_vtab* vtab, int argc, sqlite3_value** argv, sqlite3_int64* out_rowid) {
  auto* t = static_cast<Vec0Table*>(vtab);
  t->dirty = true;
  if (argc == 1) return delete_row(t, sqlite3_value_int64(argv[0]));
  // argv[2 + column]: the declared `rowid` column is the one INSERT names.
  sqlite3_value* declared_rowid = argv[2 + kColRowid];
  sqlite3_value* vector = argv[2 + kColVector];
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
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

int x_begin(sqlite3_vtab*) { return SQLITE_OK; }

int x_sync(sqlite3_vtab* vtab) {
  auto* t = static_cast<Vec0Table*>(vtab);
  if (t->dirty) bump_generation(t);
  return SQLITE_OK;
}

int x_commit(sqlite3_vtab* vtab) {
  auto* t = static_cast<Vec0Table*>(vtab);
  if (t->dirty) bump_generation(t);
  t->dirty = false;
  return SQLITE_OK;
}

int x_rollback(sqlite3_vtab* vtab) {
  static_cast<Vec0Table*>(vtab)->dirty = false;
  return SQLITE_OK;
}

int x_savepoint(sqlite3_vtab*, int) { return SQLITE_OK; }

sqlite3_module make_module() {
  sqlite3_module m{};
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

const sqlite3_module kModule = make_module();

int vec0_auto_entry(sqlite3* db, char**, const sqlite3_api_routines*) { return register_vec0(db); }

}  // namespace

int register_vec0(sqlite3* db) {
  return sqlite3_create_module_v2(db, "vec0", &kModule, nullptr, nullptr);
}

bool register_vec0_auto_extension() {
  // sqlite3_auto_extension starts the library: its options go first.
  configure_library();
  static const int rc = sqlite3_auto_extension(reinterpret_cast<void (*)()>(&vec0_auto_entry));
  return rc == SQLITE_OK;
}

void drop_idle_vec0_copies(std::chrono::steady_clock::duration idle) {
  Registry::instance().drop_idle(idle);
}

std::size_t vec0_shared_copy_count_for_testing() { return Registry::instance().count(); }

}  // namespace tarsk::base::sqlite
