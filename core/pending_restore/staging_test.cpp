/*
 * Staging is run here on real temporary folders: a test builds a source, stages it into an empty
 * home, then reads back the manifest, the payload and the names left in the home. A refusal is
 * checked twice, by its message and by the home holding nothing afterwards. Two tests depend on an
 * environment variable: other tests start this same binary again under strace with that variable
 * set, so that a chosen system call fails inside staging. The last two tests call the path,
 * listing, fingerprint and database helpers directly. Sources must be closed by their SQLite
 * connection before staging or a bundle reads their bytes, which is why so many connections live
 * in small blocks.
 */
#include "core/pending_restore/staging.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "core/file_store.hpp"
#include "core/pending_restore/restore_database.hpp"
#include "core/testing/backup_archives.hpp"
#include "core/testing/migrated_database.hpp"
#include "tests/support/files.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::core::pending_restore {
namespace {

namespace fs = std::filesystem;
using tarsk::testing::read_file;
using tarsk::testing::write_file;

// A home folder, a fallback documents root and a database of this build
// whose override row is chosen by the test.
struct StagingScene {
  // Members are initialised in declaration order, and the three paths below are built from this
  // one, so it has to stay first.
  tarsk::testing::TempDir dir;
  // The constructor makes the fallback root but not this folder: staging starts from a home that
  // does not exist yet.
  fs::path home = dir / "home";
  fs::path fallback = dir / "docs";
  fs::path db = dir / "source.db";

  // Without a value no `documents_root_override` row is written, which is a different case from a
  // row holding null or blank text.
  explicit StagingScene(std::optional<std::string> override_value = std::nullopt) {
    fs::create_directories(fallback);
    fs::copy_file(db_testing::migrated_template_file(), db);
    auto conn = tarsk::testing::open_test_database(db);
    // Puts the database in rollback-journal mode: its header bytes 18 and 19 become 1, which
    // `expect_staged_copy_of` requires of a source, and closing the connection leaves the content
    // in the one file that is copied.
    EXPECT_TRUE(conn.execute("PRAGMA journal_mode=DELETE"));
    if (override_value) {
      EXPECT_TRUE(
          conn.run("INSERT INTO settings VALUES ('documents_root_override', ?1)", *override_value));
    }
    // A row the migrated template does not have. Finding it again in a staged payload shows that
    // this source's content arrived, not just some database of the right schema.
    EXPECT_TRUE(conn.execute("INSERT INTO settings VALUES ('staged_marker', '1')"));
  }

  // A bundle of the database, a key of `key_size` bytes and one image.
  fs::path bundle(std::size_t key_size = 32) {
    const fs::path zip = dir / "b.zip";
    std::vector<testing::PyZipEntry> entries = {
        {"tarsk.db", read_file(db)}, {"metadata.json", "{}"}, {"documents/images/a.png", "img"}};
    // A size of 0 leaves the key out of the bundle altogether; 31 gives the key that is one byte
    // too short.
    if (key_size > 0) entries.push_back({"master.key", std::string(key_size, 'k')});
    testing::write_py_zip(zip, entries);
    return zip;
  }
  // Valid only after a successful staging. When the text does not parse, the failure is recorded
  // and an empty manifest returned, so the caller's comparisons fail instead of reading a value
  // that is not there.
  PendingRestoreManifest manifest() const {
    auto parsed =
        parse_pending_restore_manifest(read_file(home / ".pending-restore/manifest.json"));
    EXPECT_TRUE(parsed.has_value());
    return parsed.value_or(PendingRestoreManifest{});
  }
  // A home that was never made and one that is empty give the same answer, so "nothing left
  // behind" holds whether or not staging had created the folder. A leftover `.migrating` folder
  // would show up here by name.
  std::vector<std::string> home_names() const {
    return fs::exists(home) ? tarsk::testing::names_in(home) : std::vector<std::string>{};
  }
};

// A database of this program that opens, with a leaf page of a table
// overwritten: what a disk error or a hand-edit leaves.
// A migrated database (changed by `sql` first) whose last page is then
// overwritten.
fs::path damaged_database(const fs::path& path, const std::string& sql = "SELECT 1") {
  // Both are read while the connection is open and used after it has closed, when the file is
  // edited as plain bytes.
  std::size_t page_size = 0;
  std::size_t pages = 0;
  {
    fs::copy_file(db_testing::migrated_template_file(), path);
    auto conn = tarsk::testing::open_test_database(path);
    // The caller's change runs while the database is still sound, so a case can combine damage
    // with, for example, a schema that is not this build's.
    EXPECT_TRUE(conn.execute(sql));
    // The 2000 rows lengthen the file, so the page overwritten below is far from page 1, which
    // holds the header SQLite needs to open it. The damage is then met by quick_check and not by
    // the opening. The journal mode is set first so that the rows end up in the main file.
    EXPECT_TRUE(conn.execute(
        "PRAGMA journal_mode = DELETE; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
        "FROM n WHERE i < 2000) INSERT INTO settings SELECT 'row ' || i, 'value' FROM n"));
    page_size = std::stoul(tarsk::testing::query_value(conn, "PRAGMA page_size"));
    pages = std::stoul(tarsk::testing::query_value(conn, "PRAGMA page_count"));
  }
  std::string bytes = read_file(path);
  // Holds only if the file is whole pages with nothing waiting in a side file; otherwise the
  // offset below would not be the start of the last page.
  EXPECT_EQ(bytes.size(), page_size * pages);
  // With 4096-byte pages and 120 of them, bytes 487424 to 491519 are replaced. The size stays the
  // same, and 0xff is not a type a b-tree page can have.
  bytes.replace((pages - 1) * page_size, page_size, std::string(page_size, '\xff'));
  write_file(path, bytes);
  return path;
}

// A staged database is the source's pages, its header marked for the
// write-ahead log the program opens it with (the source's was not), so that
// the first start after the restore need not write it.
void expect_staged_copy_of(const std::string& staged, const std::string& source) {
  // An ASSERT here returns from this helper only; the calling test goes on, with the failure
  // recorded.
  ASSERT_EQ(staged.size(), source.size());
  // The SQLite header is 100 bytes. A longer file keeps the offsets 18 and 100 used below inside
  // both strings, which have the same size by now.
  ASSERT_GT(source.size(), 100u);
  // Bytes 18 and 19 are the write and read versions of the file format: 1 means a rollback
  // journal, 2 the write-ahead log.
  EXPECT_EQ(source.substr(18, 2), std::string("\x01\x01"));
  EXPECT_EQ(staged.substr(18, 2), std::string("\x02\x02"));
  // Compares from byte 100 to the end. The other header bytes are left out because SQLite keeps
  // counters there that a write can move. Testing the result against 0 also keeps a failure from
  // printing a whole binary file.
  EXPECT_TRUE(staged.compare(100, std::string::npos, source, 100) == 0);
}

TEST(RestoreStagingTest, StagesABundleWithItsManifest) {
  StagingScene scene;
  const auto bundle = scene.bundle();
  ASSERT_TRUE(stage_pending_restore(bundle, scene.home, scene.fallback));
  EXPECT_EQ(scene.home_names(), std::vector<std::string>{".pending-restore"});
  const std::string text = read_file(scene.home / ".pending-restore/manifest.json");
  // The raw text is checked before it is parsed, since parsing alone would not notice a change in
  // key order, indentation or a trailing newline.
  EXPECT_TRUE(text.starts_with("{\n  \"version\": 1,\n  \"restore_id\": \"")) << text;
  EXPECT_TRUE(text.ends_with("\n}"));
  const auto manifest = scene.manifest();
  // 36 characters is the length of a UUID in its usual text form with hyphens.
  EXPECT_EQ(manifest.restore_id.size(), 36u);
  // The manifest stores the canonical path, so the expectation is made canonical too; the
  // temporary folder may itself be reached through a link.
  EXPECT_EQ(manifest.documents_root, fs::canonical(scene.fallback).string());
  EXPECT_EQ(manifest.documents_root_override, std::nullopt);
  // The bundle has four entries but the payload three files: `metadata.json` describes the bundle
  // and is not restored.
  ASSERT_EQ(manifest.files.size(), 3u);
  EXPECT_EQ(manifest.files[0], (PayloadFile{"documents/images/a.png", sha256_hex("img"), 3}));
  EXPECT_EQ(manifest.files[1].path, "master.key");
  EXPECT_EQ(manifest.files[2].path, "tarsk.db");
  const std::string staged = read_file(scene.home / ".pending-restore/payload/tarsk.db");
  // The digest is that of the staged file, not of the source's: the two differ at least in the
  // header bytes changed for the write-ahead log.
  EXPECT_EQ(manifest.files[2].sha256, sha256_hex(staged));
  expect_staged_copy_of(staged, read_file(scene.db));
  EXPECT_EQ(tarsk::testing::names_in(scene.home / ".pending-restore/payload"),
            (std::vector<std::string>{"documents", "master.key", "tarsk.db"}));
  // Written back, the manifest reads as the same text.
  EXPECT_EQ(pending_restore_manifest_json(manifest), text);

  // A second restore is refused and leaves the first alone.
  const auto again = stage_pending_restore(bundle, scene.home, scene.fallback);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "Validation error: A pending restore is already queued");
  EXPECT_EQ(scene.home_names(), std::vector<std::string>{".pending-restore"});
}

