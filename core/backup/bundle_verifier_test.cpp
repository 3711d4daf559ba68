/*
 * Builds ZIP bundles, most from Python-style entry descriptions and two with the zip tool, runs
 * `verify_backup_bundle` over them and checks the outcome and the payload folder left behind. Most
 * expectations sit in a table that pairs a bundle's entries with the start of the error text, and
 * that table runs twice: with no `GrowingBundle`, and with a `SettledBundle` of the file's size.
 * Both runs must agree there; the damaged-database test instead gives each way its own expected
 * text. Every run gets a payload folder of its own, since extraction expects an empty one. The
 * remaining tests cover the returned file list, the space bound, and encrypted or linked entries.
 */
#include "core/backup/bundle_verifier.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/file_store.hpp"
#include "core/testing/backup_archives.hpp"
#include "tests/support/command.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::core {
namespace {

namespace fs = std::filesystem;
using tarsk::testing::read_file;
using tarsk::testing::run_command;
using tarsk::testing::shell_quote;
using tarsk::testing::write_file;
using testing::PyZipEntry;

// Only the digest of these 28 bytes matters to the checks: the successful cases pass with them, so
// the verifier does not need a database that can be opened.
const std::string kDb = "SQLite format 3 (a database)";
// Nine bytes long, which is the default size in `png_media`; change the two together, or the cases
// that expect success fail with a size mismatch.
const std::string kPng = "png bytes";

// Metadata that turns on the strict checks and carries the digest of kDb, so a bundle using it
// must hold exactly kDb as tarsk.db to get past the checksum. `media` is pasted in as raw JSON,
// which lets a case pass "null" or a malformed list. The default "[]" counts as a list that is
// present and empty, so it satisfies the strict rule.
std::string strict_meta(const std::string& media = "[]") {
  return R"({"version": 2, "db_checksum": ")" + sha256_hex(kDb) + R"(", "media_files": )" + media +
         "}";
}
// A media list with one entry, for images/a.png. Cases cut this text up, so its shape matters: the
// size comes last, so that "9}" is found only there (the digest is followed by a quote), and the
// first and last characters are the brackets that the "listed twice" case strips to join two
// copies.
std::string png_media(std::uint64_t size = 9, const std::string& digest = sha256_hex(kPng)) {
  return R"([{"path": "images/a.png", "sha256": ")" + digest + R"(", "size": )" +
         std::to_string(size) + "}]";
}

// One bundle and what verifying it must give. `error` is compared as a prefix, so text ending in
// ": " leaves the detail after it open. The two path lists are checked after failures as well as
// successes.
struct VerifyCase {
  std::string label;
  std::vector<PyZipEntry> entries;
  std::string error;                   // display text; empty: success
  std::vector<std::string> present{};  // payload paths that must exist
  std::vector<std::string> absent{};   // payload paths that must not
};

// Builds the table afresh on each call. A case's position gives its archive and payload folders
// their names, so labels may hold slashes and spaces.
std::vector<VerifyCase> verify_cases() {
  // Together `db` and `meta` form a bundle that verifies, so a case that adds one entry to them
  // fails because of that entry alone.
  const PyZipEntry db{"tarsk.db", kDb};
  const PyZipEntry meta{"metadata.json", strict_meta()};
  // The refused name comes after a valid database and metadata, and the error must repeat it as
  // the archive spells it, not in a normalised form: "documents//a" in the duplicate case is
  // likewise reported with both slashes.
  const auto unsafe = [&](const std::string& name) {
    return VerifyCase{
        "unsafe " + name, {db, meta, {name, "x"}}, "Gateway error: Unsafe ZIP entry path: " + name};
  };
  // In an entry the fifth value adds that many zero bytes to the data, and the seventh is the size
  // the entry declares, with -1 leaving the true one. So "metadata past its limit" holds 2 +
  // 33554432 bytes, two over the bound, and "size smaller than the data" declares 4 bytes for more
  // than 8 MiB. The damaged pairs swap the two kinds of damage between the first and second file,
  // so a verifier that reported whichever pass failed first could not satisfy both.
  return {
      {"empty archive", {}, "Gateway error: No tarsk.db in backup ZIP"},
      {"no metadata", {db}, "Gateway error: No metadata.json in backup ZIP", {"tarsk.db"}},
      {"strict bundle, every method",
       {{"tarsk.db", kDb, "bzip2"},
        {"metadata.json", strict_meta(png_media()), "lzma"},
        {"master.key", std::string(32, 'k'), "stored"},
        {"documents/images/", "", "stored", 040755},
        {"documents/images/a.png", kPng},
        {"documents/files/extra.txt", "unlisted"},
        {"workspace/notes/x.md", "w"},
        {"workspace/笔记.md", "n"},
        {"workspace/Отчёт/résumé café.md", "r"},
        {"documents/files/Ärger résumé.pdf", "p", "deflated", 0, 0, false, -1, true},
        {"readme.txt", "r"},
        {"tarsk.db-wal", "w"},
        {"notes/./x.txt", "n"}},
       "",
       {"tarsk.db", "master.key", "documents/images/a.png", "documents/files/extra.txt",
        "workspace/notes/x.md", "workspace/笔记.md", "workspace/Отчёт/résumé café.md",
        "documents/files/Ärger résumé.pdf"},
       {"readme.txt", "tarsk.db-wal", "notes", "metadata.json"}},
      unsafe("./tarsk.db"),
      unsafe("documents/../tarsk.db"),
      unsafe("notes/../x.txt"),
      unsafe("/tarsk.db"),
      unsafe("//host/share/x"),
      unsafe("C:/x"),
      unsafe("documents\\images\\a.png"),
      {"link entry",
       {db, meta, {"documents/images/l.png", "/etc/passwd", "stored", 0120777}},
       "Gateway error: Unsafe ZIP entry path: documents/images/l.png"},
      {"duplicate database", {db, meta, db}, "Gateway error: Duplicate ZIP entry path: tarsk.db"},
      {"duplicate by segments",
       {db, meta, {"documents/a", "1"}, {"documents//a", "2"}},
       "Gateway error: Duplicate ZIP entry path: documents//a"},
      {"every documents file is extracted, the stored-file folders and the others",
       {db,
        meta,
        {"documents/.bashrc", "dot file"},
        {"documents/x/y", "other"},
        {"documents/backups/b.zip", "b"},
        {"readme.txt", "passed over"}},
       "",
       {"documents/backups/b.zip", "documents/.bashrc", "documents/x/y"},
       {"readme.txt"}},
      // The media list is read as it streams past; a repeated member counts
      // by its last value, as every other key does.
      {"a repeated media list: the last one counts",
       {db,
        {"metadata.json", R"({"version": 2, "db_checksum": ")" + sha256_hex(kDb) +
                              R"(", "media_files": [{"path": "images/gone.png"}], )"
                              R"("media_files": )" +
                              png_media() + "}"},
        {"documents/images/a.png", kPng}},
       ""},
      {"a repeated media list ending in one that fails",
       {db,
        {"metadata.json", R"({"version": 2, "db_checksum": ")" + sha256_hex(kDb) +
                              R"(", "media_files": )" + png_media() +
                              R"(, "media_files": [{"path": "images/a.png", "size": 9}, 5]})"},
        {"documents/images/a.png", kPng}},
       "Validation error: Backup media manifest is invalid: missing field `sha256`"},
      {"a repeated media list ending in null",
       {db,
        {"metadata.json", R"({"version": 2, "db_checksum": ")" + sha256_hex(kDb) +
                              R"(", "media_files": )" + png_media() + R"(, "media_files": null})"},
        {"documents/images/a.png", kPng}},
       "Validation error: Backup media manifest is invalid: invalid type: null, expected a "
       "sequence"},
      {"metadata past its limit",
       {db, {"metadata.json", "{}", "deflated", 0, 32ull << 20}},
       "Gateway error: Backup metadata.json is larger than 33554432 bytes"},
      {"version 1 without checks", {db, {"metadata.json", R"({"version": 1})"}}, ""},
      {"version 2 without checksum",
       {db, {"metadata.json", R"({"version": 2})"}},
       "Validation error: Pending restore bundle is missing its database checksum"},
      {"version 2.0 is not strict", {db, {"metadata.json", R"({"version": 2.0})"}}, ""},
      {"metadata array", {db, {"metadata.json", "[1, 2]"}}, ""},
      {"metadata trailing text",
       {db, {"metadata.json", "{} x"}},
       "Gateway error: Invalid metadata JSON: "},
      {"metadata not UTF-8",
       {db, {"metadata.json", "\"\xff\""}},
       "Gateway error: Failed to read metadata: "},
      {"metadata too deep",
       {db, {"metadata.json", std::string(200, '[') + std::string(200, ']')}},
       "Gateway error: Invalid metadata JSON: "},
      {"upper-case checksum",
       {db,
        {"metadata.json", R"({"db_checksum": ")" + sha256_hex(kDb).substr(0, 0) +
                              [] {
                                // The same digest with its letters in upper case must count as a
                                // mismatch: the comparison is of text, not of the hexadecimal
                                // value. This metadata has no `version`, so the case also shows
                                // that a checksum is compared whenever it is given, not only in
                                // strict bundles.
                                std::string h = sha256_hex(kDb);
                                for (auto& c : h) c = static_cast<char>(std::toupper(c));
                                return h;
                              }() +
                              "\"}"}},
       "Validation error: Pending restore database checksum mismatch"},
      {"media missing",
       {db, {"metadata.json", R"({"version": 2, "db_checksum": ")" + sha256_hex(kDb) + "\"}"}},
       "Validation error: Backup media manifest is missing"},
      {"media null",
       {db, {"metadata.json", strict_meta("null")}},
       "Validation error: Backup media manifest is invalid: "},
      {"media array form",
       {db,
        {"metadata.json", strict_meta(R"([["images/a.png", ")" + sha256_hex(kPng) + R"(", 9]])")},
        {"documents/images/a.png", kPng}},
       ""},
      {"media entry lacking size",
       {db, {"metadata.json", strict_meta(R"([{"path": "images/a.png", "sha256": "x"}])")}},
       "Validation error: Backup media manifest is invalid: missing field `size`"},
      {"media negative size",
       {db, {"metadata.json", strict_meta(png_media().replace(png_media().find("9}"), 1, "-9"))}},
       "Validation error: Backup media manifest is invalid: "},
      {"media listed twice",
       {db,
        {"metadata.json", strict_meta("[" + png_media().substr(1, png_media().size() - 2) + ", " +
                                      png_media().substr(1))},
        {"documents/images/a.png", kPng}},
       "Validation error: Backup media manifest contains duplicate path: images/a.png"},
      {"media not in bundle",
       {db, {"metadata.json", strict_meta(png_media())}},
       "Validation error: Backup media is missing or unreadable (images/a.png): "},
      {"media one byte more",
       {db, {"metadata.json", strict_meta(png_media())}, {"documents/images/a.png", kPng + "!"}},
       "Validation error: Backup media size mismatch: images/a.png"},
      {"media wrong digest",
       {db,
        {"metadata.json", strict_meta(png_media(9, sha256_hex("other")))},
        {"documents/images/a.png", kPng}},
       "Validation error: Backup media checksum mismatch: images/a.png"},
      {"media path too deep",
       {db,
        {"metadata.json",
         strict_meta(R"([{"path": "images/sub/a.png", "sha256": "x", "size": 1}])")}},
       "Validation error: Stored file path must be a direct child of images/ or files/"},
      {"bad CRC",
       {{"tarsk.db", kDb, "deflated", 0, 0, true}, meta},
       "Gateway error: Failed to extract db: "},
      {"size smaller than the data",
       {{"tarsk.db", kDb, "deflated", 0, 8 << 20, false, 4}, meta},
       "Gateway error: Backup ZIP exceeds safe extraction limits: tarsk.db"},
      // The files are extracted in passes side by side; the failure
      // reported is the first in the archive, whichever pass met it.
      {"two damaged files, the first with a bad CRC",
       {db,
        meta,
        {"documents/files/a", "abc", "deflated", 0, 0, true},
        {"documents/files/b", "xx", "deflated", 0, 8 << 20, false, 4}},
       "Gateway error: Failed to extract file: "},
      {"two damaged files, the first larger than it says",
       {db,
        meta,
        {"documents/files/a", "xx", "deflated", 0, 8 << 20, false, 4},
        {"documents/files/b", "abc", "deflated", 0, 0, true}},
       "Gateway error: Backup ZIP exceeds safe extraction limits: documents/files/a"},
  };
}

