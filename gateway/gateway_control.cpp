/*
 * Brings a gateway up from the stored settings, reports on it and takes it down. A start reads and
 * checks the settings, binds the sockets, loads the TLS files, builds routers around the shared
 * state and spawns the listener tasks, then records the result in slot_; stop, status and running
 * work from that record. slot_mutex_ guards the slot, and the runtime, traffic writer and cache
 * are created under it at the first need and kept across restarts. Errors travel as display texts,
 * and a failed start leaves no record.
 */
#include "gateway/gateway_control.hpp"

#include <arpa/inet.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <cstring>

#include "base/json/value.hpp"
#include "base/time.hpp"
#include "core/error.hpp"
#include "core/path_vars.hpp"
#include "core/repo/settings_store.hpp"

namespace tarsk::gateway {
namespace {

constexpr int kListenBacklog = 128;
constexpr std::string_view kAddressSyntax = "invalid socket address syntax";

// An absent path, an empty one and one of whitespace alone all count as blank, so start can
// dereference both paths once these checks have passed.
bool blank(const std::optional<std::string>& path) {
  if (!path) return true;
  return path->find_first_not_of(" \t\r\n\v\f") == std::string::npos;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Tested after each digit, so value is at most 65535 before the next multiplication and can't
    // overflow 32 bits: 65536 is refused at its last digit. Leading zeros pass, so 0080 reads as
    // 80.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::string gateway_error(std::string_view what, std::string_view cause) {
  return core::CoreError::gateway(std::string(what) + std::string(cause)).display();
}

struct BoundSocket {
  BoundListener socket;
  TcpEndpoint address;
};

// Parses, binds, switches to non-blocking mode and reads back one socket;
// `https` chooses the texts (and the setting a failed bind names).
std::expected<BoundSocket, std::string> bind_gateway_socket(const std::string& listen_address,
                                                            std::uint16_t port, bool https) {
  const std::string text = listen_address + ":" + std::to_string(port);
  auto address = parse_socket_address(text);
  if (!address) {
    // The same form as a failed bind: what was tried and the setting to
    // change ("::1" wants its brackets, "[::1]").
    return std::unexpected(gateway_error(
        https ? "Invalid HTTPS bind address: " : "Invalid HTTP bind address: ",
        fmt::format("{} (the gateway_listen_address setting): {}", text, address.error())));
  }
  auto socket = BoundListener::bind(*address, kListenBacklog);
  if (!socket) {
    // Where it tried and which setting to change, before the system's text.
    return std::unexpected(
        gateway_error(https ? "Failed to bind HTTPS port: " : "Failed to bind HTTP port: ",
                      fmt::format("{} (the {} setting): {}", endpoint_text(*address),
                                  https ? "gateway_ssl_port" : "gateway_port", socket.error())));
  }
  if (auto nonblocking = socket->set_nonblocking(); !nonblocking) {
    return std::unexpected(
        gateway_error(https ? "Failed to set HTTPS nonblocking: " : "Failed to set nonblocking: ",
                      nonblocking.error()));
  }
  // Read back because port 0 lets the system choose: the record, the status and the HTTPS redirect
  // need the port really bound.
  auto local = socket->local_address();
  if (!local) {
    return std::unexpected(gateway_error(
        https ? "Failed to get HTTPS local addr: " : "Failed to get HTTP local addr: ",
        local.error()));
  }
  return BoundSocket{std::move(*socket), *local};
}

}  // namespace

std::expected<GatewaySettings, std::string> load_gateway_settings(const core::DbPool& db) {
  auto settings = core::load_settings(db);
  if (!settings) return std::unexpected(settings.error().display());
  GatewaySettings out;
  out.listen_address = settings->gateway_listen_address;
  if (settings->gateway_ssl_cert_path)
    out.ssl_cert_path = core::expand_path_vars(*settings->gateway_ssl_cert_path);
  if (settings->gateway_ssl_key_path)
    out.ssl_key_path = core::expand_path_vars(*settings->gateway_ssl_key_path);
  out.port = settings->gateway_port;
  out.ssl_port = settings->gateway_ssl_port;
  out.ssl_enabled = settings->gateway_ssl_enabled;
  out.force_ssl = settings->gateway_force_ssl;
  return out;
}

std::expected<TcpEndpoint, std::string> parse_socket_address(std::string_view text) {
  std::string host;
  std::string_view port_text;
  unsigned long scope = 0;
  bool v6 = false;
  if (text.starts_with('[')) {
    // A bracketed host needs its closing bracket followed at once by a colon; for [::1]:80 the
    // bracket is at index 4, the colon at 5 and the port text starts at 6.
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return std::unexpected(std::string(kAddressSyntax));
    std::string_view inside = text.substr(1, close - 1);
    // A numeric scope may follow a percent sign, as in [fe80::1%3]:80, which gives host fe80::1
    // and scope 3. It is cut off because inet_pton doesn't accept it; an interface name such as
    // %eth0 is refused since it isn't all digits.
    if (const std::size_t percent = inside.find('%'); percent != std::string_view::npos) {
      std::string_view digits = inside.substr(percent + 1);
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), scope);
      if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
        return std::unexpected(std::string(kAddressSyntax));
      inside = inside.substr(0, percent);
    }
    host = std::string(inside);
    port_text = text.substr(close + 2);
    v6 = true;
  } else {
    // The first colon splits the text, so an IPv6 address without brackets fails: ::1:80 gives an
    // empty host and the port text :1:80, which parse_port refuses.
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return std::unexpected(std::string(kAddressSyntax));
    host = std::string(text.substr(0, colon));
    port_text = text.substr(colon + 1);
  }
  const auto port = parse_port(port_text);
  if (!port) return std::unexpected(std::string(kAddressSyntax));
  if (v6) {
    boost::asio::ip::address_v6::bytes_type bytes{};
    if (inet_pton(AF_INET6, host.c_str(), bytes.data()) != 1)
      return std::unexpected(std::string(kAddressSyntax));
    return TcpEndpoint(boost::asio::ip::address_v6(bytes, scope), *port);
  }
  boost::asio::ip::address_v4::bytes_type bytes{};
  if (inet_pton(AF_INET, host.c_str(), bytes.data()) != 1)
    return std::unexpected(std::string(kAddressSyntax));
  return TcpEndpoint(boost::asio::ip::address_v4(bytes), *port);
}

