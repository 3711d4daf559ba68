/*
 * These tests run the Cherry Studio import end to end: a backup is built as a zip or a bare JSON
 * file, imported into a migrated database and a documents folder, and the outcome is read back
 * through SQL, the returned summary and the files on disk. The first fixture supplies the pool,
 * key and folder. A second one derives from it and builds message threads whose blocks pile up in
 * a shared array, so that array goes into the backup only after the last message is added. Several
 * tests import the same backup twice, or once more after a failure, because what a run leaves
 * behind decides what the next one skips.
 */
#include "core/repo/import/cherry_import.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>

#include "base/json/value.hpp"
#include "core/file_store.hpp"
#include "core/repo/provider/provider_rules.hpp"
#include "core/testing/import_archives.hpp"
#include "core/testing/migrated_database.hpp"
#include "tests/support/files.hpp"

namespace tarsk::core {
namespace {

using namespace import_testing;

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// A fixed key, so that the runs within a test, and the tests among themselves, work with the same
// one.
MasterKey cherry_master_key() {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(7);
  return MasterKey(bytes);
}

class CherryImportTest : public db_testing::MigratedDatabaseTest {
 protected:
  fs::path documents() const { return dir() / "documents"; }
  // The attachment's entry is named by its Cherry id and extension, f1.png, not by the name the
  // user sees, cat.png. Its content is seven bytes long, and the size checks below rest on that.
  fs::path sample_zip() {
    return make_test_zip(dir(), "cherry.zip",
                         Json::array({{{"name", "data.json"}, {"data", cherry_sample_export()}},
                                      {{"name", "Data/Files/f1.png"}, {"data", "catpng!"}}})
                             .dump());
  }
  Result<ImportSummary> run(const fs::path& path, bool keys) {
    return import_cherry_studio_backup(pool(), key_, documents(), {path, keys});
  }
  std::size_t files_on_disk() const {
    std::size_t n = 0;
    // The folder may not exist before a first file is stored, and the directory iterator throws on
    // a missing path, so that case counts as no files.
    if (!fs::exists(documents())) return 0;
    for (const auto& entry : fs::recursive_directory_iterator(documents())) {
      // Directories the store creates are walked but not counted; only regular files are.
      n += entry.is_regular_file() ? 1 : 0;
    }
    return n;
  }
  MasterKey key_ = cherry_master_key();
};

TEST_F(CherryImportTest, ImportsProvidersFilesRolesAndTopicsOnce) {
  const fs::path zip = sample_zip();
  auto first = run(zip, true);
  // A fatal assertion, as the next lines dereference the result: a failed import must end the test
  // here with its message.
  ASSERT_TRUE(first) << first.error().display();
  // The comparison is of text, so the order of the members and of the warnings is checked too. The
  // block b-tool is warned about twice, once as "will be preserved" and once as "was preserved",
  // and both warnings must stay.
  EXPECT_EQ(
      base::json::compact(import_summary_to_json(*first)),
      R"({"importedConversationCount":2,"importedMessageCount":5,"importedFileCount":1,)"
      R"("importedProviderCount":2,"importedRoleCount":3,"skippedDuplicateConversationCount":0,)"
      R"("skippedDuplicateRoleCount":0,"skippedEmptyAssistantCount":1,"warnings":[)"
      R"({"code":"unsupported_block_type","message":"Cherry Studio block type 'tool' will be preserved as readable Markdown.","sourceId":"b-tool"},)"
      R"({"code":"missing_file","message":"Cherry Studio attachment 'missing.pdf' is missing from the backup.","sourceId":"f2"},)"
      R"({"code":"assistant_empty_prompt","message":"Skipped Cherry Studio assistant 'a2' because it has no prompt or description.","sourceId":"a2"},)"
      R"({"code":"unsupported_block_type","message":"Cherry Studio block type 'tool' was preserved as Markdown.","sourceId":"b-tool"}]})");

  // Provider ids are looked up by name, since the rows of conversations and messages expected
  // below have to contain them.
  const std::string p1 = value("SELECT id FROM providers WHERE name = 'My OpenAI'");
  const std::string p4 = value("SELECT id FROM providers WHERE name = 'p4'");
  // In SQL, joining text with NULL gives NULL, which would lose the whole row text. Nullable
  // columns are therefore wrapped in IFNULL, and a "-" in the expected rows, here and below,
  // stands for NULL.
  EXPECT_EQ(column("SELECT name || '|' || provider_type || '|' || api_host || '|' || "
                   "IFNULL(api_path, '-') || '|' || enabled FROM providers ORDER BY name"),
            (std::vector<std::string>{"My OpenAI|openai|https://api.example.com:8443|/v1|1",
                                      "p4|anthropic|https://api.anthropic.com|-|0"}));
  // A key of eight characters is never stored whole as its prefix.
  EXPECT_EQ(value("SELECT key_prefix FROM provider_keys WHERE provider_id = '" + p4 + "'"),
            key_display_prefix("ak-short"));
  // Without this check the one above would also pass if the prefix function handed the whole key
  // back.
  EXPECT_NE(key_display_prefix("ak-short"), "ak-short");
  EXPECT_EQ(column("SELECT model_id || '|' || name || '|' || IFNULL(group_name, '-') || '|' || "
                   "json_extract(param_overrides, '$.reasoning_profile') FROM models ORDER BY "
                   "model_id"),
            (std::vector<std::string>{"claude-3|claude-3|-|anthropic_adaptive",
                                      "gpt-4o|GPT-4o|GPT|openai_reasoning_effort",
                                      "o1|o1|-|openai_reasoning_effort"}));

  // The row keeps Cherry's id, f1, and belongs to no conversation: the link to a message lives
  // only in that message's attachments. The size is that of the bytes in the archive.
  EXPECT_EQ(value("SELECT id || '|' || original_name || '|' || mime_type || '|' || size_bytes || "
                  "'|' || IFNULL(conversation_id, '-') FROM stored_files"),
            "f1|cat.png|image/png|7|-");
  EXPECT_EQ(files_on_disk(), 1u);

  // Three ways a role comes about: a1 has its own prompt, a3 has only a description, which then
  // serves as the prompt too, and the nameless one has no id, so its source_ref is NULL. The
  // assistant a2 has neither prompt nor description and leaves no row.
  EXPECT_EQ(
      column("SELECT name || '|' || IFNULL(description, '-') || '|' || system_prompt || "
             "'|' || tags_json || '|' || IFNULL(avatar_type, '-') || '|' || "
             "IFNULL(avatar_value, '-') || '|' || IFNULL(temperature, '-') || '|' || "
             "IFNULL(top_p, '-') || '|' || source_kind || '|' || IFNULL(source_ref, '-') || "
             "'|' || opening_questions_v2_json FROM roles ORDER BY name"),
      (std::vector<std::string>{
          R"(Describer|Only a description|Only a description|[]|-|-|0.25|-|cherry_studio|a3|{"version":2,"items":[]})",
          R"(Nameless id|-|p|[]|-|-|-|-|cherry_studio|-|{"version":2,"items":[]})",
          R"(Writer|helps|Write well|["work","home"]|emoji|✍️|-|0.5|cherry_studio|a1|{"version":2,"items":[]})"}));

  // The conversations hold " Write well " with its outer spaces, while the role above holds "Write
  // well": only the role's prompt is trimmed. The counts, 3 and 2, add up to the five messages of
  // the summary.
  EXPECT_EQ(
      column("SELECT id || '|' || title || '|' || provider_id || '|' || model_id || '|' || "
             "IFNULL(system_prompt, '-') || '|' || message_count || '|' || mode FROM "
             "conversations ORDER BY id"),
      (std::vector<std::string>{"t1|Trip plans|" + p1 + "|gpt-4o| Write well |3|chat",
                                "t3|Cherry Studio Chat|" + p4 + "|claude-3| Write well |2|chat"}));
  // Conversation times are Unix seconds: 1704067200 is 2024-01-01T00:00:00Z, and 1704412800 is
  // four days later.
  EXPECT_EQ(value("SELECT created_at || '|' || updated_at FROM conversations WHERE id = 't1'"),
            "1704067200|1704412800");
  EXPECT_EQ(value("SELECT updated_at FROM conversations WHERE id = 't3'"), "1704200000");
  // A message's parent is the one before it in its topic, so m3 follows m2 though both are
  // replies, and m4 starts the second topic without one. The failed m3 has its error text as
  // content, the tool block in m4 becomes a Markdown heading with fenced JSON, and m5 keeps its
  // row although its content is empty.
  EXPECT_EQ(column("SELECT id || '|' || role || '|' || IFNULL(parent_message_id, '-') || '|' || "
                   "status || '|' || provider_id || '|' || model_id || '|' || IFNULL(thinking, "
                   "'-') || '|' || IFNULL(token_count, '-') || '|' || IFNULL(tokens_per_second, "
                   "'-') || '|' || IFNULL(first_token_latency_ms, '-') || '|' || content FROM "
                   "messages ORDER BY id"),
            (std::vector<std::string>{
                "m1|user|-|complete|" + p1 + "|gpt-4o|-|-|-|-|Look at this",
                "m2|assistant|m1|complete|" + p1 + "|gpt-4o|Hmm|15|2.5|300|Answer",
                "m3|assistant|m2|error|" + p1 + "|gpt-4o|-|-|-|-|rate limited",
                "m4|tool|-|complete|" + p4 +
                    "|claude-3|-|-|-|-|Tool said\n\n### Cherry Studio tool block: search\n```json\n"
                    "{\"q\":\"x\"}\n```",
                "m5|system|m4|complete|" + p4 + "|claude-3|-|-|-|-|"}));
  // Parsed and checked member by member, so that further members of an attachment do not break the
  // test.
  const auto attachments =
      nlohmann::json::parse(value("SELECT attachments FROM messages WHERE id = 'm1'"));
  ASSERT_EQ(attachments.size(), 1u);
  EXPECT_EQ(attachments[0]["id"], "f1");
  EXPECT_EQ(attachments[0]["file_name"], "cat.png");
  EXPECT_EQ(attachments[0]["file_size"], 7);
  // A message without attachments holds an empty JSON array, not NULL.
  EXPECT_EQ(value("SELECT attachments FROM messages WHERE id = 'm2'"), "[]");
  EXPECT_EQ(value("SELECT source_type || '|' || status || '|' || conflict_count || '|' || "
                  "(created_at GLOB '???\?-?\?-?? ??:??:?\?') FROM import_jobs"),
            "cherry_studio|success|0|1");
  EXPECT_EQ(value("SELECT summary_json FROM import_jobs"),
            base::json::compact(import_summary_to_json(*first)));

  // Again: providers and keys found again, the file skipped by its id, the
  // roles and topics counted as duplicates (the role without id is new).
  auto second = run(zip, true);
  ASSERT_TRUE(second) << second.error().display();
  // The expected text ends just after the "warnings" key, so the comparison covers the counts and
  // leaves the warnings of the second run open. Providers found again still count as imported,
  // hence 2 here while the table keeps its two rows.
  constexpr std::string_view kSecond =
      R"({"importedConversationCount":0,"importedMessageCount":0,"importedFileCount":0,)"
      R"("importedProviderCount":2,"importedRoleCount":1,"skippedDuplicateConversationCount":2,)"
      R"("skippedDuplicateRoleCount":2,"skippedEmptyAssistantCount":1,"warnings":)";
  EXPECT_EQ(base::json::compact(import_summary_to_json(*second)).substr(0, kSecond.size()),
            kSecond);
  // The totals after two runs, in the order of the query: two providers, two keys, three models,
  // one file, four roles (three from the first run and the one without id again), five messages,
  // and two jobs, since a run that adds little is still recorded.
  EXPECT_EQ(value("SELECT (SELECT COUNT(*) FROM providers) || '|' || (SELECT COUNT(*) FROM "
                  "provider_keys) || '|' || (SELECT COUNT(*) FROM models) || '|' || (SELECT "
                  "COUNT(*) FROM stored_files) || '|' || (SELECT COUNT(*) FROM roles) || '|' || "
                  "(SELECT COUNT(*) FROM messages) || '|' || (SELECT COUNT(*) FROM import_jobs)"),
            "2|2|3|1|4|5|2");
  EXPECT_EQ(files_on_disk(), 1u);
}

// Reads a bare data.json, which carries no attachment bytes, and leaves the providers out.
// Messages then need a provider and model from elsewhere, and the test takes both cases: no
// defaults in the settings, then defaults present.
TEST_F(CherryImportTest, WithoutKeysAndOutsideAZipEverythingTakesTheDefaults) {
  testing::write_file(dir() / "data.json", cherry_sample_export());
  auto summary = run(dir() / "data.json", false);
  ASSERT_TRUE(summary) << summary.error().display();
  EXPECT_EQ(summary->imported_provider_count, 0u);
  EXPECT_EQ(summary->imported_file_count, 0u);
  // The wording differs from that for a file absent from a zip: here the kind of backup is the
  // reason, not a gap in it.
  EXPECT_EQ(
      summary->warnings.at(1),
      (ImportWarning{"missing_file",
                     "Cherry Studio attachment 'f1.png' is only available in zip backups.", "f1"}));
  EXPECT_EQ(value("SELECT COUNT(*) FROM providers"), "0");
  // With no default in the settings, all messages fall back to the fixed pair cherry-studio and
  // unknown-model.
  EXPECT_EQ(column("SELECT DISTINCT provider_id || '|' || model_id FROM messages ORDER BY 1"),
            (std::vector<std::string>{"cherry-studio|unknown-model"}));
  EXPECT_EQ(value("SELECT attachments FROM messages WHERE id = 'm1'"), "[]");

  // The ids must be gone before the next run, or its topics would be skipped as duplicates and the
  // new defaults would never be used. Messages go first, as they refer to their conversations.
  exec("DELETE FROM messages; DELETE FROM conversations;");
  // Setting values are stored as JSON text, so the strings carry their own quotes; the ids read
  // from them, dp and dm, do not.
  exec(
      "INSERT INTO settings (key, value) VALUES ('default_provider_id', '\"dp\"'), "
      "('default_model_id', '\"dm\"')");
  ASSERT_TRUE(run(dir() / "data.json", false));
  EXPECT_EQ(column("SELECT DISTINCT provider_id || '|' || model_id FROM conversations"),
            (std::vector<std::string>{"dp|dm"}));
}

// Blocks of several messages interleaved in the backup: a message without a
// list takes its own in time order (two at one time as listed), one whose
// list names none of its blocks all of them, and of two blocks with one id
// the later wins, in small groups and in large ones.
TEST_F(CherryImportTest, EachMessageTakesItsOwnBlocksInTheirOrder) {
  Json blocks = Json::array();
  // Adds a block at the end of the backup's array, so the order of the calls below is the listed
  // order, which decides between two blocks of one time and between two with one id.
  const auto block = [&](std::string id, std::string message, std::string text, std::string at) {
    blocks.push_back({{"id", std::move(id)},
                      {"messageId", std::move(message)},
                      {"type", "main_text"},
                      {"createdAt", std::move(at)},
                      {"content", std::move(text)}});
  };
  // The blocks of ma come in the order A2, A1, A3, with A2 and A3 both at second 2. By time A1
  // moves to the front, and the tie keeps A2 before A3.
  block("a2", "ma", "A2", "2024-01-01T00:00:02Z");
  block("b1", "mb", "B1", "2024-01-01T00:00:05Z");
  block("a1", "ma", "A1", "2024-01-01T00:00:01Z");
  block("a3", "ma", "A3", "2024-01-01T00:00:02Z");
  block("b2", "mb", "B2-old", "2024-01-01T00:00:01Z");
  block("c1", "mc", "C1", "2024-01-01T00:00:03Z");
  block("b2", "mb", "B2", "2024-01-01T00:00:09Z");
  // Twenty ids, each given twice at one time, make forty blocks for a single message, the large
  // group. The list names only the even ids, so D0, D2 and so on up to D18 remain, ten texts, and
  // "old" must not appear.
  Json long_list = Json::array();
  for (int i = 0; i < 20; ++i) {
    const std::string id = "d" + std::to_string(i);
    block(id, "md", "old", "2024-01-01T00:00:00Z");
    block(id, "md", "D" + std::to_string(i), "2024-01-01T00:00:00Z");
    if (i % 2 == 0) long_list.push_back(id);
  }
  // mb lists b2 before b1 though b2 is later in time, so the list outranks the times. me names a1,
  // a block of ma: it must not take that text, and having no blocks of its own it ends up empty.
  const Json messages =
      Json::array({{{"id", "ma"}, {"role", "user"}, {"blocks", Json::array()}},
                   {{"id", "mb"}, {"role", "assistant"}, {"blocks", {"b2", "b1"}}},
                   {{"id", "mc"}, {"role", "user"}, {"blocks", {"nowhere"}}},
                   {{"id", "md"}, {"role", "assistant"}, {"blocks", long_list}},
                   {{"id", "me"}, {"role", "user"}, {"blocks", {"a1"}}}});
  const Json data = {{"localStorage", Json::object()},
                     {"indexedDB",
                      {{"topics", Json::array({{{"id", "t"}, {"messages", messages}}})},
                       {"message_blocks", blocks}}}};
  testing::write_file(dir() / "data.json", data.dump());
  auto summary = run(dir() / "data.json", false);
  ASSERT_TRUE(summary) << summary.error().display();
  EXPECT_EQ(column("SELECT id || '=' || content FROM messages ORDER BY id"),
            (std::vector<std::string>{"ma=A1\n\nA2\n\nA3", "mb=B2\n\nB1", "mc=C1",
                                      "md=D0\n\nD2\n\nD4\n\nD6\n\nD8\n\nD10\n\nD12\n\nD14\n\n"
                                      "D16\n\nD18",
                                      "me="}));
}

// The insert refused is that of m5, the last message, so the providers, roles, files and earlier
// messages have been handled by then and the rollback has real work to undo. Afterwards the same
// backup must import as if the failed run had never happened.
TEST_F(CherryImportTest, AFailureOnTheLastMessageRollsBackAndRemovesNewFiles) {
  const fs::path zip = sample_zip();
  // A file stored before the import, with its own row: it stays.
  const auto older =
      store_file_bytes(documents(), std::string_view("older bytes"), "o.txt", "text/plain");
  // If the file had already been there, the count of files on disk at the end would prove nothing.
  ASSERT_TRUE(older && older->newly_written);
  exec(
      "INSERT INTO stored_files (id, hash, original_name, mime_type, size_bytes, storage_path) "
      "VALUES ('old', '" +
      older->hash + "', 'o.txt', 'text/plain', 11, '" + older->storage_path + "')");
  // RAISE(ABORT) makes SQLite fail the insert with the text given, which is what the error below
  // shows after its prefix; problems met while rolling back or cleaning up would be added to that
  // text.
  exec(
      "CREATE TRIGGER refuse_last BEFORE INSERT ON messages WHEN NEW.id = 'm5' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto failed = run(zip, true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "Database error: refused");
  // Counts cannot be negative, so a sum of 0 proves all seven tables empty. That includes
  // import_jobs: a failed run leaves no record of a job.
  EXPECT_EQ(value("SELECT (SELECT COUNT(*) FROM providers) + (SELECT COUNT(*) FROM provider_keys) "
                  "+ (SELECT COUNT(*) FROM models) + (SELECT COUNT(*) FROM roles) + (SELECT "
                  "COUNT(*) FROM conversations) + (SELECT COUNT(*) FROM messages) + (SELECT "
                  "COUNT(*) FROM import_jobs)"),
            "0");
  EXPECT_EQ(column("SELECT id FROM stored_files"), (std::vector<std::string>{"old"}));
  // The one file left is the older one. The attachment written during the failed run has been
  // removed, since no row names it after the rollback.
  EXPECT_EQ(files_on_disk(), 1u);
  EXPECT_TRUE(fs::exists(documents() / older->storage_path));

  // The full count of five shows that nothing from the failed run passes for a duplicate now, and
  // the two files are the older one and the attachment written anew.
  exec("DROP TRIGGER refuse_last");
  auto again = run(zip, true);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(again->imported_message_count, 5u);
  EXPECT_EQ(files_on_disk(), 2u);
}

// A backup as Cherry Studio writes it: a message's image and file blocks
// carry the file's description (`file`), which no message field names; a
// regenerated reply stands beside the first under the same `askId`, the
// one shown `foldSelected`; a topic branched into a new one (listed first,
// as the newer) shares its first messages, ids and all, with the topic it
// came from.
class CherryThreadsTest : public CherryImportTest {
 protected:
  // Two names matter here: `name`, the id with its extension, matches the entry in the archive,
  // while `origin_name` is the one shown to the user. Callers whose file is in the archive pass
  // its true length as the size, such as 7 for "catpng!".
  static Json file(const std::string& id, const std::string& ext, const std::string& origin,
                   int size) {
    return {{"id", id},
            {"name", id + ext},
            {"origin_name", origin},
            {"path", "/home/me/.config/CherryStudio/Data/Files/" + id + ext},
            {"size", size},
            {"ext", ext},
            {"type", ext == ".png" ? "image" : "document"},
            {"created_at", "2025-03-01T09:59:00.000Z"},
            {"count", 1}};
  }
  // A message and its blocks: (type, text or the file shown).
  void message(Json& messages, const std::string& topic, const std::string& id,
               const std::string& role, const std::vector<std::pair<std::string, Json>>& parts,
               const std::string& ask = "", bool selected = false) {
    Json ids = Json::array();
    for (std::size_t i = 0; i < parts.size(); ++i) {
      // The topic is part of the block id because two topics may share message ids. Otherwise the
      // first block of q1 would have one id in both topics, and of two blocks with one id only the
      // later counts.
      const std::string block_id = topic + "-" + id + "-block-" + std::to_string(i);
      ids.push_back(block_id);
      Json block = {{"id", block_id},
                    {"messageId", id},
                    {"type", parts[i].first},
                    {"createdAt", "2025-03-01T10:00:00.000Z"},
                    {"status", "success"}};
      // Any type other than main_text is taken to show a file, so its second part has to be a file
      // description.
      if (parts[i].first == "main_text") {
        block["content"] = parts[i].second;
      } else {
        block["file"] = parts[i].second;
      }
      blocks_.push_back(std::move(block));
    }
    // All messages bear the same time, so their order can come only from their place in the topic,
    // never from createdAt.
    Json m = {{"id", id},
              {"role", role},
              {"assistantId", "default"},
              {"topicId", topic},
              {"createdAt", "2025-03-01T10:00:00.000Z"},
              {"status", "success"},
              {"blocks", ids}};
    // Replies alone name the question they answer. `useful` is true on all of them, so it cannot
    // tell which version is shown; `foldSelected` is written only when set, so its absence is what
    // an unselected reply looks like.
    if (role == "assistant") {
      m["modelId"] = "gpt-4o";
      m["model"] = {{"id", "gpt-4o"}, {"provider", "openai"}, {"name", "GPT-4o"}};
      m["askId"] = ask;
      m["useful"] = true;
      if (selected) m["foldSelected"] = true;
    }
    messages.push_back(std::move(m));
  }
  fs::path backup() {
    const Json image = file("F", ".png", "cat photo.png", 7);
    const Json pdf = file("G", ".pdf", "Отчёт 2024 年.pdf", 4);
    const Json lost = file("H", ".png", "lost.png", 3);
    Json trip = Json::array(), branch = Json::array();
    // Both topics receive the same three opening messages with the same ids: a question with an
    // image and a document, and two replies to it, the second selected. After that the threads
    // part.
    for (Json* thread : {&branch, &trip}) {
      const std::string topic = thread == &trip ? "trip" : "branch";
      message(*thread, topic, "q1", "user",
              {{"main_text", "Plan a trip"}, {"image", image}, {"file", pdf}});
      message(*thread, topic, "a1", "assistant", {{"main_text", "Day 1"}}, "q1");
      message(*thread, topic, "a1b", "assistant", {{"main_text", "Day 1, again"}}, "q1", true);
    }
    message(trip, "trip", "q2", "user", {{"main_text", "Add day 2"}, {"image", lost}});
    message(trip, "trip", "a2", "assistant", {{"main_text", "Day 2"}}, "q2");
    message(branch, "branch", "q3", "user", {{"main_text", "Add a museum"}});
    message(branch, "branch", "a3", "assistant", {{"main_text", "The Louvre"}}, "q3");
    // The blocks are copied in here, so all calls of message() have to come before this point. The
    // file list names H as well, though the archive below has no entry for it.
    const Json data = {
        {"time", 1740823200000},
        {"version", 5},
        {"localStorage", Json::object()},
        {"indexedDB",
         {{"topics",
           {{{"id", "branch"}, {"messages", branch}}, {{"id", "trip"}, {"messages", trip}}}},
          {"message_blocks", blocks_},
          {"files", {image, pdf, lost}},
          {"settings", Json::array()}}}};
    return make_test_zip(dir(), "cherry.zip",
                         Json::array({{{"name", "data.json"}, {"data", data.dump()}},
                                      {{"name", "Data/Files/F.png"}, {"data", "catpng!"}},
                                      {{"name", "Data/Files/G.pdf"}, {"data", "%PDF"}}})
                             .dump());
  }
  // Messages of one time are told apart by their order anchor and then by insertion, so the rows
  // come in thread order. A row shows the id, parent, version index, whether it is active, and the
  // content.
  std::vector<std::string> thread(const std::string& topic) {
    return column(
        "SELECT id || '|' || IFNULL(parent_message_id, '-') || '|' || version_index || '|' || "
        "is_active || '|' || content FROM messages WHERE conversation_id = '" +
        topic + "' ORDER BY created_at, order_anchor, rowid");
  }
  // Collects the blocks of all topics of one test, as the backup holds them in one table apart
  // from the messages.
  Json blocks_ = Json::array();
};

TEST_F(CherryThreadsTest, FilesReachTheirBlocksMessagesRepliesAreVersionsAndBranchesStayWhole) {
  const fs::path zip = backup();
  auto first = run(zip, false);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->imported_conversation_count, 2u);
  // Five messages per topic: the three shared ones are stored once for each topic. The files are
  // not doubled, so F and G count once although both copies of the question show them.
  EXPECT_EQ(first->imported_message_count, 10u);
  EXPECT_EQ(first->imported_file_count, 2u);
  // H is warned about twice: as a file missing from the archive, and as an image block that could
  // only be kept as Markdown. The blocks of F and G, whose files were found, give no warning.
  EXPECT_EQ(
      base::json::compact(Json(import_summary_to_json(*first))["warnings"]),
      R"([{"code":"missing_file","message":"Cherry Studio attachment 'H.png' is missing from )"
      R"(the backup.","sourceId":"H"},{"code":"unsupported_block_type","message":"Cherry )"
      R"(Studio block type 'image' was preserved as Markdown.","sourceId":"trip-q2-block-1"}])");

  // The branch keeps the ids it lists first; the topic it came from keeps
  // its whole thread under ids of its own. Each reply regenerated is a
  // version of one reply, the one shown the one the next question follows.
  EXPECT_EQ(thread("branch"), (std::vector<std::string>{
                                  "q1|-|0|1|Plan a trip",
                                  "a1|q1|0|0|Day 1",
                                  "a1b|q1|1|1|Day 1, again",
                                  "q3|a1b|0|1|Add a museum",
                                  "a3|q3|0|1|The Louvre",
                              }));
  // Only the three ids already taken by the branch get the "trip:" prefix; q2 and a2 are free and
  // stay as they are. Parents must follow the renaming, so q2 points to trip:a1b and not to the
  // a1b of the branch.
  EXPECT_EQ(thread("trip"),
            (std::vector<std::string>{
                "trip:q1|-|0|1|Plan a trip",
                "trip:a1|trip:q1|0|0|Day 1",
                "trip:a1b|trip:q1|1|1|Day 1, again",
                "q2|trip:a1b|0|1|Add day 2\n\n### Cherry Studio image block: lost.png\n```json\n"
                R"({"id":"H","name":"H.png","origin_name":"lost.png"})"
                "\n```",
                "a2|q2|0|1|Day 2",
            }));
  // Five rows but a count of 4, because the replaced reply, inactive in each topic, is not
  // counted.
  EXPECT_EQ(column("SELECT id || '|' || message_count FROM conversations ORDER BY id"),
            (std::vector<std::string>{"branch|4", "trip|4"}));

  // The image and the document the question's blocks show, in both copies.
  for (const char* id : {"q1", "trip:q1"}) {
    // The attachments come in the order of the blocks. Their types follow from the extensions, as
    // the backup itself says only "image" and "document".
    EXPECT_EQ(value(std::string("SELECT (SELECT group_concat(json_extract(a.value, '$.id') || "
                                "'|' || json_extract(a.value, '$.file_name') || '|' || "
                                "json_extract(a.value, '$.file_type') || '|' || "
                                "json_extract(a.value, '$.file_size'), ';') FROM "
                                "json_each(attachments) AS a) FROM messages WHERE id = '") +
                    id + "'"),
              "F|cat photo.png|image/png|7;G|Отчёт 2024 年.pdf|application/pdf|4")
        << id;
  }
  // The missing file leaves no attachment behind; its block survives only in the Markdown checked
  // above.
  EXPECT_EQ(value("SELECT attachments FROM messages WHERE id = 'q2'"), "[]");

  // The renamed messages must not come in again either: both topics are recognised, and the ten
  // messages and two files stay as they were.
  auto second = run(zip, false);
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ(second->imported_message_count, 0u);
  EXPECT_EQ(second->skipped_duplicate_conversation_count, 2u);
  EXPECT_EQ(value("SELECT (SELECT COUNT(*) FROM messages) || '|' || (SELECT COUNT(*) FROM "
                  "stored_files)"),
            "10|2");
}