TEST(BundleVerifierTest, CasesOverPythonBundles) {
  // Kept for the whole test, because the second loop reads each case again by the index that named
  // its archive.
  const auto cases = verify_cases();
  tarsk::testing::TempDir root;
  std::vector<std::pair<fs::path, std::vector<PyZipEntry>>> archives;
  for (std::size_t i = 0; i < cases.size(); ++i)
    archives.emplace_back(root / (std::to_string(i) + ".zip"), cases[i].entries);
  // A fatal failure inside a helper only returns from that helper. The macro makes it end this
  // test too, so the verifier is never judged on archives that were not written.
  ASSERT_NO_FATAL_FAILURE(testing::write_py_zips(archives));
  // Each through the archive library alone, and from a settled file, whose
  // deflated database is inflated in one call from the bundle mapped: the
  // outcome is the same.
  for (const bool settled : {false, true}) {
    // The cases are checked one by one with EXPECT where possible, so one wrong outcome does not
    // hide the others; the trace label tells which case and which way failed.
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const auto& c = cases[i];
      SCOPED_TRACE(c.label + (settled ? " (settled)" : ""));
      // Case 3 extracts into "3/payload" and then "3s/payload". Sharing one folder would make the
      // second run fail, as payload files are created exclusively.
      const fs::path dir = root / (std::to_string(i) + (settled ? "s" : ""));
      // The size must be the archive's real one: `SettledBundle` clamps each wait to it and
      // reports nothing readable from there on. The object is built for both runs but handed over
      // only in the settled one.
      SettledBundle whole(fs::file_size(archives[i].first));
      const auto done =
          verify_backup_bundle(archives[i].first, dir / "payload", settled ? &whole : nullptr);
      if (c.error.empty()) {
        // The message after `<<` is evaluated only when the expectation fails, so `error()` is not
        // called on a result that holds a value.
        EXPECT_TRUE(done.has_value()) << done.error().display();
      } else {
        // This has to be an ASSERT: the next statement reads `error()`, which exists only after a
        // failure. It ends the whole test, not just this case.
        ASSERT_FALSE(done.has_value());
        // Cutting the text to the expected length makes this a prefix match; a text shorter than
        // expected is kept whole and so still differs.
        EXPECT_EQ(done.error().display().substr(0, c.error.size()), c.error)
            << done.error().display();
      }
      // Run after failures too: "no metadata" expects tarsk.db to be still there, since the
      // verifier leaves what it extracted for the caller to remove. An absent path may also be a
      // folder, such as "notes", which must not be created for an entry that is passed over.
      for (const auto& p : c.present) EXPECT_TRUE(fs::exists(dir / "payload" / p)) << p;
      for (const auto& p : c.absent) EXPECT_FALSE(fs::exists(dir / "payload" / p)) << p;
    }
  }
}

