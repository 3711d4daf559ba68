// The chat-history imports in the real program: a ChatGPT export archive
// and a Kelivo backup made by the test are each imported through the bridge
// twice; the second run changes nothing.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/testing/import_archives.hpp"
#include "platform/loopback_http.hpp"
#include "tests/e2e_support/program_fixture.hpp"
#include "tests/support/command.hpp"
#include "tests/support/files.hpp"

namespace tarsk {
namespace {

using Json = nlohmann::ordered_json;

// Drives the import commands of a running program through its bridge, with backups built on the
// spot, and then reads the database and the documents folder to see what arrived. A test writes
// JSON and files under the home folder, usually zips them, starts the program and sends the
// command with ok() or error(). Most imports run twice, so that the second run proves duplicates
// are skipped. The kill tests build two large backups whose ids differ in their first letter and
// hand them to one shared helper, which tells the interrupted import's rows apart by that letter.
class ChatImportE2eTest : public testing::ProgramTest {
 protected:
  // What does not hold between the store's files and its rows: each file of
  // documents/files and documents/images that no stored-file row names, and
  // each row whose file is not there. Empty when they agree.
  std::vector<std::string> store_mismatches() {
    // A set, so that two rows naming one path count once and the lookup for each file on disk
    // stays cheap with hundreds of files.
    std::set<std::string> named;
    for (const std::string& path : column("SELECT storage_path FROM stored_files")) {
      named.insert(path);
    }
    std::vector<std::string> mismatches;
    const auto documents = home_.path() / "Documents" / "tarsk";
    for (const char* bucket : {"files", "images"}) {
      // The error_code forms keep a missing bucket folder from throwing: the iterator then equals
      // the end, the loop body never runs and the bucket counts as empty. Rows that name files in
      // it are still reported by the second loop.
      std::error_code ec;
      for (std::filesystem::directory_iterator it(documents / bucket, ec), end; !ec && it != end;
           it.increment(ec)) {
        // Rebuilds the path in the form the rows use, relative to the documents folder with a
        // forward slash, such as "images/cat.png". The walk does not descend, so a subfolder would
        // itself be reported as a file no row names.
        const std::string path = std::string(bucket) + "/" + it->path().filename().string();
        if (!named.contains(path)) mismatches.push_back("no row names " + path);
      }
    }
    // The opposite direction: this catches a row whose file was lost, which the walk over the
    // folders cannot see.
    for (const std::string& path : named) {
      if (!std::filesystem::exists(documents / path)) mismatches.push_back("missing " + path);
    }
    return mismatches;
  }
  // The start-up step removes what a killed import wrote, in the background:
  // waits up to 30 seconds for the files and rows to agree.
  void expect_store_agrees_with_rows() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::vector<std::string> mismatches = store_mismatches();
    // Polls instead of sleeping a fixed time, so a store that already agrees costs one check. Both
    // sides are read anew each time, because files and rows may still be changing.
    while (!mismatches.empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      mismatches = store_mismatches();
    }
    // front() on an empty vector would be undefined, but gtest evaluates the streamed values only
    // when the expectation fails, and then there is at least one mismatch.
    EXPECT_TRUE(mismatches.empty()) << mismatches.size() << " first: " << mismatches.front();
  }

  // Imports `first` once, then starts importing `second` (`count`
  // conversations, ids beginning "b") three times and kills the program at
  // a random moment of it: after each start again the import is there whole
  // (`whole`: conversations, messages and the stored files whose
  // `files_column` begins "b") or not at all. Then `second` imports in full.
  void expect_killed_import_all_or_nothing(const std::string& command,
                                           const std::filesystem::path& first,
                                           const std::filesystem::path& second, int count,
                                           const std::string& files_column,
                                           const std::string& whole) {
    ASSERT_NO_FATAL_FAILURE(start());
    // The first import serves as a stopwatch for the kills below. Both backups should therefore be
    // of like size, or the kill moments would not be spread over the second import.
    const auto began = std::chrono::steady_clock::now();
    ok(command, {{"path", first.string()}, {"options", Json::object()}});
    const auto one_import = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - began);

