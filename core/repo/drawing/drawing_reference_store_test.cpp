// Uploaded drawing references stored once per content, on a migrated
// database and a real documents root: the four outcomes of the hash look-up,
// every failure with its cleanup (look-ups made to fail through the steps),
// and two uploads of the same bytes at once.

#include "core/repo/drawing/drawing_reference_store.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "core/file_store.hpp"
#include "core/repo/media/stored_file_repo.hpp"
#include "core/testing/drawing_images.hpp"
#include "core/testing/media_sources.hpp"
#include "core/testing/migrated_database.hpp"
#include "tests/support/files.hpp"

namespace tarsk::core {
namespace {

using drawing_testing::drawing_image_files;

// Fixture whose uploads all carry the same PNG bytes and so the same hash; tests vary the file
// name, the rows already present and the steps.
class DrawingReferenceStoreTest : public db_testing::MigratedDatabaseTest {
 protected:
  void SetUp() override {
    MigratedDatabaseTest::SetUp();
    png_ = drawing_image_files().png;
    ASSERT_FALSE(png_.empty()) << "ImageMagick or cwebp missing";
    // files() iterates this directory without checking that it exists, and directory_iterator
    // throws on a missing one.
    std::filesystem::create_directories(root() / "images");
  }

  std::filesystem::path root() const { return dir() / "documents"; }
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(root() / "images")) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  // The count as text, which is why tests compare it with "1" and not with a number.
  std::string rows() const { return value("SELECT count(*) FROM stored_files"); }

  std::expected<StoredFile, std::string> store(std::string_view name,
                                               const DrawingReferenceSteps& steps = {}) {
    return store_drawing_reference(conn(), root(), png_, name, "image/png", steps);
  }

  std::string png_;
};

// Displays as "Database error: " followed by `what`, the form the expected texts below contain.
CoreError broken(std::string_view what) { return CoreError::database(std::string(what)); }

TEST_F(DrawingReferenceStoreTest, TheSameContentIsKeptOnce) {
  const auto first = store("cat.png");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->original_name, "cat.png");
  EXPECT_EQ(first->mime_type, "image/png");
  EXPECT_EQ(first->size_bytes, static_cast<std::int64_t>(png_.size()));
  EXPECT_EQ(first->hash, sha256_hex(png_));
  // The path joins the first 12 hex digits of the hash and the file name, so equal bytes under
  // different names get different paths.
  EXPECT_EQ(first->storage_path, "images/" + first->hash.substr(0, 12) + "_cat.png");
  EXPECT_FALSE(first->conversation_id);

  // Again under the same name: the same row, nothing new.
  const auto again = store("cat.png");
  ASSERT_TRUE(again) << again.error();
  // Compares whole records, so a second row with a new id would fail here.
  EXPECT_EQ(*again, *first);
  // Under another name: the first row; the second copy is removed again.
  const auto renamed = store("other name.png");
  // This name gives a second path, so the call writes a copy, finds that no row names it and
  // deletes it before returning the first row.
  ASSERT_TRUE(renamed) << renamed.error();
  EXPECT_EQ(*renamed, *first);
  EXPECT_EQ(rows(), "1");
  EXPECT_EQ(files(), std::vector<std::string>{first->hash.substr(0, 12) + "_cat.png"});
}

TEST_F(DrawingReferenceStoreTest, BytesOfAChatAttachmentGetARowOfTheirOwnOnItsFile) {
  // The parents go in first because the attachment row below refers to conversation 'c1'.
  ASSERT_TRUE(media_testing::insert_media_parents(conn()));
  const std::string hash = sha256_hex(png_);
  const std::string attachment_path = "images/" + hash.substr(0, 12) + "_pasted.png";
  testing::write_file(root() / attachment_path, png_);
  // size_bytes is deliberately 1 and not the real length: the later size check then shows that the
  // new row takes its size from the upload and does not copy the attachment's.
  exec(
      "INSERT INTO stored_files (id, hash, original_name, mime_type, size_bytes, storage_path, "
      "conversation_id) VALUES ('att', '" +
      hash + "', 'pasted.png', 'image/png', 1, '" + attachment_path + "', 'c1')");

  const auto uploaded = store("ref.png");
  ASSERT_TRUE(uploaded) << uploaded.error();
  EXPECT_NE(uploaded->id, "att");
  EXPECT_EQ(uploaded->original_name, "ref.png");
  // The upload was first written as <hash12>_ref.png. That copy is removed and the new row points
  // at the attachment's file, so two rows share one file.
  EXPECT_EQ(uploaded->storage_path, attachment_path);
  EXPECT_FALSE(uploaded->conversation_id);
  EXPECT_EQ(uploaded->size_bytes, static_cast<std::int64_t>(png_.size()));
  EXPECT_EQ(rows(), "2");
  EXPECT_EQ(files(), std::vector<std::string>{hash.substr(0, 12) + "_pasted.png"});
  // The attachment's row is as it was.
  EXPECT_EQ(value("SELECT conversation_id || original_name FROM stored_files WHERE id = 'att'"),
            "c1pasted.png");
}

