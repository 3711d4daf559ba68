// Row records of the knowledge, memory, tool, stored-file, drawing, agent
// session, role, skill and search tables, checked against the migrated schema.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "core/entity/agent_sessions.hpp"
#include "core/entity/context_sources.hpp"
#include "core/entity/drawing_generations.hpp"
#include "core/entity/drawing_images.hpp"
#include "core/entity/inline_media_failures.hpp"
#include "core/entity/knowledge_bases.hpp"
#include "core/entity/knowledge_documents.hpp"
#include "core/entity/mcp_servers.hpp"
#include "core/entity/memory_items.hpp"
#include "core/entity/memory_l1.hpp"
#include "core/entity/memory_namespaces.hpp"
#include "core/entity/roles.hpp"
#include "core/entity/search_providers.hpp"
#include "core/entity/skill_states.hpp"
#include "core/entity/stored_files.hpp"
#include "core/entity/tool_descriptors.hpp"
#include "core/entity/tool_executions.hpp"
#include "migration/migrator.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::core {
namespace {

using entity::Active;
using testing::query_value;

// A migrated database with one parent row for every foreign key the sample
// rows point at.
class MigratedDatabase : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(migration::run_pending_migrations(conn_));
    for (const char* sql : {
             "INSERT INTO conversations (id, title, model_id, provider_id, created_at, updated_at) "
             "VALUES ('conv-1', 't', 'm', 'p', 1, 1)",
             "INSERT INTO messages (id, conversation_id, role, content, created_at) "
             "VALUES ('msg-1', 'conv-1', 'user', 'hi', 1)",
             "INSERT INTO knowledge_bases (id, name) VALUES ('kb-1', 'base')",
             "INSERT INTO memory_namespaces (id, name) VALUES ('ns-1', 'space')",
             "INSERT INTO mcp_servers (id, name) VALUES ('srv-1', 'server')",
             "INSERT INTO drawing_generations (id, provider_id, key_id, model_id, api_kind, action, "
             "prompt, parameters_json, reference_file_ids_json, source_image_ids_json, status, "
             "created_at) VALUES ('gen-1', 'p', 'k', 'm', 'image_api', 'generate', 'x', '{}', '[]', "
             "'[]', 'running', 1)",
         }) {
      ASSERT_TRUE(conn_.execute(sql)) << sql;
    }
  }

  testing::TempDir dir_;
  base::sqlite::Connection conn_ = testing::open_test_database(dir_ / "tarsk.db");
};

// Per row: the number of columns the table's description lists, the schema
// columns the row leaves out, and a row with a value in every field (every
// optional engaged) that differs from the column defaults.
template <typename Row>
struct Sample;

struct NoUnreadColumns {
  static std::set<std::string> unread() { return {}; }
};

template <>
struct Sample<KnowledgeBaseRow> : NoUnreadColumns {
  static constexpr std::size_t columns = 18;
  static KnowledgeBaseRow row() {
    return {.id = "kb-2",
            .name = "Manuals",
            .description = "product manuals",
            .embedding_provider = "prov-1::text-embed",
            .enabled = 0,
            .icon_type = "emoji",
            .icon_value = "📚",
            .sort_order = 7,
            .embedding_dimensions = 768,
            .retrieval_threshold = 0.35f,
            .retrieval_top_k = 6,
            .rerank_provider = "prov-2::rerank",
            .rerank_candidate_k = 40,
            .chunk_size = 1500,
            .chunk_overlap = 120,
            .separator = "\\n\\n",
            .index_concurrency = 3,
            .index_interval_ms = 250};
  }
};

template <>
struct Sample<KnowledgeDocumentRow> : NoUnreadColumns {
  static constexpr std::size_t columns = 9;
  static KnowledgeDocumentRow row() {
    return {.id = "doc-1",
            .knowledge_base_id = "kb-1",
            .title = "Guide",
            .source_path = "/data/guide.pdf",
            .mime_type = "application/pdf",
            .size_bytes = 5'000'000'000,
            .indexing_status = "failed",
            .doc_type = "url",
            .index_error = "parser failed"};
  }
};

