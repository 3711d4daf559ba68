/*
 * Runs the remote backup settings calls against a migrated database, with secrets sealed under a
 * fixed test key. The tests go through the load and save calls and drop to get_setting or
 * set_setting where the stored form of a row matters. S3 state is put together here from sealed
 * rows plus store_settings, while WebDAV state goes through save_webdav_config.
 */
#include "core/repo/remote_backup_settings.hpp"

#include <gtest/gtest.h>

#include <array>
#include <thread>

#include "core/repo/settings_store.hpp"
#include "core/testing/migrated_database.hpp"

namespace tarsk::core {
namespace {

// Repeats one byte over the whole key, so different fills give different keys: 7 is the fixture's,
// and 9 seals a value that the fixture's key cannot open.
MasterKey key_of(std::uint8_t fill) {
  std::array<std::uint8_t, MasterKey::kSize> bytes{};
  bytes.fill(fill);
  return MasterKey(bytes);
}

class RemoteBackupSettingsTest : public db_testing::MigratedDatabaseTest {
 protected:
  MasterKey key_ = key_of(7);
};

TEST_F(RemoteBackupSettingsTest, NothingStoredGivesTheFallbacks) {
  auto webdav = load_webdav_config(pool(), key_);
  ASSERT_TRUE(webdav) << webdav.error().display();
  EXPECT_EQ(*webdav, (WebDavConfig{"", "", "", "/tarsk/", false}));
  auto s3 = load_s3_config(pool(), key_);
  ASSERT_TRUE(s3) << s3.error().display();
  EXPECT_EQ(
      *s3, (S3Config{"", "us-east-1", "tarsk/", std::nullopt, false, false, "", "", std::nullopt}));
}

TEST_F(RemoteBackupSettingsTest, SavedTargetReadsBackAsSent) {
  static const WebDavConfig cases[] = {
      {"https://dav.example/", "me", "hunter2", "/a/b/", true},
      {" host ", "", "", "", false},                    // texts as received, "" stays ""
      {"https://dav.example", "u", "   ", "x", false},  // a password of spaces is a password
  };
  for (const WebDavConfig& config : cases) {
    // The cases share one database, so each save must replace what the last one left: the empty
    // password of the second case has to displace the sealed "hunter2".
    ASSERT_TRUE(save_webdav_config(pool(), key_, config));
    auto loaded = load_webdav_config(pool(), key_);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, config) << config.host;
    const auto row = get_setting(pool(), "webdav_password_encrypted");
    ASSERT_TRUE(row && *row);
    // An empty password is stored as empty text, not as a sealed empty string. Any other must
    // differ from its plain text in the row and open again with the same key.
    if (config.password.empty()) {
      EXPECT_EQ(**row, "");
    } else {
      EXPECT_NE(**row, "");
      EXPECT_NE(**row, config.password);
      EXPECT_EQ(*decrypt_secret(**row, key_), config.password);
    }
  }
}

TEST_F(RemoteBackupSettingsTest, UndecryptableSecretsReadAsNone) {
  // Two kinds of unreadable secret are planted: one sealed under another key, and three rows that
  // were never sealed. Both must load as no secret without failing the call, and plain fields such
  // as the host must survive.
  ASSERT_TRUE(save_webdav_config(pool(), key_of(9), {"h", "u", "old", "/p/", false}));
  for (const char* row : {"s3_access_key_id_encrypted", "s3_secret_access_key_encrypted",
                          "s3_session_token_encrypted"}) {
    ASSERT_TRUE(set_setting(pool(), row, "not a sealed value"));
  }
  auto webdav = load_webdav_config(pool(), key_);
  ASSERT_TRUE(webdav);
  EXPECT_EQ(webdav->password, "");
  EXPECT_EQ(webdav->host, "h");
  auto s3 = load_s3_config(pool(), key_);
  ASSERT_TRUE(s3);
  EXPECT_EQ(s3->access_key_id, "");
  EXPECT_EQ(s3->session_token, std::nullopt);
}

TEST_F(RemoteBackupSettingsTest, S3SecretsAndAnEmptyTokenAsNone) {
  ASSERT_TRUE(set_setting(pool(), "s3_access_key_id_encrypted", *encrypt_secret("AKID", key_)));
  ASSERT_TRUE(
      set_setting(pool(), "s3_secret_access_key_encrypted", *encrypt_secret("s3cr3t", key_)));
  ASSERT_TRUE(set_setting(pool(), "s3_session_token_encrypted", *encrypt_secret("", key_)));
  AppSettings settings = *load_settings(pool());
  settings.s3_bucket = "b";
  settings.s3_endpoint = "";
  settings.s3_force_path_style = true;
  ASSERT_TRUE(store_settings(pool(), settings));
  auto s3 = load_s3_config(pool(), key_);
  ASSERT_TRUE(s3);
  // The two empty texts part ways here: the endpoint set to "" stays an empty string, while the
  // sealed empty token loads as nullopt.
  EXPECT_EQ(*s3, (S3Config{"b", "us-east-1", "tarsk/", std::string(), true, false, "AKID", "s3cr3t",
                           std::nullopt}));
  EXPECT_EQ(*read_secret_setting(pool(), "s3_secret_access_key_encrypted", key_), "s3cr3t");
  // A row that does not exist reads as an empty secret, not as an error.
  EXPECT_EQ(*read_secret_setting(pool(), "no_such_row", key_), "");
}

TEST_F(RemoteBackupSettingsTest, ASaveWritesOnlyItsFourKeys) {
  AppSettings settings = *load_settings(pool());
  settings.webdav_sync_enabled = true;
  settings.webdav_max_remote_backups = 4;
  settings.s3_bucket = "kept";
  ASSERT_TRUE(store_settings(pool(), settings));
  // A settings save that read the record before this save ran writes its
  // own keys; the target's save never writes the others back.
  ASSERT_TRUE(save_webdav_config(pool(), key_, {"https://h", "u", "p", "/x/", true}));
  const AppSettings after = *load_settings(pool());
  EXPECT_TRUE(after.webdav_sync_enabled);
  EXPECT_EQ(after.webdav_max_remote_backups, 4u);
  EXPECT_EQ(after.s3_bucket, "kept");
  EXPECT_EQ(after.webdav_host, "https://h");
  EXPECT_TRUE(after.webdav_accept_invalid_certs);
}

TEST_F(RemoteBackupSettingsTest, ReadFailuresAreReported) {
  {
    auto conn = pool().acquire();
    ASSERT_TRUE(conn);
    // With the table gone the query itself fails, which must come back as an error and not as the
    // fallbacks that a missing row gives.
    ASSERT_TRUE((**conn).execute("DROP TABLE settings"));
  }
  auto webdav = load_webdav_config(pool(), key_);
  ASSERT_FALSE(webdav);
  // rfind with start position 0 can match only at the beginning, so this tests for a prefix.
  EXPECT_EQ(webdav.error().display().rfind("Database error: ", 0), 0u) << webdav.error().display();
  EXPECT_FALSE(read_secret_setting(pool(), "webdav_password_encrypted", key_));
  EXPECT_FALSE(save_webdav_config(pool(), key_, {"h", "u", "p", "/", false}));
}

}  // namespace
}  // namespace tarsk::core
