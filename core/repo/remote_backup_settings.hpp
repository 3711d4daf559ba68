#pragma once

// The stored remote backup targets: the WebDAV folder and the S3 bucket,
// rebuilt from the settings record and from the rows of their secrets on
// every call (nothing is cached), and the WebDAV target's save.
//
// Secret rows (`webdav_password_encrypted`, `s3_access_key_id_encrypted`,
// `s3_secret_access_key_encrypted`, `s3_session_token_encrypted`) hold the
// text of `encrypt_secret`, or the empty text for no secret. A row that
// cannot be decrypted (written under another master key, or damaged) reads
// as no secret, silently, so the target still loads.
//
// Fallbacks of the loaders for settings without a value: WebDAV `host` and
// `username` "", `path` "/tarsk/" (a path saved as "" stays ""); S3 `bucket`
// "", `region` "us-east-1", `prefix` "tarsk/", `endpointUrl` none; texts
// are passed on as stored, neither trimmed nor checked.

#include <string>
#include <string_view>

#include "core/crypto.hpp"
#include "core/db.hpp"
#include "core/error.hpp"
#include "core/types/remote_backup.hpp"

namespace tarsk::core {

// The decrypted text of the secret row `key`: empty without a row, for an
// empty row (nothing is decrypted) and for a row that does not decrypt.
// Fails only when the row cannot be read.
Result<std::string> read_secret_setting(const DbPool& db, std::string_view key,
                                        const MasterKey& master_key);

// Fails with the error of the settings load or of the password row's read.
Result<WebDavConfig> load_webdav_config(const DbPool& db, const MasterKey& master_key);

// Reads the three secret rows in order (key id, secret key, session token);
// the first failed read ends it. A session token that comes out empty is
// none.
Result<S3Config> load_s3_config(const DbPool& db, const MasterKey& master_key);

// Stores a WebDAV target: `webdav_host`, `webdav_username`, `webdav_path`
// (as received, "" stays "") and `webdav_accept_invalid_certs` in one
// transaction that writes those four rows only, so that a settings save
// running at the same moment loses nothing; then the password row: "" for
// an empty password, else `encrypt_secret` of the password as received.
// When the password step fails the four keys stay saved.
Result<void> save_webdav_config(const DbPool& db, const MasterKey& master_key,
                                const WebDavConfig& config);

// Stores an S3 target: `s3_bucket`, `s3_region`, `s3_prefix`, `s3_endpoint`
// (as received; none makes it unset), `s3_force_path_style` and
// `s3_use_default_credentials` in one transaction that writes those six
// rows only; then the three secret rows in order (key id, secret key,
// session token), each "" when the value is blank after trimming (or with
// `useDefaultCredentials`, or no session token), else `encrypt_secret` of
// the value as received. A failure ends it and keeps what was written.
Result<void> save_s3_config(const DbPool& db, const MasterKey& master_key, const S3Config& config);

}  // namespace tarsk::core