// The bundle's override is taken only when it names this computer's root
// in use or the default one; anything else keeps the root in use.
TEST(RestoreStagingTest, DocumentsRootFromTheRestoredDatabase) {
  // Both folders exist, so the foreign one is turned down for not being a root this computer uses
  // and not for being missing.
  tarsk::testing::TempDir in_use_dir, other;
  const std::string in_use = fs::canonical(in_use_dir.path()).string();
  const std::string foreign = fs::canonical(other.path()).string();
  enum class Root { Fallback, InUse };
  // The defaults describe a stored value that names no root. The fallback then applies without an
  // override or a warning, even though the context says another root is in use.
  struct Case {
    std::string label;
    std::optional<std::string> stored;
    bool context = true;  // the root in use is `in_use`; else the fallback
    Root root = Root::Fallback;
    bool has_override = false;
    bool warns = false;
  };
  // A value that is turned down does not always leave the manifest without an override. With
  // `in_use` given by the context, the foreign folder is replaced by an override naming `in_use`;
  // with no root in the context, the fallback is the one in use and no override is recorded. Both
  // warn.
  const std::vector<Case> cases = {
      {"no row", std::nullopt},
      {"JSON string of the root in use", "\"" + in_use + "\"", true, Root::InUse, true},
      {"plain text of the root in use", "  " + in_use + "\n", true, Root::InUse, true},
      {"the default root", "FALLBACK", true, Root::Fallback, true},
      {"another computer's folder", "\"" + foreign + "\"", true, Root::InUse, true, true},
      {"another computer's folder, default in use", "\"" + foreign + "\"", false, Root::Fallback,
       false, true},
      {"missing folder", "\"" + in_use + "/gone\"", true, Root::InUse, true, true},
      {"relative path", "docs/here", true, Root::InUse, true, true},
      {"JSON string of spaces", "\"   \""},
      {"JSON null", "null"},
      {"a number", "12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::optional<std::string> stored = c.stored;
    tarsk::testing::TempDir base;
    StagingScene scene;
    // "FALLBACK" stands in the table for a path that exists only once this case's scene has been
    // built; here it becomes the JSON string of that path.
    if (stored == "FALLBACK") stored = "\"" + scene.fallback.string() + "\"";
    if (stored) {
      // The connection ends with this block, before staging opens the file.
      auto conn = tarsk::testing::open_test_database(scene.db);
      ASSERT_TRUE(conn.run("INSERT INTO settings VALUES ('documents_root_override', ?1)", *stored));
    }
    StagingContext context;
    // The path is handed over as the temporary folder spells it, while the expectation below is
    // its canonical form, so staging has to bring the two to one spelling.
    if (c.context) context.current_documents_root = in_use_dir.path();
    // Made anew for each case, so that the count below is that of this case's warnings; a value
    // turned down must warn exactly once.
    tarsk::testing::LogCapture log;
    ASSERT_TRUE(stage_pending_restore(scene.db, scene.home, scene.fallback, context));
    const auto manifest = scene.manifest();
    const std::string expected =
        c.root == Root::InUse ? in_use : fs::canonical(scene.fallback).string();
    EXPECT_EQ(manifest.documents_root, expected);
    EXPECT_EQ(manifest.documents_root_override,
              c.has_override ? std::optional<std::string>(expected) : std::nullopt);
    EXPECT_EQ(log.starting_with("Restored documents root override is not this computer's "
                                "documents root; keeping the current one")
                  .size(),
              c.warns ? 1u : 0u)
        << log.text();
    // A bare database is staged alone, and SQLite leaves no side file.
    ASSERT_EQ(manifest.files.size(), 1u);
    EXPECT_EQ(manifest.files[0].path, "tarsk.db");
  }
  // A database without a settings table names no override (staging refuses
  // such a database for its schema; the reading itself takes it).
  tarsk::testing::TempDir bare;
  {
    auto conn = tarsk::testing::open_test_database(bare / "bare.db");
    ASSERT_TRUE(conn.execute("CREATE TABLE t (x)"));
  }
  // `in_use_dir` is given as the root in use, yet the fallback is expected, because without a
  // settings table there is no override to weigh against it.
  const auto root = read_restored_documents_root(bare / "bare.db", bare.path(), in_use_dir.path());
  ASSERT_TRUE(root) << root.error().display();
  EXPECT_EQ(root->documents_root, fs::canonical(bare.path()));
  EXPECT_EQ(root->documents_root_override, std::nullopt);
}

// The default size of 4 is the length of the contents the test below writes ("old!", "kept",
// "new!"), so a row describes its file truthfully unless a case passes another size or checksum.
// No home id is set here.
BackupManifestRow backup_row(std::string id, const fs::path& file, std::string checksum,
                             std::int64_t size = 4) {
  BackupManifestRow row;
  row.id = std::move(id);
  row.version = "sqlite";
  row.created_at = "2026-01-02 03:04:05";
  row.checksum = std::move(checksum);
  row.object_counts_json = "{}";
  row.source_app_version = "0.0.1";
  row.file_path = file.string();
  row.file_size = size;
  return row;
}

// The restored database lists the backups that exist now: the running
// program's rows, and its own rows only where the file is the backup the
// row records, so that no row a bundle brings can make a later deletion or
// prune remove a file that is not that backup.
TEST(RestoreStagingTest, TheRestoredBackupListKeepsTheBackupsThatExist) {
  tarsk::testing::TempDir dir;
  const fs::path home = dir / "home";
  const fs::path docs = dir / "docs";
  fs::create_directories(docs);
  write_file(dir / "old.zip", "old!");
  write_file(dir / "kept.zip", "kept");
  write_file(dir / "new.zip", "new!");
  const std::string old_sum = sha256_hex("old!");
  const std::string kept_sum = sha256_hex("kept");
  // The rows are sorted in the inner SELECT so that the text comes out in id order. Four digits of
  // the checksum are enough to tell which of two rows with the same id survived: "both" would read
  // "both:earl" had the source's row stayed.
  const auto list_of = [](const fs::path& db) {
    auto conn = tarsk::testing::open_test_database(db);
    return tarsk::testing::query_value(
        conn,
        "SELECT group_concat(id || ':' || substr(checksum, 1, 4), ' ') FROM (SELECT * FROM "
        "backup_manifests ORDER BY id)");
  };
  // Stages a fresh source whose backup list is `own`, with `kept` as the running program's rows,
  // and answers whether the staged database is byte for byte the source.
  const auto staged_with = [&](const std::vector<BackupManifestRow>& own,
                               const std::vector<BackupManifestRow>& kept) {
    // A restore left queued by the previous call would make this one refused.
    fs::remove_all(home);
    const fs::path source = dir / "source.db";
    fs::remove(source);
    // Unlike in `StagingScene`, the source is not switched to journal_mode=DELETE. Staging would
    // have to change such a header, and the answer could then not be "identical" even with an
    // unchanged backup list.
    fs::copy_file(db_testing::migrated_template_file(), source);
    {
      auto conn = tarsk::testing::open_test_database(source);
      for (const auto& row : own) {
        // `file_path` is read without a check, so a row given as `own` must have one, as those
        // from `backup_row` do.
        EXPECT_TRUE(conn.run(
            "INSERT INTO backup_manifests (id, version, checksum, source_app_version, file_path, "
            "file_size, home_id) VALUES (?1, 'sqlite', ?2, '0.0.1', ?3, ?4, ?5)",
            row.id, row.checksum, *row.file_path, row.file_size, row.home_id));
      }
    }
    StagingContext context;
    context.kept_backups = kept;
    auto staged = stage_pending_restore(source, home, docs, context);
    // An ASSERT cannot be used in a lambda that returns a value, since it leaves with a plain
    // `return`.
    EXPECT_TRUE(staged) << staged.error().display();
    return sha256_hex(read_file(source)) ==
           sha256_hex(read_file(home / ".pending-restore/payload/tarsk.db"));
  };

  // Of the source's rows, "old" and "alias" stay: their file is 4 bytes long and has their digest.
  // "forged" and "alias-forged" have another file's digest, "resized" says 5 bytes, "unsized" says
  // 0, and "gone" has no file. The context's "both" takes the place of the source's, and "new" is
  // added. A size of 0 does not excuse a row here, although in `ExpectedSource` it means that no
  // size was recorded.
  EXPECT_FALSE(staged_with(
      {
          backup_row("old", dir / "old.zip", old_sum),
          backup_row("forged", dir / "old.zip", sha256_hex("other")),
          backup_row("resized", dir / "old.zip", old_sum, 5),
          backup_row("unsized", dir / "old.zip", old_sum, 0),
          backup_row("gone", dir / "gone.zip", "g"),
          backup_row("both", dir / "kept.zip", "earlier"),
          backup_row("alias", dir / "kept.zip", kept_sum),
          backup_row("alias-forged", dir / "kept.zip", old_sum),
      },
      {backup_row("both", dir / "kept.zip", kept_sum),
       backup_row("new", dir / "new.zip", sha256_hex("new!"))}));
  EXPECT_EQ(list_of(home / ".pending-restore/payload/tarsk.db"),
            "alias:" + kept_sum.substr(0, 4) + " both:" + kept_sum.substr(0, 4) +
                " new:" + sha256_hex("new!").substr(0, 4) + " old:" + old_sum.substr(0, 4));
  // A row the bundle brings without a home is recorded as a home not known,
  // never as the restoring home's.
  {
    auto conn = tarsk::testing::open_test_database(home / ".pending-restore/payload/tarsk.db");
    // `quote` tells an empty string, shown as two quote marks, from a null, shown as NULL; the
    // plain value would not make that difference plain.
    EXPECT_EQ(tarsk::testing::query_value(
                  conn, "SELECT quote(home_id) FROM backup_manifests WHERE id = 'old'"),
              "''");
  }

  // Nothing to change: the database is staged as it came.
  BackupManifestRow of_a_home = backup_row("old", dir / "old.zip", old_sum);
  // The row needs a home id to be left as it is: one without would be rewritten to say that its
  // home is not known, and the staged file would no longer equal the source.
  of_a_home.home_id = "3f0c2a1e-5b7d-4c9e-8a6f-1d2e3f4a5b6c";
  EXPECT_TRUE(staged_with({of_a_home}, {}));
  EXPECT_EQ(list_of(home / ".pending-restore/payload/tarsk.db"), "old:" + old_sum.substr(0, 4));
}

// With a record to check the source against (a local backup's row), staging
// checks its own copy of the source, size first, then digest, and restores
// that copy; a record without a size is checked by its digest alone.
TEST(RestoreStagingTest, ASourceIsCheckedAgainstItsRecordOnTheCopyItStages) {
  StagingScene scene;
  const fs::path bundle = scene.bundle();
  const std::string bytes = read_file(bundle);
  const std::string sum = sha256_hex(bytes);
  // Gives a context that holds nothing but the record, so the cases differ only in the source's
  // bytes and in what is claimed of them.
  const auto record = [](std::int64_t size, std::string sha) {
    StagingContext context;
    context.expected_source = ExpectedSource{size, std::move(sha)};
    return context;
  };
  std::string flipped = bytes;
  // One bit is flipped and the length kept, so the size check passes and only the digest can
  // notice.
  flipped[flipped.size() / 2] ^= 1;
  const auto size = static_cast<std::int64_t>(bytes.size());
  // The "grown" source fails both size and digest, and the size is what is reported. The
  // "truncated" one is empty but breaks its record first. A size of 0 means none was recorded, so
  // the last case passes the digest check and is then refused for being empty. The messages name
  // the user's file, not the copy that was checked.
  const struct {
    std::string label;
    std::string content;
    StagingContext context;
    std::string error;
  } refused[] = {
      {"changed", flipped, record(size, sum),
       "Validation error: Backup file " + bundle.string() +
           " does not match its recorded checksum"},
      {"grown", bytes + "x", record(size, sum),
       "Validation error: Backup file " + bundle.string() + " is " + std::to_string(size + 1) +
           " bytes, but its record says " + std::to_string(size)},
      {"truncated", "", record(size, sum),
       "Validation error: Backup file " + bundle.string() + " is 0 bytes, but its record says " +
           std::to_string(size)},
      {"empty, recorded so", "", record(0, sha256_hex("")),
       "Validation error: Restore source is empty: " + bundle.string()},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.label);
    // The same path is rewritten for each case, since the expected messages were built with it.
    write_file(bundle, c.content);
    const auto staged = stage_pending_restore(bundle, scene.home, scene.fallback, c.context);
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error().display(), c.error);
    EXPECT_EQ(scene.home_names(), std::vector<std::string>{});
  }
  fs::remove(bundle);
  EXPECT_EQ(stage_pending_restore(bundle, scene.home, scene.fallback, record(size, sum))
                .error()
                .display(),
            "Not found: Restore source not found: " + bundle.string());

  // The sound bytes go back before the case that has to succeed; the steps above left the file
  // changed and then removed.
  write_file(bundle, bytes);
  ASSERT_TRUE(stage_pending_restore(bundle, scene.home, scene.fallback, record(0, sum)));
  // The exact list also shows that the checked copy of the source is not published with the
  // payload.
  EXPECT_EQ(tarsk::testing::names_in(scene.home / ".pending-restore"),
            (std::vector<std::string>{"manifest.json", "payload", "payload-fingerprint"}));
  EXPECT_EQ(scene.manifest().files.size(), 3u);

  // A bundle whose directory lies far past where its copy begins: it is
  // read ahead of the rest, and the payload is the bundle's.
  fs::remove_all(scene.home);
  // 16 MiB, that is 16777216 bytes.
  std::string large(16 << 20, '\0');
  std::uint64_t state = 7;
  // Pseudo-random bytes: the unsigned product wraps at 64 bits and the top 8 bits become the next
  // character. The fixed seed gives the same file in each run. Such bytes barely compress, so the
  // bundle stays about this large and its directory, which a ZIP keeps at the end, lies some 16
  // MiB in.
  for (char& c : large) c = static_cast<char>((state = state * 6364136223846793005ULL + 1) >> 56);
  testing::write_py_zip(bundle, {{"tarsk.db", read_file(scene.db)},
                                 {"metadata.json", "{}"},
                                 {"documents/images/large.png", large}});
  // The record is taken from the finished bundle, so the copy's size and digest checks pass while
  // the bundle is extracted.
  const std::string large_bundle = read_file(bundle);
  ASSERT_TRUE(stage_pending_restore(
      bundle, scene.home, scene.fallback,
      record(static_cast<std::int64_t>(large_bundle.size()), sha256_hex(large_bundle))));
  EXPECT_EQ(read_file(scene.home / ".pending-restore/payload/documents/images/large.png"), large);
  EXPECT_FALSE(fs::exists(scene.home / ".pending-restore/source"));

  // A bare database: the checked copy is the staged one.
  fs::remove_all(scene.home);
  const std::string database = read_file(scene.db);
  ASSERT_TRUE(stage_pending_restore(
      scene.db, scene.home, scene.fallback,
      record(static_cast<std::int64_t>(database.size()), sha256_hex(database))));
  expect_staged_copy_of(read_file(scene.home / ".pending-restore/payload/tarsk.db"), database);
}

