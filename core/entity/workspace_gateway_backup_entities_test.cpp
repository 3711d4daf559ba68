#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/entity/acp_messages.hpp"
#include "core/entity/acp_projects.hpp"
#include "core/entity/acp_threads.hpp"
#include "core/entity/backup_manifests.hpp"
#include "core/entity/entity.hpp"
#include "core/entity/gateway_keys.hpp"
#include "core/entity/gateway_request_logs.hpp"
#include "core/entity/gateway_usage.hpp"
#include "core/entity/import_jobs.hpp"
#include "core/entity/program_policies.hpp"
#include "core/entity/settings.hpp"
#include "migration/migrator.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::core {
namespace {

using entity::Active;
using testing::query_value;

// A row with a distinct, non-default value in every column (every optional
// set), given twice: as the record, and by column name as stored. Decoding
// the stored values must give the record, which shows a swapped member
// pointer or a wrong type. `prepare` inserts the rows a sample refers to.
template <typename Row>
struct Sample;

using Stored = std::vector<std::pair<std::string, base::sqlite::Value>>;

template <>
struct Sample<AcpProjectRow> {
  static AcpProjectRow value() {
    return {"p-1", "Tarsk", "/home/me/tarsk", "recent_draft", -3,
            "2025-01-02 03:04:05", "2025-01-02 03:04:06", "2025-01-02 03:04:07"};
  }
  static Stored stored() {
    return {{"id", "p-1"}, {"name", "Tarsk"}, {"root_path", "/home/me/tarsk"}, {"kind", "recent_draft"},
            {"sort_order", -3}, {"created_at", "2025-01-02 03:04:05"},
            {"updated_at", "2025-01-02 03:04:06"}, {"last_opened_at", "2025-01-02 03:04:07"}};
  }
  static void prepare(base::sqlite::Connection&) {}
};

template <>
struct Sample<AcpThreadRow> {
  static AcpThreadRow value() {
    return {"t-1", "p-1", "claude-code", "Fix the build", "sess-9", "running", "plan", 1, -2,
            "2025-01-02 03:04:05", "2025-01-02 03:04:06"};
  }
  static Stored stored() {
    return {{"id", "t-1"}, {"project_id", "p-1"}, {"agent_id", "claude-code"}, {"title", "Fix the build"},
            {"acp_session_id", "sess-9"}, {"runtime_status", "running"}, {"mode_id", "plan"},
            {"is_pinned", 1}, {"sort_order", -2}, {"created_at", "2025-01-02 03:04:05"},
            {"updated_at", "2025-01-02 03:04:06"}};
  }
  static void prepare(base::sqlite::Connection&) {}
};

template <>
struct Sample<AcpMessageRow> {
  static AcpMessageRow value() {
    return {"m-1", "t-1", "assistant", "<think>\nhm\n</think>\nDone.", "streaming",
            R"([{"name":"a.png"}])", R"({"duration_ms":12,"toolCalls":[]})", "2025-01-02 03:04:05"};
  }
  static Stored stored() {
    return {{"id", "m-1"}, {"thread_id", "t-1"}, {"role", "assistant"},
            {"content", "<think>\nhm\n</think>\nDone."}, {"status", "streaming"},
            {"attachments_json", R"([{"name":"a.png"}])"},
            {"meta_json", R"({"duration_ms":12,"toolCalls":[]})"}, {"created_at", "2025-01-02 03:04:05"}};
  }
  static void prepare(base::sqlite::Connection&) {}
};

template <>
struct Sample<GatewayKeyRow> {
  static GatewayKeyRow value() {
    return {"k-1", "Editor", std::string(64, 'a'), "tk-a...aaaa", 1, 1700000000, 1700000100, "bm9uY2U="};
  }
  static Stored stored() {
    return {{"id", "k-1"}, {"name", "Editor"}, {"key_hash", std::string(64, 'a')},
            {"key_prefix", "tk-a...aaaa"}, {"enabled", 1}, {"created_at", 1700000000},
            {"last_used_at", 1700000100}, {"encrypted_key", "bm9uY2U="}};
  }
  static void prepare(base::sqlite::Connection&) {}
};

template <>
struct Sample<GatewayUsageRow> {
  static GatewayUsageRow value() { return {42, "k-1", "openai", "gpt-4o", 11, 22, 1700000200}; }
  static Stored stored() {
    return {{"id", 42}, {"key_id", "k-1"}, {"provider_id", "openai"}, {"model_id", "gpt-4o"},
            {"request_tokens", 11}, {"response_tokens", 22}, {"created_at", 1700000200}};
  }
  // Usage rows reference their key.
  static void prepare(base::sqlite::Connection& conn) {
    auto key = entity::insert(conn, Active<GatewayKeyRow>::unchanged(Sample<GatewayKeyRow>::value()).set_all());
    ASSERT_TRUE(key) << key.error().display();
  }
};

template <>
struct Sample<GatewayRequestLogRow> {
  static GatewayRequestLogRow value() {
    return {"l-1", "k-1", "Editor", "POST", "/v1/chat/completions", "gpt-4o", "openai", 502, 1234,
            33, 44, "upstream failed", 1700000300};
  }
  static Stored stored() {
    return {{"id", "l-1"}, {"key_id", "k-1"}, {"key_name", "Editor"}, {"method", "POST"},
            {"path", "/v1/chat/completions"}, {"model", "gpt-4o"}, {"provider_id", "openai"},
            {"status_code", 502}, {"duration_ms", 1234}, {"request_tokens", 33},
            {"response_tokens", 44}, {"error_message", "upstream failed"}, {"created_at", 1700000300}};
  }
  static void prepare(base::sqlite::Connection&) {}
};

template <>
struct Sample<ProgramPolicyRow> {
  static ProgramPolicyRow value() {
    return {"pp-1", "vim", R"(["openai"])", R"(["gpt-4o"])", "anthropic", "claude", 60};
  }
  static Stored stored() {
    return {{"id", "pp-1"}, {"program_name", "vim"}, {"allowed_provider_ids_json", R"(["openai"])"},
            {"allowed_model_ids_json", R"(["gpt-4o"])"}, {"default_provider_id", "anthropic"},
            {"default_model_id", "claude"}, {"rate_limit_per_minute", 60}};
  }
  static void prepare(base::sqlite::Connection&) {}
};

template <>
struct Sample<BackupManifestRow> {
  static BackupManifestRow value() {
    return {"b-1", "sqlite", "2025-01-02 03:04:05", 1, std::string(64, 'f'),
            R"({"conversations":1,"messages":2,"providers":3})", "0.0.1",
            "{documents}/backups/b-1.zip", 5000000000};
  }
  static Stored stored() {
    return {{"id", "b-1"}, {"version", "sqlite"}, {"created_at", "2025-01-02 03:04:05"}, {"encrypted", 1},
            {"checksum", std::string(64, 'f')},
            {"object_counts_json", R"({"conversations":1,"messages":2,"providers":3})"},
            {"source_app_version", "0.0.1"}, {"file_path", "{documents}/backups/b-1.zip"},
            {"file_size", std::int64_t{5000000000}}};
  }
  static void prepare(base::sqlite::Connection&) {}
};

template <>
struct Sample<ImportJobRow> {
  static ImportJobRow value() {
    return {"i-1", "kelivo", "success", R"({"importedConversationCount":3,"warnings":[]})", 2,
            "2025-01-02 03:04:05"};
  }
  static Stored stored() {
    return {{"id", "i-1"}, {"source_type", "kelivo"}, {"status", "success"},
            {"summary_json", R"({"importedConversationCount":3,"warnings":[]})"}, {"conflict_count", 2},
            {"created_at", "2025-01-02 03:04:05"}};
  }
  static void prepare(base::sqlite::Connection&) {}
};

template <>
struct Sample<SettingRow> {
  static SettingRow value() { return {"gateway_port", "8080"}; }
  static Stored stored() { return {{"key", "gateway_port"}, {"value", "8080"}}; }
  static void prepare(base::sqlite::Connection&) {}
};

// SQLite's affinity of a declared column type.
std::string affinity(std::string type) {
  for (auto& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (type.find("int") != std::string::npos) return "integer";
  if (type.find("char") != std::string::npos || type.find("clob") != std::string::npos ||
      type.find("text") != std::string::npos)
    return "text";
  if (type.find("real") != std::string::npos || type.find("floa") != std::string::npos ||
      type.find("doub") != std::string::npos)
    return "real";
  return "other";
}

template <typename T>
struct FieldType {
  using type = T;
  static constexpr bool nullable = false;
};
template <typename T>
struct FieldType<std::optional<T>> {
  using type = T;
  static constexpr bool nullable = true;
};

// The affinity a field of this type needs.
template <typename T>
std::string field_affinity() {
  using V = typename FieldType<T>::type;
  if constexpr (std::is_same_v<V, std::string>) return "text";
  else if constexpr (std::is_integral_v<V>) return "integer";
  else return "real";
}

template <typename Row, std::size_t... I>
Result<std::optional<Row>> find_by_key(base::sqlite::Connection& conn, const Row& row,
                                       std::index_sequence<I...>) {
  return entity::find_by_id<Row>(conn, (row.*(std::get<I>(entity::EntityDef<Row>::columns).member))...);
}

template <typename Row>
Result<std::optional<Row>> find_by_key(base::sqlite::Connection& conn, const Row& row) {
  return find_by_key(conn, row, std::make_index_sequence<entity::EntityDef<Row>::key_columns>());
}

class MigratedDatabase {
 protected:
  MigratedDatabase() {
    auto migrated = migration::run_pending_migrations(conn_);
    EXPECT_TRUE(migrated) << (migrated ? "" : migrated.error().message);
  }
  testing::TempDir dir_;
  base::sqlite::Connection conn_ = testing::open_test_database(dir_ / "tarsk.db");
};

template <typename Row>
class WorkspaceGatewayBackupEntityTest : public ::testing::Test, protected MigratedDatabase {};

using Rows = ::testing::Types<AcpProjectRow, AcpThreadRow, AcpMessageRow, GatewayKeyRow,
                              GatewayUsageRow, GatewayRequestLogRow, ProgramPolicyRow,
                              BackupManifestRow, ImportJobRow, SettingRow>;
TYPED_TEST_SUITE(WorkspaceGatewayBackupEntityTest, Rows);

// Every declared column exists with a matching type and nullability, and the
// table has no column the row lacks.
TYPED_TEST(WorkspaceGatewayBackupEntityTest, ColumnsMatchTheSchema) {
  using Row = TypeParam;
  const std::string table(entity::EntityDef<Row>::table);
  struct Info {
    std::string type;
    bool not_null;
  };
  std::map<std::string, Info> schema;
  auto stmt = this->conn_.prepare("SELECT name, type, \"notnull\" FROM pragma_table_info(?1)");
  ASSERT_TRUE(stmt);
  ASSERT_TRUE(stmt->bind(1, table));
  while (stmt->step().value_or(false)) {
    schema[stmt->get_text("name").value()] = {stmt->get_text("type").value(),
                                              stmt->get_int64("notnull").value() != 0};
  }
  ASSERT_FALSE(schema.empty()) << "no table " << table;

  std::map<std::string, Info> declared;
  entity::detail::for_each_column<Row>([&](std::size_t, const auto& c) {
    using Field = std::remove_cvref_t<decltype(std::declval<Row&>().*(c.member))>;
    declared[std::string(c.name)] = {field_affinity<Field>(), !FieldType<Field>::nullable};
  });
  for (const auto& [name, info] : declared) {
    auto it = schema.find(name);
    if (it == schema.end()) {
      ADD_FAILURE() << table << " has no column " << name;
      continue;
    }
    EXPECT_EQ(affinity(it->second.type), info.type) << table << "." << name;
    EXPECT_EQ(it->second.not_null, info.not_null) << table << "." << name << " nullability";
  }
  for (const auto& [name, info] : schema) {
    EXPECT_TRUE(declared.count(name)) << "the row of " << table << " lacks column " << name;
  }
  EXPECT_EQ(declared.size(), entity::detail::column_count<Row>()) << "duplicate column name";
}

TYPED_TEST(WorkspaceGatewayBackupEntityTest, EveryColumnRoundTrips) {
  using Row = TypeParam;
  ASSERT_NO_FATAL_FAILURE(Sample<Row>::prepare(this->conn_));
  const Row sample = Sample<Row>::value();
  auto same_as_sample = [&](const Row& row, const char* how) {
    entity::detail::for_each_column<Row>([&](std::size_t, const auto& c) {
      EXPECT_EQ(row.*(c.member), sample.*(c.member)) << c.name << " (" << how << ")";
    });
  };

  // Values written by column name with plain SQL decode into their fields.
  const Stored stored = Sample<Row>::stored();
  ASSERT_EQ(stored.size(), entity::detail::column_count<Row>());
  std::string names, placeholders;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    names += (i > 0 ? ", " : "") + entity::detail::quote(stored[i].first);
    placeholders += (i > 0 ? ", ?" : "?") + std::to_string(i + 1);
  }
  auto raw = this->conn_.prepare("INSERT INTO " + entity::table_name<Row>() + " (" + names + ") VALUES (" +
                                 placeholders + ")");
  ASSERT_TRUE(raw) << raw.error().message;
  for (std::size_t i = 0; i < stored.size(); ++i) ASSERT_TRUE(raw->bind(static_cast<int>(i + 1), stored[i].second));
  ASSERT_TRUE(raw->run());
  auto decoded = find_by_key(this->conn_, sample);
  ASSERT_TRUE(decoded) << decoded.error().display();
  ASSERT_TRUE(*decoded);
  same_as_sample(**decoded, "decoded");

  const auto key = sample.*(std::get<0>(entity::EntityDef<Row>::columns).member);
  EXPECT_EQ(entity::delete_by_id<Row>(this->conn_, key), 1);
  auto gone = find_by_key(this->conn_, sample);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);

