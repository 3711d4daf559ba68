// Row records of the provider, model and conversation tables against the
// migrated schema.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <regex>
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
#include "migration/migrator.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::core {
namespace {

using base::sqlite::Connection;
using entity::Active;
using testing::query_column;
using testing::query_value;

// A value per column that differs from every other column's value and from
// the schema defaults, so that a swapped member pointer shows in a round trip.
void fill(std::string& out, std::string_view name, std::size_t) { out = std::string(name) + " value"; }
void fill(std::int32_t& out, std::string_view, std::size_t index) {
  out = 1000 + static_cast<std::int32_t>(index);
}
void fill(std::int64_t& out, std::string_view, std::size_t index) {
  out = 5'000'000'000 + static_cast<std::int64_t>(index);  // beyond 32 bits
}
void fill(double& out, std::string_view, std::size_t index) { out = 0.25 + static_cast<double>(index); }
template <typename T>
void fill(std::optional<T>& out, std::string_view name, std::size_t index) {
  T value{};
  fill(value, name, index);
  out = std::move(value);
}

template <typename Row>
Row distinct_values() {
  Row row{};
  entity::detail::for_each_column<Row>(
      [&](std::size_t i, const auto& c) { fill(row.*(c.member), c.name, i); });
  return row;
}

// What each table must look like: its column count and key as the member
// table gives them, the schema columns the record leaves out, and the parent
// row that its foreign key needs.
struct Standalone {
  static std::set<std::string> left_out() { return {}; }
  template <typename Row>
  static void adjust(Row&) {}
  static void prepare(Connection&) {}
};

template <typename Row>
struct Case;

template <typename Row>
Row sample() {
  Row row = distinct_values<Row>();
  Case<Row>::adjust(row);
  return row;
}

template <typename Parent>
void insert_sample(Connection& conn) {
  Case<Parent>::prepare(conn);
  auto inserted = entity::insert(conn, Active<Parent>::unchanged(sample<Parent>()).set_all());
  ASSERT_TRUE(inserted) << inserted.error().display();
}

struct UnderProvider : Standalone {
  template <typename Row>
  static void adjust(Row& row) {
    row.provider_id = sample<ProviderRow>().id;
  }
  static void prepare(Connection& conn) { insert_sample<ProviderRow>(conn); }
};

struct UnderConversation : Standalone {
  template <typename Row>
  static void adjust(Row& row) {
    row.conversation_id = sample<ConversationRow>().id;
  }
  static void prepare(Connection& conn) { insert_sample<ConversationRow>(conn); }
};

using Keys = std::vector<std::string_view>;

template <>
struct Case<ProviderRow> : Standalone {
  static constexpr std::size_t columns = 14;
  static Keys keys() { return {"id"}; }
};
template <>
struct Case<ProviderKeyRow> : UnderProvider {
  static constexpr std::size_t columns = 9;
  static Keys keys() { return {"id"}; }
};
template <>
struct Case<ModelRow> : UnderProvider {
  static constexpr std::size_t columns = 14;
  static Keys keys() { return {"provider_id", "model_id"}; }
};
template <>
struct Case<BuiltinModelDeletionRow> : Standalone {
  static constexpr std::size_t columns = 3;
  static Keys keys() { return {"builtin_id", "model_id"}; }
};
template <>
struct Case<ConversationRow> : Standalone {
  static constexpr std::size_t columns = 37;
  static Keys keys() { return {"id"}; }
  // The legacy column of the first schema, which nothing reads.
  static std::set<std::string> left_out() { return {"app_id"}; }
};
template <>
struct Case<MessageRow> : UnderConversation {
  static constexpr std::size_t columns = 21;
  static Keys keys() { return {"id"}; }
};
template <>
struct Case<ConversationSummaryRow> : UnderConversation {
  static constexpr std::size_t columns = 9;
  static Keys keys() { return {"id"}; }
};
template <>
struct Case<ConversationCategoryRow> : Standalone {
  static constexpr std::size_t columns = 15;
  static Keys keys() { return {"id"}; }
};
template <>
struct Case<ConversationBranchRow> : UnderConversation {
  static constexpr std::size_t columns = 7;
  static Keys keys() { return {"id"}; }
};
template <>
struct Case<ArtifactRow> : UnderConversation {
  static constexpr std::size_t columns = 8;
  static Keys keys() { return {"id"}; }
};

// The type affinity that SQLite gives a declared column type.
std::string affinity(std::string declared) {
  std::transform(declared.begin(), declared.end(), declared.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
  auto has = [&](const char* part) { return declared.find(part) != std::string::npos; };
  if (has("INT")) return "INTEGER";
  if (has("CHAR") || has("CLOB") || has("TEXT")) return "TEXT";
  if (declared.empty() || has("BLOB")) return "BLOB";
  if (has("REAL") || has("FLOA") || has("DOUB")) return "REAL";
  return "NUMERIC";
}

template <typename T>
std::string affinity_of_field(const T*) {
  if constexpr (std::is_same_v<T, std::string>) return "TEXT";
  if constexpr (std::is_integral_v<T>) return "INTEGER";
  if constexpr (std::is_floating_point_v<T>) return "REAL";
  return "?";
}
template <typename T>
std::string affinity_of_field(const std::optional<T>*) {
  return affinity_of_field(static_cast<const T*>(nullptr));
}

struct SchemaColumn {
  std::string affinity;
  bool not_null = false;
};

std::map<std::string, SchemaColumn> schema_columns(Connection& conn, std::string_view table) {
  std::map<std::string, SchemaColumn> columns;
  auto stmt = conn.prepare(R"(SELECT name, type, "notnull" FROM pragma_table_info(?1))");
  EXPECT_TRUE(stmt);
  if (!stmt || !stmt->bind(1, table)) return columns;
  while (stmt->step().value_or(false)) {
    columns[stmt->get_text("name").value()] = {affinity(stmt->get_text("type").value()),
                                               stmt->get_int64("notnull").value() != 0};
  }
  return columns;
}

template <typename Row>
void expect_same_row(const Row& actual, const Row& expected) {
  entity::detail::for_each_column<Row>([&](std::size_t, const auto& c) {
    EXPECT_EQ(actual.*(c.member), expected.*(c.member)) << "column " << c.name;
  });
}

template <typename Row>
Result<std::optional<Row>> find_by_key_of(Connection& conn, const Row& row) {
  constexpr const auto& cols = entity::EntityDef<Row>::columns;
  if constexpr (entity::EntityDef<Row>::key_columns == 1) {
    return entity::find_by_id<Row>(conn, row.*(std::get<0>(cols).member));
  } else {
    return entity::find_by_id<Row>(conn, row.*(std::get<0>(cols).member),
                                   row.*(std::get<1>(cols).member));
  }
}

class MigratedDatabase : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(migration::run_pending_migrations(conn_)); }
  testing::TempDir dir_;
  Connection conn_ = testing::open_test_database(dir_ / "tarsk.db");
};

