/*
 * Runs the Kelivo import end to end against a migrated database and a temporary folder, then
 * checks the summary, the rows and the files left on disk. The first tests share a fixture that
 * writes one backup and imports it into one database, so a second run meets what the first stored.
 * The last two make a fresh database per round and use a step hook to fail or kill the import at
 * the first file-system step, then the second, and so on, until a run gets through with no step
 * hit. After each broken run they import again without the hook, which shows that nothing left
 * behind blocks a retry.
 */
#include "core/repo/import/kelivo_import.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>

#include "base/json/value.hpp"
#include "core/file_store.hpp"
#include "core/repo/import/import_file_journal.hpp"
#include "core/testing/import_archives.hpp"
#include "core/testing/migrated_database.hpp"
#include "tests/support/files.hpp"

namespace tarsk::core {
namespace {

using namespace import_testing;
using Json = nlohmann::ordered_json;

// The same 32 bytes on every call, so no test depends on a random key.
MasterKey kelivo_master_key() {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(3);
  return MasterKey(bytes);
}

// c1: a failed request and its retry, then a second user message naming
// an image; c2: only a reply still streaming without content; c3: blank
// title, a bad creation time, a missing and an ambiguous attachment; c1
// again under the same id.
constexpr std::string_view kImportChats = R"({
  "conversations": [
    {"id": "c1", "title": " Trip ", "createdAt": "2025-01-31T08:05:09Z", "isPinned": true},
    {"id": "c2", "title": "Empty"},
    {"id": "c3", "title": "  ", "createdAt": "yesterday"},
    {"id": "c1", "title": "again"}],
  "messages": [
    {"id": "u1", "role": "user", "content": "hi [image:/storage/emulated/0/Kelivo/upload/a.png]", "conversationId": "c1",
     "timestamp": "2025-01-31T08:05:10Z"},
    {"id": "a1", "role": "assistant", "content": "HttpException: 500", "conversationId": "c1", "providerId": "kp"},
    {"id": "u2", "role": "user", "content": "hi", "conversationId": "c1"},
    {"id": "a2", "role": "assistant", "content": "hello", "conversationId": "c1", "providerId": "kp",
     "modelId": " gpt-4o ", "timestamp": "2025-02-01T00:00:00Z"},
    {"id": "u3", "role": "user", "content": "again [file:C:\\x\\a.png|a.png|image/png]", "conversationId": "c1"},
    {"id": "s1", "role": "assistant", "content": "", "conversationId": "c2", "isStreaming": true},
    {"id": "m1", "role": "user", "content": "[image:gone.png] [image:b.png] text", "conversationId": "c3",
     "modelId": "m-x", "timestamp": "1738310400"}]})";

// "kp" repeats its first key and, but for the spaces, its one model, so two keys and one model are
// expected of it. "nokeys" holds only a masked key and must yield no provider. "claude" has no
// base URL and no model list: its host comes from the provider type and its model from the
// override.
constexpr std::string_view kImportSettings = R"({
  "provider_configs_v1": {
    "kp": {"name": "Mine", "apiKey": "sk-first-key-123", "baseUrl": "https://api.example.com/v1/",
           "providerType": "openai", "models": ["gpt-4o", " gpt-4o "],
           "apiKeys": [{"key": "sk-second-key-456"}, {"key": "sk-first-key-123"}]},
    "nokeys": {"apiKey": "sk-****"},
    "claude": {"apiKey": "ak-1", "providerType": "anthropic", "modelOverrides": {"x": {"apiModelId": "claude-3", "name": " Claude "}}}}})";