    std::mt19937 random(std::random_device{}());
    // Both ends are included. If the first import took 400 ms, the delay is drawn from 0 to 450
    // ms, so a kill can fall before the work begins, inside it, or just after it has finished.
    std::uniform_int_distribution<std::int64_t> moment(0, one_import.count() + 50);
    // A round may let the import commit before the kill. The later rounds then send a backup that
    // is already there, and the check still holds, since the rows stay whole.
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      // The request blocks until it is answered, so it needs its own thread while this one waits
      // to kill. Port, token and path are copied into the lambda, and anew each round, so the
      // thread never reads info_ while the fixture may be changing it.
      std::thread import([port = info_.port, token = info_.token, path = second.string(), command] {
        platform::LoopbackHttpClient client(port, std::chrono::seconds(60));
        platform::HttpCall request;
        request.method = "POST";
        request.target = "/ipc/" + command;
        request.headers = {{"Authorization", "Bearer " + token},
                           {"Content-Type", "application/json"}};
        request.body = Json{{"path", path}, {"options", Json::object()}}.dump();
        (void)client.send(request);
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(moment(random)));
      // The kill has to come before the join: joining first would wait for the import's answer and
      // nothing would be interrupted. The dead connection ends the request, whose result is
      // dropped because either outcome is allowed.
      run_->kill();
      import.join();
      // Starts on the same home folder, so the program meets whatever the killed run left in the
      // database and on disk.
      ASSERT_NO_FATAL_FAILURE(start());
      // One row with three counts joined by colons, such as "1500:3000:150". The first backup's
      // ids begin with "a", so LIKE 'b%' leaves them out.
      const auto rows = column(
          "SELECT (SELECT COUNT(*) FROM conversations WHERE id LIKE 'b%') || ':' || "
          "(SELECT COUNT(*) FROM messages WHERE id LIKE 'b%') || ':' || "
          "(SELECT COUNT(*) FROM stored_files WHERE " +
          files_column + " LIKE 'b%')");
      // A mixed result such as "1500:0:0" or "700:1400:70" would mean that part of an import was
      // committed by itself.
      EXPECT_TRUE(rows.at(0) == "0:0:0" || rows.at(0) == whole) << rows.at(0);
      // No file of the killed run outlives it unless its rows do.
      ASSERT_NO_FATAL_FAILURE(expect_store_agrees_with_rows());
    }
    const Json last = ok(command, {{"path", second.string()}, {"options", Json::object()}});
    // The sum is the same whichever way the last round went: 1500 imported and 0 skipped if
    // nothing had survived, 0 and 1500 if the import had already committed.
    EXPECT_EQ(last["importedConversationCount"].get<int>() +
                  last["skippedDuplicateConversationCount"].get<int>(),
              count);
  }
};

