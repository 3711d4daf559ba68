#include "base/sqlite/vec0.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <thread>

#include "base/sqlite/connection.hpp"
#include "base/sqlite/transaction.hpp"
#include "base/sqlite/vec0_background.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_paths.hpp"

namespace tarsk::base::sqlite {
namespace {

using tarsk::testing::query_column;
using tarsk::testing::query_value;

Connection open_ours(const std::filesystem::path& file) {
  Connection conn = tarsk::testing::open_test_database(file);
  EXPECT_EQ(register_vec0(conn.handle()), SQLITE_OK);
  return conn;
}

std::filesystem::path peer_library() {
  return std::filesystem::path(tarsk::testing::source_dir()) /
         ".cache/vec-peer/node_modules/sqlite-vec-linux-x64/vec0.so";
}

// A connection with the published sqlite-vec extension loaded instead of ours.
Connection open_peer(const std::filesystem::path& file) {
  Connection conn = tarsk::testing::open_test_database(file);
  sqlite3_enable_load_extension(conn.handle(), 1);
  char* error = nullptr;
  int rc =
      sqlite3_load_extension(conn.handle(), peer_library().c_str(), "sqlite3_vec_init", &error);
  EXPECT_EQ(rc, SQLITE_OK) << (error ? error : "");
  sqlite3_free(error);
  return conn;
}

std::string error_of(Connection& conn, const std::string& sql) {
  auto result = conn.execute(sql);
  return result ? "" : result.error().message;
}

class Vec0Test : public ::testing::Test {
 protected:
  // Each case counts the copies of its own files only.
  Vec0Test() { forget_vec0_copies_for_testing(); }