// Repeated calls of run() share the database, the documents root and the master key; the checks on
// a second import rest on that.
class KelivoImportTest : public db_testing::MigratedDatabaseTest {
 protected:
  std::filesystem::path backup() const { return dir() / "backup"; }
  std::filesystem::path documents() const { return dir() / "documents"; }
  // An empty `settings` leaves settings.json out altogether instead of writing an empty file.
  // b.png lies in two folders with different bytes, which makes a marker giving only its name
  // ambiguous; a.png exists once and resolves.
  void write_backup(std::string_view settings = kImportSettings) {
    testing::write_file(backup() / "chats.json", kImportChats);
    if (!settings.empty()) testing::write_file(backup() / "settings.json", settings);
    testing::write_file(backup() / "upload" / "a.png", "image a");
    testing::write_file(backup() / "upload" / "b.png", "image b");
    testing::write_file(backup() / "images" / "b.png", "other b");
  }
  // The request's third field stays at its default, an empty journal folder, so these runs keep no
  // journal.
  Result<KelivoImportSummary> run(bool keys) {
    return import_kelivo_backup(pool(), key_, documents(), {backup(), keys});
  }
  // Counts files, not rows, so it also sees a file that no row names. The early return is needed
  // because the directory iterator throws on a missing folder, and the documents root may not
  // exist yet.
  std::size_t stored_files_on_disk() const {
    std::size_t n = 0;
    if (!std::filesystem::exists(documents())) return 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(documents())) {
      n += entry.is_regular_file() ? 1 : 0;
    }
    return n;
  }
  MasterKey key_ = kelivo_master_key();
};