// Each case prepares its source inside a scene of its own, through a function, because the paths
// are known only then. Messages are compared by their beginning, as some end in a path or in
// SQLite's own words.
TEST(RestoreStagingTest, RefusalsLeaveNothingBehind) {
  struct Case {
    std::string label;
    std::function<fs::path(StagingScene&)> source;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"folder as source", [](StagingScene& s) { return s.dir.path(); },
       "Not found: Restore source not found: "},
      {"not a database",
       [](StagingScene& s) {
         // The text is neither empty nor does it begin with a ZIP signature, so it is taken for a
         // database and fails only when SQLite reads it.
         write_file(s.dir / "junk", "this is not a database, it is text long enough");
         return s.dir / "junk";
       },
       "Gateway error: prepare pending restore statement: file is not a database"},
      {"31-byte key", [](StagingScene& s) { return s.bundle(31); },
       "Validation error: Pending restore master.key must be exactly 32 bytes, got 31"},
      {"bundle refused by the verifier",
       [](StagingScene& s) {
         // A sound ZIP, so it reaches the bundle's verifier, which finds no database in it.
         testing::write_py_zip(s.dir / "nodb.zip", {{"metadata.json", "{}"}});
         return s.dir / "nodb.zip";
       },
       "Gateway error: No tarsk.db in backup ZIP"},
      {"database of a newer build",
       [](StagingScene& s) {
         // The connection closes when this function returns, which is before staging starts: its
         // result is one of staging's arguments.
         auto conn = tarsk::testing::open_test_database(s.db);
         EXPECT_TRUE(
             conn.execute("INSERT INTO tarsk_migrations VALUES ('m20990101_000001_future', 1)"));
         return s.db;
       },
       "Validation error: Pending restore database was written by a newer version of Tarsk"},
      {"empty file",
       [](StagingScene& s) {
         write_file(s.dir / "empty.db", "");
         return s.dir / "empty.db";
       },
       "Validation error: Restore source is empty: "},
      {"a database of some other program",
       [](StagingScene& s) {
         // Sound SQLite, but without a migration ledger. The next case has the ledger without a
         // row; both get the same refusal.
         auto conn = tarsk::testing::open_test_database(s.dir / "foreign.db");
         EXPECT_TRUE(conn.execute("CREATE TABLE c2 (id TEXT); INSERT INTO c2 VALUES ('x')"));
         return s.dir / "foreign.db";
       },
       "Validation error: Pending restore database is not a Tarsk database"},
      {"an empty migration ledger",
       [](StagingScene& s) {
         auto conn = tarsk::testing::open_test_database(s.db);
         EXPECT_TRUE(conn.execute("DELETE FROM tarsk_migrations"));
         return s.db;
       },
       "Validation error: Pending restore database is not a Tarsk database"},
      {"a damaged database", [](StagingScene& s) { return damaged_database(s.dir / "damaged.db"); },
       "Validation error: Pending restore database quick_check failed: "},
      // The other checks run beside the quick_check; its failure still
      // comes first.
      {"a damaged database of another schema",
       [](StagingScene& s) {
         // The view alone would be refused by the schema check, as the next case shows, so this
         // one has two failures and pins which of them is reported.
         return damaged_database(s.dir / "damaged.db", "CREATE VIEW v AS SELECT 1");
       },
       "Validation error: Pending restore database quick_check failed: "},
      {"a schema that is not this build's",
       [](StagingScene& s) {
         {
           // The inner block closes the connection before `bundle()` reads the database's bytes
           // into the ZIP.
           auto conn = tarsk::testing::open_test_database(s.db);
           EXPECT_TRUE(conn.execute("CREATE VIEW v AS SELECT 1"));
         }
         return s.bundle();
       },
       "Validation error: Backup database schema does not match this version of Tarsk: view v is "
       "not one of this version's"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    StagingScene scene;
    const auto done = stage_pending_restore(c.source(scene), scene.home, scene.fallback);
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().display().starts_with(c.error)) << done.error().display();
    EXPECT_EQ(scene.home_names(), std::vector<std::string>{});
  }
  StagingScene scene;
  // The source is sound here; the refusal is for the fallback root, which is not an absolute path.
  EXPECT_EQ(stage_pending_restore(scene.db, scene.home, "relative").error().display(),
            "Validation error: Pending restore documents root must be absolute");
}