// Files whose names in the backup hold Chinese, Cyrillic and accented
// letters (flagged UTF-8 in the zip, as archivers write them) are found and
// attached; one whose entry is a symbolic link is missing.
TEST_F(CherryThreadsTest, FilesNamedPastAsciiAreFoundInTheZip) {
  const std::vector<std::string> ids = {"照片", "Фото", "café", "linked"};
  Json files = Json::array(), messages = Json::array(), entries = Json::array();
  std::vector<std::pair<std::string, Json>> parts;
  for (const std::string& id : ids) {
    files.push_back(file(id, ".png", id + " origin.png", 3));
    parts.emplace_back("image", files.back());
    // For the symbolic link, the data is the path it points to. The import must neither follow the
    // link nor store that path as the picture.
    entries.push_back(
        {{"name", "Data/Files/" + id + ".png"}, {"data", id == "linked" ? "/etc/passwd" : "png"}});
    if (id == "linked") entries.back()["symlink"] = true;
  }
  message(messages, "t", "q", "user", parts);
  const Json data = {{"indexedDB",
                      {{"topics", {{{"id", "t"}, {"messages", messages}}}},
                       {"message_blocks", blocks_},
                       {"files", files}}}};
  // Here data.json comes after the attachments, while the other archives list it first, so finding
  // the files must not depend on it having been met before them.
  entries.push_back({{"name", "data.json"}, {"data", data.dump()}});
  auto summary = run(make_test_zip(dir(), "names.zip", entries.dump()), false);
  ASSERT_TRUE(summary) << summary.error().display();
  // Four files are described and three stored, the link being the one left out.
  EXPECT_EQ(summary->imported_file_count, 3u);
  EXPECT_EQ(summary->warnings.at(0).message,
            "Cherry Studio attachment 'linked.png' is missing from the backup.");
  EXPECT_EQ(value("SELECT (SELECT group_concat(json_extract(a.value, '$.file_name'), ';') FROM "
                  "json_each(attachments) AS a) FROM messages WHERE id = 'q'"),
            "照片 origin.png;Фото origin.png;café origin.png");
}

