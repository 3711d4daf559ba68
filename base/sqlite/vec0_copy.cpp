#include "base/sqlite/vec0_internal.hpp"

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <set>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/sqlite/identifier.hpp"
#include "base/sqlite/vec0.hpp"
#include "base/sqlite/vec0_background.hpp"
#include "base/sqlite/vector_distance.hpp"

namespace tarsk::base::sqlite {
namespace vec0_detail {
namespace {

constexpr std::size_t kScanBlock = 256;
// The longest a search waits for a kept copy under way before it reads the
// table itself.
constexpr auto kKeptCopyWait = std::chrono::seconds(10);
// The most threads a search of a copy, or the read of one, is shared among.
constexpr std::size_t kMaxScanThreads = 4;

std::atomic<std::uint64_t> table_scans{0};
std::atomic<std::uint64_t> chunks_read{0};
std::atomic<std::uint64_t> split_scans{0};
std::atomic<std::uint64_t> split_builds{0};

}  // namespace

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

namespace {
void refresh_in_background(const std::shared_ptr<SharedEntry>& entry);
}  // namespace

// A kept copy that is missing or behind is brought up to date.
void refresh_if_kept(const std::shared_ptr<SharedEntry>& entry) {
  bool refresh = false;
  {
    std::lock_guard lock(entry->mu);
    refresh = entry->kept && (!entry->snapshot || entry->snapshot->stale);
  }
  if (refresh) refresh_in_background(entry);
}

namespace {

// Walks the chunks of the table in the connection's own view that statement
// `id` lists (chunk id, slot count, validity bitmap, rowid array and, when
// `with_vectors`, the vectors), those whose ids are in `range` when given.
// `visit` gets the id, slot count, validity bitmap (and its length), rowid
// array and vectors (null without them) of each chunk, and gives SQLITE_OK
// to go on. A walk given a stop token (a background build) checks it before
// each chunk and ends with SQLITE_INTERRUPT once stop is requested.
template <typename Visit>
int walk_chunks(Vec0Table* t, StatementId id, bool with_vectors, Visit&& visit,
                std::optional<std::pair<std::int64_t, std::int64_t>> range, std::stop_token stop) {
  sqlite3_stmt* s = t->stmt(id);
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
    const auto chunk = sqlite3_column_int64(s, 0);
    const auto size = sqlite3_column_int64(s, 1);
    const auto* validity = static_cast<const std::uint8_t*>(sqlite3_column_blob(s, 2));
    const auto validity_bytes = sqlite3_column_bytes(s, 2);
    const auto* rowids = sqlite3_column_blob(s, 3);
    const auto rowid_bytes = sqlite3_column_bytes(s, 3);
    const void* vectors = with_vectors ? sqlite3_column_blob(s, 4) : nullptr;
    const auto vector_bytes = with_vectors ? sqlite3_column_bytes(s, 4) : 0;
    if (size < 0 || size > 1 << 20 || validity_bytes * 8 < size || rowid_bytes < size * 8 ||
        (with_vectors && vector_bytes < size * t->dims * 4)) {
      t->set_error("vec0: chunk " + std::to_string(chunk) + " of " + t->name + " is damaged");
      sqlite3_reset(s);
      return SQLITE_CORRUPT;
    }
    if (int visited = visit(chunk, static_cast<std::size_t>(size), validity,
                            static_cast<std::size_t>(validity_bytes), rowids, vectors);
        visited != SQLITE_OK) {
      sqlite3_reset(s);
      return visited;
    }
  }
  sqlite3_reset(s);
  return rc == SQLITE_DONE ? SQLITE_OK : t->fail();
}

// Every chunk of the table with its vectors (those whose ids are in
// `range` when given), as walk_chunks walks them; `visit` gives nothing.
template <typename Visit>
int for_each_chunk(Vec0Table* t, Visit&& visit,
                   std::optional<std::pair<std::int64_t, std::int64_t>> range = std::nullopt,
                   std::stop_token stop = {}) {
  return walk_chunks(
      t, range ? kStmtChunkRange : kStmtAllChunks, true,
      [&](auto&&... chunk) {
        visit(chunk...);
        return SQLITE_OK;
      },
      range, stop);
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

// The vectors of a table's chunks read through one incremental blob,
// moved from row to row of the vector table: straight into the copy's
// memory, each overflow page of the row by one read of the file where
// nothing in the page cache or the write-ahead log stands for it. Reading
// the row's column instead first copies all of its 1.5 MB (at 384
// dimensions) into a buffer of SQLite's own, page by page through the page
// cache.
class VectorBlob {
 public:
  explicit VectorBlob(Vec0Table* t) : t_(t) {}
  ~VectorBlob() { sqlite3_blob_close(blob_); }
  VectorBlob(const VectorBlob&) = delete;
  VectorBlob& operator=(const VectorBlob&) = delete;

  // The first `n` bytes of chunk `id`'s vectors into `out`, once the row is
  // known to hold at least `at_least` bytes. SQLITE_NOTFOUND for a chunk
  // with no row of vectors.
  int read(std::int64_t id, std::size_t at_least, void* out, std::size_t n) {
    int rc = blob_ == nullptr ? sqlite3_blob_open(t_->db, t_->schema.c_str(),
                                                  t_->shadow_name("_vector_chunks00").c_str(),
                                                  "vectors", id, 0, &blob_)
                              : sqlite3_blob_reopen(blob_, id);
    if (rc != SQLITE_OK) {
      // A handle that failed to move can only be closed.
      sqlite3_blob_close(blob_);
      blob_ = nullptr;
      return rc == SQLITE_ERROR ? SQLITE_NOTFOUND : t_->fail();
    }
    if (static_cast<std::size_t>(sqlite3_blob_bytes(blob_)) < at_least) return SQLITE_CORRUPT;
    if (n == 0) return SQLITE_OK;
    rc = sqlite3_blob_read(blob_, out, static_cast<int>(n), 0);
    return rc == SQLITE_OK ? rc : t_->fail();
  }

 private:
  Vec0Table* t_;
  sqlite3_blob* blob_ = nullptr;
};

// The copy of one chunk (its slot count, bitmap and rowid array as the
// table has them) with its vectors read through `blob`: the slots up to
// its last live one, the dead ones among them then closed up. Null, with
// SQLITE_OK, for a chunk with no row of vectors.
int copy_chunk_by_blob(Vec0Table* t, VectorBlob& blob, std::int64_t id, std::size_t size,
                       const std::uint8_t* validity, std::size_t validity_bytes,
                       const void* rowid_blob, ChunkPtr& out) {
  const auto dims = static_cast<std::size_t>(t->dims);
  auto chunk = std::make_shared<CopyChunk>();
  chunk->id = id;
  chunk->size = static_cast<std::int64_t>(size);
  chunk->validity.assign(validity, validity + validity_bytes);
  std::size_t n = 0, span = 0;
  for (std::size_t i = 0; i < size; ++i) {
    if (!live(validity, i)) continue;
    ++n;
    span = i + 1;
  }
  chunk->rowids.resize(n);
  chunk->vectors.resize(span * dims);
  const int rc =
      blob.read(id, size * dims * 4, chunk->vectors.data(), chunk->vectors.size() * sizeof(float));
  if (rc == SQLITE_NOTFOUND) return SQLITE_OK;
  if (rc == SQLITE_CORRUPT) {
    t->set_error("vec0: chunk " + std::to_string(id) + " of " + t->name + " is damaged");
    return rc;
  }
  if (rc != SQLITE_OK) return rc;
  float* const vectors = chunk->vectors.data();
  std::size_t j = 0;
  for (std::size_t i = 0; i < span; ++i) {
    if (!live(validity, i)) continue;
    std::memcpy(&chunk->rowids[j], static_cast<const char*>(rowid_blob) + i * 8, 8);
    if (i != j) std::memmove(vectors + j * dims, vectors + i * dims, dims * sizeof(float));
    ++j;
  }
  if (n < span) {
    chunk->vectors.resize(n * dims);
    // A chunk that lost many of its rows holds no more than it shows.
    if (n < span - span / 4) chunk->vectors.shrink_to_fit();
  }
  chunks_read.fetch_add(1, std::memory_order_relaxed);
  out = std::move(chunk);
  return SQLITE_OK;
}

// Reads the chunks `wanted` (in the table's order) through `t` into their
// places in `chunks`, chunks listed one after another in one pass.
int read_chunks(Vec0Table* t, const Wanted* wanted, std::size_t count,
                std::vector<ChunkPtr>& chunks, std::stop_token stop) {
  VectorBlob blob(t);
  for (std::size_t first = 0; first < count;) {
    std::size_t end = first + 1;
    while (end < count && wanted[end].at == wanted[end - 1].at + 1) ++end;
    std::size_t next = first;
    int rc = walk_chunks(
        t, kStmtChunkListRange, false,
        [&](std::int64_t id, std::size_t size, const std::uint8_t* validity,
            std::size_t validity_bytes, const void* rowids, const void*) {
          while (next < end && wanted[next].id < id) ++next;
          if (next == end || wanted[next].id != id) return SQLITE_OK;
          return copy_chunk_by_blob(t, blob, id, size, validity, validity_bytes, rowids,
                                    chunks[wanted[next++].at]);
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
// threads at once, each over its own share through a reader of its own (a
// MappedReader that maps nothing), used only when it sees the table with
// `snap`'s fingerprint (else `t` reads that share after the others): the
// reads of the file and the faulting in of the copy's memory, not the
// memory's speed, bound one thread's read.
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

// A read-only connection of our own on a table's database file, in one
// read transaction. A search's reader reads the file's pages through a
// memory map (through SQLite's page reads, each page of a chunk's vectors
// costs a system call: 0.9 s against 0.2 s for the 1.5 GB of a million
// 384-dimensional vectors); the map covers at most SQLite's own limit of
// about 2 GB of the file, and pages beyond it are read as usual. A copy's
// reader maps nothing: it reads the vectors straight into the copy
// (VectorBlob), and the pages a map would bring into the process would
// double what it holds while the copy is made.
class MappedReader {
 public:
  enum class Map { kYes, kNo };
  MappedReader(const std::string& file, const std::string& name, const std::string& column,
               int dims, Map map = Map::kYes) {
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) !=
            SQLITE_OK ||
        sqlite3_exec(db_, map == Map::kYes ? "PRAGMA mmap_size=2147418112; BEGIN" : "BEGIN",
                     nullptr, nullptr, nullptr) != SQLITE_OK) {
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
  MappedReader(const std::string& file, const Vec0Table& like, Map map = Map::kYes)
      : MappedReader(file, like.name, like.column, like.dims, map) {}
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

}  // namespace

// Beside the overload it calls, which a name in the unnamed namespace would hide.
std::string database_file(Vec0Table* t) { return database_file(t->db, t->schema); }

namespace {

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
        MappedReader reader(file, *t, MappedReader::Map::kNo);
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
          MappedReader reader(shape.file, shape.name, shape.column, shape.dims,
                              MappedReader::Map::kNo);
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

// Helper threads for the scans of copies, made at the first scan that
// wants them and parked between scans. A thread made for each scan starts
// wherever the kernel places a new thread, which is often a core the scan
// already keeps busy; there it waits for that thread's turn to end (a few
// milliseconds, longer than a whole scan of a smaller copy) while the
// others share its runs. A parked thread that is woken goes to an idle
// core. One scan at a time has them; a scan meanwhile makes threads of its
// own as before.
class ScanHelpers {
 public:
  static ScanHelpers& instance() {
    // Never destroyed: the threads stay parked until the process ends, and
    // a scan on another thread during exit finds them still there.
    static ScanHelpers* const helpers = new ScanHelpers;
    return *helpers;
  }

  // Runs `work(1)` to `work(n)` on parked threads, `n` at most `wanted`,
  // and `work(0)` on this one, and returns once every one has returned;
  // `work` takes its share of the scan until none is left, so fewer
  // threads than wanted still do all of it. False, with nothing run, when
  // another scan has the helpers, or in a child forked from the process
  // that made them (a child has none of its parent's threads).
  bool run(std::size_t wanted, const std::function<void(std::size_t)>& work) {
    std::unique_lock lock(mu_, std::try_to_lock);
    if (!lock.owns_lock() || ::getpid() != pid_) return false;
    wanted = std::min(wanted, kMaxScanThreads - 1);
    while (made_ < wanted) {
      try {
        threads_[made_] = std::thread([this, index = made_] { serve(index); });
      } catch (const std::system_error&) {
        break;  // no thread to be had: those made take its share
      }
      ++made_;
    }
    const std::size_t used = std::min(wanted, made_);
    job_ = &work;
    left_.store(used, std::memory_order_relaxed);
    for (std::size_t i = 0; i < used; ++i) go_[i].release();
    // The helpers hold `work` (and what it refers to, on the caller's
    // stack) until each has counted itself out.
    struct WaitForHelpers {
      std::atomic<std::size_t>& left;
      ~WaitForHelpers() {
        for (std::size_t n; (n = left.load(std::memory_order_acquire)) != 0;)
          left.wait(n, std::memory_order_acquire);
      }
    } wait{left_};
    work(0);
    return true;
  }

 private:
  ScanHelpers() = default;

  [[noreturn]] void serve(std::size_t index) {
    for (;;) {
      go_[index].acquire();
      (*job_)(index + 1);
      if (left_.fetch_sub(1, std::memory_order_acq_rel) == 1) left_.notify_one();
    }
  }

  std::mutex mu_;
  const pid_t pid_ = ::getpid();
  std::size_t made_ = 0;
  std::thread threads_[kMaxScanThreads - 1];
  std::binary_semaphore go_[kMaxScanThreads - 1]{std::binary_semaphore(0), std::binary_semaphore(0),
                                                 std::binary_semaphore(0)};
  const std::function<void(std::size_t)>* job_ = nullptr;
  std::atomic<std::size_t> left_{0};
};

// The machine's processors (the count read from the system once: asking
// again opens a file each time).
std::size_t processors() {
  static const std::size_t count = std::max(1u, std::thread::hardware_concurrency());
  return count;
}

// A copy whose vectors fill this much memory for each thread or more is
// scanned by up to four threads at once, each over runs of chunks holding
// about as many vectors as the others: one core's pass is bound by
// how fast it reads memory, and several read it faster. Below that,
// starting a thread costs about what it saves.
constexpr std::size_t kScanBytesPerThread = std::size_t{8} << 20;
// How many runs of chunks a scan shared among threads is cut into, for each
// thread.
constexpr std::size_t kRunsPerThread = 4;

void scan_copy(const Snapshot& snap, const std::vector<float>& query, std::size_t k,
               NearestSet& nearest) {
  const std::size_t chunks = snap.chunks.size();
  std::size_t vectors = 0;
  for (const ChunkPtr& chunk : snap.chunks) vectors += chunk->rowids.size();
  const std::size_t bytes = vectors * static_cast<std::size_t>(snap.dims) * sizeof(float);
  const std::size_t parts = std::min({std::min(processors(), kMaxScanThreads),
                                      std::max<std::size_t>(bytes / kScanBytesPerThread, 1),
                                      std::max<std::size_t>(chunks, 1)});
  if (parts == 1) {
    scan_copy_part(snap, 0, chunks, query, nearest);
    return;
  }
  // The copy in runs of chunks holding about as many vectors each, a few
  // for each thread, taken in turn by whichever thread is free: a thread
  // whose core is shared with other work takes fewer. Run r ends at the
  // first chunk boundary past r + 1 shares of the vectors.
  const std::size_t threads = parts;
  const std::size_t runs = std::min(chunks, threads * kRunsPerThread);
  std::vector<std::size_t> ends;
  for (std::size_t c = 0, seen = 0; c < chunks; ++c) {
    seen += snap.chunks[c]->rowids.size();
    while (ends.size() + 1 < runs && seen * runs >= (ends.size() + 1) * vectors)
      ends.push_back(c + 1);
  }
  ends.push_back(chunks);
  split_scans.fetch_add(1, std::memory_order_relaxed);
  std::vector<NearestSet> found(threads, NearestSet(k));
  std::atomic<std::size_t> next{0};
  const auto work = [&](std::size_t thread) {
    for (std::size_t run; (run = next.fetch_add(1, std::memory_order_relaxed)) < ends.size();)
      scan_copy_part(snap, run == 0 ? 0 : ends[run - 1], ends[run], query, found[thread]);
  };
  if (!ScanHelpers::instance().run(threads - 1, work)) {
    std::vector<std::jthread> helpers;
    for (std::size_t thread = 1; thread < threads; ++thread) {
      try {
        helpers.emplace_back(work, thread);
      } catch (const std::system_error&) {
        break;  // no thread to be had: the others take its runs
      }
    }
    work(0);
  }
  for (const NearestSet& part : found) nearest.merge(part);
}

}  // namespace

int knn_search(Vec0Table* t, const std::vector<float>& query, std::int64_t k, Vec0Cursor* cursor) {
  std::optional<NearestSet> nearest(std::in_place, static_cast<std::size_t>(k));

  SnapshotPtr snap;
  bool scanned = false;
  if (!t->dirty) {
    const bool fresh = sqlite3_get_autocommit(t->db) != 0;
    unsigned data_version = 0;
    sqlite3_file_control(t->db, t->schema.c_str(), SQLITE_FCNTL_DATA_VERSION, &data_version);
    // The fingerprint reads every chunk's row (about a millisecond for a
    // million vectors): outside a transaction of its own, a connection
    // whose file has seen no commit since its last search, by it or by any
    // other connection, reads the one it read then.
    Fingerprint fp;
    if (fresh && t->known_fingerprint && t->known_fingerprint->first == data_version) {
      fp = t->known_fingerprint->second;
    } else {
      if (int rc = read_fingerprint(t, fp); rc != SQLITE_OK) return rc;
      if (fresh) t->known_fingerprint = std::pair{data_version, fp};
    }
    std::uint64_t generation, epoch;
    SnapshotPtr base;
    std::set<std::int64_t> reread;
    bool committing, current, kept;
    const auto look = [&] {
      std::lock_guard lock(t->shared->mu);
      generation = t->shared->generation;
      epoch = t->shared->epoch;
      base = t->shared->snapshot;
      committing = t->shared->committing > 0;
      kept = t->shared->kept;
      current = base && !base->stale && base->fingerprint == fp && base->dims == t->dims;
      if (current && (fresh || t->fresh_view == std::pair{data_version, generation})) {
        snap = base;
        t->shared->last_used = std::chrono::steady_clock::now();
      } else {
        reread = t->shared->reread;
      }
    };
    look();
    if (fresh) t->fresh_view = std::pair{data_version, generation};
    if (!snap && !current && kept && fresh && !committing && !database_file(t).empty()) {
      // A kept copy being built or brought up to date: the search waits for
      // it rather than reading the table beside the build, which would
      // take as long as the build and hold the file's pages beside the
      // copy's memory (the first search of a program, exempt from the pace
      // of the rest, waits for the whole build; a search after another
      // process's commit, for the chunks it changed).
      refresh_in_background(t->shared);
      if (Vec0Background::instance().wait(t->shared.get(),
                                          std::chrono::steady_clock::now() + kKeptCopyWait))
        look();
    }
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

namespace {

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

}  // namespace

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

}  // namespace vec0_detail

void keep_vec0_copies_from_now(const std::string& file) {
  if (!file.empty()) vec0_detail::Registry::instance().keep_file(file);
}

int keep_vec0_copies(sqlite3* db) {
  const std::string file = vec0_detail::database_file(db, "main");
  if (file.empty()) return SQLITE_OK;
  vec0_detail::Registry::instance().keep_file(file);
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
      if (auto entry =
              vec0_detail::Registry::instance().find(vec0_detail::registry_key(db, "main", name)))
        vec0_detail::refresh_if_kept(entry);
    }
    sqlite3_finalize(s);
  }
  return SQLITE_OK;
}

void drop_idle_vec0_copies(std::chrono::steady_clock::duration idle) {
  vec0_detail::Registry::instance().drop_idle(idle);
}

std::size_t vec0_shared_copy_count_for_testing() {
  return vec0_detail::Registry::instance().count();
}

Vec0Counts vec0_counts_for_testing() {
  return {vec0_detail::table_scans.load(std::memory_order_relaxed),
          vec0_detail::chunks_read.load(std::memory_order_relaxed),
          vec0_detail::split_scans.load(std::memory_order_relaxed),
          vec0_detail::split_builds.load(std::memory_order_relaxed)};
}

void forget_vec0_copies_for_testing() { vec0_detail::Registry::instance().forget_for_testing(); }

}  // namespace tarsk::base::sqlite
