/*
 * Exercises the vector store through its public functions and then inspects the result with plain
 * SQL on the tables themselves, so that rowids, leftover vectors and table names are checked as
 * well as return values. The name and text helpers are tested without a database; the other cases
 * use a fixture that opens a database with vec0 registered and captures the store's log lines.
 * Stored vectors mostly differ only in their first component, which makes the distance from a zero
 * query equal to that number. Steps within a test build on each other: later expected rowids
 * depend on the earlier writes and deletes.
 */
#include "core/retrieval/vector_store.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "base/log.hpp"
#include "base/sqlite/vec0.hpp"
#include "core/testing/migrated_database.hpp"

namespace tarsk::core {
namespace {

TEST(VectorStoreNames, TableNamesVectorTextAndStoredDimension) {
  EXPECT_EQ(vector_table_name("mem_0f8e-11"), "vec_mem_0f8e_11");
  // Only '-' is replaced. A double quote stays in the name as it is, so quoting has to happen
  // where the name is put into SQL.
  EXPECT_EQ(vector_table_name("kb_a\"b"), "vec_kb_a\"b");

  // The cases pin plain decimal output with no exponent at either end of the range (3e-7 gives
  // 0.0000003, 1e10 gives 10000000000) and the sign of negative zero.
  const struct {
    std::vector<float> vector;
    const char* text;
  } texts[] = {
      {{0.25f, -1.0f, 0.0001f}, "[0.25,-1,0.0001]"},
      {{}, "[]"},
      {{0.1f, 3e-7f, 1e10f}, "[0.1,0.0000003,10000000000]"},
      {{-0.0f, 16777216.0f}, "[-0,16777216]"},
  };
  for (const auto& c : texts) EXPECT_EQ(embedding_to_vector_text(c.vector), c.text);

  // The first "float[" decides, so "float[+7] float[9]" gives 7. Empty brackets, trailing letters,
  // a minus, a leading space, a missing bracket, another element type and a number too big for the
  // result all give nullopt rather than a partial number.
  const struct {
    const char* sql;
    std::optional<std::size_t> dims;
  } dims[] = {
      {"CREATE VIRTUAL TABLE \"vec_kb_1\" USING vec0(embedding float[1024])", 1024},
      {"x float[+7] float[9]", 7},
      {"x float[]", std::nullopt},
      {"x float[12a]", std::nullopt},
      {"x float[-3]", std::nullopt},
      {"x float[ 3]", std::nullopt},
      {"x float[3", std::nullopt},
      {"x int[3]", std::nullopt},
      {"x float[99999999999999999999999]", std::nullopt},
  };
  for (const auto& c : dims) EXPECT_EQ(parse_vector_dimension(c.sql), c.dims) << c.sql;
}

// Collects what the vector store logs while the object lives, by replacing the process-wide log
// sink. Lines of other targets are dropped, so a test can compare the whole list exactly.
class LogLines {
 public:
  LogLines() {
    base::log::set_sink_for_testing(
        [this](base::log::Level level, std::string_view target, std::string_view message) {
          if (target != "tarsk_core::vector_store") return;
          std::lock_guard lock(mu_);
          // Error lines get the prefix "E "; every other level is written as "W ".
          lines_.push_back(std::string(level == base::log::Level::Error ? "E " : "W ") +
                           std::string(message));
        });
  }
  // The installed sink captures `this`, so it has to be removed before the object goes away;
  // otherwise a later log call would write into a destroyed vector.
  ~LogLines() { base::log::set_sink_for_testing({}); }
  // Hands over the lines gathered so far and leaves the list empty, so each check sees only what
  // was logged since the previous one.
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class VectorStoreTest : public ::testing::Test, public db_testing::TestDatabase {
 protected:
  void SetUp() override {
    // An SQLite auto extension applies to connections opened after its registration, so this must
    // come before open(); without it the vec0 tables could not be created.
    ASSERT_TRUE(base::sqlite::register_vec0_auto_extension());
    ASSERT_NO_FATAL_FAILURE(open());
  }

  // Builds n chunks with ids, texts and indexes counted from 0: chunks("d1", 2) gives d1_0 "d1
  // text 0" and d1_1 "d1 text 1".
  static std::vector<TextChunk> chunks(const std::string& doc, int n) {
    std::vector<TextChunk> out;
    for (int i = 0; i < n; ++i)
      out.push_back({doc + "_" + std::to_string(i), doc + " text " + std::to_string(i), i});
    return out;
  }
  // One vector per entry of `firsts`, with that number first and zeros after it. Its Euclidean
  // distance from the zero vector is the number itself, so {2.5} at 384 dimensions scores 2.5.
  // `dims` must be at least 1.
  static std::vector<std::vector<float>> vectors(std::vector<float> firsts, std::size_t dims) {
    std::vector<std::vector<float>> out;
    for (float f : firsts) {
      std::vector<float> v(dims, 0.0f);
      v[0] = f;
      out.push_back(v);
    }
    return out;
  }
  // Flattens the hits to "id@score" in the order returned, so one comparison covers ranking and
  // distance. A failed search is reported as a test failure and yields an empty list.
  std::vector<std::string> search_ids(const std::string& collection, std::vector<float> query,
                                      std::uint64_t k) {
    auto hits = vector_search(conn(), collection, query, k);
    EXPECT_TRUE(hits) << hits.error().display();
    std::vector<std::string> ids;
    if (hits)
      for (const auto& h : *hits) ids.push_back(h.id + "@" + fmt::format("{}", h.score));
    return ids;
  }

  // As a member it is destroyed before the base classes, so the sink is already gone when the
  // database base is torn down.
  LogLines logs_;
};

TEST_F(VectorStoreTest, InsertionValidatesBeforeWriting) {
  auto mismatch =
      insert_chunk_embeddings(conn(), "kb", "b1", "d1", chunks("d1", 3), vectors({1, 2}, 4));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().display(),
            "Provider error: Embedding count mismatch: got 2 embeddings for 3 chunks");
  auto dims = vectors({1, 2}, 384);
  // Record numbers count from 0: the third vector is record 2, and the first vector's 384 sets the
  // expected length.
  dims.push_back(std::vector<float>(768, 0.0f));
  auto uneven = insert_chunk_embeddings(conn(), "kb", "b1", "d1", chunks("d1", 3), dims);
  ASSERT_FALSE(uneven);
  EXPECT_EQ(uneven.error().display(),
            "Provider error: Embedding dimension mismatch at record 2: got 768 but expected 384");
  ASSERT_TRUE(insert_chunk_embeddings(conn(), "kb", "b1", "d1", {}, {}));
  // Covers all three calls above: neither the two rejected inputs nor the accepted empty one
  // created a table.
  EXPECT_EQ(value("SELECT count(*) FROM sqlite_master WHERE name LIKE '%vec_kb_b1%'"), "0");
}

TEST_F(VectorStoreTest, StoresReplacesAndSearchesDocuments) {
  const std::string kb = "3f2c-77";
  ASSERT_TRUE(
      insert_chunk_embeddings(conn(), "kb", kb, "d1", chunks("d1", 3), vectors({1, 2, 3}, 384)));
  // Besides the vector table, the chunk table and the index, the list holds the shadow tables that
  // vec0 creates for its own storage (chunks, info, rowids, vector_chunks00).
  EXPECT_EQ(
      column("SELECT name FROM sqlite_master WHERE name LIKE 'vec_kb_3f2c_77%' OR name = "
             "'idx_vec_kb_3f2c_77_doc' ORDER BY name"),
      (std::vector<std::string>{"idx_vec_kb_3f2c_77_doc", "vec_kb_3f2c_77", "vec_kb_3f2c_77_chunks",
                                "vec_kb_3f2c_77_info", "vec_kb_3f2c_77_meta",
                                "vec_kb_3f2c_77_rowids", "vec_kb_3f2c_77_vector_chunks00"}));
  EXPECT_EQ(column("SELECT rowid || ' ' || id || ' ' || chunk_index FROM vec_kb_3f2c_77_meta"),
            (std::vector<std::string>{"1 d1_0 0", "2 d1_1 1", "3 d1_2 2"}));

  ASSERT_TRUE(
      insert_chunk_embeddings(conn(), "kb", kb, "d2", chunks("d2", 2), vectors({10, 11}, 384)));
  EXPECT_EQ(value("SELECT group_concat(rowid) FROM vec_kb_3f2c_77_meta WHERE document_id = 'd2'"),
            "4,5");
  // Re-inserting d1 replaces its chunks with new rowids.
  ASSERT_TRUE(
      insert_chunk_embeddings(conn(), "kb", kb, "d1", chunks("d1", 1), vectors({2.5}, 384)));
  // Rows 1 to 3 are gone and the highest rowid left is 5, so the new chunk gets 6 instead of
  // filling the gap.
  EXPECT_EQ(column("SELECT rowid || ' ' || id FROM vec_kb_3f2c_77_meta ORDER BY rowid"),
            (std::vector<std::string>{"4 d2_0", "5 d2_1", "6 d1_0"}));
  EXPECT_EQ(value("SELECT group_concat(rowid) FROM vec_kb_3f2c_77"), "4,5,6");

  std::vector<float> query(384, 0.0f);
  // A k of 5 with three stored vectors returns just the three.
  EXPECT_EQ(search_ids("kb_" + kb, query, 5),
            (std::vector<std::string>{"d1_0@2.5", "d2_0@10", "d2_1@11"}));
  auto hits = vector_search(conn(), "kb_" + kb, query, 1);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].document_id, "d1");
  EXPECT_EQ((*hits)[0].content, "d1 text 0");
  EXPECT_TRUE((*hits)[0].has_embedding);
  EXPECT_FALSE((*hits)[0].rerank_score);