// A reply shown is the one marked so, else the last of its versions; a
// reply that names a question no other reply does is no version.
TEST_F(CherryThreadsTest, TheShownVersionIsTheSelectedOneElseTheLast) {
  Json messages = Json::array();
  message(messages, "t", "q", "user", {{"main_text", "Q"}});
  message(messages, "t", "r1", "assistant", {{"main_text", "R1"}}, "q");
  message(messages, "t", "r2", "assistant", {{"main_text", "R2"}}, "q");
  message(messages, "t", "r3", "assistant", {{"main_text", "R3"}}, "q");
  message(messages, "t", "q2", "user", {{"main_text", "Q2"}});
  message(messages, "t", "s1", "assistant", {{"main_text", "S1"}}, "q2", true);
  message(messages, "t", "s2", "assistant", {{"main_text", "S2"}}, "q2");
  message(messages, "t", "q3", "user", {{"main_text", "Q3"}});
  message(messages, "t", "u", "assistant", {{"main_text", "U"}}, "q3");
  const Json data = {
      {"indexedDB",
       {{"topics", {{{"id", "t"}, {"messages", messages}}}}, {"message_blocks", blocks_}}}};
  testing::write_file(dir() / "data.json", data.dump());
  ASSERT_TRUE(run(dir() / "data.json", false));
  // Of r1, r2 and r3 none is selected, so the last is active; of s1 and s2 the selected s1 is,
  // though s2 comes later. The next question hangs on the active version: q2 on r3 and q3 on s1.
  // The lone reply u keeps version 0.
  EXPECT_EQ(thread("t"), (std::vector<std::string>{"q|-|0|1|Q", "r1|q|0|0|R1", "r2|q|1|0|R2",
                                                   "r3|q|2|1|R3", "q2|r3|0|1|Q2", "s1|q2|0|1|S1",
                                                   "s2|q2|1|0|S2", "q3|s1|0|1|Q3", "u|q3|0|1|U"}));
  // Nine messages less the three inactive ones, r1, r2 and s2.
  EXPECT_EQ(value("SELECT message_count FROM conversations"), "6");
}

