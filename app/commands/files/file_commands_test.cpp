// The files page, attachment file and documents root commands, run through
// the command table against a real database, a real documents root and a
// fake xdg-open that records what the desktop was asked to do.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include "app/commands/files/attachment_file_commands.hpp"
#include "app/commands/files/files_page_commands.hpp"
#include "app/commands/files/storage_commands.hpp"
#include "app/testing/command_fixture.hpp"
#include "base/base64.hpp"
#include "base/json/parse.hpp"
#include "core/storage_paths.hpp"
#include "core/testing/media_sources.hpp"
#include "core/testing/migrated_database.hpp"
#include "tests/support/fake_xdg_open.hpp"
#include "tests/support/files.hpp"
#include "tests/support/log_capture.hpp"

namespace tarsk::app {
namespace {

namespace fs = std::filesystem;
using tarsk::testing::read_file;
using tarsk::testing::write_file;
using Runs = std::vector<std::vector<std::string>>;

// The eight-byte PNG signature and six bytes of filler, 14 in all. It satisfies checks that go by
// leading bytes but is not a decodable picture.
const std::string kFilePng = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";

// Gives each test the three command tables, a documents root inside the database's directory and a
// recording xdg-open. Rows and files are set up separately, so a test can have a row without its
// file.
class FileCommandsTest : public command_testing::CommandTest {
 protected:
  void SetUp() override {
    // A fatal assertion in the base SetUp only returns from that function; the macro stops this
    // one as well, before commands are added to a half-built fixture.
    ASSERT_NO_FATAL_FAILURE(CommandTest::SetUp());
    add_commands(files_page_commands());
    add_commands(attachment_file_commands());
    add_commands(storage_commands());
    // The override is held outside the fixture, so TearDown has to clear it or a later test in the
    // same process would inherit this root.
    core::set_documents_root_override(root());
  }
  void TearDown() override { core::set_documents_root_override(std::nullopt); }

  fs::path root() const { return db_.dir() / "docs"; }
  // Inserts only the row. The size is what the row claims, not what is on disk, and every row gets
  // the same hash, so these tests must not tell files apart by it.
  void stored_file(const std::string& id, const std::string& name, const std::string& mime,
                   const std::string& path, std::int64_t size, const std::string& created_at) {
    ASSERT_TRUE(db_.conn()
                    .run("INSERT INTO stored_files (id, hash, original_name, mime_type, "
                         "size_bytes, storage_path, created_at) VALUES (?1, 'h', ?2, ?3, ?4, ?5, "
                         "?6)",
                         id, name, mime, size, path, created_at)
                    .has_value());
  }
  // Inserts only the manifest row; an absent file_path is stored as NULL. The fixed version,
  // sqlite, reappears as the ending of the entry's display name.
  void backup(const std::string& id, const std::string& created_at,
              const std::optional<std::string>& file_path, std::int64_t size) {
    ASSERT_TRUE(db_.conn()
                    .run("INSERT INTO backup_manifests (id, version, created_at, encrypted, "
                         "checksum, object_counts_json, source_app_version, file_path, "
                         "file_size) VALUES (?1, 'sqlite', ?2, 0, 'c', '{}', '0.0.1', ?3, ?4)",
                         id, created_at, file_path, size)
                    .has_value());
  }