// A damaged deflated database: streamed through the archive library, or
// inflated in one call from a settled bundle, it is the extraction's
// failure (or, for more bytes than declared, the bound's), never more bytes
// than it declares; the one call names what it found.
TEST(BundleVerifierTest, ADamagedDatabaseEntryFailsEitherWay) {
  // Large enough that a cut stream has whole blocks to inflate first.
  std::string database(3 << 20, '\0');
  // A fixed seed, so the database and its compressed form come from the same bytes on every run.
  std::uint64_t state = 11;
  // Each 4096-byte page is half repeating letters and half noise. Byte 10 is 'a' + 10 % 7, which
  // is 'd'; from byte 2048 on, the top byte of a linear congruential generator is used, and the
  // generator advances only there. The noise hardly compresses, so the deflated entry stays large,
  // while the letters still give the stream matches to copy.
  for (std::size_t i = 0; i < database.size(); ++i)
    database[i] = static_cast<char>(
        i % 4096 < 2048 ? 'a' + i % 7 : (state = state * 6364136223846793005ULL + 1) >> 56);
  // 3145728, the number spelled out in the expected wrong-size message; resizing the database
  // means changing that text too.
  const auto size = static_cast<long long>(database.size());
  const std::string extract = "Gateway error: Failed to extract db: ";
  const std::string limits = "Gateway error: Backup ZIP exceeds safe extraction limits: tarsk.db";
  // The two columns differ in detail. Through the library only the common start of the extraction
  // error is expected, while the one call must name its finding. For a size declared one short,
  // 3145727, the library reports a failed extraction and the one call reports the limit, having
  // found more output than declared.
  const struct {
    std::string label;
    PyZipEntry db;
    std::string streamed;  // the start of the error, through the library
    std::string mapped;    // in one call
  } cases[] = {
      {"a block of the reserved type",
       {.name = "tarsk.db", .bytes = database, .bad_stream = true},
       extract,
       extract + "ZIP decompression failed: damaged deflate data"},
      {"a wrong CRC-32",
       {.name = "tarsk.db", .bytes = database, .bad_crc = true},
       extract,
       extract + "ZIP bad CRC: "},
      {"declared a byte larger than it inflates",
       {.name = "tarsk.db", .bytes = database, .declared_size = size + 1},
       extract,
       extract + "ZIP uncompressed data is wrong size (read 3145728, expected 3145729)"},
      // The library finds the size wrong as it reads the last block.
      {"declared a byte smaller than it inflates",
       {.name = "tarsk.db", .bytes = database, .declared_size = size - 1},
       extract,
       limits},
      // The one call's stream then runs on past what the entry declares.
      {"its compressed bytes declared one short",
       {.name = "tarsk.db", .bytes = database, .compressed_delta = -1},
       extract,
       limits},
      {"its compressed bytes declared one more",
       {.name = "tarsk.db", .bytes = database, .compressed_delta = 1},
       extract,
       extract + "ZIP compressed data is wrong size"},
  };
  tarsk::testing::TempDir root;
  std::vector<std::pair<fs::path, std::vector<PyZipEntry>>> archives;
  // The metadata is an empty object, with no checksum to compare, so the failure can only come
  // from extracting the database.
  for (std::size_t i = 0; i < std::size(cases); ++i)
    archives.push_back(
        {root / (std::to_string(i) + ".zip"), {cases[i].db, {"metadata.json", "{}"}}});
  ASSERT_NO_FATAL_FAILURE(testing::write_py_zips(archives));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    for (const bool settled : {false, true}) {
      SCOPED_TRACE(c.label + (settled ? " (settled)" : ""));
      // "0p" and "0s" keep the streamed and settled runs of a case apart.
      const fs::path payload = root / (std::to_string(i) + (settled ? "s" : "p"));
      SettledBundle whole(fs::file_size(archives[i].first));
      const auto done =
          verify_backup_bundle(archives[i].first, payload, settled ? &whole : nullptr);
      ASSERT_FALSE(done);
      const std::string text = done.error().display();
      EXPECT_TRUE(text.starts_with(settled ? c.mapped : c.streamed)) << text;
      std::error_code ec;
      // The bound is the largest size that a case declares, one byte over the real one. With an
      // error code, `file_size` returns the largest possible value for a missing file instead of
      // throwing, so this also requires that the partial file was left in place.
      EXPECT_LE(fs::file_size(payload / "tarsk.db", ec), database.size() + 1);
    }
  }
}

