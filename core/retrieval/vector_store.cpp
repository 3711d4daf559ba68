/*
 * Stores each collection as two tables, a vec0 virtual table with the embeddings and a plain
 * "_meta" table with the chunk rows, tied together by equal rowids. Writes that touch both tables
 * pick or look up a rowid and use it in each, mostly inside a WriteScope that rolls back on an
 * early return. A vector table can be missing, or lack some rows, while the chunk rows stay:
 * readers and deletions allow for that, and ensure_vector_collection creates the table again.
 * Searches find neighbours in the vector table and join the chunk rows for their text.
 */
#include "core/retrieval/vector_store.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/result.hpp"
#include "base/sqlite/identifier.hpp"
#include "base/sqlite/vec0.hpp"

namespace tarsk::core {
namespace {

using base::sqlite::Connection;

constexpr std::string_view kVectorStoreTarget = "tarsk_core::vector_store";

std::string meta_name(std::string_view table) { return std::string(table) + "_meta"; }

// Turns a SQLite result into one that carries a CoreError, so that TRY can pass it up from
// functions returning this module's Result. The void case needs its own branch because there is no
// value to move out.
template <typename T>
Result<T> store(base::sqlite::Result<T>&& result) {
  if (!result) return std::unexpected(vector_store_error(result.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// The write of one insertion or rewrite: BEGIN IMMEDIATE, or a savepoint when
// the caller already holds a transaction. Rolled back unless committed.
class WriteScope {
 public:
  // SQLite refuses a BEGIN inside a transaction, so a caller's open one gets a savepoint instead.
  // BEGIN IMMEDIATE takes the write lock at once: the highest rowids read later in the scope
  // cannot be overtaken by another connection before the insertions.
  static Result<WriteScope> open(Connection& conn) {
    const bool nested = conn.in_transaction();
    TRY(store(conn.execute(nested ? "SAVEPOINT vector_store_write" : "BEGIN IMMEDIATE")));
    return WriteScope(conn, nested);
  }
  // Returning the scope inside a Result moves it. The moved-from object must be marked closed, or
  // its destructor would roll back the transaction the new owner has just taken over.
  WriteScope(WriteScope&& other) noexcept
      : conn_(other.conn_), nested_(other.nested_), open_(std::exchange(other.open_, false)) {}
  WriteScope& operator=(WriteScope&&) = delete;
  ~WriteScope() {
    if (!open_) return;
    // ROLLBACK TO undoes the work but leaves the savepoint on the stack, so RELEASE has to follow.
    // A plain ROLLBACK here would end the caller's whole transaction, with whatever it wrote
    // before this scope.
    if (nested_)
      (void)conn_->execute("ROLLBACK TO vector_store_write; RELEASE vector_store_write");
    else
      (void)conn_->execute("ROLLBACK");
  }
  Result<void> commit() {
    open_ = false;
    return store(conn_->execute(nested_ ? "RELEASE vector_store_write" : "COMMIT"));
  }

 private:
  WriteScope(Connection& conn, bool nested) : conn_(&conn), nested_(nested) {}
  Connection* conn_;
  bool nested_;
  bool open_ = true;
};

// An empty table has a NULL maximum, which COALESCE turns into 0, so that callers adding 1 start
// at rowid 1.
Result<std::int64_t> max_rowid(Connection& conn, const std::string& table) {
  auto stmt = TRY(store(conn.prepare("SELECT COALESCE(MAX(rowid), 0) AS max_rid FROM " +
                                     base::sqlite::quote_identifier(table))));
  if (!TRY(store(stmt.step()))) return 0;
  auto value = stmt.get_int64("max_rid");
  return value ? *value : 0;
}

// The rowid is given explicitly because it must equal that of the chunk row. It must also be free:
// vec0 refuses a second row under the same rowid, which is why rewriting a vector deletes the old
// one first.
Result<void> insert_vector(Connection& conn, const std::string& table, std::int64_t rowid,
                           const std::vector<float>& embedding) {
  return store(conn.run("INSERT INTO " + base::sqlite::quote_identifier(table) +
                            " (rowid, embedding) VALUES (?1, ?2)",
                        rowid, embedding_to_vector_text(embedding)));
}

}  // namespace

// Collection "kb_a-1" becomes table "vec_kb_a_1". Only the dash is replaced and other characters
// pass through, so statements still have to quote the name.
std::string vector_table_name(std::string_view collection_id) {
  std::string out = "vec_";
  out.reserve(4 + collection_id.size());
  for (char c : collection_id) out += c == '-' ? '_' : c;
  return out;
}

// Takes the collection id, not a table name: "kb_a-1" gives "vec_kb_a_1_meta". Code elsewhere that
// joins the chunk rows gets the name from here, so it follows any change to the naming.
std::string vector_chunk_table_name(std::string_view collection_id) {
  return meta_name(vector_table_name(collection_id));
}

// Writes the JSON-like array that vec0 parses: {0.5, -2} becomes "[0.5,-2]" and an empty vector
// "[]". std::to_chars without a precision gives the shortest digits that read back as the same
// float, whatever the locale.
std::string embedding_to_vector_text(const std::vector<float>& vector) {
  std::string out = "[";
  char buf[64];
  for (std::size_t i = 0; i < vector.size(); ++i) {
    if (i > 0) out += ',';
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, vector[i], std::chars_format::fixed);
    if (ec != std::errc()) {
      // Only the very largest floats need more than the buffer: write them whole.
      std::string wide(128, '\0');
      auto r = std::to_chars(wide.data(), wide.data() + wide.size(), vector[i],
                             std::chars_format::fixed);
      out.append(wide.data(), r.ptr);
      continue;
    }
    out.append(buf, end);
  }
  out += ']';
  return out;
}

CoreError vector_store_error(const base::sqlite::Error& error) {
  return CoreError::provider("Vector store error: " + error.message);
}

// Reads the length out of a table's CREATE statement: in "embedding float[384]" the search stops
// at "float[", the 6 skips those characters, and the text up to the bracket gives 384. A missing
// marker, empty brackets or anything but one whole number gives nullopt.
std::optional<std::size_t> parse_vector_dimension(std::string_view sql) {
  const auto start = sql.find("float[");
  if (start == std::string_view::npos) return std::nullopt;
  std::string_view rest = sql.substr(start + 6);
  const auto close = rest.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view digits = rest.substr(0, close);
  // std::from_chars does not accept a leading plus sign, so it is taken off first. A lone "+"
  // leaves nothing and counts as no number.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::size_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Checking the end as well as the error rejects text such as "38x", where parsing succeeds on 38
  // and stops early. A number too large for size_t comes back as an error.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// Virtual tables are listed in sqlite_master with type 'table' too, so this serves both the vector
// table and the chunk table. The step yields true when a row was found, which is the answer
// itself.
Result<bool> vector_table_exists(Connection& conn, std::string_view table) {
  auto cached = TRY(
      store(conn.prepare_cached("SELECT name FROM sqlite_master WHERE type='table' AND name=?1")));
  base::sqlite::Statement& stmt = *cached;
  TRY(store(stmt.bind(1, table)));
  return store(stmt.step());
}

Result<void> execute_vector_sql(Connection& conn, const std::string& sql) {
  auto stmt = TRY(store(conn.prepare(sql)));
  return store(stmt.run());
}

// Makes both tables exist with vectors of the given length. When the vector table has another
// length it is dropped and created empty: going from float[384] to 768 removes the vectors of
// every document in the collection, while the chunk rows stay. Callers run it inside their
// WriteScope, so a later failure brings the old table back.
Result<void> ensure_vector_collection(Connection& conn, std::string_view collection_id,
                                      std::size_t dims) {
  const std::string table = vector_table_name(collection_id);
  const std::string meta = meta_name(table);
  // The id column is UNIQUE, so inserting a chunk id that is already there fails, and the writer's
  // scope then undoes its other rows as well.
  TRY(execute_vector_sql(conn, "CREATE TABLE IF NOT EXISTS " +
                                   base::sqlite::quote_identifier(meta) +
                                   " (\n"
                                   "rowid INTEGER PRIMARY KEY AUTOINCREMENT,\n"
                                   "id TEXT NOT NULL UNIQUE,\n"
                                   "document_id TEXT NOT NULL,\n"
                                   "chunk_index INTEGER NOT NULL,\n"
                                   "content TEXT NOT NULL\n"
                                   ")"));
  // Replacing, deleting and listing all look chunks up by document, which would otherwise scan the
  // whole table.
  TRY(execute_vector_sql(conn, "CREATE INDEX IF NOT EXISTS " +
                                   base::sqlite::quote_identifier("idx_" + table + "_doc") +
                                   " ON " + base::sqlite::quote_identifier(meta) +
                                   "(document_id)"));
  if (TRY(vector_table_exists(conn, table))) {
    auto stmt =
        TRY(store(conn.prepare("SELECT sql FROM sqlite_master WHERE type='table' AND name=?1")));
    TRY(store(stmt.bind(1, table)));
    if (TRY(store(stmt.step()))) {
      const std::string sql = TRY(store(stmt.get_text("sql")));
      // An unreadable length is nullopt and equals no dims, so such a table is rebuilt like one of
      // the wrong length.
      if (parse_vector_dimension(sql) == dims) {
        return execute_vector_sql(
            conn, "CREATE VIRTUAL TABLE IF NOT EXISTS " + base::sqlite::quote_identifier(table) +
                      " USING vec0(embedding float[" + std::to_string(dims) + "])");
      }
    }
    // SQLite refuses to drop a table while a SELECT on the same connection is still active. The
    // statement has stopped on its row, so it must be reset before the DROP.
    stmt.reset();
    (void)execute_vector_sql(conn, "DROP TABLE IF EXISTS " + base::sqlite::quote_identifier(table));
  }
  return execute_vector_sql(conn, "CREATE VIRTUAL TABLE IF NOT EXISTS " +
                                      base::sqlite::quote_identifier(table) +
                                      " USING vec0(embedding float[" + std::to_string(dims) + "])");
}

namespace {

// Shared body of the inserting and appending calls; replace decides whether the document's earlier
// rows go first. Chunk i belongs to embedding i, hence the check that the counts agree.
Result<void> write_chunk_embeddings(Connection& conn, std::string_view prefix,
                                    std::string_view owner_id, std::string_view document_id,
                                    const std::vector<TextChunk>& chunks,
                                    const std::vector<std::vector<float>>& embeddings,
                                    bool replace) {
  // With either list empty the call succeeds and touches nothing, so even with replace the
  // document's old rows stay. Clearing a document is the work of delete_document_vectors.
  if (chunks.empty() || embeddings.empty()) return {};
  if (chunks.size() != embeddings.size()) {
    return std::unexpected(
        CoreError::provider(fmt::format("Embedding count mismatch: got {} embeddings for {} chunks",
                                        embeddings.size(), chunks.size())));
  }
  const std::size_t expected = embeddings.front().size();
  // The lengths are compared before the scope opens, so a bad batch is turned away without a write
  // lock or a rebuilt table. The index in the message counts from 0.
  for (std::size_t i = 0; i < embeddings.size(); ++i) {
    if (embeddings[i].size() != expected) {
      return std::unexpected(CoreError::provider(
          fmt::format("Embedding dimension mismatch at record {}: got {} but expected {}", i,
                      embeddings[i].size(), expected)));
    }
  }
  // Prefix "kb" and owner "a-1" give collection "kb_a-1", the same form the ready-chunk search
  // builds for a knowledge base.
  const std::string collection = fmt::format("{}_{}", prefix, owner_id);
  const std::string table = vector_table_name(collection);
  const std::string meta = meta_name(table);

  auto scope = TRY(WriteScope::open(conn));
  // This has to come before the deletion, which reads the chunk table without checking that it
  // exists.
  TRY(ensure_vector_collection(conn, collection, expected));
  // The old rows go inside the same scope as the new ones come in, so a failed insertion leaves
  // the document as it was.
  if (replace) TRY(delete_document_rows(conn, table, document_id));
  const std::int64_t meta_max = TRY(max_rowid(conn, meta));
  auto vector_max = max_rowid(conn, table);
  // The next rowid must be free in both tables, and their maxima can differ, since chunk rows may
  // have no vector. With 7 in the chunk table and 5 in the vector table, numbering goes on at 8;
  // starting from the vector table alone would hit chunk row 6. A vector maximum that cannot be
  // read counts as 0.
  std::int64_t next = std::max(meta_max, vector_max ? *vector_max : 0) + 1;

  const std::string insert_meta = "INSERT INTO " + base::sqlite::quote_identifier(meta) +
                                  " (rowid, id, document_id, chunk_index, content) VALUES "
                                  "(?1, ?2, ?3, ?4, ?5)";
  for (std::size_t i = 0; i < chunks.size(); ++i, ++next) {
    TRY(insert_vector(conn, table, next, embeddings[i]));
    TRY(store(conn.run(insert_meta, next, chunks[i].id, document_id,
                       static_cast<std::int64_t>(chunks[i].chunk_index), chunks[i].content)));
  }
  return scope.commit();
}

}  // namespace

Result<void> insert_chunk_embeddings(Connection& conn, std::string_view prefix,
                                     std::string_view owner_id, std::string_view document_id,
                                     const std::vector<TextChunk>& chunks,
                                     const std::vector<std::vector<float>>& embeddings) {
  return write_chunk_embeddings(conn, prefix, owner_id, document_id, chunks, embeddings, true);
}

// Keeps the document's existing rows, so a document can be written in several batches. The chunk
// ids of each batch must be new to the collection.
Result<void> append_chunk_embeddings(Connection& conn, std::string_view prefix,
                                     std::string_view owner_id, std::string_view document_id,
                                     const std::vector<TextChunk>& chunks,
                                     const std::vector<std::vector<float>>& embeddings) {
  return write_chunk_embeddings(conn, prefix, owner_id, document_id, chunks, embeddings, false);
}

// A collection without a chunk table has nothing to delete, which counts as success.
Result<void> delete_document_vectors(Connection& conn, std::string_view collection_id,
                                     std::string_view document_id) {
  const std::string table = vector_table_name(collection_id);
  if (!TRY(vector_table_exists(conn, meta_name(table)))) return {};
  return delete_document_rows(conn, table, document_id);
}

// Expects the vector table's name, not a collection id, and an existing chunk table. The vector
// table knows no documents, only rowids, so these are collected from the chunk rows first; the
// chunk rows go last because they hold the only link. It opens no scope itself and runs in
// whatever transaction the caller holds.
Result<void> delete_document_rows(Connection& conn, std::string_view table,
                                  std::string_view document_id) {
  const std::string meta = meta_name(table);
  std::vector<std::int64_t> rowids;
  {
    auto stmt = TRY(store(conn.prepare("SELECT rowid FROM " + base::sqlite::quote_identifier(meta) +
                                       " WHERE document_id = ?1")));
    TRY(store(stmt.bind(1, document_id)));
    while (TRY(store(stmt.step()))) rowids.push_back(TRY(store(stmt.get_int64("rowid"))));
  }
  // A cleared index has dropped the vector table and kept the chunk rows.
  if (!rowids.empty() && TRY(vector_table_exists(conn, table))) {
    auto del = TRY(store(conn.prepare("DELETE FROM " + base::sqlite::quote_identifier(table) +
                                      " WHERE rowid = ?1")));
    for (std::int64_t rowid : rowids) {
      // SQLite does not allow binding to a statement that has been stepped and not reset, so each
      // round begins with a reset.
      del.reset();
      TRY(store(del.bind(1, rowid)));
      TRY(store(del.run()));
    }
  }
  return store(
      conn.run("DELETE FROM " + base::sqlite::quote_identifier(meta) + " WHERE document_id = ?1",
               document_id));
}

// Returns up to k hits, nearest first. A missing collection, a k of 0 and a failure up to the
// first row all give an empty list, while an error on a later row is returned as an error.
Result<std::vector<VectorSearchHit>> vector_search(Connection& conn, std::string_view collection_id,
                                                   const std::vector<float>& query,
                                                   std::uint64_t k) {
  const std::string table = vector_table_name(collection_id);
  if (!TRY(vector_table_exists(conn, meta_name(table)))) {
    base::log::warn(kVectorStoreTarget,
                    "Vector store: table {}_meta does not exist, returning empty", table);
    return std::vector<VectorSearchHit>{};
  }
  if (k == 0) return std::vector<VectorSearchHit>{};
  // vec0 takes the number of neighbours from the "k = ?2" condition and applies it before the
  // join. A vector without a chunk row therefore uses up a place and then drops out, leaving fewer
  // than k hits.
  const std::string sql =
      "SELECT m.id AS id, m.document_id AS document_id, m.chunk_index AS "
      "chunk_index, m.content AS content, v.distance AS distance FROM " +
      base::sqlite::quote_identifier(table) + " v JOIN " +
      base::sqlite::quote_identifier(meta_name(table)) +
      " m ON m.rowid = v.rowid WHERE v.embedding MATCH ?1 AND k = ?2 "
      "ORDER BY v.distance";
  // SQLite integers are signed 64-bit. A larger k, which the ready-chunk search can produce when
  // its sum saturates, is capped so that the cast cannot make it negative.
  const std::int64_t k64 = static_cast<std::int64_t>(std::min<std::uint64_t>(
      k, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
  // Kept prepared on the connection: a search is made often, and preparing
  // it (the join, the virtual table's plan) costs as much as reading its hits.
  auto cached = conn.prepare_cached(sql);
  // A failed prepare does not return here: the null pointer sends its error into the chain below,
  // so it ends in the same log line and empty result as a failed bind or first step.
  base::sqlite::Statement* stmt = cached ? &**cached : nullptr;
  // The query goes in as its float32 bytes, which the table reads as they
  // are; the text form (written here and parsed there) took as long as the
  // statements around the scan. A query with an infinity or a NaN keeps the
  // text form, which the table refuses as before.
  static_assert(std::endian::native == std::endian::little, "the table's floats are little-endian");
  // Both buffers are declared outside the branches so that whichever one is bound stays alive
  // until the last row has been read.
  base::sqlite::Blob bytes;
  std::string text;
  const bool finite =
      std::all_of(query.begin(), query.end(), [](float f) { return std::isfinite(f); });
  if (finite) {
    bytes.resize(query.size() * sizeof(float));
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!query.empty()) std::memcpy(bytes.data(), query.data(), bytes.size());
  } else {
    text = embedding_to_vector_text(query);
  }
  base::sqlite::Result<void> bound =
      !stmt    ? base::sqlite::Result<void>(std::unexpected(cached.error()))
      : finite ? stmt->bind_unowned(1, bytes)
               : stmt->bind_unowned(1, text);
  if (bound) bound = stmt->bind(2, k64);
  auto first = bound ? stmt->step() : base::sqlite::Result<bool>(std::unexpected(bound.error()));
  // One case that ends here is a vector table that was dropped while its chunk table remains: the
  // existence check above passes, but the join cannot be prepared.
  if (!first) {
    base::log::error(kVectorStoreTarget, "Vector store: search query failed for {}: {}", table,
                     first.error().message);
    return std::vector<VectorSearchHit>{};
  }
  std::vector<VectorSearchHit> hits;
  // The first step has already been taken, so the loop starts on its result and steps only after a
  // row has been read.
  for (bool row = *first; row; row = TRY(store(stmt->step()))) {
    VectorSearchHit hit;
    hit.id = TRY(store(stmt->get_text("id")));
    hit.document_id = TRY(store(stmt->get_text("document_id")));
    hit.chunk_index = static_cast<std::int32_t>(TRY(store(stmt->get_int64("chunk_index"))));
    hit.content = TRY(store(stmt->get_text("content")));
    // The score is the raw distance, so a smaller value means a closer match.
    hit.score = static_cast<float>(TRY(store(stmt->get_double("distance"))));
    hit.has_embedding = true;
    hits.push_back(std::move(hit));
  }
  return hits;
}

// Lists the chunks with the rowids that write_chunk_vectors needs to put new vectors under the
// right rows. Without a document id it covers the whole collection; a missing chunk table gives an
// empty list.
Result<std::vector<StoredChunk>> load_collection_chunks(
    Connection& conn, std::string_view collection_id,
    const std::optional<std::string>& document_id) {
  const std::string meta = meta_name(vector_table_name(collection_id));
  if (!TRY(vector_table_exists(conn, meta))) return std::vector<StoredChunk>{};
  std::string sql = "SELECT rowid, id, content FROM " + base::sqlite::quote_identifier(meta);
  sql += document_id ? " WHERE document_id = ?1 ORDER BY rowid" : " ORDER BY rowid";
  auto stmt = TRY(store(conn.prepare(sql)));
  if (document_id) TRY(store(stmt.bind(1, *document_id)));
  std::vector<StoredChunk> out;
  while (TRY(store(stmt.step()))) {
    StoredChunk chunk;
    chunk.rowid = TRY(store(stmt.get_int64("rowid")));
    chunk.id = TRY(store(stmt.get_text("id")));
    chunk.content = TRY(store(stmt.get_text("content")));
    out.push_back(std::move(chunk));
  }
  return out;
}

// Writes vectors for chunk rows that already exist, keyed by rowid; the chunk table's rows are not
// touched. The first item sets the length for the table, and an item of another length is refused
// by vec0, which rolls back the whole batch. If that length differs from the stored one, chunks
// not in the batch end up without a vector.
Result<void> write_chunk_vectors(Connection& conn, std::string_view collection_id,
                                 const std::vector<ChunkVector>& items) {
  if (items.empty()) return {};
  auto scope = TRY(WriteScope::open(conn));
  TRY(ensure_vector_collection(conn, collection_id, items.front().embedding.size()));
  const std::string table = vector_table_name(collection_id);
  // Deleting first makes the call work both for rows that have a vector and for rows that have
  // none.
  for (const auto& item : items) {
    (void)conn.run("DELETE FROM " + base::sqlite::quote_identifier(table) + " WHERE rowid = ?1",
                   item.rowid);
    TRY(insert_vector(conn, table, item.rowid, item.embedding));
  }
  return scope.commit();
}

// Lists a document's chunks in order, with or without vectors, and marks which ones have one. No
// search takes place, so the score is not set here.
Result<std::vector<VectorSearchHit>> list_document_chunks(Connection& conn,
                                                          std::string_view collection_id,
                                                          std::string_view document_id) {
  const std::string table = vector_table_name(collection_id);
  const std::string meta = meta_name(table);
  if (!TRY(vector_table_exists(conn, meta))) return std::vector<VectorSearchHit>{};
  const std::string m = base::sqlite::quote_identifier(meta);
  std::string sql;
  // A join on a missing table could not be prepared, so a cleared index gets a simpler query that
  // reports no embedding for any row. Where the table exists, the LEFT JOIN keeps chunks that lack
  // a vector.
  if (TRY(vector_table_exists(conn, table))) {
    sql =
        "SELECT m.id AS id, m.document_id AS document_id, m.chunk_index AS chunk_index, "
        "m.content AS content, CASE WHEN v.rowid IS NULL THEN 0 ELSE 1 END AS has_embedding "
        "FROM " +
        m + " m LEFT JOIN " + base::sqlite::quote_identifier(table) +
        " v ON v.rowid = m.rowid WHERE m.document_id = ?1 ORDER BY m.chunk_index ASC";
  } else {
    sql = "SELECT id, document_id, chunk_index, content, 0 AS has_embedding FROM " + m +
          " WHERE document_id = ?1 ORDER BY chunk_index ASC";
  }
  auto stmt = TRY(store(conn.prepare(sql)));
  TRY(store(stmt.bind(1, document_id)));
  std::vector<VectorSearchHit> out;
  while (TRY(store(stmt.step()))) {
    VectorSearchHit hit;
    hit.id = TRY(store(stmt.get_text("id")));
    hit.document_id = TRY(store(stmt.get_text("document_id")));
    hit.chunk_index = static_cast<std::int32_t>(TRY(store(stmt.get_int64("chunk_index"))));
    hit.content = TRY(store(stmt.get_text("content")));
    auto has = stmt.get_int64("has_embedding");
    hit.has_embedding = has && *has != 0;
    out.push_back(std::move(hit));
  }
  return out;
}

namespace {

CoreError collection_not_found() { return CoreError::not_found("Collection not found"); }

// The rowid of a chunk row, if there is one.
Result<std::optional<std::int64_t>> chunk_rowid(Connection& conn, const std::string& meta,
                                                std::string_view chunk_id) {
  auto stmt = TRY(store(conn.prepare("SELECT rowid FROM " + base::sqlite::quote_identifier(meta) +
                                     " WHERE id = ?1")));
  TRY(store(stmt.bind(1, chunk_id)));
  if (!TRY(store(stmt.step()))) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(TRY(store(stmt.get_int64("rowid"))));
}

}  // namespace

// Adds one chunk at the end of a document and returns its new id. The collection must exist
// already; a document without chunks starts at index 0.
Result<std::string> append_chunk(Connection& conn, std::string_view collection_id,
                                 std::string_view document_id, std::string_view content,
                                 const std::vector<float>& vector) {
  const std::string table = vector_table_name(collection_id);
  const std::string meta = meta_name(table);
  auto scope = TRY(WriteScope::open(conn));
  // This check must precede ensure_vector_collection, which would create the missing chunk table
  // and hide that the collection is unknown.
  if (!TRY(vector_table_exists(conn, meta))) return std::unexpected(collection_not_found());
  TRY(ensure_vector_collection(conn, collection_id, vector.size()));

  std::int64_t index = 0;
  {
    auto stmt =
        TRY(store(conn.prepare("SELECT MAX(chunk_index) AS max_index FROM " +
                               base::sqlite::quote_identifier(meta) + " WHERE document_id = ?1")));
    TRY(store(stmt.bind(1, document_id)));
    if (TRY(store(stmt.step()))) {
      // MAX over no rows still yields one row, holding NULL. The outer test is for a failed read,
      // the inner one for that NULL, and in both cases the index stays 0.
      auto max = stmt.get_optional_int64("max_index");
      if (max && *max) index = **max + 1;
    }
  }
  // The index follows the highest one, not the number of rows. If document "d1" had chunks 0 to 4
  // and number 2 was deleted, the maximum is still 4 and the new id is "d1_5"; counting rows would
  // give "d1_4", which is taken.
  const std::string chunk_id = fmt::format("{}_{}", document_id, index);
  auto meta_max = max_rowid(conn, meta);
  auto vector_max = max_rowid(conn, table);
  const std::int64_t rowid = std::max(meta_max ? *meta_max : 0, vector_max ? *vector_max : 0) + 1;

  TRY(insert_vector(conn, table, rowid, vector));
  TRY(store(conn.run("INSERT INTO " + base::sqlite::quote_identifier(meta) +
                         " (rowid, id, document_id, chunk_index, content) VALUES "
                         "(?1, ?2, ?3, ?4, ?5)",
                     rowid, chunk_id, document_id, index, content)));
  // The id is handed out only after the commit has succeeded, so the caller never gets one for a
  // chunk that was not stored.
  TRY(scope.commit());
  return chunk_id;
}

// Changes the text only: the stored vector still belongs to the old text until
// replace_chunk_vector is called. An unknown chunk id matches no row and still counts as success.
Result<void> update_chunk_content(Connection& conn, std::string_view collection_id,
                                  std::string_view chunk_id, std::string_view content) {
  const std::string meta = meta_name(vector_table_name(collection_id));
  if (!TRY(vector_table_exists(conn, meta))) return std::unexpected(collection_not_found());
  return store(
      conn.run("UPDATE " + base::sqlite::quote_identifier(meta) + " SET content = ?1 WHERE id = ?2",
               content, chunk_id));
}

// Deleting a chunk or collection that does not exist is a success; the scope then rolls back
// without having written anything. The remaining chunks keep their indexes, so a gap may be left.
Result<void> delete_chunk(Connection& conn, std::string_view collection_id,
                          std::string_view chunk_id) {
  const std::string table = vector_table_name(collection_id);
  const std::string meta = meta_name(table);
  auto scope = TRY(WriteScope::open(conn));
  if (!TRY(vector_table_exists(conn, meta))) return {};
  const auto rowid = TRY(chunk_rowid(conn, meta, chunk_id));
  if (!rowid) return {};
  (void)conn.run("DELETE FROM " + base::sqlite::quote_identifier(table) + " WHERE rowid = ?1",
                 *rowid);
  TRY(store(conn.run("DELETE FROM " + base::sqlite::quote_identifier(meta) + " WHERE id = ?1",
                     chunk_id)));
  return scope.commit();
}

// Returns the SQLite error as it is instead of a CoreError. That is why the table lookup is
// written out here rather than done through vector_table_exists, and why each error is passed on
// by hand. A missing collection and a missing chunk both give nullopt.
base::sqlite::Result<std::optional<std::string>> read_chunk_content(Connection& conn,
                                                                    std::string_view collection_id,
                                                                    std::string_view chunk_id) {
  const std::string meta = meta_name(vector_table_name(collection_id));
  auto listed = conn.prepare("SELECT name FROM sqlite_master WHERE type='table' AND name=?1");
  if (!listed) return std::unexpected(listed.error());
  if (auto bound = listed->bind(1, meta); !bound) return std::unexpected(bound.error());
  auto exists = listed->step();
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) return std::optional<std::string>();
  auto stmt = conn.prepare("SELECT content FROM " + base::sqlite::quote_identifier(meta) +
                           " WHERE id = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto bound = stmt->bind(1, chunk_id); !bound) return std::unexpected(bound.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::string>();
  auto text = stmt->get_text("content");
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

// Gives an existing chunk a new vector under its old rowid, so the link to its text holds. An
// unknown chunk is an error here, unlike in delete_chunk.
Result<void> replace_chunk_vector(Connection& conn, std::string_view collection_id,
                                  std::string_view chunk_id, const std::vector<float>& vector) {
  const std::string table = vector_table_name(collection_id);
  const std::string meta = meta_name(table);
  auto scope = TRY(WriteScope::open(conn));
  if (!TRY(vector_table_exists(conn, meta))) return std::unexpected(collection_not_found());
  const auto rowid = TRY(chunk_rowid(conn, meta, chunk_id));
  if (!rowid) {
    return std::unexpected(CoreError::not_found(fmt::format("Chunk {} not found", chunk_id)));
  }
  // A vector of a new length empties the table for the whole collection, after which this chunk
  // alone has a vector. The rowid found above stays valid, because the chunk rows are left as they
  // are.
  TRY(ensure_vector_collection(conn, collection_id, vector.size()));
  (void)conn.run("DELETE FROM " + base::sqlite::quote_identifier(table) + " WHERE rowid = ?1",
                 *rowid);
  TRY(insert_vector(conn, table, *rowid, vector));
  return scope.commit();
}

// A failure is only logged and the caller is not told.
void keep_vector_copies(Connection& conn) {
  if (const int rc = base::sqlite::keep_vec0_copies(conn.handle()); rc != SQLITE_OK)
    base::log::warn(kVectorStoreTarget, "Could not list the vector tables to keep in memory: {}",
                    sqlite3_errstr(rc));
}

void keep_vector_copies_from_now(const std::filesystem::path& file) {
  // As SQLite names the file it opened: absolute, links resolved.
  std::error_code error;
  // Resolving the path needs the file to exist. If it does not, nothing is registered and no error
  // is reported, so the database file has to be there before this call.
  const std::filesystem::path named = std::filesystem::canonical(file, error);
  if (!error) base::sqlite::keep_vec0_copies_from_now(named.string());
}

// Clears the index but keeps the chunk rows: until vectors are written again, list_document_chunks
// reports no embeddings and vector_search returns nothing. The next call to
// ensure_vector_collection creates the table anew.
void drop_vector_table(Connection& conn, std::string_view collection_id) {
  (void)execute_vector_sql(conn, "DROP TABLE IF EXISTS " + base::sqlite::quote_identifier(
                                                               vector_table_name(collection_id)));
}

// Removes the texts together with the vectors. Afterwards searches and listings find no chunk
// table and return empty lists, and append_chunk reports the collection as not found.
void drop_vector_collection(Connection& conn, std::string_view collection_id) {
  const std::string table = vector_table_name(collection_id);
  (void)execute_vector_sql(conn, "DROP TABLE IF EXISTS " + base::sqlite::quote_identifier(table));
  (void)execute_vector_sql(
      conn, "DROP TABLE IF EXISTS " + base::sqlite::quote_identifier(meta_name(table)));
}

}  // namespace tarsk::core
