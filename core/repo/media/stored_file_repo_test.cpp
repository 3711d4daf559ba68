/*
 * Checks the stored-file queries against a migrated SQLite database. Rows go in through
 * insert_stored_file, and the tests then overwrite created_at with raw SQL, because rows inserted
 * within one second would otherwise have no defined order. Every query runs on the fixture's own
 * connection, so it sees the rows just written.
 */
#include "core/repo/media/stored_file_repo.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "base/json/value.hpp"
#include "core/testing/media_sources.hpp"
#include "core/testing/migrated_database.hpp"
#include "tests/support/text.hpp"

namespace tarsk::core {
namespace {

class StoredFileRepoTest : public db_testing::MigratedDatabaseTest {
 protected:
  void SetUp() override {
    MigratedDatabaseTest::SetUp();
    ASSERT_TRUE(media_testing::insert_media_parents(conn()));
    exec(
        "INSERT INTO conversations (id, title, model_id, provider_id, created_at, updated_at) "
        "VALUES ('c2', 't', 'm', 'p', 1, 1)");
  }
  // Inserts one row whose only varying parts are id, path, conversation and hash. The last value,
  // "ignored", stands in created_at to show that the insert does not use it. A failed insert is
  // recorded as a test failure and yields an empty StoredFile, so the calling test runs on.
  StoredFile add(const std::string& id, const std::string& path,
                 std::optional<std::string> conversation = std::nullopt,
                 const std::string& hash = std::string(64, 'a')) {
    StoredFile file{id, hash, "n.png", "image/png", 4, path, std::move(conversation), "ignored"};
    auto row = insert_stored_file(conn(), file);
    EXPECT_TRUE(row) << row.error().display();
    return row.value_or(StoredFile{});
  }
  // Both arguments are pasted into the SQL text, so neither may contain a single quote.
  void set_created(const std::string& id, const std::string& at) {
    exec("UPDATE stored_files SET created_at = '" + at + "' WHERE id = '" + id + "'");
  }
  // Keeps the order of the input, so comparing the result also checks how a query sorted its rows.
  static std::vector<std::string> ids(const std::vector<StoredFile>& files) {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(f.id);
    return out;
  }
};

TEST_F(StoredFileRepoTest, InsertReturnsTheRowWithTheDatabaseTimestamp) {
  StoredFile row = add("f1", "images/a.png");
  EXPECT_EQ(row.id, "f1");
  EXPECT_EQ(row.storage_path, "images/a.png");
  EXPECT_EQ(row.conversation_id, std::nullopt);
  // add() passed "ignored" as the time, so this holds only if the column default filled it.
  EXPECT_TRUE(testing::is_sqlite_datetime(row.created_at)) << row.created_at;
  EXPECT_EQ(get_stored_file(conn(), "f1").value(), row);
  EXPECT_EQ(get_stored_file(conn(), "nope").error().display(), "Not found: StoredFile nope");

  // All eight keys in order; no conversation is an explicit null.
  EXPECT_EQ(base::json::compact(stored_file_to_json(row)),
            R"({"id":"f1","hash":")" + std::string(64, 'a') +
                R"(","original_name":"n.png","mime_type":"image/png","size_bytes":4,)"
                R"("storage_path":"images/a.png","conversation_id":null,"created_at":")" +
                row.created_at + R"("})");
  EXPECT_EQ(base::json::compact(serialize_stored_file_list({})), "[]");
}

TEST_F(StoredFileRepoTest, QueriesByPathHashConversationAndIds) {
  EXPECT_TRUE(list_stored_files(conn()).value().empty());
  // "old" and "new" share path and hash on purpose: the lookups below then have two candidates
  // each.
  add("old", "images/a.png", "c1", std::string(64, 'b'));
  add("new", "images/a.png", "c1", std::string(64, 'b'));
  add("other", "files/b.txt", "c2");
  add("loose", "files/c.txt");
  // The dates differ from the insertion order old, new, other, loose. Sorted by created_at, newest
  // first, they give new (2025), other (June 2024), old (January 2024), loose (2023).
  set_created("old", "2024-01-01 00:00:00");
  set_created("new", "2025-01-01 00:00:00");
  set_created("other", "2024-06-01 00:00:00");
  set_created("loose", "2023-01-01 00:00:00");

  EXPECT_EQ(ids(list_stored_files(conn()).value()),
            (std::vector<std::string>{"new", "other", "old", "loose"}));
  EXPECT_EQ(ids(list_conversation_stored_files(conn(), "c1").value()),
            (std::vector<std::string>{"new", "old"}));
  EXPECT_TRUE(list_conversation_stored_files(conn(), "none").value().empty());

  // Two rows have this path and the lookup promises neither one, so both ids are accepted.
  auto by_path = find_stored_file_by_path(conn(), "images/a.png").value();
  ASSERT_TRUE(by_path);
  EXPECT_TRUE(by_path->id == "old" || by_path->id == "new");
  EXPECT_FALSE(find_stored_file_by_path(conn(), "images\\a.png").value());  // exact text
  EXPECT_EQ(find_stored_file_by_hash(conn(), std::string(64, 'b')).value()->id, "old");
  EXPECT_FALSE(find_stored_file_by_hash(conn(), "c").value());

  // Four ids, of which one has no row and one is repeated, must give two rows. The query defines
  // no order, hence the sort before comparing.
  const std::vector<std::string> wanted = {"loose", "missing", "old", "loose"};
  auto found = ids(get_stored_files_by_ids(conn(), wanted).value());
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"loose", "old"}));
  EXPECT_TRUE(get_stored_files_by_ids(conn(), {}).value().empty());
}

}  // namespace
}  // namespace tarsk::core
