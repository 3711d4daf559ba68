#include "base/sqlite/vec0.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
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
// The most threads a search of a copy, or the read of one, is shared among.
constexpr std::size_t kMaxScanThreads = 4;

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
  // How many slots are live (the bits set in those bitmaps).
  std::size_t live_slots = 0;
  bool operator==(const Fingerprint&) const = default;
};

// One chunk of a table as its copy holds it: the chunk's slot count and
// validity bitmap as the table has them, and its live rows in slot order.
// Never changed once made: copies share the chunks they have in common.
struct CopyChunk {
  std::int64_t id = 0;
  std::int64_t size = 0;
  std::vector<std::uint8_t> validity;
  std::vector<std::int64_t> rowids;
  std::vector<float> vectors;  // rowids.size() * dims, contiguous
};
using ChunkPtr = std::shared_ptr<const CopyChunk>;

struct Snapshot {
  int dims = 0;
  Fingerprint fingerprint;
  // Known to be behind the table (a commit of ours was applied to a copy
  // that already was, or could not be applied): not used until refreshed.
  bool stale = false;
  std::vector<ChunkPtr> chunks;  // by chunk id
};
using SnapshotPtr = std::shared_ptr<const Snapshot>;

// What a background job needs to open a reader of the table.
struct TableShape {
  std::string file;
  std::string name;
  std::string column;
  int dims = 0;
};

struct SharedEntry {
  std::mutex mu;
  // Bumped by every commit of this process that wrote the table (as it
  // syncs and as it commits); a copy read across a bump is not kept as it
  // is, since the commit may have rewritten a vector in place.
  std::uint64_t generation = 0;
  // Bumped when the table is created, dropped or renamed: nothing read
  // before is kept.
  std::uint64_t epoch = 0;
  SnapshotPtr snapshot;
  // Chunks that commits of ours changed which the copy (or the read under
  // way) may not show: the next refresh reads them whatever they look like.
  std::set<std::int64_t> reread;
  // Commits of ours between their sync and their commit: a search that
  // finds the copy behind meanwhile asks for no refresh (the commit brings
  // the copy up to date).
  int committing = 0;
  // Built ahead and kept current whether searched or not, never dropped
  // for being idle (keep_vec0_copies).
  bool kept = false;
  std::optional<TableShape> shape;
  std::chrono::steady_clock::time_point last_used;
  // The table instances (one per connection) that use this entry: when the
  // last goes, a build of its copy under way is stopped.
  int tables = 0;
};

std::atomic<std::uint64_t> table_scans{0};
std::atomic<std::uint64_t> chunks_read{0};
std::atomic<std::uint64_t> split_scans{0};
std::atomic<std::uint64_t> split_builds{0};

class Registry {
 public:
  static Registry& instance() {
    static Registry* registry = new Registry();  // never destroyed: used from exit paths
    return *registry;
  }

