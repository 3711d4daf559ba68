#pragma once

// The WebDAV client of the remote backups: the backup folder's URL and its
// files' URLs, making sure the folder exists (level by level), listing the
// bundles in it, and the PUT, GET and DELETE of one bundle.
//
// Every request carries "Authorization: Basic {base64(username:password)}"
// (also when both are empty) and no other header of ours beyond those each
// operation names; certificate checks are off only when `acceptInvalidCerts`
// is set, and no proxy is used. Time limits (`WebDavTimeLimits`): every
// request fails once no byte has moved for the stall window (waiting for
// the answer counts; an upload's bytes move while they leave the socket,
// so that wait starts once its last byte has gone); the folder probe, MKCOL, PROPFIND, MOVE and
// DELETE also have a bound from their start to the end of their answer, while an upload's PUT and a
// download's GET run for as long as their bytes keep moving, so a large bundle on a slow link
// finishes however long it takes. A stop of the client's token cancels the request under way at
// once (its transport text: "request cancelled"). Statuses in messages read "{code} {reason}"
// (`http_status_text`).
//
// Every failure is Gateway:
//   ensure   "WebDAV connection failed: {transport}", "WebDAV authentication
//            failed" (401, 403), "WebDAV error: HTTP {status}" (anything but
//            200, 207, 404), "WebDAV MKCOL failed: {transport}", "WebDAV
//            mkdir failed for '{relative path}': HTTP {status}"
//   list     the ensure texts, "WebDAV PROPFIND failed: {transport}",
//            "WebDAV list failed: HTTP {status}" (outside 2xx),
//            "Failed to read WebDAV response: {error}" (also past 64 MiB)
//   delete   "WebDAV delete failed: {transport}", "WebDAV delete failed:
//            HTTP {status}" (200, 204 and 404 succeed)
//   upload   "WebDAV upload failed: {transport}", "WebDAV upload failed:
//            HTTP {status}" (200, 201 and 204 succeed; an answer whose body
//            then fails, a stall say, fails with that: "WebDAV upload
//            failed: {error}")
//   move     "WebDAV move failed: {transport}", "WebDAV move failed: HTTP
//            {status}" (201 and 204 succeed; 412: the name is taken)
//   confirm  "WebDAV upload could not be confirmed: …" (the moved file is
//            not there, not of the size sent, or named by another upload's
//            marker as well: core/backup/remote_publish.hpp)
//   name     "A backup named {name} is already in the WebDAV folder" (and
//            the names of the seconds after it)
//   download "WebDAV download failed: {transport}", "WebDAV download failed:
//            HTTP {status}" (outside 2xx), "Failed to read WebDAV download:
//            {error}", "Failed to write file: {error}"
//
// The listing reader (`parse_webdav_listing`) reads any text: it cuts the
// answer into response elements, skips folders, entries without an href or
// with one ending in "/", names that are not bundles, and a name an answer
// gives twice after its first; it never fails.
// It holds the answer (at most 64 MiB) and its entries, and is linear in it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/backup/remote_backup_names.hpp"
#include "core/backup/upload_ledger.hpp"
#include "core/error.hpp"
#include "core/types/remote_backup.hpp"

