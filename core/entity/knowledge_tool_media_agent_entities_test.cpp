// Row records of the knowledge, memory, tool, stored-file, drawing, agent
// session, role, skill and search tables, checked against the migrated schema.

#include <gtest/gtest.h>

#include <set>
#include <string>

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
#include "core/testing/entity_row_checks.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/text.hpp"

namespace tarsk::core {
namespace {

// One parent row for every foreign key the sample rows point at.
void insert_parent_rows(base::sqlite::Connection& conn) {
  // The conversation goes in before the message, which names conv-1. The samples and tests below
  // use these fixed ids, so renaming one here means renaming it there too.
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
    // A failed ASSERT leaves just this helper, not the test that called it. A caller that must not
    // go on without the rows has to check for the fatal failure itself, as WithParentRows::SetUp
    // does.
    ASSERT_TRUE(conn.execute(sql)) << sql;
  }
}

}  // namespace

// Shared by the row traits below, which have external linkage.
namespace entity_testing {
// Base of the row traits below. It supplies prepare(), so a specialization is left to state what
// is particular to its table: the column count, the sample and, where needed, the columns left
// out.
struct UnderParentRows {
  static void prepare(base::sqlite::Connection& conn) { insert_parent_rows(conn); }
};
}  // namespace entity_testing

// Each sample gives every column (every optional engaged) a value of its
// own that differs from the column's default.

template <>
struct entity_testing::RowTraits<KnowledgeBaseRow> : entity_testing::UnderParentRows {
  // Written by hand and not derived from EntityDef, so it is an independent count. Adding a column
  // means changing the struct, its EntityDef, this number and the sample together.
  static constexpr std::size_t columns = 18;
  static Sample<KnowledgeBaseRow> sample() {
    using R = KnowledgeBaseRow;
    // The id is kb-2 because the parent rows already hold kb-1. enabled is 0 because the column
    // default is 1, and sort_order is 7 because its default is 0. The separator is four
    // characters, a backslash and an n twice, not two line breaks.
    return Sample<R>()
        .column("id", &R::id, "kb-2")
        .column("name", &R::name, "Manuals")
        .column("description", &R::description, "product manuals")
        .column("embedding_provider", &R::embedding_provider, "prov-1::text-embed")
        .column("enabled", &R::enabled, 0)
        .column("icon_type", &R::icon_type, "emoji")
        .column("icon_value", &R::icon_value, "📚")
        .column("sort_order", &R::sort_order, 7)
        .column("embedding_dimensions", &R::embedding_dimensions, 768)
        .column("retrieval_threshold", &R::retrieval_threshold, 0.35f)
        .column("retrieval_top_k", &R::retrieval_top_k, 6)
        .column("rerank_provider", &R::rerank_provider, "prov-2::rerank")
        .column("rerank_candidate_k", &R::rerank_candidate_k, 40)
        .column("chunk_size", &R::chunk_size, 1500)
        .column("chunk_overlap", &R::chunk_overlap, 120)
        .column("separator", &R::separator, "\\n\\n")
        .column("index_concurrency", &R::index_concurrency, 3)
        .column("index_interval_ms", &R::index_interval_ms, 250);
  }
};