TEST(BundleVerifierTest, ExtractsBytesAndRefusesWhatIsNotABundle) {
  tarsk::testing::TempDir dir;
  // Compression methods other than deflate, read without a `GrowingBundle`, so these entries go
  // through the archive library.
  testing::write_py_zip(dir / "b.zip", {{"tarsk.db", kDb, "lzma"},
                                        {"metadata.json", strict_meta(png_media())},
                                        {"documents/images/a.png", kPng, "bzip2"}});
  const auto extracted = verify_backup_bundle(dir / "b.zip", dir / "payload");
  ASSERT_TRUE(extracted) << extracted.error().display();
  EXPECT_EQ(read_file(dir / "payload/tarsk.db"), kDb);
  EXPECT_EQ(read_file(dir / "payload/documents/images/a.png"), kPng);
  // What was written, as staging lists it: path, size, digest, and the
  // file's state then, which is still its state.
  std::map<std::string, std::pair<std::uint64_t, std::string>> listed;
  // The files come back in no defined order, so they are gathered in a map by path before they are
  // compared.
  for (const ExtractedFile& file : *extracted) {
    listed[file.path] = {file.size, file.sha256};
    struct stat now {};
    // `lstat` looks at the path itself and would not follow a link put in the file's place.
    ASSERT_EQ(::lstat((dir / "payload" / file.path).c_str(), &now), 0) << file.path;
    // Reading the files above does not disturb this: access time is not among the fields compared.
    // A write, a mode change or a new link after the verifier's own `fstat` would move the change
    // time and fail here.
    EXPECT_TRUE(same_file_state(file.written, now)) << file.path;
  }
  // Comparing whole maps also shows that nothing else is listed, in particular not metadata.json,
  // which is read but never written to the payload.
  EXPECT_EQ(listed, (std::map<std::string, std::pair<std::uint64_t, std::string>>{
                        {"tarsk.db", {kDb.size(), sha256_hex(kDb)}},
                        {"documents/images/a.png", {kPng.size(), sha256_hex(kPng)}}}));

  EXPECT_EQ(verify_backup_bundle(dir / "none.zip", dir / "p2").error().display(),
            "Gateway error: Failed to open ZIP: No such file or directory (os error 2)");
  // A file that exists but is no archive gets a different error from a missing one; only its start
  // is fixed here, since the rest is detail about the parse.
  write_file(dir / "text.zip", "not an archive at all");
  EXPECT_TRUE(verify_backup_bundle(dir / "text.zip", dir / "p3")
                  .error()
                  .display()
                  .starts_with("Gateway error: Invalid ZIP file: "));
}

