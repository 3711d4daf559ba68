#include "app/commands/gateway/cli_tool_commands.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <mutex>
#include <optional>

#include "app/commands/tcp_probe.hpp"
#include "app/dispatch/app_handle.hpp"
#include "app/state/app_state.hpp"
#include "base/json/value.hpp"
#include "base/log.hpp"
#include "base/unicode.hpp"
#include "core/file_store.hpp"
#include "core/repo/cli_config/cli_config_edit.hpp"
#include "core/repo/cli_config/cli_connection.hpp"
#include "core/repo/cli_config/gateway_entries.hpp"
#include "core/repo/codex_session_visibility/repair.hpp"
#include "core/repo/codex_session_visibility/session_scan.hpp"
#include "core/repo/gateway/gateway_key_repo.hpp"
#include "gateway/gateway_control.hpp"
#include "platform/worker_pool.hpp"

namespace tarsk::app {
namespace {

namespace cli = core::cli_config;
using cli::CliTool;

constexpr std::string_view kHttpsUnavailable = "HTTPS is unavailable for quick connect";
// Gemini CLI loads ~/.gemini/.env only in a folder its user trusts; Quick
// Connect trusts none on the user's behalf.
constexpr std::string_view kGeminiTrustNote =
    "Gemini CLI reads ~/.gemini/.env only in a trusted folder: trust your project folder in "
    "Gemini CLI for it to use the gateway.";

// What a client base URL is built from: the host of the saved settings, the
// rest from the running gateway (or the settings when it is stopped).
struct GatewayClientEndpoint {
  std::string host;
  std::uint16_t http_port = 0;
  bool https_available = false;
  std::uint16_t https_port = 0;
  bool force_ssl = false;
  bool running = false;  // this program's gateway serves these ports
};

// How long the status waits for another program's answer on the port of a
// gateway that is not running.
constexpr std::chrono::milliseconds kPortProbeTime{500};

struct QuickConnectUrls {
  std::string http;  // always present
  std::optional<std::string> https;
  std::vector<std::string> all() const {
    std::vector<std::string> urls{http};
    if (https) urls.push_back(*https);
    return urls;
  }
};

// One tool's files are changed or read by one command at a time: the lock
// guards the user's files, which are the same for every part of the
// program.
std::mutex& tool_lock(CliTool tool) {
  static std::array<std::mutex, cli::kCliTools.size()> locks;
  return locks[static_cast<std::size_t>(tool)];
}

constexpr std::string_view kQuickConnectTarget = "tarsk_lib::commands::quick_connect";

// What dealing with an earlier stop did, in the log.
void log_recovery(CliTool tool, const cli::CliConfigRecovery& recovery) {
  const std::string_view id = cli::cli_tool_id(tool);
  if (recovery.undone > 0)
    base::log::info(kQuickConnectTarget,
                    "{}: {} write(s) in place that a stop interrupted were undone", id,
                    recovery.undone);
  if (recovery.temporaries > 0)
    base::log::info(kQuickConnectTarget, "{}: removed {} staging file(s) a stop left", id,
                    recovery.temporaries);
  for (const std::string& kept : recovery.kept)
    base::log::warn(kQuickConnectTarget, "{}: kept a record of a write in place: {}", id, kept);
}

ArgResult<GatewayClientEndpoint> client_endpoint(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  auto service = TRY(ctx.state<gateway::GatewayService>());
  // The lock of the gateway's slot is held only while this copies.
  const std::optional<gateway::RunningGateway> running = service->running();
  const gateway::GatewaySettings settings = TRY(gateway::load_gateway_settings(state->db));
  GatewayClientEndpoint endpoint;
  endpoint.host = settings.listen_address;
  endpoint.running = running.has_value();
  if (running) {
    endpoint.http_port = running->port;
    endpoint.https_available = running->https_port.has_value();
    endpoint.https_port = running->https_port.value_or(0);
    endpoint.force_ssl = running->force_ssl;
  } else {
    endpoint.http_port = settings.port;
    endpoint.https_available = settings.ssl_enabled;
    endpoint.https_port = settings.ssl_port;
    endpoint.force_ssl = settings.force_ssl;
  }
  return endpoint;
}

QuickConnectUrls quick_connect_urls(const GatewayClientEndpoint& endpoint, CliTool tool) {
  QuickConnectUrls urls;
  urls.http = *gateway_client_base_url(endpoint.host, endpoint.http_port, endpoint.https_available,
                                       endpoint.https_port, tool, false);
  if (auto https =
          gateway_client_base_url(endpoint.host, endpoint.http_port, endpoint.https_available,
                                  endpoint.https_port, tool, true))
    urls.https = std::move(*https);
  return urls;
}

// "http", "https" or none: which of the URLs the tool's files (those a
// disconnect takes, where the backup slots were taken from) read as
// connected under; HTTPS wins, a reader error counts as no match.
std::optional<std::string> connected_protocol(CliTool tool, const QuickConnectUrls& urls) {
  auto paths = cli::cli_tool_files_to_give_back(tool, urls.all());
  if (!paths) return std::nullopt;
  if (urls.https && cli::read_cli_tool_connection(tool, *paths, *urls.https).value_or(false))
    return std::string("https");
  if (cli::read_cli_tool_connection(tool, *paths, urls.http).value_or(false))
    return std::string("http");
  return std::nullopt;
}

// Found by its program, by one of its files, or by a backup of a file
// elsewhere (the folder followed XDG_CONFIG_HOME when it was connected).
bool installed(CliTool tool, const std::optional<std::string>& version,
               const QuickConnectUrls& urls) {
  return version.has_value() || cli::cli_config_file_exists(tool) ||
         cli::cli_tool_has_backup(tool, urls.all());
}

// What the status says of a tool's connection: the protocol whose URL the
// tool's own entries name, but only with a key this gateway accepts, and
// otherwise what is wrong.
struct ConnectionVerdict {
  std::optional<std::string> protocol;
  std::optional<std::string> note;
};

// Whether a program answers TCP connections at the host and port of a
// base URL ("http://host:port/path").
bool something_answers_at(const std::string& url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string::npos) return false;
  const std::size_t begin = scheme + 3;
  const std::string authority = url.substr(begin, url.find('/', begin) - begin);
  std::optional<TcpLookup> lookup = literal_tcp_address(authority);
  if (!lookup) lookup = resolve_tcp(authority);
  const auto deadline = std::chrono::steady_clock::now() + kPortProbeTime;
  std::string error;
  for (std::size_t i = 0; i < lookup->addresses.size(); ++i)
    if (connect_tcp_until(lookup->addresses[i], lookup->lengths[i], deadline, error) ==
        TcpConnect::Established)
      return true;
  return false;
}

ConnectionVerdict connection_verdict(const core::DbPool& db, CliTool tool,
                                     const GatewayClientEndpoint& endpoint,
                                     const QuickConnectUrls& urls) {
  // Files that neither connect the tool nor are the user's own again.
  const auto half_removed = [&]() -> ConnectionVerdict {
    return {std::nullopt, cli::cli_tool_half_removed_note(tool, urls.all())};
  };
  auto entries = cli::read_cli_tool_entries(tool);
  if (!entries || !*entries) {
    if (auto too_large = cli::cli_tool_file_too_large_note(tool))
      return {std::nullopt, std::move(too_large)};
    return half_removed();
  }
  const cli::CliToolEntries& found = **entries;
  std::optional<std::string> protocol;
  if (urls.https && found.base_url == *urls.https) {
    protocol = "https";
  } else if (found.base_url == urls.http) {
    protocol = "http";
  }
  if (!protocol) {
    // Tarsk's entries under an address of the gateway it no longer has.
    if (!cli::is_gateway_key(found.key)) return half_removed();
    return {std::nullopt, "The configuration points at " + found.base_url +
                              ", which is not this gateway's address: connect again."};
  }
  // Only this program's running gateway answers there as the CLI expects.
  if (!endpoint.running) {
    const std::string name(cli::cli_tool_display_name(tool));
    if (something_answers_at(found.base_url)) {
      return {std::nullopt,
              "The gateway is not running, and another program answers on this "
              "port: " +
                  name +
                  " talks to that program. Stop it, or start the gateway on "
                  "another port and connect again."};
    }
    return {std::nullopt, "The gateway is not running: start it for " + name + " to reach it."};
  }
  if (core::find_enabled_gateway_key_by_hash(db, found.key)) {
    // The CLI started from this program's environment may still go
    // elsewhere.
    if (auto note = cli::cli_tool_environment_note(tool, found))
      return {std::nullopt, std::move(note)};
    return {protocol, std::nullopt};
  }
  // The user's own key beside the gateway's address: a removal stopped
  // half way, not a key to connect again with.
  if (!cli::is_gateway_key(found.key)) {
    if (ConnectionVerdict half = half_removed(); half.note) return half;
  }
  const std::string digest = core::sha256_hex(found.key);
  if (auto keys = core::list_gateway_keys(db)) {
    for (const auto& key : *keys) {
      if (key.key_hash == digest)
        return {std::nullopt, "The key Tarsk wrote (" + key.name +
                                  ") is disabled: enable it or connect again with another key."};
    }
  }
  return {std::nullopt, "The configuration holds a key this gateway does not know: connect again."};
}

CommandResult get_all_cli_tool_statuses(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  Json list = Json::array();
  for (const CliTool tool : cli::kCliTools) {
    const GatewayClientEndpoint endpoint = TRY(client_endpoint(ctx));
    const QuickConnectUrls urls = quick_connect_urls(endpoint, tool);
    std::lock_guard lock(tool_lock(tool));
    log_recovery(tool, cli::recover_cli_config_files(tool));
    const std::optional<std::string> version = cli::detect_cli_tool_installed(tool);
    const bool is_installed = installed(tool, version, urls);
    ConnectionVerdict verdict;
    if (is_installed) verdict = connection_verdict(state->db, tool, endpoint, urls);
    const std::optional<std::string>& protocol = verdict.protocol;
    if (tool == CliTool::Gemini && protocol && cli::gemini_folder_trust_applies())
      verdict.note = std::string(kGeminiTrustNote);

    Json entry = Json::object();
    entry["id"] = cli::cli_tool_id(tool);
    entry["name"] = cli::cli_tool_display_name(tool);
    entry["status"] = !is_installed ? "not_installed" : protocol ? "connected" : "not_connected";
    entry["version"] = base::json::optional_json(version);
    if (auto paths = cli::cli_tool_config_paths(tool)) {
      entry["configPath"] = paths->empty() ? std::string() : paths->front().string();
    } else {
      entry["configPath"] = nullptr;
    }
    entry["hasBackup"] = cli::cli_tool_has_backup(tool, urls.all());
    entry["connectedProtocol"] = base::json::optional_json(protocol);
    entry["note"] = base::json::optional_json(verdict.note);
    list.push_back(std::move(entry));
  }
  return list;
}

CommandResult connect_cli_tool(CommandContext& ctx) {
  const std::string tool_id = TRY(ctx.string("tool"));
  const std::string key_id = TRY(ctx.string("keyId"));
  const std::string protocol = TRY(ctx.string("protocol"));
  const CliTool tool = TRY(cli::parse_cli_tool(tool_id));
  if (protocol != "http" && protocol != "https")
    return std::unexpected(
        CommandError("Invalid quick connect protocol. Expected 'http' or 'https'."));
  const bool use_https = protocol == "https";
  auto state = TRY(ctx.app_state());
  const std::string key =
      TRY(core::decrypt_stored_gateway_key(state->db, state->master_key, key_id));
  const GatewayClientEndpoint endpoint = TRY(client_endpoint(ctx));
  if (!use_https && endpoint.force_ssl)
    return std::unexpected(
        CommandError("HTTP is unavailable for quick connect while Force SSL is enabled"));
  const std::string base_url =
      TRY(gateway_client_base_url(endpoint.host, endpoint.http_port, endpoint.https_available,
                                  endpoint.https_port, tool, use_https));
  const QuickConnectUrls urls = quick_connect_urls(endpoint, tool);
  recover_quick_connect_files();
  std::lock_guard lock(tool_lock(tool));
  TRY(cli::write_cli_tool_config(tool, base_url, key, urls.all()));
  return Json(nullptr);
}

CommandResult disconnect_cli_tool(CommandContext& ctx) {
  const std::string tool_id = TRY(ctx.string("tool"));
  const bool restore_backup = TRY(ctx.boolean("restoreBackup"));
  const CliTool tool = TRY(cli::parse_cli_tool(tool_id));
  const GatewayClientEndpoint endpoint = TRY(client_endpoint(ctx));
  const QuickConnectUrls urls = quick_connect_urls(endpoint, tool);
  recover_quick_connect_files();
  std::lock_guard lock(tool_lock(tool));
  const std::optional<std::string> protocol =
      installed(tool, cli::detect_cli_tool_installed(tool), urls) ? connected_protocol(tool, urls)
                                                                  : std::nullopt;
  std::string base_url;
  if (protocol == "http") {
    base_url = urls.http;
  } else if (protocol == "https") {
    if (!urls.https) return std::unexpected(CommandError(std::string(kHttpsUnavailable)));
    base_url = *urls.https;
  } else {
    base_url = urls.https.value_or(urls.http);
  }

  if (!restore_backup) {
    TRY(cli::remove_cli_tool_config(tool, base_url, urls.all()));
    return Json(nullptr);
  }
  if (!TRY(cli::restore_cli_tool_backups(tool, urls.all()))) {
    return std::unexpected(CommandError(core::CoreError::gateway(
        "No backup found for " + std::string(cli::cli_tool_display_name(tool)) +
        ". To disconnect without restoring, use the standard disconnect path (restoreBackup: "
        "false).")));
  }
  return Json(nullptr);
}

CommandResult get_codex_session_visibility_status(CommandContext&) {
  const auto status = TRY(core::codex::codex_session_visibility_status());
  return status.to_json();
}

CommandResult repair_codex_session_visibility(CommandContext& ctx) {
  const std::optional<bool> create_backup = TRY(ctx.optional_boolean("createBackup"));
  const auto repair =
      TRY(core::codex::repair_codex_session_visibility(create_backup.value_or(true)));
  return repair.to_json();
}

}  // namespace