nlohmann::ordered_json GatewayStatus::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["is_running"] = is_running;
  out["listen_address"] = listen_address;
  out["port"] = port;
  out["ssl_enabled"] = ssl_enabled;
  out["started_at"] = base::json::optional_json(started_at);
  out["https_port"] = base::json::optional_json(https_port);
  out["force_ssl"] = force_ssl;
  return out;
}

// ---------------------------------------------------------------- service

GatewayService::GatewayService(core::DbPool db, std::shared_ptr<const core::MasterKey> master_key)
    : GatewayService(std::move(db), std::move(master_key), Options{}) {}

GatewayService::GatewayService(core::DbPool db, std::shared_ptr<const core::MasterKey> master_key,
                               Options options)
    : db_(std::move(db)), master_key_(std::move(master_key)), options_(std::move(options)) {}

GatewayService::~GatewayService() {
  std::shared_ptr<GatewayServerHandle> handle;
  {
    std::lock_guard lock(slot_mutex_);
    handle = std::move(slot_);
  }
  if (handle) {
    // Both listeners are told to end before either task is joined, and the tasks end before the
    // runtime they were spawned on is destroyed.
    handle->http_server->graceful_shutdown(std::chrono::milliseconds(0));
    if (handle->https_server) handle->https_server->graceful_shutdown(std::chrono::milliseconds(0));
    handle->http_task.join();
    handle->https_task.join();
  }
  runtime_.reset();
  traffic_.reset();
}

// A handle or flag that is missing counts as not running, so callers may pass an empty slot; the
// flag is shared with the listener tasks.
bool GatewayService::is_running(const std::shared_ptr<GatewayServerHandle>& handle) {
  return handle && handle->running && handle->running->load();
}

GatewayRuntime& GatewayService::runtime() {
  if (!runtime_) {
    // The writer and cache must exist before start copies them into GatewayState. As they are made
    // just once, a stop followed by a start goes on with the same runtime, writer and cache.
    traffic_ = std::make_shared<core::GatewayTrafficWriter>(db_);
    cache_ = std::make_shared<GatewayCache>();
    runtime_ = std::make_unique<GatewayRuntime>(options_.runtime);
  }
  return *runtime_;
}