TEST_F(KelivoImportTest, ImportsConversationsFilesAndProvidersOnce) {
  write_backup();
  auto first = run(true);
  ASSERT_TRUE(first) << first.error().display();
  // Two of the four conversations arrive: c2 has no message to show, and the second c1 is the one
  // duplicate. The five messages are u1, a1, a2 and u3 of c1 and m1 of c3; u2 is dropped as a
  // retry. The file count goes by attachments, so a.png, named by u1 and u3, counts twice.
  EXPECT_EQ(
      base::json::compact(import_summary_to_json(*first)),
      R"({"importedConversationCount":2,"importedMessageCount":5,"importedFileCount":2,)"
      R"("importedProviderCount":2,"skippedDuplicateConversationCount":1,"warnings":[)"
      R"({"code":"missing_attachment","message":"Kelivo attachment 'gone.png' is missing from the backup.","sourceId":"m1"},)"
      R"({"code":"ambiguous_attachment","message":"Kelivo attachment 'b.png' matched multiple files in the backup.","sourceId":"m1"}]})");

  // The provider is stored under its key in the settings, "kp", not under its "name", "Mine". Its
  // stored id is looked up here because the expected rows below have to contain it.
  const std::string kp = value("SELECT id FROM providers WHERE name = 'kp'");
  EXPECT_EQ(column("SELECT name || '|' || provider_type || '|' || api_host || '|' || "
                   "IFNULL(api_path, '-') || '|' || enabled FROM providers ORDER BY name"),
            (std::vector<std::string>{"claude|anthropic|https://api.anthropic.com|/v1|1",
                                      "kp|openai|https://api.example.com|/v1|1"}));
  // The prefix is the key's first eight characters and three dots. The list repeats
  // "sk-first-key-123", which is already held from "apiKey", so only the second key follows, at
  // index 1.
  EXPECT_EQ(column("SELECT key_prefix || '|' || rotation_index FROM provider_keys WHERE "
                   "provider_id = '" +
                   kp + "' ORDER BY rotation_index"),
            (std::vector<std::string>{"sk-first...|0", "sk-secon...|1"}));
  EXPECT_EQ(column("SELECT model_id || '|' || name || '|' || "
                   "json_extract(param_overrides, '$.reasoning_profile') FROM models WHERE "
                   "provider_id IN (SELECT id FROM providers) ORDER BY model_id"),
            (std::vector<std::string>{"claude-3|Claude|anthropic_adaptive",
                                      "gpt-4o|gpt-4o|openai_reasoning_effort"}));

  // created_at is the conversation's own time, 2025-01-31T08:05:09Z, and updated_at the latest
  // message time, a2's 2025-02-01T00:00:00Z. The count is 3 although four messages are stored,
  // since the inactive a1 is left out. The title keeps its spaces.
  EXPECT_EQ(
      value("SELECT title || '|' || provider_id || '|' || model_id || '|' || message_count || "
            "'|' || is_pinned || '|' || created_at || '|' || updated_at FROM conversations "
            "WHERE id = 'c1'"),
      " Trip |" + kp + "|unknown-model|3|1|1738310709|1738368000");
  // Each field falls back: a blank title becomes "Kelivo Chat", the unreadable "yesterday" gives
  // way to m1's timestamp, and with no provider named the id is "kelivo". The model is the one m1
  // names.
  EXPECT_EQ(value("SELECT title || '|' || provider_id || '|' || model_id || '|' || created_at FROM "
                  "conversations WHERE id = 'c3'"),
            "Kelivo Chat|kelivo|m-x|1738310400");
  // Without its marker u1 reads "hi", the same as u2, and only a failed reply stands between them,
  // so u2 is not stored and a2 becomes version 1 of the answer to u1. The failed a1 stays as
  // version 0, inactive and with status "error". u3 hangs on a2, the active version.
  EXPECT_EQ(column("SELECT id || '|' || role || '|' || IFNULL(parent_message_id, '-') || '|' || "
                   "version_index || '|' || is_active || '|' || status || '|' || provider_id || "
                   "'|' || model_id || '|' || content FROM messages WHERE conversation_id = 'c1' "
                   "ORDER BY rowid"),
            (std::vector<std::string>{
                "u1|user|-|0|1|complete|" + kp + "|unknown-model|hi",
                "a1|assistant|u1|0|0|error|" + kp + "|unknown-model|HttpException: 500",
                "a2|assistant|u1|1|1|complete|" + kp + "|gpt-4o|hello",
                "u3|user|a2|0|1|complete|" + kp + "|unknown-model|again"}));

  // Two markers of one file: two rows, one file.
  EXPECT_EQ(column("SELECT original_name || '|' || mime_type || '|' || conversation_id || '|' || "
                   "(created_at GLOB '???\?-?\?-?? ??:??:?\?') FROM stored_files ORDER BY rowid"),
            (std::vector<std::string>{"a.png|image/png|c1|1", "a.png|image/png|c1|1"}));
  EXPECT_EQ(stored_files_on_disk(), 1u);
  const auto attachments =
      nlohmann::json::parse(value("SELECT attachments FROM messages WHERE id = 'u1'"));
  ASSERT_EQ(attachments.size(), 1u);
  EXPECT_EQ(attachments[0]["file_name"], "a.png");
  // m1's two attachments, one missing and one ambiguous, leave an empty JSON array, not NULL; the
  // message itself is still imported.
  EXPECT_EQ(value("SELECT attachments FROM messages WHERE id = 'm1'"), "[]");
  EXPECT_EQ(value("SELECT source_type || '|' || status || '|' || conflict_count || '|' || "
                  "(created_at GLOB '???\?-?\?-?? ??:??:?\?') FROM import_jobs"),
            "kelivo|success|1|1");
  // The job row keeps the same JSON the caller gets, warnings included.
  EXPECT_EQ(value("SELECT summary_json FROM import_jobs"),
            base::json::compact(import_summary_to_json(*first)));

  auto second = run(true);
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ(second->imported_conversation_count, 0u);
  EXPECT_EQ(second->imported_message_count, 0u);
  EXPECT_EQ(second->imported_file_count, 0u);
  // The count covers providers that were reused as well as new ones, so it does not drop to 0 on a
  // second run.
  EXPECT_EQ(second->imported_provider_count, 2u);  // reused
  // c1, c3 and the repeated c1 are all stored by now. c2 is not counted: it was never stored,
  // having nothing to show.
  EXPECT_EQ(second->skipped_duplicate_conversation_count, 3u);
  // Providers, their keys (two for "kp", one for "claude") and file rows stay as they were; only
  // the job table grows, by one row per run.
  EXPECT_EQ(value("SELECT (SELECT COUNT(*) FROM providers) || '|' || (SELECT COUNT(*) FROM "
                  "provider_keys) || '|' || (SELECT COUNT(*) FROM stored_files) || '|' || "
                  "(SELECT COUNT(*) FROM import_jobs)"),
            "2|3|2|2");
}