// Covers the small ChatGPT case: ids, parent links, a warning for content that is not text,
// duplicate counting and the error texts.
TEST_F(ChatImportE2eTest, ChatGptExportImportsOnceThroughTheBridge) {
  const auto folder = home_.path() / "export";
  std::filesystem::create_directories(folder);
  // Two nodes, "a" being the child of "q" and the current node. The second part of "a" is an image
  // pointer with no text, which is what yields the single warning expected below.
  testing::write_file(folder / "conversations.json", R"({"conversations": [
    {"id": "c1", "title": "Hello", "create_time": 1700000000, "current_node": "a", "mapping": {
      "q": {"message": {"id": "q", "author": {"role": "user"}, "content": {"parts": ["Hi"]}}},
      "a": {"parent": "q", "message": {"id": "a", "author": {"role": "assistant"},
            "content": {"parts": ["Hello!", {"content_type": "image_asset_pointer"}]}}}}}]})");
  // The odd casing of Export.Zip checks that the archive is recognised whatever the case of its
  // extension. Changing folder first puts conversations.json at the root of the archive.
  const auto zipped = testing::run_command("cd " + testing::shell_quote(folder.string()) +
                                           " && zip -q Export.Zip conversations.json");
  ASSERT_EQ(zipped.exit_code, 0) << zipped.output;
  ASSERT_NO_FATAL_FAILURE(start());

  const Json args = {{"path", (folder / "Export.Zip").string()}};
  const Json first = ok("import_chatgpt_export", args);
  EXPECT_EQ(first["importedConversationCount"], 1);
  EXPECT_EQ(first["importedMessageCount"], 2);
  EXPECT_EQ(first["skippedDuplicateConversationCount"], 0);
  // An assertion rather than an expectation, because the next line indexes the first warning.
  ASSERT_EQ(first["warnings"].size(), 1u);
  EXPECT_EQ(first["warnings"][0]["sourceId"], "a");

  const Json second = ok("import_chatgpt_export", args);
  EXPECT_EQ(second["importedConversationCount"], 0);
  EXPECT_EQ(second["skippedDuplicateConversationCount"], 1);
  // Stored ids carry a "chatgpt-" prefix, and so does the parent link, while the warning above
  // names the bare source id. IFNULL shows the root's missing parent as "-".
  EXPECT_EQ(column("SELECT id || ':' || IFNULL(parent_message_id, '-') FROM messages ORDER BY id"),
            (std::vector<std::string>{"chatgpt-a:chatgpt-q", "chatgpt-q:-"}));
  EXPECT_EQ(column("SELECT COUNT(*) FROM messages"), (std::vector<std::string>{"2"}));
  // Each run leaves its own job row, even one that imported nothing. Ordered by rowid, the first
  // has no conflict and the second has one, the skipped conversation.
  EXPECT_EQ(column("SELECT conflict_count FROM import_jobs ORDER BY rowid"),
            (std::vector<std::string>{"0", "1"}));

  // rfind with position 0 can match only at the very start, so a result of 0 means that the text
  // begins with "IO error: ".
  EXPECT_EQ(error("import_chatgpt_export", {{"path", (folder / "missing.json").string()}})
                .rfind("IO error: ", 0),
            0u);
  EXPECT_EQ(error("import_chatgpt_export", Json::object()).find("path") != std::string::npos, true);
}

