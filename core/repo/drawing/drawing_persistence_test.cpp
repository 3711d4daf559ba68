/*
 * Runs persist_drawing_images and remove_orphaned_drawing_files against a migrated database and a
 * documents directory on disk. The fixture inserts one job and keeps the record in job_; a test
 * hands that record over, often after changing the job's row directly, and then compares the
 * returned record or error with the rows and the files left behind. Because job_ is not refreshed,
 * what the row says now and what the caller still believes can differ, and the cancellation test
 * depends on that.
 */
#include "core/repo/drawing/drawing_persistence.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/file_store.hpp"
#include "core/repo/drawing/drawing_repo.hpp"
#include "core/testing/drawing_images.hpp"
#include "core/testing/media_sources.hpp"
#include "core/testing/migrated_database.hpp"
#include "tests/support/files.hpp"
#include "tests/support/log_capture.hpp"

namespace tarsk::core {
namespace {

using drawing_testing::drawing_image_files;

class DrawingPersistenceTest : public db_testing::MigratedDatabaseTest {
 protected:
  void SetUp() override {
    MigratedDatabaseTest::SetUp();
    // A fatal failure here makes gtest skip the test body, so no test runs on empty image bytes.
    ASSERT_FALSE(drawing_image_files().png.empty()) << "ImageMagick or cwebp missing";
    NewDrawingGeneration values;
    values.provider_id = "p";
    values.key_id = "k";
    values.model_id = "m";
    values.action = "generate";
    values.prompt = "x";
    values.parameters_json = "{}";
    values.reference_file_ids_json = "[]";
    values.source_image_ids_json = "[]";
    values.adapter_id = "generic_json";
    auto inserted = insert_drawing_generation(conn(), values);
    ASSERT_TRUE(inserted) << inserted.error().display();
    job_ = *inserted;
  }

  std::filesystem::path root() const { return dir() / "documents"; }
  // A missing directory counts as no files, because directory_iterator would throw on it. The
  // order of the names is unspecified, so callers compare sizes, sort first, or expect a single
  // name.
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    if (!std::filesystem::exists(root() / "images")) return names;
    for (const auto& entry : std::filesystem::directory_iterator(root() / "images")) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }
  // Reads the row and not job_, which still holds the state from insertion.
  std::string status() const {
    return value("SELECT status FROM drawing_generations WHERE id = '" + job_.id + "'");
  }
  std::string error_message() const {
    return value("SELECT error_message FROM drawing_generations WHERE id = '" + job_.id + "'");
  }