// A bundle that matches its record but whose database entry cannot be
// inflated: its stream damaged, or (in a run of this test of its own under
// strace, every fallocate failing) no room on the volume when the
// database's file is reserved whole. The extraction's failure, and nothing
// of the staging left.
TEST(RestoreStagingTest, ADatabaseEntryThatCannotBeInflatedLeavesNothing) {
  // Set only by the test that starts this one again under strace; without it the damaged stream is
  // the failure tested.
  const bool no_room = std::getenv("TARSK_TEST_RESERVATION_FAILS") != nullptr;
  StagingScene scene;
  const fs::path bundle = scene.dir / "b.zip";
  // Exactly one fault for each run: the stream is damaged only when the reservation is not made to
  // fail, so the message below can have one cause.
  testing::write_py_zip(bundle,
                        {{.name = "tarsk.db", .bytes = read_file(scene.db), .bad_stream = !no_room},
                         {"metadata.json", "{}"}});
  // The record is made from the bundle as written, fault included. The copy therefore passes its
  // size and digest checks, and the failure has to come from the extraction.
  const std::string bytes = read_file(bundle);
  StagingContext context;
  context.expected_source =
      ExpectedSource{static_cast<std::int64_t>(bytes.size()), sha256_hex(bytes)};
  const auto staged = stage_pending_restore(bundle, scene.home, scene.fallback, context);
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().display(),
            no_room ? "Gateway error: Failed to extract db: No space left on device (os error 28)"
                    : "Gateway error: Failed to extract db: ZIP decompression failed: damaged "
                      "deflate data");
  EXPECT_EQ(scene.home_names(), std::vector<std::string>{});
}