TEST_F(ChatImportE2eTest, KelivoBackupImportsOnceWithItsFilesAndProviders) {
  const auto folder = home_.path() / "kelivo";
  // The marker holds a path from a phone, while the backup has the file as upload/cat.png, so the
  // import must match the two by the end of the path. Message "q" names no provider or model,
  // which matters for the join below.
  testing::write_file(folder / "chats.json", R"({
    "conversations": [{"id": "k1", "title": "Trip"}],
    "messages": [
      {"id": "q", "role": "user", "content": "look [image:/sdcard/Kelivo/upload/cat.png]", "conversationId": "k1"},
      {"id": "a", "role": "assistant", "content": "A cat.", "conversationId": "k1",
       "providerId": "kp", "modelId": "gpt-4o-mini"}]})");
  testing::write_file(folder / "settings.json", R"({"provider_configs_v1": {"kp": {
    "apiKey": "sk-kelivo-secret-0123456789", "baseUrl": "https://api.example.com/v1",
    "models": ["gpt-4o-mini"]}}})");
  testing::write_file(folder / "upload" / "cat.png", "not really a png");
  const auto zipped =
      testing::run_command("cd " + testing::shell_quote(folder.string()) +
                           " && zip -qr ../backup.zip chats.json settings.json upload");
  ASSERT_EQ(zipped.exit_code, 0) << zipped.output;
  ASSERT_NO_FATAL_FAILURE(start());

  // Nothing else asks for the keys to be imported, and the check on provider_keys below relies on
  // this flag.
  const Json args = {{"path", (home_.path() / "backup.zip").string()},
                     {"options", {{"importProviderKeys", true}}}};
  const Json first = ok("import_kelivo_backup", args);
  // Comparing the whole text also fixes the order of the fields, since ordered_json keeps them as
  // they were received, and shows that there are no others.
  EXPECT_EQ(first.dump(),
            R"({"importedConversationCount":1,"importedMessageCount":2,"importedFileCount":1,)"
            R"("importedProviderCount":1,"skippedDuplicateConversationCount":0,"warnings":[]})");
  const Json second = ok("import_kelivo_backup", args);
  EXPECT_EQ(second["importedMessageCount"], 0);
  // This counts the providers the import handled, not new ones: it is 1 again on the second run
  // although provider_keys still holds one row afterwards.
  EXPECT_EQ(second["importedProviderCount"], 1);
  EXPECT_EQ(second["skippedDuplicateConversationCount"], 1);

  // The inner join drops any message without a provider, so two rows prove that both have one. "q"
  // is expected with kp and gpt-4o-mini although its JSON names neither.
  EXPECT_EQ(column("SELECT m.id || ':' || IFNULL(m.parent_message_id, '-') || ':' || p.name || ':' "
                   "|| m.model_id FROM messages m JOIN providers p ON p.id = m.provider_id "
                   "ORDER BY m.id"),
            (std::vector<std::string>{"a:q:kp:gpt-4o-mini", "q:-:kp:gpt-4o-mini"}));
  EXPECT_EQ(column("SELECT COUNT(*) FROM provider_keys"), (std::vector<std::string>{"1"}));
  EXPECT_EQ(column("SELECT model_id FROM models WHERE provider_id IN (SELECT id FROM providers "
                   "WHERE name = 'kp')"),
            (std::vector<std::string>{"gpt-4o-mini"}));
  // One row after two imports: the skipped conversation did not store its picture again.
  const auto stored = column("SELECT storage_path FROM stored_files");
  ASSERT_EQ(stored.size(), 1u);
  // The column holds JSON text. Its file_path must equal the row's storage_path, or the message
  // would point at no stored file.
  const auto attachments =
      Json::parse(column("SELECT attachments FROM messages WHERE id = 'q'").at(0));
  EXPECT_EQ(attachments.at(0)["file_path"], stored[0]);
  EXPECT_EQ(column("SELECT source_type FROM import_jobs"),
            (std::vector<std::string>{"kelivo", "kelivo"}));
  expect_secret_nowhere("sk-kelivo-secret-0123456789");

  const std::string path = (home_.path() / "backup.zip").string();
  // Options left out, options null, a flag that is a string, and a path that is a number. Unlike
  // the ChatGPT command, this one is refused when options are absent.
  for (const Json& bad : {Json{{"path", path}}, Json{{"path", path}, {"options", nullptr}},
                          Json{{"path", path}, {"options", {{"importProviderKeys", "yes"}}}},
                          Json{{"path", 5}, {"options", Json::object()}}}) {
    EXPECT_FALSE(error("import_kelivo_backup", bad).empty()) << bad.dump();
  }
  // No b.tar was written, yet the error is about the kind of backup and not about reading, so the
  // kind is checked before the file is opened.
  EXPECT_EQ(error("import_kelivo_backup",
                  {{"path", (home_.path() / "b.tar").string()}, {"options", Json::object()}}),
            "Validation error: Kelivo import requires a zip backup or an extracted backup "
            "directory containing chats.json");
  // Still the two successful runs: none of the refused calls left a job row.
  EXPECT_EQ(column("SELECT COUNT(*) FROM import_jobs"), (std::vector<std::string>{"2"}));
}

// A Kelivo backup of `count` conversations whose ids start with `prefix`,
// two messages each, every tenth naming one of ten files; zipped as
// {prefix}.zip in `home`.
std::filesystem::path write_kelivo_zip(const std::filesystem::path& home, const std::string& prefix,
                                       int count) {
  const auto folder = home / prefix;
  std::string conversations, messages;
  for (int c = 0; c < count; ++c) {
    const std::string id = prefix + std::to_string(c);
    conversations += std::string(c ? "," : "") + R"({"id":")" + id + R"("})";
    // For c = 230 the remainder by 10 is 0 and 230 % 100 / 10 is 3, so the message names f3.png.
    // Of 1500 conversations 150 carry a marker, each of the ten files being named 15 times.
    const std::string marker =
        c % 10 == 0 ? " [image:upload/f" + std::to_string(c % 100 / 10) + ".png]" : "";
    messages += std::string(c ? "," : "") + R"({"id":")" + id +
                R"(q","role":"user","content":"question)" + marker + R"(","conversationId":")" +
                id + R"("},{"id":")" + id +
                R"(a","role":"assistant","content":"answer","conversationId":")" + id + R"("})";
  }
  testing::write_file(folder / "chats.json", R"({"conversations":[)" + conversations +
                                                 R"(],"messages":[)" + messages + "]}");
  for (int f = 0; f < 10; ++f) {
    // The prefix is part of the content, so the files of backups "a" and "b" differ in their bytes
    // as well.
    testing::write_file(folder / "upload" / ("f" + std::to_string(f) + ".png"),
                        prefix + " file " + std::to_string(f));
  }
  const auto zipped = testing::run_command("cd " + testing::shell_quote(folder.string()) +
                                           " && zip -qr ../" + prefix + ".zip .");
  // gtest's ASSERT macros return without a value, so they cannot be used in a function that
  // returns a path.
  EXPECT_EQ(zipped.exit_code, 0) << zipped.output;
  return home / (prefix + ".zip");
}

