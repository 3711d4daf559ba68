#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sqlite/connection.hpp"
#include "core/error.hpp"

namespace tarsk::core {

// The chunks of knowledge-base documents and memory items with their
// embedding vectors, kept in per-collection tables of the application
// database and searched by Euclidean distance.
//
// A collection is named "{prefix}_{owner id}" with prefix "kb" (a knowledge
// base) or "mem" (a memory namespace). It has three objects, created on the
// first write:
//   - the chunk table "vec_{collection}_meta" (rowid, id, document_id,
//     chunk_index, content), with every "-" of the collection id turned into "_";
//   - the `vec0` table "vec_{collection}" (one `embedding float[N]` column)
//     whose rowid equals the rowid of its chunk row;
//   - the index "idx_vec_{collection}_doc" on the chunk table's document_id.
// Table names always go into SQL as quoted identifiers; values are bound.
//
// Every database failure comes back as the Provider error "Vector store
// error: {database message}".

struct TextChunk {
  std::string id;
  std::string content;
  std::int32_t chunk_index = 0;
};

struct VectorSearchHit {
  std::string id;
  std::string document_id;
  std::int32_t chunk_index = 0;
  std::string content;
  float score = 0;  // the raw distance from vector_search; smaller is nearer
  std::optional<float> rerank_score;
  bool has_embedding = false;
};

struct StoredChunk {
  std::int64_t rowid = 0;
  std::string id;
  std::string content;
};

struct ChunkVector {
  std::int64_t rowid = 0;
  std::vector<float> embedding;
};

// "vec_" and the collection id with every '-' replaced by '_'.
std::string vector_table_name(std::string_view collection_id);
// The collection's chunk table, "vec_{collection}_meta".
std::string vector_chunk_table_name(std::string_view collection_id);

// The JSON array text of a vector: each component in the shortest fixed
// notation that reads back to the same float ([0.25,-1,0.0001]; [] when empty).
std::string embedding_to_vector_text(const std::vector<float>& vector);

CoreError vector_store_error(const base::sqlite::Error& error);

// The N of the first "float[N]" in a stored table definition: digits with at
// most one leading '+', fitting an unsigned machine word; nullopt otherwise.
std::optional<std::size_t> parse_vector_dimension(std::string_view sql);

// Whether the schema lists a table (virtual tables included) of exactly this name.
Result<bool> vector_table_exists(base::sqlite::Connection& conn, std::string_view table);

// Runs one statement without parameters.
Result<void> execute_vector_sql(base::sqlite::Connection& conn, const std::string& sql);

// Creates the chunk table, its index and the vector table when missing. A
// vector table of another dimension is dropped and created anew, empty: the
// chunk rows stay, without vectors.
Result<void> ensure_vector_collection(base::sqlite::Connection& conn,
                                      std::string_view collection_id, std::size_t dims);

// Replaces the chunks of one document: deletes its earlier rows, then writes
// each chunk with its vector under fresh rowids following the highest rowid
// of either table. Empty input does nothing. Fails before writing on a count
// mismatch ("Embedding count mismatch: got {} embeddings for {} chunks") or
// on vectors of unequal length ("Embedding dimension mismatch at record {}:
// got {} but expected {}"). The whole replacement is one transaction (a
// savepoint when the caller holds one open): a failure leaves the document's
// earlier chunks, and overlapping insertions never share rowids.
Result<void> insert_chunk_embeddings(base::sqlite::Connection& conn, std::string_view prefix,
                                     std::string_view owner_id, std::string_view document_id,
                                     const std::vector<TextChunk>& chunks,
                                     const std::vector<std::vector<float>>& embeddings);
// The same without deleting the document's earlier rows: a document stored
// batch by batch replaces with its first batch and appends the rest.
Result<void> append_chunk_embeddings(base::sqlite::Connection& conn, std::string_view prefix,
                                     std::string_view owner_id, std::string_view document_id,
                                     const std::vector<TextChunk>& chunks,
                                     const std::vector<std::vector<float>>& embeddings);

// Deletes one document's chunks and vectors; a collection never created is fine.
Result<void> delete_document_vectors(base::sqlite::Connection& conn, std::string_view collection_id,
                                     std::string_view document_id);

// Deletes one document's rows of the named vector table and its chunk table
// (a vector table that a cleared index dropped has none).
Result<void> delete_document_rows(base::sqlite::Connection& conn, std::string_view table,
                                  std::string_view document_id);

// The k nearest chunks, nearest first, `score` the distance. A collection
// without a chunk table gives an empty list (logged at warn); a failing
// search query (missing vector table, another dimension) gives an empty list
// (logged at error). A k of 0 finds nothing. Only reading a returned row
// can fail.
Result<std::vector<VectorSearchHit>> vector_search(base::sqlite::Connection& conn,
                                                   std::string_view collection_id,
                                                   const std::vector<float>& query,
                                                   std::uint64_t k);

// The chunk rows of a collection (of one document when given), by rowid.
Result<std::vector<StoredChunk>> load_collection_chunks(
    base::sqlite::Connection& conn, std::string_view collection_id,
    const std::optional<std::string>& document_id);

// Writes vectors for existing chunk rows, replacing any vector under the same
// rowid; ensures the collection for the first vector's length. One
// transaction (or savepoint) for the whole list.
Result<void> write_chunk_vectors(base::sqlite::Connection& conn, std::string_view collection_id,
                                 const std::vector<ChunkVector>& items);

// ---- single chunks of a knowledge base's collection, as the chunk commands
// edit them. A chunk's record is a `VectorSearchHit` with score 0 and no
// rerank score; `has_embedding` tells whether a vector row has its rowid.

// The chunks of one document by chunk index; none when the collection has no
// chunk table.
Result<std::vector<VectorSearchHit>> list_document_chunks(base::sqlite::Connection& conn,
                                                          std::string_view collection_id,
                                                          std::string_view document_id);

// Adds a chunk with its vector after the document's highest chunk index, id
// "{document id}_{index}", under a rowid above either table's highest; the
// vector table is created (or recreated for another dimension) as needed.
// NotFound "Collection not found" without a chunk table. One transaction:
// a failure adds nothing, and concurrent writers never share an index or a
// rowid. Returns the chunk id.
Result<std::string> append_chunk(base::sqlite::Connection& conn, std::string_view collection_id,
                                 std::string_view document_id, std::string_view content,
                                 const std::vector<float>& vector);

// Sets a chunk's text and leaves its vector; an unknown chunk id changes
// nothing. NotFound "Collection not found" without a chunk table.
Result<void> update_chunk_content(base::sqlite::Connection& conn, std::string_view collection_id,
                                  std::string_view chunk_id, std::string_view content);

// Deletes a chunk and its vector; a missing collection or chunk is fine.
Result<void> delete_chunk(base::sqlite::Connection& conn, std::string_view collection_id,
                          std::string_view chunk_id);

// The text of one chunk; none without such a row, or without a chunk table
// (a base whose documents were never indexed holds no chunk).
base::sqlite::Result<std::optional<std::string>> read_chunk_content(base::sqlite::Connection& conn,
                                                                    std::string_view collection_id,
                                                                    std::string_view chunk_id);

// Replaces a chunk's vector under its rowid, in one transaction (a failure
// leaves the old vector). NotFound "Collection not found" or "Chunk {id} not
// found".
Result<void> replace_chunk_vector(base::sqlite::Connection& conn, std::string_view collection_id,
                                  std::string_view chunk_id, const std::vector<float>& vector);

// Has the in-memory copy of every vector table of the connection's database
// file built now, in the background, and kept current by every write for as
// long as the process runs (base::sqlite::keep_vec0_copies), so that
// searches answer at memory speed from then on, right after a write as much
// as before it. The copies cost the vectors' own size in memory (1.5 GB for
// 1,000,000 chunks of 384 dimensions). A failure to list the tables is
// logged; searches then build their copies as they come.
void keep_vector_copies(base::sqlite::Connection& conn);
// The same for the database file at `file`, from now on, with nothing
// built now (base::sqlite::keep_vec0_copies_from_now): a start's first
// search waits for the build of its table's copy, which it starts, rather
// than reading the table beside it. Opens and reads nothing, for before the
// first answer.
void keep_vector_copies_from_now(const std::filesystem::path& file);

// Drops the vector table only; the chunk rows stay to be embedded again.
void drop_vector_table(base::sqlite::Connection& conn, std::string_view collection_id);

// Drops the vector table and the chunk table with its index.
void drop_vector_collection(base::sqlite::Connection& conn, std::string_view collection_id);

}  // namespace tarsk::core