template <typename Row>
class ProviderConversationEntityTest : public MigratedDatabase {};

using Rows = ::testing::Types<ProviderRow, ProviderKeyRow, ModelRow, BuiltinModelDeletionRow,
                              ConversationRow, MessageRow, ConversationSummaryRow,
                              ConversationCategoryRow, ConversationBranchRow, ArtifactRow>;
TYPED_TEST_SUITE(ProviderConversationEntityTest, Rows);

TYPED_TEST(ProviderConversationEntityTest, ColumnsAndKeyAreThoseOfTheTable) {
  using Row = TypeParam;
  const std::string table(entity::EntityDef<Row>::table);
  auto names = entity::column_names<Row>();
  EXPECT_EQ(names.size(), Case<Row>::columns);
  EXPECT_EQ(entity::primary_key_columns<Row>(), Case<Row>::keys());

  std::set<std::string> declared(names.begin(), names.end());
  EXPECT_EQ(declared.size(), names.size()) << "a column is declared twice";
  auto listed = query_column(this->conn_, "SELECT name FROM pragma_table_info('" + table + "')");
  ASSERT_FALSE(listed.empty()) << "no table " << table;
  std::set<std::string> in_table(listed.begin(), listed.end());
  std::set<std::string> missing;
  std::set<std::string> extra;
  for (const auto& name : declared) {
    if (!in_table.contains(name)) missing.insert(name);
  }
  for (const auto& name : in_table) {
    if (!declared.contains(name)) extra.insert(name);
  }
  EXPECT_EQ(missing, std::set<std::string>()) << "declared columns the table lacks";
  EXPECT_EQ(extra, Case<Row>::left_out()) << "table columns the record lacks";

  // Each field is declared where its column is (the record keeps the
  // column order), has the column's kind, and is optional exactly where the
  // column may hold NULL.
  auto schema = schema_columns(this->conn_, entity::EntityDef<Row>::table);
  const Row row{};
  std::ptrdiff_t previous_offset = -1;
  entity::detail::for_each_column<Row>([&](std::size_t, const auto& c) {
    const auto* field = &(row.*(c.member));
    auto offset = reinterpret_cast<const char*>(field) - reinterpret_cast<const char*>(&row);
    EXPECT_GT(offset, previous_offset) << c.name << " is not the next field of the record";
    previous_offset = offset;
    using Field = std::remove_cvref_t<decltype(*field)>;
    auto it = schema.find(std::string(c.name));
    if (it == schema.end()) return;
    EXPECT_EQ(affinity_of_field(field), it->second.affinity) << c.name;
    EXPECT_EQ(entity::detail::is_optional<Field>::value, !it->second.not_null) << c.name;
  });

  auto schema_key = query_column(
      this->conn_, "SELECT name FROM pragma_table_info('" + table + "') WHERE pk > 0 ORDER BY pk");
  EXPECT_EQ(Keys(schema_key.begin(), schema_key.end()), Case<Row>::keys());
}