  DrawingGeneration job_;
};

// Without a mime the image stands for one whose service declared no type, leaving the signature
// alone to decide.
DrawingOutputImage image(std::string bytes, std::optional<std::string> mime = std::nullopt) {
  return DrawingOutputImage{std::move(bytes), std::move(mime), std::nullopt};
}

TEST_F(DrawingPersistenceTest, StoresEveryImageAndMarksTheJobSucceeded) {
  const auto& f = drawing_image_files();
  // The second declared type has a leading space, capitals and the JPG spelling, yet must be
  // accepted as image/jpeg; the first image declares nothing.
  DrawingOutput output{{image(f.png), image(f.jpeg, " IMAGE/JPG"), image(f.webp, "image/webp")},
                       "resp-1",
                       R"({"total_tokens":3})"};
  output.images[0].revised_prompt = "a red cat";
  tarsk::testing::LogCapture logs;
  auto result = persist_drawing_images(conn(), job_, output, root(), "webp");
  ASSERT_TRUE(result) << result.error();

  EXPECT_EQ(result->status, "succeeded");
  EXPECT_EQ(result->response_id, "resp-1");
  ASSERT_EQ(result->images.size(), 3u);
  EXPECT_EQ(result->images[0].mime_type, "image/png");
  EXPECT_EQ(result->images[1].mime_type, "image/jpeg");
  EXPECT_EQ(result->images[0].width, 3);
  EXPECT_EQ(result->images[0].height, 2);
  EXPECT_EQ(result->images[0].revised_prompt, "a red cat");
  // Names count from 1 in the output's order and take the extension of the detected format, so the
  // second image ends in -2.jpg. Only the digit differs before the extension, so sorting by name
  // gives the output's order back.
  EXPECT_EQ(
      column("SELECT original_name FROM stored_files ORDER BY original_name"),
      (std::vector<std::string>{"drawing-" + job_.id + "-1.png", "drawing-" + job_.id + "-2.jpg",
                                "drawing-" + job_.id + "-3.webp"}));
  EXPECT_EQ(files().size(), 3u);
  // The record returned is the one stored.
  auto stored = get_drawing_generation(conn(), job_.id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, "succeeded");
  EXPECT_EQ(stored->usage_json, R"({"total_tokens":3})");
  EXPECT_EQ(stored->images.size(), 3u);
  // PNG and JPEG were not what the job asked for; the WebP was.
  const auto warnings = logs.starting_with("Generated image format differed from the requested");
  // With "webp" requested, images 1 and 2 each warn and image 3 does not. A differing format is
  // reported but does not fail the job.
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_NE(warnings[0].find(R"(adapter_id="generic_json")"), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[0].find(R"(requested="image/webp" actual="image/png")"), std::string::npos)
      << warnings[0];
}

TEST_F(DrawingPersistenceTest, RefusedImagesFailTheJobAndLeaveNothingBehind) {
  const auto& f = drawing_image_files();
  const std::string prefix = "Failed to persist drawing generation ";
  struct Case {
    std::vector<DrawingOutputImage> images;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{}, "Validation error: Image API response contained no images"},
      {{image(f.gif)}, "Validation error: Generated image format Gif is not supported"},
      {{image("plain text")},
       "Validation error: Generated image has an unknown format: the image format could not be "
       "determined"},
      {{image(f.png, "image/gif")},
       "Validation error: Generated image declared unsupported MIME type image/gif"},
      {{image(f.png, "image/jpeg")},
       "Validation error: Generated image declared MIME type image/jpeg does not match detected "
       "MIME type image/png"},
  };
  for (const Case& c : cases) {
    // The case before left the job failed. Without this reset the next call would be refused for
    // the job's status and never reach the image check under test.
    exec("UPDATE drawing_generations SET status = 'running', error_message = NULL");
    auto result =
        persist_drawing_images(conn(), job_, DrawingOutput{c.images, {}, {}}, root(), "png");
    ASSERT_FALSE(result) << c.error;
    // The returned error and the row's error_message must be this same text, including "none" for
    // a rollback and a cleanup that met no problem.
    const std::string expected =
        prefix + job_.id + ": " + c.error + "; rollback error: none; cleanup errors: none";
    EXPECT_EQ(result.error(), expected);
    EXPECT_EQ(status(), "failed");
    EXPECT_EQ(error_message(), expected);
  }
  // Rows are not cleared between cases, so one count after the loop covers all five.
  EXPECT_EQ(value("SELECT count(*) FROM stored_files"), "0");
}