  // take_runs also clears the record, so each comparison covers just the launches since the
  // previous call.
  testing::FakeXdgOpen xdg_open_;
};

// ---- files page

TEST_F(FileCommandsTest, EntriesCarryEveryKeyInOrder) {
  // The row says 6 bytes while the file written below has 14, so the expected sizeBytes of 6 shows
  // that the listing reports the row and does not measure the file.
  stored_file("img", "photo.png", "image/png", "images/photo.png", 6, "2026-01-02 00:00:00");
  stored_file("gone", "lost.png", "image/png", "images/lost.png", 3, "2026-01-01 00:00:00");
  stored_file("doc", "report.pdf", "application/pdf", "/elsewhere/report.pdf", 9,
              "2026-01-01 00:00:00");
  write_file(root() / "images/photo.png", kFilePng);
  backup("b1", "2026-01-03 00:00:00", std::nullopt, 7);

  const std::string photo = (root() / "images/photo.png").string();
  // Whole values are compared, so an extra key fails the test just as a missing one does. The
  // missing image still has its path and size, but its previewUrl is null.
  EXPECT_EQ(ok("list_files_page_entries", {{"category", "images"}}),
            base::json::parse(R"([{"id":"attachment::img","storedFileId":"img",
              "sourceKind":"attachment","category":"images","displayName":"photo.png",
              "path":")" + photo +
                              R"(","storagePath":"images/photo.png","sizeBytes":6,
              "createdAt":"2026-01-02 00:00:00","missing":false,
              "previewUrl":"file://)" +
                              photo + R"("},
             {"id":"attachment::gone","storedFileId":"gone","sourceKind":"attachment",
              "category":"images","displayName":"lost.png",
              "path":")" + (root() / "images/lost.png").string() +
                              R"(",
              "storagePath":"images/lost.png","sizeBytes":3,"createdAt":"2026-01-01 00:00:00",
              "missing":true,"previewUrl":null}])")
                .value());
  // An absolute stored path is used as it is.
  EXPECT_EQ(ok("list_files_page_entries", {{"category", "files"}}),
            base::json::parse(R"([{"id":"attachment::doc","storedFileId":"doc",
              "sourceKind":"attachment","category":"files","displayName":"report.pdf",
              "path":"/elsewhere/report.pdf","storagePath":"/elsewhere/report.pdf",
              "sizeBytes":9,"createdAt":"2026-01-01 00:00:00","missing":true,
              "previewUrl":null}])")
                .value());
  // A manifest without a file path yields an empty path and counts as missing. storedFileId and
  // storagePath are present as null, since no stored file stands behind a backup.
  EXPECT_EQ(ok("list_files_page_entries", {{"category", "backups"}}),
            base::json::parse(R"([{"id":"backup_manifest::b1","storedFileId":null,
              "sourceKind":"backup_manifest","category":"backups",
              "displayName":"backup-2026-01-03 00:00:00.sqlite","path":"","storagePath":null,
              "sizeBytes":7,"createdAt":"2026-01-03 00:00:00","missing":true,
              "previewUrl":null}])")
                .value());
  // Category names are matched byte for byte, so a capital letter makes the name unknown.
  EXPECT_EQ(error("list_files_page_entries", {{"category", "Images"}}), "Unknown category: Images");
}

TEST_F(FileCommandsTest, FilterAndSort) {
  // Gathered newest first; alpha and beta share a size. An upper-case type
  // is not an image type.
  stored_file("1", "zeta.txt", "text/plain", "files/1", 10, "2026-01-05 00:00:00");
  // Ties with beta.txt at 30 bytes but is newer, so it is gathered first and a stable sort by size
  // has to keep it ahead.
  stored_file("2", "alpha.txt", "text/plain", "files/2", 30, "2026-01-04 00:00:00");
  stored_file("3", "Zed.txt", "text/plain", "files/3", 20, "2026-01-03 00:00:00");
  stored_file("4", "beta.txt", "text/plain", "files/4", 30, "2026-01-02 00:00:00");
  stored_file("5", "Shout.PNG", "IMAGE/PNG", "files/5", 5, "2026-01-01 00:00:00");
  // Checks the prefix order in the name sort: alpha.txt and alphabet.txt agree on five letters,
  // then '.' (0x2E) sorts before 'b' (0x62).
  stored_file("6", "alphabet.txt", "text/plain", "files/6", 1, "2025-12-31 00:00:00");
  // A null search or sort key is left out of the request, while an empty search is sent and must
  // filter nothing. ALPHA finds both lower-case names because case is folded; " alpha" finds none
  // because the search text is not trimmed. By name, Zed.txt precedes zeta.txt, as 'Z' is 0x5A and
  // 'z' is 0x7A.
  static const struct {
    const char* search;
    const char* sort_key;
    std::vector<std::string> names;
  } cases[] = {
      {nullptr,
       nullptr,
       {"zeta.txt", "alpha.txt", "Zed.txt", "beta.txt", "Shout.PNG", "alphabet.txt"}},
      {"",
       "created",
       {"zeta.txt", "alpha.txt", "Zed.txt", "beta.txt", "Shout.PNG", "alphabet.txt"}},
      {nullptr,
       "name",
       {"Shout.PNG", "Zed.txt", "alpha.txt", "alphabet.txt", "beta.txt", "zeta.txt"}},
      {nullptr,
       "size",
       {"alpha.txt", "beta.txt", "Zed.txt", "zeta.txt", "Shout.PNG", "alphabet.txt"}},
      {"ALPHA", nullptr, {"alpha.txt", "alphabet.txt"}},
      {"z", "name", {"Zed.txt", "zeta.txt"}},
      {".png", nullptr, {"Shout.PNG"}},
      {" alpha", nullptr, {}},
  };
  for (const auto& c : cases) {
    Json args = {{"category", "files"}};
    if (c.search) args["search"] = c.search;
    if (c.sort_key) args["sortKey"] = c.sort_key;
    std::vector<std::string> names;
    for (const Json& entry : ok("list_files_page_entries", args)) {
      names.push_back(entry["displayName"].get<std::string>());
    }
    // The search and sort key are printed on failure, since all the cases share this one
    // assertion.
    EXPECT_EQ(names, c.names) << (c.search ? c.search : "-") << " / "
                              << (c.sort_key ? c.sort_key : "-");
  }
}

