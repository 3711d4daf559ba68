/*
 * Checks how a backup path becomes records, warnings or an error, on inputs the tests build
 * themselves: plain files, folders, test zips, LevelDB folders and raw UTF-16 text. Data exports
 * are told by their topics and block warnings, full backups by the assistant names scraped from
 * Local Storage bytes. Some inputs put a decoy state beside the right one under another assistant
 * name, so that a wrong choice shows in the comparison. The error texts are compared whole where
 * they are fixed, and by kind or prefix where part of them comes from below.
 */
#include "core/repo/import/cherry_backup.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/value.hpp"
#include "core/repo/import/cherry_local_storage.hpp"
#include "core/repo/import/cherry_state.hpp"
#include "core/testing/import_archives.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::core {
namespace {

using namespace import_testing;

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Five blocks that draw two warnings: b1 and b5 are of supported kinds, b2 is the first image, b3
// the first tool, and b4 repeats a kind already reported. There is no files table, so no image can
// pass as an attachment.
constexpr std::string_view kDataJson = R"({"indexedDB": {"topics": [{"id": "t1"}],
  "message_blocks": [{"id": "b1", "messageId": "m", "type": "main_text"},
                     {"id": "b2", "messageId": "m", "type": "image"},
                     {"id": "b3", "messageId": "m", "type": "tool"},
                     {"id": "b4", "messageId": "m", "type": "image"},
                     {"id": "b5", "messageId": "m", "type": "thinking"}]}})";

// Lets a zip's entries be written as nested braces: a list of pairs that start with a string
// becomes an object, any other list an array, so the result is an array of entry objects.
std::string entries_json(const Json& entries) { return entries.dump(); }

std::vector<std::string> codes(const CherryBackupRead& read) {
  std::vector<std::string> out;
  for (const ImportWarning& w : read.warnings) out.push_back(w.code);
  return out;
}

// The assistants of the state the reader found.
std::vector<std::string> assistant_names(const CherryBackupRead& read) {
  std::vector<std::string> names;
  // An assistant without a name shows as "-", so it fails the comparison instead of dropping out
  // of the list.
  for (const CherryAssistant& a : cherry_assistants(read.backup))
    names.push_back(a.name.value_or("-"));
  return names;
}

// Json::array is spelled out so that the single assistant stays a list and is not taken for an
// object by the brace rules.
Json assistants_slice(const std::string& name) {
  return {{"assistants", Json::array({{{"id", name}, {"name", name}, {"prompt", "p"}}})}};
}

TEST(CherryBackup, DataExportsInEveryForm) {
  testing::TempDir dir;
  // A lone file is read as data.json whatever its name; only a zip extension changes that.
  testing::write_file(dir / "export.bin", kDataJson);
  auto file = read_cherry_backup(dir / "export.bin");
  ASSERT_TRUE(file) << file.error().display();
  EXPECT_EQ(file->backup.indexed_db.topics.at(0).id, "t1");
  ASSERT_EQ(file->warnings.size(), 2u);
  EXPECT_EQ(file->warnings[0],
            (ImportWarning{
                "unsupported_block_type",
                "Cherry Studio block type 'image' will be preserved as readable Markdown.", "b2"}));
  EXPECT_EQ(file->warnings[1].source_id, "b3");

  // A folder with data.json and Local Storage is a data export.
  testing::write_file(dir / "both" / "data.json", "{}");
  // Were the Local Storage folder preferred here, the read would fail on the empty leveldb or
  // carry the full-backup warning; no warnings at all shows that data.json won.
  fs::create_directories(dir / "both" / "Local Storage" / "leveldb");
  auto both = read_cherry_backup(dir / "both");
  ASSERT_TRUE(both) << both.error().display();
  EXPECT_TRUE(both->warnings.empty());

  // The upper-case extension must still be recognised as a zip, and the attachment entry beside
  // data.json must not disturb the reading.
  const auto zip = make_test_zip(dir, "Backup.ZIP",
                                 entries_json({{{"name", "data.json"}, {"data", kDataJson}},
                                               {{"name", "Data/Files/a.png"}, {"data", "x"}}}));
  auto zipped = read_cherry_backup(zip);
  ASSERT_TRUE(zipped) << zipped.error().display();
  EXPECT_EQ(zipped->warnings.size(), 2u);

  // The mark is not skipped, so the error stands at the document's very first column although
  // valid JSON follows.
  testing::write_file(dir / "bom.json", "\xEF\xBB\xBF{}");
  EXPECT_EQ(read_cherry_backup(dir / "bom.json").error().display(),
            "Validation error: Invalid Cherry Studio backup data.json: expected value at line 1 "
            "column 1");
}