template <>
struct Sample<MemoryNamespaceRow> {
  static constexpr std::size_t columns = 12;
  static std::set<std::string> unread() { return {"app_id"}; }
  static MemoryNamespaceRow row() {
    return {.id = "ns-2",
            .name = "Work",
            .scope = "project",
            .embedding_provider = "builtin::multilingual-e5-small",
            .embedding_dimensions = 384,
            .retrieval_threshold = 1.25f,
            .retrieval_top_k = 4,
            .icon_type = "emoji",
            .icon_value = "🧠",
            .sort_order = 3,
            .activation_mode = "auto",
            .migration_review_required = 1};
  }
};

template <>
struct Sample<MemoryItemRow> : NoUnreadColumns {
  static constexpr std::size_t columns = 8;
  static MemoryItemRow row() {
    return {.id = "item-1",
            .namespace_id = "ns-1",
            .title = "Preference",
            .content = "likes tea",
            .source = "chat",
            .index_status = "failed",
            .index_error = "embedding failed",
            .updated_at = "2026-03-04T05:06:07.123+00:00"};
  }
};

template <>
struct Sample<MemoryL1Row> : NoUnreadColumns {
  static constexpr std::size_t columns = 6;
  static MemoryL1Row row() {
    return {.id = "note-2",
            .enabled = 0,
            .markdown = "# Me\n- likes tea",
            .revision = 12,
            .sort_order = 2,
            .updated_at = "2026-03-04T05:06:07+00:00"};
  }
};

template <>
struct Sample<ContextSourceRow> : NoUnreadColumns {
  static constexpr std::size_t columns = 8;
  static ContextSourceRow row() {
    return {.id = "src-1",
            .conversation_id = "conv-1",
            .message_id = "msg-9",
            .type = "knowledge_document",
            .ref_id = "doc-7",
            .title = "Spec sheet",
            .enabled = 0,
            .summary = "short summary"};
  }
};

template <>
struct Sample<McpServerRow> : NoUnreadColumns {
  static constexpr std::size_t columns = 15;
  static McpServerRow row() {
    return {.id = "srv-2",
            .name = "Remote",
            .transport = "http",
            .command = "npx",
            .args_json = R"(["-y","server"])",
            .endpoint = "https://mcp.example/api",
            .env_json = R"({"TOKEN":"x"})",
            .enabled = 0,
            .permission_policy = "auto",
            .source = "marketplace",
            .discover_timeout_secs = 45,
            .execute_timeout_secs = 90,
            .headers_json = R"({"X-Key":"v"})",
            .icon_type = "url",
            .icon_value = "https://mcp.example/icon.png"};
  }
};

template <>
struct Sample<ToolDescriptorRow> : NoUnreadColumns {
  static constexpr std::size_t columns = 5;
  static ToolDescriptorRow row() {
    return {.id = "tool-1",
            .server_id = "srv-1",
            .name = "read_file",
            .description = "Reads a file",
            .input_schema_json = R"({"type":"object"})"};
  }
};

template <>
struct Sample<ToolExecutionRow> : NoUnreadColumns {
  static constexpr std::size_t columns = 12;
  static ToolExecutionRow row() {
    return {.id = "exec-1",
            .conversation_id = "conv-1",
            .message_id = "msg-1",
            .server_id = "__agent_sdk__",
            .tool_name = "Bash",
            .status = "failed",
            .input_preview = R"({"command":"ls"})",
            .output_preview = "a.txt",
            .error_message = "exit 1",
            .duration_ms = 1234,
            .created_at = "2026-03-04 05:06:07",
            .approval_status = "denied"};
  }
};

template <>
struct Sample<StoredFileRow> : NoUnreadColumns {
  static constexpr std::size_t columns = 8;
  static StoredFileRow row() {
    return {.id = "file-1",
            .hash = std::string(64, 'a'),
            .original_name = "photo.png",
            .mime_type = "image/png",
            .size_bytes = 4096,
            .storage_path = "images/aaaaaaaa_photo.png",
            .conversation_id = "conv-1",
            .created_at = "2026-03-04 05:06:07"};
  }
};