TEST_F(CherryImportTest, TokenCountsAndSpeedsFromUsageAndMetrics) {
  // The messages have neither role nor blocks, and the backup has no block table; it must still
  // read, and their status comes out as complete.
  testing::write_file(dir() / "tokens.json", R"({"indexedDB": {"topics": [{"id": "t", "messages": [
    {"id": "zero", "metrics": {"time_completion_millsec": 0, "completion_tokens": 5}},
    {"id": "one", "metrics": {"time_completion_millsec": 1, "time_first_token_millsec": 7},
     "usage": {"completion_tokens": 3, "total_tokens": 20}},
    {"id": "sum", "usage": {"prompt_tokens": 10, "completion_tokens": 5}},
    {"id": "half", "usage": {"prompt_tokens": 10}}]}]}})");
  ASSERT_TRUE(run(dir() / "tokens.json", false));
  // For "one", three tokens in one millisecond make 3000 a second, and the given total of 20 is
  // used. For "sum", 10 and 5 are added to 15. "half" lacks one part, so no total is stored, and
  // the zero time of "zero" gives no speed instead of a division by zero.
  EXPECT_EQ(
      column("SELECT id || '|' || IFNULL(token_count, '-') || '|' || IFNULL(tokens_per_second, "
             "'-') || '|' || IFNULL(first_token_latency_ms, '-') || '|' || status FROM "
             "messages ORDER BY rowid"),
      (std::vector<std::string>{"zero|-|-|-|complete", "one|20|3000.0|7|complete",
                                "sum|15|-|-|complete", "half|-|-|-|complete"}));
}