  // And the record written by the entity layer reads back whole.
  auto inserted = entity::insert(this->conn_, Active<Row>::unchanged(sample).set_all());
  ASSERT_TRUE(inserted) << inserted.error().display();
  same_as_sample(*inserted, "returned by insert");
  auto found = find_by_key(this->conn_, sample);
  ASSERT_TRUE(found) << found.error().display();
  ASSERT_TRUE(*found);
  same_as_sample(**found, "found");
}

// A NULL read for a required column fails naming it; in an optional column
// it decodes as none.
TYPED_TEST(WorkspaceGatewayBackupEntityTest, NullInRequiredColumnFailsNamingIt) {
  using Row = TypeParam;
  ASSERT_NO_FATAL_FAILURE(Sample<Row>::prepare(this->conn_));
  ASSERT_TRUE(entity::insert(this->conn_, Active<Row>::unchanged(Sample<Row>::value()).set_all()));

  const auto names = entity::column_names<Row>();
  entity::detail::for_each_column<Row>([&](std::size_t target, const auto& c) {
    std::string sql = "SELECT ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i > 0) sql += ", ";
      sql += i == target ? std::string("NULL") : entity::table_name<Row>() + "." + entity::detail::quote(names[i]);
      sql += " AS " + entity::detail::quote(names[i]);
    }
    sql += " FROM " + entity::table_name<Row>();
    auto stmt = this->conn_.prepare(sql);
    ASSERT_TRUE(stmt);
    ASSERT_EQ(stmt->step(), true);
    auto row = entity::from_row<Row>(*stmt);
    using Field = std::remove_cvref_t<decltype(std::declval<Row&>().*(c.member))>;
    if constexpr (FieldType<Field>::nullable) {
      ASSERT_TRUE(row) << c.name << ": " << row.error().display();
      EXPECT_FALSE((*row).*(c.member)) << c.name;
    } else {
      ASSERT_FALSE(row) << c.name;
      EXPECT_EQ(row.error().kind(), CoreError::Kind::Database);
      EXPECT_EQ(row.error().display(), "Database error: error decoding column \"" + std::string(c.name) +
                                           "\": unexpected NULL in a required column");
    }
  });
}

