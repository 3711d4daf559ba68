#include "core/repo/import/chatgpt_export_import.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <map>

#include "base/json/value.hpp"
#include "core/repo/import/import_zip.hpp"
#include "core/testing/import_archives.hpp"
#include "core/testing/migrated_database.hpp"
#include "core/testing/real_shaped_exports.hpp"
#include "tests/support/command.hpp"
#include "tests/support/files.hpp"

namespace tarsk::core {
namespace {

class ChatGptExportImportTest : public db_testing::MigratedDatabaseTest {
 protected:
  std::filesystem::path write_export(const std::string& json) {
    const auto file = dir() / "conversations.json";
    testing::write_file(file, json);
    return file;
  }
  Result<ChatGptImportSummary> run(const std::filesystem::path& file) {
    return import_chatgpt_export_work(pool(), dir() / "documents", file);
  }
};

// Two conversations of a branched chat share their first message; a third
// repeats the first conversation's id; a fourth has only a hidden message.
constexpr std::string_view kExport = R"([
  {"id": "c1", "title": "First", "create_time": 100, "mapping": {
    "q": {"message": {"id": "shared", "author": {"role": "user"}, "create_time": 1, "content": {"parts": ["Q"]}}},
    "a": {"parent": "q", "message": {"id": "a1", "create_time": 2, "content": {"parts": ["A1", {"type": "x"}]}}}},
   "current_node": "a"},
  {"id": "c2", "create_time": 200, "mapping": {
    "q": {"message": {"id": "shared", "author": {"role": "user"}, "create_time": 1, "content": {"parts": ["Q"]}}},
    "a": {"parent": "q", "message": {"id": "a2", "create_time": 3, "content": {"parts": ["A2"]}}},
    "b": {"parent": "a", "message": {"id": "b2", "create_time": 4, "content": {"parts": ["B2"]}}}},
   "current_node": "b"},
  {"id": " c1 ", "mapping": {"x": {"message": {"id": "other", "content": {"parts": ["X"]}}}}},
  {"id": "c4", "mapping": {"h": {"message": {"id": "h", "content": {"parts": ["H"]},
                                "metadata": {"is_user_system_message": true}}}}}])";

// Each conversation keeps its whole thread: the message the branched chat
// shares is stored in both, the second time under an id derived from its
// conversation, and the thread after it follows it there.
TEST_F(ChatGptExportImportTest, ImportsOnceChainsMessagesAndKeepsSharedOnesInBoth) {
  const auto file = write_export(std::string(kExport));
  auto first = run(file);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->imported_conversation_count, 2u);
  EXPECT_EQ(first->imported_message_count, 5u);
  EXPECT_EQ(first->skipped_duplicate_conversation_count, 1u);
  ASSERT_EQ(first->warnings.size(), 1u);
  EXPECT_EQ(first->warnings[0].code, "unsupported_content_part");

  EXPECT_EQ(column("SELECT id || ':' || title || ':' || provider_id || ':' || model_id || ':' || "
                   "message_count FROM conversations ORDER BY id"),
            (std::vector<std::string>{"chatgpt-c1:First:chatgpt-export:unknown-model:2",
                                      "chatgpt-c2:ChatGPT Chat:chatgpt-export:unknown-model:3"}));
  EXPECT_EQ(column("SELECT id || '|' || IFNULL(parent_message_id, '-') || '|' || version_index || "
                   "'|' || is_active || '|' || content FROM messages WHERE conversation_id = "
                   "'chatgpt-c2' ORDER BY created_at"),
            (std::vector<std::string>{"chatgpt-c2:chatgpt-shared|-|0|1|Q",
                                      "chatgpt-a2|chatgpt-c2:chatgpt-shared|0|1|A2",
                                      "chatgpt-b2|chatgpt-a2|0|1|B2"}));
  EXPECT_EQ(value("SELECT conversation_id || '|' || IFNULL(parent_message_id, '-') FROM messages "
                  "WHERE id = 'chatgpt-shared'"),
            "chatgpt-c1|-");
  EXPECT_EQ(value("SELECT parent_message_id FROM messages WHERE id = 'chatgpt-a1'"),
            "chatgpt-shared");

  auto second = run(file);
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ(second->imported_conversation_count, 0u);
  EXPECT_EQ(second->imported_message_count, 0u);
  EXPECT_EQ(second->skipped_duplicate_conversation_count, 3u);
  EXPECT_EQ(second->warnings.size(), 1u);
  EXPECT_EQ(value("SELECT COUNT(*) FROM messages"), "5");
  EXPECT_EQ(column("SELECT source_type || ':' || status || ':' || conflict_count FROM import_jobs "
                   "ORDER BY rowid"),
            (std::vector<std::string>{"chatgpt_export:success:1", "chatgpt_export:success:3"}));
  EXPECT_EQ(value("SELECT summary_json FROM import_jobs ORDER BY rowid LIMIT 1"),
            base::json::compact(import_summary_to_json(*first)));
}

