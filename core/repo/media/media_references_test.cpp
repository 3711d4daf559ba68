/*
 * Tests the reference collectors on literal text, then the purge and the guarded removal against a
 * migrated database with real files beside it. The fixture supplies rows with matching files, a
 * purge wrapped in its own transaction and the list of ids left in the table. The tests compare
 * surviving rows, returned paths and error texts, so a change of wording in the code under test
 * shows up here.
 */
#include "core/repo/media/media_references.hpp"

#include <gtest/gtest.h>

#include "base/sqlite/transaction.hpp"
#include "core/testing/media_sources.hpp"
#include "core/testing/migrated_database.hpp"
#include "tests/support/files.hpp"

namespace tarsk::core {
namespace {

namespace fs = std::filesystem;
using namespace media_testing;
using tarsk::testing::write_file;
using Ids = std::set<std::string>;

// Builds one attachment as raw JSON without escaping its arguments. `extra` goes in just before
// the closing brace, so it must begin with its own comma, as in `,"data":"eA=="`.
std::string att(const std::string& id, const std::string& path = "images/a.png",
                const std::string& extra = "") {
  return R"({"id":")" + id + R"(","file_type":"image/png","file_name":"a.png","file_path":")" +
         path + R"(","file_size":1)" + extra + "}";
}