// Killed at any moment of an import, the program leaves the import whole or
// not there at all; once started again, the same backup imports in full.
// The inline images of the messages an import wrote move into stored files
// once it commits (a payload in any ASCII case); a message that only names
// "data:image/" keeps its text.
TEST_F(ChatImportE2eTest, InlineImagesOfImportedMessagesMoveIntoStoredFiles) {
  const std::string png =
      "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+"
      "M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";
  const auto folder = home_.path() / "kelivo";
  // The j delimiter is needed because the text after the payload begins with a parenthesis and a
  // quote, which would end a plain raw string. The capital letters of DATA:IMAGE are the case
  // under test.
  testing::write_file(folder / "chats.json", R"j({"conversations": [{"id": "k1"}], "messages": [
      {"id": "q", "role": "user", "content": "![x](DATA:IMAGE/png;base64,)j" +
                                                 png + R"j()", "conversationId": "k1"},
      {"id": "a", "role": "assistant", "content": "Write `data:image/png;base64,` first.",
       "conversationId": "k1"}]})j");
  ASSERT_NO_FATAL_FAILURE(start());
  // The path is the folder itself, not a zip, so this also covers a backup that is already
  // extracted.
  const Json imported =
      ok("import_kelivo_backup", {{"path", folder.string()}, {"options", Json::object()}});
  EXPECT_EQ(imported["importedMessageCount"], 2);
  EXPECT_EQ(imported["warnings"].size(), 1u) << imported.dump();  // settings.json is missing
  // Each LIKE yields 1 or 0: "a" keeps its text and gains no link, "q" loses the payload and gains
  // one. SQLite's LIKE ignores ASCII case, so a DATA:IMAGE left behind in "q" would be noticed
  // too.
  EXPECT_EQ(column("SELECT id || ':' || (content LIKE '%data:image/%') || ':' || "
                   "(content LIKE '%tarsk-media://stored/%') FROM messages ORDER BY id"),
            (std::vector<std::string>{"a:1:0", "q:0:1"}));
  EXPECT_EQ(column("SELECT COUNT(*) FROM stored_files"), (std::vector<std::string>{"1"}));
  expect_store_agrees_with_rows();
}

TEST_F(ChatImportE2eTest, AKelivoImportKilledMidwayIsAllOrNothing) {
  constexpr int kCount = 1500;
  const auto first = write_kelivo_zip(home_.path(), "a", kCount);
  const auto second = write_kelivo_zip(home_.path(), "b", kCount);
  // Kelivo files are counted by their conversation's id. Each mention makes its own stored row, so
  // 1500 conversations give 150 rows although the backup holds only ten files.
  ASSERT_NO_FATAL_FAILURE(expect_killed_import_all_or_nothing(
      "import_kelivo_backup", first, second, kCount, "conversation_id", "1500:3000:150"));
  // Both backups together, twice 1500, 3000 and 150. Anything more would be a leftover or a double
  // import from the killed rounds.
  EXPECT_EQ(column("SELECT (SELECT COUNT(*) FROM conversations) || ':' || (SELECT COUNT(*) FROM "
                   "messages) || ':' || (SELECT COUNT(*) FROM stored_files)"),
            (std::vector<std::string>{"3000:6000:300"}));
  EXPECT_EQ(column("PRAGMA integrity_check"), (std::vector<std::string>{"ok"}));
}