// What a bundle may unpack to is bounded by the room the restore needs, not
// by a ratio to its size: entries that declare more than the volume holds
// are refused before any byte is written, and an entry that inflates past
// what it declares is cut there; a file of zeros far larger than a ratio
// would allow unpacks whole.
TEST(BundleVerifierTest, RefusesABombBeforeItFillsTheDisk) {
  tarsk::testing::TempDir dir;
  // 512 entries that each declare 4 GiB: 2 TiB, more than this volume holds.
  std::vector<testing::PyZipEntry> bomb = {{"tarsk.db", kDb}, {"metadata.json", strict_meta()}};
  // Each entry holds no data but declares 16 bytes less than 4 GiB, which still fits the ZIP
  // format's 32-bit size field. The sum is 512 * 4294967280 = 2199023247360 bytes, so the test
  // relies on the volume having less than about 2 TiB free.
  for (int i = 0; i < 512; ++i)
    bomb.push_back(
        {"documents/files/bomb" + std::to_string(i), "", "deflated", 0, 0, false, 0xFFFFFFF0ll});
  testing::write_py_zip(dir / "b.zip", bomb);
  const auto done = verify_backup_bundle(dir / "b.zip", dir / "payload");
  ASSERT_FALSE(done);
  // Only the start is compared, because the amounts that follow depend on the machine's free
  // space.
  EXPECT_TRUE(
      done.error().display().starts_with("Gateway error: Not enough free space to restore: "))
      << done.error().display();
  // tarsk.db comes first in the archive and is itself sound, so its absence shows that the room is
  // checked for the sum of all entries before the first one is extracted.
  EXPECT_FALSE(fs::exists(dir / "payload/tarsk.db"));
  EXPECT_FALSE(fs::exists(dir / "payload/documents"));

  // One MiB of zeros declared as 4096 bytes. The declared sizes easily pass the space check, so it
  // is the count of bytes actually produced that has to stop this entry.
  testing::write_py_zip(dir / "lies.zip",
                        {{"tarsk.db", kDb},
                         {"metadata.json", "{}"},
                         {"documents/files/lies", "", "deflated", 0, 1u << 20, false, 4096}});
  const auto lies = verify_backup_bundle(dir / "lies.zip", dir / "p2");
  ASSERT_FALSE(lies);
  EXPECT_EQ(lies.error().display(),
            "Gateway error: Backup ZIP exceeds safe extraction limits: documents/files/lies");
  std::error_code ec;
  // The output may reach the declared 4096 bytes but not pass them. A missing file would fail here
  // as well, since its size then reads as the largest value.
  EXPECT_LE(fs::file_size(dir / "p2/documents/files/lies", ec), 4096u);

  // 80 MiB of zeros deflate to about 80 KB: a thousandfold.
  constexpr std::uint64_t kZeros = 80u << 20;
  testing::write_py_zip(dir / "zeros.zip",
                        {{"tarsk.db", kDb},
                         {"metadata.json", "{}"},
                         {"documents/files/disk.img", "", "deflated", 0, kZeros}});
  // Checks the premise before the result: with the archive under 1 MiB, unpacking 80 MiB is an
  // expansion of more than 80 times, which a modest ratio limit would refuse.
  ASSERT_LT(fs::file_size(dir / "zeros.zip"), 1u << 20);
  const auto whole = verify_backup_bundle(dir / "zeros.zip", dir / "p3");
  ASSERT_TRUE(whole) << whole.error().display();
  EXPECT_EQ(fs::file_size(dir / "p3/documents/files/disk.img"), kZeros);
  // From a settled bundle, the large entry inflated in one call into its
  // file, reserved at its size first.
  SettledBundle settled(fs::file_size(dir / "zeros.zip"));
  // At 80 MiB the image is over kMappedEntryBytes (16 MiB), so being deflated it takes the
  // one-call path here, whereas the run above streamed the same entry through the library.
  const auto mapped = verify_backup_bundle(dir / "zeros.zip", dir / "p4", &settled);
  ASSERT_TRUE(mapped) << mapped.error().display();
  // Compares the content and not only the size: the file is reserved whole first, so its length
  // alone would not prove that it was filled correctly.
  EXPECT_EQ(read_file(dir / "p4/documents/files/disk.img"), std::string(kZeros, '\0'));
  for (const ExtractedFile& file : *mapped)
    if (file.path == "documents/files/disk.img") {
      // On this path the digest is taken over the file's bytes after inflation, and it must equal
      // one computed independently from 80 MiB of zeros.
      EXPECT_EQ(file.sha256, sha256_hex(std::string(kZeros, '\0')));
    }
}

