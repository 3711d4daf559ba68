/*
 * Checks how a job's id lists become lists of records, using rows read from a migrated database.
 * SetUp stores two files, one job and two images; tests that need a filled list add a second job,
 * read it back, parse its list column and resolve it against a lookup table. Files and jobs go in
 * before the images that name them. The tables are snapshots, so a deleted row disappears only
 * from a table built afterwards.
 */
#include "core/repo/drawing_refs.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "base/json/parse.hpp"
#include "core/entity/drawing_generations.hpp"
#include "core/entity/drawing_images.hpp"
#include "core/entity/stored_files.hpp"
#include "core/file_store.hpp"
#include "core/testing/migrated_database.hpp"

namespace tarsk::core {
namespace {

// Ties references to the fields, so two rows compare field by field without copying. The rows have
// to outlive the tuple, and a new column is compared only once it is listed here.
auto fields(const StoredFileRow& f) {
  return std::tie(f.id, f.hash, f.original_name, f.mime_type, f.size_bytes, f.storage_path,
                  f.conversation_id, f.created_at);
}
auto fields(const DrawingImageRow& i) {
  return std::tie(i.id, i.generation_id, i.stored_file_id, i.storage_path, i.mime_type, i.width,
                  i.height, i.revised_prompt, i.created_at);
}

// Works for any row type with a string `id`, which lets files and images share one order check.
template <typename Row>
std::vector<std::string> ids_of(const std::vector<Row>& rows) {
  std::vector<std::string> ids;
  for (const auto& row : rows) ids.push_back(row.id);
  return ids;
}

// Meant for lists the tests wrote themselves: `get` throws when the JSON is not an array of
// strings.
std::vector<std::string> id_list(const std::string& json_text) {
  return base::json::parse(json_text).value().get<std::vector<std::string>>();
}

// A migrated database holding files stored under a documents root, two drawing
// jobs and the images of the first; the page loader below builds the lookup
// tables the way the drawing history does.
class DrawingRefsTest : public db_testing::MigratedDatabaseTest {
 protected:
  void SetUp() override {
    // A fatal failure in the base SetUp returns only from that function. This check stops here as
    // well, before conn() is used on a database that did not come up.
    ASSERT_NO_FATAL_FAILURE(MigratedDatabaseTest::SetUp());

    // One image and one text file, so the stored paths begin with different folders, which a test
    // below checks.
    store_file("file-a", "a.png", "image/png", "alpha bytes");
    store_file("file-b", "notes.txt", "text/plain", "beta bytes");
    add_generation("job-1", R"([])", R"([])");
    add_image("img-1", "job-1", "file-a", 640, 480, "a red fox");
    // Without size or revised prompt, so that empty optional fields are covered too.
    add_image("img-2", "job-1", "file-b", std::nullopt, std::nullopt, std::nullopt);
  }

  // The bytes are stored first, because the row takes its hash, size and path from that result. A
  // failed ASSERT ends only this helper, not the test that called it.
  void store_file(const std::string& id, const std::string& name, const std::string& mime,
                  const std::string& bytes) {
    auto stored = store_file_bytes(dir() / "documents", bytes, name, mime);
    ASSERT_TRUE(stored) << stored.error().display();
    ASSERT_TRUE(std::filesystem::exists(dir() / "documents" / stored->storage_path));
    StoredFileRow row{id,
                      stored->hash,
                      name,
                      mime,
                      static_cast<std::int64_t>(stored->size_bytes),
                      stored->storage_path,
                      std::nullopt,
                      "2026-01-02 03:04:05"};
    auto inserted = entity::insert(conn(), entity::Active<StoredFileRow>::unchanged(row).set_all());
    ASSERT_TRUE(inserted) << inserted.error().display();
  }

  // insert_drawing_generation makes its own id and looks up each listed record. A fixed id such as
  // "job-2", or a list naming "file-gone", therefore needs this direct insert, which checks
  // neither list.
  void add_generation(const std::string& id, const std::string& reference_ids,
                      const std::string& source_ids) {
    entity::Active<DrawingGenerationRow> row;
    row.set(&DrawingGenerationRow::id, id)
        .set(&DrawingGenerationRow::provider_id, std::string("p"))
        .set(&DrawingGenerationRow::key_id, std::string("k"))
        .set(&DrawingGenerationRow::model_id, std::string("m"))
        .set(&DrawingGenerationRow::api_kind, std::string("image_api"))
        .set(&DrawingGenerationRow::action, std::string("edit"))
        .set(&DrawingGenerationRow::prompt, std::string("draw"))
        .set(&DrawingGenerationRow::parameters_json, std::string("{}"))
        .set(&DrawingGenerationRow::reference_file_ids_json, reference_ids)
        .set(&DrawingGenerationRow::source_image_ids_json, source_ids)
        .set(&DrawingGenerationRow::status, std::string("succeeded"))
        .set(&DrawingGenerationRow::created_at, std::int64_t{1700000000});
    auto inserted = entity::insert(conn(), row);
    ASSERT_TRUE(inserted) << inserted.error().display();
  }

  // The file has to be stored already, since the image takes its storage path from the file's row.
  // The mime type is the same for each image, whatever the file holds.
  void add_image(const std::string& id, const std::string& generation, const std::string& file,
                 std::optional<std::int32_t> width, std::optional<std::int32_t> height,
                 std::optional<std::string> revised_prompt) {
    auto file_row = entity::find_by_id<StoredFileRow>(conn(), file);
    // Two layers to check: the query worked, and it found a row.
    ASSERT_TRUE(file_row && *file_row);
    DrawingImageRow row{id,          generation, file,   (*file_row)->storage_path,
                        "image/png", width,      height, std::move(revised_prompt),
                        1700000001};
    auto inserted =
        entity::insert(conn(), entity::Active<DrawingImageRow>::unchanged(row).set_all());
    ASSERT_TRUE(inserted) << inserted.error().display();
  }