TYPED_TEST(ProviderConversationEntityTest, EveryColumnRoundTrips) {
  using Row = TypeParam;
  Case<Row>::prepare(this->conn_);
  const Row row = sample<Row>();
  auto inserted = entity::insert(this->conn_, Active<Row>::unchanged(row).set_all());
  ASSERT_TRUE(inserted) << inserted.error().display();
  expect_same_row(*inserted, row);

  auto found = find_by_key_of(this->conn_, row);
  ASSERT_TRUE(found) << found.error().display();
  ASSERT_TRUE(*found);
  expect_same_row(**found, row);
}

TYPED_TEST(ProviderConversationEntityTest, NullReadsAsNoneOnlyInOptionalColumns) {
  using Row = TypeParam;
  Case<Row>::prepare(this->conn_);
  const Row row = sample<Row>();
  ASSERT_TRUE(entity::insert(this->conn_, Active<Row>::unchanged(row).set_all()));

  entity::detail::for_each_column<Row>([&](std::size_t target, const auto& c) {
    std::string sql = "SELECT ";
    entity::detail::for_each_column<Row>([&](std::size_t i, const auto& other) {
      if (i > 0) sql += ", ";
      sql += (i == target ? "NULL AS " : "") + entity::detail::quote(other.name);
    });
    sql += " FROM " + entity::table_name<Row>();
    auto stmt = this->conn_.prepare(sql);
    ASSERT_TRUE(stmt) << sql;
    ASSERT_EQ(stmt->step(), true) << sql;
    auto decoded = entity::from_row<Row>(*stmt);

    using Field = std::remove_cvref_t<decltype(row.*(c.member))>;
    if constexpr (entity::detail::is_optional<Field>::value) {
      ASSERT_TRUE(decoded) << c.name << ": " << decoded.error().display();
      Row expected = row;
      (expected.*(c.member)).reset();
      expect_same_row(*decoded, expected);
    } else {
      ASSERT_FALSE(decoded) << c.name;
      EXPECT_EQ(decoded.error().display(),
                "Database error: error decoding column \"" + std::string(c.name) +
                    "\": unexpected NULL in a required column");
    }
  });
}

// --- Keys and schema behaviour the registry and the stores rely on --------