std::expected<void, std::string> GatewayService::start() {
  {
    std::lock_guard lock(slot_mutex_);
    if (is_running(slot_)) return std::unexpected(std::string("Gateway is already running"));
  }
  auto settings = load_gateway_settings(db_);
  if (!settings) return std::unexpected(settings.error());
  if (settings->ssl_enabled) {
    if (blank(settings->ssl_cert_path))
      return std::unexpected(std::string("SSL is enabled but no certificate file is configured"));
    if (blank(settings->ssl_key_path))
      return std::unexpected(std::string("SSL is enabled but no private key file is configured"));
    // Compared with SSL on alone: without it the second port is never bound, so equal values don't
    // clash.
    if (settings->port == settings->ssl_port) {
      return std::unexpected(fmt::format("HTTP port ({}) and HTTPS port ({}) must be different",
                                         settings->port, settings->ssl_port));
    }
  }

  std::lock_guard lock(slot_mutex_);
  // Another start can have finished while the settings were read without the lock. From here it is
  // held to the end, so two starts can't both bind and record.
  if (is_running(slot_)) return std::unexpected(std::string("Gateway is already running"));
  slot_.reset();  // a stale record goes without waiting for its tasks

  auto http = bind_gateway_socket(settings->listen_address, settings->port, false);
  if (!http) return std::unexpected(http.error());
  std::optional<BoundSocket> https;
  std::shared_ptr<TlsContext> tls;
  if (settings->ssl_enabled) {
    auto bound = bind_gateway_socket(settings->listen_address, settings->ssl_port, true);
    if (!bound) return std::unexpected(bound.error());
    https = std::move(*bound);
    auto loaded = load_tls_config(*settings->ssl_cert_path, *settings->ssl_key_path);
    if (!loaded)
      return std::unexpected(gateway_error("Failed to load TLS certificate: ", loaded.error()));
    tls = std::move(*loaded);
  }

  // Fetched after the sockets and TLS, so a start that fails on them doesn't create the runtime.
  GatewayRuntime& run = runtime();
  GatewayState state{
      db_,         master_key_, run.executor(), options_.registry, options_.provider_limits,
      run.calls(), traffic_,    cache_};
  GatewayHandlers handlers = options_.handlers ? *options_.handlers : gateway_handlers();
  std::shared_ptr<const Router> https_router;
  std::shared_ptr<const Router> http_router;
  if (https) https_router = build_gateway_router(state, handlers);
  // Force-SSL has an effect only with an HTTPS socket; the redirect names the port bound, so it
  // holds even when the SSL port setting is 0.
  if (https && settings->force_ssl) {
    http_router = build_https_redirect_router(https->address.port());
  } else {
    http_router = build_gateway_router(state, handlers);
  }

  auto handle = std::make_shared<GatewayServerHandle>();
  handle->http_address = http->address;
  handle->running = std::make_shared<std::atomic<bool>>(true);
  handle->http_server = std::make_shared<ListenerHandle>();
  if (https) {
    handle->https_address = https->address;
    // Both server handles exist before the first spawn, because each listener task is given the
    // other's handle as well as its own.
    handle->https_server = std::make_shared<ListenerHandle>();
  }
  handle->force_ssl = settings->force_ssl;
  handle->http_task =
      spawn_http_listener(run, http->address, std::move(http->socket), handle->http_server,
                          http_router, handle->running, handle->https_server, options_.listener);
  if (https) {
    handle->https_task = spawn_https_listener(
        run, https->address, tls, https_router, handle->https_server, std::move(https->socket),
        handle->http_server, handle->running, options_.listener);
  }
  handle->started_at = base::time::now_unix_seconds();
  slot_ = std::move(handle);
  return {};
}

void GatewayService::stop() {
  std::lock_guard lock(slot_mutex_);
  std::shared_ptr<GatewayServerHandle> handle = std::move(slot_);
  if (!handle) return;
  // Both listeners get the request before either task is waited for, so the first join doesn't
  // delay the second listener's shutdown.
  handle->http_server->graceful_shutdown(options_.grace);
  if (handle->https_server) handle->https_server->graceful_shutdown(options_.grace);
  handle->http_task.join();
  handle->https_task.join();
  // Comes after the joins so that rows from the last requests are included. Its deadline is
  // counted from here, so with a grace of 5 s the flush can take 5 s on top of the drain. The
  // result is ignored: rows not written in time don't fail the stop.
  if (traffic_) (void)traffic_->flush(std::chrono::steady_clock::now() + options_.grace);
  handle->running->store(false);
}

std::expected<GatewayStatus, std::string> GatewayService::status() {
  {
    std::lock_guard lock(slot_mutex_);
    if (is_running(slot_)) {
      GatewayStatus status;
      status.is_running = true;
      // Taken from the bound addresses, not the settings, so edits made since the start don't show
      // until the next one.
      status.listen_address = slot_->http_address.address().to_string();
      status.port = slot_->http_address.port();
      status.ssl_enabled = slot_->https_address.has_value();
      status.started_at = slot_->started_at;
      if (slot_->https_address) status.https_port = slot_->https_address->port();
      status.force_ssl = slot_->force_ssl;
      return status;
    }
  }
  // The lock is released by now, so this read doesn't hold up a start or stop. is_running and
  // started_at keep their defaults, false and empty.
  auto settings = load_gateway_settings(db_);
  if (!settings) return std::unexpected(settings.error());
  GatewayStatus status;
  status.listen_address = settings->listen_address;
  status.port = settings->port;
  status.ssl_enabled = settings->ssl_enabled;
  if (settings->ssl_enabled) status.https_port = settings->ssl_port;
  status.force_ssl = settings->force_ssl;
  return status;
}

std::optional<RunningGateway> GatewayService::running() {
  std::lock_guard lock(slot_mutex_);
  if (!is_running(slot_)) return std::nullopt;
  RunningGateway out;
  // These are the ports bound, so a caller gets a usable number even where the setting is 0.
  out.port = slot_->http_address.port();
  if (slot_->https_address) out.https_port = slot_->https_address->port();
  out.force_ssl = slot_->force_ssl;
  return out;
}

}  // namespace tarsk::gateway