// The third image does not decode: the two files written before it are
// removed again, while a file that was already there with the same bytes
// (and that a row names) stays.
TEST_F(DrawingPersistenceTest, ALateFailureRemovesOnlyTheFilesThisRunWrote) {
  const auto& f = drawing_image_files();
  auto kept = store_file_bytes(root(), f.webp, "earlier.webp", "image/webp");
  ASSERT_TRUE(kept);
  ASSERT_TRUE(media_testing::insert_stored_file_row(conn(), "earlier", kept->storage_path));
  // The same bytes under the name this job gives them: present on disk,
  // named by no row, so the run reuses it and must leave it.
  auto present = store_file_bytes(root(), f.jpeg, "drawing-" + job_.id + "-2.jpg", "image/jpeg");
  ASSERT_TRUE(present);
  // Taken after both files are in place, so the final comparison demands that the named webp and
  // the unnamed jpeg both survive.
  const auto before = files();

  // A PNG signature is 8 bytes and the IHDR chunk 25, together 33, so 40 bytes end inside the next
  // chunk: the kind is recognised but a full decode fails.
  const std::string truncated = f.png.substr(0, 40);  // signature and header only
  // The last of the four images is the broken one. The png and the webp get new files, the webp
  // because its name differs from earlier.webp, while the jpeg lands on the file already present.
  DrawingOutput output{{image(f.png), image(f.jpeg), image(f.webp), image(truncated)}, {}, {}};
  auto result = persist_drawing_images(conn(), job_, output, root(), "png");
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("Generated image could not be decoded: "), std::string::npos)
      << result.error();
  EXPECT_EQ(status(), "failed");
  EXPECT_EQ(value("SELECT count(*) FROM drawing_images"), "0");
  // The one row left is "earlier", inserted by the test itself.
  EXPECT_EQ(value("SELECT count(*) FROM stored_files"), "1");
  auto after = files();
  std::sort(after.begin(), after.end());
  auto expected = before;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(after, expected);
}

TEST_F(DrawingPersistenceTest, AJobThatLeftRunningKeepsItsStatus) {
  const auto& f = drawing_image_files();
  // job_ is unchanged, so the refusal has to come from the row's status and not from the record
  // passed in.
  exec("UPDATE drawing_generations SET status = 'cancelled'");
  auto result =
      persist_drawing_images(conn(), job_, DrawingOutput{{image(f.png)}, {}, {}}, root(), "png");
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("Validation error: Drawing generation is no longer running"),
            std::string::npos);
  // Marking the job failed must not overwrite a cancellation, even though the call returns an
  // error.
  EXPECT_EQ(status(), "cancelled");
  EXPECT_TRUE(files().empty());

  // A cancellation that lands after the row was read (here: made by a
  // trigger as the image row goes in) is caught by the final update; the
  // files are removed again.
  exec("UPDATE drawing_generations SET status = 'running'");
  // A TEMP trigger belongs to the connection that creates it, so the call below must use the same
  // conn(). Its update happens inside the persisting transaction and is undone by the rollback
  // together with the image rows.
  exec(
      "CREATE TEMP TRIGGER cancel_late AFTER INSERT ON drawing_images BEGIN "
      "UPDATE drawing_generations SET status = 'cancelled'; END");
  result =
      persist_drawing_images(conn(), job_, DrawingOutput{{image(f.png)}, {}, {}}, root(), "png");
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("Drawing generation is no longer running; rollback error: none"),
            std::string::npos)
      << result.error();
  EXPECT_TRUE(files().empty());
  EXPECT_EQ(value("SELECT count(*) FROM stored_files"), "0");
}

TEST_F(DrawingPersistenceTest, OrphanRemovalSortsSkipsNamedFilesAndReportsProblems) {
  for (const std::string name : {"a.png", "b.png"}) {
    tarsk::testing::write_file(root() / "images" / name, "x");
  }
  ASSERT_TRUE(media_testing::insert_stored_file_row(conn(), "s1", "images/a.png"));
  // Sorted and made unique, the list is ../x, a.png, b.png, gone.png. The first is refused as a
  // path and gives the one warning, a.png is named by row s1 and stays, b.png is deleted once, and
  // the missing gone.png is no problem.
  const auto warnings = remove_orphaned_drawing_files(
      conn(), root(), {"images/b.png", "images/a.png", "images/b.png", "images/gone.png", "../x"});
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("failed to delete ../x: Validation error: Stored file path"))
      << warnings[0];
  EXPECT_EQ(files(), (std::vector<std::string>{"a.png"}));
}

}  // namespace
}  // namespace tarsk::core