TEST_F(KelivoImportTest, WithoutKeysEverythingTakesTheDefaults) {
  write_backup("");
  // Setting values are stored as JSON, so the double quotes belong to the value; the provider id
  // read from it is dp without them.
  exec("INSERT INTO settings (key, value) VALUES ('default_provider_id', '\"dp\"')");
  auto summary = run(false);
  ASSERT_TRUE(summary) << summary.error().display();
  EXPECT_EQ(summary->warnings.at(0).code, "missing_settings");
  EXPECT_EQ(value("SELECT COUNT(*) FROM providers"), "0");
  // The default provider takes the place of the backup's own "kp" too, because no provider was
  // imported that it could map to.
  EXPECT_EQ(column("SELECT DISTINCT provider_id FROM messages"), (std::vector<std::string>{"dp"}));
  // No provider: the first model named in the plan, as written.
  EXPECT_EQ(value("SELECT model_id FROM conversations WHERE id = 'c1'"), " gpt-4o ");
  EXPECT_EQ(value("SELECT model_id FROM messages WHERE id = 'u1'"), " gpt-4o ");
}

// The backup names one file that is new to the store (a.png) and one it holds already (b.png). A
// clean-up that removed whatever the failed run had named, not just what it wrote, would delete
// b.png as well.
TEST_F(KelivoImportTest, AFailureRemovesTheFilesItWroteAndKeepsOlderOnes) {
  write_backup();
  testing::write_file(backup() / "chats.json", R"({"conversations": [{"id": "c"}], "messages": [
    {"id": "x1", "role": "user", "content": "[image:upload/a.png]", "conversationId": "c"},
    {"id": "x2", "role": "user", "content": "[image:upload/b.png]", "conversationId": "c"},
    {"id": "x3", "role": "user", "content": "three", "conversationId": "c"}]})");
  // With the second b.png gone the name resolves to upload/b.png, so the run does reach the file
  // stored beforehand.
  std::filesystem::remove(backup() / "images" / "b.png");
  // upload/b.png is stored already, before the import.
  const auto older =
      store_file_bytes(documents(), std::string_view("image b"), "b.png", "image/png");
  // The file must be new at this point; otherwise its survival below would not show that it
  // predates the import.
  ASSERT_TRUE(older && older->newly_written);
  // x3 comes after the two messages that name files, so the run breaks off among its rows, not
  // while it reads the backup.
  exec(
      "CREATE TRIGGER refuse_third BEFORE INSERT ON messages WHEN NEW.id = 'x3' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto failed = run(true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), CoreError::Kind::Database);
  EXPECT_NE(failed.error().display().find("refused"), std::string::npos);
  // Counts cannot be negative, so a sum of 0 means that each table is empty. The providers were
  // asked for and are rolled back too, and a failed run leaves no job row.
  EXPECT_EQ(value("SELECT (SELECT COUNT(*) FROM providers) + (SELECT COUNT(*) FROM conversations) "
                  "+ (SELECT COUNT(*) FROM messages) + (SELECT COUNT(*) FROM stored_files) + "
                  "(SELECT COUNT(*) FROM import_jobs)"),
            "0");
  // Only the older b.png remains; a.png, written by the failed run, is gone.
  EXPECT_EQ(stored_files_on_disk(), 1u);
  EXPECT_TRUE(std::filesystem::exists(documents() / older->storage_path));
}