class WorkspaceGatewayBackupEntitySqlTest : public ::testing::Test, protected MigratedDatabase {};

TEST_F(WorkspaceGatewayBackupEntitySqlTest, SelectListsFollowDeclarationOrder) {
  EXPECT_EQ(entity::find<SettingRow>().sql(),
            R"(SELECT "settings"."key", "settings"."value" FROM "settings")");
  EXPECT_EQ(entity::find<AcpMessageRow>().sql(),
            R"(SELECT "acp_messages"."id", "acp_messages"."thread_id", "acp_messages"."role", )"
            R"("acp_messages"."content", "acp_messages"."status", "acp_messages"."attachments_json", )"
            R"("acp_messages"."meta_json", "acp_messages"."created_at" FROM "acp_messages")");
  EXPECT_EQ((entity::primary_key_columns<GatewayUsageRow>()), (std::vector<std::string_view>{"id"}));
  EXPECT_EQ((entity::primary_key_columns<SettingRow>()), (std::vector<std::string_view>{"key"}));
}

TEST_F(WorkspaceGatewayBackupEntitySqlTest, UsageIdsAreAssignedIncreasingAndNeverReused) {
  ASSERT_TRUE(entity::insert(conn_, Active<GatewayKeyRow>::unchanged(Sample<GatewayKeyRow>::value()).set_all()));
  auto usage = [&](std::optional<std::string> model) {
    return entity::insert(conn_, Active<GatewayUsageRow>()
                                     .set(&GatewayUsageRow::key_id, std::string("k-1"))
                                     .set(&GatewayUsageRow::provider_id, std::string("openai"))
                                     .set(&GatewayUsageRow::model_id, std::move(model))
                                     .set(&GatewayUsageRow::request_tokens, 5)
                                     .set(&GatewayUsageRow::response_tokens, 7)
                                     .set(&GatewayUsageRow::created_at, std::int64_t{1700000000}));
  };
  auto first = usage("gpt-4o");
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_GT(first->id, 0);
  EXPECT_EQ(query_value(conn_, "SELECT id FROM gateway_usage WHERE provider_id = 'openai'"),
            std::to_string(first->id));

  // A model-less request stores NULL.
  auto second = usage(std::nullopt);
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_GT(second->id, first->id);
  EXPECT_FALSE(second->model_id);
  EXPECT_EQ(query_value(conn_, "SELECT model_id FROM gateway_usage WHERE id = " + std::to_string(second->id)),
            "NULL");

  // Deleting the newest row does not free its id.
  ASSERT_EQ(entity::delete_by_id<GatewayUsageRow>(conn_, second->id), 1);
  auto third = usage("gpt-4o");
  ASSERT_TRUE(third) << third.error().display();
  EXPECT_GT(third->id, second->id);
  auto found = entity::find_by_id<GatewayUsageRow>(conn_, third->id);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->request_tokens, 5);
  EXPECT_EQ((*found)->response_tokens, 7);
}