// The scan tells what the import then brings; a second import brings
// nothing new; the reader's and the arguments' errors come back as texts.
TEST_F(ChatImportE2eTest, CherryStudioBackupScannedThenImportedThroughTheBridge) {
  const auto folder = home_.path() / "cherry";
  testing::write_file(folder / "data.json", core::import_testing::cherry_sample_export());
  testing::write_file(folder / "Data" / "Files" / "f1.png", "catpng!");
  const auto zipped = testing::run_command("cd " + testing::shell_quote(folder.string()) +
                                           " && zip -qr ../cherry.ZIP data.json Data");
  ASSERT_EQ(zipped.exit_code, 0) << zipped.output;
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string path = (home_.path() / "cherry.ZIP").string();

  // The scan runs before anything is imported, so its counts can be compared directly with those
  // the import returns.
  const Json scan = ok("scan_cherry_studio_import", {{"path", path}});
  const Json args = {{"path", path}, {"options", {{"importProviderKeys", true}}}};
  const Json first = ok("import_cherry_studio_backup", args);
  EXPECT_EQ(first["importedConversationCount"], scan["conversationCount"]);
  EXPECT_EQ(first["importedMessageCount"], scan["messageCount"]);
  EXPECT_EQ(first["importedProviderCount"], scan["importableProviderCount"]);
  EXPECT_EQ(first["importedRoleCount"], scan["importableRoleCount"]);
  EXPECT_EQ(first["skippedEmptyAssistantCount"], scan["skippedEmptyAssistantCount"]);
  EXPECT_EQ(first["importedFileCount"], 1);
  expect_secret_nowhere("sk-cherry-0001");

  // The same scan now finds the imported rows and reports both conversations and both roles as
  // duplicates.
  const Json again = ok("scan_cherry_studio_import", {{"path", path}});
  EXPECT_EQ(again["duplicateConversationCount"], 2);
  EXPECT_EQ(again["duplicateRoleCount"], 2);
  // The array form of the options: one flag.
  const Json second =
      ok("import_cherry_studio_backup", {{"path", path}, {"options", Json::array({true})}});
  EXPECT_EQ(second["importedConversationCount"], 0);
  EXPECT_EQ(second["skippedDuplicateConversationCount"], 2);
  EXPECT_EQ(second["importedFileCount"], 0);
  // Providers, keys, files and messages after two imports. The second run had the key flag set as
  // well and still added no row.
  EXPECT_EQ(column("SELECT (SELECT COUNT(*) FROM providers) || ':' || (SELECT COUNT(*) FROM "
                   "provider_keys) || ':' || (SELECT COUNT(*) FROM stored_files) || ':' || (SELECT "
                   "COUNT(*) FROM messages)"),
            (std::vector<std::string>{"2:2:1:5"}));

  EXPECT_NE(error("import_cherry_studio_backup", {{"path", path}, {"options", 5}})
                .find("struct CherryStudioImportOptions"),
            std::string::npos);
  // The array form takes exactly one element per option, so a second flag is refused, not ignored.
  EXPECT_FALSE(error("import_cherry_studio_backup",
                     {{"path", path}, {"options", Json::array({true, false})}})
                   .empty());
  EXPECT_FALSE(error("import_cherry_studio_backup", {{"path", path}}).empty());
  EXPECT_FALSE(error("scan_cherry_studio_import", Json::object()).empty());

  // The strict reader's texts, as the interface receives them.
  static const struct {
    std::string document;
    std::string error;
  } kDocuments[] = {
      {R"({"indexedDB": {"topics": [{"id": "t", "messages": [{"id": "m", "usage": {"total_tokens": 1.0}}]}]}})",
       "invalid type: floating point `1.0`, expected i64 at line 1 column 92"},
      {R"({"indexedDB": {"files": [{"id": "f", "name": "n", "name": "o"}]}})",
       "duplicate field `name` at line 1 column 56"},
      {R"({"indexedDB": {"topics": [{"id": "t", "skipped": 1, "skipped": 2}]}} x)",
       "trailing characters at line 1 column 70"},
  };
  for (const auto& c : kDocuments) {
    // One file is rewritten for each case. The error text says data.json whatever the file given
    // is called.
    testing::write_file(home_.path() / "bad.json", c.document);
    EXPECT_EQ(error("scan_cherry_studio_import", {{"path", (home_.path() / "bad.json").string()}}),
              "Validation error: Invalid Cherry Studio backup data.json: " + c.error);
  }
}