TEST_F(CherryImportTest, ReaderErrorsWriteNothingAndTypesAndMimeTables) {
  testing::write_file(dir() / "bad.json", R"({"indexedDB": {"topics": [{}]}})");
  // Column 28 is the closing brace of the empty topic, where the reader can first tell that the id
  // is absent.
  EXPECT_EQ(
      run(dir() / "bad.json", true).error().display(),
      "Validation error: Invalid Cherry Studio backup data.json: missing field `id` at line 1 "
      "column 28");
  EXPECT_EQ(value("SELECT COUNT(*) FROM import_jobs"), "0");

  // Outer blanks are ignored but letter case is not: " openai-responses " is recognised, while
  // "OpenAI" falls to custom, as do an empty type and an absent one.
  static const struct {
    std::optional<std::string> type;
    ProviderType expected;
  } kTypes[] = {{" openai-responses ", ProviderType::openai_responses},
                {"openai_responses", ProviderType::openai_responses},
                {"openai-response", ProviderType::openai_responses},
                {"openai", ProviderType::openai},
                {"OpenAI", ProviderType::custom},
                {"anthropic", ProviderType::anthropic},
                {"gemini", ProviderType::gemini},
                {"", ProviderType::custom},
                {std::nullopt, ProviderType::custom}};
  for (const auto& c : kTypes)
    EXPECT_EQ(cherry_provider_type(c.type), c.expected) << c.type.value_or("-");
  EXPECT_EQ(cherry_mime_type("docx"),
            "application/vnd.openxmlformats-officedocument.wordprocessingml.document");
  // An extension outside the table gets the general binary type, not an error. Extensions are
  // passed without their dot.
  EXPECT_EQ(cherry_mime_type("heic"), "application/octet-stream");
  EXPECT_EQ(cherry_mime_type("jpeg"), "image/jpeg");
}

}  // namespace
}  // namespace tarsk::core
