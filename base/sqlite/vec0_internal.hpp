#pragma once

// What the two halves of the vec0 module share: the virtual table and its
// cursor (vec0.cpp) and the shared in-memory copies of its tables, their
// searches and the commits that bring them up to date (vec0_copy.cpp).
// Internal to those two files.

#include <sqlite3.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/sqlite/identifier.hpp"
#include "base/sqlite/vec0_background.hpp"

namespace tarsk::base::sqlite::vec0_detail {

constexpr int kChunkSize = 1024;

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

// An allocator for a copy's vectors: its elements are left as the memory
// had them when made without a value (the vectors are read over them at
// once, and filling them first would be a pass over the whole copy for
// nothing), and its blocks start on a cache line, so that the scan's
// 64-byte loads of 1,536-byte vectors never straddle two lines (malloc's
// large blocks start 16 bytes into a page).
template <typename T>
struct UninitializedAllocator {
  using value_type = T;
  static constexpr std::align_val_t kAlignment{64};
  template <typename U>
  struct rebind {
    using other = UninitializedAllocator<U>;
  };
  UninitializedAllocator() = default;
  template <typename U>
  UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), kAlignment)); }
  void deallocate(T* p, std::size_t) noexcept { ::operator delete(p, kAlignment); }
  template <typename U>
  bool operator==(const UninitializedAllocator<U>&) const noexcept {
    return true;
  }
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// One chunk of a table as its copy holds it: the chunk's slot count and
// validity bitmap as the table has them, and its live rows in slot order.
// Never changed once made: copies share the chunks they have in common.
struct CopyChunk {
  std::int64_t id = 0;
  std::int64_t size = 0;
  std::vector<std::uint8_t> validity;
  std::vector<std::int64_t> rowids;
  std::vector<float, UninitializedAllocator<float>> vectors;  // rowids.size() * dims, contiguous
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
  kStmtChunkListRange,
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
  // The table's fingerprint as this connection last read it outside an
  // explicit transaction, with the file's data version then.
  std::optional<std::pair<unsigned, Fingerprint>> known_fingerprint;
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
      case kStmtChunkListRange:
        sql = "SELECT chunk_id, size, validity, rowids FROM " + shadow("_chunks") +
              " WHERE chunk_id BETWEEN ?1 AND ?2 ORDER BY chunk_id";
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

struct Vec0Cursor : sqlite3_vtab_cursor {
  std::vector<std::int64_t> rowids;
  std::vector<float> distances;  // for a k-NN plan
  std::int64_t k = 0;
  bool knn = false;
  std::size_t pos = 0;
};

// Defined in vec0_copy.cpp.

std::string database_file(sqlite3* db, const std::string& schema);
std::string registry_key(sqlite3* db, const std::string& schema, const std::string& name);
void bump_epoch(Vec0Table* t);
void refresh_if_kept(const std::shared_ptr<SharedEntry>& entry);
int knn_search(Vec0Table* t, const std::vector<float>& query, std::int64_t k, Vec0Cursor* cursor);
void begin_writes(Vec0Table* t);
void read_commit(Vec0Table* t);
void apply_commit(Vec0Table* t);
void end_writes(Vec0Table* t);

}  // namespace tarsk::base::sqlite::vec0_detail
