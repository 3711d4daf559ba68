// The first schema as the initial migration leaves it: which objects it
// creates and in what order, the SQL SQLite keeps for the tricky tables, the
// defaults, keys and ON DELETE actions as rows see them, the full-text index
// and the down step.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "migration/testing/migration_test_fixture.hpp"
#include "tests/support/text.hpp"

namespace tarsk::migration {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using testing::query_column;
using testing::query_value;

// The first migration of the list: the fixture applies a count of 1, and the ledger check in the
// down test expects just this name.
constexpr std::string_view kInit = "m20240101_000001_init";

// One row per table of the initial schema, parents before children: a
// minimal insert and the whole row it must read back as (columns in table
// order joined by '|', NULL as "NULL", reals with a decimal point, and a
// CURRENT_TIMESTAMP text as "<now>").
struct SeedRow {
  // Pasted unquoted into SELECT statements, so it must be a plain table name.
  const char* table;
  // Names few columns beyond the required ones, so that the rest of the row shows the defaults.
  const char* insert;
  // Compared with what rows() returns for SELECT *, so a column added, removed or moved in the
  // table changes the expected text.
  const char* row;
};

// seed() runs these from top to bottom with foreign keys on, so a row may refer only to rows above
// it: 'm1' needs 'c1', and the app needs 'cat1'. Later tests use the ids and values directly, such
// as 'hash1' for a duplicate key, 'h1' for a shared file hash and "hello there" for searches.
// Changing one here means changing them there too.
const SeedRow kSeedRows[] = {
    {"providers",
     "INSERT INTO providers (id, name, provider_type, api_host, created_at, updated_at) "
     "VALUES ('p1', 'OpenAI', 'openai', 'https://api.openai.com', 100, 200)",
     "p1|OpenAI|openai|https://api.openai.com|NULL|1|NULL|0|100|200"},
    {"provider_keys",
     "INSERT INTO provider_keys (id, provider_id, key_encrypted, created_at) "
     "VALUES ('k1', 'p1', 'enc', 100)",
     "k1|p1|enc||1|NULL|NULL|0|100"},
    {"models", "INSERT INTO models (provider_id, model_id, name) VALUES ('p1', 'gpt-4o', 'GPT-4o')",
     "p1|gpt-4o|GPT-4o|[]|NULL|1|NULL|chat|NULL"},
    {"conversations",
     "INSERT INTO conversations (id, title, model_id, provider_id, created_at, updated_at) "
     "VALUES ('c1', 'Chat', 'gpt-4o', 'p1', 100, 200)",
     "c1|Chat|gpt-4o|p1|NULL|NULL|NULL|NULL|NULL|NULL|0|0|0|{}|NULL|NULL|0|0|NULL|NULL|[]|[]|[]|"
     "100|"
     "200"},
    {"messages",
     "INSERT INTO messages (id, conversation_id, role, content, created_at) "
     "VALUES ('m1', 'c1', 'user', 'hello there', 100)",
     "m1|c1|user|hello there|NULL|NULL|NULL|[]|NULL|NULL|0|1|NULL|NULL|NULL|100"},
    {"categories", "INSERT INTO categories (id, name) VALUES ('cat1', 'Work')", "cat1|Work|0"},
    {"apps",
     "INSERT INTO apps (id, name, system_prompt, category_id, created_at, updated_at) "
     "VALUES ('a1', 'Helper', 'Be brief', 'cat1', 100, 200)",
     "a1|Helper||🤖|#22c55e|Be "
     "brief|NULL|NULL|NULL|NULL|NULL|cat1|0|[]|NULL|NULL|NULL|NULL|100|200"},
    {"gateway_keys",
     "INSERT INTO gateway_keys (id, name, key_hash, key_prefix, created_at) "
     "VALUES ('g1', 'CLI', 'hash1', 'tk-12', 100)",
     "g1|CLI|hash1|tk-12|NULL|1|100|NULL"},
    {"gateway_usage",
     "INSERT INTO gateway_usage (key_id, provider_id, created_at) VALUES ('g1', 'p1', 100)",
     "1|g1|p1|NULL|0|0|100"},
    {"settings", "INSERT INTO settings (key, value) VALUES ('theme', 'dark')", "theme|dark"},
    {"search_providers", "INSERT INTO search_providers (id, name) VALUES ('s1', 'Web')",
     "s1|Web|tavily|NULL|NULL|1|NULL|NULL|NULL|10|5000"},
    {"search_citations",
     "INSERT INTO search_citations (id, conversation_id, message_id, title, url, provider_id) "
     "VALUES ('sc1', 'c1', 'm1', 'Title', 'https://example.com', 's1')",
     "sc1|c1|m1|Title|https://example.com|NULL|s1|0"},
    {"mcp_servers", "INSERT INTO mcp_servers (id, name) VALUES ('mcp1', 'Files')",
     "mcp1|Files|stdio|NULL|NULL|NULL|NULL|1|ask|custom"},
    {"tool_descriptors",
     "INSERT INTO tool_descriptors (id, server_id, name) VALUES ('td1', 'mcp1', 'read')",
     "td1|mcp1|read|NULL|NULL"},
    {"tool_executions",
     "INSERT INTO tool_executions (id, conversation_id, server_id, tool_name) "
     "VALUES ('te1', 'c1', 'mcp1', 'read')",
     "te1|c1|NULL|mcp1|read|pending|NULL|NULL|NULL|NULL|<now>"},
    {"knowledge_bases", "INSERT INTO knowledge_bases (id, name) VALUES ('kb1', 'Docs')",
     "kb1|Docs|NULL|NULL|1"},
    {"knowledge_documents",
     "INSERT INTO knowledge_documents (id, knowledge_base_id, title, source_path, mime_type) "
     "VALUES ('kd1', 'kb1', 'Guide', 'guide.md', 'text/markdown')",
     "kd1|kb1|Guide|guide.md|text/markdown|0|pending"},
    {"retrieval_hits",
     "INSERT INTO retrieval_hits (id, conversation_id, message_id, knowledge_base_id, document_id, "
     "chunk_ref, preview) VALUES ('rh1', 'c1', 'm1', 'kb1', 'kd1', 'chunk-0', 'text')",
     "rh1|c1|m1|kb1|kd1|chunk-0|0.0|text"},
    {"memory_namespaces", "INSERT INTO memory_namespaces (id, name) VALUES ('ns1', 'Me')",
     "ns1|Me|global|NULL|NULL"},
    {"memory_items",
     "INSERT INTO memory_items (id, namespace_id, title, content) "
     "VALUES ('mi1', 'ns1', 'Fact', 'likes tea')",
     "mi1|ns1|Fact|likes tea|manual|<now>"},
    {"artifacts",
     "INSERT INTO artifacts (id, conversation_id, title) VALUES ('art1', 'c1', 'Plan')",
     "art1|c1|draft|Plan||markdown|0|<now>"},
    {"context_packs", "INSERT INTO context_packs (id, app_id, name) VALUES ('cp1', 'a1', 'Pack')",
     "cp1|a1|Pack||1"},
    {"context_sources",
     "INSERT INTO context_sources (id, conversation_id, type, ref_id, title) "
     "VALUES ('cs1', 'c1', 'file', 'f1', 'Notes')",
     "cs1|c1|NULL|file|f1|Notes|1|NULL"},
    {"conversation_branches",
     "INSERT INTO conversation_branches (id, conversation_id, parent_message_id, branch_label) "
     "VALUES ('cb1', 'c1', 'm1', 'Branch A')",
     "cb1|c1|m1|Branch A|0|NULL|<now>"},
    {"backup_manifests",
     "INSERT INTO backup_manifests (id, version, checksum, source_app_version) "
     "VALUES ('bm1', '1', 'abc', '0.1.0')",
     "bm1|1|<now>|0|abc|{}|0.1.0|NULL|0"},
    {"backup_targets", "INSERT INTO backup_targets (id) VALUES ('bt1')", "bt1|local|{}"},
    {"import_jobs", "INSERT INTO import_jobs (id, source_type) VALUES ('ij1', 'chatgpt')",
     "ij1|chatgpt|scanning|NULL|0|<now>"},
    {"program_policies", "INSERT INTO program_policies (id, program_name) VALUES ('pp1', 'cli')",
     "pp1|cli|[]|[]|NULL|NULL|NULL"},
    {"gateway_diagnostics",
     "INSERT INTO gateway_diagnostics (id, category, message) VALUES ('gd1', 'network', 'fine')",
     "gd1|network|ok|fine|<now>"},
    {"desktop_state", "INSERT INTO desktop_state (window_key) VALUES ('main')",
     "main|1200|800|NULL|NULL|0|1"},
    {"stored_files",
     "INSERT INTO stored_files (id, hash, original_name, size_bytes, storage_path, "
     "conversation_id) "
     "VALUES ('sf1', 'h1', 'a.png', 10, 'files/h1.png', 'c1')",
     "sf1|h1|a.png|application/octet-stream|10|files/h1.png|c1|<now>"},
    {"gateway_request_logs",
     "INSERT INTO gateway_request_logs (id, key_id, key_name, method, path, status_code, "
     "duration_ms, created_at) VALUES ('rl1', 'g1', 'CLI', 'POST', '/v1/chat/completions', 200, "
     "15, 100)",
     "rl1|g1|CLI|POST|/v1/chat/completions|NULL|NULL|200|15|0|0|NULL|100"},
};

// Renders one value so that rows compare as plain text while NULL, integers and reals stay
// distinguishable. An SQL NULL and the text 'NULL' come out the same, so seed rows should not
// store that word.
std::string value_text(const base::sqlite::Value& value) {
  if (std::holds_alternative<std::nullptr_t>(value)) return "NULL";
  if (const auto* i = std::get_if<std::int64_t>(&value)) return std::to_string(*i);
  if (const auto* d = std::get_if<double>(&value)) {
    std::string text = fmt::format("{}", *d);
    // A whole real may be formatted without a point and would then look like an integer, so ".0"
    // is added. The default score of a retrieval hit is 0 in a float column and reads "0.0". Text
    // that already has a point or an exponent is left alone.
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
  }
  // Text in SQLite's date and time form is replaced by a fixed mark, since its value changes with
  // each run. That checks the form only; how close such a time is to now is tested once, on
  // backup_manifests.
  if (const auto* s = std::get_if<std::string>(&value))
    return testing::is_sqlite_datetime(*s) ? "<now>" : *s;
  // What is left is a blob, whose content is not compared.
  return "<blob>";
}

// Every row of a query, its columns joined by '|'.
std::vector<std::string> rows(base::sqlite::Connection& conn, const std::string& sql) {
  // Errors are recorded with ADD_FAILURE because the ASSERT macros return without a value and
  // cannot be used in a function that returns one. The test is marked as failed but goes on, with
  // an empty list or the rows read so far.
  std::vector<std::string> out;
  auto stmt = conn.prepare(sql);
  if (!stmt) {
    ADD_FAILURE() << stmt.error().message << "\n" << sql;
    return out;
  }
  while (true) {
    // The result has three outcomes: an error, true for a row that can be read, and false at the
    // end of the query. The error has to be ruled out before the flag inside is looked at.
    auto more = stmt->step();
    if (!more) {
      ADD_FAILURE() << more.error().message << "\n" << sql;
      return out;
    }
    if (!*more) return out;
    std::string row;
    for (int i = 0; i < stmt->column_count(); ++i) {
      if (i > 0) row += '|';
      // value_at is read before the next step, while the statement still stands on this row.
      row += value_text(stmt->value_at(i));
    }
    out.push_back(std::move(row));
  }
}

class InitMigrationTest : public MigrationTest {
 protected:
  // A count of 1 stops after the initial migration, so later ones cannot alter the tables these
  // tests describe.
  void SetUp() override { ASSERT_TRUE(run_first_migrations_for_testing(conn_, 1)); }