  // The entry of `key` (of the table `shape` describes), counted as used
  // by one more table instance.
  std::shared_ptr<SharedEntry> entry(const std::string& key, TableShape shape) {
    std::shared_ptr<SharedEntry> e;
    bool kept = false;
    {
      std::lock_guard lock(mu_);
      auto& slot = entries_[key];
      if (!slot) slot = std::make_shared<SharedEntry>();
      e = slot;
      kept = !shape.file.empty() && kept_files_.contains(shape.file);
    }
    {
      std::lock_guard lock(e->mu);
      ++e->tables;
      e->kept = e->kept || kept;
      e->shape = std::move(shape);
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

  // The tables of `file` known now and from now on are kept.
  void keep_file(const std::string& file) {
    std::vector<std::shared_ptr<SharedEntry>> entries;
    {
      std::lock_guard lock(mu_);
      kept_files_.insert(file);
      for (auto& [key, e] : entries_) entries.push_back(e);
    }
    for (auto& e : entries) {
      std::lock_guard lock(e->mu);
      if (e->shape && e->shape->file == file) e->kept = true;
    }
  }

  std::shared_ptr<SharedEntry> find(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : it->second;
  }

  void drop_idle(std::chrono::steady_clock::duration idle) {
    auto now = std::chrono::steady_clock::now();
    for (auto& e : all()) {
      SnapshotPtr dropped;
      std::lock_guard lock(e->mu);
      if (e->snapshot && !e->kept && now - e->last_used >= idle) {
        dropped = std::move(e->snapshot);
        e->reread.clear();
      }
    }
  }

  std::size_t count() {
    std::size_t n = 0;
    for (auto& e : all()) {
      std::lock_guard lock(e->mu);
      if (e->snapshot) ++n;
    }
    return n;
  }

  void forget_for_testing() {
    {
      std::lock_guard lock(mu_);
      kept_files_.clear();
    }
    for (auto& e : all()) {
      SnapshotPtr dropped;
      std::lock_guard lock(e->mu);
      e->kept = false;
      dropped = std::move(e->snapshot);
      e->reread.clear();
    }
  }

 private:
  std::vector<std::shared_ptr<SharedEntry>> all() {
    std::lock_guard lock(mu_);
    std::vector<std::shared_ptr<SharedEntry>> entries;
    for (auto& [key, e] : entries_) entries.push_back(e);
    return entries;
  }

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<SharedEntry>> entries_;
  std::set<std::string> kept_files_;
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
  kStmtChunkList,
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
  // What those writes bring to the shared copy as they commit: the chunks
  // they touched, the table's fingerprint before the first of them (when a
  // copy existed then), and, read as the commit syncs, the touched chunks
  // and the fingerprint as the commit leaves them.
  struct Commit {
    std::set<std::int64_t> touched;
    std::optional<Fingerprint> before;
    std::optional<Fingerprint> after;
    std::vector<std::pair<std::int64_t, ChunkPtr>> chunks;  // null: the chunk is gone
    bool syncing = false;                                   // counted in the entry's `committing`
  } commit;
  // This connection's data version and the entry's generation at its last
  // search outside an explicit transaction: a search inside one uses the
  // copy only while neither has moved since (its view may be older than the
  // copy, and a vector rewritten in place changes no fingerprint).
  std::optional<std::pair<unsigned, std::uint64_t>> fresh_view;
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
      case kStmtChunkList:
        sql = "SELECT chunk_id, size, validity, rowids FROM " + shadow("_chunks") +
              " ORDER BY chunk_id";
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

// The file of a database, empty for one private to its connection.
std::string database_file(sqlite3* db, const std::string& schema) {
  const char* file = sqlite3_db_filename(db, schema.c_str());
  return file == nullptr ? std::string() : std::string(file);
}

std::string registry_key(sqlite3* db, const std::string& schema, const std::string& name) {
  const char* file = sqlite3_db_filename(db, schema.c_str());
  if (file == nullptr || file[0] == '\0') {
    // In-memory and temporary databases are private to their connection.
    return "@" + std::to_string(reinterpret_cast<std::uintptr_t>(db)) + "/" + schema + "/" + name;
  }
  return std::string(file) + "\n" + name;
}

// The table was created, dropped or renamed: its copy and every read under
// way are of another table.
void bump_epoch(Vec0Table* t) {
  SnapshotPtr dropped;
  std::lock_guard lock(t->shared->mu);
  ++t->shared->generation;
  ++t->shared->epoch;
  dropped = std::move(t->shared->snapshot);
  t->shared->reread.clear();
}

void refresh_in_background(const std::shared_ptr<SharedEntry>& entry);

// A kept copy that is missing or behind is brought up to date.
void refresh_if_kept(const std::shared_ptr<SharedEntry>& entry) {
  bool refresh = false;
  {
    std::lock_guard lock(entry->mu);
    refresh = entry->kept && (!entry->snapshot || entry->snapshot->stale);
  }
  if (refresh) refresh_in_background(entry);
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
  bump_epoch(t);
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
  bump_epoch(t);
  t->name = new_name;
  Registry::release(t->shared);
  t->shared = Registry::instance().entry(
      registry_key(t->db, t->schema, t->name),
      TableShape{database_file(t->db, t->schema), t->name, t->column, t->dims});
  bump_epoch(t);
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
// ids are in `range` when given). `visit` gets the id, slot count, validity
// bitmap (and its length), rowid array and vectors of each chunk. A walk
// given a stop token (a background build) checks it before each chunk and
// ends with SQLITE_INTERRUPT once stop is requested.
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
    const auto id = sqlite3_column_int64(s, 0);
    const auto size = sqlite3_column_int64(s, 1);
    const auto* validity = static_cast<const std::uint8_t*>(sqlite3_column_blob(s, 2));
    const auto validity_bytes = sqlite3_column_bytes(s, 2);
    const auto* rowids = sqlite3_column_blob(s, 3);
    const auto rowid_bytes = sqlite3_column_bytes(s, 3);
    const auto* vectors = sqlite3_column_blob(s, 4);
    const auto vector_bytes = sqlite3_column_bytes(s, 4);
    if (size < 0 || size > 1 << 20 || validity_bytes * 8 < size || rowid_bytes < size * 8 ||
        vector_bytes < size * t->dims * 4) {
      t->set_error("vec0: chunk " + std::to_string(id) + " of " + t->name + " is damaged");
      sqlite3_reset(s);
      return SQLITE_CORRUPT;
    }
    visit(id, static_cast<std::size_t>(size), validity, static_cast<std::size_t>(validity_bytes),
          rowids, vectors);
  }
  sqlite3_reset(s);
  return rc == SQLITE_DONE ? SQLITE_OK : t->fail();
}

bool live(const std::uint8_t* validity, std::size_t slot) {
  return (validity[slot / 8] >> (slot % 8)) & 1u;
}

// The copy of one chunk as the table holds it.
ChunkPtr copy_chunk(std::int64_t id, std::size_t size, const std::uint8_t* validity,
                    std::size_t validity_bytes, const void* rowid_blob, const void* vector_blob,
                    std::size_t dims) {
  auto chunk = std::make_shared<CopyChunk>();
  chunk->id = id;
  chunk->size = static_cast<std::int64_t>(size);
  chunk->validity.assign(validity, validity + validity_bytes);
  std::size_t n = 0;
  for (std::size_t i = 0; i < size; ++i) n += live(validity, i) ? 1 : 0;
  chunk->rowids.resize(n);
  chunk->vectors.resize(n * dims);
  const auto* vectors = static_cast<const float*>(vector_blob);
  std::size_t j = 0;
  for (std::size_t i = 0; i < size; ++i) {
    if (!live(validity, i)) continue;
    std::memcpy(&chunk->rowids[j], static_cast<const char*>(rowid_blob) + i * 8, 8);
    std::memcpy(chunk->vectors.data() + j * dims, vectors + i * dims, dims * 4);
    ++j;
  }
  chunks_read.fetch_add(1, std::memory_order_relaxed);
  return chunk;
}

// Whether `chunk` holds the same rows in the same slots as the table's
// chunk of this slot count, bitmap and rowid array.
bool same_rows(const CopyChunk& chunk, std::int64_t size, const std::uint8_t* validity,
               std::size_t validity_bytes, const std::uint8_t* rowid_blob) {
  if (chunk.size != size || chunk.validity.size() != validity_bytes ||
      std::memcmp(chunk.validity.data(), validity, validity_bytes) != 0)
    return false;
  std::size_t j = 0;
  for (std::size_t i = 0; i < static_cast<std::size_t>(size); ++i) {
    if (!live(validity, i)) continue;
    std::int64_t rowid;
    std::memcpy(&rowid, rowid_blob + i * 8, 8);
    if (j >= chunk.rowids.size() || chunk.rowids[j++] != rowid) return false;
  }
  return j == chunk.rowids.size();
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
  std::size_t live_slots = 0;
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
      live_slots += static_cast<std::size_t>(std::popcount(validity[i]));
    if (const auto rest = static_cast<unsigned>(size % 8); rest != 0)
      live_slots += static_cast<std::size_t>(
          std::popcount(static_cast<unsigned>(validity[whole] & ((1u << rest) - 1u))));
  }
  sqlite3_reset(s);
  if (rc != SQLITE_DONE) return t->fail();
  fp.validity_hash = hash;
  fp.live_slots = live_slots;
  return SQLITE_OK;
}

// A chunk a copy is to read: its id and its place among the copy's chunks.
struct Wanted {
  std::int64_t id = 0;
  std::size_t at = 0;
};

// Reads the chunks `wanted` (in the table's order) through `t` into their
// places in `chunks`, chunks listed one after another in one pass.
int read_chunks(Vec0Table* t, const Wanted* wanted, std::size_t count,
                std::vector<ChunkPtr>& chunks, std::stop_token stop) {
  const auto dims = static_cast<std::size_t>(t->dims);
  for (std::size_t first = 0; first < count;) {
    std::size_t end = first + 1;
    while (end < count && wanted[end].at == wanted[end - 1].at + 1) ++end;
    std::size_t next = first;
    int rc = for_each_chunk(
        t,
        [&](std::int64_t id, std::size_t size, const std::uint8_t* validity,
            std::size_t validity_bytes, const void* rowids, const void* vectors) {
          while (next < end && wanted[next].id < id) ++next;
          if (next < end && wanted[next].id == id)
            chunks[wanted[next++].at] =
                copy_chunk(id, size, validity, validity_bytes, rowids, vectors, dims);
        },
        std::pair{wanted[first].id, wanted[end - 1].id}, stop);
    if (rc != SQLITE_OK) return rc;
    first = end;
  }
  return SQLITE_OK;
}

class MappedReader;

// Reads the chunks `wanted` of the copy `snap` is becoming (as `t` reads the
// table) into their places. Many of them (a build) are read by up to four
// threads at once, each over its own share through a mapped reader of its
// own, used only when it sees the table with `snap`'s fingerprint (else `t`
// reads that share after the others): the copying, not the memory, bounds
// one thread's read.
int read_chunks_at(Vec0Table* t, const std::vector<Wanted>& wanted, std::vector<ChunkPtr>& chunks,
                   const Fingerprint& fingerprint, std::stop_token stop);

// The copy of the table as `t` reads it, made from `base` (null: from
// nothing): a chunk whose slot count, bitmap and live rowids are those
// `base` holds, and which is not in `reread`, is shared with it; every other
// chunk is read anew (consecutive ones in one pass). A background build
// passes its stop token.
int refresh_snapshot(Vec0Table* t, const Snapshot* base, const std::set<std::int64_t>& reread,
                     std::shared_ptr<Snapshot>& out, std::stop_token stop = {}) {
  auto snap = std::make_shared<Snapshot>();
  snap->dims = t->dims;
  if (int rc = read_fingerprint(t, snap->fingerprint); rc != SQLITE_OK) return rc;
  if (base != nullptr && base->dims != t->dims) base = nullptr;
  if (base != nullptr && !base->stale && base->fingerprint == snap->fingerprint && reread.empty()) {
    snap->chunks = base->chunks;
    out = std::move(snap);
    return SQLITE_OK;
  }
  // Which chunks the table has, and which of them `base` holds as they are.
  std::vector<Wanted> wanted;  // the others, as listed
  {
    sqlite3_stmt* s = t->stmt(kStmtChunkList);
    if (s == nullptr) return SQLITE_ERROR;
    std::size_t next_base = 0;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      const auto id = sqlite3_column_int64(s, 0);
      const auto size = sqlite3_column_int64(s, 1);
      const auto* validity = static_cast<const std::uint8_t*>(sqlite3_column_blob(s, 2));
      const auto validity_bytes = static_cast<std::size_t>(sqlite3_column_bytes(s, 2));
      const auto* rowids = static_cast<const std::uint8_t*>(sqlite3_column_blob(s, 3));
      const auto rowid_bytes = sqlite3_column_bytes(s, 3);
      if (size < 0 || size > 1 << 20 || validity_bytes * 8 < static_cast<std::size_t>(size) ||
          rowid_bytes < size * 8) {
        t->set_error("vec0: chunk " + std::to_string(id) + " of " + t->name + " is damaged");
        sqlite3_reset(s);
        return SQLITE_CORRUPT;
      }
      ChunkPtr kept;
      if (base != nullptr) {
        while (next_base < base->chunks.size() && base->chunks[next_base]->id < id) ++next_base;
        if (next_base < base->chunks.size() && base->chunks[next_base]->id == id &&
            !reread.contains(id) &&
            same_rows(*base->chunks[next_base], size, validity, validity_bytes, rowids))
          kept = base->chunks[next_base];
      }
      if (kept == nullptr) wanted.push_back({id, snap->chunks.size()});
      snap->chunks.push_back(std::move(kept));
    }
    sqlite3_reset(s);
    if (rc != SQLITE_DONE) return t->fail();
  }
  if (int rc = read_chunks_at(t, wanted, snap->chunks, snap->fingerprint, stop); rc != SQLITE_OK)
    return rc;
  // A chunk listed without its vectors: the table is damaged.
  for (const auto& chunk : snap->chunks) {
    if (chunk == nullptr) {
      t->set_error("vec0: a chunk of " + t->name + " has no vectors");
      return SQLITE_CORRUPT;
    }
  }
  out = std::move(snap);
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
  MappedReader(const std::string& file, const std::string& name, const std::string& column,
               int dims) {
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
    table_.name = name;
    table_.column = column;
    table_.dims = dims;
  }
  MappedReader(const std::string& file, const Vec0Table& like)
      : MappedReader(file, like.name, like.column, like.dims) {}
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

std::string database_file(Vec0Table* t) { return database_file(t->db, t->schema); }

// A build of at least this much memory of vectors for each thread (counting
// every slot of its chunks) is read by several threads.
constexpr std::size_t kBuildBytesPerThread = std::size_t{16} << 20;

int read_chunks_at(Vec0Table* t, const std::vector<Wanted>& wanted, std::vector<ChunkPtr>& chunks,
                   const Fingerprint& fingerprint, std::stop_token stop) {
  const std::string file = database_file(t);
  const std::size_t bytes = wanted.size() * kChunkSize * static_cast<std::size_t>(t->dims) * 4;
  const std::size_t parts =
      file.empty()
          ? 1
          : std::min(
                {std::max<std::size_t>(
                     std::min<std::size_t>(std::thread::hardware_concurrency(), kMaxScanThreads),
                     1),
                 std::max<std::size_t>(bytes / kBuildBytesPerThread, 1),
                 std::max<std::size_t>(wanted.size(), 1)});
  if (parts == 1) return read_chunks(t, wanted.data(), wanted.size(), chunks, stop);
  split_builds.fetch_add(1, std::memory_order_relaxed);
  const auto share = [&](std::size_t part) {
    const std::size_t first = part * wanted.size() / parts;
    return std::pair{wanted.data() + first, (part + 1) * wanted.size() / parts - first};
  };
  std::vector<char> done(parts, 0);  // by the helpers
  {
    std::vector<std::jthread> helpers;
    for (std::size_t part = 1; part < parts; ++part) {
      auto read_part = [&, part] {
        MappedReader reader(file, *t);
        Vec0Table* mapped = reader.table();
        Fingerprint seen;
        const auto [first, count] = share(part);
        done[part] = mapped != nullptr && read_fingerprint(mapped, seen) == SQLITE_OK &&
                     seen == fingerprint &&
                     read_chunks(mapped, first, count, chunks, stop) == SQLITE_OK;
      };
      try {
        helpers.emplace_back(read_part);
      } catch (const std::system_error&) {
        break;  // no thread to be had: `t` reads the rest below
      }
    }
    const auto [first, count] = share(0);
    if (int rc = read_chunks(t, first, count, chunks, stop); rc != SQLITE_OK) return rc;
  }
  for (std::size_t part = 1; part < parts; ++part) {
    if (done[part] != 0) continue;
    const auto [first, count] = share(part);
    if (int rc = read_chunks(t, first, count, chunks, stop); rc != SQLITE_OK) return rc;
  }
  return SQLITE_OK;
}

// Installs `built`, read from `base` at `generation` in `epoch`, as the
// entry's copy when nothing changed meanwhile. When a commit of ours came
// between (it may have rewritten a vector the read saw before) and nothing
// replaced `base`, it is installed as stale: the commits' chunks are in
// `reread`, for the next refresh to read. False when the read is to be
// made again.
bool install(SharedEntry& entry, std::shared_ptr<Snapshot> built, const SnapshotPtr& base,
             std::uint64_t generation, std::uint64_t epoch) {
  SnapshotPtr replaced;  // freed unlocked
  std::lock_guard lock(entry.mu);
  if (entry.epoch != epoch) return true;
  if (entry.generation == generation) {
    replaced = std::move(entry.snapshot);
    entry.snapshot = std::move(built);
    entry.reread.clear();
    entry.last_used = std::chrono::steady_clock::now();
    return true;
  }
  if (entry.snapshot == base) {
    built->stale = true;
    replaced = std::move(entry.snapshot);
    entry.snapshot = std::move(built);
  }
  return false;
}

// Brings the shared copy of a table up to date on the background thread,
// through mapped readers of its own, unless that is under way: built when
// there is none, else only the chunks that changed are read. A read that
// a commit of ours overtook is made again (from what it made), a few times
// at most. A kept copy is read at normal priority (the searches it is kept
// for wait on it), any other at low.
void refresh_in_background(const std::shared_ptr<SharedEntry>& entry, const TableShape& shape,
                           bool kept) {
  Vec0Background& background = Vec0Background::instance();
  if (shape.file.empty() || background.under_way(entry.get())) return;
  background.post(
      entry.get(),
      [entry, shape](std::stop_token stop) {
        for (int attempt = 0; attempt < 8 && Vec0Background::instance().proceed(stop); ++attempt) {
          SnapshotPtr base;
          std::uint64_t generation, epoch;
          std::set<std::int64_t> reread;
          {
            std::lock_guard lock(entry->mu);
            if (entry->tables == 0) return;
            base = entry->snapshot;
            generation = entry->generation;
            epoch = entry->epoch;
            reread = entry->reread;
          }
          MappedReader reader(shape.file, shape.name, shape.column, shape.dims);
          Vec0Table* t = reader.table();
          std::shared_ptr<Snapshot> built;
          if (t == nullptr || refresh_snapshot(t, base.get(), reread, built, stop) != SQLITE_OK)
            return;
          if (install(*entry, std::move(built), base, generation, epoch)) return;
        }
      },
      kept ? Vec0Background::Priority::kNormal : Vec0Background::Priority::kLow);
}

void refresh_in_background(const std::shared_ptr<SharedEntry>& entry) {
  std::optional<TableShape> shape;
  bool kept = false;
  {
    std::lock_guard lock(entry->mu);
    shape = entry->shape;
    kept = entry->kept;
  }
  if (shape) refresh_in_background(entry, *shape, kept);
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
      [&](std::int64_t, std::size_t size, const std::uint8_t* validity, std::size_t,
          const void* rowid_blob, const void* vectors) {
        valid.resize(size);
        rowids.resize(size);
        squared.resize(std::max(squared.size(), size));
        for (std::size_t i = 0; i < size; ++i) valid[i] = live(validity, i) ? 1 : 0;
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

// Offers every vector of the chunks [first, last) of `snap` to `nearest`.
void scan_copy_part(const Snapshot& snap, std::size_t first, std::size_t last,
                    const std::vector<float>& query, NearestSet& nearest) {
  const auto dims = static_cast<std::size_t>(snap.dims);
  float squared[kScanBlock];
  for (std::size_t c = first; c < last; ++c) {
    const CopyChunk& chunk = *snap.chunks[c];
    const std::size_t n = chunk.rowids.size();
    for (std::size_t start = 0; start < n; start += kScanBlock) {
      const std::size_t count = std::min(kScanBlock, n - start);
      squared_l2_distances(query.data(), chunk.vectors.data() + start * dims, count, dims, squared);
      nearest.offer_block(squared, chunk.rowids.data() + start, nullptr, count);
    }
  }
}

// A copy whose vectors fill this much memory for each thread or more is
// scanned by up to four threads at once, each over its own run of chunks
// holding about as many vectors as the others: one core's pass is bound by
// how fast it reads memory, and several read it faster. Below that,
// starting a thread costs about what it saves.
constexpr std::size_t kScanBytesPerThread = std::size_t{8} << 20;

void scan_copy(const Snapshot& snap, const std::vector<float>& query, std::size_t k,
               NearestSet& nearest) {
  const std::size_t chunks = snap.chunks.size();
  std::size_t vectors = 0;
  for (const ChunkPtr& chunk : snap.chunks) vectors += chunk->rowids.size();
  const std::size_t bytes = vectors * static_cast<std::size_t>(snap.dims) * sizeof(float);
  const std::size_t parts = std::min(
      {std::max<std::size_t>(
           std::min<std::size_t>(std::thread::hardware_concurrency(), kMaxScanThreads), 1),
       std::max<std::size_t>(bytes / kScanBytesPerThread, 1), std::max<std::size_t>(chunks, 1)});
  if (parts == 1) {
    scan_copy_part(snap, 0, chunks, query, nearest);
    return;
  }
  // Part p ends at the first chunk boundary past p + 1 shares of the vectors.
  std::vector<std::size_t> ends;
  for (std::size_t c = 0, seen = 0; c < chunks; ++c) {
    seen += snap.chunks[c]->rowids.size();
    while (ends.size() + 1 < parts && seen * parts >= (ends.size() + 1) * vectors)
      ends.push_back(c + 1);
  }
  ends.push_back(chunks);
  split_scans.fetch_add(1, std::memory_order_relaxed);
  std::vector<NearestSet> found(ends.size(), NearestSet(k));
  {
    std::vector<std::jthread> helpers;
    for (std::size_t part = 1; part < ends.size(); ++part) {
      auto scan_part = [&, part] {
        scan_copy_part(snap, ends[part - 1], ends[part], query, found[part]);
      };
      try {
        helpers.emplace_back(scan_part);
      } catch (const std::system_error&) {
        scan_part();  // no thread to be had: this one scans it
      }
    }
    scan_copy_part(snap, 0, ends[0], query, found[0]);
  }
  for (const NearestSet& part : found) nearest.merge(part);
}

int knn_search(Vec0Table* t, const std::vector<float>& query, std::int64_t k, Vec0Cursor* cursor) {
  std::optional<NearestSet> nearest(std::in_place, static_cast<std::size_t>(k));

  SnapshotPtr snap;
  bool scanned = false;
  if (!t->dirty) {
    Fingerprint fp;
    if (int rc = read_fingerprint(t, fp); rc != SQLITE_OK) return rc;
    const bool fresh = sqlite3_get_autocommit(t->db) != 0;
    unsigned data_version = 0;
    sqlite3_file_control(t->db, t->schema.c_str(), SQLITE_FCNTL_DATA_VERSION, &data_version);
    std::uint64_t generation, epoch;
    SnapshotPtr base;
    std::set<std::int64_t> reread;
    bool committing, current;
    {
      std::lock_guard lock(t->shared->mu);
      generation = t->shared->generation;
      epoch = t->shared->epoch;
      base = t->shared->snapshot;
      committing = t->shared->committing > 0;
      current = base && !base->stale && base->fingerprint == fp && base->dims == t->dims;
      if (current && (fresh || t->fresh_view == std::pair{data_version, generation})) {
        snap = base;
        t->shared->last_used = std::chrono::steady_clock::now();
      } else {
        reread = t->shared->reread;
      }
    }
    if (fresh) t->fresh_view = std::pair{data_version, generation};
    if (!snap) {
      if (const std::string file = database_file(t); !file.empty()) {
        // This search reads the table: through a mapped reader when it runs
        // in a statement of its own (the reader's later view of it differs at
        // most by commits made during the statement), else as this
        // connection sees it (inside a transaction, whose view may be older
        // than any reader's). The copy is brought up to date after it, on a
        // thread of its own, so that the two do not share the machine;
        // unless a commit of ours is about to do that.
        table_scans.fetch_add(1, std::memory_order_relaxed);
        if (sqlite3_get_autocommit(t->db) != 0)
          scanned = scan_mapped(t, file, fp, generation, query, k, *nearest);
        if (!scanned) {
          nearest.emplace(static_cast<std::size_t>(k));
          if (int rc = scan_chunks(t, query, *nearest); rc != SQLITE_OK) return rc;
          scanned = true;
        }
        if (!committing && !current) refresh_in_background(t->shared);
      } else {
        // A database of this connection alone: the copy is made here (its
        // only connection's view is the latest).
        std::shared_ptr<Snapshot> built;
        if (int rc = refresh_snapshot(t, base.get(), reread, built); rc != SQLITE_OK) return rc;
        snap = built;
        install(*t->shared, std::move(built), base, generation, epoch);
      }
    }
  }

  if (snap) {
    scan_copy(*snap, query, static_cast<std::size_t>(k), *nearest);
  } else if (!scanned) {
    table_scans.fetch_add(1, std::memory_order_relaxed);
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

// ---- Commits and the shared copy -------------------------------------------
//
// A commit of ours brings its chunks to the shared copy in place: the
// chunks its writes touched are read as its sync leaves them (inside the
// transaction, which holds the database's write lock, so that is what the
// commit makes) and take the place of theirs in a new copy that shares every
// other chunk with the old. The copy stays fit for use when it matched the
// table before the first write; else (a writer outside this process came
// between, or the write was too large to read at the commit) it is marked
// stale and refreshed in the background.

// The first write of a transaction to the table.
void begin_writes(Vec0Table* t) {
  t->commit = {};
  bool copied = false;
  {
    std::lock_guard lock(t->shared->mu);
    copied = t->shared->snapshot != nullptr;
  }
  if (Fingerprint fp; copied && read_fingerprint(t, fp) == SQLITE_OK) t->commit.before = fp;
}

// Reads the touched chunks and the fingerprint as the commit leaves them.
void read_commit(Vec0Table* t) {
  Fingerprint after;
  if (read_fingerprint(t, after) != SQLITE_OK) return;
  const std::size_t dims = static_cast<std::size_t>(t->dims);
  std::vector<std::pair<std::int64_t, ChunkPtr>> chunks;
  for (const std::int64_t id : t->commit.touched) {
    ChunkPtr chunk;
    if (for_each_chunk(
            t,
            [&](std::int64_t chunk_id, std::size_t size, const std::uint8_t* validity,
                std::size_t validity_bytes, const void* rowids, const void* vectors) {
              chunk = copy_chunk(chunk_id, size, validity, validity_bytes, rowids, vectors, dims);
            },
            std::pair{id, id}) != SQLITE_OK)
      return;
    chunks.emplace_back(id, std::move(chunk));
  }
  t->commit.after = after;
  t->commit.chunks = std::move(chunks);
}

// `chunks` (by id, null for a chunk that is gone) in place of theirs in
// `copy` (by id).
std::vector<ChunkPtr> replace_chunks(const std::vector<ChunkPtr>& copy,
                                     const std::vector<std::pair<std::int64_t, ChunkPtr>>& chunks) {
  std::vector<ChunkPtr> out;
  out.reserve(copy.size() + chunks.size());
  auto next = chunks.begin();
  for (const ChunkPtr& chunk : copy) {
    for (; next != chunks.end() && next->first < chunk->id; ++next)
      if (next->second) out.push_back(next->second);
    if (next != chunks.end() && next->first == chunk->id) {
      if (next->second) out.push_back(next->second);
      ++next;
    } else {
      out.push_back(chunk);
    }
  }
  for (; next != chunks.end(); ++next)
    if (next->second) out.push_back(next->second);
  return out;
}

void apply_commit(Vec0Table* t) {
  SharedEntry& entry = *t->shared;
  const bool under_way = Vec0Background::instance().under_way(&entry);
  SnapshotPtr replaced;  // freed unlocked
  bool refresh = false;
  {
    std::lock_guard lock(entry.mu);
    ++entry.generation;
    if (entry.snapshot) {
      auto next = std::make_shared<Snapshot>();
      next->dims = entry.snapshot->dims;
      if (t->commit.after) {
        next->chunks = replace_chunks(entry.snapshot->chunks, t->commit.chunks);
        next->fingerprint = *t->commit.after;
        next->stale = entry.snapshot->stale || !t->commit.before ||
                      entry.snapshot->fingerprint != *t->commit.before;
      } else {
        next->chunks = entry.snapshot->chunks;
        next->fingerprint = entry.snapshot->fingerprint;
        next->stale = true;
        entry.reread.insert(t->commit.touched.begin(), t->commit.touched.end());
      }
      refresh = next->stale;
      replaced = std::move(entry.snapshot);
      entry.snapshot = std::move(next);
      entry.last_used = std::chrono::steady_clock::now();
    } else {
      // A read under way may have seen the table before this commit.
      if (under_way) entry.reread.insert(t->commit.touched.begin(), t->commit.touched.end());
      refresh = entry.kept;
    }
  }
  if (refresh) refresh_in_background(t->shared);
}

// The transaction ended, committed or rolled back.
void end_writes(Vec0Table* t) {
  if (t->commit.syncing) {
    std::lock_guard lock(t->shared->mu);
    --t->shared->committing;
  }
  t->commit = {};
  t->dirty = false;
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
  t->commit.touched.insert(chunk_id);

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
  t->commit.touched.insert(chunk_id);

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
  t->commit.touched.insert(where->first);
  return t->blob_io("_vector_chunks00", "vectors", where->first, v.data(), t->dims * 4,
                    where->second * t->dims * 4, true);
}

int x_update(sqlite3_vtab* vtab, int argc, sqlite3_value** argv, sqlite3_int64* out_rowid) {
  auto* t = static_cast<Vec0Table*>(vtab);
  if (!t->dirty) begin_writes(t);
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

// The chunks a commit touched, read as its sync leaves them, when the
// shared copy is to take them: at most this many; a larger write is
// brought to the copy by a refresh in the background.
constexpr std::size_t kMaxChunksReadAtCommit = 64;

int x_sync(sqlite3_vtab* vtab) {
  auto* t = static_cast<Vec0Table*>(vtab);
  if (!t->dirty) return SQLITE_OK;
  bool copied = false;
  {
    std::lock_guard lock(t->shared->mu);
    ++t->shared->generation;
    if (!t->commit.syncing) ++t->shared->committing;
    t->commit.syncing = true;
    copied = t->shared->snapshot != nullptr;
  }
  if (copied && t->commit.touched.size() <= kMaxChunksReadAtCommit) read_commit(t);
  return SQLITE_OK;
}

int x_commit(sqlite3_vtab* vtab) {
  auto* t = static_cast<Vec0Table*>(vtab);
  if (t->dirty) apply_commit(t);
  end_writes(t);
  return SQLITE_OK;
}

int x_rollback(sqlite3_vtab* vtab) {
  end_writes(static_cast<Vec0Table*>(vtab));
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

int keep_vec0_copies(sqlite3* db) {
  const std::string file = database_file(db, "main");
  if (file.empty()) return SQLITE_OK;
  Registry::instance().keep_file(file);
  std::vector<std::string> names;
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v2(db,
                              "SELECT name FROM main.sqlite_master WHERE type = 'table' AND "
                              "sql LIKE 'CREATE VIRTUAL TABLE%USING vec0(%'",
                              -1, &s, nullptr);
  while (rc == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
    names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
  if (rc == SQLITE_OK) rc = sqlite3_finalize(s);
  if (rc != SQLITE_OK) return rc;
  for (const std::string& name : names) {
    // Naming the table connects it (its first connection in this process
    // starts the build of its copy); one connected before has its copy
    // built here.
    const std::string sql = "SELECT rowid FROM main." + quote_identifier(name) + " WHERE rowid = 0";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK) {
      if (auto entry = Registry::instance().find(registry_key(db, "main", name)))
        refresh_if_kept(entry);
    }
    sqlite3_finalize(s);
  }
  return SQLITE_OK;
}

void drop_idle_vec0_copies(std::chrono::steady_clock::duration idle) {
  Registry::instance().drop_idle(idle);
}

std::size_t vec0_shared_copy_count_for_testing() { return Registry::instance().count(); }

Vec0Counts vec0_counts_for_testing() {
  return {table_scans.load(std::memory_order_relaxed), chunks_read.load(std::memory_order_relaxed),
          split_scans.load(std::memory_order_relaxed),
          split_builds.load(std::memory_order_relaxed)};
}

void forget_vec0_copies_for_testing() { Registry::instance().forget_for_testing(); }

}  // namespace tarsk::base::sqlite