  tarsk::testing::TempDir dir_;
  Connection db_ = open_ours(dir_ / "v.db");
};

// SQLite's count of its own memory stays off whichever starts the library
// first: the count, kept on, takes a process-wide lock around every
// allocation. Each case runs in a re-executed copy of the test binary, where
// nothing has started the library yet.
TEST(SqliteLibraryDeathTest, MemoryIsNotCountedWhateverStartsTheLibrary) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    const char* first;
    bool register_first;
  } cases[] = {{"a connection opened", false}, {"vec0 registered for every connection", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    EXPECT_EXIT(
        {
          if (c.register_first && !register_vec0_auto_extension()) std::_Exit(2);
          auto conn = Connection::open(":memory:");
          if (!conn || !conn->execute("CREATE TABLE t (x); INSERT INTO t VALUES (1)"))
            std::_Exit(3);
          sqlite3_int64 used = 0;
          sqlite3_int64 highest = 0;
          sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &used, &highest, 0);
          std::_Exit(used == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

TEST_F(Vec0Test, SearchesByDistanceWithTiesInRowidOrder) {
  ASSERT_TRUE(db_.execute("CREATE VIRTUAL TABLE v USING vec0(embedding float[2])"));
  ASSERT_TRUE(
      db_.execute("INSERT INTO v (rowid, embedding) VALUES (7, '[1, 0]'), (3, '[0,1]'),"
                  " (5, '[3,4]'), (4, '[-1, 0]')"));
  // A float32 blob is accepted as well as JSON text.
  const float blob[2] = {0.5f, 0.0f};
  ASSERT_TRUE(db_.run("INSERT INTO v (rowid, embedding) VALUES (?1, ?2)", 9,
                      Blob(reinterpret_cast<const std::uint8_t*>(blob),
                           reinterpret_cast<const std::uint8_t*>(blob) + sizeof blob)));

  EXPECT_EQ(query_column(db_,
                         "SELECT rowid || ':' || distance FROM v WHERE embedding MATCH '[0,0]' "
                         "AND k = 4 ORDER BY distance"),
            (std::vector<std::string>{"9:0.5", "3:1.0", "4:1.0", "7:1.0"}));
  EXPECT_EQ(query_column(db_, "SELECT rowid FROM v WHERE embedding MATCH '[0,0]' AND k = 0"),
            std::vector<std::string>{});
  EXPECT_EQ(query_value(db_, "SELECT count(*) FROM v WHERE embedding MATCH '[0,0]' AND k = 50"),
            "5");
  EXPECT_EQ(query_value(db_, "SELECT MAX(rowid) FROM v"), "9");
  EXPECT_EQ(query_value(db_, "SELECT hex(embedding) FROM v WHERE rowid = 5"), "0000404000008040");

  ASSERT_TRUE(
      db_.execute("CREATE TABLE meta (id INTEGER PRIMARY KEY, label TEXT);"
                  "INSERT INTO meta VALUES (3, 'c'), (5, 'e'), (6, 'f')"));
  EXPECT_EQ(query_column(db_,
                         "SELECT m.label || ':' || ifnull(v.rowid, '-') FROM meta m "
                         "LEFT JOIN v ON v.rowid = m.id ORDER BY m.id"),
            (std::vector<std::string>{"c:3", "e:5", "f:-"}));
  EXPECT_EQ(query_column(db_,
                         "SELECT m.label FROM v JOIN meta m ON m.id = v.rowid "
                         "WHERE v.embedding MATCH '[3,3]' AND k = 2 ORDER BY v.distance"),
            (std::vector<std::string>{"e", "c"}));

  ASSERT_TRUE(db_.run("DELETE FROM v WHERE rowid = ?1", 9));
  EXPECT_EQ(query_column(db_, "SELECT rowid FROM v"),
            (std::vector<std::string>{"3", "4", "5", "7"}));
  ASSERT_TRUE(db_.execute("DROP TABLE v"));
  EXPECT_EQ(query_value(db_, "SELECT count(*) FROM sqlite_master WHERE name LIKE 'v%'"), "0");
}

TEST_F(Vec0Test, RejectsMalformedVectorsAndQueries) {
  ASSERT_TRUE(db_.execute("CREATE VIRTUAL TABLE v USING vec0(embedding float[3])"));
  ASSERT_TRUE(db_.execute("INSERT INTO v (rowid, embedding) VALUES (1, '[1,2,3]')"));
  const struct {
    const char* sql;
    const char* error;
  } cases[] = {
      {"INSERT INTO v (rowid, embedding) VALUES (2, '[1,2]')",
       "Dimension mismatch for inserted vector for the \"embedding\" column. Expected 3 "
       "dimensions but received 2."},
      {"INSERT INTO v (rowid, embedding) VALUES (2, '1,2,3')",
       "Inserted vector for the \"embedding\" column is invalid: JSON array parsing error: Input "
       "does not start with '['"},
      {"INSERT INTO v (rowid, embedding) VALUES (2, '[1,\"a\",3]')",
       "Inserted vector for the \"embedding\" column is invalid: JSON parsing error"},
      {"INSERT INTO v (rowid, embedding) VALUES (2, '[1,2,3')",
       "Inserted vector for the \"embedding\" column is invalid: JSON parsing error"},
      {"INSERT INTO v (rowid, embedding) VALUES (2, '[]')",
       "Inserted vector for the \"embedding\" column is invalid: zero-length vectors are not "
       "supported."},
      {"INSERT INTO v (rowid, embedding) VALUES (2, x'00000000')",
       "Dimension mismatch for inserted vector for the \"embedding\" column. Expected 3 "
       "dimensions but received 1."},
      {"INSERT INTO v (rowid, embedding) VALUES (2, x'0000')",
       "Inserted vector for the \"embedding\" column is invalid: invalid float32 vector BLOB "
       "length. Must be divisible by 4, found 2"},
      {"INSERT INTO v (rowid, embedding) VALUES (2, 12)",
       "Inserted vector for the \"embedding\" column is invalid: Input must have type BLOB "
       "(compact format) or TEXT (JSON), found INTEGER"},
      {"INSERT INTO v (rowid, embedding) VALUES (2, '[1,2,1e999]')",
       "Inserted vector for the \"embedding\" column is invalid: JSON parsing error"},
      {"INSERT INTO v (rowid, embedding) VALUES (1, '[1,2,3]')",
       "UNIQUE constraint failed on v primary key"},
      {"SELECT rowid FROM v WHERE embedding MATCH '[1,2]' AND k = 1",
       "Dimension mismatch for query vector for the \"embedding\" column. Expected 3 dimensions "
       "but received 2."},
      {"SELECT rowid FROM v WHERE embedding MATCH '[1,2,3]' AND k = -1",
       "k value in knn queries must be greater than or equal to 0."},
      {"SELECT rowid FROM v WHERE embedding MATCH '[1,2,3]'",
       "A 'k = ?' constraint is required on vec0 knn queries."},
      {"CREATE VIRTUAL TABLE w USING vec0(embedding int[3])",
       "vec0: unsupported column definition 'embedding int[3]'"},
      {"CREATE VIRTUAL TABLE w USING vec0(embedding float[0])",
       "vec0: unsupported column definition 'embedding float[0]'"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(db_, c.sql), c.error) << c.sql;
  EXPECT_EQ(query_value(db_, "SELECT count(*) FROM v"), "1");
}

// The shadow tables hold exactly what sqlite-vec 0.1 writes for the same
// statements: slots are taken from the latest chunk, freed slots are zeroed,
// and a chunk whose last row is deleted goes away.
TEST_F(Vec0Test, KeepsTheChunkLayout) {
  ASSERT_TRUE(db_.execute("CREATE VIRTUAL TABLE v USING vec0(embedding float[3])"));
  EXPECT_EQ(query_column(db_, "SELECT key || '=' || value FROM v_info ORDER BY key"),
            (std::vector<std::string>{"CREATE_VERSION=v0.1.9", "CREATE_VERSION_MAJOR=0",
                                      "CREATE_VERSION_MINOR=1", "CREATE_VERSION_PATCH=9"}));
  ASSERT_TRUE(
      db_.execute("INSERT INTO v (rowid, embedding) VALUES (5, '[1,2,3]'),"
                  " (2, '[4,5,6]'), (9, '[0.5,0.25,-1]')"));
  EXPECT_EQ(query_value(db_,
                        "SELECT chunk_id || ' ' || size || ' ' || length(validity) || ' ' || "
                        "hex(substr(validity, 1, 2)) || ' ' || length(rowids) || ' ' || "
                        "hex(substr(rowids, 1, 24)) FROM v_chunks"),
            "1 1024 128 0700 8192 050000000000000002000000000000000900000000000000");
  EXPECT_EQ(query_value(db_,
                        "SELECT length(vectors) || ' ' || hex(substr(vectors, 1, 36)) FROM "
                        "v_vector_chunks00 WHERE rowid = 1"),
            "12288 0000803F0000004000004040000080400000A0400000C0400000003F0000803E000080BF");
  ASSERT_TRUE(db_.execute("DELETE FROM v WHERE rowid = 5"));
  EXPECT_EQ(query_value(db_,
                        "SELECT hex(substr(validity, 1, 1)) || ' ' || "
                        "hex(substr(rowids, 1, 8)) FROM v_chunks"),
            "06 0000000000000000");
  EXPECT_EQ(query_value(db_, "SELECT hex(substr(vectors, 1, 12)) FROM v_vector_chunks00"),
            "000000000000000000000000");
  ASSERT_TRUE(db_.execute("INSERT INTO v (rowid, embedding) VALUES (11, '[1,1,1]')"));
  ASSERT_TRUE(db_.execute("INSERT INTO v (embedding) VALUES ('[2,2,2]')"));
  EXPECT_EQ(query_column(db_,
                         "SELECT rowid || ' ' || ifnull(id, 'NULL') || ' ' || chunk_id || "
                         "' ' || chunk_offset FROM v_rowids ORDER BY rowid"),
            (std::vector<std::string>{"2 NULL 1 1", "9 NULL 1 2", "11 NULL 1 0", "12 NULL 1 3"}));
  ASSERT_TRUE(db_.execute("DELETE FROM v"));
  EXPECT_EQ(query_value(db_,
                        "SELECT (SELECT count(*) FROM v_chunks) || (SELECT count(*) FROM "
                        "v_rowids) || (SELECT count(*) FROM v_vector_chunks00)"),
            "000");
  // The next chunk takes a new id, and its vector row carries that id both
  // as its own row id and in its `rowid` column.
  ASSERT_TRUE(db_.execute("INSERT INTO v (rowid, embedding) VALUES (1, '[1,1,1]')"));
  EXPECT_EQ(query_value(db_, "SELECT chunk_id FROM v_chunks"), "2");
  EXPECT_EQ(query_value(db_, "SELECT _rowid_ || ' ' || rowid FROM v_vector_chunks00"), "2 2");
  EXPECT_EQ(query_value(db_, "SELECT hex(embedding) FROM v WHERE rowid = 1"),
            "0000803F0000803F0000803F");
}

// A chunk whose size and bitmap promise more vectors than its blobs hold is
// refused as damaged by a search, before and after a good search built the
// copy, and the table reads again once it is mended.
TEST_F(Vec0Test, ASearchRefusesADamagedChunk) {
  ASSERT_TRUE(db_.execute("CREATE VIRTUAL TABLE v USING vec0(embedding float[3])"));
  ASSERT_TRUE(db_.execute(
      "INSERT INTO v (rowid, embedding) VALUES (1, '[1,0,0]'), (2, '[0,1,0]'), (3, '[0,0,1]')"));
  const std::string search = "SELECT rowid FROM v WHERE embedding MATCH '[1,0,0]' AND k = 1";
  EXPECT_EQ(query_column(db_, search), std::vector<std::string>{"1"});
  ASSERT_TRUE(db_.run("UPDATE v_chunks SET size = ?1, validity = ?2", std::int64_t{1} << 20,
                      Blob(std::size_t{1} << 17, 0xFF)));
  EXPECT_EQ(error_of(db_, search), "vec0: chunk 1 of v is damaged");
  ASSERT_TRUE(db_.run("UPDATE v_chunks SET size = 1024, validity = ?1", [] {
    Blob validity(128, 0);
    validity[0] = 0x07;
    return validity;
  }()));
  EXPECT_EQ(query_column(db_, search), std::vector<std::string>{"1"});
}

std::vector<float> random_vectors(std::size_t count, std::size_t dims, unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> dist;
  std::vector<float> out(count * dims);
  for (auto& f : out) f = dist(gen);
  return out;
}

Blob as_blob(const float* v, std::size_t dims) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(v);
  return Blob(p, p + dims * 4);
}

void insert_all(Connection& conn, const std::vector<float>& data, std::size_t dims,
                std::int64_t first_rowid) {
  auto tx = Transaction::begin_immediate(conn);
  ASSERT_TRUE(tx);
  for (std::size_t i = 0; i < data.size() / dims; ++i) {
    ASSERT_TRUE(conn.run("INSERT INTO v (rowid, embedding) VALUES (?1, ?2)",
                         first_rowid + static_cast<std::int64_t>(i),
                         as_blob(data.data() + i * dims, dims)));
  }
  ASSERT_TRUE(tx->commit());
}

std::vector<std::pair<std::int64_t, double>> knn(Connection& conn, const float* query,
                                                 std::size_t dims, int k) {
  std::vector<std::pair<std::int64_t, double>> out;
  auto stmt = conn.prepare(
      "SELECT rowid, distance FROM v WHERE embedding MATCH ?1 AND k = ?2 ORDER BY distance");
  EXPECT_TRUE(stmt) << (stmt ? "" : stmt.error().message);
  if (!stmt) return out;
  EXPECT_TRUE(stmt->bind_all(as_blob(query, dims), k));
  while (stmt->step().value_or(false))
    out.emplace_back(stmt->get_int64("rowid").value(), stmt->get_double("distance").value());
  return out;
}

void expect_same_neighbours(Connection& ours, Connection& peer, const std::vector<float>& queries,
                            std::size_t dims) {
  for (std::size_t q = 0; q < queries.size() / dims; ++q) {
    auto a = knn(ours, queries.data() + q * dims, dims, 20);
    auto b = knn(peer, queries.data() + q * dims, dims, 20);
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(a[i].first, b[i].first) << "query " << q << " rank " << i;
      EXPECT_NEAR(a[i].second, b[i].second, 1e-5 * b[i].second) << "query " << q << " rank " << i;
    }
  }
}

// Both sides read and change the same file: ours and the published extension
// agree on the neighbours and their distances over 384-dimensional data that
// spans several chunks.
TEST_F(Vec0Test, AgreesWithThePublishedExtensionOnOneFile) {
  if (!std::filesystem::exists(peer_library()))
    GTEST_SKIP() << "sqlite-vec peer not installed: run tests/vec_peer/install.sh";
  constexpr std::size_t dims = 384;
  const auto file = dir_ / "shared.db";
  Connection ours = open_ours(file);
  Connection peer = open_peer(file);
  const auto queries = random_vectors(8, dims, 99);

  // Ours creates and writes; the peer reads.
  ASSERT_TRUE(ours.execute("CREATE VIRTUAL TABLE v USING vec0(embedding float[384])"));
  insert_all(ours, random_vectors(1500, dims, 1), dims, 1);
  expect_same_neighbours(ours, peer, queries, dims);

  // The peer writes more and deletes some; ours reads.
  insert_all(peer, random_vectors(1000, dims, 2), dims, 1501);
  ASSERT_TRUE(peer.execute("DELETE FROM v WHERE rowid % 7 = 0"));
  expect_same_neighbours(ours, peer, queries, dims);

  // Ours deletes and fills the freed slots of the latest chunk; the peer reads.
  ASSERT_TRUE(ours.execute("DELETE FROM v WHERE rowid % 5 = 0"));
  insert_all(ours, random_vectors(300, dims, 3), dims, 5001);
  expect_same_neighbours(ours, peer, queries, dims);
  EXPECT_EQ(query_value(ours, "SELECT count(*) FROM v"),
            query_value(peer, "SELECT count(*) FROM v"));
  EXPECT_EQ(query_value(peer, "SELECT hex(embedding) FROM v WHERE rowid = 5001"),
            query_value(ours, "SELECT hex(embedding) FROM v WHERE rowid = 5001"));
  // Deletes alone by the other side (no rowid or chunk added) are noticed too.
  ASSERT_TRUE(peer.execute("DELETE FROM v WHERE rowid % 11 = 0"));
  expect_same_neighbours(ours, peer, queries, dims);

  // Dimension errors on a table the peer created.
  ASSERT_TRUE(peer.execute("CREATE VIRTUAL TABLE w USING vec0(embedding float[4])"));
  EXPECT_NE(error_of(ours, "INSERT INTO w (rowid, embedding) VALUES (1, '[1,2,3]')"), "");
  ASSERT_TRUE(ours.execute("INSERT INTO w (rowid, embedding) VALUES (1, '[1,2,3,4]')"));
  EXPECT_EQ(query_value(peer, "SELECT vec_to_json(embedding) FROM w"),
            "[1.000000,2.000000,3.000000,4.000000]");
  ASSERT_TRUE(ours.execute("DROP TABLE w"));
  EXPECT_EQ(query_value(peer, "SELECT count(*) FROM sqlite_master WHERE name LIKE 'w%'"), "0");
}

// Waits (at most ten seconds) until `count` shared copies are held: a copy
// is built on a thread of its own after the first search.
bool wait_for_copies(std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (vec0_shared_copy_count_for_testing() < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::vector<std::string> nearest_ids(Connection& conn) {
  return query_column(conn,
                      "SELECT rowid FROM v WHERE embedding MATCH '[0,0]' AND k = 10 "
                      "ORDER BY distance");
}

// The shared copy never shows one connection's uncommitted or rolled-back
// vectors to another, and a writer always sees its own.
TEST_F(Vec0Test, SearchesFollowTransactionsAcrossConnections) {
  ASSERT_TRUE(
      db_.execute("CREATE VIRTUAL TABLE v USING vec0(embedding float[2]);"
                  "INSERT INTO v (rowid, embedding) VALUES (1, '[1,1]'), (2, '[2,2]')"));
  Connection reader = open_ours(dir_ / "v.db");
  EXPECT_EQ(nearest_ids(reader), (std::vector<std::string>{"1", "2"}));
  EXPECT_TRUE(wait_for_copies(1));

  ASSERT_TRUE(
      db_.execute("BEGIN IMMEDIATE; INSERT INTO v (rowid, embedding) VALUES (3, '[0,0]');"
                  "DELETE FROM v WHERE rowid = 1"));
  EXPECT_EQ(nearest_ids(db_), (std::vector<std::string>{"3", "2"}));
  EXPECT_EQ(nearest_ids(reader), (std::vector<std::string>{"1", "2"}));
  ASSERT_TRUE(db_.execute("ROLLBACK"));
  EXPECT_EQ(nearest_ids(db_), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(nearest_ids(reader), (std::vector<std::string>{"1", "2"}));

  // A rewrite in place under the same rowid changes no count or sequence.
  ASSERT_TRUE(
      db_.execute("BEGIN IMMEDIATE; UPDATE v SET embedding = '[0.5,0.5]' WHERE rowid = 2;"
                  "COMMIT"));
  EXPECT_EQ(nearest_ids(reader), (std::vector<std::string>{"2", "1"}));
  ASSERT_TRUE(
      db_.execute("BEGIN IMMEDIATE; DELETE FROM v WHERE rowid = 2;"
                  "INSERT INTO v (rowid, embedding) VALUES (2, '[5,5]'); COMMIT"));
  EXPECT_EQ(nearest_ids(reader), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(nearest_ids(db_), (std::vector<std::string>{"1", "2"}));

  drop_idle_vec0_copies(std::chrono::seconds(0));
  EXPECT_EQ(vec0_shared_copy_count_for_testing(), 0u);
  EXPECT_EQ(nearest_ids(reader), (std::vector<std::string>{"1", "2"}));
}

// The k nearest of `data` to `query` by exact distance, ties by rowid (rowid
// i + 1 for the i-th vector).
std::vector<std::int64_t> brute_force(const std::vector<float>& data, const float* query,
                                      std::size_t dims, std::size_t k) {
  std::vector<std::pair<double, std::int64_t>> all;
  for (std::size_t i = 0; i < data.size() / dims; ++i) {
    double d = 0;
    for (std::size_t j = 0; j < dims; ++j) {
      const double x = data[i * dims + j] - query[j];
      d += x * x;
    }
    all.emplace_back(d, static_cast<std::int64_t>(i) + 1);
  }
  std::sort(all.begin(), all.end());
  std::vector<std::int64_t> ids;
  for (std::size_t i = 0; i < k && i < all.size(); ++i) ids.push_back(all[i].second);
  return ids;
}

std::vector<std::int64_t> ids_of(const std::vector<std::pair<std::int64_t, double>>& found) {
  std::vector<std::int64_t> ids;
  for (const auto& f : found) ids.push_back(f.first);
  return ids;
}

// Before the shared copy exists a search reads the file through readers of
// its own (here four, over nine chunks), and the copy is built beside it:
// both give the exact neighbours.
// A search inside a transaction keeps that transaction's view, even of a
// vector rewritten in place (which changes no count or sequence).
TEST_F(Vec0Test, SearchesBeforeAndAfterTheCopyGiveTheTablesNeighbours) {
  constexpr std::size_t dims = 16;
  ASSERT_TRUE(db_.execute("CREATE VIRTUAL TABLE v USING vec0(embedding float[16])"));
  auto data = random_vectors(9000, dims, 7);
  insert_all(db_, data, dims, 1);
  const auto queries = random_vectors(4, dims, 8);
  drop_idle_vec0_copies(std::chrono::seconds(0));
  Connection reader = open_ours(dir_ / "v.db");
  for (std::size_t q = 0; q < 4; ++q)
    EXPECT_EQ(ids_of(knn(reader, queries.data() + q * dims, dims, 10)),
              brute_force(data, queries.data() + q * dims, dims, 10))
        << "query " << q;
  ASSERT_TRUE(wait_for_copies(1));
  for (std::size_t q = 0; q < 4; ++q)
    EXPECT_EQ(ids_of(knn(reader, queries.data() + q * dims, dims, 10)),
              brute_force(data, queries.data() + q * dims, dims, 10))
        << "query " << q;

  const auto before = brute_force(data, queries.data(), dims, 10);
  ASSERT_TRUE(reader.execute("BEGIN"));
  EXPECT_EQ(ids_of(knn(reader, queries.data(), dims, 10)), before);
  std::vector<float> far(dims, 100.0f);
  ASSERT_TRUE(db_.run("UPDATE v SET embedding = ?1 WHERE rowid = ?2", as_blob(far.data(), dims),
                      before.front()));
  EXPECT_EQ(ids_of(knn(reader, queries.data(), dims, 10)), before);
  ASSERT_TRUE(reader.execute("COMMIT"));
  std::copy(far.begin(), far.end(), data.begin() + (before.front() - 1) * dims);
  const auto after = brute_force(data, queries.data(), dims, 10);
  EXPECT_NE(after, before);
  EXPECT_EQ(ids_of(knn(reader, queries.data(), dims, 10)), after);
}

// The rows a table should hold, by rowid, and the k nearest of them to a
// query by exact distance, ties by rowid.
using Rows = std::map<std::int64_t, std::vector<float>>;

std::vector<std::int64_t> nearest_of(const Rows& rows, const float* query, std::size_t k) {
  std::vector<std::pair<double, std::int64_t>> all;
  for (const auto& [rowid, v] : rows) {
    double d = 0;
    for (std::size_t j = 0; j < v.size(); ++j) d += (v[j] - query[j]) * (v[j] - query[j]);
    all.emplace_back(d, rowid);
  }
  std::sort(all.begin(), all.end());
  std::vector<std::int64_t> ids;
  for (std::size_t i = 0; i < k && i < all.size(); ++i) ids.push_back(all[i].second);
  return ids;
}

// Every query of `queries` finds on `conn` what `rows` hold; `from_copy`:
// without reading the table (the shared copy answered).
void expect_current(Connection& conn, const Rows& rows, const std::vector<float>& queries,
                    std::size_t dims, bool from_copy) {
  const auto scans = vec0_counts_for_testing().table_scans;
  for (std::size_t q = 0; q < queries.size() / dims; ++q)
    EXPECT_EQ(ids_of(knn(conn, queries.data() + q * dims, dims, 30)),
              nearest_of(rows, queries.data() + q * dims, 30))
        << "query " << q;
  if (from_copy) {
    EXPECT_EQ(vec0_counts_for_testing().table_scans, scans) << "the table was read";
  }
}

Rows rows_of(const std::vector<float>& data, std::size_t dims, std::int64_t first_rowid) {
  Rows rows;
  for (std::size_t i = 0; i < data.size() / dims; ++i)
    rows[first_rowid + static_cast<std::int64_t>(i)].assign(data.begin() + i * dims,
                                                            data.begin() + (i + 1) * dims);
  return rows;
}

// The writes of this process's connections bring their rows to the shared
// copy as they commit: with the background thread held (so no build or
// refresh can run), every search on another connection after each commit
// is answered from the copy and finds exactly the committed rows, and each
// commit reads no more chunks than it touched. Uncommitted and rolled-back
// writes (whole transactions and savepoints) never reach it.
TEST_F(Vec0Test, CommitsOfThisProcessKeepTheCopyCurrent) {
  constexpr std::size_t dims = 4;
  ASSERT_TRUE(db_.execute("CREATE VIRTUAL TABLE v USING vec0(embedding float[4])"));
  Rows rows = rows_of(random_vectors(2500, dims, 11), dims, 1);
  {
    std::vector<float> data;
    for (const auto& [rowid, v] : rows) data.insert(data.end(), v.begin(), v.end());
    insert_all(db_, data, dims, 1);
  }
  const auto queries = random_vectors(6, dims, 12);
  Connection reader = open_ours(dir_ / "v.db");
  expect_current(reader, rows, queries, dims, false);
  ASSERT_TRUE(wait_for_copies(1));
  expect_current(reader, rows, queries, dims, true);

  Vec0Background::instance().hold_for_testing(true);
  std::int64_t next_rowid = 3000;
  auto vector_text = [&](unsigned seed) {
    const auto v = random_vectors(1, dims, seed);
    std::string text = "[";
    for (std::size_t j = 0; j < dims; ++j) text += (j ? "," : "") + std::to_string(v[j]);
    return std::pair{text + "]", v};
  };
  // Appends an insert of a new row to `sql` and to `expected`.
  auto insert = [&](std::string& sql, Rows& expected) {
    const auto [text, v] = vector_text(static_cast<unsigned>(next_rowid));
    const std::int64_t rowid = next_rowid++;
    sql +=
        "INSERT INTO v (rowid, embedding) VALUES (" + std::to_string(rowid) + ", '" + text + "');";
    expected[rowid] = v;
  };
  auto erase = [&](std::string& sql, Rows& expected, std::int64_t rowid) {
    sql += "DELETE FROM v WHERE rowid = " + std::to_string(rowid) + ";";
    expected.erase(rowid);
  };
  const struct {
    const char* name;
    std::size_t max_chunks_read;
    std::function<std::string(Rows&)> write;  // the SQL, and what it leaves in the rows
  } steps[] = {
      {"one row into the latest chunk", 1,
       [&](Rows& r) {
         std::string sql;
         insert(sql, r);
         return sql;
       }},
      {"rows filling the latest chunk and starting another, in one transaction", 2,
       [&](Rows& r) {
         std::string sql = "BEGIN;";
         for (int i = 0; i < 600; ++i) insert(sql, r);
         return sql + "COMMIT;";
       }},
      {"deletes over every chunk", 4,
       [&](Rows& r) {
         std::string sql = "BEGIN;";
         for (std::int64_t rowid : {5, 700, 1500, 2100, 3100}) erase(sql, r, rowid);
         return sql + "COMMIT;";
       }},
      {"every row of the first chunk (the chunk goes)", 1,
       [&](Rows& r) {
         for (std::int64_t rowid = 1; rowid <= 1024; ++rowid) r.erase(rowid);
         return std::string("DELETE FROM v WHERE rowid <= 1024;");
       }},
      {"a vector rewritten in place", 1,
       [&](Rows& r) {
         r[2000] = std::vector<float>(dims, 0.0f);
         return std::string("UPDATE v SET embedding = '[0,0,0,0]' WHERE rowid = 2000;");
       }},
      {"a row of the latest chunk deleted and its rowid written again into the freed slot", 1,
       [&](Rows& r) {
         r[3600] = std::vector<float>(dims, 0.01f);
         return std::string(
             "BEGIN; DELETE FROM v WHERE rowid = 3600;"
             "INSERT INTO v (rowid, embedding) VALUES (3600, '[0.01,0.01,0.01,0.01]'); COMMIT;");
       }},
      {"a transaction rolled back", 0,
       [&](Rows& r) {
         Rows ignored = r;
         std::string sql = "BEGIN;";
         insert(sql, ignored);
         erase(sql, ignored, 2200);
         return sql + "ROLLBACK;";
       }},
      {"a savepoint rolled back inside a committed transaction", 2,
       [&](Rows& r) {
         std::string sql = "BEGIN;";
         insert(sql, r);
         sql += "SAVEPOINT s;";
         Rows ignored = r;
         insert(sql, ignored);
         erase(sql, ignored, 2300);
         sql += "ROLLBACK TO s; RELEASE s;";
         erase(sql, r, 2400);
         return sql + "COMMIT;";
       }},
      {"nested savepoints released, committed by the outermost release", 2,
       [&](Rows& r) {
         std::string sql = "SAVEPOINT a;";
         insert(sql, r);
         sql += "SAVEPOINT b;";
         erase(sql, r, 2450);
         return sql + "RELEASE b; RELEASE a;";
       }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    Rows expected = rows;
    const std::string sql = step.write(expected);
    const auto read_before = vec0_counts_for_testing().chunks_read;
    ASSERT_TRUE(db_.execute(sql)) << sql;
    EXPECT_LE(vec0_counts_for_testing().chunks_read - read_before, step.max_chunks_read);
    rows = std::move(expected);
    expect_current(reader, rows, queries, dims, true);
    expect_current(db_, rows, queries, dims, true);
  }
  // While a transaction of the writer is open, it sees its own rows and the
  // reader the copy as committed.
  ASSERT_TRUE(db_.execute("BEGIN; DELETE FROM v WHERE rowid = 2500"));
  Rows uncommitted = rows;
  uncommitted.erase(2500);
  expect_current(db_, uncommitted, queries, dims, false);
  expect_current(reader, rows, queries, dims, true);
  ASSERT_TRUE(db_.execute("COMMIT"));
  expect_current(reader, uncommitted, queries, dims, true);
  Vec0Background::instance().hold_for_testing(false);
}

// A commit that touches more chunks than a commit reads leaves the copy to a
// refresh in the background, which reads those chunks only; searches read
// the table meanwhile and the copy again once it is current.
TEST_F(Vec0Test, ALargeCommitIsBroughtToTheCopyInTheBackground) {
  constexpr std::size_t dims = 1;
  ASSERT_TRUE(db_.execute("CREATE VIRTUAL TABLE v USING vec0(embedding float[1])"));
  const auto first = random_vectors(3000, dims, 21);
  insert_all(db_, first, dims, 1);
  const auto queries = random_vectors(3, dims, 22);
  Connection reader = open_ours(dir_ / "v.db");
  knn(reader, queries.data(), dims, 1);
  ASSERT_TRUE(wait_for_copies(1));

  Vec0Background::instance().hold_for_testing(true);
  const auto more = random_vectors(70 * 1024, dims, 23);
  const auto read_before = vec0_counts_for_testing().chunks_read;
  insert_all(db_, more, dims, 3001);
  Rows rows = rows_of(first, dims, 1);
  rows.merge(rows_of(more, dims, 3001));
  expect_current(reader, rows, queries, dims, false);
  EXPECT_EQ(vec0_counts_for_testing().chunks_read, read_before);
  Vec0Background::instance().hold_for_testing(false);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (Vec0Background::instance().jobs_for_testing() != 0 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // The latest of the first three chunks took rows too; the 70 new ones.
  EXPECT_EQ(vec0_counts_for_testing().chunks_read - read_before, 71u);
  expect_current(reader, rows, queries, dims, true);
}

// A copy of more vectors than one thread reads or scans alone is built, and
// searched, by several threads over runs of chunks: the neighbours are
// those of the whole table, ties (one vector under several rowids, in
// chunks of different runs, the lowest rowid in the last) go to the lowest
// rowids, a k past the table's size gives every row, and after a commit
// leaves the chunks uneven (most rows of the first half deleted) the runs
// still cover every chunk.
TEST_F(Vec0Test, ALargeCopyIsSharedOutAmongThreadsWithTheTablesNeighbours) {
  if (std::thread::hardware_concurrency() < 2)
    GTEST_SKIP() << "one core: every copy is scanned by one thread";
  constexpr std::size_t dims = 1024;
  constexpr std::size_t count = 8192;  // 32 MiB in eight chunks
  ASSERT_TRUE(db_.execute("CREATE VIRTUAL TABLE v USING vec0(embedding float[1024])"));
  auto data = random_vectors(count, dims, 41);
  const auto queries = random_vectors(3, dims, 42);
  const std::vector<float> twin(queries.begin() + 2 * dims, queries.end());
  const std::size_t twins[] = {10, 2100, 4200, 6300, 8100};  // by place, over every run
  for (std::size_t at : twins) std::copy(twin.begin(), twin.end(), data.begin() + at * dims);
  // Rowids descending as the rows go in: the first chunk holds the highest.
  Rows rows;
  {
    auto tx = Transaction::begin_immediate(db_);
    ASSERT_TRUE(tx);
    for (std::size_t i = 0; i < count; ++i) {
      const auto rowid = static_cast<std::int64_t>(count - i);
      rows[rowid].assign(data.begin() + i * dims, data.begin() + (i + 1) * dims);
      ASSERT_TRUE(db_.run("INSERT INTO v (rowid, embedding) VALUES (?1, ?2)", rowid,
                          as_blob(data.data() + i * dims, dims)));
    }
    ASSERT_TRUE(tx->commit());
  }
  Connection reader = open_ours(dir_ / "v.db");
  const auto builds = vec0_counts_for_testing().split_builds;
  knn(reader, queries.data(), dims, 1);
  ASSERT_TRUE(wait_for_copies(1));
  EXPECT_EQ(vec0_counts_for_testing().split_builds - builds, 1u) << "one thread read the copy";

  const auto check = [&](const char* when) {
    SCOPED_TRACE(when);
    const auto split = vec0_counts_for_testing().split_scans;
    expect_current(reader, rows, queries, dims, true);
    const auto ties = ids_of(knn(reader, twin.data(), dims, 3));
    EXPECT_EQ(ties, nearest_of(rows, twin.data(), 3));
    EXPECT_EQ(ties, (std::vector<std::int64_t>{static_cast<std::int64_t>(count - twins[4]),
                                               static_cast<std::int64_t>(count - twins[3]),
                                               static_cast<std::int64_t>(count - twins[2])}));
    // Every row once, nearest first (far ranks are left unchecked against the
    // exact order: single-precision sums of 1024 terms may swap near ties).
    const auto all = knn(reader, queries.data(), dims, static_cast<int>(count) + 5);
    auto found = ids_of(all);
    std::sort(found.begin(), found.end());
    std::vector<std::int64_t> expected;
    for (const auto& [rowid, v] : rows) expected.push_back(rowid);
    EXPECT_EQ(found, expected);
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end(),
                               [](const auto& a, const auto& b) { return a.second < b.second; }));
    EXPECT_EQ(vec0_counts_for_testing().split_scans - split, queries.size() / dims + 2);
  };
  check("as built");

  ASSERT_TRUE(db_.execute("BEGIN IMMEDIATE"));
  for (std::size_t i = 0; i < count / 2; ++i) {
    if (i % 16 == 0 || i == twins[0] || i == twins[1]) continue;
    const auto rowid = static_cast<std::int64_t>(count - i);
    ASSERT_TRUE(db_.run("DELETE FROM v WHERE rowid = ?1", rowid));
    rows.erase(rowid);
  }
  ASSERT_TRUE(db_.execute("COMMIT"));
  check("after most rows of the first half went");
}

// A table large enough that each search of its copy is shared out among
// threads (32 MiB of vectors: up to four), its copy built, and the five
// nearest rows to each of three queries.
struct SharedOutTable {
  static constexpr std::size_t kDims = 1024;
  static constexpr std::size_t kCount = 8192;
  std::vector<float> queries = random_vectors(3, kDims, 52);
  std::vector<std::vector<std::int64_t>> expected;

  void make(Connection& db) {
    ASSERT_TRUE(db.execute("CREATE VIRTUAL TABLE v USING vec0(embedding float[1024])"));
    const auto data = random_vectors(kCount, kDims, 51);
    insert_all(db, data, kDims, 1);
    Rows rows;
    for (std::size_t i = 0; i < kCount; ++i)
      rows[static_cast<std::int64_t>(i + 1)].assign(data.begin() + i * kDims,
                                                    data.begin() + (i + 1) * kDims);
    for (std::size_t q = 0; q < queries.size() / kDims; ++q)
      expected.push_back(nearest_of(rows, queries.data() + q * kDims, 5));
    knn(db, queries.data(), kDims, 1);
    ASSERT_TRUE(wait_for_copies(1));
  }
  // How many of the queries found other rows than their nearest.
  int wrong_searches(Connection& conn) const {
    int wrong = 0;
    for (std::size_t q = 0; q < expected.size(); ++q)
      if (ids_of(knn(conn, queries.data() + q * kDims, kDims, 5)) != expected[q]) ++wrong;
    return wrong;
  }
};

// Searches whose scans are shared out among threads, run at once from
// several threads (one of them has the parked helpers, the others make
// threads of their own), all find the table's neighbours.
TEST_F(Vec0Test, SharedOutScansAtOnceFindTheNeighbours) {
  if (std::thread::hardware_concurrency() < 2)
    GTEST_SKIP() << "one core: every copy is scanned by one thread";
  SharedOutTable table;
  ASSERT_NO_FATAL_FAILURE(table.make(db_));
  constexpr int kSearchers = 3, kRounds = 4;
  const auto split = vec0_counts_for_testing().split_scans;
  std::atomic<int> wrong{0};
  {
    std::vector<std::jthread> searchers;
    for (int t = 0; t < kSearchers; ++t) {
      searchers.emplace_back([&] {
        Connection conn = open_ours(dir_ / "v.db");
        for (int round = 0; round < kRounds; ++round) wrong += table.wrong_searches(conn);
      });
    }
  }
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(vec0_counts_for_testing().split_scans - split,
            kSearchers * kRounds * table.expected.size());
}

// A child forked after the scans' helper threads were made has none of
// them (waiting for them would never end): its searches share their scans
// out among threads of their own and find the table's neighbours.
TEST_F(Vec0Test, AForkedChildsSharedOutScansFindTheNeighbours) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer ends a child of a process with threads that makes threads";
#endif
  if (std::thread::hardware_concurrency() < 2)
    GTEST_SKIP() << "one core: every copy is scanned by one thread";
  SharedOutTable table;
  ASSERT_NO_FATAL_FAILURE(table.make(db_));
  Connection reader = open_ours(dir_ / "v.db");
  ASSERT_EQ(table.wrong_searches(reader), 0);  // the helpers are made
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(20);
    Connection own = open_ours(dir_ / "v.db");
    const auto before = vec0_counts_for_testing().split_scans;
    if (table.wrong_searches(own) != 0) std::_Exit(1);
    std::_Exit(vec0_counts_for_testing().split_scans - before == table.expected.size() ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the child " << (WIFSIGNALED(status) ? "was ended by a signal" : "failed") << " ("
      << status << ")";
}

// Another process writes the file (a child with the module of its own):
// rows it adds and removes, even a row deleted and written again under
// another rowid into the slot it freed, are noticed by the next search, and
// the copy is refreshed by reading the chunks that changed only.
TEST_F(Vec0Test, AWriterInAnotherProcessIsNoticedAndRefreshedByItsChunks) {
  constexpr std::size_t dims = 4;
  ASSERT_TRUE(db_.execute("CREATE VIRTUAL TABLE v USING vec0(embedding float[4])"));
  const auto data = random_vectors(5000, dims, 31);
  insert_all(db_, data, dims, 1);
  Rows rows = rows_of(data, dims, 1);
  const auto queries = random_vectors(6, dims, 32);
  expect_current(db_, rows, queries, dims, false);
  ASSERT_TRUE(wait_for_copies(1));
  expect_current(db_, rows, queries, dims, true);

  const struct {
    const char* name;
    const char* sql;
    std::function<void(Rows&)> apply;
    std::uint64_t chunks;  // that changed
  } writes[] = {
      {"rows added",
       "INSERT INTO v (rowid, embedding) VALUES (6001, '[0,0,0,0]'), (6002, '[1,1,1,1]')",
       [](Rows& r) {
         r[6001] = {0, 0, 0, 0};
         r[6002] = {1, 1, 1, 1};
       },
       1},
      {"rows removed from two chunks", "DELETE FROM v WHERE rowid IN (10, 2000, 2001)",
       [](Rows& r) {
         for (std::int64_t rowid : {10, 2000, 2001}) r.erase(rowid);
       },
       2},
      {"a slot freed and taken again by another rowid",
       "DELETE FROM v WHERE rowid = 6002; "
       "INSERT INTO v (rowid, embedding) VALUES (7000, '[0.5,0.5,0.5,0.5]')",
       [](Rows& r) {
         r.erase(6002);
         r[7000] = {0.5, 0.5, 0.5, 0.5};
       },
       1},
  };
  for (const auto& write : writes) {
    SCOPED_TRACE(write.name);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto conn = Connection::open(dir_ / "v.db");
      const bool ok = conn && register_vec0(conn->handle()) == SQLITE_OK &&
                      conn->execute(std::string("BEGIN IMMEDIATE;") + write.sql + ";COMMIT");
      ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    write.apply(rows);
    const auto read_before = vec0_counts_for_testing().chunks_read;
    expect_current(db_, rows, queries, dims, false);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (Vec0Background::instance().jobs_for_testing() != 0 &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(vec0_counts_for_testing().chunks_read - read_before, write.chunks);
    expect_current(db_, rows, queries, dims, true);
  }
}

// A file whose copies are kept has them built before any search, for its
// tables then and later, and keeps them when idle; a table dropped takes its
// copy with it.
TEST_F(Vec0Test, KeptCopiesAreBuiltAheadAndNotDroppedWhenIdle) {
  constexpr std::size_t dims = 4;
  ASSERT_TRUE(
      db_.execute("CREATE VIRTUAL TABLE v USING vec0(embedding float[4]);"
                  "CREATE VIRTUAL TABLE w USING vec0(embedding float[4]);"
                  "CREATE TABLE plain (x)"));
  const auto data = random_vectors(1500, dims, 41);
  insert_all(db_, data, dims, 1);
  ASSERT_TRUE(db_.execute("INSERT INTO w (rowid, embedding) VALUES (1, '[1,2,3,4]')"));
  Connection program = open_ours(dir_ / "v.db");
  ASSERT_EQ(keep_vec0_copies(program.handle()), SQLITE_OK);
  ASSERT_TRUE(wait_for_copies(2));
  Connection reader = open_ours(dir_ / "v.db");
  const auto queries = random_vectors(3, dims, 42);
  expect_current(reader, rows_of(data, dims, 1), queries, dims, true);

  drop_idle_vec0_copies(std::chrono::seconds(0));
  EXPECT_EQ(vec0_shared_copy_count_for_testing(), 2u);
  ASSERT_TRUE(
      db_.execute("CREATE VIRTUAL TABLE x USING vec0(embedding float[4]);"
                  "INSERT INTO x (rowid, embedding) VALUES (1, '[1,1,1,1]')"));
  EXPECT_TRUE(wait_for_copies(3));
  ASSERT_TRUE(db_.execute("DROP TABLE w"));
  EXPECT_EQ(vec0_shared_copy_count_for_testing(), 2u);
  forget_vec0_copies_for_testing();
}

// A file whose copies are kept from now on has nothing built before its
// tables are named. The first search of a table starts the build of its
// copy and waits for it, so that it reads no table itself; the copy holds
// the live rows of chunks with dead slots among them (read whole, then
// closed up). While builds are held, a search waits for none and reads the
// table.
TEST_F(Vec0Test, AKeptTablesFirstSearchWaitsForItsCopy) {
  constexpr std::size_t dims = 8;
  ASSERT_TRUE(db_.execute("CREATE VIRTUAL TABLE v USING vec0(embedding float[8])"));
  const auto data = random_vectors(2600, dims, 51);
  insert_all(db_, data, dims, 1);
  Rows rows = rows_of(data, dims, 1);
  const auto dead = [](std::int64_t rowid) {
    return rowid % 7 == 0 || (rowid > 2050 && rowid < 2600);
  };
  ASSERT_TRUE(db_.execute("DELETE FROM v WHERE rowid % 7 = 0 OR (rowid > 2050 AND rowid < 2600)"));
  std::erase_if(rows, [&](const auto& row) { return dead(row.first); });
  const auto queries = random_vectors(3, dims, 52);

  Connection program = open_ours(dir_ / "v.db");
  keep_vec0_copies_from_now(sqlite3_db_filename(program.handle(), "main"));
  EXPECT_EQ(Vec0Background::instance().jobs_for_testing(), 0u);
  EXPECT_EQ(vec0_shared_copy_count_for_testing(), 0u);
  expect_current(program, rows, queries, dims, true);
  EXPECT_EQ(vec0_shared_copy_count_for_testing(), 1u);

  forget_vec0_copies_for_testing();
  keep_vec0_copies_from_now(sqlite3_db_filename(program.handle(), "main"));
  Vec0Background::instance().hold_for_testing(true);
  const auto scans = vec0_counts_for_testing().table_scans;
  expect_current(program, rows, queries, dims, false);
  EXPECT_GT(vec0_counts_for_testing().table_scans, scans);
  Vec0Background::instance().hold_for_testing(false);
  EXPECT_TRUE(wait_for_copies(1));
  expect_current(program, rows, queries, dims, true);
  forget_vec0_copies_for_testing();
}

// A job posted at low priority runs below the process's priority, one at
// normal priority (the build of a kept copy) at it, whichever ran before.
TEST(Vec0BackgroundTest, JobsRunAtThePriorityTheyWerePostedAt) {
  const int process = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  for (const auto priority : {Vec0Background::Priority::kLow, Vec0Background::Priority::kNormal,
                              Vec0Background::Priority::kLow}) {
    std::atomic<int> seen{-100};
    const int key = 0;
    ASSERT_TRUE(Vec0Background::instance().post(
        &key,
        [&](std::stop_token) { seen = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())); },
        priority));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (seen == -100 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Vec0Background::instance().cancel(&key);
    EXPECT_EQ(seen, priority == Vec0Background::Priority::kLow ? std::max(process, 10) : process);
  }
}

// A build of the shared copy caught half-way (held at its next chunk) ends
// when the file's last connection closes, before the close returns: no
// connection of ours is left on the file, and no copy is kept.
TEST_F(Vec0Test, ClosingTheLastConnectionEndsTheBuildOfItsCopy) {
  constexpr std::size_t dims = 16;
  ASSERT_TRUE(db_.execute("CREATE VIRTUAL TABLE v USING vec0(embedding float[16])"));
  const auto data = random_vectors(4000, dims, 3);
  insert_all(db_, data, dims, 1);
  drop_idle_vec0_copies(std::chrono::seconds(0));
  Vec0Background& background = Vec0Background::instance();
  background.hold_for_testing(true);
  {
    Connection reader = open_ours(dir_ / "v.db");
    EXPECT_EQ(ids_of(knn(reader, data.data(), dims, 5)), brute_force(data, data.data(), dims, 5));
    EXPECT_EQ(background.jobs_for_testing(), 1u);
  }
  EXPECT_EQ(background.jobs_for_testing(), 1u) << "one connection is still open";
  { Connection closing = std::move(db_); }
  EXPECT_EQ(background.jobs_for_testing(), 0u);
  background.hold_for_testing(false);
  EXPECT_EQ(vec0_shared_copy_count_for_testing(), 0u);
}

// The process exits while a build is under way (held at its next chunk):
// the exit stops and joins it instead of waiting for it or leaving it to
// run on while statics go away. The alarm turns a hang into a failure.
TEST(Vec0DeathTest, ExitEndsABuildUnderWay) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  tarsk::testing::TempDir dir;
  EXPECT_EXIT(
      {
        ::alarm(10);
        Connection db = open_ours(dir / "v.db");
        if (!db.execute("CREATE VIRTUAL TABLE v USING vec0(embedding float[4])")) std::_Exit(2);
        const auto data = random_vectors(3000, 4, 5);
        insert_all(db, data, 4, 1);
        Vec0Background::instance().hold_for_testing(true);
        if (knn(db, data.data(), 4, 3).size() != 3) std::_Exit(3);
        if (Vec0Background::instance().jobs_for_testing() != 1) std::_Exit(4);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Readers on their own connections search the shared copy while a writer's
// commits update it in place (batches of ten rows, some of which also delete
// ten): every search sees whole batches only.
TEST_F(Vec0Test, ConcurrentReadersSeeWholeCommits) {
  ASSERT_TRUE(db_.execute("CREATE VIRTUAL TABLE v USING vec0(embedding float[2])"));
  EXPECT_EQ(nearest_ids(db_), std::vector<std::string>{});
  ASSERT_TRUE(wait_for_copies(1));
  std::atomic<bool> done{false};
  std::atomic<int> partial{0};
  std::atomic<int> searches{0};
  std::vector<std::jthread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      Connection conn = open_ours(dir_ / "v.db");
      auto stmt =
          conn.prepare("SELECT count(*) AS n FROM v WHERE embedding MATCH '[0,0]' AND k = 100000");
      while (!done.load()) {
        stmt->reset();
        if (stmt->step().value_or(false) && stmt->get_int64("n").value_or(-1) % 10 != 0) ++partial;
        ++searches;
      }
    });
  }
  for (int batch = 0; batch < 30; ++batch) {
    auto tx = Transaction::begin_immediate(db_);
    ASSERT_TRUE(tx);
    for (int i = 0; i < 10; ++i) {
      ASSERT_TRUE(
          db_.run("INSERT INTO v (rowid, embedding) VALUES (?1, '[1,1]')", batch * 10 + i + 1));
      // The first batch's rows, once.
      if (batch == 4) {
        ASSERT_TRUE(db_.run("DELETE FROM v WHERE rowid = ?1", i + 1));
      }
    }
    if (batch % 3 == 2) {
      ASSERT_TRUE(tx->rollback());
    } else {
      ASSERT_TRUE(tx->commit());
    }
  }
  while (searches.load() < 20) std::this_thread::yield();
  done = true;
  readers.clear();
  EXPECT_EQ(partial.load(), 0);
  EXPECT_EQ(query_value(db_, "SELECT count(*) FROM v WHERE embedding MATCH '[0,0]' AND k = 1000"),
            "190");
}

}  // namespace
}  // namespace tarsk::base::sqlite