// A bundle copied against its record: its database digested beside the
// database's writes and checks, the stored files checked and given back
// beside them too. What fails is reported as one check after the other
// would: the database's checksum first, then the stored files and the key,
// then the database's own checks; and nothing of the staging is left.
TEST(RestoreStagingTest, ABundlesFailuresKeepTheirOrderWhileItsChecksRunTogether) {
  // Well formed, with 64 hexadecimal digits, so it is refused as a mismatch and not for its form.
  const std::string wrong_digest(64, '0');
  // The flags are independent, so one case can carry two failures; `error` is then the one that
  // has to be reported.
  struct Case {
    std::string label;
    bool damaged = false;
    bool wrong_checksum = false;
    bool wrong_media = false;
    std::size_t key_size = 32;
    // Bytes after the database's last page: the header's size is not the
    // file's, and the digest is taken before anything is written.
    std::size_t trailing = 0;
    std::string error;  // none: staged
  };
  const std::string mismatch = "Validation error: Pending restore database checksum mismatch";
  const std::string damage = "Validation error: Pending restore database quick_check failed: ";
  const std::string media = "Validation error: Backup media checksum mismatch: images/a.png";
  const std::string key =
      "Validation error: Pending restore master.key must be exactly 32 bytes, got 31";
  // Read as an order of precedence: a wrong database checksum wins over a stored file, a key and
  // damage; a stored file and a key each win over damage. For instance, the short key with a
  // damaged database reports the 31 bytes, although quick_check fails too. No case sets a wrong
  // stored file against a short key.
  const std::vector<Case> cases = {
      {.label = "sound", .error = {}},
      {.label = "a wrong checksum", .wrong_checksum = true, .error = mismatch},
      {.label = "a damaged database", .damaged = true, .error = damage},
      {.label = "both", .damaged = true, .wrong_checksum = true, .error = mismatch},
      {.label = "a wrong stored file", .wrong_media = true, .error = media},
      {.label = "a wrong stored file and checksum",
       .wrong_checksum = true,
       .wrong_media = true,
       .error = mismatch},
      {.label = "a wrong stored file, damaged",
       .damaged = true,
       .wrong_media = true,
       .error = media},
      {.label = "a short key", .key_size = 31, .error = key},
      {.label = "a short key, damaged", .damaged = true, .key_size = 31, .error = key},
      {.label = "a short key and a wrong checksum",
       .wrong_checksum = true,
       .key_size = 31,
       .error = mismatch},
      {.label = "trailing bytes", .trailing = 100, .error = {}},
      {.label = "trailing bytes, a wrong checksum",
       .wrong_checksum = true,
       .trailing = 100,
       .error = mismatch},
      {.label = "trailing bytes, damaged", .damaged = true, .trailing = 100, .error = damage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    StagingScene scene;
    const fs::path source = c.damaged ? damaged_database(scene.dir / "damaged.db") : scene.db;
    // The zeros are appended before the checksum is computed, so the bundle describes its own
    // bytes correctly and the file is no longer a whole number of pages.
    const std::string database = read_file(source) + std::string(c.trailing, '\0');
    const std::string image = "image bytes";
    // Both digests are over the bytes really stored unless a flag says otherwise. A damaged
    // database thus matches its `db_checksum`, and only quick_check can object to it. The other
    // tests' "{}" gives no checksums to compare.
    const std::string metadata = R"({"version": 2, "db_checksum": ")" +
                                 (c.wrong_checksum ? wrong_digest : sha256_hex(database)) +
                                 R"(", "media_files": [{"path": "images/a.png", "sha256": ")" +
                                 (c.wrong_media ? wrong_digest : sha256_hex(image)) +
                                 R"(", "size": )" + std::to_string(image.size()) + "}]}";
    const fs::path bundle = scene.dir / "b.zip";
    testing::write_py_zip(bundle, {{"tarsk.db", database},
                                   {"metadata.json", metadata},
                                   {"documents/images/a.png", image},
                                   {"master.key", std::string(c.key_size, 'k')}});
    // Taken after the bundle is complete, faults included, so the record is met in each case and
    // the failure comes from what the bundle holds.
    const std::string bytes = read_file(bundle);
    StagingContext context;
    context.expected_source =
        ExpectedSource{static_cast<std::int64_t>(bytes.size()), sha256_hex(bytes)};
    const auto staged = stage_pending_restore(bundle, scene.home, scene.fallback, context);
    if (c.error.empty()) {
      ASSERT_TRUE(staged) << staged.error().display();
      const fs::path payload = scene.home / ".pending-restore/payload";
      const std::string staged_database = read_file(payload / "tarsk.db");
      EXPECT_EQ(staged_database.substr(18, 2), std::string("\x02\x02"));
      // Without a log beside it, the one file holds the whole database, so the digest in the
      // manifest covers it all.
      EXPECT_FALSE(fs::exists(payload / "tarsk.db-wal"));
      // The listing says what the payload holds, the database as written.
      for (const PayloadFile& file : scene.manifest().files) {
        SCOPED_TRACE(file.path);
        const std::string held = read_file(payload / file.path);
        // The database's digest must be of the file after staging's writes; the one in the
        // bundle's metadata is of the bytes before them.
        EXPECT_EQ(file.sha256, sha256_hex(held));
        EXPECT_EQ(file.size, held.size());
      }
      // Opened only after the files have been compared: the database is in write-ahead-log mode,
      // and opening it can add side files to the payload folder.
      auto conn = tarsk::testing::open_test_database(payload / "tarsk.db");
      EXPECT_EQ(tarsk::testing::query_value(conn, "PRAGMA quick_check"), "ok");
      EXPECT_EQ(tarsk::testing::query_value(
                    conn, "SELECT value FROM settings WHERE key = 'staged_marker'"),
                "1");
      continue;
    }
    ASSERT_FALSE(staged);
    // Compared by its beginning because quick_check's own text follows the damage message.
    EXPECT_TRUE(staged.error().display().starts_with(c.error)) << staged.error().display();
    EXPECT_EQ(scene.home_names(), std::vector<std::string>{});
  }
}

