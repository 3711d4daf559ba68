// The drawing history read many jobs at a time, and the deletion of a job,
// on a migrated database with a real documents root: pages and cursors,
// the number of statements an assembly runs (counted by SQLite's own trace),
// damaged jobs, the running jobs in their order; every dependency that
// refuses a deletion, with and without the files, a file a chat message
// shares, and a second deletion.

#include "core/repo/drawing/drawing_history.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>

#include "core/repo/drawing/drawing_delete.hpp"
#include "core/testing/media_sources.hpp"
#include "core/testing/migrated_database.hpp"
#include "tests/support/files.hpp"

namespace tarsk::core {
namespace {

class DrawingHistoryTest : public db_testing::MigratedDatabaseTest {
 protected:
  void SetUp() override {
    MigratedDatabaseTest::SetUp();
    std::filesystem::create_directories(root() / "images");
  }

  std::filesystem::path root() const { return dir() / "documents"; }

  // A job row; every list column as given.
  void job(const std::string& id, std::int64_t created_at, const std::string& references = "[]",
           const std::string& sources = "[]", const std::optional<std::string>& parent = {},
           const std::optional<std::string>& mask = {}, const std::string& status = "succeeded") {
    ASSERT_TRUE(conn()
                    .run("INSERT INTO drawing_generations (id, parent_generation_id, provider_id, "
                         "key_id, model_id, api_kind, action, prompt, parameters_json, "
                         "reference_file_ids_json, source_image_ids_json, mask_file_id, status, "
                         "created_at) VALUES (?1, ?2, 'p', 'k', 'm', 'image_api', 'generate', 'x', "
                         "'{}', ?3, ?4, ?5, ?6, ?7)",
                         id, parent, references, sources, mask, status, created_at)
                    .has_value());
  }
  // A stored file with a real file on disk, and an image of `job_id` on it.
  void stored(const std::string& id) {
    testing::write_file(root() / ("images/" + id + ".png"), id);
    ASSERT_TRUE(media_testing::insert_stored_file_row(conn(), id, "images/" + id + ".png"));
  }
  void image(const std::string& id, const std::string& job_id, const std::string& file_id,
             std::int64_t created_at = 1) {
    ASSERT_TRUE(conn()
                    .run("INSERT INTO drawing_images (id, generation_id, stored_file_id, "
                         "storage_path, mime_type, created_at) VALUES (?1, ?2, ?3, ?4, "
                         "'image/png', ?5)",
                         id, job_id, file_id, "images/" + file_id + ".png", created_at)
                    .has_value());
  }

  std::vector<std::string> page_ids(std::int64_t limit, std::optional<std::int64_t> cursor) {
    auto page = list_drawing_generations_page(conn(), limit, cursor);
    EXPECT_TRUE(page) << page.error().display();
    std::vector<std::string> ids;
    if (page) {
      for (const auto& record : *page) ids.push_back(record.id);
    }
    return ids;
  }