TEST(MediaReferenceCollectionTest, MessagesAndAgentMessages) {
  // This directory need not exist: the successful cases below show that collecting ids requires no
  // file on disk.
  const fs::path root = "/nonexistent-docs";
  // The full stop after `in-text` is not part of the id, an upper-case scheme and host are
  // recognised too, and the attachment with an empty id adds nothing.
  EXPECT_EQ(collect_message_media_references(
                "see tarsk-media://stored/in-text. and HTTPS://LOCALHOST/stored/x",
                "[" + att("att-1") + "," + att("") + "]")
                .value(),
            (Ids{"att-1", "in-text", "x"}));
  // Only the start is compared, because the rest of the text is the JSON parser's own wording.
  EXPECT_TRUE(collect_message_media_references("", "{").error().display().starts_with(
      "Validation error: Invalid message attachments JSON while collecting media references: "
      "parse error"));

  EXPECT_EQ(collect_acp_message_media_references("m1", "tarsk-media://stored/t", std::nullopt, root)
                .value(),
            Ids{"t"});
  EXPECT_EQ(collect_acp_message_media_references("m1", "", "[" + att("a") + "]", root).value(),
            Ids{"a"});
  // The first three lists parse and are then refused by the attachment check: inline data, an
  // empty id, a path outside the two folders. The last holds a number in place of an object, so it
  // fails in the parser and gets the `Invalid ACP message` prefix.
  static const struct {
    std::string attachments;
    std::string error;
  } refused[] = {
      {"[" + att("a", "images/a.png", R"(,"data":"eA==")") + "]",
       "ACP message m1 attachment metadata contains inline data"},
      {"[" + att("") + "]", "ACP message m1 attachment has no stored file id"},
      {"[" + att("a", "../a.png") + "]",
       "ACP message m1 attachment path is invalid: Validation error: Stored file path must be a "
       "direct child of images/ or files/"},
      {"[1]",
       "Invalid ACP message m1 attachments JSON while collecting media references: "
       "invalid type: integer `1`, expected struct Attachment"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(collect_acp_message_media_references("m1", "", c.attachments, root).error(),
              CoreError::validation(c.error))
        << c.attachments;
  }
}

// Keeps the documents root at `docs` inside the test directory, so a storage path such as
// `images/f.png` leads to a real file there.
class MediaPurgeTest : public db_testing::MigratedDatabaseTest {
 protected:
  void SetUp() override {
    MigratedDatabaseTest::SetUp();
    // A fatal failure in SetUp keeps the test body from running, so no test starts without these
    // rows.
    ASSERT_TRUE(insert_media_parents(conn()));
    fs::create_directories(root() / "images");
  }
  fs::path root() const { return dir() / "docs"; }

  // A stored-file row and its file.
  void stored(const std::string& id, const std::string& path) {
    // A fatal assertion leaves only this helper: the file is not written, but the calling test
    // goes on.
    ASSERT_TRUE(insert_stored_file_row(conn(), id, path));
    // The bytes depend on the path and not on the id, so two rows that share a path write the same
    // content.
    write_file(root() / path, "bytes of " + path);
  }
  Result<std::vector<std::string>> purge(const Ids& candidates) {
    auto tx = base::sqlite::Transaction::begin_immediate(conn());
    auto paths = purge_unreferenced_stored_files(conn(), candidates, root());
    // Commits on success and rolls back on failure, so no transaction is left open for the next
    // call; whichever runs must itself succeed.
    EXPECT_TRUE(paths ? tx->commit() : tx->rollback());
    return paths;
  }
  // Sorted by id, so the expected lists do not depend on the order of insertion.
  std::vector<std::string> remaining() { return column("SELECT id FROM stored_files ORDER BY id"); }
};

TEST_F(MediaPurgeTest, EveryReferenceSourceKeepsItsFiles) {
  // Most ids are named after the source that will keep them; nothing will name `upper` or `free`
  // exactly.
  for (const char* id : {"tray", "m-text", "m-att", "acp-text", "acp-att", "drawn", "mask", "ref",
                         "upper", "free"}) {
    stored(id, std::string("images/") + id + ".png");
  }
  // Two rows over one file, of which only the first will be referenced.
  stored("pair-kept", "images/pair.png");
  stored("pair-free", "images/pair.png");

  // The setting's value is JSON text, so the inner quotes belong to it; a bare `7` is refused
  // further down.
  ASSERT_TRUE(set_tray_icon_row(conn(), R"("tray")"));
  ASSERT_TRUE(insert_message(conn(), "m1",
                             "![](http://localhost/stored/m-text) tarsk-media://stored/UPPER",
                             "[" + att("m-att") + "," + att("") + "]"));
  ASSERT_TRUE(insert_message(conn(), "m2", "tarsk-media://stored/pair-kept"));
  ASSERT_TRUE(insert_acp_message(conn(), "a1", "https://tarsk-media.localhost/stored/acp-text",
                                 "[" + att("acp-att", "images/acp-att.png") + "]"));
  // A message that names nothing must not disturb the walk.
  ASSERT_TRUE(insert_acp_message(conn(), "a2", "no media"));
  ASSERT_TRUE(insert_drawing_image(conn(), "d1", "drawn"));
  // The empty entry is skipped, so this list keeps only `ref`.
  ASSERT_TRUE(insert_drawing_job(conn(), "g1", "mask", R"(["", "ref"])"));

  EXPECT_TRUE(purge({}).value().empty());
  // `no-such-row` has no row and must be passed over without an error.
  auto paths = purge({"tray", "m-text", "m-att", "acp-text", "acp-att", "drawn", "mask", "ref",
                      "upper", "free", "pair-kept", "pair-free", "no-such-row"})
                   .value();
  // Ids compare exactly: the upper-case URL does not keep "upper" alive. The
  // shared path stays named by the kept row.
  EXPECT_EQ(paths, (std::vector<std::string>{"images/free.png", "images/upper.png"}));
  // Twelve rows went in and nine remain: `upper`, `free` and `pair-free` are gone.
  EXPECT_EQ(remaining(), (std::vector<std::string>{"acp-att", "acp-text", "drawn", "m-att",
                                                   "m-text", "mask", "pair-kept", "ref", "tray"}));
  // The purge itself removes no file.
  EXPECT_TRUE(fs::exists(root() / "images/free.png"));
}

TEST_F(MediaPurgeTest, RecordsDeletedEarlierInTheTransactionNoLongerCount) {
  stored("f", "images/f.png");
  ASSERT_TRUE(insert_message(conn(), "m1", "tarsk-media://stored/f"));
  auto tx = base::sqlite::Transaction::begin_immediate(conn());
  // Not committed when the purge runs, yet the message must already have stopped protecting `f`.
  ASSERT_TRUE(conn().execute("DELETE FROM messages WHERE id = 'm1'"));
  EXPECT_EQ(purge_unreferenced_stored_files(conn(), {"f"}, root()).value(),
            std::vector<std::string>{"images/f.png"});
  // The rollback brings the stored-file row back too, which shows that the purge deleted it inside
  // the caller's transaction.
  ASSERT_TRUE(tx->rollback());
  EXPECT_EQ(remaining(), std::vector<std::string>{"f"});
}

TEST_F(MediaPurgeTest, OneMalformedRecordAnywhereFailsThePurge) {
  stored("f", "images/f.png");
  // None of these records names `f`: a broken row blocks the purge of an unrelated file. There is
  // one case for the setting and one for each table with JSON to parse.
  static const struct {
    const char* sql;
    const char* error;
  } cases[] = {
      {"INSERT INTO settings (key, value) VALUES ('tray_icon_file_id', '7')",
       "Validation error: Invalid tray icon reference: invalid type: integer `7`, expected a "
       "string"},
      {"INSERT INTO messages (id, conversation_id, role, content, attachments, created_at) "
       "VALUES ('bad', 'c1', 'user', '', '[{\"id\":\"x\"}]', 1)",
       "Validation error: Invalid message attachments JSON while collecting media references: "
       "missing field `file_type`"},
      {"INSERT INTO acp_messages (id, thread_id, role, content, attachments_json, created_at) "
       "VALUES ('bad', 't1', 'user', '', '[{\"id\":\"\",\"file_type\":\"t\",\"file_name\":\"n\","
       "\"file_size\":1}]', 'x')",
       "Validation error: ACP message bad attachment has no stored file id"},
      {"INSERT INTO drawing_generations (id, provider_id, key_id, model_id, api_kind, action, "
       "prompt, parameters_json, reference_file_ids_json, source_image_ids_json, status, "
       "created_at) VALUES ('bad', 'p', 'k', 'm', 'image_api', 'edit', 'x', '{}', '[1]', '[]', "
       "'failed', 1)",
       "Validation error: Invalid Drawing reference_file_ids_json while collecting media "
       "references: invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    auto tx = base::sqlite::Transaction::begin_immediate(conn());
    ASSERT_TRUE(conn().execute(c.sql));
    auto paths = purge_unreferenced_stored_files(conn(), {"f"}, root());
    // An unexpected success shows up as `purged` in the comparison, so error() is never called on
    // a result that holds a value.
    EXPECT_EQ(paths ? std::string("purged") : paths.error().display(), c.error);
    // An empty candidate set reads nothing, so it cannot fail.
    EXPECT_TRUE(purge_unreferenced_stored_files(conn(), {}, root()));
    // Removes the bad record before the next round; otherwise an earlier source's error could hide
    // the one under test.
    ASSERT_TRUE(tx->rollback());
  }
}

TEST_F(MediaPurgeTest, GuardedRemovalOfOneStoredFile) {
  stored("free", "images/free.png");
  stored("shared-a", "images/shared.png");
  stored("shared-b", "images/shared.png");
  stored("tray", "images/tray.png");
  stored("used", "images/used.png");
  ASSERT_TRUE(set_tray_icon_row(conn(), R"("tray")"));
  ASSERT_TRUE(insert_message(conn(), "m1", "http://localhost/stored/used"));

  // The three refusals come from different steps: the row lookup, the tray check and the row still
  // present after the purge. `none` at the end means that the rollback worked.
  EXPECT_EQ(remove_stored_file_reference(conn(), root(), "nope").error(),
            "Failed to remove stored file reference nope: Not found: StoredFile nope; rollback "
            "error: none");
  EXPECT_EQ(remove_stored_file_reference(conn(), root(), "tray").error(),
            "Failed to remove stored file reference tray: Validation error: tray_icon_in_use; "
            "rollback error: none");
  EXPECT_EQ(
      remove_stored_file_reference(conn(), root(), "used").error(),
      "Failed to remove stored file reference used: Validation error: Stored file used is "
      "still referenced by a message, ACP message, or Drawing resource; rollback error: none");

  EXPECT_TRUE(remove_stored_file_reference(conn(), root(), "free"));
  EXPECT_FALSE(fs::exists(root() / "images/free.png"));
  // `shared-b` still names the path, so the row goes while the file stays.
  EXPECT_TRUE(remove_stored_file_reference(conn(), root(), "shared-a"));
  EXPECT_TRUE(fs::exists(root() / "images/shared.png"));
  EXPECT_EQ(remaining(), (std::vector<std::string>{"shared-b", "tray", "used"}));
  // Neither the refusals nor the successful removals may leave a transaction open on the
  // connection.
  EXPECT_FALSE(conn().in_transaction());

  // A file that cannot be removed: the row is gone all the same.
  fs::remove(root() / "images/shared.png");
  // A directory with a file in it now stands at the storage path, which makes the removal fail
  // with an IO error.
  write_file(root() / "images/shared.png/inside", "x");
  auto failed = remove_stored_file_reference(conn(), root(), "shared-b");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(
      failed.error().starts_with("Stored file reference shared-b was removed, but backing "
                                 "file cleanup failed for images/shared.png: IO error: "))
      << failed.error();
  EXPECT_EQ(remaining(), (std::vector<std::string>{"tray", "used"}));
}

}  // namespace
}  // namespace tarsk::core