TEST_F(DrawingReferenceStoreTest, EveryFailureSaysWhatItCleanedUp) {
  const std::string hash = sha256_hex(png_);
  const std::string path = "images/" + hash.substr(0, 12) + "_cat.png";
  // Each of these setups replaces a single step; the others keep the repository functions set by
  // the default constructor.
  const auto fail_find_hash = [](DrawingReferenceSteps& s) {
    s.find_by_hash = [](base::sqlite::Connection&, std::string_view) {
      return Result<std::optional<StoredFile>>(std::unexpected(broken("hash look-up")));
    };
  };
  const auto fail_insert = [](DrawingReferenceSteps& s) {
    s.insert = [](base::sqlite::Connection&, const StoredFile&) {
      return Result<StoredFile>(std::unexpected(broken("insert")));
    };
  };
  const auto fail_find_path = [](DrawingReferenceSteps& s) {
    s.find_by_path = [](base::sqlite::Connection&, std::string_view) {
      return Result<std::optional<StoredFile>>(std::unexpected(broken("path look-up")));
    };
  };
  const auto fail_delete = [](DrawingReferenceSteps& s) {
    s.delete_bytes = [](const std::filesystem::path&, std::string_view) {
      return Result<void>(std::unexpected(CoreError::io("busy")));
    };
  };
  // The path question fails the first time only (the cleanup's asks again).
  const auto fail_first_path = [](DrawingReferenceSteps& s) {
    // std::function may copy the lambda, so the counter is shared through a pointer and all copies
    // count together. Call 0 is the question about the redundant copy, call 1 the one in the
    // cleanup.
    auto calls = std::make_shared<int>(0);
    s.find_by_path = [calls](base::sqlite::Connection& c, std::string_view p) {
      if ((*calls)++ == 0) {
        return Result<std::optional<StoredFile>>(std::unexpected(broken("path look-up")));
      }
      return find_stored_file_by_path(c, p);
    };
  };
  using Setup = std::function<void(DrawingReferenceSteps&)>;
  // Captures by value, since the parameters are gone by the time the returned lambda runs.
  const auto both = [](Setup a, Setup b) {
    return [a, b](DrawingReferenceSteps& s) { a(s), b(s); };
  };

  // One failure and its expected traces. older_conversation has three states: nullopt for no older
  // row, an empty string for an older row with a NULL conversation, and "c1" for one owned by that
  // chat. file_kept is about the upload's own cat.png path, not the older file.
  struct Case {
    const char* name;
    // An older row of that content at another path, of a conversation or not.
    std::optional<std::string> older_conversation;
    Setup setup;
    std::string text;
    bool file_kept;
  };
  // The copy stays exactly where the cleanup's question or a removal fails. In the last case it is
  // gone although the insert failed, because the redundant copy is deleted before the row beside
  // the conversation's is inserted.
  const std::vector<Case> cases = {
      {"hash look-up", std::nullopt, fail_find_hash,
       "Failed to inspect drawing file deduplication: Database error: hash look-up; cleanup "
       "error: none",
       false},
      {"hash look-up, then the cleanup's question", std::nullopt,
       both(fail_find_hash, fail_find_path),
       "Failed to inspect drawing file deduplication: Database error: hash look-up; cleanup "
       "error: Database error: path look-up",
       true},
      {"new row", std::nullopt, fail_insert,
       "Failed to register drawing reference: Database error: insert; cleanup error: none", false},
      {"new row, then the cleanup's removal", std::nullopt, both(fail_insert, fail_delete),
       "Failed to register drawing reference: Database error: insert; cleanup error: IO error: "
       "busy",
       true},
      {"question about the redundant copy", "", fail_first_path,
       "Failed to inspect duplicate drawing file " + path +
           ": Database error: path look-up; cleanup error: none",
       false},
      {"removal of the redundant copy", "", fail_delete, "IO error: busy", true},
      {"row beside a conversation's row", "c1", fail_insert,
       "Failed to register drawing reference: Database error: insert", false},
  };
  ASSERT_TRUE(media_testing::insert_media_parents(conn()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows and files are both cleared, as a leftover cat.png would make the next store count as
    // not newly written and the cleanup would then leave it alone.
    exec("DELETE FROM stored_files");
    std::filesystem::remove_all(root() / "images");
    std::filesystem::create_directories(root() / "images");
    // The older file has the same bytes and hash but ends in _older.png, which makes the upload's
    // cat.png the redundant copy.
    if (c.older_conversation) {
      const std::string older = "images/" + hash.substr(0, 12) + "_older.png";
      testing::write_file(root() / older, png_);
      exec(
          "INSERT INTO stored_files (id, hash, original_name, mime_type, size_bytes, "
          "storage_path, conversation_id) VALUES ('older', '" +
          hash +
          "', 'older.png', "
          "'image/png', 1, '" +
          older + "', " +
          (c.older_conversation->empty() ? std::string("NULL")
                                         : "'" + *c.older_conversation + "'") +
          ")");
    }
    DrawingReferenceSteps steps;
    c.setup(steps);
    const auto stored = store("cat.png", steps);
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error(), c.text);
    EXPECT_EQ(std::filesystem::exists(root() / path), c.file_kept);
    // A failed call neither adds a row nor removes the older one.
    EXPECT_EQ(rows(), c.older_conversation ? "1" : "0");
  }
}

