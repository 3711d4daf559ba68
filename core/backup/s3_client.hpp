#pragma once

// The S3 client of the remote backups, our own on the HTTP engine: the
// five object operations a backup needs (HeadBucket, ListObjectsV2,
// PutObject, GetObject, DeleteObject) against Amazon S3 or any service at a
// configured endpoint, signed with Signature Version 4.
//
// Addressing: the endpoint is the trimmed `endpointUrl` (passed on
// unchecked), else "https://s3.{region}.amazonaws.com". With
// `forcePathStyle` the bucket is the path's first segment; otherwise it is
// put before the endpoint's host, unless it cannot be a host label there
// (then path style is used).
//
// Signing (service "s3", the trimmed region): `host`, `x-amz-date`,
// `x-amz-content-sha256` (the empty body's hash, or the upload file's
// SHA-256 read before it is sent, so no body is ever held whole) and, with a
// session token, `x-amz-security-token`. Credentials are the trimmed static
// keys, or with `useDefaultCredentials` the default chain
// (base/aws/credentials.hpp), resolved at the first request of the client.
//
// Time limits: 10 s to connect, 30 s to the first byte of an answer and
// 30 s without a byte moving (the stall window; an upload's bytes move
// while they leave the socket, however long after they were handed to it,
// and the wait for its answer counts from when the last has gone), 300 s
// for one attempt (body included) and 900 s for the whole call; an upload
// (PutObject) and a download (GetObject) have only the first three, so
// that a large bundle on a slow link finishes however long it takes while
// its bytes keep moving. Standard retries: at most 5 attempts, a jittered
// back-off from 1 s doubling up to 20 s, after transport failures,
// time-outs, 5xx, 429 and the throttling and transient error codes; an
// upload is so sent again only after a failure the network or the service
// reported or a real stall (whose chain begins "the upload stalled"), its
// body read again from its file, and the call ends with the last attempt's
// failure. A stop of the client's token cancels the request under way and
// any back-off at once. No proxy is used.
//
// Every failure is a Gateway error whose message `describe_s3_error` forms
// from the operation word ("connection", "list backups", "upload",
// "download", "delete", "look-up", or "HeadBucket" for the settings check), plus
// "Failed to read file for S3 upload: {error}" and "Failed to read S3
// download: {error}" for the local side.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/error.hpp"
#include "core/backup/remote_backup_names.hpp"
#include "core/backup/upload_ledger.hpp"
#include "core/error.hpp"
#include "core/types/remote_backup.hpp"