// Conversations repeated from anywhere earlier in a large export are passed
// over, and messages are kept again in the conversation that shares them,
// whether the rows they repeat were written by the time their batch is
// looked up or still wait to be: every 50th of 400 conversations (four
// messages each) comes again at the end, and one more conversation shares a
// message with each of them.
TEST_F(ChatGptExportImportTest, RepeatsOfAnyEarlierBatchArePassedOver) {
  const auto conversation = [](const std::string& id, const std::vector<std::string>& messages) {
    std::string mapping;
    for (std::size_t m = 0; m < messages.size(); ++m) {
      mapping += (m == 0 ? "" : ",") +
                 fmt::format(R"("n{}":{{{}"message":{{"id":"{}",)"
                             R"("author":{{"role":"user"}},"create_time":{},)"
                             R"("content":{{"parts":["text"]}}}}}})",
                             m, m == 0 ? "" : fmt::format(R"("parent":"n{}",)", m - 1), messages[m],
                             m + 1);
    }
    return fmt::format(R"({{"id":"{}","create_time":1,"mapping":{{{}}},"current_node":"n{}"}})", id,
                       mapping, messages.size() - 1);
  };
  std::string json = "[";
  for (int c = 0; c < 400; ++c) {
    json += (c == 0 ? "" : ",") +
            conversation(fmt::format("c{}", c), {fmt::format("m{}-0", c), fmt::format("m{}-1", c),
                                                 fmt::format("m{}-2", c), fmt::format("m{}-3", c)});
  }
  std::vector<std::string> shared;
  for (int c = 0; c < 400; c += 50) {
    json += "," + conversation(fmt::format("c{}", c), {fmt::format("again{}", c)});
    shared.push_back(fmt::format("m{}-1", c));
  }
  shared.push_back("fresh");
  json += "," + conversation("sharing", shared) + "]";

  auto summary = run(write_export(json));
  ASSERT_TRUE(summary) << summary.error().display();
  EXPECT_EQ(summary->imported_conversation_count, 401u);
  EXPECT_EQ(summary->skipped_duplicate_conversation_count, 8u);
  EXPECT_EQ(summary->imported_message_count, 1609u);
  EXPECT_EQ(value("SELECT COUNT(*) FROM messages"), "1609");
  EXPECT_EQ(value("SELECT COUNT(*) FROM messages WHERE id LIKE 'chatgpt-again%'"), "0");
  EXPECT_EQ(value("SELECT message_count || '|' || (SELECT COUNT(*) FROM messages WHERE "
                  "conversation_id = 'chatgpt-sharing') FROM conversations WHERE id = "
                  "'chatgpt-sharing'"),
            "9|9");
  EXPECT_EQ(value("SELECT conversation_id FROM messages WHERE id = 'chatgpt-m350-1'"),
            "chatgpt-c350");
  EXPECT_EQ(value("SELECT conversation_id || '|' || parent_message_id FROM messages WHERE id = "
                  "'chatgpt-sharing:chatgpt-m350-1'"),
            "chatgpt-sharing|chatgpt-sharing:chatgpt-m300-1");
}

// The export's zip as the export writes it: conversations.json beside the
// files of the chats, whose names are in every script (flagged UTF-8, as
// the export and most archivers write such names).
TEST_F(ChatGptExportImportTest, AZipWhoseOtherEntriesAreNamedPastAsciiImports) {
  const auto zip = import_testing::make_test_zip(
      dir(), "export.zip",
      nlohmann::json::array({{{"name", "file-Ab12-Снимок экрана 2024.png"}, {"data", "png"}},
                             {{"name", "dalle-生成的图像.webp"}, {"data", "webp"}},
                             {{"name", "user-résumé café.pdf"}, {"data", "pdf"}},
                             {{"name", "conversations.json"}, {"data", std::string(kExport)}},
                             {{"name", "chat.html"}, {"data", "<html></html>"}}})
          .dump());
  auto summary = run(zip);
  ASSERT_TRUE(summary) << summary.error().display();
  EXPECT_EQ(summary->imported_conversation_count, 2u);
  EXPECT_EQ(summary->imported_message_count, 5u);
}

