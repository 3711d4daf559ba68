/*
 * Puts a known set of messages and one image into the program's data and reads back a summary to
 * compare, for instance before and after an operation. The helpers open the database file
 * directly, each on a connection of its own that ends with the call. `write_data_set` replaces
 * what the three tables held, and `read_data_set` relies on its file name, a.png.
 */
#include "tests/e2e_support/data_set.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include "core/file_store.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::testing {

std::ostream& operator<<(std::ostream& out, const DataSet& set) {
  return out << set.messages << " messages, recorded " << set.recorded << ", on disk "
             << set.on_disk;
}

base::sqlite::Connection connect_program_data(const std::filesystem::path& data_dir) {
  auto conn = base::sqlite::Connection::open(data_dir / "tarsk.db",
                                             base::sqlite::Connection::Mode::ReadWrite);
  EXPECT_TRUE(conn) << conn.error().message;
  // The program may have the same database open; a lock it holds is waited for, up to 30 seconds,
  // instead of failing the statement at once.
  EXPECT_TRUE(conn->set_busy_timeout(std::chrono::seconds(30)));
  return std::move(*conn);
}

std::vector<std::string> program_values(const std::filesystem::path& data_dir,
                                        const std::string& sql) {
  auto conn = connect_program_data(data_dir);
  return query_column(conn, sql);
}

void run_program_sql(const std::filesystem::path& data_dir, const std::string& sql) {
  auto conn = connect_program_data(data_dir);
  auto done = conn.execute(sql);
  ASSERT_TRUE(done) << done.error().message;
}

void write_data_set(const std::filesystem::path& data_dir, const std::filesystem::path& images,
                    int rows, const std::string& bytes) {
  write_file(images / "a.png", bytes);
  auto conn = connect_program_data(data_dir);
  // With `rows` = 3 the recursion yields 1, 2, 3 and so messages m1 to m3; a value of 1 or less
  // still gives one. Each content is 1500 random bytes in hex, 3000 characters, so 1000 rows hold
  // about 3 MB of text.
  auto done = conn.execute(
      "DELETE FROM messages; DELETE FROM stored_files; DELETE FROM conversations;"
      "INSERT INTO conversations (id, title, model_id, provider_id, created_at, updated_at) "
      "VALUES ('c1', 't', 'm', 'p', 1, 1);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
      std::to_string(rows) +
      ") INSERT INTO messages (id, conversation_id, role, content, created_at) "
      "SELECT 'm' || i, 'c1', 'user', hex(randomblob(1500)), i FROM n;"
      "INSERT INTO stored_files (id, hash, original_name, size_bytes, storage_path) VALUES ('f1', "
      "'" +
      core::sha256_hex(bytes) + "', 'a.png', " + std::to_string(bytes.size()) +
      ", 'images/a.png')");
  ASSERT_TRUE(done) << done.error().message;
}

std::string incompressible_bytes(std::size_t size) {
  // The fixed seed gives the same bytes on every call, so their hash can be compared between runs.
  std::mt19937 random(7);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random() & 0xFF);
  return bytes;
}

DataSet read_data_set(const std::filesystem::path& data_dir, const std::filesystem::path& images) {
  auto conn = connect_program_data(data_dir);
  const auto recorded = query_column(conn, "SELECT hash FROM stored_files");
  // The two fallback words differ, so a missing record and an unreadable file never look like
  // matching hashes.
  return {query_column(conn, "SELECT count(*) FROM messages").at(0),
          recorded.empty() ? "none" : recorded[0],
          core::sha256_file(images / "a.png").value_or("unreadable")};
}

}  // namespace tarsk::testing