namespace tarsk::core {

// What tests change of a client: the time limits and the back-off's clock.
// `first_byte_timeout` is also the stall window of every request.
struct S3ClientTuning {
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds first_byte_timeout{30'000};
  std::chrono::milliseconds attempt_timeout{300'000};
  std::chrono::milliseconds call_timeout{900'000};
  std::uint32_t max_attempts = 5;
  // An upload or a download that moves fewer than `rate_floor` bytes a
  // second on average over a `rate_floor_window` is too slow to finish in
  // any reasonable time: it fails at once, saying so ("Transfer too slow to
  // finish: …"), and is not sent again.
  std::uint64_t rate_floor = 4096;
  std::chrono::milliseconds rate_floor_window{600'000};
  // Waits out a back-off; false when the stop came first. None: a real wait.
  std::function<bool(std::chrono::milliseconds, const std::stop_token&)> sleep;
  // A draw in [0, 1) for the jitter. None: a random one.
  std::function<double()> random;
};

struct S3ClientState;

class S3BackupClient {
 public:
  S3BackupClient(S3Config config, std::shared_ptr<S3ClientState> state)
      : config_(std::move(config)), state_(std::move(state)) {}

  // The configuration it was built from, as it was given (untrimmed).
  const S3Config& config() const { return config_; }
  const S3ClientState& state() const { return *state_; }

 private:
  S3Config config_;
  std::shared_ptr<S3ClientState> state_;
};

// The four checks in order ("S3 bucket is required", "S3 region is
// required", and without `useDefaultCredentials` "S3 access key ID is
// required", "S3 secret access key is required"), then the client; nothing
// is sent.
// A stop of `stop` cancels the request under way; `cleanup_stop` stops the
// clean-up that follows a stop (`s3_cleanup_client`).
Result<S3BackupClient> build_s3_client(S3Config config, std::stop_token stop = {},
                                       S3ClientTuning tuning = {},
                                       std::stop_token cleanup_stop = {});

// The client of a clean-up after `client` failed or was stopped: one
// attempt within kRemoteCleanupTime (core/backup/webdav_client.hpp) for each
// request, stopped by `client`'s stop (or, once that is stopped, by its
// clean-up stop).
S3BackupClient s3_cleanup_client(const S3BackupClient& client);

// HeadBucket.
Result<void> s3_check_bucket(const S3BackupClient& client,
                             std::string_view operation = "connection");
// ListObjectsV2 ("list-type=2", the normalized prefix always, the
// continuation token from the second page on) page by page; every
// backup below the prefix once, newest first, and the names of the other
// objects right below it into `other_files` when given. A key a service
// lists twice is taken once; a page that says it is truncated without a
// token is followed by the page after its greatest key ("start-after"); a
// continuation token sent twice, or a truncated page that adds no key, ends
// the listing with "S3 list backups failed: the listing sent a continuation
// token it had sent before" or "… page {n} of the listing says more follows
// but adds no key it had not listed" rather than follow it for ever.
Result<std::vector<RemoteBackupInfo>> s3_list_backup_objects(
    const S3BackupClient& client, std::vector<std::string>* other_files = nullptr);
// The backup `file_name` as the listing gives it (ListObjectsV2 with the
// object's key as the prefix, so one page in practice), or none when the
// listing has no such bundle.
Result<std::optional<RemoteBackupInfo>> s3_find_backup_object(const S3BackupClient& client,
                                                              std::string_view file_name);
// PutObject of the file under `s3_object_key(prefix, file_name)`, streamed
// with its length and no content type; with `only_if_absent` also
// "If-None-Match: *", so that a key taken meanwhile is not replaced (the
// service's "PreconditionFailed"; a service that does not know the header
// ignores it, or answers 501). `status`, when given, gets the last answer's
// status (0 when none came).
Result<void> s3_upload_backup_object(const S3BackupClient& client,
                                     const std::filesystem::path& file, std::string_view file_name,
                                     bool only_if_absent = false, int* status = nullptr);
// HeadObject of the key of `file_name`: its size (the answer's
// Content-Length, -1 without one), none for a 404. Failures use the
// operation word "look-up".
Result<std::optional<std::int64_t>> s3_object_size(const S3BackupClient& client,
                                                   std::string_view file_name);
// The names right below the prefix that begin as the markers of `bundle`
// do (`remote_upload_marker_prefix`): a listing of that prefix.
Result<std::vector<std::string>> s3_marker_names(const S3BackupClient& client,
                                                 std::string_view bundle);
// GetObject; the body is written to `fd` as it arrives.
Result<void> s3_download_backup_object(const S3BackupClient& client, std::string_view file_name,
                                       int fd);
Result<void> s3_delete_backup_object(const S3BackupClient& client, std::string_view file_name);

// One failed S3 request, as `describe_s3_error` words it.
struct S3Failure {
  enum class Kind {
    TimedOut,  // the attempt's or the call's time ran out
    Network,   // no answer: connect, DNS, TLS, I/O, the connect and first-byte limits
    Service,   // the service answered with an error
    Other,     // the request could not be built, or the answer not read
  };
  Kind kind = Kind::Other;
  // Network: "timeout", "I/O", "request" or "transport".
  std::string network_kind;
  // The error and its causes, outermost first.
  std::vector<std::string> chain;
  // Service: what the service sent, and the error's own text.
  std::optional<std::string> code;
  std::optional<std::string> message;
  std::string own_text;
};

// "timeout" for a time-out, "I/O" for a connection that failed or broke,
// "request" for a refused request, "transport" for anything else.
std::string s3_network_kind(base::http::HttpError::Kind kind);

// "S3 {operation} failed" and, by kind:
//   TimedOut  ": request timed out. Details: {chain}"
//   Network   ": network request failed ({kind}). Check S3 endpoint, proxy,
//             DNS, and network connectivity. Details: {chain}"
//   Service   ": {code}: {message}", ": {code}", ": {message}", or
//             ": {own text}" (": {chain}" when that is blank)
//   Other     ": {chain}"
std::string describe_s3_error(std::string_view operation, const S3Failure& failure);

// The texts joined by ": ".
std::string format_error_chain(const std::vector<std::string>& chain);

}  // namespace tarsk::core