// Runs the test named `test` of this binary again in a child under strace
// with `inject` (for example "fallocate:error=ENOSPC"), `variable` set to
// `value` in its environment; it must pass there.
void run_under_strace(const std::string& test, const std::string& inject, const char* variable,
                      const std::string& value = "1") {
  // Resolved here and not in the child, where after the exec `/proc/self/exe` would name strace.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  // The leak checker of a sanitized build cannot run under a tracer.
  const char* asan = std::getenv("ASAN_OPTIONS");
  // Options already set are kept and the new one appended: "abort_on_error=1" becomes
  // "abort_on_error=1:detect_leaks=0".
  const std::string asan_options =
      (asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : std::string()) +
      "detect_leaks=0";
  // "fallocate:error=ENOSPC" gives "trace=fallocate" and "inject=fallocate:error=ENOSPC". The
  // strings are named variables because the argument list below holds pointers into them until the
  // exec.
  const std::string call = inject.substr(0, inject.find(':'));
  const std::string trace = "trace=" + call;
  const std::string injected = "inject=" + inject;
  const std::string filter = "--gtest_filter=" + test;
  const pid_t child = ::fork();
  if (child == 0) {
    ::setenv(variable, value.c_str(), 1);
    ::setenv("ASAN_OPTIONS", asan_options.c_str(), 1);
    // `-f` follows the threads, without which calls made outside the first one would not fail as
    // asked. `-o /dev/null` drops strace's trace, while the test's own output still reaches the
    // terminal.
    const char* argv[] = {"/usr/bin/strace",
                          "-f",
                          "-qq",
                          "-o",
                          "/dev/null",
                          "-e",
                          trace.c_str(),
                          "-e",
                          injected.c_str(),
                          "--",
                          self.c_str(),
                          filter.c_str(),
                          nullptr};
    ::execv(argv[0], const_cast<char* const*>(argv));
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // False when the child was ended by a signal, in which case it has no exit status to read.
  ASSERT_TRUE(WIFEXITED(status));
  // 127 is what the child exits with when the exec itself fails. Otherwise strace passes on the
  // exit status of the test it ran, which is 0 only if that test passed.
  EXPECT_NE(WEXITSTATUS(status), 127) << "strace could not be started";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failed under strace (its output is above)";
}

// Staging's writes into the database (its switch to the write-ahead log,
// the log's pages) failing at the system call, in a run of this test of its
// own under strace over the bundles the test below made: the write's
// failure, after a damaged database's, and nothing of the staging left.
TEST(RestoreStagingTest, WritesThatFailCountAfterTheChecksAndLeaveNothing) {
  // The value is the folder in which the starting test made its bundles; that test waits for this
  // run, so the folder is still there.
  const char* made = std::getenv("TARSK_TEST_WRITES_FAIL");
  if (made == nullptr)
    GTEST_SKIP() << "run under strace by WritesIntoTheDatabaseFailAtTheSystemCall";
  const fs::path dir = made;
  for (const bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "damaged" : "sound");
    // A home for each case, so that what one leaves cannot affect the other.
    const fs::path home = dir / (damaged ? "home-damaged" : "home-sound");
    const auto staged =
        stage_pending_restore(dir / (damaged ? "damaged.zip" : "sound.zip"), home, dir / "docs");
    // In this run the log's writes fail for both bundles. The damaged one must still report
    // quick_check's finding, which needs only reads; the sound one has nothing but the write's
    // failure to report.
    ASSERT_FALSE(staged);
    if (damaged)
      EXPECT_TRUE(staged.error().display().starts_with(
          "Validation error: Pending restore database quick_check failed: "))
          << staged.error().display();
    else
      EXPECT_NE(staged.error().display().find("disk"), std::string::npos)
          << staged.error().display();
    EXPECT_EQ(tarsk::testing::names_in(home), std::vector<std::string>{});
  }
}