namespace tarsk::core {

// The most of a PROPFIND answer a listing reads.
inline constexpr std::size_t kMaxWebDavListingBytes = 64 << 20;

struct WebDavTimeLimits {
  // From the start of a request that is not a transfer to the end of its
  // answer.
  std::chrono::milliseconds request_limit{300'000};
  // No byte moving, in either direction, for this long (counted from the
  // last that moved).
  std::chrono::milliseconds stall_window{120'000};
  // A bundle's PUT or GET that moves fewer than `rate_floor` bytes a second
  // on average over a `rate_floor_window` is too slow to finish in any
  // reasonable time, and fails saying so ("Transfer too slow to finish: …").
  std::uint64_t rate_floor = 4096;
  std::chrono::milliseconds rate_floor_window{600'000};
  // Every request ends by then (a clean-up's time); none: no such end.
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

class WebDavClient {
 public:
  WebDavClient(WebDavConfig config, std::stop_token stop, WebDavTimeLimits limits = {},
               std::stop_token cleanup_stop = {})
      : config_(std::move(config)),
        stop_(std::move(stop)),
        cleanup_stop_(std::move(cleanup_stop)),
        limits_(limits) {}

  const WebDavConfig& config() const { return config_; }
  const std::stop_token& stop() const { return stop_; }
  // What stops the clean-up after a stop of `stop` (a second cancel).
  const std::stop_token& cleanup_stop() const { return cleanup_stop_; }
  const WebDavTimeLimits& limits() const { return limits_; }

 private:
  WebDavConfig config_;
  std::stop_token stop_;
  std::stop_token cleanup_stop_;
  WebDavTimeLimits limits_;
};

// The client of a clean-up after `client` failed or was stopped: every
// request within kRemoteCleanupTime from now in all, stopped by `client`'s
// stop (or, once that is stopped, by its clean-up stop).
WebDavClient webdav_cleanup_client(const WebDavClient& client);

// Never fails with this HTTP layer; the Gateway text would be "Failed to
// create HTTP client: {error}".
Result<WebDavClient> build_webdav_http_client(WebDavConfig config, std::stop_token stop = {},
                                              WebDavTimeLimits limits = {});

// `host` without its trailing "/", "/", `path` without leading and trailing
// "/" and "/"; just `host` without trailing "/" and "/" for an empty path.
// Each segment of `path` is percent-encoded as a file name is, "%" included
// (`/ünï %41/` names the folder "ünï %41", `/a%2Fb/` the folder "a%2Fb");
// `host` is taken as typed, a URL already.
std::string webdav_base_url(const WebDavConfig& config);
// The folder URL followed by the file name, bytes a URL path cannot hold
// (controls, space, non-ASCII, `"#<>?\`{}`) percent-encoded.
std::string webdav_file_url(const WebDavConfig& config, std::string_view file_name);

Result<void> webdav_ensure_collection(const WebDavClient& client);
// Ensures the folder first; PROPFIND "Depth: 1" and the bundles in it,
// newest first; the names of its other files into `other_files` when given.
Result<std::vector<RemoteBackupInfo>> webdav_list_remote_backups(
    const WebDavClient& client, std::vector<std::string>* other_files = nullptr);
// The same listing without ensuring the folder first.
Result<std::vector<RemoteBackupInfo>> webdav_list_folder(
    const WebDavClient& client, std::vector<std::string>* other_files = nullptr);
Result<void> webdav_delete_file(const WebDavClient& client, std::string_view file_name);
// Whether a file is under `file_name` (PROPFIND "Depth: 0"): yes for a 2xx,
// no for a 404; else "WebDAV PROPFIND failed: {transport}" or "WebDAV
// PROPFIND failed: HTTP {status}".
Result<bool> webdav_file_exists(const WebDavClient& client, std::string_view file_name);
// PUT of the file, streamed from disk with its length as Content-Length and
// "Content-Type: application/octet-stream"; the answer's body is not read.
// A file that cannot be opened: "Failed to read file: {error}".
Result<void> webdav_upload_file(const WebDavClient& client, std::string_view file_name,
                                const std::filesystem::path& file);
// MOVE of `from` to `to` in the folder ("Destination: {file URL of to}",
// "Overwrite: F": a name that is taken is never replaced). `status`, when
// given, gets the answer's status (0 when none came).
Result<void> webdav_move_file(const WebDavClient& client, std::string_view from,
                              std::string_view to, int* status = nullptr);
// The size the server gives for one file (PROPFIND "Depth: 0"): none for a
// 404, -1 when it gives none; else "WebDAV PROPFIND failed: {transport}",
// "WebDAV PROPFIND failed: HTTP {status}", "Failed to read WebDAV response:
// {error}".
Result<std::optional<std::int64_t>> webdav_file_size(const WebDavClient& client,
                                                     std::string_view file_name);
// GET of the file, its body written to `fd` as it arrives.
Result<void> webdav_download_file(const WebDavClient& client, std::string_view file_name, int fd);

// The listing of a PROPFIND answer (see above), sorted newest first, each
// name once; the decoded names of the entries that are files but not
// bundles go into `other_files` when given, in the answer's order, each
// once.
std::vector<RemoteBackupInfo> parse_webdav_listing(std::string_view body,
                                                   std::vector<std::string>* other_files = nullptr);

// The trimmed content of the first element named `tag` (any namespace
// prefix, any case, attributes allowed) whose trimmed content is not blank;
// references are not decoded. None when there is no such element. Each
// `tag`'s pattern is compiled once and kept for the process's life: a tag is
// the program's own word, never outside input.
std::optional<std::string> xml_element_text(std::string_view block, std::string_view tag);

// "%" and two hexadecimal digits become that byte, everything else is kept;
// the bytes are read as UTF-8, a malformed byte as U+FFFD.
std::string percent_decode_name(std::string_view text);

}  // namespace tarsk::core
