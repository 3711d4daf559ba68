#pragma once

// The records of the remote backup targets and of their listings, as the
// interface sends and receives them.
//
//   WebDavConfig      {host, username, password, path, acceptInvalidCerts}
//   S3Config          {bucket, region, prefix, endpointUrl (text or null),
//                      forcePathStyle, useDefaultCredentials, accessKeyId,
//                      secretAccessKey, sessionToken (text or null)}
//   RemoteBackupInfo  {fileName, size, lastModified, hostname}, and in the
//                     remote listings also `owner` ("this", "other" or
//                     "unknown": whose bundle it is, by its owner markers)
//                     and `homeId` (the marker's home id, or null)
//
// Keys are written in these orders. The passwords and keys are plain text
// inside the records; only their stored rows are encrypted.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/error.hpp"

namespace tarsk::base::json {
class JsonTextWriter;
}

namespace tarsk::core {

struct WebDavConfig {
  std::string host;      // base URL with its scheme
  std::string username;  // HTTP basic authentication
  std::string password;
  std::string path;  // the backup folder below `host`
  bool accept_invalid_certs = false;

  bool operator==(const WebDavConfig&) const = default;
};

struct S3Config {
  std::string bucket;
  std::string region;
  std::string prefix;
  std::optional<std::string> endpoint_url;
  bool force_path_style = false;
  bool use_default_credentials = false;
  std::string access_key_id;
  std::string secret_access_key;
  std::optional<std::string> session_token;

  bool operator==(const S3Config&) const = default;
};

// One bundle in a remote store.
struct RemoteBackupInfo {
  std::string file_name;
  std::int64_t size = 0;      // as the store reports it; 0 when it does not
  std::string last_modified;  // the store's text, not parsed; may be empty
  std::string hostname;       // hostname_from_backup_name(file_name)

  bool operator==(const RemoteBackupInfo&) const = default;
};

// Reads the record the interface sends: all five keys required (matched
// exactly; others ignored), texts and a boolean; a key given twice refused.
base::json::ReadResult<WebDavConfig> read_webdav_config(const nlohmann::ordered_json& value);

// Reads the record the interface sends: the seven keys other than
// `endpointUrl` and `sessionToken` required, those two missing or null
// read as none.
base::json::ReadResult<S3Config> read_s3_config(const nlohmann::ordered_json& value);

void write_webdav_config(base::json::JsonTextWriter& out, const WebDavConfig& config);
void write_s3_config(base::json::JsonTextWriter& out, const S3Config& config);
// Whose a listed bundle is, as a listing shows it.
struct RemoteBackupOwnerText {
  std::string owner;  // "this", "other" or "unknown"
  std::optional<std::string> home_id;
};

// A JSON array of the listing, in its order, each entry with its owner
// when `owners` has one for it.
std::string remote_backup_list_json(const std::vector<RemoteBackupInfo>& backups,
                                    const std::vector<RemoteBackupOwnerText>& owners = {});

}  // namespace tarsk::core