// Entry names that climb out of the archive or are absolute, and markers
// naming them: whatever is taken lands in the content-addressed store
// under the documents root, and nothing is written anywhere else.
TEST_F(KelivoImportTest, ArchiveNamesThatClimbOutStayInsideTheDocumentsRoot) {
  // Each inner list of pairs becomes a JSON object, which describes one entry of the zip.
  const auto zip = make_test_zip(
      dir(), "slip.zip",
      nlohmann::json::array(
          {{{"name", "chats.json"}, {"data", R"({"conversations": [{"id": "s"}], "messages": [
         {"id": "s1", "role": "user", "content": "[image:../../escape.png] [image:/abs/upload/x.png] [image:..\\..\\back.png]", "conversationId": "s"}]})"}},
           {{"name", "../../escape.png"}, {"data", "climbing"}},
           {{"name", "/abs/upload/x.png"}, {"data", "absolute"}},
           {{"name", "..\\..\\back.png"}, {"data", "backslashes"}}})
          .dump());
  auto summary = import_kelivo_backup(pool(), key_, documents(), {zip, false});
  ASSERT_TRUE(summary) << summary.error().display();
  EXPECT_EQ(summary->imported_message_count, 1u);
  for (const std::string& path : column("SELECT storage_path FROM stored_files")) {
    EXPECT_EQ(path.find(".."), std::string::npos) << path;
    EXPECT_TRUE(std::filesystem::is_regular_file(documents() / path)) << path;
  }
  // Two levels are checked because "../../" leads to a different folder depending on the start:
  // from the documents root it ends in the parent of the test folder, from the test folder itself
  // one level higher.
  const auto parent = dir().path().parent_path();
  for (const char* name : {"escape.png", "back.png"}) {
    EXPECT_FALSE(std::filesystem::exists(parent / name)) << name;
    EXPECT_FALSE(std::filesystem::exists(parent.parent_path() / name)) << name;
  }
  EXPECT_FALSE(std::filesystem::exists("/abs"));
  // Stored files get names of their own, so an entry's plain name anywhere below the test folder
  // would mean it had been unpacked there.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir().path())) {
    const auto name = entry.path().filename().string();
    EXPECT_TRUE(name != "escape.png" && name != "back.png" && name != "x.png") << entry.path();
  }
}

// Attachments named past ASCII, in a zip as Python's zipfile and most
// archivers write it (each such name in UTF-8, flagged so): every one is
// imported, as from the folder the zip was made from; an entry that is a
// symbolic link is no file of the backup, and its attachment is missing.
TEST_F(KelivoImportTest, AttachmentsNamedPastAsciiArriveFromAZipAsFromItsFolder) {
  const std::vector<std::string> names = {"doc 0 résumé.pdf", "文档 1 报告.pdf",
                                          "Документ 2 отчёт.txt", "photo 3 café ñ.png"};
  std::string content = "see";
  // The loop builds both sources from the same names and bytes, one as zip entries and one as a
  // folder, so any difference in the result comes from how the source is read.
  Json entries = Json::array();
  for (const std::string& name : names) {
    const bool image = name.ends_with(".png");
    content += image ? " [image:/storage/emulated/0/Kelivo/upload/" + name + "]"
                     : " [file:/storage/emulated/0/Kelivo/upload/" + name + "|" + name + "|" +
                           (name.ends_with(".pdf") ? "application/pdf" : "text/plain") + "]";
    entries.push_back({{"name", "upload/" + name}, {"data", "bytes of " + name}});
    testing::write_file(backup() / "upload" / name, "bytes of " + name);
  }
  content += " [image:/storage/emulated/0/Kelivo/upload/linked.png]";
  const std::string chats =
      Json{{"conversations", {{{"id", "n"}, {"title", "Names"}}}},
           {"messages",
            {{{"id", "n1"}, {"role", "user"}, {"content", content}, {"conversationId", "n"}}}}}
          .dump();
  testing::write_file(backup() / "chats.json", chats);
  entries.push_back({{"name", "chats.json"}, {"data", chats}});
  // The folder has no linked.png at all, so both sources should give the same warning for it.
  entries.push_back({{"name", "upload/linked.png"}, {"data", "/etc/passwd"}, {"symlink", true}});
  const auto zip = make_test_zip(dir(), "names.zip", entries.dump());

  const auto stored = [&] {
    return column(
        "SELECT original_name || '|' || mime_type || '|' || size_bytes FROM stored_files "
        "ORDER BY original_name");
  };
  std::vector<std::vector<std::string>> imported;
  for (const auto& source : {zip, backup()}) {
    SCOPED_TRACE(source.string());
    auto summary = import_kelivo_backup(pool(), key_, documents(), {source, false});
    ASSERT_TRUE(summary) << summary.error().display();
    // The second round finds the same bytes in the store already and still counts all of them: the
    // count does not depend on a file being newly written.
    EXPECT_EQ(summary->imported_file_count, names.size());
    ASSERT_EQ(summary->warnings.size(), 2u);  // settings.json, and the link
    EXPECT_EQ(summary->warnings[1].message,
              "Kelivo attachment 'linked.png' is missing from the backup.");
    imported.push_back(stored());
    // The ids are the same in both rounds. Were the rows kept, the second import would skip the
    // conversation as a duplicate and compare nothing.
    exec("DELETE FROM messages; DELETE FROM conversations; DELETE FROM stored_files;");
  }
  EXPECT_EQ(imported[0].size(), names.size());
  EXPECT_EQ(imported[0], imported[1]);
  // The size is in bytes, not characters: "bytes of " is 9 and "doc 0 résumé.pdf" is 18, as each é
  // takes two bytes in UTF-8. That makes 27.
  EXPECT_EQ(imported[0].front(), "doc 0 résumé.pdf|application/pdf|27");
}

