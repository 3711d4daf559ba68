#include "core/repo/remote_backup_settings.hpp"

#include <nlohmann/json.hpp>

#include "base/json/value.hpp"
#include "base/result.hpp"
#include "base/sqlite/transaction.hpp"
#include "base/unicode.hpp"
#include "core/repo/settings_store.hpp"

namespace tarsk::core {
namespace {

constexpr std::string_view kWebDavPasswordKey = "webdav_password_encrypted";

// A secret row: "" for a value that is blank after trimming, else the value
// as received, encrypted.
Result<void> store_encrypted_setting(const DbPool& db, std::string_view key, std::string_view value,
                                     const MasterKey& master_key) {
  if (base::unicode::trim_white_space(value).empty()) return set_setting(db, key, "");
  const std::string sealed = TRY(encrypt_secret(std::string(value), master_key));
  return set_setting(db, key, sealed);
}

// The rows of `members` in one transaction of their own.
Result<void> upsert_settings_together(const DbPool& db, const base::json::Json& members) {
  auto conn = TRY(db.acquire());
  auto tx = TRY(base::sqlite::Transaction::begin_immediate(*conn));
  TRY(upsert_setting_rows(*conn, members));
  return tx.commit();
}

}  // namespace

Result<std::string> read_secret_setting(const DbPool& db, std::string_view key,
                                        const MasterKey& master_key) {
  const std::optional<std::string> stored = TRY(get_setting(db, key));
  if (!stored || stored->empty()) return std::string();
  auto plain = decrypt_secret(*stored, master_key);
  if (!plain) return std::string();
  return std::move(*plain);
}

Result<WebDavConfig> load_webdav_config(const DbPool& db, const MasterKey& master_key) {
  const AppSettings settings = TRY(load_settings(db));
  WebDavConfig config;
  config.password = TRY(read_secret_setting(db, kWebDavPasswordKey, master_key));
  config.host = settings.webdav_host.value_or("");
  config.username = settings.webdav_username.value_or("");
  config.path = settings.webdav_path.value_or("/tarsk/");
  config.accept_invalid_certs = settings.webdav_accept_invalid_certs;
  return config;
}

Result<S3Config> load_s3_config(const DbPool& db, const MasterKey& master_key) {
  const AppSettings settings = TRY(load_settings(db));
  S3Config config;
  config.bucket = settings.s3_bucket.value_or("");
  config.region = settings.s3_region.value_or("us-east-1");
  config.prefix = settings.s3_prefix.value_or("tarsk/");
  config.endpoint_url = settings.s3_endpoint;
  config.force_path_style = settings.s3_force_path_style;
  config.use_default_credentials = settings.s3_use_default_credentials;
  config.access_key_id = TRY(read_secret_setting(db, "s3_access_key_id_encrypted", master_key));
  config.secret_access_key =
      TRY(read_secret_setting(db, "s3_secret_access_key_encrypted", master_key));
  std::string token = TRY(read_secret_setting(db, "s3_session_token_encrypted", master_key));
  if (!token.empty()) config.session_token = std::move(token);
  return config;
}

Result<void> save_webdav_config(const DbPool& db, const MasterKey& master_key,
                                const WebDavConfig& config) {
  // The load only reports a settings table that cannot be read, before
  // anything is written.
  TRY(load_settings(db));
  {
    base::json::Json members = base::json::Json::object();
    members["webdav_host"] = config.host;
    members["webdav_username"] = config.username;
    members["webdav_path"] = config.path;
    members["webdav_accept_invalid_certs"] = config.accept_invalid_certs;
    TRY(upsert_settings_together(db, members));
  }
  if (config.password.empty()) return set_setting(db, kWebDavPasswordKey, "");
  const std::string sealed = TRY(encrypt_secret(config.password, master_key));
  return set_setting(db, kWebDavPasswordKey, sealed);
}

Result<void> save_s3_config(const DbPool& db, const MasterKey& master_key, const S3Config& config) {
  TRY(load_settings(db));
  base::json::Json members = base::json::Json::object();
  members["s3_bucket"] = config.bucket;
  members["s3_region"] = config.region;
  members["s3_prefix"] = config.prefix;
  members["s3_endpoint"] = base::json::optional_json(config.endpoint_url);
  members["s3_force_path_style"] = config.force_path_style;
  members["s3_use_default_credentials"] = config.use_default_credentials;
  TRY(upsert_settings_together(db, members));

  const bool keys = !config.use_default_credentials;
  TRY(store_encrypted_setting(db, "s3_access_key_id_encrypted",
                              keys ? std::string_view(config.access_key_id) : "", master_key));
  TRY(store_encrypted_setting(db, "s3_secret_access_key_encrypted",
                              keys ? std::string_view(config.secret_access_key) : "", master_key));
  const std::string_view token =
      keys && config.session_token ? std::string_view(*config.session_token) : "";
  return store_encrypted_setting(db, "s3_session_token_encrypted", token, master_key);
}

}  // namespace tarsk::core