TEST(RestoreStagingTest, WritesIntoTheDatabaseFailAtTheSystemCall) {
  // A run that already has the variable set does not start a further one.
  if (std::getenv("TARSK_TEST_WRITES_FAIL") != nullptr) GTEST_SKIP() << "run under strace";
  // The databases and bundles are made here and not in the child, where `pwrite64` fails from the
  // start and SQLite could not write them.
  StagingScene scene;
  testing::write_py_zip(scene.dir / "sound.zip",
                        {{"tarsk.db", read_file(scene.db)}, {"metadata.json", "{}"}});
  testing::write_py_zip(scene.dir / "damaged.zip",
                        {{"tarsk.db", read_file(damaged_database(scene.dir / "damaged.db"))},
                         {"metadata.json", "{}"}});
  // SQLite writes its pages and log with `pwrite64` on Linux, so these are the writes made to
  // fail, as on a full disk.
  run_under_strace("RestoreStagingTest.WritesThatFailCountAfterTheChecksAndLeaveNothing",
                   "pwrite64:error=ENOSPC", "TARSK_TEST_WRITES_FAIL", scene.dir.path().string());
}

TEST(RestoreStagingTest, NoRoomWhenTheDatabaseIsReservedLeavesNothing) {
  if (std::getenv("TARSK_TEST_RESERVATION_FAILS") != nullptr) GTEST_SKIP() << "run under strace";
  // The variable's value does not matter here, only that it is set. The child can build its own
  // scene, since nothing but `fallocate` fails in it.
  run_under_strace("RestoreStagingTest.ADatabaseEntryThatCannotBeInflatedLeavesNothing",
                   "fallocate:error=ENOSPC", "TARSK_TEST_RESERVATION_FAILS");
}

