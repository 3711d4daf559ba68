#pragma once

// Starting, stopping and reporting the gateway: the gateway's settings read
// in one step, the record of a started gateway, and the process-wide record
// that holds it (registered once with the shell, fetched by the commands).
//
// start():
//   1. refused with "Gateway is already running" while a recorded gateway
//      runs (a recorded one whose listeners ended by themselves is stale
//      and replaced);
//   2. the settings (their load error's text);
//   3. with SSL on, in this order: "SSL is enabled but no certificate file
//      is configured", "SSL is enabled but no private key file is
//      configured" (absent or blank paths), "HTTP port ({}) and HTTPS port
//      ({}) must be different";
//   4. under the slot's lock until the end: the running check again; the
//      HTTP socket on `listen_address` + ":" + `port` (a socket address
//      literal: "1.2.3.4:80" or "[::1]:80", no name resolution), backlog
//      128; with SSL the HTTPS socket on the SSL port and the TLS
//      configuration from the two PEM files. These failures are Gateway
//      errors: "Gateway error: " + "Invalid HTTP bind address: ",
//      "Failed to bind HTTP port: ", "Failed to set nonblocking: ",
//      "Failed to get HTTP local addr: " (HTTPS: "Invalid HTTPS bind
//      address: ", "Failed to bind HTTPS port: ", "Failed to set HTTPS
//      nonblocking: ", "Failed to get HTTPS local addr: ", "Failed to load
//      TLS certificate: ") and the cause; a failed bind's cause names the
//      address, port and setting before the system's text ("127.0.0.1:8080
//      (the gateway_port setting): Address already in use"), and so does
//      an address that does not read ("::1:8080 (the
//      gateway_listen_address setting): invalid socket address syntax"). Every socket
//      bound so far is closed and nothing is recorded;
//   5. the routers (the HTTP port redirects to HTTPS when SSL and force-SSL
//      are both on), the handles, the running flag, the HTTP then the HTTPS
//      listener task; the start time is recorded.
// stop(): under the lock, takes the record; a graceful shutdown of 5 s on
//   the HTTP then the HTTPS listener; waits for both tasks; waits (5 s at
//   most) until the rows of the requests served so far are written; clears
//   the flag. Never fails.
// status(): the running record's figures, or (released first) the settings'.
//
// The slot's lock is held across binding, reading the TLS files and the
// drain of a stop (up to 5 s): the commands that take it run on the command
// workers, never on a thread that must not wait. The listener tasks never
// take it.

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/crypto.hpp"
#include "core/db.hpp"
#include "gateway/routes.hpp"
#include "gateway/server.hpp"

namespace tarsk::gateway {

// The gateway's keys of the settings.
struct GatewaySettings {
  std::string listen_address;                // as stored: not trimmed, not checked
  std::optional<std::string> ssl_cert_path;  // placeholders expanded
  std::optional<std::string> ssl_key_path;
  std::uint16_t port = 8080;
  std::uint16_t ssl_port = 8443;
  bool ssl_enabled = false;
  bool force_ssl = false;
};

// The settings' load error is the display text of its CoreError.
std::expected<GatewaySettings, std::string> load_gateway_settings(const core::DbPool& db);

// Parses "1.2.3.4:80" or "[::1]:80" (no host names, no blanks); the error is
// the parser's text.
std::expected<TcpEndpoint, std::string> parse_socket_address(std::string_view text);

// A started gateway.
struct GatewayServerHandle {
  TcpEndpoint http_address;
  std::optional<TcpEndpoint> https_address;
  std::shared_ptr<ListenerHandle> http_server;
  RunningFlag running;
  ListenerTask http_task;
  std::shared_ptr<ListenerHandle> https_server;
  ListenerTask https_task;
  std::int64_t started_at = 0;
  bool force_ssl = false;
};

// The answer of `get_gateway_status`. JSON keys in this order: is_running,
// listen_address, port, ssl_enabled, started_at (or null), https_port (or
// null), force_ssl.
struct GatewayStatus {
  bool is_running = false;
  std::string listen_address;
  std::uint16_t port = 0;
  bool ssl_enabled = false;
  std::optional<std::int64_t> started_at;
  std::optional<std::uint16_t> https_port;
  bool force_ssl = false;
  nlohmann::ordered_json to_json() const;
};

// What a running gateway listens on, for the coding-CLI commands.
struct RunningGateway {
  std::uint16_t port = 0;
  std::optional<std::uint16_t> https_port;
  bool force_ssl = false;
};

// The gateway's record in the shell's state: its runtime (created at the
// first start, kept until the record goes) and the slot of the started
// gateway.
class GatewayService {
 public:
  struct Options {
    GatewayRuntime::Options runtime;
    ListenerOptions listener;
    std::chrono::milliseconds grace = std::chrono::seconds(5);
    // The handlers behind the routes; empty: `gateway_handlers()`.
    std::optional<GatewayHandlers> handlers;
    // The program's adapter registry, handed to the handlers.
    std::shared_ptr<const providers::ProviderRegistry> registry;
    // The limits of provider calls (tests shorten them).
    providers::ClientLimits provider_limits = GatewayState::default_provider_limits();
  };

  GatewayService(core::DbPool db, std::shared_ptr<const core::MasterKey> master_key);
  GatewayService(core::DbPool db, std::shared_ptr<const core::MasterKey> master_key,
                 Options options);
  // Stops a running gateway at once (no drain) and ends the runtime.
  ~GatewayService();
  GatewayService(const GatewayService&) = delete;
  GatewayService& operator=(const GatewayService&) = delete;

  std::expected<void, std::string> start();
  void stop();
  std::expected<GatewayStatus, std::string> status();
  // The running gateway's ports and force-SSL choice; none when stopped or
  // stale. The lock is held only to copy them.
  std::optional<RunningGateway> running();

 private:
  GatewayRuntime& runtime();  // under slot_mutex_
  static bool is_running(const std::shared_ptr<GatewayServerHandle>& handle);

  core::DbPool db_;
  std::shared_ptr<const core::MasterKey> master_key_;
  Options options_;
  std::mutex slot_mutex_;
  std::shared_ptr<GatewayServerHandle> slot_;
  // Made with the runtime; the writer outlives it (the runtime's last
  // exchanges still hand it their rows) and writes what it holds when it
  // goes.
  std::shared_ptr<core::GatewayTrafficWriter> traffic_;
  std::shared_ptr<GatewayCache> cache_;
  std::unique_ptr<GatewayRuntime> runtime_;
};

}  // namespace tarsk::gateway