  ASSERT_TRUE(delete_document_vectors(conn(), "kb_" + kb, "d2"));
  EXPECT_EQ(search_ids("kb_" + kb, query, 5), (std::vector<std::string>{"d1_0@2.5"}));
  ASSERT_TRUE(delete_document_vectors(conn(), "kb_never", "d1"));
}

TEST_F(VectorStoreTest, AnotherDimensionRecreatesOnlyTheVectorTable) {
  ASSERT_TRUE(
      insert_chunk_embeddings(conn(), "kb", "b", "d1", chunks("d1", 2), vectors({1, 2}, 384)));
  ASSERT_TRUE(insert_chunk_embeddings(conn(), "kb", "b", "d2", chunks("d2", 1), vectors({1}, 768)));
  EXPECT_EQ(parse_vector_dimension(value("SELECT sql FROM sqlite_master WHERE name = 'vec_kb_b'")),
            768u);
  EXPECT_EQ(value("SELECT count(*) FROM vec_kb_b_meta"), "3");
  // The recreated vector table is empty, yet d2 gets rowid 3 because the chunk table still reaches
  // 2. Numbering from the vector table alone would give 1, which belongs to d1_0.
  EXPECT_EQ(value("SELECT group_concat(rowid) FROM vec_kb_b"), "3");

  // The chunks of d1 are embedded again from their stored rows.
  auto stored = load_collection_chunks(conn(), "kb_b", std::string("d1"));
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 2u);
  EXPECT_EQ((*stored)[1].rowid, 2);
  EXPECT_EQ((*stored)[1].id, "d1_1");
  std::vector<ChunkVector> items;
  // The vector must carry its chunk's rowid, since the rowid is the only link between the two
  // tables.
  for (const auto& chunk : *stored) items.push_back({chunk.rowid, std::vector<float>(768, 0.5f)});
  ASSERT_TRUE(write_chunk_vectors(conn(), "kb_b", items));
  // The second identical write replaces the vectors under rowids 1 and 2 instead of failing on
  // them.
  ASSERT_TRUE(write_chunk_vectors(conn(), "kb_b", items));
  EXPECT_EQ(value("SELECT group_concat(rowid) FROM vec_kb_b"), "1,2,3");
  EXPECT_EQ(load_collection_chunks(conn(), "kb_b", std::nullopt)->size(), 3u);
  EXPECT_TRUE(load_collection_chunks(conn(), "kb_none", std::nullopt)->empty());
}