template <>
struct Sample<DrawingGenerationRow> : NoUnreadColumns {
  static constexpr std::size_t columns = 27;
  static DrawingGenerationRow row() {
    return {.id = "gen-2",
            .parent_generation_id = "gen-1",
            .provider_id = "prov-1",
            .key_id = "key-1",
            .model_id = "gpt-image-1",
            .api_kind = "image_api",
            .action = "mask_edit",
            .prompt = "a cat",
            .parameters_json = R"({"size":"1024x1024"})",
            .reference_file_ids_json = R"(["file-1"])",
            .source_image_ids_json = R"(["img-0"])",
            .mask_file_id = "file-mask",
            .status = "failed",
            .error_message = "timed out",
            .response_id = "resp-1",
            .usage_json = R"({"total_tokens":5})",
            .adapter_id = "openai_images",
            .adapter_config_snapshot = R"({"adapter":"openai_images"})",
            .remote_task_id = "task-1",
            .remote_status = "processing",
            .opaque_state_json = R"({"cursor":2})",
            .poll_count = 9,
            .consecutive_errors = 2,
            .last_polled_at = 1'700'000'100,
            .deadline_at = 1'700'000'600,
            .created_at = 1'700'000'000,
            .completed_at = 1'700'000'200};
  }
};

template <>
struct Sample<DrawingImageRow> : NoUnreadColumns {
  static constexpr std::size_t columns = 9;
  static DrawingImageRow row() {
    return {.id = "img-1",
            .generation_id = "gen-1",
            .stored_file_id = "file-9",
            .storage_path = "images/bbbb_out.webp",
            .mime_type = "image/webp",
            .width = 1024,
            .height = 768,
            .revised_prompt = "a fluffy cat",
            .created_at = 1'700'000'300};
  }
};

template <>
struct Sample<InlineMediaFailureRow> : NoUnreadColumns {
  static constexpr std::size_t columns = 4;
  static InlineMediaFailureRow row() {
    return {.message_id = "msg-1",
            .content_hash = std::string(64, 'c'),
            .error = "disk full",
            .updated_at = 1'700'000'400};
  }
};

template <>
struct Sample<AgentSessionRow> : NoUnreadColumns {
  static constexpr std::size_t columns = 11;
  static AgentSessionRow row() {
    return {.id = "sess-1",
            .conversation_id = "conv-1",
            .cwd = "/home/me/project",
            .permission_mode = "accept_edits",
            .runtime_status = "running",
            .sdk_context_json = R"([{"role":"user","content":[]}])",
            .sdk_context_backup_json = "[]",
            .total_tokens = 150,
            .total_cost_usd = 0.0125,
            .created_at = "2026-03-04 05:06:07",
            .updated_at = "2026-03-04 05:07:08"};
  }
};

template <>
struct Sample<RoleRow> : NoUnreadColumns {
  static constexpr std::size_t columns = 21;
  static RoleRow row() {
    return {.id = "role-1",
            .name = "翻译",
            .description = "translates",
            .system_prompt = "You translate.",
            .opening_message = "Hello!",
            .opening_questions_json = R"(["What?"])",
            .opening_questions_v2_json = R"({"version":2,"items":[{"title":null,"content":"What?"}]})",
            .tags_json = R"(["lang"])",
            .avatar = "🌐",
            .avatar_type = "emoji",
            .avatar_value = "🗺",
            .temperature = 0.7,
            .top_p = 0.9,
            .enabled_mcp_server_ids_json = R"(["srv-1"])",
            .enabled_skill_names_json = R"(["pdf"])",
            .enabled_knowledge_base_ids_json = R"(["kb-1"])",
            .enabled_memory_namespace_ids_json = R"(["ns-1"])",
            .source_kind = "qandor-zh",
            .source_ref = "qandor-zh://翻译",
            .created_at = 1'700'000'000,
            .updated_at = 1'700'000'500};
  }
};

template <>
struct Sample<SkillStateRow> : NoUnreadColumns {
  static constexpr std::size_t columns = 3;
  static SkillStateRow row() { return {.name = "pdf", .enabled = 0, .updated_at = 1'700'000'000}; }
};

template <>
struct Sample<SearchProviderRow> : NoUnreadColumns {
  static constexpr std::size_t columns = 11;
  static SearchProviderRow row() {
    return {.id = "search-1",
            .name = "Exa",
            .provider_type = "exa",
            .endpoint = "https://search.example",
            .api_key_ref = "bm9uY2UuLi4=",
            .enabled = 0,
            .region = "eu",
            .language = "de",
            .safe_search = 2,
            .result_limit = 25,
            .timeout_ms = 8000};
  }
};

// The kind of value a field holds, and the kind a declared schema type
// stores, so that a text field on an integer column (or the reverse) shows.
template <typename T>
struct FieldKind;
template <>
struct FieldKind<std::string> {
  static constexpr const char* value = "text";
};
template <>
struct FieldKind<std::int32_t> {
  static constexpr const char* value = "integer";
};
template <>
struct FieldKind<std::int64_t> {
  static constexpr const char* value = "integer";
};
template <>
struct FieldKind<double> {
  static constexpr const char* value = "double";
};
template <>
struct FieldKind<float> {
  static constexpr const char* value = "float";
};
template <typename T>
struct FieldKind<std::optional<T>> : FieldKind<T> {};

std::string schema_kind(std::string declared) {
  std::transform(declared.begin(), declared.end(), declared.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (declared.find("char") != std::string::npos || declared.find("text") != std::string::npos) return "text";
  if (declared.find("int") != std::string::npos) return "integer";
  // These tables declare their 32-bit reals "float" and their 64-bit ones
  // "double".
  if (declared.find("float") != std::string::npos) return "float";
  if (declared.find("double") != std::string::npos) return "double";
  return "unknown type " + declared;
}

struct SchemaColumn {
  std::string kind;
  bool not_null = false;
  std::int64_t pk = 0;  // position in the primary key, 0 when not part of it
};

std::map<std::string, SchemaColumn> table_info(base::sqlite::Connection& conn, std::string_view table) {
  std::map<std::string, SchemaColumn> out;
  auto stmt = conn.prepare("PRAGMA table_info(" + entity::detail::quote(table) + ")");
  EXPECT_TRUE(stmt);
  if (!stmt) return out;
  while (stmt->step().value_or(false)) {
    out[stmt->get_text("name").value()] = {schema_kind(stmt->get_text("type").value()),
                                           stmt->get_int64("notnull").value() != 0,
                                           stmt->get_int64("pk").value()};
  }
  return out;
}

template <typename Row>
const std::string& key_of(const Row& row) {
  return row.*(std::get<0>(entity::EntityDef<Row>::columns).member);
}

template <typename Row>
class RowTableTest : public MigratedDatabase {};

using RowTypes =
    ::testing::Types<KnowledgeBaseRow, KnowledgeDocumentRow, MemoryNamespaceRow, MemoryItemRow, MemoryL1Row,
                     ContextSourceRow, McpServerRow, ToolDescriptorRow, ToolExecutionRow, StoredFileRow,
                     DrawingGenerationRow, DrawingImageRow, InlineMediaFailureRow, AgentSessionRow, RoleRow,
                     SkillStateRow, SearchProviderRow>;

struct TableName {
  template <typename Row>
  static std::string GetName(int) {
    return std::string(entity::EntityDef<Row>::table);
  }
};

TYPED_TEST_SUITE(RowTableTest, RowTypes, TableName);

TYPED_TEST(RowTableTest, ColumnsMatchTheSchema) {
  using Row = TypeParam;
  const std::string_view table = entity::EntityDef<Row>::table;
  EXPECT_EQ(entity::detail::column_count<Row>(), Sample<Row>::columns);

  // Each column names its own field: the fields come in column order, so a
  // pair of swapped member pointers shows even where the types agree.
  const Row probe{};
  std::ptrdiff_t last_offset = -1;
  entity::detail::for_each_column<Row>([&](std::size_t, const auto& c) {
    const std::ptrdiff_t offset = reinterpret_cast<const char*>(&(probe.*(c.member))) -
                                  reinterpret_cast<const char*>(&probe);
    EXPECT_GT(offset, last_offset) << table << "." << c.name << " is out of the record's field order";
    last_offset = offset;
  });

  auto schema = table_info(this->conn_, table);
  ASSERT_FALSE(schema.empty()) << "no table " << table;
  std::set<std::string> declared;
  entity::detail::for_each_column<Row>([&](std::size_t index, const auto& c) {
    using Field = std::remove_cvref_t<decltype(std::declval<Row>().*(c.member))>;
    const std::string name(c.name);
    declared.insert(name);
    auto it = schema.find(name);
    if (it == schema.end()) {
      ADD_FAILURE() << table << "." << name << " is not in the schema";
      return;
    }
    EXPECT_EQ(it->second.kind, FieldKind<Field>::value) << table << "." << name;
    EXPECT_EQ(it->second.not_null, !entity::detail::is_optional<Field>::value) << table << "." << name;
    // The key columns come first, in key order, and are the table's key.
    const bool in_key = index < entity::EntityDef<Row>::key_columns;
    EXPECT_EQ(it->second.pk, in_key ? static_cast<std::int64_t>(index + 1) : 0) << table << "." << name;
  });
  std::set<std::string> left_out;
  for (const auto& [name, column] : schema) {
    if (!declared.count(name)) left_out.insert(name);
  }
  EXPECT_EQ(left_out, Sample<Row>::unread()) << table;
}

TYPED_TEST(RowTableTest, EveryColumnRoundTrips) {
  using Row = TypeParam;
  const Row sample = Sample<Row>::row();

  // Every optional engaged, so that each column carries a value both ways.
  entity::detail::for_each_column<Row>([&](std::size_t, const auto& c) {
    EXPECT_FALSE(std::holds_alternative<std::nullptr_t>(entity::detail::to_value(sample.*(c.member))))
        << "the sample leaves " << c.name << " empty";
  });

  auto inserted = entity::insert(this->conn_, Active<Row>::unchanged(sample).set_all());
  ASSERT_TRUE(inserted) << inserted.error().display();
  auto found = entity::find_by_id<Row>(this->conn_, key_of(sample));
  ASSERT_TRUE(found) << found.error().display();
  ASSERT_TRUE(*found) << "no row " << key_of(sample);

  entity::detail::for_each_column<Row>([&](std::size_t, const auto& c) {
    EXPECT_TRUE(inserted.value().*(c.member) == sample.*(c.member)) << "insert returned another " << c.name;
    EXPECT_TRUE((*found).value().*(c.member) == sample.*(c.member)) << "read back another " << c.name;
  });
}

TYPED_TEST(RowTableTest, NullDecodesOnlyInOptionalColumns) {
  using Row = TypeParam;
  const std::string_view table = entity::EntityDef<Row>::table;
  const Row sample = Sample<Row>::row();
  ASSERT_TRUE(entity::insert(this->conn_, Active<Row>::unchanged(sample).set_all()));

  const auto names = entity::column_names<Row>();
  entity::detail::for_each_column<Row>([&](std::size_t index, const auto& c) {
    using Field = std::remove_cvref_t<decltype(std::declval<Row>().*(c.member))>;
    // The stored row with this one column read as NULL.
    std::string sql = "SELECT ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i > 0) sql += ", ";
      sql += (i == index ? std::string("NULL AS ") : std::string()) + entity::detail::quote(names[i]);
    }
    sql += " FROM " + entity::detail::quote(table) + " WHERE " + entity::detail::quote(names[0]) + " = ?1";
    auto stmt = this->conn_.prepare(sql);
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(stmt->bind_all(key_of(sample)));
    ASSERT_EQ(stmt->step(), true);
    auto row = entity::from_row<Row>(*stmt);
    if constexpr (entity::detail::is_optional<Field>::value) {
      ASSERT_TRUE(row) << row.error().display();
      EXPECT_FALSE((row.value().*(c.member)).has_value()) << c.name;
    } else {
      ASSERT_FALSE(row) << table << "." << c.name << " decoded from NULL";
      EXPECT_EQ(row.error().kind(), CoreError::Kind::Database);
      EXPECT_EQ(row.error().display(), "Database error: error decoding column \"" + std::string(c.name) +
                                           "\": unexpected NULL in a required column");
    }
  });
}

// ---------------------------------------------------------------------------
// What the writers of these tables rely on beyond the generic layer.

const std::regex kDateTime(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})");

template <typename Row>
Row inserted_or_fail(base::sqlite::Connection& conn, const Active<Row>& active) {
  auto row = entity::insert(conn, active);
  EXPECT_TRUE(row) << row.error().display();
  return row.value_or(Row{});
}

using KnowledgeMemoryRows = MigratedDatabase;

TEST_F(KnowledgeMemoryRows, InsertsLeaveDefaultsToTheSchema) {
  // A base created with name only: switched on, first position, every
  // optional setting NULL, and it reads without error.
  auto base = inserted_or_fail(conn_, Active<KnowledgeBaseRow>()
                                          .set(&KnowledgeBaseRow::id, std::string("kb-new"))
                                          .set(&KnowledgeBaseRow::name, std::string("New")));
  EXPECT_EQ(base.enabled, 1);
  EXPECT_EQ(base.sort_order, 0);
  EXPECT_FALSE(base.description || base.embedding_provider || base.icon_type || base.icon_value ||
               base.embedding_dimensions || base.retrieval_threshold || base.retrieval_top_k ||
               base.rerank_provider || base.rerank_candidate_k || base.chunk_size || base.chunk_overlap ||
               base.separator || base.index_concurrency || base.index_interval_ms);

  auto doc = inserted_or_fail(conn_, Active<KnowledgeDocumentRow>()
                                         .set(&KnowledgeDocumentRow::id, std::string("doc-new"))
                                         .set(&KnowledgeDocumentRow::knowledge_base_id, std::string("kb-1"))
                                         .set(&KnowledgeDocumentRow::title, std::string("T"))
                                         .set(&KnowledgeDocumentRow::source_path, std::string("/t.md"))
                                         .set(&KnowledgeDocumentRow::mime_type, std::string("text/markdown")));
  EXPECT_EQ(doc.size_bytes, 0);
  EXPECT_EQ(doc.indexing_status, "pending");
  EXPECT_EQ(doc.doc_type, "file");
  EXPECT_FALSE(doc.index_error);

  auto space = inserted_or_fail(conn_, Active<MemoryNamespaceRow>()
                                           .set(&MemoryNamespaceRow::id, std::string("ns-new"))
                                           .set(&MemoryNamespaceRow::name, std::string("N")));
  EXPECT_EQ(space.scope, "global");
  EXPECT_EQ(space.sort_order, 0);
  EXPECT_EQ(space.activation_mode, "tool_only");
  EXPECT_EQ(space.migration_review_required, 0);
  EXPECT_EQ(query_value(conn_, "SELECT app_id FROM memory_namespaces WHERE id = 'ns-new'"), "NULL");

  auto item = inserted_or_fail(conn_, Active<MemoryItemRow>()
                                          .set(&MemoryItemRow::id, std::string("item-new"))
                                          .set(&MemoryItemRow::namespace_id, std::string("ns-1"))
                                          .set(&MemoryItemRow::title, std::string("T"))
                                          .set(&MemoryItemRow::content, std::string("C")));
  EXPECT_EQ(item.source, "manual");
  EXPECT_EQ(item.index_status, "pending");
  EXPECT_FALSE(item.index_error);
  EXPECT_TRUE(std::regex_match(item.updated_at, kDateTime)) << item.updated_at;

  auto source = inserted_or_fail(conn_, Active<ContextSourceRow>()
                                            .set(&ContextSourceRow::id, std::string("src-new"))
                                            .set(&ContextSourceRow::conversation_id, std::string("conv-1"))
                                            .set(&ContextSourceRow::type, std::string("file"))
                                            .set(&ContextSourceRow::ref_id, std::string("f"))
                                            .set(&ContextSourceRow::title, std::string("T")));
  EXPECT_EQ(source.enabled, 1);
  EXPECT_FALSE(source.message_id || source.summary);
}

TEST_F(KnowledgeMemoryRows, RetrievalThresholdIsStoredAsItsShortestDecimal) {
  auto base = entity::find_by_id<KnowledgeBaseRow>(conn_, std::string("kb-1"));
  ASSERT_TRUE(base && *base);
  ASSERT_TRUE(entity::update(
      conn_, Active<KnowledgeBaseRow>::unchanged(**base).set(&KnowledgeBaseRow::retrieval_threshold, 0.7f)));
  EXPECT_EQ(query_value(conn_, "SELECT retrieval_threshold FROM knowledge_bases WHERE id = 'kb-1'"), "0.7");
  auto read = entity::find_by_id<KnowledgeBaseRow>(conn_, std::string("kb-1"));
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->retrieval_threshold, 0.7f);
}

TEST_F(KnowledgeMemoryRows, SeededNoteReadsBackAndTakesAProgramSave) {
  auto seeded = entity::find_by_id<MemoryL1Row>(conn_, std::string(kMemoryL1GlobalId));
  ASSERT_TRUE(seeded) << seeded.error().display();
  ASSERT_TRUE(*seeded) << "the migration seeds the note";
  EXPECT_EQ((*seeded)->id, "global");
  EXPECT_EQ((*seeded)->enabled, 1);
  EXPECT_EQ((*seeded)->markdown, "");
  EXPECT_EQ((*seeded)->revision, 0);
  EXPECT_EQ((*seeded)->sort_order, 0);
  EXPECT_TRUE(std::regex_match((*seeded)->updated_at, kDateTime)) << (*seeded)->updated_at;
  auto all = entity::find<MemoryL1Row>().all(conn_);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 1u);