TEST_F(DrawingReferenceStoreTest, AStoreFailureKeepsNothingNew) {
  // Another content already sits where these bytes would go.
  const std::string hash = sha256_hex(png_);
  const std::string path = "images/" + hash.substr(0, 12) + "_cat.png";
  testing::write_file(root() / path, "something else");
  const auto stored = store("cat.png");
  ASSERT_FALSE(stored);
  // The store's text comes back alone, without a cleanup part: the call returns before any
  // look-up, and the file it met is not its own.
  EXPECT_EQ(stored.error(), "Validation error: Stored file hash mismatch at " + path);
  EXPECT_EQ(testing::read_file(root() / path), "something else");
  EXPECT_EQ(rows(), "0");
}

TEST_F(DrawingReferenceStoreTest, TwoUploadsOfTheSameBytesAtOnceShareOneRow) {
  // Even rounds use a.png and b.png, so the later upload has a redundant copy to remove; odd
  // rounds use a.png twice, so both uploads meet on one path.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    exec("DELETE FROM stored_files");
    // Starts as an error so that a thread that got no connection shows up as "not run" in the
    // assertions.
    std::expected<StoredFile, std::string> a = std::unexpected(std::string("not run"));
    std::expected<StoredFile, std::string> b = a;
    const auto upload = [this](std::expected<StoredFile, std::string>& out, const char* name) {
      // Each thread takes a connection of its own, and takes it before the stored-file lock, which
      // is acquired inside the call.
      auto lease = pool().acquire();
      if (!lease) return;
      out = store_drawing_reference(**lease, root(), png_, name, "image/png");
    };
    // std::thread copies its arguments; std::ref lets the upload write into the test's own
    // variable.
    std::thread first(upload, std::ref(a), "a.png");
    std::thread second(upload, std::ref(b), round % 2 ? "a.png" : "b.png");
    // Both joins come before any ASSERT: a and b may not be read while a thread could still write
    // them, and an early return with a joinable thread would end the process.
    first.join();
    second.join();
    ASSERT_TRUE(a) << a.error();
    ASSERT_TRUE(b) << b.error();
    // Either thread may win, so the test compares the two ids and does not expect a particular
    // name.
    EXPECT_EQ(a->id, b->id);
    EXPECT_EQ(rows(), "1");
    EXPECT_EQ(files().size(), 1u);
    // The surviving file's name depends on which upload won, so the whole directory is emptied for
    // the next round.
    std::filesystem::remove_all(root() / "images");
    std::filesystem::create_directories(root() / "images");
  }
}

}  // namespace
}  // namespace tarsk::core