  void seed() {
    // A fatal failure inside exec only returns from exec. This macro notices it and leaves the
    // loop, since later rows need the earlier ones and would fail for a misleading reason. It
    // returns from seed() alone, so the calling test still goes on.
    for (const auto& seed : kSeedRows) ASSERT_NO_FATAL_FAILURE(exec(seed.insert));
  }

  // The initial migration's own steps.
  Result<void> up() { return MigrationTest::up(kInit); }
  Result<void> down() { return MigrationTest::down(kInit); }

  // Every catalogue entry with its SQL, by name.
  std::vector<std::string> catalogue() {
    // Takes in everything, also the ledger, the full-text shadow tables and the automatic indexes,
    // whose NULL sql is shown as "NULL". Sorting by name and leaving out page numbers lets a
    // schema that was dropped and built again compare equal to the first one.
    return rows(conn_, "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY name");
  }

  // Names of the schema objects left besides the ledger and SQLite's own.
  std::vector<std::string> user_objects() {
    // An underscore in LIKE matches any character, so it is escaped to mean itself; the doubled
    // backslash in the source reaches SQLite as one. Shadow tables of messages_fts are not
    // filtered out, so one left behind by the down step would show up here.
    return query_column(conn_, fmt::format("SELECT name FROM sqlite_master WHERE name <> '{}' AND "
                                           "name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY name",
                                           kLedgerTable));
  }