TEST_F(VectorStoreTest, SearchesWithoutTablesAnswerEmptyAndLog) {
  std::vector<float> query(4, 0.0f);
  EXPECT_TRUE(search_ids("kb_x", query, 3).empty());
  EXPECT_EQ(logs_.take(),
            (std::vector<std::string>{
                "W Vector store: table vec_kb_x_meta does not exist, returning empty"}));

  ASSERT_TRUE(insert_chunk_embeddings(conn(), "kb", "x", "d1", chunks("d1", 1), vectors({1}, 4)));
  // With the chunk table still present, the search gets past the missing-collection check and
  // fails in the query itself, which logs an error instead of a warning.
  drop_vector_table(conn(), "kb_x");
  EXPECT_TRUE(search_ids("kb_x", query, 3).empty());
  EXPECT_EQ(logs_.take(), (std::vector<std::string>{
                              "E Vector store: search query failed for vec_kb_x: no such table: "
                              "vec_kb_x"}));
  EXPECT_EQ(value("SELECT count(*) FROM vec_kb_x_meta"), "1");

  drop_vector_collection(conn(), "kb_x");
  // Dropping a collection that is already gone must do no harm.
  drop_vector_collection(conn(), "kb_x");
  EXPECT_EQ(value("SELECT count(*) FROM sqlite_master WHERE name LIKE '%kb_x%'"), "0");
}

