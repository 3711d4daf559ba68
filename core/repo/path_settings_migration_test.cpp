#include "core/repo/path_settings_migration.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "base/log.hpp"
#include "core/storage_paths.hpp"
#include "core/testing/migrated_database.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::core {
namespace {

using ::testing::ElementsAre;
using testing::query_column;
using testing::query_value;

// A known-folder lookup over a temporary profile folder.
class FakeKnownFolders : public KnownFolders {
 public:
  explicit FakeKnownFolders(std::filesystem::path home) : home_(std::move(home)) {}
  std::optional<std::filesystem::path> profile_dir() const override { return home_; }
  std::optional<std::filesystem::path> documents_dir() const override {
    return home_ / "Documents";
  }

 private:
  std::filesystem::path home_;
};

class PathVarsWithFoldersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_known_folders_for_testing(std::make_shared<FakeKnownFolders>(home_.path()));
  }
  void TearDown() override {
    set_documents_root_override(std::nullopt);
    set_known_folders_for_testing(nullptr);
  }
  std::string home() const { return home_.path().string(); }
  testing::TempDir home_;
};

struct LogLine {
  base::log::Level level;
  std::string target;
  std::string message;
  bool operator==(const LogLine&) const = default;
};

class MigratePathSettingsTest : public PathVarsWithFoldersTest {
 protected:
  void SetUp() override {
    PathVarsWithFoldersTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(db_.open());
    base::log::set_sink_for_testing(
        [this](base::log::Level level, std::string_view target, std::string_view message) {
          if (target != "tarsk_core::path_vars") return;
          std::lock_guard lock(log_mutex_);
          logs_.push_back({level, std::string(target), std::string(message)});
        });
  }
  void TearDown() override {
    base::log::set_sink_for_testing({});
    PathVarsWithFoldersTest::TearDown();
  }

  void exec(const std::string& sql) { db_.exec(sql); }
  void set(const std::string& key, const std::string& value) {
    ASSERT_TRUE(db_.conn()
                    .run("INSERT INTO settings (key, value) VALUES (?1, ?2)", key, value)
                    .has_value());
  }
  void add_manifest(const std::string& id, std::optional<std::string> file_path) {
    ASSERT_TRUE(db_.conn()
                    .run("INSERT INTO backup_manifests (id, version, checksum, source_app_version, "
                         "file_path) "
                         "VALUES (?1, '1', 'c', '0.1', ?2)",
                         id, file_path)
                    .has_value());
  }
  std::vector<std::string> settings() {
    return query_column(db_.conn(), "SELECT key || '=' || value FROM settings ORDER BY key");
  }
  std::vector<std::string> manifests() {
    return query_column(db_.conn(),
                        "SELECT id || '=' || coalesce(file_path, 'NULL') FROM backup_manifests "
                        "ORDER BY id");
  }
  std::vector<LogLine> take_logs() {
    std::lock_guard lock(log_mutex_);
    return std::exchange(logs_, {});
  }

  db_testing::TestDatabase db_;
  std::mutex log_mutex_;
  std::vector<LogLine> logs_;
};

