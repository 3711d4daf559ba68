/*
 * Runs the JSON export against a migrated test database and checks the text both as raw characters
 * and as a parsed document. The cases prepare tables with SQL, then either call the fixture's
 * exported(), which renders and parses in one go, or call write_json_export with sinks of their
 * own. Failures are checked by their display text, for a refusing sink and for a row that cannot
 * be decoded.
 */
#include "core/backup/json_export.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "core/testing/migrated_database.hpp"

namespace tarsk::core {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

class JsonExportTest : public db_testing::MigratedDatabaseTest {
 protected:
  // A failed export is reported here, then replaced by the text "null", which parses to a JSON
  // null, so the helper still returns instead of reading an absent value.
  base::json::Json exported(std::string* text_out = nullptr) {
    const auto exported = json_export_text(conn());
    EXPECT_TRUE(exported) << exported.error().display();
    const std::string text = exported.value_or("null");
    if (text_out) *text_out = text;
    return base::json::parse(text).value();
  }
  // Gives the keys in the iteration order of the JSON object; the order checks below mean
  // something only if that type keeps insertion order.
  static std::vector<std::string> keys_of(const base::json::Json& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    return keys;
  }
};

TEST_F(JsonExportTest, EmptyTablesGiveTheWholeShape) {
  // Clears these three tables so that the arrays below are expected to be empty, whatever rows the
  // migrated database starts with.
  exec("DELETE FROM providers; DELETE FROM models; DELETE FROM settings");
  std::string text;
  const auto doc = exported(&text);
  // Compares the streamed text with the parsed document printed again, so a difference in layout
  // fails even when the JSON values agree.
  EXPECT_EQ(text, base::json::pretty(doc));  // two spaces, no final newline
  EXPECT_THAT(keys_of(doc), ElementsAre("version", "exported_at", "media_payload", "tables"));
  EXPECT_EQ(doc["version"], "0.0.1");
  EXPECT_THAT(doc["exported_at"].get<std::string>(), HasSubstr("+00:00"));
  EXPECT_EQ(base::json::compact(doc["media_payload"]),
            R"({"included":false,"restorable":false,"note":"JSON backups contain stored_files )"
            R"(metadata only; use SQLite ZIP backups for restorable media bytes"})");
  EXPECT_THAT(keys_of(doc["tables"]),
              ElementsAre("conversations", "messages", "providers", "provider_keys", "models",
                          "settings", "gateway_keys", "stored_files"));
  for (const auto& [name, rows] : doc["tables"].items())
    EXPECT_EQ(rows, base::json::Json::array()) << name;
  EXPECT_THAT(text, HasSubstr("\"conversations\": []"));
}