// A failure in the middle of a replacement leaves the document as it was.
TEST_F(VectorStoreTest, FailedReplacementKeepsTheEarlierChunks) {
  ASSERT_TRUE(
      insert_chunk_embeddings(conn(), "kb", "b", "d1", chunks("d1", 2), vectors({1, 2}, 4)));
  // The third chunk repeats the id of the first, so the failure comes only after the old rows are
  // deleted and new ones written. The rollback has to undo both.
  auto dup = chunks("d1", 3);
  dup[2].id = "d1_0";  // the chunk id is unique in its collection
  auto failed = insert_chunk_embeddings(conn(), "kb", "b", "d1", dup, vectors({5, 6, 7}, 4));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(),
            "Provider error: Vector store error: UNIQUE constraint failed: vec_kb_b_meta.id");
  EXPECT_EQ(column("SELECT rowid || ' ' || id FROM vec_kb_b_meta ORDER BY rowid"),
            (std::vector<std::string>{"1 d1_0", "2 d1_1"}));
  // Scores 1 and 2 show that the old vectors are back too, not 5 and 6 under the old ids.
  EXPECT_EQ(search_ids("kb_b", std::vector<float>(4, 0.0f), 5),
            (std::vector<std::string>{"d1_0@1", "d1_1@2"}));

  // Inside the caller's transaction the write is a savepoint of it.
  exec("BEGIN IMMEDIATE");
  ASSERT_FALSE(insert_chunk_embeddings(conn(), "kb", "b", "d1", dup, vectors({5, 6, 7}, 4)));
  // The failed call undid only its own savepoint, so the outer transaction is still usable and its
  // commit keeps d2.
  ASSERT_TRUE(insert_chunk_embeddings(conn(), "kb", "b", "d2", chunks("d2", 1), vectors({3}, 4)));
  exec("COMMIT");
  EXPECT_EQ(column("SELECT id FROM vec_kb_b_meta ORDER BY rowid"),
            (std::vector<std::string>{"d1_0", "d1_1", "d2_0"}));
}

// Collection ids reach SQL only as quoted identifiers.
TEST_F(VectorStoreTest, OwnerIdsCannotInjectStatements) {
  // The quote would end the identifier early if it were not escaped. The settings table must still
  // be there after an insert, a search and a drop under this name.
  const std::string owner = "x\"; DROP TABLE settings; --";
  ASSERT_TRUE(insert_chunk_embeddings(conn(), "kb", owner, "d1", chunks("d1", 1), vectors({1}, 2)));
  EXPECT_EQ(search_ids("kb_" + owner, {0, 0}, 1), (std::vector<std::string>{"d1_0@1"}));
  drop_vector_collection(conn(), "kb_" + owner);
  EXPECT_EQ(value("SELECT count(*) FROM sqlite_master WHERE name = 'settings'"), "1");
}