TEST_F(WorkspaceGatewayBackupEntitySqlTest, BackupCreatedAtTakesTheDatabaseTime) {
  const std::string before = query_value(conn_, "SELECT datetime('now')");
  auto row = entity::insert(conn_, Active<BackupManifestRow>()
                                       .set(&BackupManifestRow::id, std::string("b-1"))
                                       .set(&BackupManifestRow::version, std::string(backup_format::kSqlite))
                                       .set(&BackupManifestRow::encrypted, 0)
                                       .set(&BackupManifestRow::checksum, std::string(64, '0'))
                                       .set(&BackupManifestRow::source_app_version, std::string("0.0.1"))
                                       .set(&BackupManifestRow::file_size, std::int64_t{10}));
  const std::string after = query_value(conn_, "SELECT datetime('now')");
  ASSERT_TRUE(row) << row.error().display();
  EXPECT_TRUE(std::regex_match(row->created_at, std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})")))
      << row->created_at;
  // The form sorts as text, so the stored time lies between the two reads.
  EXPECT_LE(before, row->created_at);
  EXPECT_LE(row->created_at, after);
  EXPECT_EQ(row->encrypted, 0);
  EXPECT_EQ(row->object_counts_json, "{}");
  EXPECT_FALSE(row->file_path);

  auto stored = entity::find_by_id<BackupManifestRow>(conn_, std::string("b-1"));
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->created_at, row->created_at);
}

TEST_F(WorkspaceGatewayBackupEntitySqlTest, SettingValuesAreKeptAsText) {
  // A value that is not JSON decodes like any other; its reader decides.
  for (const char* value : {"fit", "true", "[1,", ""}) {
    auto saved = entity::insert(conn_, Active<SettingRow>::unchanged({std::string("k:") + value, value}).set_all());
    ASSERT_TRUE(saved) << saved.error().display();
    EXPECT_EQ(saved->value, value);
  }
  EXPECT_EQ(setting_keys::builtin_mcp_enabled("filesystem"), "builtin_mcp:filesystem:enabled");
  EXPECT_EQ(setting_keys::multi_model_column_width("openai", "gpt-4o:free"),
            "multi_model_column_width:openai:gpt-4o:free");
}

}  // namespace
}  // namespace tarsk::core