  // Ids of the messages whose indexed content matches, joined back on rowid.
  std::vector<std::string> search(const std::string& query) {
    // The index knows messages by rowid only, so the join turns matches into ids. The query is
    // pasted between quotes and must not contain a single quote. As an inner join it drops matches
    // whose message no longer exists, so an index entry left behind has to be looked for in
    // messages_fts directly.
    return query_column(conn_,
                        "SELECT m.id FROM messages_fts f JOIN messages m ON m.rowid = f.rowid "
                        "WHERE messages_fts MATCH '" +
                            query + "' ORDER BY m.id");
  }
};

TEST_F(InitMigrationTest, CreatesEveryObjectInStepOrder) {
  // Catalogue rows are appended in creation order. The FTS5 shadow tables,
  // the automatic indexes behind PRIMARY KEY / UNIQUE and sqlite_sequence are
  // SQLite's, not the migration's.
  const std::string objects = fmt::format(
      "SELECT m.type || ' ' || m.name || CASE WHEN m.type = 'index' THEN ' ' || m.tbl_name || '(' "
      "|| "
      "(SELECT group_concat(i.name, ',') FROM pragma_index_info(m.name) i) || ')' || "
      "CASE WHEN (SELECT l.\"unique\" FROM pragma_index_list(m.tbl_name) l WHERE l.name = m.name) "
      "THEN ' unique' ELSE '' END ELSE '' END "
      "FROM sqlite_master m WHERE m.name <> '{}' AND m.name NOT LIKE 'sqlite\\_%' ESCAPE '\\' "
      "AND m.name NOT GLOB 'messages_fts_*' ORDER BY m.rowid",
      kLedgerTable);
  // ElementsAre checks order and number together, so an extra, absent or moved object fails.
  // messages_fts itself stays in the list, because the GLOB pattern needs an underscore after that
  // name and so matches its shadow tables only. The full-text table and its triggers come last, a
  // fact the test of an interrupted run builds on.
  EXPECT_THAT(
      query_column(conn_, objects),
      ElementsAre(
          "table providers", "table provider_keys", "table models", "table conversations",
          "table messages", "table categories", "table apps", "table gateway_keys",
          "table gateway_usage", "table settings", "table search_providers",
          "index idx_search_providers_enabled search_providers(enabled)", "table search_citations",
          "index idx_search_citations_conv search_citations(conversation_id)",
          "index idx_search_citations_msg search_citations(message_id)", "table mcp_servers",
          "index idx_mcp_servers_enabled mcp_servers(enabled)", "table tool_descriptors",
          "index idx_tool_descriptors_server tool_descriptors(server_id)", "table tool_executions",
          "index idx_tool_executions_conv tool_executions(conversation_id)",
          "index idx_tool_executions_msg tool_executions(message_id)",
          "index idx_tool_executions_server tool_executions(server_id)", "table knowledge_bases",
          "index idx_knowledge_bases_enabled knowledge_bases(enabled)", "table knowledge_documents",
          "index idx_knowledge_documents_kb knowledge_documents(knowledge_base_id)",
          "table retrieval_hits", "index idx_retrieval_hits_conv retrieval_hits(conversation_id)",
          "index idx_retrieval_hits_msg retrieval_hits(message_id)",
          "index idx_retrieval_hits_kb retrieval_hits(knowledge_base_id)",
          "table memory_namespaces", "index idx_memory_namespaces_scope memory_namespaces(scope)",
          "table memory_items", "index idx_memory_items_ns memory_items(namespace_id)",
          "table artifacts", "index idx_artifacts_conv artifacts(conversation_id)",
          "index idx_artifacts_pinned artifacts(pinned)", "table context_packs",
          "index idx_context_packs_app context_packs(app_id)", "table context_sources",
          "index idx_context_sources_conv context_sources(conversation_id)",
          "index idx_context_sources_msg context_sources(message_id)",
          "table conversation_branches",
          "index idx_conv_branches_parent conversation_branches(parent_message_id)",
          "table backup_manifests", "table backup_targets",
          "index idx_backup_targets_kind backup_targets(kind)", "table import_jobs",
          "index idx_import_jobs_status import_jobs(status)",
          "index idx_import_jobs_created import_jobs(created_at)", "table program_policies",
          "index idx_program_policies_name program_policies(program_name) unique",
          "table gateway_diagnostics",
          "index idx_gateway_diagnostics_cat gateway_diagnostics(category)",
          "index idx_gateway_diagnostics_created gateway_diagnostics(created_at)",
          "table desktop_state", "table stored_files",
          "index idx_stored_files_hash stored_files(hash)",
          "index idx_stored_files_conversation stored_files(conversation_id)",
          "table gateway_request_logs", "table messages_fts", "trigger messages_ai",
          "trigger messages_ad", "trigger messages_au"));

  // 32 ordinary tables and 29 named indexes.
  EXPECT_EQ(
      query_value(conn_, fmt::format("SELECT count(*) FROM sqlite_master WHERE type = 'table' "
                                     "AND name <> '{}' AND name NOT LIKE 'sqlite\\_%' ESCAPE "
                                     "'\\' AND name NOT GLOB 'messages_fts*'",
                                     kLedgerTable)),
      "32");
  // Only automatic indexes are left out here, and the ledger is not. As the list above holds 29
  // indexes too, the same number also says that the ledger has no named index.
  EXPECT_EQ(query_value(conn_,
                        "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name "
                        "NOT LIKE 'sqlite\\_autoindex\\_%' ESCAPE '\\'"),
            "29");
}

// The cases are the statements with something easy to lose: an AUTOINCREMENT key, a key over two
// columns, an emoji default, several foreign keys, a UNIQUE column, the full-text options and the
// trigger bodies. The comparison is on the raw text, so spacing, quoting and column order count as
// well.
TEST_F(InitMigrationTest, CatalogueKeepsTheExactSqlText) {
  // SQLite drops IF NOT EXISTS from the stored text and keeps the rest as sent.
  static const struct {
    // Also printed on failure, to tell which statement differs.
    const char* name;
    // The full statement as sqlite_master returns it. The raw strings are joined by the compiler,
    // so a space at the end of one piece is part of the expected text.
    const char* sql;
  } kCases[] = {
      {"gateway_usage",
       R"(CREATE TABLE "gateway_usage" ( "id" integer NOT NULL PRIMARY KEY AUTOINCREMENT, )"
       R"("key_id" varchar NOT NULL, "provider_id" varchar NOT NULL, "model_id" varchar NULL, )"
       R"("request_tokens" integer NOT NULL DEFAULT 0, "response_tokens" integer NOT NULL DEFAULT 0, )"
       R"("created_at" integer NOT NULL, )"
       R"(FOREIGN KEY ("key_id") REFERENCES "gateway_keys" ("id") ON DELETE CASCADE ))"},
      {"models",
       R"(CREATE TABLE "models" ( "provider_id" varchar NOT NULL, "model_id" varchar NOT NULL, )"
       R"("name" varchar NOT NULL, "capabilities" varchar NOT NULL DEFAULT '[]', )"
       R"("max_tokens" integer NULL, "enabled" integer NOT NULL DEFAULT 1, )"
       R"("param_overrides" varchar NULL, "model_type" varchar NOT NULL DEFAULT 'chat', )"
       R"("group_name" varchar NULL, PRIMARY KEY ("provider_id", "model_id"), )"
       R"(FOREIGN KEY ("provider_id") REFERENCES "providers" ("id") ON DELETE CASCADE ))"},
      {"apps",
       R"(CREATE TABLE "apps" ( "id" varchar NOT NULL PRIMARY KEY, "name" varchar NOT NULL, )"
       R"("description" varchar NOT NULL DEFAULT '', "icon" varchar NOT NULL DEFAULT '🤖', )"
       R"("icon_color" varchar NOT NULL DEFAULT '#22c55e', "system_prompt" varchar NOT NULL, )"
       R"("default_model_id" varchar NULL, "default_provider_id" varchar NULL, )"
       R"("temperature" float NULL, "max_tokens" integer NULL, "top_p" float NULL, )"
       R"("category_id" varchar NULL, "is_favorite" integer NOT NULL DEFAULT 0, )"
       R"("variables" varchar NOT NULL DEFAULT '[]', "search_policy_json" varchar NULL, )"
       R"("tool_binding_json" varchar NULL, "knowledge_binding_json" varchar NULL, )"
       R"("memory_policy_json" varchar NULL, "created_at" integer NOT NULL, )"
       R"("updated_at" integer NOT NULL, )"
       R"(FOREIGN KEY ("category_id") REFERENCES "categories" ("id") ON DELETE SET NULL ))"},
      {"retrieval_hits",
       R"(CREATE TABLE "retrieval_hits" ( "id" varchar NOT NULL PRIMARY KEY, )"
       R"("conversation_id" varchar NOT NULL, "message_id" varchar NOT NULL, )"
       R"("knowledge_base_id" varchar NOT NULL, "document_id" varchar NOT NULL, )"
       R"("chunk_ref" varchar NOT NULL, "score" float NOT NULL DEFAULT 0, )"
       R"("preview" varchar NOT NULL, )"
       R"(FOREIGN KEY ("conversation_id") REFERENCES "conversations" ("id") ON DELETE CASCADE, )"
       R"(FOREIGN KEY ("knowledge_base_id") REFERENCES "knowledge_bases" ("id") ON DELETE CASCADE ))"},
      {"gateway_keys",
       R"(CREATE TABLE "gateway_keys" ( "id" varchar NOT NULL PRIMARY KEY, "name" varchar NOT NULL, )"
       R"("key_hash" varchar NOT NULL UNIQUE, "key_prefix" varchar NOT NULL, )"
       R"("encrypted_key" varchar NULL, "enabled" integer NOT NULL DEFAULT 1, )"
       R"("created_at" integer NOT NULL, "last_used_at" integer NULL ))"},
      {"messages_fts",
       "CREATE VIRTUAL TABLE messages_fts USING fts5(content, content=messages, "
       "content_rowid=rowid, tokenize='unicode61')"},
      {"messages_ai",
       "CREATE TRIGGER messages_ai AFTER INSERT ON messages BEGIN INSERT INTO messages_fts(rowid, "
       "content) VALUES (new.rowid, new.content); END"},
      {"messages_ad",
       "CREATE TRIGGER messages_ad AFTER DELETE ON messages BEGIN INSERT INTO "
       "messages_fts(messages_fts, rowid, content) VALUES('delete', old.rowid, old.content); END"},
      {"messages_au",
       "CREATE TRIGGER messages_au AFTER UPDATE OF content ON messages BEGIN INSERT INTO "
       "messages_fts(messages_fts, rowid, content) VALUES('delete', old.rowid, old.content); "
       "INSERT INTO messages_fts(rowid, content) VALUES (new.rowid, new.content); END"},
  };
  for (const auto& c : kCases) {
    // Non-fatal, so one run reports every statement that differs.
    EXPECT_EQ(
        query_value(conn_, fmt::format("SELECT sql FROM sqlite_master WHERE name = '{}'", c.name)),
        c.sql)
        << c.name;
  }
}

TEST_F(InitMigrationTest, StartsEmptyAndNewRowsReadTheirDefaults) {
  // Checked before seeding, so that the single row expected from each table further down can come
  // only from its insert.
  for (const auto& seed : kSeedRows) {
    EXPECT_EQ(query_value(conn_, fmt::format("SELECT count(*) FROM {}", seed.table)), "0")
        << seed.table;
  }
  EXPECT_EQ(query_value(conn_, "SELECT count(*) FROM messages_fts"), "0");

  // All rows go in before any is read, so a later insert that changed an earlier row, through a
  // trigger for instance, would be noticed.
  seed();
  for (const auto& seed : kSeedRows) {
    // Requires exactly one row, with every column in table order. For providers the insert names
    // six columns and the row has ten, so four of the values read back are defaults: NULL, 1, NULL
    // and 0.
    EXPECT_THAT(rows(conn_, fmt::format("SELECT * FROM {}", seed.table)), ElementsAre(seed.row))
        << seed.table;
  }
  // The time defaults are SQLite's UTC now.
  EXPECT_EQ(query_value(conn_,
                        "SELECT abs(strftime('%s', created_at) - strftime('%s', 'now')) < 60 "
                        "FROM backup_manifests"),
            "1");
}

// A count of 0 shows that the delete cascaded, a count of 1 that the row outlives what it pointed
// to, and "NULL" after an id that only the link was cleared. A retrieval hit shows two of these:
// it goes with its knowledge base, to which it has a foreign key, but stays when only its document
// is deleted, since document_id is a plain column.
TEST_F(InitMigrationTest, DeletesCascadeOrClearTheLinkAsDeclared) {
  seed();
  struct Check {
    // Must return a single value, read while the delete is still uncommitted.
    const char* query;
    const char* value;
  };
  static const struct {
    // Deletes every row of the parent table; the seed puts one in each, so the effect on children
    // is unambiguous.
    const char* remove;
    std::vector<Check> checks;
  } kCases[] = {
      {"DELETE FROM conversations",
       {{"SELECT count(*) FROM messages", "0"},
        {"SELECT count(*) FROM artifacts", "0"},
        {"SELECT count(*) FROM context_sources", "0"},
        {"SELECT count(*) FROM conversation_branches", "0"},
        {"SELECT count(*) FROM search_citations", "0"},
        {"SELECT count(*) FROM tool_executions", "0"},
        {"SELECT count(*) FROM retrieval_hits", "0"},
        // A stored file outlives its conversation.
        {"SELECT id || ' ' || ifnull(conversation_id, 'NULL') FROM stored_files", "sf1 NULL"}}},
      {"DELETE FROM providers",
       {{"SELECT count(*) FROM provider_keys", "0"},
        {"SELECT count(*) FROM models", "0"},
        {"SELECT count(*) FROM conversations", "1"}}},
      {"DELETE FROM gateway_keys",
       {{"SELECT count(*) FROM gateway_usage", "0"},
        {"SELECT count(*) FROM gateway_request_logs", "1"}}},
      {"DELETE FROM mcp_servers",
       {{"SELECT count(*) FROM tool_descriptors", "0"},
        {"SELECT count(*) FROM tool_executions", "1"}}},
      {"DELETE FROM knowledge_bases",
       {{"SELECT count(*) FROM knowledge_documents", "0"},
        {"SELECT count(*) FROM retrieval_hits", "0"}}},
      {"DELETE FROM knowledge_documents", {{"SELECT count(*) FROM retrieval_hits", "1"}}},
      {"DELETE FROM memory_namespaces", {{"SELECT count(*) FROM memory_items", "0"}}},
      {"DELETE FROM apps", {{"SELECT count(*) FROM context_packs", "0"}}},
      {"DELETE FROM categories",
       {{"SELECT id || ' ' || ifnull(category_id, 'NULL') FROM apps", "a1 NULL"},
        {"SELECT count(*) FROM context_packs", "1"}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.remove);
    // Each case runs in a transaction of its own that is undone at the end, so every delete starts
    // from the full set of seeded rows and the order of the cases does not matter.
    exec("BEGIN");
    exec(c.remove);
    for (const auto& check : c.checks)
      EXPECT_EQ(query_value(conn_, check.query), check.value) << check.query;
    // Reached even when a check fails, as EXPECT does not leave the loop. Otherwise the
    // transaction would stay open and the next BEGIN would be refused.
    exec("ROLLBACK");
  }
}

// The cases share one database and nothing is undone, so their order matters. Provider 'p2' has to
// be accepted before a model can be stored under it. That model then reuses 'gpt-4o' without a
// clash, while the same id under 'p1' is refused because the pair is already there.
TEST_F(InitMigrationTest, KeysAndForeignKeysRejectWhatTheyShould) {
  seed();
  // An empty error means the insert is accepted.
  static const struct {
    // A refused insert breaks one rule only and uses valid values elsewhere, so that the message
    // can be matched exactly. 'te3' names the server 'gone' and is accepted, which shows that
    // server_id of a tool execution is not a foreign key.
    const char* sql;
    // Compared as the whole message. SQLite names the columns for UNIQUE and NOT NULL but not the
    // link behind a foreign key failure, so those cases all expect the same text.
    const char* error;
  } kCases[] = {
      // The model key is the pair, not the model id alone.
      {"INSERT INTO providers (id, name, provider_type, api_host, created_at, updated_at) "
       "VALUES ('p2', 'Other', 'openai', 'h', 1, 1)",
       ""},
      {"INSERT INTO models (provider_id, model_id, name) VALUES ('p2', 'gpt-4o', 'Same id')", ""},
      {"INSERT INTO models (provider_id, model_id, name) VALUES ('p1', 'gpt-4o', 'Again')",
       "UNIQUE constraint failed: models.provider_id, models.model_id"},
      {"INSERT INTO models (provider_id, model_id, name) VALUES ('nope', 'm', 'Orphan')",
       "FOREIGN KEY constraint failed"},
      {"INSERT INTO gateway_keys (id, name, key_hash, key_prefix, created_at) "
       "VALUES ('g2', 'Other', 'hash1', 'tk-34', 1)",
       "UNIQUE constraint failed: gateway_keys.key_hash"},
      {"INSERT INTO program_policies (id, program_name) VALUES ('pp2', 'cli')",
       "UNIQUE constraint failed: program_policies.program_name"},
      {"INSERT INTO desktop_state (window_key) VALUES ('main')",
       "UNIQUE constraint failed: desktop_state.window_key"},
      {"INSERT INTO settings (key, value) VALUES ('theme', 'light')",
       "UNIQUE constraint failed: settings.key"},
      // Children need an existing conversation.
      {"INSERT INTO tool_executions (id, conversation_id, server_id, tool_name) "
       "VALUES ('te2', 'nope', 'mcp1', 'read')",
       "FOREIGN KEY constraint failed"},
      {"INSERT INTO search_citations (id, conversation_id, message_id, title, url, provider_id) "
       "VALUES ('sc2', 'nope', 'm1', 't', 'u', 's1')",
       "FOREIGN KEY constraint failed"},
      {"INSERT INTO retrieval_hits (id, conversation_id, message_id, knowledge_base_id, "
       "document_id, chunk_ref, preview) VALUES ('rh2', 'nope', 'm1', 'kb1', 'kd1', 'c', 'p')",
       "FOREIGN KEY constraint failed"},
      {"INSERT INTO stored_files (id, hash, original_name, size_bytes, storage_path, "
       "conversation_id) VALUES ('sf2', 'h2', 'b', 1, 'p', 'nope')",
       "FOREIGN KEY constraint failed"},
      // Optional links and shared hashes.
      {"INSERT INTO stored_files (id, hash, original_name, size_bytes, storage_path) "
       "VALUES ('sf3', 'h1', 'copy.png', 10, 'files/h1.png')",
       ""},
      {"INSERT INTO stored_files (id, hash, original_name, storage_path) VALUES ('sf4', 'h', 'n', "
       "'p')",
       "NOT NULL constraint failed: stored_files.size_bytes"},
      {"INSERT INTO tool_executions (id, conversation_id, message_id, server_id, tool_name) "
       "VALUES ('te3', 'c1', NULL, 'gone', 'read')",
       ""},
      {"INSERT INTO search_citations (id, conversation_id, message_id, title, url, provider_id) "
       "VALUES ('sc3', 'c1', NULL, 't', 'u', 's1')",
       "NOT NULL constraint failed: search_citations.message_id"},
      {"INSERT INTO retrieval_hits (id, conversation_id, message_id, knowledge_base_id, "
       "document_id, chunk_ref, preview) VALUES ('rh3', 'c1', NULL, 'kb1', 'kd1', 'c', 'p')",
       "NOT NULL constraint failed: retrieval_hits.message_id"},
  };
  for (const auto& c : kCases) {
    auto done = conn_.execute(c.sql);
    // Looks at the first character, since comparing the pointer with a literal would not compare
    // the text.
    if (*c.error == '\0') {
      EXPECT_TRUE(done) << c.sql << "\n" << done.error().message;
    } else {
      // Fatal, because the next line reads the error and a successful result has none.
      ASSERT_FALSE(done) << c.sql;
      EXPECT_EQ(done.error().message, c.error) << c.sql;
    }
  }
}

// This is what AUTOINCREMENT adds. SQLite remembers the highest id ever given out in
// sqlite_sequence, also after the row is gone. A plain integer key would take the largest id still
// present plus one and hand out 2 again.
TEST_F(InitMigrationTest, GatewayUsageIdsAreNeverReused) {
  seed();  // id 1
  exec(
      "INSERT INTO gateway_usage (key_id, provider_id, created_at) VALUES ('g1', 'p1', 2), "
      "('g1', 'p1', 3)");
  // Removes ids 2 and 3 and leaves the seeded row 1, so the next insert has to go to 4.
  exec("DELETE FROM gateway_usage WHERE id >= 2");
  exec("INSERT INTO gateway_usage (key_id, provider_id, created_at) VALUES ('g1', 'p1', 4)");
  EXPECT_THAT(query_column(conn_, "SELECT id FROM gateway_usage ORDER BY id"),
              ElementsAre("1", "4"));
}

TEST_F(InitMigrationTest, RunningTheUpAgainChangesNothing) {
  seed();
  // Taken after seeding, so the second up meets tables with rows in them, as on a database in use.
  auto schema_before = catalogue();
  // Rows of all tables in one list, in seed order. Rows added, lost or changed by the second run
  // make the lists differ.
  std::vector<std::string> data_before;
  for (const auto& seed : kSeedRows) {
    for (auto& row : rows(conn_, fmt::format("SELECT * FROM {}", seed.table)))
      data_before.push_back(row);
  }

  // Every object exists already, so each step has to pass over its own without an error, the
  // virtual table and the triggers included.
  ASSERT_TRUE(up());

  EXPECT_EQ(catalogue(), schema_before);
  std::vector<std::string> data_after;
  for (const auto& seed : kSeedRows) {
    for (auto& row : rows(conn_, fmt::format("SELECT * FROM {}", seed.table)))
      data_after.push_back(row);
  }
  EXPECT_EQ(data_after, data_before);
  // The index is not covered by the table comparison, so it is asked separately: the message is
  // still found after the second run.
  EXPECT_THAT(search("hello"), ElementsAre("m1"));
}

// A plain TEST with its own database, because the fixture's has been migrated before a test body
// starts and the old tables must be there first.
TEST(InitMigrationOnOldTablesTest, LeavesExistingTablesWithOtherColumnsAlone) {
  testing::TempDir dir;
  // Declared after the directory, so it is destroyed first and the database is closed before the
  // directory object goes away.
  auto conn = testing::open_test_database(dir / "tarsk.db");
  // Table names the migration also uses, but with other columns. The statements carry no IF NOT
  // EXISTS, so SQLite stores them as written and the same array can serve as the expected text.
  static const char* const kOld[] = {
      "CREATE TABLE providers (id TEXT PRIMARY KEY, legacy TEXT)",
      "CREATE TABLE settings (k TEXT, v TEXT)",
      "CREATE TABLE conversations (id TEXT PRIMARY KEY, old_title TEXT)",
      "CREATE TABLE messages (id TEXT PRIMARY KEY, body TEXT)",
  };
  for (const char* sql : kOld) ASSERT_TRUE(conn.execute(sql));

  ASSERT_TRUE(run_first_migrations_for_testing(conn, 1));

  // Ordering by rowid gives the order of creation, which is the order of the array. A table that
  // had been altered or replaced would show other SQL.
  EXPECT_THAT(query_column(conn,
                           "SELECT sql FROM sqlite_master WHERE name IN ('providers', "
                           "'settings', 'conversations', 'messages') ORDER BY rowid"),
              ElementsAreArray(kOld));
  // Everything else was created around them.
  EXPECT_EQ(query_value(conn,
                        "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name "
                        "GLOB 'idx_*'"),
            "29");
  // The triggers are made although the old messages table has no content column, as SQLite
  // resolves the column names in a trigger body when it fires and not when it is created. None of
  // the 29 indexes belongs to one of the four old tables, which is why that count is complete too.
  EXPECT_EQ(query_value(conn, "SELECT count(*) FROM sqlite_master WHERE type = 'trigger'"), "3");
}

// Follows one message through insert, update and delete, then another through a cascade. The index
// stores no copy of the text, so the triggers alone keep it in step. To remove an entry they must
// pass the old content, from which FTS5 works out the words to take away.
TEST_F(InitMigrationTest, FullTextIndexFollowsMessageContent) {
  seed();  // m1: "hello there"
  exec(
      "INSERT INTO messages (id, conversation_id, role, content, created_at) "
      "VALUES ('m2', 'c1', 'assistant', 'General Kenobi', 101)");
  EXPECT_THAT(search("hello"), ElementsAre("m1"));
  // The unicode61 tokenizer folds case, so the lower-case query finds "Kenobi".
  EXPECT_THAT(search("kenobi"), ElementsAre("m2"));

  // Replaces one word and keeps the other, so the checks that follow can tell a removed word from
  // a new one and from one present in both texts.
  exec("UPDATE messages SET content = 'goodbye there' WHERE id = 'm1'");
  EXPECT_THAT(search("hello"), IsEmpty());
  EXPECT_THAT(search("goodbye"), ElementsAre("m1"));
  // The word is taken out with the old text and put back with the new, and the message must be
  // listed once, not twice.
  EXPECT_THAT(search("there"), ElementsAre("m1"));

  // An update that does not assign content does not touch the index (one
  // change, no trigger writes); assigning content, even unchanged, does.
  auto changes_of = [&](const std::string& sql) {
    // total_changes() counts rows changed since the connection was opened, trigger writes
    // included. The difference around one statement is therefore what it changed, directly and
    // through triggers.
    auto before = std::stoll(query_value(conn_, "SELECT total_changes()"));
    exec(sql);
    return std::stoll(query_value(conn_, "SELECT total_changes()")) - before;
  };
  // The trigger is declared for updates of content only, so changing two other columns of one row
  // counts as a single change.
  EXPECT_EQ(changes_of("UPDATE messages SET is_active = 0, version_index = 2 WHERE id = 'm2'"), 1);
  // UPDATE OF goes by the columns a statement assigns, not by whether their values differ. The
  // exact number depends on how FTS5 stores its data, so only "more than one" is asked for.
  EXPECT_GT(changes_of("UPDATE messages SET content = content WHERE id = 'm2'"), 1);
  EXPECT_THAT(search("kenobi"), ElementsAre("m2"));

  exec("DELETE FROM messages WHERE id = 'm2'");
  EXPECT_THAT(search("kenobi"), IsEmpty());
  // search() joins with messages and would hide an entry whose message has been deleted, so this
  // asks the index alone. The other word of the deleted text is used.
  EXPECT_EQ(
      query_value(conn_, "SELECT count(*) FROM messages_fts WHERE messages_fts MATCH 'general'"),
      "0");

  // Messages removed by a conversation cascade leave the index too.
  exec("DELETE FROM conversations");
  // Rows deleted by a foreign key action fire the delete trigger like any others, so the index
  // loses them without help from the caller.
  EXPECT_THAT(search("goodbye"), IsEmpty());
}

// The up creates the index and its triggers but does not fill it from existing rows, so a message
// is found only if a trigger saw it being written.
TEST_F(InitMigrationTest, FullTextIndexSkipsMessagesThatPredateIt) {
  seed();  // m1 indexed through the insert trigger
  // A run that stopped before its last four steps: messages exist, the index
  // does not yet.
  for (const char* sql : {"DROP TRIGGER messages_au", "DROP TRIGGER messages_ad",
                          "DROP TRIGGER messages_ai", "DROP TABLE messages_fts"})
    exec(sql);
  // Written while no trigger exists, so nothing records it for the index. The triggers had to go
  // along with the table, or this insert would fail on the dropped messages_fts.
  exec(
      "INSERT INTO messages (id, conversation_id, role, content, created_at) "
      "VALUES ('m0', 'c1', 'user', 'legacy words', 90)");

  // All earlier steps find their objects in place, and only the last four have something to
  // create.
  ASSERT_TRUE(up());

  EXPECT_THAT(search("legacy"), IsEmpty());
  // m1 was indexed once, but its entry went with the dropped table and is not rebuilt.
  EXPECT_THAT(search("hello"), IsEmpty());
  exec(
      "INSERT INTO messages (id, conversation_id, role, content, created_at) "
      "VALUES ('m3', 'c1', 'user', 'fresh words', 102)");
  // m0 contains "words" as well. Finding m3 alone shows that the new triggers work and that the
  // older message stays out of the index.
  EXPECT_THAT(search("words"), ElementsAre("m3"));
}

TEST_F(InitMigrationTest, DownRemovesEverythingTheUpCreated) {
  // Dropping a table counts as deleting its rows when foreign keys are enforced, so the drops have
  // to get through with child rows present. Empty tables would not put that to the test.
  seed();  // rows everywhere, foreign keys on
  auto schema_before = catalogue();

  ASSERT_TRUE(down());
  // Covers indexes, triggers and the full-text shadow tables as well, since the list is not
  // limited to tables.
  EXPECT_THAT(user_objects(), IsEmpty());
  // The ledger is the runner's, not the migration's.
  EXPECT_THAT(applied_migration_names(conn_).value(), ElementsAre(std::string(kInit)));

  // The up builds the same schema again.
  ASSERT_TRUE(up());
  // Compares type, name, owning table and SQL of each entry, so the down left nothing that kept
  // the up from building the whole schema.
  EXPECT_EQ(catalogue(), schema_before);
}

// The objects removed beforehand are a mix from the start, middle and end of the schema. The
// trigger messages_ad is kept although the index it writes to is gone, so the down also meets a
// trigger that refers to a table no longer there.
TEST_F(InitMigrationTest, DownSucceedsWhenObjectsAreAlreadyGone) {
  for (const char* sql : {"DROP TRIGGER messages_au", "DROP TRIGGER messages_ai",
                          "DROP TABLE messages_fts", "DROP TABLE gateway_request_logs",
                          "DROP TABLE context_packs", "DROP TABLE models", "DROP TABLE settings"})
    exec(sql);

  // Each step has to accept that its object is absent and carry on, as an error at the first gap
  // would leave the remaining objects behind.
  ASSERT_TRUE(down());
  EXPECT_THAT(user_objects(), IsEmpty());
  // And once more on a database that holds none of them.
  EXPECT_TRUE(down());
}

}  // namespace
}  // namespace tarsk::migration