// Every column under its name in the table's order; integers and flags as
// numbers, NULL and reals that are not finite as null, text as it is stored.
TEST_F(JsonExportTest, RowsKeepTheirColumnsAndValues) {
  // Leaves p1, inserted below, as the only provider, so index 0 is certain to be that row.
  exec("DELETE FROM providers");
  // SQLite reads 9e999 as infinity because it is beyond the range of a double, which gives a
  // stored value with no JSON number.
  exec(
      "INSERT INTO conversations (id, title, model_id, provider_id, created_at, updated_at, "
      "top_p, frequency_penalty, is_pinned) VALUES ('c1', 't', 'm', 'p', 5, 6, 0.5, 9e999, 1)");
  exec(
      "INSERT INTO messages (id, conversation_id, role, content, attachments, created_at) "
      "VALUES ('m1', 'c1', 'user', 'say \"hi\"\n\xe4\xbd\xa0\xe5\xa5\xbd', '[{\"id\":1}]', 7)");
  exec(
      "INSERT INTO providers (id, name, provider_type, api_host, enabled, sort_order, "
      "created_at, updated_at) VALUES ('p1', 'P', 'openai', 'https://h', 1, 0, 1, 1)");
  exec(
      "INSERT INTO provider_keys (id, provider_id, key_encrypted, key_prefix, enabled, "
      "rotation_index, created_at) VALUES ('k1', 'p1', 'ENCRYPTED==', 'sk-a...', 1, 0, 1)");
  const auto doc = exported();
  const auto& conversation = doc["tables"]["conversations"][0];
  // The count, together with the first and last names, catches a column added, dropped or moved to
  // an end while this test stays as it was.
  EXPECT_EQ(keys_of(conversation).size(), 37u);
  EXPECT_EQ(keys_of(conversation).front(), "id");
  EXPECT_EQ(keys_of(conversation).back(), "tab_pin_order");
  EXPECT_TRUE(conversation["temperature"].is_null());
  EXPECT_EQ(conversation["top_p"], 0.5);
  EXPECT_TRUE(conversation["frequency_penalty"].is_null());  // infinite
  EXPECT_EQ(conversation["is_pinned"], 1);
  EXPECT_TRUE(conversation["is_pinned"].is_number_integer());
  EXPECT_EQ(conversation["created_at"], 5);

  const auto& message = doc["tables"]["messages"][0];
  EXPECT_EQ(message["content"], "say \"hi\"\n\xe4\xbd\xa0\xe5\xa5\xbd");
  EXPECT_EQ(message["attachments"], "[{\"id\":1}]");  // not parsed
  EXPECT_THAT(keys_of(message),
              ElementsAre("id", "conversation_id", "role", "content", "provider_id", "model_id",
                          "token_count", "prompt_tokens", "completion_tokens", "attachments",
                          "thinking", "created_at", "branch_id", "parent_message_id",
                          "version_index", "is_active", "tool_calls_json", "tool_call_id", "status",
                          "tokens_per_second", "first_token_latency_ms"));
  EXPECT_EQ(base::json::compact(doc["tables"]["provider_keys"][0]),
            R"({"id":"k1","provider_id":"p1","key_encrypted":"ENCRYPTED==","key_prefix":"sk-a...",)"
            R"("enabled":1,"last_validated_at":null,"last_error":null,"rotation_index":0,)"
            R"("created_at":1})");
  EXPECT_EQ(doc["tables"]["providers"][0]["enabled"], 1);
}

TEST_F(JsonExportTest, NonAsciiTextIsWrittenAsItIs) {
  exec("INSERT INTO settings (key, value) VALUES ('note', '\xe4\xbd\xa0\xe5\xa5\xbd')");
  std::string text;
  exported(&text);
  EXPECT_THAT(text, HasSubstr("\"value\": \"\xe4\xbd\xa0\xe5\xa5\xbd\""));
  EXPECT_THAT(text, Not(HasSubstr("\\u")));
}

// Large tables are written in pieces, in order, and read back whole.
TEST_F(JsonExportTest, ALongExportComesInPieces) {
  // Each content is 600 random bytes in hex, 1200 characters, so 3000 rows give at least 3600000
  // bytes. Pieces close soon after 1048576 bytes, so this gives at least three.
  exec(
      "INSERT INTO conversations (id, title, model_id, provider_id, created_at, updated_at) "
      "VALUES ('c1', 't', 'm', 'p', 1, 1);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
      "INSERT INTO messages (id, conversation_id, role, content, created_at) "
      "SELECT 'm' || i, 'c1', 'user', hex(randomblob(600)), i FROM n");
  std::vector<std::size_t> pieces;
  std::string joined;
  const ExportWrite collect = [&](std::string_view piece) -> Result<void> {
    pieces.push_back(piece.size());
    joined.append(piece);
    return {};
  };
  ASSERT_TRUE(write_json_export(conn(), collect));
  EXPECT_GE(pieces.size(), 3u);
  const auto doc = base::json::parse(joined).value();
  EXPECT_EQ(doc["tables"]["messages"].size(), 3000u);
  EXPECT_EQ(doc["tables"]["messages"][2999]["id"], "m3000");

  // Fails on the first piece; the export must stop there and return this error unchanged.
  const ExportWrite refuse = [](std::string_view) -> Result<void> {
    return std::unexpected(CoreError::io("disk full"));
  };
  EXPECT_EQ(write_json_export(conn(), refuse).error().display(), "IO error: disk full");
  // An INTEGER column in SQLite still stores text that does not look like a number, so 'soon'
  // stays TEXT and the decoder rejects the row.
  exec("UPDATE messages SET created_at = 'soon' WHERE id = 'm7'");
  EXPECT_EQ(json_export_text(conn()).error().display(),
            "Database error: error decoding column \"created_at\": mismatched types: expected "
            "INTEGER, found TEXT");
}

}  // namespace
}  // namespace tarsk::core
