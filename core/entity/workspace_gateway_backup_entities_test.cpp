// Row records of the workspace, gateway, backup, import and settings tables
// against the migrated schema.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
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
#include "core/entity/remote_backup_uploads.hpp"
#include "core/entity/settings.hpp"
#include "core/testing/entity_row_checks.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/text.hpp"

namespace tarsk::core {

// Each sample gives every column (every optional engaged) a value of its
// own that differs from the column's default.

template <>
struct entity_testing::RowTraits<AcpProjectRow> {
  // A literal that has to agree with the list below, eight .column calls here. Adding a column to
  // the table means changing both.
  static constexpr std::size_t columns = 8;
  static Sample<AcpProjectRow> sample() {
    using R = AcpProjectRow;
    // The three times are one second apart, so two time columns mapped to each other's members
    // would give visibly different values.
    return Sample<R>()
        .column("id", &R::id, "p-1")
        .column("name", &R::name, "Tarsk")
        .column("root_path", &R::root_path, "/home/me/tarsk")
        .column("kind", &R::kind, "recent_draft")
        .column("sort_order", &R::sort_order, -3)
        .column("created_at", &R::created_at, "2025-01-02 03:04:05")
        .column("updated_at", &R::updated_at, "2025-01-02 03:04:06")
        .column("last_opened_at", &R::last_opened_at, "2025-01-02 03:04:07");
  }
};

// project_id repeats the id of the project sample, but these traits have no prepare step, so they
// do not insert that project themselves.
template <>
struct entity_testing::RowTraits<AcpThreadRow> {
  static constexpr std::size_t columns = 11;
  static Sample<AcpThreadRow> sample() {
    using R = AcpThreadRow;
    // The flag is 1 and the sort order negative because each value must be told apart from what
    // the column would hold if it were never written.
    return Sample<R>()
        .column("id", &R::id, "t-1")
        .column("project_id", &R::project_id, "p-1")
        .column("agent_id", &R::agent_id, "claude-code")
        .column("title", &R::title, "Fix the build")
        .column("acp_session_id", &R::acp_session_id, "sess-9")
        .column("runtime_status", &R::runtime_status, "running")
        .column("mode_id", &R::mode_id, "plan")
        .column("is_pinned", &R::is_pinned, 1)
        .column("sort_order", &R::sort_order, -2)
        .column("created_at", &R::created_at, "2025-01-02 03:04:05")
        .column("updated_at", &R::updated_at, "2025-01-02 03:04:06");
  }
};

// The content spans several lines and the JSON columns contain quotes, so the sample also covers
// text that would be damaged by careless quoting or trimming. Raw string literals keep the JSON
// readable without escapes.
template <>
struct entity_testing::RowTraits<AcpMessageRow> {
  static constexpr std::size_t columns = 8;
  static Sample<AcpMessageRow> sample() {
    using R = AcpMessageRow;
    return Sample<R>()
        .column("id", &R::id, "m-1")
        .column("thread_id", &R::thread_id, "t-1")
        .column("role", &R::role, "assistant")
        .column("content", &R::content, "<think>\nhm\n</think>\nDone.")
        .column("status", &R::status, "streaming")
        .column("attachments_json", &R::attachments_json, R"([{"name":"a.png"}])")
        .column("meta_json", &R::meta_json, R"({"duration_ms":12,"toolCalls":[]})")
        .column("created_at", &R::created_at, "2025-01-02 03:04:05");
  }
};

// Here the switch is 0 rather than 1, following the rule that a sample differs from the column's
// default. Times in the gateway tables are integers, unlike the date text of the tables above.
template <>
struct entity_testing::RowTraits<GatewayKeyRow> {
  static constexpr std::size_t columns = 8;
  static Sample<GatewayKeyRow> sample() {
    using R = GatewayKeyRow;
    // The id "k-1" is relied on elsewhere: the usage sample and the usage id test both name it as
    // their key.
    return Sample<R>()
        .column("id", &R::id, "k-1")
        .column("name", &R::name, "Editor")
        .column("key_hash", &R::key_hash, std::string(64, 'a'))
        .column("key_prefix", &R::key_prefix, "tk-a...aaaa")
        .column("enabled", &R::enabled, 0)
        .column("created_at", &R::created_at, 1700000000)
        .column("last_used_at", &R::last_used_at, 1700000100)
        .column("encrypted_key", &R::encrypted_key, "bm9uY2U=");
  }
};

// The one specialization here with a prepare step, which stores the sample gateway key before a
// usage row goes in.
template <>
struct entity_testing::RowTraits<GatewayUsageRow> {
  static constexpr std::size_t columns = 7;
  // Usage rows reference their key.
  static void prepare(base::sqlite::Connection& conn) { insert_sample<GatewayKeyRow>(conn); }
  // key_id has to equal the id of the GatewayKeyRow sample. Changing only one of them leaves the
  // usage row pointing at a key that prepare never inserted.
  static Sample<GatewayUsageRow> sample() {
    using R = GatewayUsageRow;
    // The id is a number in this table, while the other samples use text keys. The two token
    // counts differ so that a swap between request and response shows.
    return Sample<R>()
        .column("id", &R::id, 42)
        .column("key_id", &R::key_id, "k-1")
        .column("provider_id", &R::provider_id, "openai")
        .column("model_id", &R::model_id, "gpt-4o")
        .column("request_tokens", &R::request_tokens, 11)
        .column("response_tokens", &R::response_tokens, 22)
        .column("created_at", &R::created_at, 1700000200);
  }
};

// Names a key as the usage sample does, yet has no prepare step: these traits insert no gateway
// key for the log row to refer to.
template <>
struct entity_testing::RowTraits<GatewayRequestLogRow> {
  static constexpr std::size_t columns = 13;
  static Sample<GatewayRequestLogRow> sample() {
    using R = GatewayRequestLogRow;
    // Describes a failed request, which gives error_message a natural value and lets all the
    // optional columns be filled at once.
    return Sample<R>()
        .column("id", &R::id, "l-1")
        .column("key_id", &R::key_id, "k-1")
        .column("key_name", &R::key_name, "Editor")
        .column("method", &R::method, "POST")
        .column("path", &R::path, "/v1/chat/completions")
        .column("model", &R::model, "gpt-4o")
        .column("provider_id", &R::provider_id, "openai")
        .column("status_code", &R::status_code, 502)
        .column("duration_ms", &R::duration_ms, 1234)
        .column("request_tokens", &R::request_tokens, 33)
        .column("response_tokens", &R::response_tokens, 44)
        .column("error_message", &R::error_message, "upstream failed")
        .column("created_at", &R::created_at, 1700000300);
  }
};

// The allowed lists are JSON arrays kept as text. The default provider is deliberately absent from
// the allowed list: the sample exercises storage, where distinct values matter and agreement
// between columns does not.
template <>
struct entity_testing::RowTraits<ProgramPolicyRow> {
  static constexpr std::size_t columns = 7;
  static Sample<ProgramPolicyRow> sample() {
    using R = ProgramPolicyRow;
    return Sample<R>()
        .column("id", &R::id, "pp-1")
        .column("program_name", &R::program_name, "vim")
        .column("allowed_provider_ids_json", &R::allowed_provider_ids_json, R"(["openai"])")
        .column("allowed_model_ids_json", &R::allowed_model_ids_json, R"(["gpt-4o"])")
        .column("default_provider_id", &R::default_provider_id, "anthropic")
        .column("default_model_id", &R::default_model_id, "claude")
        .column("rate_limit_per_minute", &R::rate_limit_per_minute, 60);
  }
};

// Flag and size are integers, while the creation time is date text and the object counts are JSON
// text.
template <>
struct entity_testing::RowTraits<BackupManifestRow> {
  static constexpr std::size_t columns = 10;
  static Sample<BackupManifestRow> sample() {
    using R = BackupManifestRow;
    // The file size does not fit in 32 bits. Cut to its low 32 bits, 5000000000 would come back as
    // 5000000000 - 4294967296 = 705032704, so a narrowed member or binding cannot pass unnoticed.
    return Sample<R>()
        .column("id", &R::id, "b-1")
        .column("version", &R::version, "sqlite")
        .column("created_at", &R::created_at, "2025-01-02 03:04:05")
        .column("encrypted", &R::encrypted, 1)
        .column("checksum", &R::checksum, std::string(64, 'f'))
        .column("object_counts_json", &R::object_counts_json,
                R"({"conversations":1,"messages":2,"providers":3})")
        .column("source_app_version", &R::source_app_version, "0.0.1")
        .column("file_path", &R::file_path, "{documents}/backups/b-1.zip")
        .column("file_size", &R::file_size, std::int64_t{5000000000})
        .column("home_id", &R::home_id, "3f0c2a1e-5b7d-4c9e-8a6f-1d2e3f4a5b6c");
  }
};

// marker and state take values from the small sets documented on RemoteBackupUploadRow; a change
// to those words should be carried over here.
template <>
struct entity_testing::RowTraits<RemoteBackupUploadRow> {
  static constexpr std::size_t columns = 9;
  static Sample<RemoteBackupUploadRow> sample() {
    using R = RemoteBackupUploadRow;
    // The target is one string holding the URL, bucket and prefix together. The size again exceeds
    // the 32-bit range, as in the manifest sample.
    return Sample<R>()
        .column("id", &R::id, "6b1d2c3e-4f5a-4b6c-8d7e-9f0a1b2c3d4e")
        .column("service", &R::service, "s3")
        .column("target", &R::target, "http://127.0.0.1:9000 bucket tarsk/")
        .column("file_name", &R::file_name, "tarsk-backup-20250102_030405.host.zip")
        .column("size", &R::size, std::int64_t{5000000000})
        .column("home_id", &R::home_id, "3f0c2a1e-5b7d-4c9e-8a6f-1d2e3f4a5b6c")
        .column("marker", &R::marker, "upload")
        .column("state", &R::state, "kept")
        .column("recorded_at", &R::recorded_at, "2025-01-02 03:04:05");
  }
};

// The summary is JSON text that nests an empty array, and conflict_count is the only number in the
// row.
template <>
struct entity_testing::RowTraits<ImportJobRow> {
  static constexpr std::size_t columns = 6;
  static Sample<ImportJobRow> sample() {
    using R = ImportJobRow;
    return Sample<R>()
        .column("id", &R::id, "i-1")
        .column("source_type", &R::source_type, "kelivo")
        .column("status", &R::status, "success")
        .column("summary_json", &R::summary_json,
                R"({"importedConversationCount":3,"warnings":[]})")
        .column("conflict_count", &R::conflict_count, 2)
        .column("created_at", &R::created_at, "2025-01-02 03:04:05");
  }
};

// The smallest table, keyed by "key" instead of "id". The port is given as the string "8080",
// since a setting's value is text whatever it means to its reader.
template <>
struct entity_testing::RowTraits<SettingRow> {
  static constexpr std::size_t columns = 2;
  static Sample<SettingRow> sample() {
    using R = SettingRow;
    return Sample<R>().column("key", &R::key, "gateway_port").column("value", &R::value, "8080");
  }
};

namespace entity_testing {
using WorkspaceGatewayBackupRows =
    ::testing::Types<AcpProjectRow, AcpThreadRow, AcpMessageRow, GatewayKeyRow, GatewayUsageRow,
                     GatewayRequestLogRow, ProgramPolicyRow, BackupManifestRow,
                     RemoteBackupUploadRow, ImportJobRow, SettingRow>;
// Instantiates the shared EntityRowTest suite once for each of the eleven types in the list, with
// RowTableName supplying the type part of the test names. A new row type needs both a RowTraits
// specialization and a place in the list; the specialization alone runs no test. The
// specializations must stay above this point, because they have to be declared before anything
// instantiates them.
INSTANTIATE_TYPED_TEST_SUITE_P(WorkspaceGatewayBackup, EntityRowTest, WorkspaceGatewayBackupRows,
                               RowTableName);
}  // namespace entity_testing

namespace {

using entity::Active;
using testing::query_value;

using WorkspaceGatewayBackupEntitySqlTest = entity_testing::MigratedDatabase;

// Compares the complete SQL text, so reordering, renaming or dropping an entry in either columns
// tuple fails here. Every column is quoted and qualified with its table.
TEST_F(WorkspaceGatewayBackupEntitySqlTest, SelectListsFollowDeclarationOrder) {
  EXPECT_EQ(entity::find<SettingRow>().sql(),
            R"(SELECT "settings"."key", "settings"."value" FROM "settings")");
  // Adjacent raw literals join into one string, so each piece carries its own trailing comma and
  // space.
  EXPECT_EQ(
      entity::find<AcpMessageRow>().sql(),
      R"(SELECT "acp_messages"."id", "acp_messages"."thread_id", "acp_messages"."role", )"
      R"("acp_messages"."content", "acp_messages"."status", "acp_messages"."attachments_json", )"
      R"("acp_messages"."meta_json", "acp_messages"."created_at" FROM "acp_messages")");
  // Key columns come back as bare names, without the table qualifier seen in the select list.
  EXPECT_EQ((entity::primary_key_columns<GatewayUsageRow>()),
            (std::vector<std::string_view>{"id"}));
  EXPECT_EQ((entity::primary_key_columns<SettingRow>()), (std::vector<std::string_view>{"key"}));
}

// An ordinary SQLite rowid is the highest existing one plus one, so after ids 1 and 2, deleting 2
// would hand out 2 again. The test demands a higher id than the deleted one, here at least 3, so
// that an old id cannot come to mean a different request.
TEST_F(WorkspaceGatewayBackupEntitySqlTest, UsageIdsAreAssignedIncreasingAndNeverReused) {
  const GatewayKeyRow key = entity_testing::RowTraits<GatewayKeyRow>::sample().row();
  // The key goes in first because the usage rows below refer to it.
  ASSERT_TRUE(entity::insert(conn(), Active<GatewayKeyRow>::unchanged(key).set_all()));
  // Leaves the id unset so that the database picks it, and returns the insert's result, from which
  // the assigned id is read. Only the model varies between calls.
  auto usage = [&](std::optional<std::string> model) {
    return entity::insert(conn(), Active<GatewayUsageRow>()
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
  // Reads the id back with plain SQL, so the returned row is checked against the table itself. At
  // this point only one row matches the provider, which keeps the query unambiguous.
  EXPECT_EQ(query_value(conn(), "SELECT id FROM gateway_usage WHERE provider_id = 'openai'"),
            std::to_string(first->id));

  // A model-less request stores NULL.
  auto second = usage(std::nullopt);
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_GT(second->id, first->id);
  EXPECT_FALSE(second->model_id);
  // query_value reports a database NULL as the text "NULL", so this confirms what was stored,
  // beyond the empty optional in the returned row.
  EXPECT_EQ(query_value(conn(), "SELECT model_id FROM gateway_usage WHERE id = " +
                                    std::to_string(second->id)),
            "NULL");

  // Deleting the newest row does not free its id.
  ASSERT_EQ(entity::delete_by_id<GatewayUsageRow>(conn(), second->id), 1);
  auto third = usage("gpt-4o");
  ASSERT_TRUE(third) << third.error().display();
  EXPECT_GT(third->id, second->id);
  auto found = entity::find_by_id<GatewayUsageRow>(conn(), third->id);
  // Two things are checked: the outer value says the query ran, the inner one that a row with this
  // id exists. Both must hold before the row is dereferenced.
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->request_tokens, 5);
  EXPECT_EQ((*found)->response_tokens, 7);
}

// Brackets the insert between two readings of the database clock, so the check does not depend on
// the test process's own clock or time zone.
TEST_F(WorkspaceGatewayBackupEntitySqlTest, BackupCreatedAtTakesTheDatabaseTime) {
  const std::string before = query_value(conn(), "SELECT datetime('now')");
  // created_at, object_counts_json, file_path and home_id stay unset, leaving their values to the
  // table. Setting created_at here would defeat the test.
  auto row = entity::insert(
      conn(), Active<BackupManifestRow>()
                  .set(&BackupManifestRow::id, std::string("b-1"))
                  .set(&BackupManifestRow::version, std::string(backup_format::kSqlite))
                  .set(&BackupManifestRow::encrypted, 0)
                  .set(&BackupManifestRow::checksum, std::string(64, '0'))
                  .set(&BackupManifestRow::source_app_version, std::string("0.0.1"))
                  .set(&BackupManifestRow::file_size, std::int64_t{10}));
  const std::string after = query_value(conn(), "SELECT datetime('now')");
  ASSERT_TRUE(row) << row.error().display();
  EXPECT_TRUE(testing::is_sqlite_datetime(row->created_at)) << row->created_at;
  // The form sorts as text, so the stored time lies between the two reads.
  EXPECT_LE(before, row->created_at);
  // Both bounds allow equality: datetime('now') counts whole seconds, so all three times are often
  // the same text.
  EXPECT_LE(row->created_at, after);
  EXPECT_EQ(row->encrypted, 0);
  // The returned row includes column defaults, not just the fields that were set.
  EXPECT_EQ(row->object_counts_json, "{}");
  EXPECT_FALSE(row->file_path);

  // A separate read shows that the time reported by the insert is the one the table kept.
  auto stored = entity::find_by_id<BackupManifestRow>(conn(), std::string("b-1"));
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->created_at, row->created_at);
}

TEST_F(WorkspaceGatewayBackupEntitySqlTest, SettingValuesAreKeptAsText) {
  // A value that is not JSON decodes like any other; its reader decides.
  for (const char* value : {"fit", "true", "[1,", ""}) {
    // The key is built from the value, giving "k:fit", "k:true" and so on. Distinct keys are
    // needed because key is the primary key and the rows share one database.
    auto saved = entity::insert(
        conn(), Active<SettingRow>::unchanged({std::string("k:") + value, value}).set_all());
    ASSERT_TRUE(saved) << saved.error().display();
    EXPECT_EQ(saved->value, value);
  }
  EXPECT_EQ(setting_keys::builtin_mcp_enabled("filesystem"), "builtin_mcp:filesystem:enabled");
  // The model id contains a colon of its own. After the prefix, the first colon ends the provider
  // id "openai" and the rest, "gpt-4o:free", is the model id, so no escaping is needed.
  EXPECT_EQ(setting_keys::multi_model_column_width("openai", "gpt-4o:free"),
            "multi_model_column_width:openai:gpt-4o:free");
}

}  // namespace
}  // namespace tarsk::core
