/*
 * Runs the move of inline images against a migrated database and a real documents folder, then
 * compares the returned message, its row, the row counts and the files on disk. One fixture
 * supplies messages and predicted file paths, and a second derives from it and adds staged image
 * files. Failures are provoked by occupying an image's content-derived path with other bytes
 * beforehand, or by a commit hook, so that rollback and file clean-up can both be observed. The
 * later tests follow the historical move: a scan picks candidate messages, the migration moves
 * them or records a failure, and a stored mark lets a scan resume.
 */
#include "core/repo/media/inline_media_persistence.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fcntl.h>

#include "base/base64.hpp"
#include "core/file_store.hpp"
#include "core/repo/media/inline_media_migration.hpp"
#include "core/testing/media_sources.hpp"
#include "core/testing/migrated_database.hpp"
#include "tests/support/files.hpp"

namespace tarsk::core {
namespace {

namespace fs = std::filesystem;
using tarsk::testing::names_in;
using tarsk::testing::read_file;
using tarsk::testing::write_file;

// The images are just the eight-byte PNG signature plus a word, enough to pass the check of the
// first bytes against image/png. kRed is therefore 8 + 3 = 11 bytes and kBlue 12, and their
// different hashes give them different stored paths.
const std::string kSig = std::string("\x89PNG\r\n\x1a\n", 8);
const std::string kRed = kSig + "red";
const std::string kBlue = kSig + "blue";

std::string png_uri(const std::string& bytes) {
  return "data:image/png;base64," + base::base64_encode(bytes);
}
std::string md(const std::string& bytes) { return "![i](" + png_uri(bytes) + ")"; }

// Gives each test its own message rows and a documents root below the test folder. The helpers
// read state back through SQL and the file system instead of trusting the returned Message, so a
// test can tell a rolled-back move from one that took effect.
class InlineMediaPersistenceTest : public db_testing::MigratedDatabaseTest {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no test starts without the
  // parent rows that messages hang from.
  void SetUp() override {
    MigratedDatabaseTest::SetUp();
    ASSERT_TRUE(media_testing::insert_media_parents(conn()));
  }
  fs::path root() const { return dir() / "docs"; }