// A zip whose conversations.json is damaged is told so, whatever the bit
// a corruption flipped (in the data, the sizes, the headers), never as too
// large, and nothing of it is written; an entry that is a link is told as
// a link.
TEST_F(ChatGptExportImportTest, DamagedEntriesAndLinksAreToldAsWhatTheyAre) {
  const auto file = dir() / "real" / "conversations.json";
  std::filesystem::create_directories(file.parent_path());
  const auto counts = import_testing::write_real_chatgpt_export(file, 400 * 1024);
  const auto zipped = testing::run_command("cd " + testing::shell_quote(file.parent_path()) +
                                           " && zip -q ../export.zip conversations.json");
  ASSERT_EQ(zipped.exit_code, 0) << zipped.output;
  const std::string zip = testing::read_file(dir() / "export.zip");
  // Bits spread over the archive (each in the compressed data, which its
  // checksum covers), and the top bit of the size its central directory
  // declares, which made it declare more than 2 GiB: its data, whole and
  // checked, reads.
  std::vector<std::pair<std::size_t, int>> flips;
  constexpr int kFlips = 24;
  for (int flip = 0; flip < kFlips; ++flip)
    flips.emplace_back((flip + 1) * zip.size() / (kFlips + 1), flip % 8);
  const std::size_t central = zip.rfind("PK\x01\x02");
  ASSERT_NE(central, std::string::npos);
  flips.emplace_back(central + 24 + 3, 7);
  std::map<std::string, int> told;
  for (const auto& [at, bit] : flips) {
    std::string damaged = zip;
    damaged[at] = static_cast<char>(damaged[at] ^ (1 << bit));
    testing::write_file(dir() / "damaged.zip", damaged);
    auto result = run(dir() / "damaged.zip");
    if (result) {
      // A bit no reading depends on (a time stamp, an attribute).
      EXPECT_EQ(result->imported_conversation_count, counts.conversations) << at;
      exec("DELETE FROM messages; DELETE FROM conversations; DELETE FROM import_jobs;");
      ++told["read whole"];
      continue;
    }
    const std::string text = result.error().display();
    EXPECT_EQ(text.find("too large"), std::string::npos) << at << ": " << text;
    EXPECT_EQ(value("SELECT (SELECT COUNT(*) FROM conversations) + (SELECT COUNT(*) FROM "
                    "messages) + (SELECT COUNT(*) FROM import_jobs)"),
              "0")
        << at;
    ++told[text.substr(0, text.find(':', text.find(':') + 1))];
  }
  std::string counts_told;
  for (const auto& [what, n] : told) counts_told += what + ": " + std::to_string(n) + "\n";
  EXPECT_EQ(told, (std::map<std::string, int>{{"IO error: Import file is damaged", kFlips},
                                              {"read whole", 1}}))
      << counts_told;

  const auto link = import_testing::make_test_zip(
      dir(), "link.zip",
      R"([{"name": "conversations.json", "data": "/etc/passwd", "symlink": true}])");
  EXPECT_EQ(run(link).error().display(),
            "IO error: Import file is a symbolic link: conversations.json");
}