TEST(RestoreStagingTest, DocumentsRootAndPayloadChecks) {
  tarsk::testing::TempDir dir;
  const fs::path base = fs::canonical(dir.path());
  // Neither `a` nor `b` exists: `base` is the nearest existing ancestor, the two levels are
  // appended to it, and the "." is dropped.
  EXPECT_EQ(check_documents_root_path(base / "a/./b").value(), base / "a/b");
  // A ".." is refused and not folded away: behind a link, `a/..` need not be the folder that holds
  // `a`.
  EXPECT_EQ(check_documents_root_path(base / "a/../b").error().display(),
            "Validation error: Pending restore documents root is not normalized: " +
                (base / "a/../b").string());
  write_file(dir / "file", "x");
  // The candidate itself exists, so the search for an existing ancestor stops at it and finds a
  // file.
  EXPECT_EQ(check_documents_root_path(base / "file").error().display(),
            "Validation error: Pending restore documents root ancestor is not a directory: " +
                (base / "file").string());
  fs::create_symlink(base, dir / "link");
  // The link is followed because it exists; `new` does not, and is appended to the folder the link
  // leads to.
  EXPECT_EQ(check_documents_root_path(dir / "link/new").value(), base / "new");

  write_file(dir / "p/a/b", "1");
  // Chosen for the order: as plain text "a.b" sorts before "a/b", since "." is 0x2e and "/" is
  // 0x2f. Compared component by component, "a" comes before "a.b", so "a/b" is listed first.
  write_file(dir / "p/a.b", "22");
  write_file(dir / "p/empty", "");
  const auto listed = list_restore_payload(dir / "p");
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, (std::vector<PayloadFile>{{"a/b", sha256_hex("1"), 1},
                                               {"a.b", sha256_hex("22"), 2},
                                               {"empty", sha256_hex(""), 0}}));
  // The fingerprint lists the files in the same order, without digests.
  const auto fingerprint = payload_fingerprint(dir / "p");
  ASSERT_TRUE(fingerprint);
  EXPECT_EQ(fingerprint->files,
            (std::vector<PayloadFile>{{"a/b", "", 1}, {"a.b", "", 2}, {"empty", "", 0}}));
  // A second reading of an unchanged folder has to give the same digest, or the apply would read
  // the whole payload again for nothing.
  EXPECT_EQ(payload_fingerprint(dir / "p")->digest, fingerprint->digest);
  fs::create_symlink(dir / "p/a.b", dir / "p/a/l");
  // The listing names the link by its full path, the fingerprint below by its path inside the
  // payload.
  EXPECT_EQ(list_restore_payload(dir / "p").error().display(),
            "Validation error: Pending restore payload cannot contain symlinks: " +
                (dir / "p/a/l").string());
  EXPECT_EQ(payload_fingerprint(dir / "p").error().display(),
            "Validation error: Pending restore payload cannot contain symlinks: a/l");
  // Removed first so that the link `z` is the only one left to be refused.
  fs::remove(dir / "p/a/l");
  // A link to a folder is refused as well, not followed; following it would list the files of `a`
  // twice.
  fs::create_directory_symlink(dir / "p/a", dir / "p/z");
  EXPECT_EQ(payload_fingerprint(dir / "p").error().display(),
            "Validation error: Pending restore payload cannot contain symlinks: z");
}

TEST(RestoreDatabaseTest, LabelledFailures) {
  tarsk::testing::TempDir dir;
  auto missing = open_restore_database(dir / "none.db", false);
  EXPECT_EQ(missing.error().display(),
            "Gateway error: open pending restore database: unable to open database file");
  // Opening must not create the missing file, which SQLite does by default when a database is
  // opened for writing.
  EXPECT_FALSE(fs::exists(dir / "none.db"));
  // The byte 0xff occurs nowhere in UTF-8. The message carries the path's bytes as they are.
  EXPECT_EQ(open_restore_database(std::string("bad\xff.db"), false).error().display(),
            "Validation error: Pending restore database path is not valid UTF-8: bad\xff.db");
  {
    auto conn = tarsk::testing::open_test_database(dir / "x.db");
    // The cast stores the single byte 0xff as text, which SQLite accepts without checking that it
    // is UTF-8; the other row holds a null.
    ASSERT_TRUE(
        conn.execute("CREATE TABLE settings (key TEXT NOT NULL UNIQUE, value TEXT);"
                     "INSERT INTO settings VALUES ('a', NULL), ('b', CAST(x'ff' AS TEXT))"));
  }
  auto conn = open_restore_database(dir / "x.db", true);
  ASSERT_TRUE(conn);
  EXPECT_EQ(restore_table_exists(*conn, "settings"), true);
  EXPECT_EQ(restore_table_exists(*conn, "nope"), false);
  // The order by key makes the null of "a" the first row and the bad text of "b" the second, as
  // the two steps below expect.
  auto stmt = prepare_restore_statement(*conn, "SELECT value FROM settings ORDER BY key");
  ASSERT_TRUE(stmt);
  ASSERT_EQ(step_restore_statement(*stmt), RestoreStep::Row);
  // A null is read as no value, not as an empty string and not as a failure.
  EXPECT_EQ(read_restore_text(*stmt).value(), std::optional<std::string>());
  ASSERT_EQ(step_restore_statement(*stmt), RestoreStep::Row);
  EXPECT_TRUE(read_restore_text(*stmt).error().display().starts_with(
      "Validation error: Pending restore SQLite text is not valid UTF-8: "));
  EXPECT_EQ(
      execute_restore_statement(*conn, "INSERT INTO settings VALUES ('a', ?1)", "v")
          .error()
          .display(),
      "Gateway error: execute pending restore statement: UNIQUE constraint failed: settings.key");
  // The length of 9 takes in the NUL after the 8 characters of "SELECT 1". SQLite stops at a NUL,
  // so text behind one would be dropped without a word.
  EXPECT_EQ(exec_restore_sql(*conn, std::string_view("SELECT 1\0", 9)).error().display(),
            "Validation error: Pending restore SQL contains NUL");
  // The explicit length of 3 keeps the "b" behind the NUL, where a plain C string would end at
  // "a".
  EXPECT_EQ(
      execute_restore_statement(*conn, "SELECT ?1", std::string_view("a\0b", 3)).error().display(),
      "Validation error: Pending restore SQLite value contains NUL");
  // `exec_restore_sql` labels its failures differently from the "execute pending restore
  // statement" above, so the message tells which of the two ran.
  EXPECT_EQ(exec_restore_sql(*conn, "BOGUS").error().display(),
            "Gateway error: Pending restore SQLite command failed: near \"BOGUS\": syntax error");
}

}  // namespace
}  // namespace tarsk::core::pending_restore