// The file-system steps a killed child has left before it stops, or a
// run before one fails.
std::atomic<int> steps_left = 0;

// A Kelivo backup folder of one conversation naming three files.
std::filesystem::path write_three_file_backup(const std::filesystem::path& folder) {
  testing::write_file(folder / "chats.json", R"({"conversations": [{"id": "c"}], "messages": [
      {"id": "x1", "role": "user", "content": "[image:upload/a.png]", "conversationId": "c"},
      {"id": "x2", "role": "user", "content": "[image:upload/b.png] [file:upload/c.pdf|c.pdf|application/pdf]", "conversationId": "c"}]})");
  testing::write_file(folder / "upload" / "a.png", "image a");
  testing::write_file(folder / "upload" / "b.png", "image b");
  testing::write_file(folder / "upload" / "c.pdf", "file c");
  return folder;
}

// The regular files under `folder` (temporaries among them), none when it
// is missing.
std::size_t files_under(const std::filesystem::path& folder) {
  std::size_t files = 0;
  if (!std::filesystem::exists(folder)) return 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
    files += entry.is_regular_file() ? 1 : 0;
  return files;
}

// A run whose file writes fail at each step in turn (each temporary file
// made, each flush, each move into place, each folder's flush: the batch's
// thread does them while the rows are written) fails with that error, or
// goes through where a folder's flush is all that failed; a failed run
// leaves neither rows nor files nor temporaries nor its journal, and the
// next run imports everything.
TEST(KelivoImportFailedStepTest, AFailedFileStepFailsTheRunAndLeavesNothing) {
  const MasterKey key = kelivo_master_key();
  // There is no fixed upper bound: the loop ends at the first round whose step number is higher
  // than the number of steps a run takes.
  for (int step = 1;; ++step) {
    SCOPED_TRACE(step);
    // A new database and folder for each round, so that neither rows nor files of an earlier round
    // can hide a leftover or turn the import into a duplicate.
    db_testing::TestDatabase db;
    ASSERT_NO_FATAL_FAILURE(db.open());
    const auto backup = write_three_file_backup(db.dir() / "backup");
    const std::filesystem::path documents = db.dir() / "documents";
    const std::filesystem::path journals = db.dir() / "journals";
    steps_left = step;
    // Just one step fails: with `step` at 3 the counter goes 2, 1, 0 and the third call returns
    // EIO, while later calls go below zero and return 0. The counter is atomic because the batch's
    // thread calls the hook while this one waits or writes rows.
    set_stored_file_batch_step_hook_for_testing([] { return --steps_left == 0 ? EIO : 0; });
    auto failed = import_kelivo_backup(db.pool(), key, documents, {backup, false, journals});
    // Taken off before anything else runs, so the second import below works with an untouched file
    // system.
    set_stored_file_batch_step_hook_for_testing(nullptr);
    // A counter still above zero means the run had fewer steps than `step`. The bound of 12
    // therefore asks for at least eleven: making, flushing and moving three files gives nine, and
    // the folders' flushes add the rest.
    if (steps_left > 0) {
      // Every step was tried, and none failed.
      ASSERT_TRUE(failed) << failed.error().display();
      EXPECT_GE(step, 12);
      break;
    }
    if (failed) {
      // Only a folder's flush failed, which a store passes over.
      EXPECT_EQ(db.value("SELECT COUNT(*) FROM stored_files"), "3");
      EXPECT_EQ(files_under(documents), 3u);
      continue;
    }
    // The error has to be the file step's own, not a database error that followed from it.
    EXPECT_EQ(failed.error().kind(), CoreError::Kind::Io) << failed.error().display();
    EXPECT_EQ(db.value("SELECT (SELECT COUNT(*) FROM conversations) + (SELECT COUNT(*) FROM "
                       "messages) + (SELECT COUNT(*) FROM stored_files)"),
              "0");
    EXPECT_EQ(files_under(documents), 0u);
    EXPECT_EQ(files_under(journals), 0u);

    // The same database and documents root as the failed run: had it left the conversation behind,
    // this one would skip it and import no files.
    auto again = import_kelivo_backup(db.pool(), key, documents, {backup, false, journals});
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_EQ(again->imported_file_count, 3u);
    EXPECT_EQ(files_under(documents), 3u);
  }
}