  // The stored files and images of the database as lookup tables by id.
  std::unordered_map<std::string, StoredFileRow> file_table() {
    auto rows = entity::find<StoredFileRow>().all(conn());
    EXPECT_TRUE(rows);
    std::unordered_map<std::string, StoredFileRow> table;
    // Key and value are both copies, so the table does not depend on `rows` after the return.
    for (auto& row : *rows) table.emplace(row.id, row);
    return table;
  }
  // An ordered map here and a hash map for files: the resolver is exercised with both kinds of
  // table.
  std::map<std::string, DrawingImageRow> image_table() {
    auto rows = entity::find<DrawingImageRow>().all(conn());
    EXPECT_TRUE(rows);
    std::map<std::string, DrawingImageRow> table;
    for (auto& row : *rows) table.emplace(row.id, row);
    return table;
  }
  DrawingGenerationRow generation(const std::string& id) {
    auto row = entity::find_by_id<DrawingGenerationRow>(conn(), id);
    EXPECT_TRUE(row && *row);
    // The first star opens the Result and the second the optional row, so the id has to exist by
    // now.
    return **row;
  }
};

TEST_F(DrawingRefsTest, ReferenceFilesComeInListOrderAsWholeCopies) {
  // The list starts with the file stored last and names it twice. A result in storage order, or
  // with repeats merged, would therefore not match.
  add_generation("job-2", R"(["file-b","file-a","file-b"])", R"([])");
  const auto files = file_table();
  const auto job = generation("job-2");

  auto resolved =
      resolve_generation_reference_files(job.id, id_list(job.reference_file_ids_json), files);
  ASSERT_TRUE(resolved) << resolved.error().display();
  EXPECT_EQ(ids_of(*resolved), (std::vector<std::string>{"file-b", "file-a", "file-b"}));
  // Compares whole records, so a copy that lost a field would fail even with the right id.
  EXPECT_EQ(fields((*resolved)[0]), fields(files.at("file-b")));
  EXPECT_EQ(fields((*resolved)[1]), fields(files.at("file-a")));
  // 7 and 6 are the lengths of "images/" and "files/"; the rest of the path is not checked.
  EXPECT_EQ((*resolved)[1].storage_path.substr(0, 7), "images/");
  EXPECT_EQ((*resolved)[0].storage_path.substr(0, 6), "files/");

  // The temporary id vector lives until the call ends, which is enough, because the result holds
  // copies and no view of the ids.
  auto swapped = resolve_generation_reference_files(
      job.id, std::vector<std::string>{"file-a", "file-b"}, files);
  ASSERT_TRUE(swapped);
  EXPECT_EQ(ids_of(*swapped), (std::vector<std::string>{"file-a", "file-b"}));
}

TEST_F(DrawingRefsTest, MissingReferenceFileNamesJobAndIdEvenAfterAFoundOne) {
  // file-a is found, then file-gone stops the lookup, so also-gone is never reached and the
  // message names only the first missing id.
  add_generation("job-2", R"(["file-a","file-gone","also-gone"])", R"([])");
  const auto job = generation("job-2");
  auto resolved = resolve_generation_reference_files(job.id, id_list(job.reference_file_ids_json),
                                                     file_table());
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error().kind(), CoreError::Kind::Validation);
  EXPECT_EQ(resolved.error().display(),
            "Validation error: Drawing generation job-2 references missing stored file file-gone");
}

TEST_F(DrawingRefsTest, SourceImagesResolveAndAMissingOneFailsThePage) {
  add_generation("job-2", R"([])", R"(["img-2","img-1"])");
  const auto job = generation("job-2");
  const auto ids = id_list(job.source_image_ids_json);

  // Kept in a variable because it is needed twice: for the lookup and for comparing img-1 below.
  const auto images = image_table();
  auto resolved = resolve_generation_source_images(job.id, ids, images);
  ASSERT_TRUE(resolved) << resolved.error().display();
  EXPECT_EQ(ids_of(*resolved), (std::vector<std::string>{"img-2", "img-1"}));
  EXPECT_EQ(fields((*resolved)[1]), fields(images.at("img-1")));
  EXPECT_EQ((*resolved)[1].width, 640);
  EXPECT_EQ((*resolved)[1].revised_prompt, "a red fox");
  EXPECT_EQ((*resolved)[0].width, std::nullopt);

  // `images` still holds img-1 after this, so the second lookup builds a new table. There img-2 is
  // found first and img-1 then fails, which gives an error and not a list of one.
  exec("DELETE FROM drawing_images WHERE id = 'img-1'");
  auto after_delete = resolve_generation_source_images(job.id, ids, image_table());
  ASSERT_FALSE(after_delete);
  EXPECT_EQ(after_delete.error().display(),
            "Validation error: Drawing generation job-2 references missing source image img-1");
}

TEST_F(DrawingRefsTest, EmptyListsResolveToEmptyLists) {
  const auto job = generation("job-1");
  // The tables are empty as well, so success shows that an empty list needs no record at all.
  const std::unordered_map<std::string, StoredFileRow> no_files;
  auto files =
      resolve_generation_reference_files(job.id, id_list(job.reference_file_ids_json), no_files);
  ASSERT_TRUE(files);
  EXPECT_TRUE(files->empty());
  auto images = resolve_generation_source_images(job.id, id_list(job.source_image_ids_json),
                                                 std::map<std::string, DrawingImageRow>());
  ASSERT_TRUE(images);
  EXPECT_TRUE(images->empty());
}

}  // namespace
}  // namespace tarsk::core