TEST_F(FileCommandsTest, OpenAndRevealHandOnlySafePathsToTheDesktop) {
  const fs::path file = root() / "files/notes.txt";
  write_file(file, "notes");
  // Revealing canonicalizes the path first, so the expected folder must be canonical too;
  // otherwise the test would fail wherever the temporary directory is reached through a link.
  const std::string canonical_folder = fs::canonical(root() / "files").string();

  EXPECT_EQ(ok("open_files_page_entry", {{"path", file.string()}}), nullptr);
  EXPECT_EQ(ok("reveal_files_page_entry", {{"path", file.string()}}), nullptr);
  // Opening passes the path exactly as given, while revealing passes the folder that holds it.
  EXPECT_EQ(xdg_open_.take_runs(), (Runs{{file.string()}, {canonical_folder}}));

  // What the desktop would run instead of showing.
  const fs::path script = root() / "files/run.sh";
  write_file(script, "#!/bin/sh\n");
  // Only the owner may execute the script, which is enough for a refusal.
  ASSERT_EQ(::chmod(script.c_str(), 0744), 0);
  // Nothing makes this file executable: it is refused by its extension, which is lowercased before
  // the comparison.
  const fs::path launcher = root() / "files/app.DESKTOP";
  write_file(launcher, "[Desktop Entry]\n");
  for (const fs::path& refused : {script, launcher}) {
    EXPECT_EQ(error("open_files_page_entry", {{"path", refused.string()}}),
              "Refusing to open an executable file: " + refused.string());
  }
  EXPECT_EQ(error("open_files_page_entry", {{"path", ""}}), "Path is empty");
  // The presence check answers before canonicalization is tried, so the error is this text and not
  // a system message.
  EXPECT_EQ(error("reveal_files_page_entry", {{"path", "/no/such/file"}}),
            "File not found: /no/such/file");
  // The refusals above must come before any launch, so the fake program has recorded nothing.
  EXPECT_EQ(xdg_open_.take_runs(), Runs{});
  // Revealing an executable only shows it.
  EXPECT_EQ(ok("reveal_files_page_entry", {{"path", script.string()}}), nullptr);
  EXPECT_EQ(xdg_open_.take_runs(), Runs{{canonical_folder}});
}