  // Statements SQLite runs on the held connection while `work` runs.
  template <typename Work>
  int statements_during(Work&& work) {
    int count = 0;
    sqlite3_trace_v2(
        conn().handle(), SQLITE_TRACE_STMT,
        [](unsigned, void* counter, void*, void*) {
          ++*static_cast<int*>(counter);
          return 0;
        },
        &count);
    work();
    sqlite3_trace_v2(conn().handle(), 0, nullptr, nullptr);
    return count;
  }
};

TEST(DrawingCursor, SignedDecimalOrNothing) {
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"20", 20},
      {"+20", 20},
      {"-5", -5},
      {"0", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {" 20", std::nullopt},
      {"20 ", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-5", std::nullopt},
      {"--5", std::nullopt},
      {"abc", std::nullopt},
      {"1e3", std::nullopt},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(parse_drawing_cursor(text), value) << text;
}

TEST_F(DrawingHistoryTest, PagesAreNewestFirstAndStrictlyBeforeTheCursor) {
  job("a", 10);
  job("b", 20);
  job("c", 30);
  EXPECT_EQ(page_ids(2, std::nullopt), (std::vector<std::string>{"c", "b"}));
  EXPECT_EQ(page_ids(2, 20), (std::vector<std::string>{"a"}));
  EXPECT_EQ(page_ids(2, 10), std::vector<std::string>{});
  EXPECT_EQ(page_ids(0, std::nullopt), std::vector<std::string>{});
  EXPECT_EQ(page_ids(100, 31), (std::vector<std::string>{"c", "b", "a"}));
}

TEST_F(DrawingHistoryTest, APageIsAssembledInThreeStatementsOrTwo) {
  // Nothing referenced: the page and the images.
  for (int i = 0; i < 5; ++i) job("plain" + std::to_string(i), 100 + i);
  EXPECT_EQ(statements_during([&] { page_ids(100, std::nullopt); }), 2);

  // An edit of another job's image, with references and a mask: one more.
  stored("f1");
  stored("f2");
  stored("mask");
  job("first", 1);
  image("i1", "first", "f1", 5);
  image("i0", "first", "f2", 4);
  job("edit", 200, R"(["f2","f2"])", R"(["i1"])", "first", "mask");
  int count = 0;
  std::vector<DrawingGeneration> page;
  count = statements_during([&] {
    auto read = list_drawing_generations_page(conn(), 1, std::nullopt);
    ASSERT_TRUE(read) << read.error().display();
    page = std::move(*read);
  });
  EXPECT_EQ(count, 3);
  ASSERT_EQ(page.size(), 1u);
  const DrawingGeneration& edit = page[0];
  EXPECT_EQ(edit.id, "edit");
  EXPECT_TRUE(edit.images.empty());
  // The source is another job's image, though that job is not on the page.
  ASSERT_EQ(edit.source_images.size(), 1u);
  EXPECT_EQ(edit.source_images[0].id, "i1");
  ASSERT_EQ(edit.reference_files.size(), 2u);
  EXPECT_EQ(edit.reference_files[1].id, "f2");
  ASSERT_TRUE(edit.mask_file);
  EXPECT_EQ(edit.mask_file->id, "mask");

  // The first job lists its own images, oldest first, on its own page.
  auto whole = list_drawing_generations_page(conn(), 100, 2);
  ASSERT_TRUE(whole) << whole.error().display();
  ASSERT_EQ(whole->size(), 1u);
  ASSERT_EQ((*whole)[0].images.size(), 2u);
  EXPECT_EQ((*whole)[0].images[0].id, "i0");
}

TEST_F(DrawingHistoryTest, OneDamagedJobFailsItsPage) {
  job("ok", 5);
  const std::vector<std::pair<std::function<void()>, std::string>> cases = {
      {[&] { job("bad", 10, "{}"); },
       "Validation error: Drawing generation bad has invalid reference_file_ids_json: invalid "
       "type: map, expected a sequence"},
      {[&] { job("bad", 10, "[]", R"("a")"); },
       "Validation error: Drawing generation bad has invalid source_image_ids_json: invalid type: "
       "string \"a\", expected a sequence"},
      {[&] { job("bad", 10, R"(["gone"])"); },
       "Validation error: Drawing generation bad references missing stored file gone"},
      {[&] { job("bad", 10, "[]", R"(["gone"])"); },
       "Validation error: Drawing generation bad references missing source image gone"},
      {[&] { job("bad", 10, "[]", "[]", std::nullopt, std::string("gone")); },
       "Validation error: Drawing generation bad references missing mask file gone"},
  };
  for (const auto& [make, text] : cases) {
    exec("DELETE FROM drawing_generations WHERE id = 'bad'");
    make();
    auto page = list_drawing_generations_page(conn(), 30, std::nullopt);
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error().display(), text);
    // A page without it still reads.
    EXPECT_EQ(page_ids(30, 10), std::vector<std::string>{"ok"});
  }
}

TEST_F(DrawingHistoryTest, RunningJobsOldestFirst) {
  job("late", 30, "[]", "[]", {}, {}, "running");
  job("done", 20);
  job("early", 10, "[]", "[]", {}, {}, "running");
  auto running = list_running_drawing_generations(conn());
  ASSERT_TRUE(running) << running.error().display();
  ASSERT_EQ(running->size(), 2u);
  EXPECT_EQ((*running)[0].id, "early");
  EXPECT_EQ((*running)[1].id, "late");
  exec("UPDATE drawing_generations SET status = 'failed'");
  EXPECT_TRUE(list_running_drawing_generations(conn())->empty());
}

// ---- deletion

class DrawingDeleteTest : public DrawingHistoryTest {
 protected:
  std::string remove(const std::string& id, bool resources) {
    auto deleted = delete_drawing_generation_records(conn(), root(), id, resources);
    return deleted ? "ok" : deleted.error();
  }
  bool on_disk(const std::string& file) const {
    return std::filesystem::exists(root() / ("images/" + file + ".png"));
  }
};

TEST_F(DrawingDeleteTest, DependentJobsAreNamedAndRefuseTheDeletion) {
  stored("f1");
  stored("f2");
  job("first", 1);
  image("i1", "first", "f1");
  image("i2", "first", "f2");
  job("edit", 2, "[]", R"(["i1"])", "first");
  job("ref", 3, R"(["x","f2"])");
  job("mask", 4, "[]", "[]", std::nullopt, std::string("f1"));
  job("copy", 5);
  image("i3", "copy", "f1");
  const std::string refused = remove("first", true);
  EXPECT_EQ(refused,
            "Failed to delete drawing generation first: Validation error: Drawing generation first "
            "is still referenced by copy (drawing_images), edit (parent_generation_id), edit "
            "(source_image_ids_json), mask (mask_file_id), ref (reference_file_ids_json); delete "
            "dependent generations first; rollback error: none");
  EXPECT_EQ(value("SELECT count(*) FROM drawing_images WHERE generation_id = 'first'"), "2");

  // Once the dependants are gone, it goes. Two jobs whose images share a
  // stored file hold each other (persistence gives every image a row of its
  // own, so only hand-made rows share one): that image row goes by hand.
  for (const char* dependant : {"edit", "ref", "mask"}) EXPECT_EQ(remove(dependant, false), "ok");
  EXPECT_EQ(
      remove("copy", false),
      "Failed to delete drawing generation copy: Validation error: Drawing generation copy is "
      "still referenced by first (drawing_images); delete dependent generations first; "
      "rollback error: none");
  exec("DELETE FROM drawing_images WHERE id = 'i3'");
  EXPECT_EQ(remove("copy", false), "ok");
  EXPECT_EQ(remove("first", false), "ok");
  EXPECT_EQ(value("SELECT count(*) FROM drawing_generations"), "0");
  EXPECT_EQ(value("SELECT count(*) FROM drawing_images"), "0");
  // Without deleteResources the files and their rows stay.
  EXPECT_EQ(value("SELECT count(*) FROM stored_files"), "2");
  EXPECT_TRUE(on_disk("f1"));

  // A second deletion finds nothing.
  EXPECT_EQ(remove("first", false),
            "Failed to delete drawing generation first: Not found: DrawingGeneration first; "
            "rollback error: none");
}

TEST_F(DrawingDeleteTest, ResourcesGoUnlessSomethingElseKeepsThem) {
  ASSERT_TRUE(media_testing::insert_media_parents(conn()));
  stored("own");
  stored("shared");
  stored("upload");
  // A chat message shows the shared file; the job's reference upload is not
  // a candidate.
  ASSERT_TRUE(media_testing::insert_message(conn(), "m1", "![x](tarsk-media://stored/shared)"));
  job("first", 1, R"(["upload"])");
  image("i1", "first", "own");
  image("i2", "first", "shared");
  EXPECT_EQ(remove("first", true), "ok");
  EXPECT_FALSE(on_disk("own"));
  EXPECT_TRUE(on_disk("shared"));
  EXPECT_TRUE(on_disk("upload"));
  EXPECT_EQ(column("SELECT id FROM stored_files ORDER BY id"),
            (std::vector<std::string>{"shared", "upload"}));

  // A job without images deletes with its resources and removes nothing.
  job("empty", 2);
  EXPECT_EQ(remove("empty", true), "ok");
  EXPECT_EQ(value("SELECT count(*) FROM stored_files"), "2");
}

TEST_F(DrawingDeleteTest, AnUnreadableListOfAnotherJobStopsTheDeletion) {
  job("first", 1);
  job("broken", 2, "not json");
  const std::string refused = remove("first", false);
  EXPECT_TRUE(
      refused.starts_with("Failed to delete drawing generation first: Validation error: "
                          "Drawing generation broken has invalid reference_file_ids_json: "))
      << refused;
  EXPECT_TRUE(refused.ends_with("; rollback error: none")) << refused;
  EXPECT_EQ(value("SELECT count(*) FROM drawing_generations"), "2");
}

}  // namespace
}  // namespace tarsk::core
