/*
 * Exercises the memory repository on a migrated database, using raw SQL to create states and to
 * inspect columns directly. It covers the defaults applied when namespaces are read, the checking
 * of activation modes, item order across both time formats, index states, and the creation of the
 * note row. Repository calls take the pool or the fixture's connection, and both must see the same
 * data.
 */
#include "core/repo/memory/memory_repo.hpp"

#include <gtest/gtest.h>

#include "core/testing/migrated_database.hpp"

namespace tarsk::core {
namespace {

class MemoryRepoTest : public db_testing::MigratedDatabaseTest {
 protected:
  // The review flag is an int so that values other than 0 and 1 can be stored. All arguments are
  // pasted into the SQL, so they must not contain quotes.
  void name_space(const std::string& id, const std::string& mode, int review) {
    exec(
        "INSERT INTO memory_namespaces (id, name, scope, sort_order, activation_mode, "
        "migration_review_required) VALUES ('" +
        id + "', 'N " + id + "', 'global', 0, '" + mode + "', " + std::to_string(review) + ")");
  }
  // The time is given as text so that a test can store either of the two formats.
  void item(const std::string& id, const std::string& ns, const std::string& updated) {
    exec("INSERT INTO memory_items (id, namespace_id, title, content, updated_at) VALUES ('" + id +
         "', '" + ns + "', 't', 'c', '" + updated + "')");
  }
  // Puts a space after each id, so two items read "new old " and no items read "".
  std::string ids(const Result<std::vector<MemoryItem>>& items) {
    std::string out;
    for (const auto& i : *items) out += i.id + " ";
    return out;
  }
};

TEST_F(MemoryRepoTest, NamespacesReadWithTheirDefaults) {
  // "a" has an empty mode and a flag of 2, which must read as "tool_only" and true. "c" has a mode
  // that parsing would refuse, yet reading keeps it as it is.
  name_space("a", "", 2);
  name_space("b", "auto", 0);
  name_space("c", "Auto", 0);
  const auto a = get_memory_namespace(pool(), "a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->activation_mode, "tool_only");
  EXPECT_TRUE(a->migration_review_required);
  EXPECT_EQ(get_memory_namespace(pool(), "b")->activation_mode, "auto");
  EXPECT_FALSE(get_memory_namespace(pool(), "b")->migration_review_required);
  EXPECT_EQ(get_memory_namespace(pool(), "c")->activation_mode, "Auto");
  EXPECT_EQ(get_memory_namespace(pool(), "zz").error().display(), "Not found: MemoryNamespace zz");

  const struct {
    std::optional<std::string> mode;
    const char* result;
  } modes[] = {
      {std::nullopt, "tool_only"},
      {"auto", "auto"},
      {"tool_only", "tool_only"},
      {"Auto", R"({"code":"MEMORY_INVALID_ACTIVATION_MODE","args":{"mode":"Auto"}})"},
      {" auto", R"({"code":"MEMORY_INVALID_ACTIVATION_MODE","args":{"mode":" auto"}})"},
      {"", R"({"code":"MEMORY_INVALID_ACTIVATION_MODE","args":{"mode":""}})"},
  };
  for (const auto& c : modes) {
    auto parsed = parse_memory_activation_mode(c.mode);
    // The value or the error's display text is compared, so one table serves both outcomes. Case
    // and a leading space count: "Auto" and " auto" both fail.
    EXPECT_EQ(parsed ? *parsed : parsed.error().display(), c.result);
  }

  // Adds the note row only if the table is empty, so the test does not depend on whether the
  // migrations created one.
  exec(
      "INSERT INTO memory_l1 (id, enabled, markdown, revision, sort_order, updated_at) "
      "SELECT 'global', 1, '', 0, 0, 'x' WHERE NOT EXISTS (SELECT 1 FROM memory_l1)");
  // The note takes position 1 between the two namespaces, since all three share one ordering.
  ASSERT_TRUE(set_namespace_sort_order(conn(), "a", 0));
  ASSERT_TRUE(set_memory_l1_sort_order(conn(), 1));
  ASSERT_TRUE(set_namespace_sort_order(conn(), "b", 2));
  EXPECT_EQ(value("SELECT group_concat(id || sort_order, ',') FROM (SELECT id, sort_order FROM "
                  "memory_namespaces WHERE id IN ('a','b') ORDER BY id)"),
            "a0,b2");
  EXPECT_EQ(value("SELECT sort_order FROM memory_l1 WHERE id = 'global'"), "1");
}

TEST_F(MemoryRepoTest, ItemsNewestFirstAndTheirIndexState) {
  name_space("n", "auto", 0);
  name_space("m", "auto", 0);
  // "new" uses the RFC 3339 form and the others the SQLite form, so the listing has to order a mix
  // of both. "mid" belongs to the other namespace and must land between the two when both are
  // listed.
  item("old", "n", "2025-01-01 10:00:00");
  item("new", "n", "2026-01-01T10:00:00+00:00");
  item("mid", "m", "2025-06-01 10:00:00");
  EXPECT_EQ(ids(list_memory_items_of_namespace(pool(), "n")), "new old ");
  EXPECT_EQ(ids(list_memory_items_in_namespaces(pool(), {"n", "m"})), "new mid old ");
  EXPECT_EQ(ids(list_memory_items_in_namespaces(pool(), {})), "");

  // The time in the expected text shows that writing a status leaves updated_at untouched.
  ASSERT_TRUE(set_memory_item_index_status(pool(), "old", "failed", std::string("boom")));
  EXPECT_EQ(value("SELECT index_status || '|' || index_error || '|' || updated_at FROM "
                  "memory_items WHERE id = 'old'"),
            "failed|boom|2025-01-01 10:00:00");
  // Without an error text the earlier "boom" must go. quote() turns NULL into the word NULL;
  // joined directly, a NULL would make the whole expression NULL.
  ASSERT_TRUE(set_memory_item_index_status(pool(), "old", "ready", std::nullopt));
  EXPECT_EQ(value("SELECT index_status || '|' || quote(index_error) FROM memory_items WHERE id = "
                  "'old'"),
            "ready|NULL");
  EXPECT_EQ(ids(list_memory_items_of_namespace(pool(), "n")), "new old ");
  EXPECT_EQ(set_memory_item_index_status(pool(), "gone", "ready", std::nullopt).error().display(),
            "Not found: MemoryItem gone");
}

TEST_F(MemoryRepoTest, TheNoteRowIsCreatedWhenMissing) {
  // Clears the table so that the read has to take its creating path.
  exec("DELETE FROM memory_l1");
  const auto created = get_memory_l1_record(pool());
  ASSERT_TRUE(created);
  EXPECT_TRUE(created->enabled);
  EXPECT_EQ(created->markdown, "");
  EXPECT_EQ(created->revision, 0);
  EXPECT_TRUE(created->updated_at.ends_with("+00:00")) << created->updated_at;
  // Index 10 follows the ten characters of "YYYY-MM-DD": a 'T' there means RFC 3339, a space the
  // SQLite form.
  EXPECT_EQ(created->updated_at[10], 'T');
  EXPECT_EQ(value("SELECT updated_at FROM memory_l1 WHERE id = 'global'"), created->updated_at);

  // Every value set here differs from the defaults of a new note, so a read that returned defaults
  // or created the row anew would fail.
  exec("UPDATE memory_l1 SET markdown = 'm', enabled = 0, revision = 4, sort_order = 2");
  const auto stored = get_memory_l1_record(pool());
  EXPECT_EQ(stored->markdown, "m");
  EXPECT_FALSE(stored->enabled);
  EXPECT_EQ(stored->revision, 4);
  EXPECT_EQ(stored->sort_order, 2);
}

}  // namespace
}  // namespace tarsk::core