void recover_quick_connect_files() {
  for (const CliTool tool : cli::kCliTools) {
    std::lock_guard lock(tool_lock(tool));
    log_recovery(tool, cli::recover_cli_config_files(tool));
  }
}

void spawn_quick_connect_recovery(const AppHandle& app) {
  if (app.workers == nullptr || !app.workers->spawn(recover_quick_connect_files))
    recover_quick_connect_files();
}

std::expected<std::string, std::string> gateway_client_base_url(std::string_view host,
                                                                std::uint16_t http_port,
                                                                bool https_available,
                                                                std::uint16_t https_port,
                                                                CliTool tool, bool use_https) {
  std::string shown(base::unicode::trim_white_space(host));
  if (shown == "0.0.0.0") {
    shown = "127.0.0.1";
  } else if (shown == "::" || shown == "[::]") {
    shown = "localhost";
  }
  // Claude Code and Gemini CLI hand the URL to SDKs that add their own
  // version ("/v1/messages", "/v1beta/models/…"); the OpenAI-wire tools add
  // only the operation.
  const std::string_view path = tool == CliTool::ClaudeCode || tool == CliTool::Gemini ? "" : "/v1";
  if (use_https) {
    if (!https_available) return std::unexpected(std::string(kHttpsUnavailable));
    return "https://" + shown + ":" + std::to_string(https_port) + std::string(path);
  }
  return "http://" + shown + ":" + std::to_string(http_port) + std::string(path);
}

std::vector<CommandSpec> cli_tool_commands() {
  return {
      task_command("get_all_cli_tool_statuses", get_all_cli_tool_statuses),
      task_command("connect_cli_tool", connect_cli_tool),
      task_command("disconnect_cli_tool", disconnect_cli_tool),
      task_command("get_codex_session_visibility_status", get_codex_session_visibility_status),
      task_command("repair_codex_session_visibility", repair_codex_session_visibility),
  };
}

}  // namespace tarsk::app