template <>
struct entity_testing::RowTraits<KnowledgeDocumentRow> : entity_testing::UnderParentRows {
  // Matches the nine column calls of the sample, the optional index_error included.
  static constexpr std::size_t columns = 9;
  static Sample<KnowledgeDocumentRow> sample() {
    using R = KnowledgeDocumentRow;
    // kb-1 must be the parent row's id, since a document belongs to a base. The size does not fit
    // in 32 bits, so a narrowing anywhere on the way to the database and back would change it. The
    // status and type avoid the defaults "pending" and "file".
    return Sample<R>()
        .column("id", &R::id, "doc-1")
        .column("knowledge_base_id", &R::knowledge_base_id, "kb-1")
        .column("title", &R::title, "Guide")
        .column("source_path", &R::source_path, "/data/guide.pdf")
        .column("mime_type", &R::mime_type, "application/pdf")
        .column("size_bytes", &R::size_bytes, 5'000'000'000)
        .column("indexing_status", &R::indexing_status, "failed")
        .column("doc_type", &R::doc_type, "url")
        .column("index_error", &R::index_error, "parser failed");
  }
};

template <>
struct entity_testing::RowTraits<MemoryNamespaceRow> : entity_testing::UnderParentRows {
  // The twelve mapped columns. app_id is in the table as well but has no member, so it is named by
  // left_out() and not counted here.
  static constexpr std::size_t columns = 12;
  // The legacy column of the first schema, which nothing reads.
  static std::set<std::string> left_out() { return {"app_id"}; }
  static Sample<MemoryNamespaceRow> sample() {
    using R = MemoryNamespaceRow;
    // ns-1 is taken by the parent rows. The scope and activation mode differ from the defaults
    // "global" and "tool_only", and the review flag from its default 0. The threshold of 1.25 is
    // above 1, so the column is not held to the range 0 to 1.
    return Sample<R>()
        .column("id", &R::id, "ns-2")
        .column("name", &R::name, "Work")
        .column("scope", &R::scope, "project")
        .column("embedding_provider", &R::embedding_provider, "builtin::multilingual-e5-small")
        .column("embedding_dimensions", &R::embedding_dimensions, 384)
        .column("retrieval_threshold", &R::retrieval_threshold, 1.25f)
        .column("retrieval_top_k", &R::retrieval_top_k, 4)
        .column("icon_type", &R::icon_type, "emoji")
        .column("icon_value", &R::icon_value, "🧠")
        .column("sort_order", &R::sort_order, 3)
        .column("activation_mode", &R::activation_mode, "auto")
        .column("migration_review_required", &R::migration_review_required, 1);
  }
};

template <>
struct entity_testing::RowTraits<MemoryItemRow> : entity_testing::UnderParentRows {
  static constexpr std::size_t columns = 8;
  static Sample<MemoryItemRow> sample() {
    using R = MemoryItemRow;
    // The namespace is the parent row ns-1. The timestamp has a T, milliseconds and an offset,
    // unlike the plain SQLite form that the schema fills in, so a default slipping in for the
    // written value would be noticed.
    return Sample<R>()
        .column("id", &R::id, "item-1")
        .column("namespace_id", &R::namespace_id, "ns-1")
        .column("title", &R::title, "Preference")
        .column("content", &R::content, "likes tea")
        .column("source", &R::source, "chat")
        .column("index_status", &R::index_status, "failed")
        .column("index_error", &R::index_error, "embedding failed")
        .column("updated_at", &R::updated_at, "2026-03-04T05:06:07.123+00:00");
  }
};

template <>
struct entity_testing::RowTraits<MemoryL1Row> : entity_testing::UnderParentRows {
  static constexpr std::size_t columns = 6;
  static Sample<MemoryL1Row> sample() {
    using R = MemoryL1Row;
    // The migration already seeds a note with the id "global", so the sample needs another id. Its
    // enabled, revision and sort_order values also differ from the seeded 1, 0 and 0.
    return Sample<R>()
        .column("id", &R::id, "note-2")
        .column("enabled", &R::enabled, 0)
        .column("markdown", &R::markdown, "# Me\n- likes tea")
        .column("revision", &R::revision, 12)
        .column("sort_order", &R::sort_order, 2)
        .column("updated_at", &R::updated_at, "2026-03-04T05:06:07+00:00");
  }
};

template <>
struct entity_testing::RowTraits<ContextSourceRow> : entity_testing::UnderParentRows {
  static constexpr std::size_t columns = 8;
  static Sample<ContextSourceRow> sample() {
    using R = ContextSourceRow;
    // Of the three ids that point elsewhere, conv-1 alone is among the parent rows. msg-9 and
    // doc-7 match no row, so a source can name a message or a document that the database does not
    // hold.
    return Sample<R>()
        .column("id", &R::id, "src-1")
        .column("conversation_id", &R::conversation_id, "conv-1")
        .column("message_id", &R::message_id, "msg-9")
        .column("type", &R::type, "knowledge_document")
        .column("ref_id", &R::ref_id, "doc-7")
        .column("title", &R::title, "Spec sheet")
        .column("enabled", &R::enabled, 0)
        .column("summary", &R::summary, "short summary");
  }
};

template <>
struct entity_testing::RowTraits<McpServerRow> : entity_testing::UnderParentRows {
  static constexpr std::size_t columns = 15;
  static Sample<McpServerRow> sample() {
    using R = McpServerRow;
    // The transport is "http", yet command and args_json are filled in next to endpoint and
    // headers_json. The sample is meant to cover every column, not to be a server setup that would
    // work. The two timeouts differ, so swapping their columns would show.
    return Sample<R>()
        .column("id", &R::id, "srv-2")
        .column("name", &R::name, "Remote")
        .column("transport", &R::transport, "http")
        .column("command", &R::command, "npx")
        .column("args_json", &R::args_json, R"(["-y","server"])")
        .column("endpoint", &R::endpoint, "https://mcp.example/api")
        .column("env_json", &R::env_json, R"({"TOKEN":"x"})")
        .column("enabled", &R::enabled, 0)
        .column("permission_policy", &R::permission_policy, "auto")
        .column("source", &R::source, "marketplace")
        .column("discover_timeout_secs", &R::discover_timeout_secs, 45)
        .column("execute_timeout_secs", &R::execute_timeout_secs, 90)
        .column("headers_json", &R::headers_json, R"({"X-Key":"v"})")
        .column("icon_type", &R::icon_type, "url")
        .column("icon_value", &R::icon_value, "https://mcp.example/icon.png");
  }
};

template <>
struct entity_testing::RowTraits<ToolDescriptorRow> : entity_testing::UnderParentRows {
  static constexpr std::size_t columns = 5;
  static Sample<ToolDescriptorRow> sample() {
    using R = ToolDescriptorRow;
    // A descriptor belongs to a registered server, so server_id has to name the parent row srv-1.
    // Compare the tool execution sample, whose server needs no row.
    return Sample<R>()
        .column("id", &R::id, "tool-1")
        .column("server_id", &R::server_id, "srv-1")
        .column("name", &R::name, "read_file")
        .column("description", &R::description, "Reads a file")
        .column("input_schema_json", &R::input_schema_json, R"({"type":"object"})");
  }
};

template <>
struct entity_testing::RowTraits<ToolExecutionRow> : entity_testing::UnderParentRows {
  static constexpr std::size_t columns = 12;
  static Sample<ToolExecutionRow> sample() {
    using R = ToolExecutionRow;
    // server_id names no row of mcp_servers, so an execution can be recorded for tools that do not
    // come from a registered server. The conversation and the message are parent rows. The status
    // differs from the default "pending".
    return Sample<R>()
        .column("id", &R::id, "exec-1")
        .column("conversation_id", &R::conversation_id, "conv-1")
        .column("message_id", &R::message_id, "msg-1")
        .column("server_id", &R::server_id, "__agent_sdk__")
        .column("tool_name", &R::tool_name, "Bash")
        .column("status", &R::status, "failed")
        .column("input_preview", &R::input_preview, R"({"command":"ls"})")
        .column("output_preview", &R::output_preview, "a.txt")
        .column("error_message", &R::error_message, "exit 1")
        .column("duration_ms", &R::duration_ms, 1234)
        .column("created_at", &R::created_at, "2026-03-04 05:06:07")
        .column("approval_status", &R::approval_status, "denied");
  }
};

template <>
struct entity_testing::RowTraits<StoredFileRow> : entity_testing::UnderParentRows {
  static constexpr std::size_t columns = 8;
  static Sample<StoredFileRow> sample() {
    using R = StoredFileRow;
    // StoredFileOutlivesItsConversation inserts this same sample and then deletes conv-1, so the
    // conversation has to stay set here and the id has to stay file-1. The MIME type differs from
    // the default "application/octet-stream".
    return Sample<R>()
        .column("id", &R::id, "file-1")
        .column("hash", &R::hash, std::string(64, 'a'))
        .column("original_name", &R::original_name, "photo.png")
        .column("mime_type", &R::mime_type, "image/png")
        .column("size_bytes", &R::size_bytes, 4096)
        .column("storage_path", &R::storage_path, "images/aaaaaaaa_photo.png")
        .column("conversation_id", &R::conversation_id, "conv-1")
        .column("created_at", &R::created_at, "2026-03-04 05:06:07");
  }
};

template <>
struct entity_testing::RowTraits<DrawingGenerationRow> : entity_testing::UnderParentRows {
  static constexpr std::size_t columns = 27;
  static Sample<DrawingGenerationRow> sample() {
    using R = DrawingGenerationRow;
    // parent_generation_id points into the same table, which is why the parent rows include gen-1
    // and this row is gen-2. The four times are all different: created at 1,700,000,000, polled
    // 100 seconds later, completed after 200 and due after 600. Two swapped time columns would
    // therefore fail the comparison. The file and image ids match no parent row.
    return Sample<R>()
        .column("id", &R::id, "gen-2")
        .column("parent_generation_id", &R::parent_generation_id, "gen-1")
        .column("provider_id", &R::provider_id, "prov-1")
        .column("key_id", &R::key_id, "key-1")
        .column("model_id", &R::model_id, "gpt-image-1")
        .column("api_kind", &R::api_kind, "image_api")
        .column("action", &R::action, "mask_edit")
        .column("prompt", &R::prompt, "a cat")
        .column("parameters_json", &R::parameters_json, R"({"size":"1024x1024"})")
        .column("reference_file_ids_json", &R::reference_file_ids_json, R"(["file-1"])")
        .column("source_image_ids_json", &R::source_image_ids_json, R"(["img-0"])")
        .column("mask_file_id", &R::mask_file_id, "file-mask")
        .column("status", &R::status, "failed")
        .column("error_message", &R::error_message, "timed out")
        .column("response_id", &R::response_id, "resp-1")
        .column("usage_json", &R::usage_json, R"({"total_tokens":5})")
        .column("adapter_id", &R::adapter_id, "openai_images")
        .column("adapter_config_snapshot", &R::adapter_config_snapshot,
                R"({"adapter":"openai_images"})")
        .column("remote_task_id", &R::remote_task_id, "task-1")
        .column("remote_status", &R::remote_status, "processing")
        .column("opaque_state_json", &R::opaque_state_json, R"({"cursor":2})")
        .column("poll_count", &R::poll_count, 9)
        .column("consecutive_errors", &R::consecutive_errors, 2)
        .column("last_polled_at", &R::last_polled_at, 1'700'000'100)
        .column("deadline_at", &R::deadline_at, 1'700'000'600)
        .column("created_at", &R::created_at, 1'700'000'000)
        .column("completed_at", &R::completed_at, 1'700'000'200);
  }
};

template <>
struct entity_testing::RowTraits<DrawingImageRow> : entity_testing::UnderParentRows {
  static constexpr std::size_t columns = 9;
  static Sample<DrawingImageRow> sample() {
    using R = DrawingImageRow;
    // generation_id needs the parent row gen-1, while file-9 exists nowhere, so an image record
    // can name a stored file that is not in the database. Width and height differ so that an
    // exchange of the two is caught.
    return Sample<R>()
        .column("id", &R::id, "img-1")
        .column("generation_id", &R::generation_id, "gen-1")
        .column("stored_file_id", &R::stored_file_id, "file-9")
        .column("storage_path", &R::storage_path, "images/bbbb_out.webp")
        .column("mime_type", &R::mime_type, "image/webp")
        .column("width", &R::width, 1024)
        .column("height", &R::height, 768)
        .column("revised_prompt", &R::revised_prompt, "a fluffy cat")
        .column("created_at", &R::created_at, 1'700'000'300);
  }
};

template <>
struct entity_testing::RowTraits<InlineMediaFailureRow> : entity_testing::UnderParentRows {
  static constexpr std::size_t columns = 4;
  static Sample<InlineMediaFailureRow> sample() {
    using R = InlineMediaFailureRow;
    // The row is keyed by its message and so has no id of its own. The hash is 64 characters long,
    // the length of a SHA-256 in hex: 32 bytes at two digits each.
    return Sample<R>()
        .column("message_id", &R::message_id, "msg-1")
        .column("content_hash", &R::content_hash, std::string(64, 'c'))
        .column("error", &R::error, "disk full")
        .column("updated_at", &R::updated_at, 1'700'000'400);
  }
};

template <>
struct entity_testing::RowTraits<AgentSessionRow> : entity_testing::UnderParentRows {
  static constexpr std::size_t columns = 11;
  static Sample<AgentSessionRow> sample() {
    using R = AgentSessionRow;
    // The two times lie 61 seconds apart, and the two context columns hold different JSON, so
    // neither pair can be swapped unnoticed. The mode and status avoid the defaults "default" and
    // "idle", and the totals are not zero.
    return Sample<R>()
        .column("id", &R::id, "sess-1")
        .column("conversation_id", &R::conversation_id, "conv-1")
        .column("cwd", &R::cwd, "/home/me/project")
        .column("permission_mode", &R::permission_mode, "accept_edits")
        .column("runtime_status", &R::runtime_status, "running")
        .column("sdk_context_json", &R::sdk_context_json, R"([{"role":"user","content":[]}])")
        .column("sdk_context_backup_json", &R::sdk_context_backup_json, "[]")
        .column("total_tokens", &R::total_tokens, 150)
        .column("total_cost_usd", &R::total_cost_usd, 0.0125)
        .column("created_at", &R::created_at, "2026-03-04 05:06:07")
        .column("updated_at", &R::updated_at, "2026-03-04 05:07:08");
  }
};

template <>
struct entity_testing::RowTraits<RoleRow> : entity_testing::UnderParentRows {
  static constexpr std::size_t columns = 21;
  static Sample<RoleRow> sample() {
    using R = RoleRow;
    // The name, the avatars and source_ref carry text outside ASCII, so the sample also covers
    // UTF-8 going in and out. avatar and avatar_value hold different emoji to tell the columns
    // apart. The server, skill, base and namespace lists are JSON text, so no foreign key ties
    // their entries to rows; none of them is the default "[]".
    return Sample<R>()
        .column("id", &R::id, "role-1")
        .column("name", &R::name, "翻译")
        .column("description", &R::description, "translates")
        .column("system_prompt", &R::system_prompt, "You translate.")
        .column("opening_message", &R::opening_message, "Hello!")
        .column("opening_questions_json", &R::opening_questions_json, R"(["What?"])")
        .column("opening_questions_v2_json", &R::opening_questions_v2_json,
                R"({"version":2,"items":[{"title":null,"content":"What?"}]})")
        .column("tags_json", &R::tags_json, R"(["lang"])")
        .column("avatar", &R::avatar, "🌐")
        .column("avatar_type", &R::avatar_type, "emoji")
        .column("avatar_value", &R::avatar_value, "🗺")
        .column("temperature", &R::temperature, 0.7)
        .column("top_p", &R::top_p, 0.9)
        .column("enabled_mcp_server_ids_json", &R::enabled_mcp_server_ids_json, R"(["srv-1"])")
        .column("enabled_skill_names_json", &R::enabled_skill_names_json, R"(["pdf"])")
        .column("enabled_knowledge_base_ids_json", &R::enabled_knowledge_base_ids_json,
                R"(["kb-1"])")
        .column("enabled_memory_namespace_ids_json", &R::enabled_memory_namespace_ids_json,
                R"(["ns-1"])")
        .column("source_kind", &R::source_kind, "qandor-zh")
        .column("source_ref", &R::source_ref, "qandor-zh://翻译")
        .column("created_at", &R::created_at, 1'700'000'000)
        .column("updated_at", &R::updated_at, 1'700'000'500);
  }
};

template <>
struct entity_testing::RowTraits<SkillStateRow> : entity_testing::UnderParentRows {
  static constexpr std::size_t columns = 3;
  static Sample<SkillStateRow> sample() {
    using R = SkillStateRow;
    // A skill has no separate id column, so its name identifies the row.
    return Sample<R>()
        .column("name", &R::name, "pdf")
        .column("enabled", &R::enabled, 0)
        .column("updated_at", &R::updated_at, 1'700'000'000);
  }
};

template <>
struct entity_testing::RowTraits<SearchProviderRow> : entity_testing::UnderParentRows {
  static constexpr std::size_t columns = 11;
  static Sample<SearchProviderRow> sample() {
    using R = SearchProviderRow;
    // enabled, result_limit and timeout_ms avoid the defaults 1, 10 and 5000. The type is unlike
    // the name in case, "exa" against "Exa", so a mix-up of those two columns is visible.
    return Sample<R>()
        .column("id", &R::id, "search-1")
        .column("name", &R::name, "Exa")
        .column("provider_type", &R::provider_type, "exa")
        .column("endpoint", &R::endpoint, "https://search.example")
        .column("api_key_ref", &R::api_key_ref, "bm9uY2UuLi4=")
        .column("enabled", &R::enabled, 0)
        .column("region", &R::region, "eu")
        .column("language", &R::language, "de")
        .column("safe_search", &R::safe_search, 2)
        .column("result_limit", &R::result_limit, 25)
        .column("timeout_ms", &R::timeout_ms, 8000);
  }
};

namespace entity_testing {
using KnowledgeToolMediaAgentRows =
    ::testing::Types<KnowledgeBaseRow, KnowledgeDocumentRow, MemoryNamespaceRow, MemoryItemRow,
                     MemoryL1Row, ContextSourceRow, McpServerRow, ToolDescriptorRow,
                     ToolExecutionRow, StoredFileRow, DrawingGenerationRow, DrawingImageRow,
                     InlineMediaFailureRow, AgentSessionRow, RoleRow, SkillStateRow,
                     SearchProviderRow>;
// Runs every test registered in EntityRowTest once for each of the 17 row types, with RowTableName
// supplying the name suffix. GoogleTest expects this in the namespace of the suite, hence the
// reopened entity_testing. A new record type needs its RowTraits specialization above this point
// and an entry in the type list; without the entry its traits compile but are not tested.
INSTANTIATE_TYPED_TEST_SUITE_P(KnowledgeToolMediaAgent, EntityRowTest, KnowledgeToolMediaAgentRows,
                               RowTableName);
}  // namespace entity_testing

namespace {

using entity::Active;
using testing::query_value;

// A migrated database with the parent rows of the samples.
class WithParentRows : public entity_testing::MigratedDatabase {
 protected:
  // The base fixture has to run first, since it provides the migrated database that conn() refers
  // to.
  void SetUp() override {
    entity_testing::MigratedDatabase::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone. Without this check the
    // parent rows would be inserted even though the database may not have been opened.
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(insert_parent_rows(conn()));
  }
};

// ---------------------------------------------------------------------------
// What the writers of these tables rely on beyond the generic layer.

template <typename Row>
Row inserted_or_fail(base::sqlite::Connection& conn, const Active<Row>& active) {
  // insert() returns the row as the database stored it, so columns left unset in the Active come
  // back with the values the schema gave them. The default tests compare exactly that row.
  auto row = entity::insert(conn, active);
  // EXPECT and not ASSERT, because ASSERT needs a function returning void. The streamed message is
  // evaluated on failure alone, so error() is not called on a successful result.
  EXPECT_TRUE(row) << row.error().display();
  // After a failed insert the test goes on with an empty row. Its later checks may then fail as
  // well, but nothing dereferences a missing value; the first reported failure is the one to read.
  return row.value_or(Row{});
}

using KnowledgeMemoryRows = WithParentRows;

// Sets just the columns an insert cannot do without and checks what the schema supplies for the
// others. A changed default in a migration shows up here, and so does an entity layer that writes
// members nobody set.
TEST_F(KnowledgeMemoryRows, InsertsLeaveDefaultsToTheSchema) {
  // A base created with name only: switched on, first position, every
  // optional setting NULL, and it reads without error.
  auto base = inserted_or_fail(conn(), Active<KnowledgeBaseRow>()
                                           .set(&KnowledgeBaseRow::id, std::string("kb-new"))
                                           .set(&KnowledgeBaseRow::name, std::string("New")));
  // The struct member starts at 0, so a 1 can come from the schema alone. It proves that the unset
  // column was left out of the INSERT and that the returned row was read from the database.
  EXPECT_EQ(base.enabled, 1);
  EXPECT_EQ(base.sort_order, 0);
  // Tests all 14 optional settings at once. An optional holding 0 still counts as engaged, so the
  // check fails for a stored zero too and not just for a real setting. A failure does not tell
  // which column was set.
  EXPECT_FALSE(base.description || base.embedding_provider || base.icon_type || base.icon_value ||
               base.embedding_dimensions || base.retrieval_threshold || base.retrieval_top_k ||
               base.rerank_provider || base.rerank_candidate_k || base.chunk_size ||
               base.chunk_overlap || base.separator || base.index_concurrency ||
               base.index_interval_ms);

  auto doc = inserted_or_fail(
      conn(), Active<KnowledgeDocumentRow>()
                  .set(&KnowledgeDocumentRow::id, std::string("doc-new"))
                  .set(&KnowledgeDocumentRow::knowledge_base_id, std::string("kb-1"))
                  .set(&KnowledgeDocumentRow::title, std::string("T"))
                  .set(&KnowledgeDocumentRow::source_path, std::string("/t.md"))
                  .set(&KnowledgeDocumentRow::mime_type, std::string("text/markdown")));
  EXPECT_EQ(doc.size_bytes, 0);
  // The member is a string that starts empty, so "pending" must have come from the column default.
  // The same reasoning applies to "file" below.
  EXPECT_EQ(doc.indexing_status, "pending");
  EXPECT_EQ(doc.doc_type, "file");
  EXPECT_FALSE(doc.index_error);

  auto space = inserted_or_fail(conn(), Active<MemoryNamespaceRow>()
                                            .set(&MemoryNamespaceRow::id, std::string("ns-new"))
                                            .set(&MemoryNamespaceRow::name, std::string("N")));
  EXPECT_EQ(space.scope, "global");
  EXPECT_EQ(space.sort_order, 0);
  EXPECT_EQ(space.activation_mode, "tool_only");
  EXPECT_EQ(space.migration_review_required, 0);
  // app_id has no member in the row struct, so it is read with plain SQL. query_value gives SQL
  // NULL as the text "NULL". The check shows that an insert through the mapping works without
  // naming the legacy column.
  EXPECT_EQ(query_value(conn(), "SELECT app_id FROM memory_namespaces WHERE id = 'ns-new'"),
            "NULL");

  auto item = inserted_or_fail(conn(), Active<MemoryItemRow>()
                                           .set(&MemoryItemRow::id, std::string("item-new"))
                                           .set(&MemoryItemRow::namespace_id, std::string("ns-1"))
                                           .set(&MemoryItemRow::title, std::string("T"))
                                           .set(&MemoryItemRow::content, std::string("C")));
  EXPECT_EQ(item.source, "manual");
  EXPECT_EQ(item.index_status, "pending");
  EXPECT_FALSE(item.index_error);
  // The default is the time of the insert, which the test cannot know, so the form is checked and
  // not the value.
  EXPECT_TRUE(testing::is_sqlite_datetime(item.updated_at)) << item.updated_at;

  // The source is tied to a conversation without naming a message, which message_id being optional
  // allows.
  auto source =
      inserted_or_fail(conn(), Active<ContextSourceRow>()
                                   .set(&ContextSourceRow::id, std::string("src-new"))
                                   .set(&ContextSourceRow::conversation_id, std::string("conv-1"))
                                   .set(&ContextSourceRow::type, std::string("file"))
                                   .set(&ContextSourceRow::ref_id, std::string("f"))
                                   .set(&ContextSourceRow::title, std::string("T")));
  EXPECT_EQ(source.enabled, 1);
  EXPECT_FALSE(source.message_id || source.summary);
}

TEST_F(KnowledgeMemoryRows, RetrievalThresholdIsStoredAsItsShortestDecimal) {
  auto base = entity::find_by_id<KnowledgeBaseRow>(conn(), std::string("kb-1"));
  // Two layers: the outer result is false when the query failed, and the inner optional is empty
  // when no row has that id. Both must hold before the double dereference on the next step.
  ASSERT_TRUE(base && *base);
  // unchanged() takes over the loaded row with no column marked as set, and set() marks one. The
  // update thus writes the threshold and leaves the other settings of kb-1 alone.
  ASSERT_TRUE(entity::update(conn(), Active<KnowledgeBaseRow>::unchanged(**base).set(
                                         &KnowledgeBaseRow::retrieval_threshold, 0.7f)));
  // 0.7f widened to a double is about 0.699999988, and storing it that way would put this longer
  // number in the table. The text "0.7" shows that the shortest decimal which still identifies the
  // float was written.
  EXPECT_EQ(
      query_value(conn(), "SELECT retrieval_threshold FROM knowledge_bases WHERE id = 'kb-1'"),
      "0.7");
  auto read = entity::find_by_id<KnowledgeBaseRow>(conn(), std::string("kb-1"));
  ASSERT_TRUE(read && *read);
  // Exact comparison is right here: narrowing the stored 0.7 back to float gives the very bits of
  // 0.7f, so nothing is lost over the round trip.
  EXPECT_EQ((*read)->retrieval_threshold, 0.7f);
}

TEST_F(KnowledgeMemoryRows, SeededNoteReadsBackAndTakesAProgramSave) {
  // Looks the note up by the program's constant, and the check of the id below pins that constant
  // to "global". If the constant and the migration drifted apart, the program would no longer find
  // its seeded note.
  auto seeded = entity::find_by_id<MemoryL1Row>(conn(), std::string(kMemoryL1GlobalId));
  ASSERT_TRUE(seeded) << seeded.error().display();
  ASSERT_TRUE(*seeded) << "the migration seeds the note";
  EXPECT_EQ((*seeded)->id, "global");
  EXPECT_EQ((*seeded)->enabled, 1);
  EXPECT_EQ((*seeded)->markdown, "");
  EXPECT_EQ((*seeded)->revision, 0);
  EXPECT_EQ((*seeded)->sort_order, 0);
  EXPECT_TRUE(testing::is_sqlite_datetime((*seeded)->updated_at)) << (*seeded)->updated_at;
  auto all = entity::find<MemoryL1Row>().all(conn());
  ASSERT_TRUE(all);
  // The seeded note is the sole row after the migrations. A second one would mean that a later
  // migration seeds again.
  EXPECT_EQ(all->size(), 1u);

  // A save writes the changed columns; the RFC 3339 form is kept as written.
  const std::string saved_at = "2026-03-04T05:06:07.123456789+00:00";
  // The caller works out the new revision from the row it loaded, here 0 + 1. The database does
  // not count it up, so a save that leaves this out would keep the old number.
  auto saved = entity::update(conn(), Active<MemoryL1Row>::unchanged(**seeded)
                                          .set(&MemoryL1Row::enabled, 0)
                                          .set(&MemoryL1Row::markdown, std::string("- likes tea"))
                                          .set(&MemoryL1Row::revision, (*seeded)->revision + 1)
                                          .set(&MemoryL1Row::updated_at, saved_at));
  ASSERT_TRUE(saved) << saved.error().display();
  auto read = entity::find_by_id<MemoryL1Row>(conn(), std::string("global"));
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->revision, 1);
  EXPECT_EQ((*read)->markdown, "- likes tea");
  EXPECT_EQ((*read)->enabled, 0);
  // The text has nine fractional digits and an offset. It would not come back the same if the
  // layer parsed it into a coarser time or rewrote it in SQLite's form, so equality shows that it
  // is handled as plain text.
  EXPECT_EQ((*read)->updated_at, saved_at);
}

TEST_F(KnowledgeMemoryRows, ItemTimestampsOfBothFormsReadBackUnchanged) {
  // The SQLite form first, then RFC 3339 with no, three and nine fractional digits. The zero at
  // the end of .120 and the leading zeros of .000000001 are the digits that reformatting would be
  // likely to drop.
  for (const std::string stamp :
       {"2025-01-02 03:04:05", "2025-01-02T03:04:05+00:00", "2025-01-02T03:04:05.120+00:00",
        "2025-01-02T03:04:05.000000001+00:00"}) {
    auto item = entity::find_by_id<MemoryItemRow>(conn(), std::string("item-x"));
    ASSERT_TRUE(item);
    // True on the first pass alone, which creates the item with the schema's own timestamp. The
    // three later passes find it and overwrite the stamp of the pass before.
    if (!*item) {
      ASSERT_TRUE(entity::insert(conn(), Active<MemoryItemRow>()
                                             .set(&MemoryItemRow::id, std::string("item-x"))
                                             .set(&MemoryItemRow::namespace_id, std::string("ns-1"))
                                             .set(&MemoryItemRow::title, std::string("T"))
                                             .set(&MemoryItemRow::content, std::string("C"))));
      // Loaded again so that the update below starts from the stored row on the first pass as on
      // the others.
      item = entity::find_by_id<MemoryItemRow>(conn(), std::string("item-x"));
      ASSERT_TRUE(item && *item);
    }
    // Each stamp goes in through an update of one column, so title and content are not written
    // again.
    ASSERT_TRUE(entity::update(
        conn(), Active<MemoryItemRow>::unchanged(**item).set(&MemoryItemRow::updated_at, stamp)));
    auto read = entity::find_by_id<MemoryItemRow>(conn(), std::string("item-x"));
    ASSERT_TRUE(read && *read);
    EXPECT_EQ((*read)->updated_at, stamp);
  }
}

using ToolMediaRows = WithParentRows;

TEST_F(ToolMediaRows, InsertsLeaveDefaultsToTheSchema) {
  // A bare "stdio" server: every optional column NULL, read without error.
  auto server = inserted_or_fail(conn(), Active<McpServerRow>()
                                             .set(&McpServerRow::id, std::string("srv-new"))
                                             .set(&McpServerRow::name, std::string("S")));
  // The four strings checked here start out empty in no stored row that was inserted this way:
  // transport, policy and source come from the schema, as does the 1 in enabled.
  EXPECT_EQ(server.transport, "stdio");
  EXPECT_EQ(server.enabled, 1);
  EXPECT_EQ(server.permission_policy, "ask");
  EXPECT_EQ(server.source, "custom");
  // Nine optional columns in one check. Neither timeout has a schema default, so code that reads a
  // server must be ready for both to be absent.
  EXPECT_FALSE(server.command || server.args_json || server.endpoint || server.env_json ||
               server.discover_timeout_secs || server.execute_timeout_secs || server.headers_json ||
               server.icon_type || server.icon_value);

  // No message is given, so an execution can be stored with its conversation, server and tool name
  // alone.
  auto call =
      inserted_or_fail(conn(), Active<ToolExecutionRow>()
                                   .set(&ToolExecutionRow::id, std::string("exec-new"))
                                   .set(&ToolExecutionRow::conversation_id, std::string("conv-1"))
                                   .set(&ToolExecutionRow::server_id, std::string("srv-1"))
                                   .set(&ToolExecutionRow::tool_name, std::string("t")));
  EXPECT_EQ(call.status, "pending");
  EXPECT_TRUE(testing::is_sqlite_datetime(call.created_at)) << call.created_at;
  // A new call has neither a duration nor an approval decision. NULL in duration_ms stays distinct
  // from a call that took 0 ms.
  EXPECT_FALSE(call.duration_ms || call.approval_status);

  // A stored file inserted without MIME type and creation time.
  auto file = inserted_or_fail(
      conn(), Active<StoredFileRow>()
                  .set(&StoredFileRow::id, std::string("file-new"))
                  .set(&StoredFileRow::hash, std::string(64, 'f'))
                  .set(&StoredFileRow::original_name, std::string("blob"))
                  .set(&StoredFileRow::size_bytes, std::int64_t{3})
                  .set(&StoredFileRow::storage_path, std::string("files/ffff_blob")));
  // The column fills in the generic binary type, so mime_type is a plain string in the struct and
  // not an optional.
  EXPECT_EQ(file.mime_type, "application/octet-stream");
  EXPECT_TRUE(testing::is_sqlite_datetime(file.created_at)) << file.created_at;
  // A file can be stored without belonging to a conversation. The next test reaches the same state
  // by deleting the conversation.
  EXPECT_FALSE(file.conversation_id);
}

TEST_F(ToolMediaRows, StoredFileOutlivesItsConversation) {
  // Reuses the sample of the typed tests, whose conversation_id is conv-1. The link has to be set
  // beforehand, or the check at the end would pass without proving anything.
  const StoredFileRow sample = entity_testing::RowTraits<StoredFileRow>::sample().row();
  // unchanged() marks no column, so an insert from it alone would not carry the sample's values.
  // set_all() marks them all and makes this an insert of the full row.
  ASSERT_TRUE(entity::insert(conn(), Active<StoredFileRow>::unchanged(sample).set_all()));
  // Plain SQL, so that what happens to the file row is the work of the schema's foreign key and
  // not of program code.
  ASSERT_TRUE(conn().execute("DELETE FROM conversations WHERE id = 'conv-1'"));
  auto file = entity::find_by_id<StoredFileRow>(conn(), std::string("file-1"));
  ASSERT_TRUE(file) << file.error().display();
  // The row is still there, so the delete did not cascade to the file record.
  ASSERT_TRUE(*file);
  // The reference was cleared to NULL. SQLite does this only when foreign keys are enforced on the
  // connection; without that the row would still read conv-1.
  EXPECT_FALSE((*file)->conversation_id);
}

using AgentRoleSearchRows = WithParentRows;

TEST_F(AgentRoleSearchRows, InsertsLeaveDefaultsToTheSchema) {
  // Both times are passed in by the caller here, while the mode, status and totals are left to the
  // schema.
  auto session = inserted_or_fail(
      conn(), Active<AgentSessionRow>()
                  .set(&AgentSessionRow::id, std::string("sess-new"))
                  .set(&AgentSessionRow::conversation_id, std::string("conv-1"))
                  .set(&AgentSessionRow::created_at, std::string("2026-01-01 00:00:00"))
                  .set(&AgentSessionRow::updated_at, std::string("2026-01-01 00:00:00")));
  EXPECT_EQ(session.permission_mode, "default");
  EXPECT_EQ(session.runtime_status, "idle");
  EXPECT_EQ(session.total_tokens, 0);
  // Comparing a double exactly is fine for this value, since zero has an exact representation and
  // no arithmetic took place.
  EXPECT_EQ(session.total_cost_usd, 0.0);
  EXPECT_FALSE(session.cwd || session.sdk_context_json || session.sdk_context_backup_json);

  // The role's times are integers, unlike the text times of the session above, so the two tables
  // need different value types for columns of the same name.
  auto role = inserted_or_fail(conn(), Active<RoleRow>()
                                           .set(&RoleRow::id, std::string("role-new"))
                                           .set(&RoleRow::name, std::string("R"))
                                           .set(&RoleRow::system_prompt, std::string("P"))
                                           .set(&RoleRow::created_at, std::int64_t{1})
                                           .set(&RoleRow::updated_at, std::int64_t{1}));
  // Goes through the six list columns by pointer, which avoids copying the strings. They default
  // to an empty JSON array and not to NULL or empty text, so a reader can parse them without a
  // special case.
  for (const auto* list :
       {&role.opening_questions_json, &role.tags_json, &role.enabled_mcp_server_ids_json,
        &role.enabled_skill_names_json, &role.enabled_knowledge_base_ids_json,
        &role.enabled_memory_namespace_ids_json}) {
    EXPECT_EQ(*list, "[]");
  }
  EXPECT_EQ(role.source_kind, "local");
  // The newer question column has no such default: NULL there means it was never written, whereas
  // the older list always has at least "[]" after an insert like this one. An unset temperature or
  // top_p likewise stays apart from a stored 0.
  EXPECT_FALSE(role.opening_questions_v2_json || role.source_ref || role.temperature || role.top_p);

  // Created without a result limit or time limit: 10 and 5000.
  auto search =
      inserted_or_fail(conn(), Active<SearchProviderRow>()
                                   .set(&SearchProviderRow::id, std::string("search-new"))
                                   .set(&SearchProviderRow::name, std::string("Tavily"))
                                   .set(&SearchProviderRow::provider_type, std::string("tavily")));
  EXPECT_EQ(search.result_limit, 10);
  EXPECT_EQ(search.timeout_ms, 5000);
  // A provider is switched on as soon as it is created, even though no key reference was given.
  EXPECT_EQ(search.enabled, 1);
  // Both are NULL, not empty or 0, so code using a provider can tell a missing key or safe-search
  // level from one that was set.
  EXPECT_FALSE(search.api_key_ref || search.safe_search);
}

}  // namespace
}  // namespace tarsk::core