  // ASSERT_TRUE needs a void function. A failed insert ends this helper and marks the test as
  // failed, but the calling test body goes on.
  void add_message(const std::string& id, const std::string& content,
                   const std::string& attachments = "[]") {
    ASSERT_TRUE(media_testing::insert_message(conn(), id, content, attachments));
  }
  // Joins both rewritten columns into one string, so a single comparison covers text and
  // attachments. A message with content "x" that was left alone reads "x | []". The id is pasted
  // into the SQL, so it must not contain a quote.
  std::string row_of(const std::string& id) {
    return value("SELECT content || ' | ' || attachments FROM messages WHERE id = '" + id + "'");
  }
  std::string count(const std::string& table) { return value("SELECT count(*) FROM " + table); }
  // Predicts where the store will put these bytes, since the path is derived from name, type and
  // content hash. Tests use it both to find a stored file and to block its path before the move.
  std::string path_for(const std::string& bytes) {
    return storage_path_for("inline.png", "image/png", sha256_bytes_hex(bytes));
  }
  // The images folder does not exist until something is stored or written there, so a missing
  // folder counts as an empty list.
  std::vector<std::string> images_on_disk() {
    return fs::exists(root() / "images") ? names_in(root() / "images") : std::vector<std::string>{};
  }
  // The text to move comes from the argument, not from the row, so the two may differ. It must be
  // text that the extraction accepts, because value() throws on a refusal.
  Result<Message> persist(const std::string& id, const std::string& content) {
    return persist_message_inline_media(conn(), root(), id, extract_inline_images(content).value());
  }
};

// Covers three image occurrences with two distinct contents: red in Markdown, red again in an HTML
// tag, then blue. Expected are two rows and two new attachments behind the existing one.
TEST_F(InlineMediaPersistenceTest, SameImageTwiceSharesOneFileRowAndAttachment) {
  add_message("m1", "old",
              R"([{"id":"a0","file_type":"text/plain","file_name":"n.txt",)"
              R"("file_path":"files/n.txt","file_size":1}])");
  // Leaves a failure row behind so that the count of 0 at the end proves the move cleared it.
  ASSERT_TRUE(record_inline_media_failure(conn(), "m1", "old", "Validation error: x"));
  const std::string text = "A " + md(kRed) + " B <img src=\"" + png_uri(kRed) + "\"> " + md(kBlue);

  Message message = persist("m1", text).value();

  ASSERT_EQ(message.attachments.size(), 3u);
  EXPECT_EQ(message.attachments[0].id, "a0");
  const Attachment& red = message.attachments[1];
  EXPECT_EQ(red.file_name, "inline.png");
  EXPECT_EQ(red.file_type, "image/png");
  EXPECT_EQ(red.file_path, path_for(kRed));
  EXPECT_EQ(red.file_size, kRed.size());
  const std::string red_url = "tarsk-media://stored/" + red.id;
  const std::string blue_url = "tarsk-media://stored/" + message.attachments[2].id;
  EXPECT_EQ(message.content,
            "A ![i](" + red_url + ") B <img src=\"" + red_url + "\"> ![i](" + blue_url + ")");
  // The row must equal the returned message once serialized, so callers can use the result without
  // reading the row again.
  EXPECT_EQ(row_of("m1"),
            message.content + " | " + serialize_attachments(message.attachments).value());
  // The existing attachment a0 was given as JSON alone and has no stored_files row, so the 2
  // counts just red and blue.
  EXPECT_EQ(count("stored_files"), "2");
  // The size 11 is the eight signature bytes plus "red", that is, the decoded length and not the
  // length of the base64 text.
  EXPECT_EQ(value("SELECT original_name || ' ' || mime_type || ' ' || size_bytes || ' ' || "
                  "conversation_id FROM stored_files WHERE id = '" +
                  red.id + "'"),
            "inline.png image/png 11 c1");
  EXPECT_EQ(read_file(root() / red.file_path), kRed);
  EXPECT_EQ(count("inline_media_failures"), "0");
}

TEST_F(InlineMediaPersistenceTest, AFileStoredByAnotherMessageIsReusedAndNeverRemoved) {
  add_message("m1", md(kRed));
  add_message("m2", md(kRed) + md(kBlue));
  persist("m1", md(kRed)).value();
  // m2's second image cannot be stored: its name is taken by other bytes.
  write_file(root() / path_for(kBlue), "other bytes");

  // Red comes first and is already on disk from m1, then blue fails on the hash of the occupied
  // path. The clean-up may remove what this attempt wrote, and red is not part of that.
  auto failed = persist("m2", md(kRed) + md(kBlue));
  EXPECT_EQ(failed.error(),
            CoreError::validation("Stored file hash mismatch at " + path_for(kBlue)));
  EXPECT_EQ(row_of("m2"), md(kRed) + md(kBlue) + " | []");
  // The one row left is m1's; the row m2 had gained for red went with the rollback.
  EXPECT_EQ(count("stored_files"), "1");
  EXPECT_EQ(read_file(root() / path_for(kRed)), kRed);  // m1's file stays

  // With the blocking file gone the same call succeeds, which shows the failed attempt left
  // nothing in the way.
  fs::remove(root() / path_for(kBlue));
  Message moved = persist("m2", md(kRed) + md(kBlue)).value();
  EXPECT_EQ(moved.attachments.size(), 2u);
  // One row from m1 plus two from m2 makes 3, while the files stay at two because red is shared.
  EXPECT_EQ(count("stored_files"), "3");  // each message has its own row
  EXPECT_EQ(images_on_disk().size(), 2u);
}

// Here no other message stored red beforehand, so the failed attempt wrote that file itself and
// has to remove it again, unlike in the test above.
TEST_F(InlineMediaPersistenceTest, AFailureOnTheSecondImageRemovesTheFirstFile) {
  add_message("m1", md(kRed) + md(kBlue));
  write_file(root() / path_for(kBlue), "other bytes");
  auto failed = persist("m1", md(kRed) + md(kBlue));
  EXPECT_EQ(failed.error().message(), "Stored file hash mismatch at " + path_for(kBlue));
  EXPECT_FALSE(fs::exists(root() / path_for(kRed)));
  EXPECT_EQ(row_of("m1"), md(kRed) + md(kBlue) + " | []");
  EXPECT_EQ(count("stored_files"), "0");
}

// Fails the next commit on the connection, after replacing the file that the
// failed move wrote with a folder that holds a file, which cannot be removed
// as a file.
struct CommitSaboteur {
  // Set to the predicted path of the image, since the hook fires inside the move, after the file
  // is written and before the call returns.
  fs::path file;
  // Static because SQLite takes a plain function pointer; the object comes back through the user
  // pointer given at registration.
  static int hook(void* self) {
    const fs::path& file = static_cast<CommitSaboteur*>(self)->file;
    // The file has to go first, as a folder of the same name takes its place. The "keep" file
    // inside makes that folder non-empty, and a plain remove fails on a non-empty folder.
    fs::remove(file);
    write_file(file / "keep", "x");
    return 1;  // turns the commit into a rollback
  }
};

TEST_F(InlineMediaPersistenceTest, ACommitFailureIsCombinedWithTheCleanupWarnings) {
  add_message("m1", md(kRed));
  CommitSaboteur saboteur{root() / path_for(kRed)};
  // Installed after add_message, because the hook also fires for the implicit commit of a single
  // insert and would have undone it.
  sqlite3_commit_hook(conn().handle(), &CommitSaboteur::hook, &saboteur);
  auto failed = persist("m1", md(kRed));
  // Taken off at once: the hook holds a pointer to a local object and would turn later commits on
  // this connection into rollbacks too.
  sqlite3_commit_hook(conn().handle(), nullptr, nullptr);

  ASSERT_FALSE(failed);
  const std::string text = failed.error().display();
  EXPECT_EQ(failed.error().kind(), CoreError::Kind::Validation);
  // Two prefixes appear because the combined error is a Validation whose message begins with the
  // display text of the database error.
  EXPECT_TRUE(text.starts_with("Validation error: Database error: ")) << text;
  // Searched for as a part of the text, since what follows "IO error: " depends on the system's
  // wording.
  EXPECT_NE(text.find("; rollback error: none; cleanup errors: failed to remove " + path_for(kRed) +
                      ": IO error: "),
            std::string::npos)
      << text;
  EXPECT_EQ(row_of("m1"), md(kRed) + " | []");
  EXPECT_EQ(count("stored_files"), "0");
}

// Goes through the refusals in which neither a file nor a row is written: a missing message,
// unreadable attachments and a text without images.
TEST_F(InlineMediaPersistenceTest, RefusalsBeforeAnythingIsWritten) {
  EXPECT_EQ(persist("gone", md(kRed)).error(), CoreError::not_found("Message gone"));
  add_message("bad", md(kRed), "not json");
  EXPECT_TRUE(
      persist("bad", md(kRed)).error().message().starts_with("Invalid message attachments JSON: "));
  // Uses the message with broken attachments on purpose. The error is about missing images and not
  // about JSON, so the image check comes before the message is loaded.
  EXPECT_EQ(persist("bad", "no image").error(),
            CoreError::validation("Prepared inline media document contains no images"));
  EXPECT_TRUE(images_on_disk().empty());
}

TEST_F(InlineMediaPersistenceTest, CombineRollbackErrors) {
  const CoreError db = CoreError::database("disk I/O error");
  const std::vector<std::string> none;
  const std::vector<std::string> two = {"failed to remove a: x", "failed to inspect b: y"};
  // An empty Result<void> stands for a successful rollback. Without warnings the error keeps its
  // Database kind; in the two cases below it turns into Validation, with "none" filling the part
  // that has nothing to report.
  EXPECT_EQ(combine_rollback_errors(db, {}, none), db);
  EXPECT_EQ(combine_rollback_errors(db, {}, two),
            CoreError::validation("Database error: disk I/O error; rollback error: none; cleanup "
                                  "errors: failed to remove a: x, failed to inspect b: y"));
  EXPECT_EQ(combine_rollback_errors(db, std::unexpected(CoreError::database("busy")), none),
            CoreError::validation(
                "Database error: disk I/O error; rollback error: Database error: busy; cleanup "
                "errors: none"));
}

TEST_F(InlineMediaPersistenceTest, FailureRowIsWrittenOnceAndOverwritten) {
  add_message("m1", "a");
  auto first = record_inline_media_failure(conn(), "m1", "first text", "e1").value();
  // The hash is of the text passed in, "first text", not of the row's content "a".
  EXPECT_EQ(first.content_hash, sha256_bytes_hex("first text"));
  record_inline_media_failure(conn(), "m1", "second text", "e2").value();
  EXPECT_EQ(value("SELECT count(*) || ' ' || content_hash || ' ' || error FROM "
                  "inline_media_failures"),
            "1 " + sha256_bytes_hex("second text") + " e2");
  ASSERT_TRUE(clear_inline_media_failure(conn(), "m1"));
  // The second call finds no row and must still succeed, so callers need not check first.
  ASSERT_TRUE(clear_inline_media_failure(conn(), "m1"));
  EXPECT_EQ(count("inline_media_failures"), "0");
}

// Takes the three routes of the entry point in turn: plain text is written directly, a data URI
// outside image syntax is refused, and a proper image goes through the move.
TEST_F(InlineMediaPersistenceTest, EntryForFinalContent) {
  add_message("m1", "draft");
  ASSERT_TRUE(record_inline_media_failure(conn(), "m1", "draft", "e"));
  EXPECT_EQ(persist_inline_media_for_message(conn(), root(), "m1", "plain").value().content,
            "plain");
  EXPECT_EQ(count("inline_media_failures"), "0");
  EXPECT_EQ(persist_inline_media_for_message(conn(), root(), "m1", "x data:image/png;base64,AA")
                .error()
                .message(),
            "Inline image data must use Markdown image or HTML img syntax outside code blocks");
  auto moved = persist_inline_media_for_message(conn(), root(), "m1", md(kRed)).value();
  EXPECT_EQ(moved.content, "![i](tarsk-media://stored/" + moved.attachments.at(0).id + ")");
}

// ---- Staged images ----------------------------------------------------------

class StagedInlineMediaTest : public InlineMediaPersistenceTest {
 protected:
  // Lies apart from the documents root, so staged files do not show up in images_on_disk() or
  // leftovers().
  tarsk::testing::TempDir staging_;
  // Every call makes a fresh file and a fresh pending URL, even for equal bytes. Staging kRed
  // twice thus gives two entries that can be merged by content alone. The declared type is not
  // checked here, which lets a test stage bytes that do not fit it.
  StagedInlineImage stage(const std::string& bytes, const std::string& mime = "image/png") {
    const fs::path file = staging_ / ("." + new_uuid() + ".migrating");
    write_file(file, bytes);
    return {"tarsk-inline://pending/" + new_uuid(), mime, file, bytes.size()};
  }
  // Filters for names with a leading dot, so temporary files are found while finished images, or a
  // file placed there by the test, are ignored.
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    for (const auto& name : images_on_disk())
      if (name.starts_with(".")) out.push_back(name);
    return out;
  }
};

// The content names the first red twice, once as a bare URL outside image syntax, and the second
// red once. All three become the same media URL, and the unknown placeholder stays.
TEST_F(StagedInlineMediaTest, IdenticalImagesShareARowAndCutPlaceholdersAreSkipped) {
  add_message("m1", "");
  std::vector<StagedInlineImage> staged;
  staged.push_back(stage(kRed));
  staged.push_back(stage(kRed));
  staged.push_back(stage(kBlue));  // its placeholder is not in the content
  const std::string content = "a ![](" + staged[0].pending_url + ") b ![](" +
                              staged[1].pending_url + ") " + staged[0].pending_url +
                              " ![](tarsk-inline://pending/never-staged)";

  Message message = persist_staged_inline_media(conn(), root(), "m1", content, staged).value();

  ASSERT_EQ(message.attachments.size(), 1u);
  const std::string url = "tarsk-media://stored/" + message.attachments[0].id;
  EXPECT_EQ(message.content, "a ![](" + url + ") b ![](" + url + ") " + url +
                                 " ![](tarsk-inline://pending/never-staged)");
  EXPECT_EQ(count("stored_files"), "1");
  // Comparing the whole listing also rules out a stored blue image and a temporary file left
  // behind.
  EXPECT_EQ(images_on_disk(), std::vector<std::string>{fs::path(path_for(kRed)).filename()});
  for (const auto& s : staged) EXPECT_TRUE(fs::exists(s.staging_path));  // only read
}

TEST_F(StagedInlineMediaTest, FailuresRollBackAndLeaveNoFiles) {
  add_message("m1", "");
  {
    std::vector<StagedInlineImage> staged;
    staged.push_back(stage(kRed));
    // Placed second so that red is already stored when the signature check fails; the empty folder
    // afterwards shows that red was removed again.
    staged.push_back(stage("ABC"));  // not a PNG
    const std::string content = staged[0].pending_url + staged[1].pending_url;
    EXPECT_EQ(
        persist_staged_inline_media(conn(), root(), "m1", content, staged).error(),
        CoreError::validation("Inline image bytes do not match declared MIME type image/png"));
    EXPECT_TRUE(images_on_disk().empty());
  }
  {
    write_file(root() / path_for(kBlue), "other");
    std::vector<StagedInlineImage> staged;
    staged.push_back(stage(kBlue));
    EXPECT_EQ(
        persist_staged_inline_media(conn(), root(), "m1", staged[0].pending_url, staged).error(),
        CoreError::validation("Stored file hash mismatch at " + path_for(kBlue)));
    // Checks for dot files instead of an empty folder, because the blocking file must survive with
    // its own bytes.
    EXPECT_TRUE(leftovers().empty());
    EXPECT_EQ(read_file(root() / path_for(kBlue)), "other");
  }
  std::vector<StagedInlineImage> staged;
  staged.push_back(stage(kRed));
  EXPECT_EQ(
      persist_staged_inline_media(conn(), root(), "gone", staged[0].pending_url, staged).error(),
      CoreError::not_found("Message gone"));
  // Covers the failures above together: m1 still has its empty content, which leaves nothing in
  // front of the separator.
  EXPECT_EQ(row_of("m1"), " | []");
  EXPECT_EQ(count("stored_files"), "0");
}

TEST_F(StagedInlineMediaTest, AnEmptyListOnlyWritesTheContent) {
  add_message("m1", "");
  ASSERT_TRUE(record_inline_media_failure(conn(), "m1", "", "e"));
  EXPECT_EQ(persist_staged_inline_media(conn(), root(), "m1", "done", {}).value().content, "done");
  EXPECT_EQ(count("inline_media_failures"), "0");
}

TEST_F(StagedInlineMediaTest, StoreFileFromPath) {
  const fs::path source = staging_ / "src";
  write_file(source, kRed);
  // The function takes an open descriptor, not a path. The second store opens the source anew and
  // so reads from the first byte again.
  auto first =
      store_file_from_path(root(), ::open(source.c_str(), O_RDONLY), "inline.png", "image/png")
          .value();
  EXPECT_EQ(first, (StoreOutcome{sha256_bytes_hex(kRed), path_for(kRed), kRed.size(), true}));
  auto again =
      store_file_from_path(root(), ::open(source.c_str(), O_RDONLY), "inline.png", "image/png")
          .value();
  // Equal bytes give the same path, so the existing file is kept and the flag says that this call
  // did not create it.
  EXPECT_FALSE(again.newly_written);
  EXPECT_EQ(read_file(root() / path_for(kRed)), kRed);
  EXPECT_TRUE(leftovers().empty());
  // -1 is what open() returns on failure, so a source that could not be opened surfaces as an Io
  // error.
  EXPECT_EQ(store_file_from_path(root(), -1, "inline.png", "image/png").error().kind(),
            CoreError::Kind::Io);
  EXPECT_TRUE(leftovers().empty());
}

// ---- The move of stored messages --------------------------------------------

TEST(InlineMediaMentions, FindsWhatTheScansLikeFinds) {
  // The needle is "data:image/" in any letter case, complete with its slash: "data:image" is one
  // character short and fails. Other cases put a stray colon before the match, or a colon with too
  // little text before or after it, so that neither hides a match nor invents one.
  const struct {
    std::string_view text;
    bool mentioned;
  } kCases[] = {
      {"![x](data:image/png;base64,AAAA)", true},
      {"DATA:Image/jpeg", true},
      {"data:image/", true},
      {"a:b data:image/ at the end", true},
      {":data:image/", true},
      {"data:image", false},
      {"data: image/png", false},
      {"ata:image/png", false},
      {"data:imag/", false},
      {"", false},
      {":", false},
      {"data:", false},
  };
  for (const auto& c : kCases) EXPECT_EQ(mentions_inline_media(c.text), c.mentioned) << c.text;
}

// Uses five messages to separate the outcomes: "good" and "upper" can be moved, "bad" has a type
// that is refused, "code" holds its image in a fenced block, and "prose" has none.
TEST_F(InlineMediaPersistenceTest, CandidateScanAndMoveOverThreeStarts) {
  const std::string bad = "![x](data:image/svg+xml;base64,PHN2Zz4=)";
  add_message("good", "hi " + md(kRed));
  add_message("bad", bad);
  add_message("code", "```\n" + md(kRed) + "\n```");
  add_message("prose", "nothing here");
  add_message("upper", "<IMG SRC='DATA:IMAGE/PNG;BASE64," + base::base64_encode(kBlue) + "'>");

  // Stands for one program start: it scans afresh and moves what the scan found, so what one start
  // leaves in the database decides what the next one sees.
  auto start = [&] {
    const auto ids = find_inline_media_candidates(conn()).value();
    return migrate_historical_inline_media(conn(), root(), ids).value();
  };
  std::vector<std::string> first = find_inline_media_candidates(conn()).value();
  // Sorted because the scan's order is not part of what is tested here, unlike the order of given
  // ids below.
  std::sort(first.begin(), first.end());
  EXPECT_EQ(first, (std::vector<std::string>{"bad", "good", "upper"}));
  // Among given ids, in their order; ids without images or without a
  // message are left out.
  const std::vector<std::string> asked{"upper", "code", "missing", "prose", "good", "bad"};
  EXPECT_EQ(find_inline_media_candidates_among(conn(), asked).value(),
            (std::vector<std::string>{"upper", "good", "bad"}));

  InlineMediaMigrationReport report = start();
  EXPECT_EQ(report.migrated, 2u);
  const std::string svg_error =
      "Validation error: Unsupported inline image MIME type: image/svg+xml";
  EXPECT_EQ(report.failures,
            (std::vector<std::pair<std::string, std::string>>{{"bad", svg_error}}));
  // The hash of the refused text is stored with the error. It ties the failure to that exact text,
  // which the next two starts depend on.
  EXPECT_EQ(value("SELECT content_hash || ' ' || error FROM inline_media_failures"),
            sha256_bytes_hex(bad) + " " + svg_error);
  EXPECT_TRUE(row_of("good").starts_with("hi ![i](tarsk-media://stored/")) << row_of("good");
  EXPECT_EQ(row_of("bad"), bad + " | []");

  // Second start: nothing left to do.
  EXPECT_EQ(start(), InlineMediaMigrationReport{});
  // "good" and "upper" no longer hold data URIs, and "bad" still does but its failure row matches
  // its text, so it is passed over.
  EXPECT_TRUE(find_inline_media_candidates_among(conn(), asked).value().empty());
  EXPECT_EQ(count("stored_files"), "2");

  // Third start after an edit that still holds a bad image: tried again.
  const std::string edited = bad + " edited";
  // The edit changes the hash, so the recorded failure no longer applies and the message becomes a
  // candidate again although its image is still refused.
  exec("UPDATE messages SET content = '" + edited + "' WHERE id = 'bad'");
  report = start();
  EXPECT_EQ(report.failures.size(), 1u);
  EXPECT_EQ(value("SELECT count(*) || ' ' || content_hash FROM inline_media_failures"),
            "1 " + sha256_bytes_hex(edited));
}

// The start-up scan goes a piece at a time from its mark: pieces of two
// messages over five, each read once, and a scan from a mark reads only
// what follows it. A mark is kept only while its message is there.
TEST_F(InlineMediaPersistenceTest, AScanGoesAPieceAtATimeFromItsMark) {
  for (const auto& [id, content] : std::vector<std::pair<std::string, std::string>>{
           {"a", "plain"}, {"b", md(kRed)}, {"c", "plain"}, {"d", md(kBlue)}, {"e", "plain"}})
    add_message(id, content);
  // A mark pairs the rowid, which gives the scan its position, with the message id, which shows
  // that the row is still the same message.
  const auto mark = [&](const std::string& id) {
    return InlineMediaScanMark{
        std::stoll(value("SELECT rowid FROM messages WHERE id = '" + id + "'")), id};
  };
  auto scan = InlineMediaScan::start(conn(), std::nullopt, 2).value();
  EXPECT_EQ(scan.end(), mark("e"));
  std::vector<std::optional<InlineMediaScanMark>> through;
  while (scan.next(conn()).value()) through.push_back(scan.read_through());
  // With pieces of two, the five messages are read as a-b, c-d and e, so the marks after the
  // pieces are b, d and e. A fourth call to next() returns false and ends the loop.
  EXPECT_EQ(through,
            (std::vector<std::optional<InlineMediaScanMark>>{mark("b"), mark("d"), mark("e")}));
  EXPECT_EQ(scan.candidates(), (std::vector<std::string>{"b", "d"}));

  auto resumed = InlineMediaScan::start(conn(), mark("b"), 2).value();
  while (resumed.next(conn()).value()) {
  }
  // "b" still holds its image but lies at the mark and not after it, so just "d" is found.
  EXPECT_EQ(resumed.candidates(), (std::vector<std::string>{"d"}));
  auto at_end = InlineMediaScan::start(conn(), mark("e")).value();
  EXPECT_FALSE(at_end.next(conn()).value());

  EXPECT_EQ(read_inline_media_scan_mark(conn()).value(), std::nullopt);
  ASSERT_TRUE(write_inline_media_scan_mark(conn(), mark("d")));
  EXPECT_EQ(read_inline_media_scan_mark(conn()).value(), mark("d"));
  // Removing the message makes the stored mark unusable, so reading gives no mark and not an
  // error. A value that is not a mark, written below, is treated the same way.
  exec("DELETE FROM messages WHERE id = 'd'");
  EXPECT_EQ(read_inline_media_scan_mark(conn()).value(), std::nullopt) << "its message is gone";
  exec("UPDATE settings SET value = '[1]' WHERE key = 'inline_media_scan_mark'");
  EXPECT_EQ(read_inline_media_scan_mark(conn()).value(), std::nullopt) << "not a mark";
  ASSERT_TRUE(write_inline_media_scan_mark(conn(), mark("e")));
  ASSERT_TRUE(drop_inline_media_scan_mark(conn()));
  EXPECT_EQ(read_inline_media_scan_mark(conn()).value(), std::nullopt);
}

TEST_F(InlineMediaPersistenceTest, AMessageGoneBeforeItsMoveIsReportedWithoutAFailureRow) {
  const std::vector<std::string> ids = {"gone"};
  auto report = migrate_historical_inline_media(conn(), root(), ids).value();
  EXPECT_EQ(
      report.failures,
      (std::vector<std::pair<std::string, std::string>>{{"gone", "Not found: Message gone"}}));
  // The failure is reported to the caller but not recorded, as there is no message left for a row
  // to belong to.
  EXPECT_EQ(count("inline_media_failures"), "0");
}

// Simulates a lost race in a single thread: the edit is made first, then the move is called with
// the text from before it.
TEST_F(InlineMediaPersistenceTest, AStoredTextEditedBeforeItsMoveKeepsTheEdit) {
  // The move was read from the text as first stored; an edit lands before
  // the move's transaction.
  const std::string first = "hi " + md(kRed);
  // The second edit still contains an image, so it shows that the move compares the text itself
  // and does not merely look for something to move.
  const struct {
    const char* name;
    std::string edit;
  } cases[] = {
      {"plain edit", "UPDATE messages SET content = 'rewritten' WHERE id = 'm1'"},
      {"edit with an image",
       "UPDATE messages SET content = 'new " + md(kBlue) + "' WHERE id = 'm1'"},
  };
  for (const auto& c : cases) {
    exec("DELETE FROM messages");
    add_message("m1", first);
    ASSERT_TRUE(record_inline_media_failure(conn(), "m1", first, "earlier"));
    // Captures the row right after the edit, as the baseline that the refused move must leave
    // intact.
    const std::string edited_row = [&] {
      exec(c.edit);
      return row_of("m1");
    }();
    auto moved = persist_stored_inline_media(conn(), root(), "m1", first);
    ASSERT_FALSE(moved) << c.name;
    EXPECT_EQ(moved.error().display(),
              "Validation error: Message m1 changed while its inline images were being moved")
        << c.name;
    EXPECT_EQ(row_of("m1"), edited_row) << c.name;
    EXPECT_EQ(count("stored_files"), "0") << c.name;
    EXPECT_TRUE(images_on_disk().empty()) << c.name;
    // The earlier failure row survives too, since clearing it belongs to the same abandoned
    // transaction.
    EXPECT_EQ(count("inline_media_failures"), "1") << c.name;
  }

  // Unchanged, the move takes effect; text without images only loses its
  // failure row.
  exec("DELETE FROM messages");
  add_message("m1", first);
  EXPECT_TRUE(persist_stored_inline_media(conn(), root(), "m1", first));
  EXPECT_TRUE(row_of("m1").starts_with("hi ![i](tarsk-media://stored/"));
  add_message("m2", "plain");
  ASSERT_TRUE(record_inline_media_failure(conn(), "m2", "plain", "e"));
  // Text without images comes back unchanged, and with its failure row cleared the table ends up
  // empty.
  EXPECT_EQ(persist_stored_inline_media(conn(), root(), "m2", "plain").value().content, "plain");
  EXPECT_EQ(count("inline_media_failures"), "0");
}

}  // namespace
}  // namespace tarsk::core