TEST_F(FileCommandsTest, CleanupOfMissingEntries) {
  // Each id fails at a later stage than the one before: no separator, nothing after the separator,
  // an unknown kind, and finally a well-formed id with no matching row.
  static const struct {
    const char* entry_id;
    const char* error;
  } refused[] = {
      {"attachment", "Invalid entry_id (missing '::'): attachment"},
      {"attachment::", "Invalid entry_id (empty record id): attachment::"},
      {"drawing::d1", "Unknown source_kind: drawing"},
      {"backup_manifest::none", "Not found: BackupManifest none"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(error("cleanup_missing_files_page_entry", {{"entryId", c.entry_id}}),
              std::string(c.error));
  }

  // This row has no file and its id contains the separator itself, so splitting at the last "::"
  // would look for the wrong record.
  stored_file("a::b", "gone.png", "image/png", "images/gone.png", 1, "2026-01-01 00:00:00");
  stored_file("here", "here.png", "image/png", "images/here.png", 1, "2026-01-01 00:00:00");
  write_file(root() / "images/here.png", kFilePng);
  const fs::path backup_file = root() / "backups/tarsk-backup-20260101_000000-b1b1b1b1.zip";
  write_file(backup_file, "zip");
  backup("b1", "2026-01-01 00:00:00", backup_file.string(), 3);

  // The record id is everything after the first "::".
  EXPECT_EQ(ok("cleanup_missing_files_page_entry", {{"entryId", "attachment::a::b"}}), nullptr);
  // The file is on disk, so the removal is refused. The row must survive this, which the query
  // below confirms.
  EXPECT_EQ(error("cleanup_missing_files_page_entry", {{"entryId", "attachment::here"}}),
            "Failed to force-remove stored file record here: Validation error: Stored file "
            "here is still present on disk; rollback error: none");
  // A backup is treated differently from an attachment: its file is present, yet the call succeeds
  // and takes both the manifest and the file away.
  EXPECT_EQ(ok("cleanup_missing_files_page_entry", {{"entryId", "backup_manifest::b1"}}), nullptr);
  EXPECT_FALSE(fs::exists(backup_file));
  EXPECT_EQ(db_.column("SELECT id FROM stored_files"), std::vector<std::string>{"here"});
  EXPECT_EQ(ok("list_files_page_entries", {{"category", "backups"}}), Json::array());
}

// ---- attachment files

TEST_F(FileCommandsTest, AttachmentPathsResolveUnderTheRoot) {
  const std::string relative = (root() / "images/a.png").string();
  EXPECT_EQ(ok("resolve_attachment_path", {{"filePath", "images/a.png"}}), relative);
  EXPECT_EQ(ok("resolve_attachment_path", {{"filePath", "/abs/x.png"}}), "/abs/x.png");
  // An empty path is simply false here, whereas the three commands in the loop below report it as
  // an error.
  EXPECT_EQ(ok("check_attachment_exists", {{"filePath", ""}}), false);
  EXPECT_EQ(ok("check_attachment_exists", {{"filePath", "images/a.png"}}), false);
  for (const char* command :
       {"open_attachment_file", "reveal_attachment_file", "resolve_attachment_path"}) {
    EXPECT_EQ(error(command, {{"filePath", ""}}), "file_path is empty") << command;
  }
  // The message holds the resolved path, not the relative one that was sent.
  EXPECT_EQ(error("open_attachment_file", {{"filePath", "images/a.png"}}),
            "File not found: " + relative);
  // The images folder has not been created yet, so there is no parent to fall back on.
  EXPECT_EQ(error("reveal_attachment_file", {{"filePath", "images/a.png"}}),
            "File and parent directory do not exist");
  EXPECT_EQ(xdg_open_.take_runs(), Runs{});

  write_file(root() / "images/a.png", kFilePng);
  EXPECT_EQ(ok("check_attachment_exists", {{"filePath", "images/a.png"}}), true);
  EXPECT_EQ(ok("open_attachment_file", {{"filePath", "images/a.png"}}), nullptr);
  EXPECT_EQ(ok("reveal_attachment_file", {{"filePath", "images/a.png"}}), nullptr);
  // A deleted file: its folder is shown instead.
  fs::remove(root() / "images/a.png");
  EXPECT_EQ(ok("reveal_attachment_file", {{"filePath", "images/a.png"}}), nullptr);
  const std::string images = fs::canonical(root() / "images").string();
  // Revealing an item opens the folder that contains it. For the existing file that is images;
  // once the file is deleted the item is images itself, so the folder opened is the root. The
  // first run is the plain open, with its path not canonicalized.
  EXPECT_EQ(xdg_open_.take_runs(), (Runs{{relative}, {images}, {fs::canonical(root()).string()}}));

  write_file(root() / "images/tool", "#!/bin/sh\n");
  // The name has no extension, so the mode bits alone cause the refusal. Owner and others may
  // execute and the group may not: one set bit suffices.
  ASSERT_EQ(::chmod((root() / "images/tool").c_str(), 0701), 0);
  EXPECT_EQ(error("open_attachment_file", {{"filePath", "images/tool"}}),
            "Refusing to open an executable file: " + (root() / "images/tool").string());
  EXPECT_EQ(xdg_open_.take_runs(), Runs{});
}

TEST_F(FileCommandsTest, LegacyPreviews) {
  testing::LogCapture log;
  // With the eight signature bytes in front, limit.png is exactly 1048576 bytes, the largest size
  // allowed, and over.png is one byte more.
  const std::string big(1048576 - 8, 'x');
  write_file(root() / "images/limit.png", std::string("\x89PNG\r\n\x1a\n", 8) + big);
  write_file(root() / "images/over.png", std::string("\x89PNG\r\n\x1a\n", 8) + big + "x");
  // The same PNG bytes under two names: .jpg declares a type that the bytes contradict and is
  // refused, while .bin declares no image type and the bytes decide.
  write_file(root() / "images/png-as.jpg", kFilePng);
  write_file(root() / "images/png-as.bin", kFilePng);
  write_file(root() / "images/upper.PNG", kFilePng);
  write_file(root() / "images/shape.svg", "<svg/>");
  write_file(root() / "images/sub/deep.gif", "GIF89a...");
  // This file exists and is a valid preview type, so its refusal below can come only from its
  // location.
  write_file(root() / "files/doc.png", kFilePng);
  write_file(db_.dir() / "outside.png", kFilePng);
  // The link's own path lies under images/, so a test of the text would accept it. It is refused
  // because the target it resolves to lies outside.
  fs::create_symlink(db_.dir() / "outside.png", root() / "images/escape.png");

  const std::string png_url = "data:image/png;base64," + base::base64_encode(kFilePng);
  // Base64 turns each started group of three bytes into four characters: (1048576 + 2) / 3 is
  // 349526 groups, or 1398104 characters, after a prefix of 22.
  EXPECT_EQ(
      ok("read_attachment_preview", {{"filePath", "images/limit.png"}}).get<std::string>().size(),
      std::string("data:image/png;base64,").size() + (1048576 + 2) / 3 * 4);
  EXPECT_EQ(ok("read_attachment_preview", {{"filePath", "images/png-as.bin"}}), png_url);
  EXPECT_EQ(ok("read_attachment_preview", {{"filePath", "images/upper.PNG"}}), png_url);
  // Subfolders of images are allowed, and the type is again confirmed by the leading bytes.
  EXPECT_EQ(ok("read_attachment_preview", {{"filePath", "images/sub/deep.gif"}}),
            "data:image/gif;base64," + base::base64_encode(std::string("GIF89a...")));

  // The table also fixes the order of the checks. The path with '..' begins with images/ but gets
  // the traversal error, and "./images/limit.png" is refused although the file exists, because the
  // prefix is compared without normalizing the path. A folder gets the same answer as a path that
  // leaves images.
  static const struct {
    const char* path;
    const char* error;
  } refused[] = {
      {"", "file_path is empty"},
      {"/etc/passwd", "path must not be absolute"},
      {"images/../files/doc.png", "path must not contain '..' traversal"},
      {"files/doc.png", "Legacy previews require a relative path under images/"},
      {"./images/limit.png", "Legacy previews require a relative path under images/"},
      {"images/none.png",
       "Failed to resolve preview image: No such file or directory (os error 2)"},
      {"images/escape.png", "Preview image resolves outside the documents images directory"},
      {"images/sub", "Preview image resolves outside the documents images directory"},
      {"images/over.png",
       "Legacy preview is limited to 1048576 bytes; use tarsk-media://stored/<id>"},
      {"images/png-as.jpg",
       "Invalid preview image: Validation error: Inline image bytes do not match declared MIME "
       "type image/jpeg"},
      {"images/shape.svg", "Legacy preview supports PNG, JPEG, WebP, and GIF only"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(error("read_attachment_preview", {{"filePath", c.path}}), std::string(c.error))
        << c.path;
  }
  int warnings = 0;
  for (const auto& line : log.lines()) {
    if (line.target == "tarsk_lib::commands::files_page" &&
        line.message ==
            "read_attachment_preview is deprecated; migrate callers to tarsk-media://stored/<id>")
      ++warnings;
  }
  // The fifteen calls above, four served and eleven refused, leave a single deprecation warning
  // and not one each.
  EXPECT_EQ(warnings, 1);
}

TEST_F(FileCommandsTest, AvatarsAreStoredImagesWithoutARecord) {
  // The space after \xE0 matters: a hex escape takes in every hex digit that follows it, so a
  // letter such as 'e' there would change the byte.
  const std::string jpeg = "\xFF\xD8\xFF\xE0 jpeg";
  // image/jpg is accepted beside the registered name image/jpeg, and the file ends in .jpg.
  const Json stored =
      ok("save_avatar_file", {{"data", base::base64_encode(jpeg)}, {"mimeType", "image/jpg"}});
  const std::string path = stored.get<std::string>();
  EXPECT_TRUE(path.starts_with("images/")) << path;
  EXPECT_TRUE(path.find("_avatar-") != std::string::npos && path.ends_with(".jpg")) << path;
  EXPECT_EQ(read_file(root() / path), jpeg);
  // The image is on disk but has no row, so it will not show up in the files page listing, which
  // starts from the rows.
  EXPECT_EQ(db_.value("SELECT count(*) FROM stored_files"), "0");

  const std::string png64 = base::base64_encode(kFilePng);
  EXPECT_EQ(error("save_avatar_file", {{"data", png64}, {"mimeType", "image/svg+xml"}}),
            "Unsupported avatar MIME type: image/svg+xml (PNG, JPEG, WebP, GIF only)");
  // The declared type is compared exactly, so upper case is unsupported even though the bytes are
  // PNG.
  EXPECT_EQ(error("save_avatar_file", {{"data", png64}, {"mimeType", "IMAGE/PNG"}}),
            "Unsupported avatar MIME type: IMAGE/PNG (PNG, JPEG, WebP, GIF only)");
  // The data argument is bare base64. A data URL prefix is not stripped, and the decoder rejects
  // it.
  EXPECT_TRUE(error("save_avatar_file",
                    {{"data", "data:image/png;base64," + png64}, {"mimeType", "image/png"}})
                  .starts_with("Invalid base64: "));
  EXPECT_EQ(error("save_avatar_file", {{"data", png64}, {"mimeType", "image/gif"}}),
            "Invalid avatar image: Validation error: Inline image bytes do not match declared "
            "MIME type image/gif");
  // Just the first avatar is there: none of the refused calls left a file behind.
  EXPECT_EQ(tarsk::testing::names_in(root() / "images").size(), 1u);
}

// ---- documents root

TEST_F(FileCommandsTest, StorageCommandsAnswerInTheirShapes) {
  // Nothing has been written under the root yet. The inventory still lists all three buckets, with
  // zeros, and does not fail.
  EXPECT_EQ(ok("get_storage_inventory"),
            base::json::parse(R"({"buckets":[{"bucket":"images","file_count":0,"total_bytes":0},
              {"bucket":"files","file_count":0,"total_bytes":0},
              {"bucket":"backups","file_count":0,"total_bytes":0}],
              "documents_root":")" +
                              root().string() + R"("})")
                .value());
  // A folder that does not exist yet is an acceptable candidate: it counts as empty, and as
  // writable.
  EXPECT_EQ(ok("validate_documents_root", {{"path", (db_.dir() / "candidate").string()}}),
            base::json::parse(R"({"exists":false,"is_empty":true,"writable":true})").value());

  write_file(root() / "files/a.txt", "abc");
  ASSERT_TRUE(fs::create_directories(root() / "images"));
  EXPECT_EQ(ok("open_storage_directory"), nullptr);
  // The root is revealed as an item, so the folder opened is the one that contains it, here the
  // database's directory.
  EXPECT_EQ(xdg_open_.take_runs(), Runs{{fs::canonical(db_.dir().path()).string()}});

  const fs::path moved = db_.dir() / "moved";
  // Only files are counted: a.txt is the one file moved, and the empty images folder adds nothing.
  EXPECT_EQ(ok("change_documents_root", {{"newPath", moved.string()}, {"migrate", true}}),
            base::json::parse(R"({"files_moved":1,"files_failed":0})").value());
  // Index 1 is the files bucket. Finding the three bytes of a.txt here shows that the inventory
  // already reads the new root.
  EXPECT_EQ(ok("get_storage_inventory")["buckets"][1],
            base::json::parse(R"({"bucket":"files","file_count":1,"total_bytes":3})").value());
  // Naming the current root again is an error even when no migration is asked for.
  EXPECT_EQ(error("change_documents_root", {{"newPath", moved.string()}, {"migrate", false}}),
            "新目录与当前目录相同");
  EXPECT_EQ(ok("reset_documents_root"), nullptr);
  // After the reset neither the root set in SetUp nor the moved one remains in force.
  EXPECT_EQ(core::documents_root_override(), std::nullopt);
}

}  // namespace
}  // namespace tarsk::app