// Hand-edited chunks: indexes continue after the highest, rowids after
// either table's highest, and each write is whole or nothing.
TEST_F(VectorStoreTest, SingleChunksAreAddedEditedAndReplacedWhole) {
  // Gives each chunk as "id index content" followed by "vec" or "-", depending on whether a vector
  // row shares its rowid.
  auto listing = [&](const std::string& doc) {
    auto chunks = list_document_chunks(conn(), "kb_b", doc);
    EXPECT_TRUE(chunks) << chunks.error().display();
    std::vector<std::string> out;
    for (const auto& c : *chunks)
      out.push_back(fmt::format("{} {} {} {}", c.id, c.chunk_index, c.content,
                                c.has_embedding ? "vec" : "-"));
    return out;
  };
  // Before the first insertion, adding and updating report NotFound, while deleting and listing
  // treat the missing collection as empty.
  EXPECT_EQ(append_chunk(conn(), "kb_b", "d1", "x", {1, 0}).error().display(),
            "Not found: Collection not found");
  EXPECT_EQ(update_chunk_content(conn(), "kb_b", "d1_0", "x").error().display(),
            "Not found: Collection not found");
  EXPECT_TRUE(delete_chunk(conn(), "kb_b", "d1_0"));
  EXPECT_TRUE(listing("d1").empty());

  auto three = chunks("d1", 3);
  // Leaves a gap in the indexes (0, 1, 5), so the next one must come from the highest index and
  // not from the count: 6, not 3.
  three[2].chunk_index = 5;
  ASSERT_TRUE(insert_chunk_embeddings(conn(), "kb", "b", "d1", three, vectors({1, 2, 3}, 2)));
  // Pushes the vector table's highest rowid to 9 while the chunk table's is 3; the two chunks
  // added next therefore get 10 and 11.
  exec("INSERT INTO vec_kb_b (rowid, embedding) VALUES (9, '[0,0]')");  // a vector without chunk
  EXPECT_EQ(*append_chunk(conn(), "kb_b", "d1", "added", {4, 0}), "d1_6");
  EXPECT_EQ(*append_chunk(conn(), "kb_b", "d2", "other", {5, 0}), "d2_0");
  EXPECT_EQ(column("SELECT rowid || ' ' || id FROM vec_kb_b_meta WHERE rowid > 3 ORDER BY rowid"),
            (std::vector<std::string>{"10 d1_6", "11 d2_0"}));

  // A chunk id already taken fails the add and leaves no vector behind.
  exec(
      "INSERT INTO vec_kb_b_meta (rowid, id, document_id, chunk_index, content) "
      "VALUES (20, 'd3_1', 'x', 0, 'taken')");
  exec(
      "INSERT INTO vec_kb_b_meta (rowid, id, document_id, chunk_index, content) "
      "VALUES (21, 'd3_0', 'd3', 0, 'c')");
  // The highest index of d3 is 0, so the new id would be d3_1, which a chunk of document x already
  // holds. The rowid it would have used is 22, one above 21.
  auto taken = append_chunk(conn(), "kb_b", "d3", "dup", {6, 0});
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().display(),
            "Provider error: Vector store error: UNIQUE constraint failed: vec_kb_b_meta.id");
  EXPECT_EQ(value("SELECT count(*) FROM vec_kb_b WHERE rowid = 22"), "0");

  ASSERT_TRUE(update_chunk_content(conn(), "kb_b", "d1_1", "edited"));
  ASSERT_TRUE(update_chunk_content(conn(), "kb_b", "ghost", "x"));
  ASSERT_TRUE(delete_chunk(conn(), "kb_b", "d1_0"));
  EXPECT_EQ(listing("d1"), (std::vector<std::string>{"d1_1 1 edited vec", "d1_2 5 d1 text 2 vec",
                                                     "d1_6 6 added vec"}));

  EXPECT_EQ(replace_chunk_vector(conn(), "kb_b", "ghost", {1, 1}).error().display(),
            "Not found: Chunk ghost not found");
  // The new vector keeps the chunk's rowid.
  exec("DROP TABLE vec_kb_b");
  exec("CREATE VIRTUAL TABLE vec_kb_b USING vec0(embedding float[2])");
  // Rowid 2 belongs to d1_1. The rebuilt table has a vector for that chunk alone, so the
  // replacement from 7 to 0.5 shows in the score while the other two chunks list without a vector.
  exec("INSERT INTO vec_kb_b (rowid, embedding) VALUES (2, '[7,0]')");
  ASSERT_TRUE(replace_chunk_vector(conn(), "kb_b", "d1_1", {0.5f, 0}));
  EXPECT_EQ(search_ids("kb_b", {0, 0}, 5), (std::vector<std::string>{"d1_1@0.5"}));
  EXPECT_EQ(listing("d1"), (std::vector<std::string>{"d1_1 1 edited vec", "d1_2 5 d1 text 2 -",
                                                     "d1_6 6 added -"}));
  drop_vector_table(conn(), "kb_b");
  // Listing and deleting chunks must keep working when the vector table is gone.
  EXPECT_EQ(listing("d1").front(), "d1_1 1 edited -");
  ASSERT_TRUE(delete_chunk(conn(), "kb_b", "d1_1"));
  EXPECT_EQ(listing("d1").size(), 2u);
}

}  // namespace
}  // namespace tarsk::core