// A run killed at each step of its file writes in turn (each temporary
// file made, each flush, each move into place): once the next start has
// replayed its journal, neither rows nor files nor temporaries are left,
// and a run after it imports everything.
TEST(KelivoImportKilledTest, AKilledRunLeavesNothingOnceItsJournalIsReplayed) {
  const MasterKey key = kelivo_master_key();
  for (int step = 1;; ++step) {
    SCOPED_TRACE(step);
    db_testing::TestDatabase db;
    ASSERT_NO_FATAL_FAILURE(db.open());
    const std::filesystem::path backup = db.dir() / "backup";
    const std::filesystem::path documents = db.dir() / "documents";
    const std::filesystem::path journals = db.dir() / "journals";
    write_three_file_backup(backup);

    // A child process is used because a kill cannot be imitated within the test: no destructor,
    // rollback or clean-up may run after it. The parent lives on to look at what is left.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      steps_left = step;
      // Set in the child only, so the parent's replay and second import run without it. SIGKILL
      // cannot be caught and ends the whole process, even when the batch's thread raises it.
      set_stored_file_batch_step_hook_for_testing([] {
        if (--steps_left == 0) ::raise(SIGKILL);
        return 0;
      });
      // The child opens the database file anew, since an SQLite connection must not be carried
      // across a fork; `db` and its pool stay the parent's.
      auto pool = open_database(db.database_file().string());
      // The outcome travels back as the exit code. The child leaves through _exit, so it neither
      // goes on with the test loop nor runs the destructors and exit handlers it copied from the
      // parent.
      const bool done =
          pool && import_kelivo_backup(*pool, key, documents, {backup, false, journals});
      ::_exit(done ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A normal exit means the step was never reached. The bound of 10 asks for at least nine
    // steps: three files, each made, flushed and moved.
    if (WIFEXITED(status)) {
      // The run went through: every step was tried.
      EXPECT_EQ(WEXITSTATUS(status), 0);
      EXPECT_GE(step, 10);
      EXPECT_EQ(db.value("SELECT COUNT(*) FROM stored_files"), "3");
      break;
    }
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    // Stands in for the next start of the program. One journal must be found at whichever step the
    // child died, so it has to be on disk before the first file step.
    const ImportJournalReplay replay = replay_import_file_journals(db.conn(), journals);
    EXPECT_EQ(replay.journals, 1u);
    EXPECT_TRUE(replay.problems.empty());
    EXPECT_EQ(db.value("SELECT (SELECT COUNT(*) FROM conversations) + (SELECT COUNT(*) FROM "
                       "messages) + (SELECT COUNT(*) FROM stored_files)"),
              "0");
    // Covers files already moved into place as well as temporaries, since the count takes in every
    // regular file.
    EXPECT_EQ(files_under(documents), 0u);

    auto again = import_kelivo_backup(db.pool(), key, documents, {backup, false, journals});
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_EQ(again->imported_file_count, 3u);
    EXPECT_EQ(files_under(documents), 3u);
    // Each row must point at a file that exists; equal counts alone would not show that rows and
    // files belong together.
    for (const std::string& path : db.column("SELECT storage_path FROM stored_files")) {
      EXPECT_TRUE(std::filesystem::is_regular_file(documents / path)) << path;
    }
  }
}

}  // namespace
}  // namespace tarsk::core
