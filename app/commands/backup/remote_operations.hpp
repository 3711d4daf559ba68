#pragma once

// The remote backup commands under way (WebDAV and S3: a connection check,
// a manual backup, a listing, a restore's listing and download, a
// deletion), each with a stop of its own, so that `cancel_webdav_operations`
// and `cancel_s3_operations` can stop a request that stalls instead of
// waiting out its time limit. The sync loops' runs are not among them:
// `restart_webdav_sync` and `restart_s3_sync` stop those.
//
// An operation has two stops: its own, which the first cancel requests, and
// its clean-up's (what a stopped run deletes again on the server, bounded to
// a few seconds), which a cancel requests once the first is stopped, so a
// clean-up that hangs can be stopped as well.
//
// Also the one-at-a-time rule of the backup runs: a `RemoteRunTurn` is
// held by a run of one service for as long as it runs.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <utility>

namespace tarsk::app {

enum class RemoteService { WebDav, S3 };

// One command's registration; it ends when the value goes.
class RemoteOperation {
 public:
  explicit RemoteOperation(RemoteService service);
  ~RemoteOperation();
  RemoteOperation(const RemoteOperation&) = delete;
  RemoteOperation& operator=(const RemoteOperation&) = delete;

  std::stop_token token() const { return source_.get_token(); }
  std::stop_token cleanup_token() const { return cleanup_.get_token(); }

 private:
  std::uint64_t id_;
  std::stop_source source_;
  std::stop_source cleanup_;
};

// Stops every operation of `service` registered now (the clean-up of one
// already stopped); how many there were.
std::size_t cancel_remote_operations(RemoteService service);

// The turn of one backup run of `service`: at most one at a time in the
// process (a manual and a scheduled one would otherwise send two bundles
// over one link at once).
class RemoteRunTurn {
 public:
  // Takes the turn when it is free; none when a run holds it.
  static std::optional<RemoteRunTurn> try_take(RemoteService service);
  // Waits for the turn; none when `stop` came first.
  static std::optional<RemoteRunTurn> wait(RemoteService service, const std::stop_token& stop);

  RemoteRunTurn(RemoteRunTurn&& other) noexcept : service_(std::exchange(other.service_, {})) {}
  RemoteRunTurn& operator=(RemoteRunTurn&&) = delete;
  // Gives the turn back.
  ~RemoteRunTurn();

 private:
  explicit RemoteRunTurn(RemoteService service) : service_(service) {}
  std::optional<RemoteService> service_;
};

}  // namespace tarsk::app