// A Cherry Studio zip of `count` topics of two messages, every tenth
// naming one of ten files.
std::filesystem::path write_cherry_zip(const std::filesystem::path& home, const std::string& prefix,
                                       int count) {
  Json topics = Json::array(), blocks = Json::array(), files = Json::array();
  for (int c = 0; c < count; ++c) {
    const std::string id = prefix + std::to_string(c);
    // For prefix "b" and c = 230 this gives " bf3", the id of one of the ten files written below,
    // with a space before it.
    const std::string file = c % 10 == 0 ? " " + prefix + "f" + std::to_string(c % 100 / 10) : "";
    // The file is named only inside the block's id, for example "b230bq bf3". The topic's blocks
    // list and the block itself must spell that id alike, or the message would lose its text along
    // with its file.
    topics.push_back({{"id", id},
                      {"messages",
                       {{{"id", id + "q"}, {"role", "user"}, {"blocks", {id + "bq" + file}}},
                        {{"id", id + "a"}, {"role", "assistant"}, {"blocks", {id + "ba"}}}}}});
    blocks.push_back({{"id", id + "bq" + file},
                      {"messageId", id + "q"},
                      {"type", "main_text"},
                      {"content", "question"}});
    blocks.push_back(
        {{"id", id + "ba"}, {"messageId", id + "a"}, {"type", "main_text"}, {"content", "answer"}});
  }
  const auto folder = home / prefix;
  for (int f = 0; f < 10; ++f) {
    const std::string name = prefix + "f" + std::to_string(f);
    // The id is the name without its extension: "bf3" stands for Data/Files/bf3.txt in the
    // archive.
    files.push_back({{"id", name}, {"name", name + ".txt"}});
    testing::write_file(folder / "Data" / "Files" / (name + ".txt"),
                        prefix + " file " + std::to_string(f));
  }
  testing::write_file(
      folder / "data.json",
      Json{{"indexedDB", {{"topics", topics}, {"message_blocks", blocks}, {"files", files}}}}
          .dump());
  const auto zipped = testing::run_command("cd " + testing::shell_quote(folder.string()) +
                                           " && zip -qr ../" + prefix + ".zip .");
  EXPECT_EQ(zipped.exit_code, 0) << zipped.output;
  return home / (prefix + ".zip");
}

// Killed at any moment of a Cherry Studio import, the program leaves it
// whole or not there at all; started again, the backup imports in full.
TEST_F(ChatImportE2eTest, ACherryImportKilledMidwayIsAllOrNothing) {
  constexpr int kCount = 1500;
  const auto first = write_cherry_zip(home_.path(), "a", kCount);
  const auto second = write_cherry_zip(home_.path(), "b", kCount);
  // Cherry files keep an id that begins with the backup's prefix, so they are counted by id. A
  // file is stored once however often it is named, which makes ten here against 150 for Kelivo.
  ASSERT_NO_FATAL_FAILURE(expect_killed_import_all_or_nothing(
      "import_cherry_studio_backup", first, second, kCount, "id", "1500:3000:10"));
  EXPECT_EQ(column("SELECT (SELECT COUNT(*) FROM conversations) || ':' || (SELECT COUNT(*) FROM "
                   "messages) || ':' || (SELECT COUNT(*) FROM stored_files)"),
            (std::vector<std::string>{"3000:6000:20"}));
  // The 20 stored files are shared by 300 messages, 150 from each backup, so sharing a row must
  // not cost a message its attachment.
  EXPECT_EQ(column("SELECT COUNT(*) FROM messages WHERE attachments != '[]'"),
            (std::vector<std::string>{"300"}));
  EXPECT_EQ(column("PRAGMA integrity_check"), (std::vector<std::string>{"ok"}));
}

}  // namespace
}  // namespace tarsk