TEST(CherryBackup, WhatIsNoBackup) {
  testing::TempDir dir;
  fs::create_directories(dir / "empty");
  EXPECT_EQ(read_cherry_backup(dir / "empty").error().display(),
            "Validation error: Not a recognized Cherry Studio backup. Expected data.json or a full "
            "backup folder containing Local Storage/leveldb (from Settings → Backup).");
  auto missing = read_cherry_backup(dir / "missing.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), CoreError::Kind::Io);
  EXPECT_EQ(read_cherry_backup(dir / "missing.zip").error().kind(), CoreError::Kind::Io);
  testing::write_file(dir / "text.zip", "not an archive");
  // rfind from position 0 is a prefix test; the rest of the message is the archive reader's own
  // text and is left open.
  EXPECT_EQ(read_cherry_backup(dir / "text.zip")
                .error()
                .display()
                .rfind("Validation error: Invalid Cherry Studio zip backup: ", 0),
            0u);

  // An entry named data.json counts only at the root of the zip, not inside a folder.
  const auto nested = make_test_zip(dir, "nested.zip",
                                    entries_json({{{"name", "export/data.json"}, {"data", "{}"}}}));
  EXPECT_EQ(read_cherry_backup(nested).error().display(),
            "Validation error: Cherry Studio backup is missing data.json. Use Settings → Data "
            "Settings → Export Data, or a full backup zip that includes Local Storage.");
  // A metadata.json entry alone is enough for the zip to be taken as a full backup, so the
  // complaint is about the assistants and not about a missing data.json.
  const auto meta_only = make_test_zip(
      dir, "meta.zip", entries_json({{{"name", "backup/metadata.json"}, {"data", "{}"}}}));
  EXPECT_EQ(read_cherry_backup(meta_only).error().display(),
            "Validation error: Could not read Cherry Studio assistants from full backup Local "
            "Storage. Try Settings → Data Settings → Export Data (data.json) instead.");
  const auto bad_crc = make_test_zip(
      dir, "crc.zip", entries_json({{{"name", "data.json"}, {"data", "{}"}, {"bad_crc", true}}}));
  EXPECT_EQ(read_cherry_backup(bad_crc).error().kind(), CoreError::Kind::Io);
}

TEST(CherryBackup, FullBackupsFoundInRawLocalStorageBytes) {
  testing::TempDir dir;
  // Junk, the state at an odd offset, more junk; a second, smaller copy
  // cut short after its "assistants" member; a better one in LOG, which is
  // not a local-storage file.
  const std::string best = cherry_state_text(
      {{"assistants", assistants_slice("Chosen")}, {"llm", {{"providers", Json::array()}}}});
  const std::string cut = cherry_state_text({{"assistants", assistants_slice("Cut")}});
  const std::string better =
      cherry_state_text({{"assistants", assistants_slice("Better but in LOG, a longer name")},
                         {"llm", Json::object()}});
  std::string log = std::string("\x01\x02\xff", 3) + cherry_utf16le(best) + "\x07junk";
  // Without its last character the object never closes, so this copy cannot be parsed whole and
  // can only be scraped slice by slice.
  log += cherry_utf16le(cut.substr(0, cut.size() - 1));
  const fs::path leveldb = dir / "full" / "Local Storage" / "leveldb";
  testing::write_file(leveldb / "000003.log", log);
  testing::write_file(leveldb / "LOG", cherry_utf16le(better));
  // Writing a file below data.json makes that name a folder, which must not count as a data
  // export; the read has to go on to Local Storage.
  testing::write_file(dir / "full" / "data.json" / "placeholder", "");  // a folder named data.json
  auto read = read_cherry_backup(dir / "full");
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(assistant_names(*read), (std::vector<std::string>{"Chosen"}));
  EXPECT_EQ(codes(*read), (std::vector<std::string>{"full_backup_roles_only"}));
  EXPECT_TRUE(read->backup.indexed_db.topics.empty());

  // In a zip: backslash names and upper-case extensions count, LOG and
  // MANIFEST do not; the copy cut short is still scraped.
  const auto zip = make_test_zip(
      dir, "full.zip",
      entries_json(
          {{{"name", "Local Storage\\leveldb\\000005.LDB"},
            {"data_hex", cherry_hex("\x05" + cherry_utf16le(cut.substr(0, cut.size() - 1)))}},
           {{"name", "Local Storage/leveldb/LOG"},
            {"data_hex", cherry_hex(cherry_utf16le(better))}},
           {{"name", "Local Storage/leveldb/MANIFEST-000001"},
            {"data_hex", cherry_hex(cherry_utf16le(better))}}}));
  // LOG and MANIFEST hold a complete state with "llm", which would outscore the cut one; getting
  // "Cut" proves that neither was read.
  auto zipped = read_cherry_backup(zip);
  ASSERT_TRUE(zipped) << zipped.error().display();
  EXPECT_EQ(assistant_names(*zipped), (std::vector<std::string>{"Cut"}));
}

TEST(CherryBackup, CandidatesScoreByAssistantsLengthAndLlm) {
  // 500 bytes with "llm" beat 9,000 without (10,501 against 9,001).
  const auto state = [](std::size_t length, bool llm) {
    // The assistants value is plain text of a chosen length, since only its size and the presence
    // of "llm" matter to the score.
    Json object = {{"assistants", std::string(length, 'a')}};
    if (llm) object["llm"] = "{}";
    return object.dump();
  };
  auto found = find_cherry_persisted_state(
      {cherry_utf16le(state(9000, false)), "\x01" + cherry_utf16le(state(500, true))});
  ASSERT_TRUE(found);
  EXPECT_TRUE((*found)->contains("llm"));
  // Equal scores: the one found first stays.
  auto tie = find_cherry_persisted_state({cherry_utf16le(R"({"assistants":"x","n":1})"),
                                          cherry_utf16le(R"({"assistants":"y","n":2})")});
  ASSERT_TRUE(tie);
  EXPECT_EQ((**tie)["n"], 1);
  // Control characters are cleaned where the state needs it; an unpaired
  // surrogate reads as U+FFFD and a pair as its character.
  std::string controls = cherry_utf16le("{\"assistants\":\"a\x01😀\",\x0b\"llm\":1}");
  // The two bytes are the lone high surrogate D800 in little-endian order; the length is given
  // because the first byte is zero and would end a C string.
  controls += std::string("\x00\xD8", 2);
  auto cleaned = find_cherry_persisted_state({controls});
  ASSERT_TRUE(cleaned);
  EXPECT_EQ(base::json::compact(**cleaned), "{\"assistants\":\"a 😀\",\"llm\":1}");
  // Nothing like a state: none.
  EXPECT_FALSE(find_cherry_persisted_state({cherry_utf16le("\"assistants\" and nothing"), ""}));
}

TEST(CherryBackup, LevelDbFoldersWrittenByPlyvel) {
  testing::TempDir dir;
  const std::string state = cherry_state_text(
      {{"assistants", assistants_slice("From LevelDB")}, {"llm", {{"providers", Json::array()}}}});
  const fs::path log_backup = dir / "log" / "Local Storage" / "leveldb";
  // A fatal assertion inside a helper returns only from the helper, so this wrapper is what stops
  // the test when the database could not be made.
  ASSERT_NO_FATAL_FAILURE(make_cherry_leveldb(dir, log_backup, state));
  auto from_log = read_cherry_backup(dir / "log");
  ASSERT_TRUE(from_log) << from_log.error().display();
  EXPECT_EQ(assistant_names(*from_log), (std::vector<std::string>{"From LevelDB"}));

  const fs::path table_backup = dir / "table" / "Local Storage" / "leveldb";
  ASSERT_NO_FATAL_FAILURE(make_cherry_leveldb(dir, table_backup, state, true));
  bool has_table = false;
  // Guards the case itself: without an .ldb file the second read would only repeat the log case.
  for (const auto& entry : fs::directory_iterator(table_backup)) {
    has_table = has_table || entry.path().extension() == ".ldb";
  }
  EXPECT_TRUE(has_table);
  auto from_table = read_cherry_backup(dir / "table");
  ASSERT_TRUE(from_table) << from_table.error().display();
  EXPECT_EQ(assistant_names(*from_table), (std::vector<std::string>{"From LevelDB"}));

  // A state larger than a log block (32 KiB) is split by the log's record
  // headers: the slices before the split are still scraped.
  Json big = assistants_slice("Before the split");
  // 40,000 characters exceed the 32,768 bytes of a log block in any encoding, so a split is
  // certain. The filler comes after the assistants, which keeps their slice ahead of it.
  const std::string filler(40'000, 'f');
  const std::string split =
      cherry_state_text({{"assistants", big}, {"paintings", {{"filler", filler}}}});
  const fs::path split_backup = dir / "split" / "Local Storage" / "leveldb";
  ASSERT_NO_FATAL_FAILURE(make_cherry_leveldb(dir, split_backup, split));
  auto from_split = read_cherry_backup(dir / "split");
  ASSERT_TRUE(from_split) << from_split.error().display();
  EXPECT_EQ(assistant_names(*from_split), (std::vector<std::string>{"Before the split"}));
}

TEST(CherryBackup, BlockWarningsAndContentText) {
  std::vector<ImportWarning> none;
  unsupported_block_warnings({}, none);
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(block_content_text(std::nullopt));
  // A JSON null inside a box counts as no content, just like an absent member, and not as the text
  // "null".
  EXPECT_FALSE(block_content_text(base::json::JsonBox(Json(nullptr))));
  EXPECT_EQ(block_content_text(base::json::JsonBox(Json("text"))), "text");
  EXPECT_EQ(block_content_text(base::json::JsonBox(Json(1.5))), "1.5");
  EXPECT_EQ(block_content_text(base::json::JsonBox(Json{{"a", 1}, {"b", {1, 2}}})),
            R"({"a":1,"b":[1,2]})");
}

}  // namespace
}  // namespace tarsk::core
