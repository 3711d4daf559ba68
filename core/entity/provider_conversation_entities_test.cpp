// Row records of the provider, model and conversation tables against the
// migrated schema.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/entity/artifacts.hpp"
#include "core/entity/builtin_model_deletions.hpp"
#include "core/entity/conversation_branches.hpp"
#include "core/entity/conversation_categories.hpp"
#include "core/entity/conversation_summaries.hpp"
#include "core/entity/conversations.hpp"
#include "core/entity/messages.hpp"
#include "core/entity/models.hpp"
#include "core/entity/provider_keys.hpp"
#include "core/entity/providers.hpp"
#include "core/testing/entity_row_checks.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/text.hpp"

namespace tarsk::core {

// Each sample gives every column a value of its own, none the column's
// default: the flags hold distinct non-zero values and the 64-bit integers
// lie beyond 32 bits. The rows under a provider or a conversation point at
// the sample provider "prov-1" and the sample conversation "conv-1".

template <>
struct entity_testing::RowTraits<ProviderRow> {
  static constexpr std::size_t columns = 14;
  static Sample<ProviderRow> sample() {
    using R = ProviderRow;
    return Sample<R>()
        .column("id", &R::id, "prov-1")
        .column("name", &R::name, "Provider One")
        .column("provider_type", &R::provider_type, "openai")
        .column("api_host", &R::api_host, "https://api.example")
        .column("api_path", &R::api_path, "/v1/chat/completions")
        .column("aws_region", &R::aws_region, "eu-west-1")
        .column("enabled", &R::enabled, 0)
        .column("proxy_config", &R::proxy_config, R"({"mode":"none"})")
        .column("custom_headers", &R::custom_headers, R"({"X-Org":"o"})")
        .column("icon", &R::icon, "openai.svg")
        .column("builtin_id", &R::builtin_id, "builtin-openai")
        .column("sort_order", &R::sort_order, 4)
        .column("created_at", &R::created_at, 5'000'000'000)
        .column("updated_at", &R::updated_at, 5'000'000'001);
  }
};

template <>
struct entity_testing::RowTraits<ProviderKeyRow> {
  static constexpr std::size_t columns = 9;
  static void prepare(base::sqlite::Connection& conn) { insert_sample<ProviderRow>(conn); }
  static Sample<ProviderKeyRow> sample() {
    using R = ProviderKeyRow;
    return Sample<R>()
        .column("id", &R::id, "key-1")
        .column("provider_id", &R::provider_id, "prov-1")
        .column("key_encrypted", &R::key_encrypted, "ZW5jcnlwdGVk")
        .column("key_prefix", &R::key_prefix, "sk-a...wxyz")
        .column("enabled", &R::enabled, 0)
        .column("last_validated_at", &R::last_validated_at, 5'000'000'000)
        .column("last_error", &R::last_error, "401 Unauthorized")
        .column("rotation_index", &R::rotation_index, 3)
        .column("created_at", &R::created_at, 5'000'000'001);
  }
};

template <>
struct entity_testing::RowTraits<ModelRow> {
  static constexpr std::size_t columns = 14;
  static void prepare(base::sqlite::Connection& conn) { insert_sample<ProviderRow>(conn); }
  static Sample<ModelRow> sample() {
    using R = ModelRow;
    return Sample<R>()
        .column("provider_id", &R::provider_id, "prov-1")
        .column("model_id", &R::model_id, "gpt-4o")
        .column("name", &R::name, "GPT-4o")
        .column("group_name", &R::group_name, "GPT-4")
        .column("model_type", &R::model_type, "embedding")
        .column("capabilities", &R::capabilities, R"(["vision","tools"])")
        .column("max_tokens", &R::max_tokens, 5'000'000'000)
        .column("max_output_tokens", &R::max_output_tokens, 5'000'000'001)
        .column("enabled", &R::enabled, 0)
        .column("param_overrides", &R::param_overrides, R"({"temperature":0.5})")
        .column("image_config_json", &R::image_config_json, R"({"sizes":["1024x1024"]})")
        .column("metadata_state_json", &R::metadata_state_json, R"({"source":"user"})")
        .column("aliases_json", &R::aliases_json, R"(["gpt4o"])")
        .column("icon", &R::icon, "gpt.svg");
  }
};

template <>
struct entity_testing::RowTraits<BuiltinModelDeletionRow> {
  static constexpr std::size_t columns = 3;
  static Sample<BuiltinModelDeletionRow> sample() {
    using R = BuiltinModelDeletionRow;
    return Sample<R>()
        .column("builtin_id", &R::builtin_id, "builtin-openai")
        .column("model_id", &R::model_id, "gpt-3.5-turbo")
        .column("deleted_at", &R::deleted_at, 5'000'000'000);
  }
};

template <>
struct entity_testing::RowTraits<ConversationRow> {
  static constexpr std::size_t columns = 37;
  // The legacy column of the first schema, which nothing reads.
  static std::set<std::string> left_out() { return {"app_id"}; }
  // The sampling settings are 64-bit in the record, on the first schema's
  // single-precision columns.
  static std::set<std::string> float_columns_read_as_double() {
    return {"temperature", "top_p", "frequency_penalty"};
  }
  static Sample<ConversationRow> sample() {
    using R = ConversationRow;
    return Sample<R>()
        .column("id", &R::id, "conv-1")
        .column("title", &R::title, "Trip plans")
        .column("model_id", &R::model_id, "gpt-4o")
        .column("provider_id", &R::provider_id, "prov-1")
        .column("system_prompt", &R::system_prompt, "Be brief.")
        .column("temperature", &R::temperature, 0.5)
        .column("max_tokens", &R::max_tokens, 5'000'000'000)
        .column("top_p", &R::top_p, 0.75)
        .column("frequency_penalty", &R::frequency_penalty, 0.25)
        .column("search_enabled", &R::search_enabled, 1)
        .column("search_provider_id", &R::search_provider_id, "search-1")
        .column("thinking_budget", &R::thinking_budget, 5'000'000'001)
        .column("thinking_level", &R::thinking_level, "high")
        .column("enabled_mcp_server_ids", &R::enabled_mcp_server_ids, R"(["srv-1"])")
        .column("enabled_knowledge_base_ids", &R::enabled_knowledge_base_ids, R"(["kb-1"])")
        .column("enabled_memory_namespace_ids", &R::enabled_memory_namespace_ids, R"(["ns-1"])")
        .column("message_count", &R::message_count, 12)
        .column("created_at", &R::created_at, 5'000'000'002)
        .column("updated_at", &R::updated_at, 5'000'000'003)
        .column("is_pinned", &R::is_pinned, 2)
        .column("is_archived", &R::is_archived, 5)
        .column("workspace_snapshot_json", &R::workspace_snapshot_json, R"({"root":"/home/me"})")
        .column("active_branch_id", &R::active_branch_id, "branch-1")
        .column("active_artifact_id", &R::active_artifact_id, "art-1")
        .column("research_mode", &R::research_mode, 3)
        .column("context_compression", &R::context_compression, 4)
        .column("context_strategy_override", &R::context_strategy_override, "summary")
        .column("context_message_limit", &R::context_message_limit, 20)
        .column("compression_keep_last_n", &R::compression_keep_last_n, 6)
        .column("multi_model_display_mode_override", &R::multi_model_display_mode_override, "tabs")
        .column("multi_model_targets_json", &R::multi_model_targets_json,
                R"([{"provider_id":"prov-1","model_id":"gpt-4o"}])")
        .column("multi_model_continuation_mode", &R::multi_model_continuation_mode, "all")
        .column("category_id", &R::category_id, "cat-1")
        .column("parent_conversation_id", &R::parent_conversation_id, "conv-0")
        .column("sort_order", &R::sort_order, 7)
        .column("mode", &R::mode, "agent")
        .column("tab_pin_order", &R::tab_pin_order, 8);
  }
};

template <>
struct entity_testing::RowTraits<MessageRow> {
  static constexpr std::size_t columns = 21;
  static void prepare(base::sqlite::Connection& conn) { insert_sample<ConversationRow>(conn); }
  // Written by the schema's trigger and read only by the order of a list.
  static std::set<std::string> left_out() { return {"order_anchor"}; }
  static Sample<MessageRow> sample() {
    using R = MessageRow;
    return Sample<R>()
        .column("id", &R::id, "msg-1")
        .column("conversation_id", &R::conversation_id, "conv-1")
        .column("role", &R::role, "assistant")
        .column("content", &R::content, "Here is the plan.")
        .column("provider_id", &R::provider_id, "prov-1")
        .column("model_id", &R::model_id, "gpt-4o")
        .column("token_count", &R::token_count, 5'000'000'000)
        .column("prompt_tokens", &R::prompt_tokens, 5'000'000'001)
        .column("completion_tokens", &R::completion_tokens, 5'000'000'002)
        .column("attachments", &R::attachments, R"([{"name":"a.png"}])")
        .column("thinking", &R::thinking, "Thinking it over")
        .column("created_at", &R::created_at, 5'000'000'003)
        .column("branch_id", &R::branch_id, "branch-1")
        .column("parent_message_id", &R::parent_message_id, "msg-0")
        .column("version_index", &R::version_index, 2)
        .column("is_active", &R::is_active, 0)
        .column("tool_calls_json", &R::tool_calls_json, R"([{"id":"call-1"}])")
        .column("tool_call_id", &R::tool_call_id, "call-1")
        .column("status", &R::status, "error")
        .column("tokens_per_second", &R::tokens_per_second, 42.5)
        .column("first_token_latency_ms", &R::first_token_latency_ms, 5'000'000'004);
  }
};

template <>
struct entity_testing::RowTraits<ConversationSummaryRow> {
  static constexpr std::size_t columns = 9;
  static void prepare(base::sqlite::Connection& conn) { insert_sample<ConversationRow>(conn); }
  static Sample<ConversationSummaryRow> sample() {
    using R = ConversationSummaryRow;
    return Sample<R>()
        .column("id", &R::id, "sum-1")
        .column("conversation_id", &R::conversation_id, "conv-1")
        .column("summary_text", &R::summary_text, "They planned a trip.")
        .column("compressed_until_message_id", &R::compressed_until_message_id, "msg-9")
        .column("source_text", &R::source_text, "the whole exchange")
        .column("token_count", &R::token_count, 5'000'000'000)
        .column("model_used", &R::model_used, "gpt-4o-mini")
        .column("created_at", &R::created_at, 5'000'000'001)
        .column("updated_at", &R::updated_at, 5'000'000'002);
  }
};

template <>
struct entity_testing::RowTraits<ConversationCategoryRow> {
  static constexpr std::size_t columns = 15;
  static Sample<ConversationCategoryRow> sample() {
    using R = ConversationCategoryRow;
    return Sample<R>()
        .column("id", &R::id, "cat-1")
        .column("name", &R::name, "Work")
        .column("icon_type", &R::icon_type, "emoji")
        .column("icon_value", &R::icon_value, "💼")
        .column("system_prompt", &R::system_prompt, "Work mode.")
        .column("default_provider_id", &R::default_provider_id, "prov-1")
        .column("default_model_id", &R::default_model_id, "gpt-4o")
        .column("default_temperature", &R::default_temperature, 0.5)
        .column("default_max_tokens", &R::default_max_tokens, 5'000'000'000)
        .column("default_top_p", &R::default_top_p, 0.75)
        .column("default_frequency_penalty", &R::default_frequency_penalty, 0.25)
        .column("sort_order", &R::sort_order, 3)
        .column("is_collapsed", &R::is_collapsed, 1)
        .column("created_at", &R::created_at, 5'000'000'001)
        .column("updated_at", &R::updated_at, 5'000'000'002);
  }
};

template <>
struct entity_testing::RowTraits<ConversationBranchRow> {
  static constexpr std::size_t columns = 7;
  static void prepare(base::sqlite::Connection& conn) { insert_sample<ConversationRow>(conn); }
  static Sample<ConversationBranchRow> sample() {
    using R = ConversationBranchRow;
    return Sample<R>()
        .column("id", &R::id, "branch-1")
        .column("conversation_id", &R::conversation_id, "conv-1")
        .column("parent_message_id", &R::parent_message_id, "msg-1")
        .column("branch_label", &R::branch_label, "Second try")
        .column("branch_index", &R::branch_index, 2)
        .column("compared_message_ids_json", &R::compared_message_ids_json, R"(["msg-1","msg-2"])")
        .column("created_at", &R::created_at, "2025-01-02 03:04:05");
  }
};

template <>
struct entity_testing::RowTraits<ArtifactRow> {
  static constexpr std::size_t columns = 8;
  static void prepare(base::sqlite::Connection& conn) { insert_sample<ConversationRow>(conn); }
  static Sample<ArtifactRow> sample() {
    using R = ArtifactRow;
    return Sample<R>()
        .column("id", &R::id, "art-1")
        .column("conversation_id", &R::conversation_id, "conv-1")
        .column("kind", &R::kind, "code")
        .column("title", &R::title, "Script")
        .column("content", &R::content, "print(1)")
        .column("format", &R::format, "python")
        .column("pinned", &R::pinned, 1)
        .column("updated_at", &R::updated_at, "2025-01-02 03:04:05");
  }
};

namespace entity_testing {
using ProviderConversationRows =
    ::testing::Types<ProviderRow, ProviderKeyRow, ModelRow, BuiltinModelDeletionRow,
                     ConversationRow, MessageRow, ConversationSummaryRow, ConversationCategoryRow,
                     ConversationBranchRow, ArtifactRow>;
INSTANTIATE_TYPED_TEST_SUITE_P(ProviderConversation, EntityRowTest, ProviderConversationRows,
                               RowTableName);
}  // namespace entity_testing

namespace {

using entity::Active;
using entity_testing::MigratedDatabase;
using testing::query_column;
using testing::query_value;

// --- Keys and schema behaviour the registry and the stores rely on --------

class ProviderModelEntityTest : public MigratedDatabase {
 protected:
  void add_provider(const std::string& id) {
    ASSERT_TRUE(entity::insert(conn(), Active<ProviderRow>()
                                           .set(&ProviderRow::id, id)
                                           .set(&ProviderRow::name, id)
                                           .set(&ProviderRow::provider_type, std::string("openai"))
                                           .set(&ProviderRow::api_host, std::string("https://h"))
                                           .set(&ProviderRow::created_at, std::int64_t{1})
                                           .set(&ProviderRow::updated_at, std::int64_t{1})));
  }
  void add_model(const std::string& provider_id, const std::string& model_id,
                 const std::string& name) {
    ASSERT_TRUE(entity::insert(conn(), Active<ModelRow>()
                                           .set(&ModelRow::provider_id, provider_id)
                                           .set(&ModelRow::model_id, model_id)
                                           .set(&ModelRow::name, name)));
  }
};

TEST_F(ProviderModelEntityTest, ModelKeyNeedsProviderAndModelId) {
  add_provider("p1");
  add_provider("p2");
  add_model("p1", "gpt", "under p1");
  add_model("p2", "gpt", "under p2");

  auto found = entity::find_by_id<ModelRow>(conn(), std::string("p2"), std::string("gpt"));
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->name, "under p2");
  EXPECT_EQ((*found)->provider_id, "p2");
  auto elsewhere = entity::find_by_id<ModelRow>(conn(), std::string("p3"), std::string("gpt"));
  ASSERT_TRUE(elsewhere);
  EXPECT_FALSE(*elsewhere);

  EXPECT_EQ(entity::delete_by_id<ModelRow>(conn(), std::string("p1"), std::string("gpt")), 1);
  EXPECT_EQ(query_column(conn(), "SELECT provider_id FROM models"), std::vector<std::string>{"p2"});
}

TEST_F(ProviderModelEntityTest, DeletingAProviderTakesItsKeysAndModels) {
  add_provider("p1");
  add_provider("p2");
  add_model("p1", "m", "m");
  add_model("p2", "m", "m");
  for (const char* owner : {"p1", "p2"}) {
    ASSERT_TRUE(entity::insert(conn(), Active<ProviderKeyRow>()
                                           .set(&ProviderKeyRow::id, std::string("k-") + owner)
                                           .set(&ProviderKeyRow::provider_id, std::string(owner))
                                           .set(&ProviderKeyRow::key_encrypted, std::string("e"))
                                           .set(&ProviderKeyRow::created_at, std::int64_t{1})));
  }
  EXPECT_EQ(entity::delete_by_id<ProviderRow>(conn(), std::string("p1")), 1);
  EXPECT_EQ(query_column(conn(), "SELECT provider_id FROM models"), std::vector<std::string>{"p2"});
  EXPECT_EQ(query_column(conn(), "SELECT id FROM provider_keys"), std::vector<std::string>{"k-p2"});
}

// Inserts leave these columns unset and rely on the schema's values.
TEST_F(MigratedDatabase, InsertsThatLeaveColumnsUnsetGetTheSchemaDefaults) {
  auto conversation =
      entity::insert(conn(), Active<ConversationRow>()
                                 .set(&ConversationRow::id, std::string("c"))
                                 .set(&ConversationRow::title, std::string("t"))
                                 .set(&ConversationRow::model_id, std::string("m"))
                                 .set(&ConversationRow::provider_id, std::string("p"))
                                 .set(&ConversationRow::created_at, std::int64_t{7})
                                 .set(&ConversationRow::updated_at, std::int64_t{8}));
  ASSERT_TRUE(conversation) << conversation.error().display();
  EXPECT_EQ(conversation->enabled_mcp_server_ids, "[]");
  EXPECT_EQ(conversation->enabled_knowledge_base_ids, "[]");
  EXPECT_EQ(conversation->enabled_memory_namespace_ids, "[]");
  EXPECT_EQ(conversation->workspace_snapshot_json, "{}");
  EXPECT_EQ(conversation->multi_model_targets_json, "[]");
  EXPECT_EQ(conversation->multi_model_continuation_mode, "selected");
  EXPECT_EQ(conversation->mode, "chat");
  EXPECT_EQ(conversation->message_count, 0);
  EXPECT_EQ(conversation->context_compression, 0);
  EXPECT_FALSE(conversation->context_strategy_override);
  EXPECT_FALSE(conversation->tab_pin_order);

  auto message = entity::insert(conn(), Active<MessageRow>()
                                            .set(&MessageRow::id, std::string("m1"))
                                            .set(&MessageRow::conversation_id, std::string("c"))
                                            .set(&MessageRow::role, std::string("user"))
                                            .set(&MessageRow::content, std::string("hi"))
                                            .set(&MessageRow::created_at, std::int64_t{9}));
  ASSERT_TRUE(message) << message.error().display();
  EXPECT_EQ(message->attachments, "[]");
  EXPECT_EQ(message->version_index, 0);
  EXPECT_EQ(message->is_active, 1);
  EXPECT_EQ(message->status, "complete");

  // Text timestamps written by the database read like those the system
  // writes: "%Y-%m-%d %H:%M:%S".
  auto branch =
      entity::insert(conn(), Active<ConversationBranchRow>()
                                 .set(&ConversationBranchRow::id, std::string("b"))
                                 .set(&ConversationBranchRow::conversation_id, std::string("c"))
                                 .set(&ConversationBranchRow::parent_message_id, std::string("m1"))
                                 .set(&ConversationBranchRow::branch_label, std::string("Branch")));
  ASSERT_TRUE(branch) << branch.error().display();
  EXPECT_EQ(branch->branch_index, 0);
  EXPECT_TRUE(testing::is_sqlite_datetime(branch->created_at)) << branch->created_at;

  auto artifact = entity::insert(conn(), Active<ArtifactRow>()
                                             .set(&ArtifactRow::id, std::string("a"))
                                             .set(&ArtifactRow::conversation_id, std::string("c"))
                                             .set(&ArtifactRow::title, std::string("t"))
                                             .set(&ArtifactRow::content, std::string("x")));
  ASSERT_TRUE(artifact) << artifact.error().display();
  EXPECT_EQ(artifact->kind, "draft");
  EXPECT_EQ(artifact->format, "markdown");
  EXPECT_EQ(artifact->pinned, 0);
  EXPECT_TRUE(testing::is_sqlite_datetime(artifact->updated_at)) << artifact->updated_at;

  // The side rows go with their conversation.
  EXPECT_EQ(entity::delete_by_id<ConversationRow>(conn(), std::string("c")), 1);
  EXPECT_EQ(query_value(conn(),
                        "SELECT (SELECT count(*) FROM messages) + (SELECT count(*) FROM artifacts) "
                        "+ (SELECT count(*) FROM conversation_branches)"),
            "0");
}

}  // namespace
}  // namespace tarsk::core