class ProviderModelEntityTest : public MigratedDatabase {
 protected:
  void add_provider(const std::string& id) {
    ASSERT_TRUE(entity::insert(conn_, Active<ProviderRow>()
                                          .set(&ProviderRow::id, id)
                                          .set(&ProviderRow::name, id)
                                          .set(&ProviderRow::provider_type, std::string("openai"))
                                          .set(&ProviderRow::api_host, std::string("https://h"))
                                          .set(&ProviderRow::created_at, std::int64_t{1})
                                          .set(&ProviderRow::updated_at, std::int64_t{1})));
  }
  void add_model(const std::string& provider_id, const std::string& model_id,
                 const std::string& name) {
    ASSERT_TRUE(entity::insert(conn_, Active<ModelRow>()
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

  auto found = entity::find_by_id<ModelRow>(conn_, std::string("p2"), std::string("gpt"));
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->name, "under p2");
  EXPECT_EQ((*found)->provider_id, "p2");
  auto elsewhere = entity::find_by_id<ModelRow>(conn_, std::string("p3"), std::string("gpt"));
  ASSERT_TRUE(elsewhere);
  EXPECT_FALSE(*elsewhere);

  EXPECT_EQ(entity::delete_by_id<ModelRow>(conn_, std::string("p1"), std::string("gpt")), 1);
  EXPECT_EQ(query_column(conn_, "SELECT provider_id FROM models"), std::vector<std::string>{"p2"});
}

TEST_F(ProviderModelEntityTest, DeletingAProviderTakesItsKeysAndModels) {
  add_provider("p1");
  add_provider("p2");
  add_model("p1", "m", "m");
  add_model("p2", "m", "m");
  for (const char* owner : {"p1", "p2"}) {
    ASSERT_TRUE(entity::insert(conn_, Active<ProviderKeyRow>()
                                          .set(&ProviderKeyRow::id, std::string("k-") + owner)
                                          .set(&ProviderKeyRow::provider_id, std::string(owner))
                                          .set(&ProviderKeyRow::key_encrypted, std::string("e"))
                                          .set(&ProviderKeyRow::created_at, std::int64_t{1})));
  }
  EXPECT_EQ(entity::delete_by_id<ProviderRow>(conn_, std::string("p1")), 1);
  EXPECT_EQ(query_column(conn_, "SELECT provider_id FROM models"), std::vector<std::string>{"p2"});
  EXPECT_EQ(query_column(conn_, "SELECT id FROM provider_keys"), std::vector<std::string>{"k-p2"});
}

// Inserts leave these columns unset and rely on the schema's values.
TEST_F(MigratedDatabase, InsertsThatLeaveColumnsUnsetGetTheSchemaDefaults) {
  auto conversation = entity::insert(conn_, Active<ConversationRow>()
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

  auto message = entity::insert(conn_, Active<MessageRow>()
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
  const std::regex timestamp(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})");
  auto branch = entity::insert(
      conn_, Active<ConversationBranchRow>()
                 .set(&ConversationBranchRow::id, std::string("b"))
                 .set(&ConversationBranchRow::conversation_id, std::string("c"))
                 .set(&ConversationBranchRow::parent_message_id, std::string("m1"))
                 .set(&ConversationBranchRow::branch_label, std::string("Branch")));
  ASSERT_TRUE(branch) << branch.error().display();
  EXPECT_EQ(branch->branch_index, 0);
  EXPECT_TRUE(std::regex_match(branch->created_at, timestamp)) << branch->created_at;

  auto artifact = entity::insert(conn_, Active<ArtifactRow>()
                                            .set(&ArtifactRow::id, std::string("a"))
                                            .set(&ArtifactRow::conversation_id, std::string("c"))
                                            .set(&ArtifactRow::title, std::string("t"))
                                            .set(&ArtifactRow::content, std::string("x")));
  ASSERT_TRUE(artifact) << artifact.error().display();
  EXPECT_EQ(artifact->kind, "draft");
  EXPECT_EQ(artifact->format, "markdown");
  EXPECT_EQ(artifact->pinned, 0);
  EXPECT_TRUE(std::regex_match(artifact->updated_at, timestamp)) << artifact->updated_at;

  // The side rows go with their conversation.
  EXPECT_EQ(entity::delete_by_id<ConversationRow>(conn_, std::string("c")), 1);
  EXPECT_EQ(query_value(conn_,
                        "SELECT (SELECT count(*) FROM messages) + (SELECT count(*) FROM artifacts) "
                        "+ (SELECT count(*) FROM conversation_branches)"),
            "0");
}

}  // namespace
}  // namespace tarsk::core
