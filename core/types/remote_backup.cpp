/*
 * Converts the remote backup settings and listings to and from JSON. Reading goes through two
 * constant tables that tie each JSON key to a struct member and a value reader, while writing is
 * spelled out key by key. The two sides are separate, so a new member has to be added to both the
 * table and the writer, under the same key, to survive a round trip. Listings are written here but
 * have no reader.
 */
#include "core/types/remote_backup.hpp"

#include "base/json/record_table.hpp"
#include "base/json/writer.hpp"

namespace tarsk::core {
namespace {

namespace json = base::json;

// `true` marks a key as required. JSON names are camelCase where the members are snake_case, so
// `acceptInvalidCerts` fills `accept_invalid_certs`.
constexpr auto kWebDavConfigTable = json::record_table<WebDavConfig>(
    "WebDavConfig",
    {
        json::member<&WebDavConfig::host, json::read_string>({"host", true}),
        json::member<&WebDavConfig::username, json::read_string>({"username", true}),
        json::member<&WebDavConfig::password, json::read_string>({"password", true}),
        json::member<&WebDavConfig::path, json::read_string>({"path", true}),
        json::member<&WebDavConfig::accept_invalid_certs, json::read_bool>(
            {"acceptInvalidCerts", true}),
    });

// `endpointUrl` and `sessionToken` lack the required mark and use the optional reader, so a
// missing key and a null both end as no value.
constexpr auto kS3ConfigTable = json::record_table<S3Config>(
    "S3Config",
    {
        json::member<&S3Config::bucket, json::read_string>({"bucket", true}),
        json::member<&S3Config::region, json::read_string>({"region", true}),
        json::member<&S3Config::prefix, json::read_string>({"prefix", true}),
        json::member<&S3Config::endpoint_url, json::read_optional_string>({"endpointUrl"}),
        json::member<&S3Config::force_path_style, json::read_bool>({"forcePathStyle", true}),
        json::member<&S3Config::use_default_credentials, json::read_bool>(
            {"useDefaultCredentials", true}),
        json::member<&S3Config::access_key_id, json::read_string>({"accessKeyId", true}),
        json::member<&S3Config::secret_access_key, json::read_string>({"secretAccessKey", true}),
        json::member<&S3Config::session_token, json::read_optional_string>({"sessionToken"}),
    });

// Writes a value in either case, because the caller has already written the key and the object
// needs something after it. An empty string stays "" and is distinct from null.
void optional_text(json::JsonTextWriter& out, const std::optional<std::string>& text) {
  if (text) {
    out.string(*text);
  } else {
    out.null();
  }
}

}  // namespace

// A refused record comes back as the error of the result, so callers must test it before using the
// config.
base::json::ReadResult<WebDavConfig> read_webdav_config(const nlohmann::ordered_json& value) {
  return kWebDavConfigTable.read(value);
}

base::json::ReadResult<S3Config> read_s3_config(const nlohmann::ordered_json& value) {
  return kS3ConfigTable.read(value);
}

// The caller owns the writer and takes the text from it; this adds one complete object, which can
// therefore sit inside a larger document.
void write_webdav_config(base::json::JsonTextWriter& out, const WebDavConfig& config) {
  out.begin_object();
  out.key("host");
  out.string(config.host);
  out.key("username");
  out.string(config.username);
  out.key("password");
  out.string(config.password);
  out.key("path");
  out.string(config.path);
  out.key("acceptInvalidCerts");
  out.boolean(config.accept_invalid_certs);
  out.end_object();
}

// Every key is written even when its member is absent or empty, so the shape of the object does
// not depend on the settings.
void write_s3_config(base::json::JsonTextWriter& out, const S3Config& config) {
  out.begin_object();
  out.key("bucket");
  out.string(config.bucket);
  out.key("region");
  out.string(config.region);
  out.key("prefix");
  out.string(config.prefix);
  out.key("endpointUrl");
  optional_text(out, config.endpoint_url);
  out.key("forcePathStyle");
  out.boolean(config.force_path_style);
  out.key("useDefaultCredentials");
  out.boolean(config.use_default_credentials);
  out.key("accessKeyId");
  out.string(config.access_key_id);
  out.key("secretAccessKey");
  out.string(config.secret_access_key);
  out.key("sessionToken");
  optional_text(out, config.session_token);
  out.end_object();
}

// Pairs the two lists by index, so `owners` must be in the same order as `backups`. With three
// backups and one owner, the first entry has six keys and the other two have four; owners beyond
// the last backup are not used.
std::string remote_backup_list_json(const std::vector<RemoteBackupInfo>& backups,
                                    const std::vector<RemoteBackupOwnerText>& owners) {
  json::JsonTextWriter out;
  out.begin_array();
  for (std::size_t i = 0; i < backups.size(); ++i) {
    const RemoteBackupInfo& backup = backups[i];
    out.begin_object();
    out.key("fileName");
    out.string(backup.file_name);
    out.key("size");
    out.number_integer(backup.size);
    out.key("lastModified");
    out.string(backup.last_modified);
    out.key("hostname");
    out.string(backup.hostname);
    // Without an owner entry both keys are left out, not written as null. A null `homeId` thus
    // means an owner entry that has no home id.
    if (i < owners.size()) {
      out.key("owner");
      out.string(owners[i].owner);
      out.key("homeId");
      optional_text(out, owners[i].home_id);
    }
    out.end_object();
  }
  out.end_array();
  // Taken after the array is closed, so an empty listing still gives a complete array, `[]`.
  return out.take();
}

}  // namespace tarsk::core