// Archives made by the zip tool: an encrypted entry and a stored link.
TEST(BundleVerifierTest, ZipToolEncryptionAndLinks) {
  tarsk::testing::TempDir dir;
  write_file(dir / "src/tarsk.db", kDb);
  write_file(dir / "src/metadata.json", "{}");
  fs::create_directories(dir / "src/documents/images");
  // The link's target is never opened: the archive stores the link itself, and the verifier must
  // refuse the entry by its type.
  fs::create_symlink("/etc/passwd", dir / "src/documents/images/l.png");
  const std::string src = shell_quote((dir / "src").string());
  // Changing into the folder first makes the entry names relative, "tarsk.db" and not a full path,
  // which would be refused or passed over before encryption mattered. Error output is merged in so
  // that a failed command can be explained.
  auto made =
      run_command("cd " + src + " && zip -q -P secret ../enc.zip tarsk.db metadata.json 2>&1");
  // Also stops the test when the zip tool is not installed, as the shell then returns a non-zero
  // code.
  ASSERT_EQ(made.exit_code, 0) << made.output;
  // `-y` stores the link as a link. Without it zip would follow it and store the target's contents
  // as an ordinary file, and there would be no link entry to refuse.
  made = run_command(
      "cd " + src + " && zip -q -y ../link.zip tarsk.db metadata.json documents/images/l.png 2>&1");
  ASSERT_EQ(made.exit_code, 0) << made.output;

  const auto enc = verify_backup_bundle(dir / "enc.zip", dir / "p1");
  ASSERT_FALSE(enc);
  // An encrypted entry is reported as a read error of the archive, unlike the damaged database
  // entries above, which fail as an extraction.
  EXPECT_TRUE(enc.error().display().starts_with("Gateway error: ZIP read error: "))
      << enc.error().display();
  const auto link = verify_backup_bundle(dir / "link.zip", dir / "p2");
  ASSERT_FALSE(link);
  // The database and the empty metadata object are acceptable by themselves, so the link entry is
  // the only reason for a refusal, and the error names it by its full path in the archive.
  EXPECT_EQ(link.error().display(), "Gateway error: Unsafe ZIP entry path: documents/images/l.png");
}

}  // namespace
}  // namespace tarsk::core