TEST_F(MigratePathSettingsTest, RewritesStoredPathsOnce) {
  set("backup_dir", home() + "/.tarsk/backups");
  set("gateway_ssl_cert_path", "{{HOME}}/certs/cert.pem");
  set("agent_workspace_root", home() + "/Documents/tarsk/workspace");
  set("theme", home() + "/not-a-path-setting");
  set("gateway_ssl_key_path", "");
  add_manifest("m1", home() + "/.tarsk/backups/b1.zip");
  add_manifest("m2", std::nullopt);
  add_manifest("m3", "");
  add_manifest("m4", "/srv/b4.zip");
  add_manifest("m5", "{{DOCUMENTS}}/b5.zip");
  add_manifest("m6", home() + "/Documents/tarsk/backups/b6.zip");

  migrate_path_settings(db_.pool());

  EXPECT_THAT(settings(),
              ElementsAre("agent_workspace_root=\"{{DOCUMENTS}}/workspace\"",
                          "backup_dir=\"{{TARSK_HOME}}/backups\"",
                          "gateway_ssl_cert_path={{HOME}}/certs/cert.pem",
                          "gateway_ssl_key_path=", "theme=" + home() + "/not-a-path-setting"));
  EXPECT_THAT(manifests(),
              ElementsAre("m1={{TARSK_HOME}}/backups/b1.zip", "m2=NULL", "m3=", "m4=/srv/b4.zip",
                          "m5={{DOCUMENTS}}/b5.zip", "m6={{DOCUMENTS}}/backups/b6.zip"));
  using base::log::Level;
  EXPECT_THAT(take_logs(),
              ElementsAre(LogLine{Level::Info, "tarsk_core::path_vars",
                                  "path_vars: migrated 'backup_dir': " + home() +
                                      "/.tarsk/backups → {{TARSK_HOME}}/backups"},
                          LogLine{Level::Info, "tarsk_core::path_vars",
                                  "path_vars: migrated 'agent_workspace_root': " + home() +
                                      "/Documents/tarsk/workspace → {{DOCUMENTS}}/workspace"}));

  // A second run finds nothing to do and logs nothing.
  migrate_path_settings(db_.pool());
  EXPECT_EQ(settings().size(), 5u);
  EXPECT_EQ(query_value(db_.conn(), "SELECT value FROM settings WHERE key = 'backup_dir'"),
            "\"{{TARSK_HOME}}/backups\"");
  EXPECT_TRUE(take_logs().empty());
  // Absent settings stay absent.
  EXPECT_EQ(query_value(db_.conn(), "SELECT count(*) FROM settings WHERE key LIKE 'gateway_ssl_%'"),
            "2");
}

TEST_F(MigratePathSettingsTest, ReadsAndWritesTheStoreEncoding) {
  // A row written by a settings save holds the text as a JSON string.
  set("gateway_ssl_key_path", "\"" + home() + "/certs/key.pem\"");
  set("backup_dir", "null");
  migrate_path_settings(db_.pool());
  EXPECT_THAT(settings(),
              ElementsAre("backup_dir=null", "gateway_ssl_key_path=\"{{HOME}}/certs/key.pem\""));
}

TEST_F(MigratePathSettingsTest, FailedWritesAreLoggedAndThePassGoesOn) {
  set("backup_dir", home() + "/.tarsk/backups");
  set("agent_workspace_root", home() + "/ws");
  add_manifest("m1", home() + "/a.zip");
  add_manifest("m2", home() + "/b.zip");
  exec(
      "CREATE TRIGGER frozen_settings BEFORE UPDATE ON settings "
      "WHEN NEW.key = 'backup_dir' BEGIN SELECT RAISE(ABORT, 'settings are frozen'); END;");
  exec(
      "CREATE TRIGGER frozen_manifest BEFORE UPDATE ON backup_manifests "
      "WHEN OLD.id = 'm1' BEGIN SELECT RAISE(ABORT, 'manifest is frozen'); END;");

  migrate_path_settings(db_.pool());

  EXPECT_THAT(settings(), ElementsAre("agent_workspace_root=\"{{HOME}}/ws\"",
                                      "backup_dir=" + home() + "/.tarsk/backups"));
  EXPECT_THAT(manifests(), ElementsAre("m1=" + home() + "/a.zip", "m2={{HOME}}/b.zip"));
  using base::log::Level;
  EXPECT_THAT(
      take_logs(),
      ElementsAre(
          LogLine{Level::Warn, "tarsk_core::path_vars",
                  "path_vars: failed to migrate setting 'backup_dir': Database error: settings are "
                  "frozen"},
          LogLine{Level::Info, "tarsk_core::path_vars",
                  "path_vars: migrated 'agent_workspace_root': " + home() + "/ws → {{HOME}}/ws"},
          LogLine{Level::Warn, "tarsk_core::path_vars",
                  "path_vars: failed to migrate backup manifest path: Database error: manifest is "
                  "frozen"}));
}

TEST_F(MigratePathSettingsTest, UnreadableTablesEndThePassQuietly) {
  set("backup_dir", home() + "/.tarsk/backups");
  exec("DROP TABLE backup_manifests");
  migrate_path_settings(db_.pool());
  EXPECT_THAT(settings(), ElementsAre("backup_dir=\"{{TARSK_HOME}}/backups\""));
  EXPECT_EQ(take_logs().size(), 1u);

  exec("DROP TABLE settings");
  migrate_path_settings(db_.pool());
  EXPECT_TRUE(take_logs().empty());
}

}  // namespace
}  // namespace tarsk::core