  // A save writes the changed columns; the RFC 3339 form is kept as written.
  const std::string saved_at = "2026-03-04T05:06:07.123456789+00:00";
  auto saved = entity::update(conn_, Active<MemoryL1Row>::unchanged(**seeded)
                                         .set(&MemoryL1Row::enabled, 0)
                                         .set(&MemoryL1Row::markdown, std::string("- likes tea"))
                                         .set(&MemoryL1Row::revision, (*seeded)->revision + 1)
                                         .set(&MemoryL1Row::updated_at, saved_at));
  ASSERT_TRUE(saved) << saved.error().display();
  auto read = entity::find_by_id<MemoryL1Row>(conn_, std::string("global"));
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->revision, 1);
  EXPECT_EQ((*read)->markdown, "- likes tea");
  EXPECT_EQ((*read)->enabled, 0);
  EXPECT_EQ((*read)->updated_at, saved_at);
}

TEST_F(KnowledgeMemoryRows, ItemTimestampsOfBothFormsReadBackUnchanged) {
  for (const std::string stamp : {"2025-01-02 03:04:05", "2025-01-02T03:04:05+00:00",
                                  "2025-01-02T03:04:05.120+00:00", "2025-01-02T03:04:05.000000001+00:00"}) {
    auto item = entity::find_by_id<MemoryItemRow>(conn_, std::string("item-x"));
    ASSERT_TRUE(item);
    if (!*item) {
      ASSERT_TRUE(entity::insert(conn_, Active<MemoryItemRow>()
                                            .set(&MemoryItemRow::id, std::string("item-x"))
                                            .set(&MemoryItemRow::namespace_id, std::string("ns-1"))
                                            .set(&MemoryItemRow::title, std::string("T"))
                                            .set(&MemoryItemRow::content, std::string("C"))));
      item = entity::find_by_id<MemoryItemRow>(conn_, std::string("item-x"));
      ASSERT_TRUE(item && *item);
    }
    ASSERT_TRUE(entity::update(conn_, Active<MemoryItemRow>::unchanged(**item).set(&MemoryItemRow::updated_at, stamp)));
    auto read = entity::find_by_id<MemoryItemRow>(conn_, std::string("item-x"));
    ASSERT_TRUE(read && *read);
    EXPECT_EQ((*read)->updated_at, stamp);
  }
}

using ToolMediaRows = MigratedDatabase;

TEST_F(ToolMediaRows, InsertsLeaveDefaultsToTheSchema) {
  // A bare "stdio" server: every optional column NULL, read without error.
  auto server = inserted_or_fail(conn_, Active<McpServerRow>()
                                            .set(&McpServerRow::id, std::string("srv-new"))
                                            .set(&McpServerRow::name, std::string("S")));
  EXPECT_EQ(server.transport, "stdio");
  EXPECT_EQ(server.enabled, 1);
  EXPECT_EQ(server.permission_policy, "ask");
  EXPECT_EQ(server.source, "custom");
  EXPECT_FALSE(server.command || server.args_json || server.endpoint || server.env_json ||
               server.discover_timeout_secs || server.execute_timeout_secs || server.headers_json ||
               server.icon_type || server.icon_value);

  auto call = inserted_or_fail(conn_, Active<ToolExecutionRow>()
                                          .set(&ToolExecutionRow::id, std::string("exec-new"))
                                          .set(&ToolExecutionRow::conversation_id, std::string("conv-1"))
                                          .set(&ToolExecutionRow::server_id, std::string("srv-1"))
                                          .set(&ToolExecutionRow::tool_name, std::string("t")));
  EXPECT_EQ(call.status, "pending");
  EXPECT_TRUE(std::regex_match(call.created_at, kDateTime)) << call.created_at;
  EXPECT_FALSE(call.duration_ms || call.approval_status);

  // A stored file inserted without MIME type and creation time.
  auto file = inserted_or_fail(conn_, Active<StoredFileRow>()
                                          .set(&StoredFileRow::id, std::string("file-new"))
                                          .set(&StoredFileRow::hash, std::string(64, 'f'))
                                          .set(&StoredFileRow::original_name, std::string("blob"))
                                          .set(&StoredFileRow::size_bytes, std::int64_t{3})
                                          .set(&StoredFileRow::storage_path, std::string("files/ffff_blob")));
  EXPECT_EQ(file.mime_type, "application/octet-stream");
  EXPECT_TRUE(std::regex_match(file.created_at, kDateTime)) << file.created_at;
  EXPECT_FALSE(file.conversation_id);
}

TEST_F(ToolMediaRows, StoredFileOutlivesItsConversation) {
  ASSERT_TRUE(entity::insert(conn_, Active<StoredFileRow>::unchanged(Sample<StoredFileRow>::row()).set_all()));
  ASSERT_TRUE(conn_.execute("DELETE FROM conversations WHERE id = 'conv-1'"));
  auto file = entity::find_by_id<StoredFileRow>(conn_, std::string("file-1"));
  ASSERT_TRUE(file) << file.error().display();
  ASSERT_TRUE(*file);
  EXPECT_FALSE((*file)->conversation_id);
}

using AgentRoleSearchRows = MigratedDatabase;

TEST_F(AgentRoleSearchRows, InsertsLeaveDefaultsToTheSchema) {
  auto session = inserted_or_fail(conn_, Active<AgentSessionRow>()
                                             .set(&AgentSessionRow::id, std::string("sess-new"))
                                             .set(&AgentSessionRow::conversation_id, std::string("conv-1"))
                                             .set(&AgentSessionRow::created_at, std::string("2026-01-01 00:00:00"))
                                             .set(&AgentSessionRow::updated_at, std::string("2026-01-01 00:00:00")));
  EXPECT_EQ(session.permission_mode, "default");
  EXPECT_EQ(session.runtime_status, "idle");
  EXPECT_EQ(session.total_tokens, 0);
  EXPECT_EQ(session.total_cost_usd, 0.0);
  EXPECT_FALSE(session.cwd || session.sdk_context_json || session.sdk_context_backup_json);

  auto role = inserted_or_fail(conn_, Active<RoleRow>()
                                          .set(&RoleRow::id, std::string("role-new"))
                                          .set(&RoleRow::name, std::string("R"))
                                          .set(&RoleRow::system_prompt, std::string("P"))
                                          .set(&RoleRow::created_at, std::int64_t{1})
                                          .set(&RoleRow::updated_at, std::int64_t{1}));
  for (const auto* list : {&role.opening_questions_json, &role.tags_json, &role.enabled_mcp_server_ids_json,
                           &role.enabled_skill_names_json, &role.enabled_knowledge_base_ids_json,
                           &role.enabled_memory_namespace_ids_json}) {
    EXPECT_EQ(*list, "[]");
  }
  EXPECT_EQ(role.source_kind, "local");
  EXPECT_FALSE(role.opening_questions_v2_json || role.source_ref || role.temperature || role.top_p);

  // Created without a result limit or time limit: 10 and 5000.
  auto search = inserted_or_fail(conn_, Active<SearchProviderRow>()
                                            .set(&SearchProviderRow::id, std::string("search-new"))
                                            .set(&SearchProviderRow::name, std::string("Tavily"))
                                            .set(&SearchProviderRow::provider_type, std::string("tavily")));
  EXPECT_EQ(search.result_limit, 10);
  EXPECT_EQ(search.timeout_ms, 5000);
  EXPECT_EQ(search.enabled, 1);
  EXPECT_FALSE(search.api_key_ref || search.safe_search);
}

}  // namespace
}  // namespace tarsk::core