TEST_F(ChatGptExportImportTest, SettingsDefaultsAndAnEmptyExport) {
  exec(
      "INSERT INTO settings (key, value) VALUES ('default_provider_id', '\"p1\"'), "
      "('default_model_id', '\"m1\"')");
  auto summary = run(write_export(R"({"conversations": [
    {"mapping": {"n": {"message": {"content": {"parts": ["hi"]}}}}}]})"));
  ASSERT_TRUE(summary) << summary.error().display();
  EXPECT_EQ(value("SELECT id || provider_id || model_id FROM conversations"),
            "chatgpt-conversation-0p1m1");
  EXPECT_EQ(value("SELECT provider_id || model_id FROM messages"), "p1m1");

  auto empty = run(write_export("[]"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(base::json::compact(import_summary_to_json(*empty)),
            R"({"importedConversationCount":0,"importedMessageCount":0,)"
            R"("skippedDuplicateConversationCount":0,"warnings":[]})");
  EXPECT_EQ(value("SELECT COUNT(*) FROM import_jobs"), "2");
}

// The export is written as it is read: conversations read before an error
// that comes later in the file are rolled back with the rest.
TEST_F(ChatGptExportImportTest, ReaderErrorsWriteNothing) {
  const std::string good =
      R"({"id": "g", "mapping": {"m": {"message": {"id": "m", "content": {"parts": ["M"]}}}}})";
  const struct {
    std::string json;
    std::string_view error;
  } cases[] = {
      {R"([{"id": 5}])", "Validation error: Invalid ChatGPT conversations.json structure: "},
      {"[" + good + R"(, {"id": 5}])",
       "Validation error: Invalid ChatGPT conversations.json structure: "},
      {"[" + good + "] x", "Validation error: Invalid ChatGPT conversations.json: "},
      {"[" + good + ",", "Validation error: Invalid ChatGPT conversations.json: "},
  };
  for (const auto& c : cases) {
    auto failed = run(write_export(c.json));
    ASSERT_FALSE(failed) << c.json;
    EXPECT_TRUE(failed.error().display().starts_with(c.error)) << failed.error().display();
    EXPECT_EQ(value("SELECT (SELECT COUNT(*) FROM conversations) + (SELECT COUNT(*) FROM "
                    "messages) + (SELECT COUNT(*) FROM import_jobs)"),
              "0")
        << c.json;
  }
}

TEST_F(ChatGptExportImportTest, ADatabaseFailureRollsBackTheWholeRun) {
  // A trigger refuses the third message: nothing of the run stays.
  exec(
      "CREATE TRIGGER refuse_third BEFORE INSERT ON messages WHEN NEW.id = 'chatgpt-b2' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto failed = run(write_export(std::string(kExport)));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), CoreError::Kind::Database);
  EXPECT_EQ(value("SELECT (SELECT COUNT(*) FROM conversations) + (SELECT COUNT(*) FROM messages) + "
                  "(SELECT COUNT(*) FROM import_jobs)"),
            "0");
}

TEST_F(ChatGptExportImportTest, InlineImagesOfNewMessagesMoveIntoStoredFiles) {
  // A 1x1 PNG inline in the imported text.
  const std::string png =
      "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk"
      "+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";
  const std::string json = R"j([{"id": "img", "mapping": {"n": {"message": {"id": "m",
      "content": {"parts": ["look ![x](PNG)"]}}}}}])j";
  auto summary =
      run(write_export(json.substr(0, json.find("PNG")) + png + json.substr(json.find("PNG") + 3)));
  ASSERT_TRUE(summary) << summary.error().display();
  EXPECT_TRUE(summary->warnings.empty()) << summary->warnings.front().message;
  EXPECT_EQ(value("SELECT instr(content, 'data:image/') FROM messages WHERE id = 'chatgpt-m'"),
            "0");
  EXPECT_EQ(value("SELECT summary_json NOT LIKE '%inline_media%' FROM import_jobs"), "1");
}

// A conversations.json of 1.05 GiB (47,549 conversations of some 23 KB
// each, none large), made here and removed after: read a conversation at a
// time, it imports whole, past the most a file read whole may hold.
TEST_F(ChatGptExportImportTest, AnExportLargerThanAWholeReadMayHoldImports) {
  constexpr std::size_t kConversations = 47'549;
  constexpr std::uint64_t kBytes = 1'127'428'915;  // 1.05 GiB
  const auto file = dir() / "gib.json";
  {
    std::ofstream out(file, std::ios::binary);
    // Each conversation a question and its answer, and the export's other
    // members (a list of the pages it cites) to make up its share.
    const std::size_t share = kBytes / kConversations;
    std::uint64_t written = 1;
    out << '[';
    for (std::size_t c = 0; c < kConversations; ++c) {
      std::string conversation = fmt::format(
          R"({}{{"id":"c{}","title":"Chat {} — Ünïcödé 中文","create_time":1700000000.5,)"
          R"("current_node":"a","mapping":{{"q":{{"id":"q","message":{{"id":"q{}",)"
          R"("author":{{"role":"user"}},"content":{{"content_type":"text","parts":["Question {}"]}}}}}},)"
          R"("a":{{"id":"a","parent":"q","message":{{"id":"a{}","author":{{"role":"assistant"}},)"
          R"("content":{{"content_type":"text","parts":["Answer {}"]}}}}}}}},"safe_urls":[)",
          c == 0 ? "" : ",", c, c, c, c, c, c);
      // The last one ends the file at its size, the list's "]" after it.
      const std::size_t want = c + 1 == kConversations ? kBytes - written - 1 : share;
      const std::string url = "\"https://example.com/search?q=";
      conversation += url + std::string(want - conversation.size() - url.size() - 3, 'a') + "\"]}";
      out << conversation;
      written += conversation.size();
    }
    out << ']';
    ASSERT_TRUE(out.good());
  }
  ASSERT_GT(std::filesystem::file_size(file), kMaxImportFileBytes);
  auto summary = run(file);
  std::filesystem::remove(file);
  ASSERT_TRUE(summary) << summary.error().display();
  EXPECT_EQ(summary->imported_conversation_count, kConversations);
  EXPECT_EQ(summary->imported_message_count, 2 * kConversations);
  EXPECT_EQ(value("SELECT content FROM messages WHERE id = 'chatgpt-a47548'"), "Answer 47548");
}

}  // namespace
}  // namespace tarsk::core
