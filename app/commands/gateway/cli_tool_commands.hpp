#pragma once

// The coding-CLI commands ("Quick Connect" on the gateway page):
//   get_all_cli_tool_statuses: one record per tool, in the tools' order:
//     {id, name, status ("not_installed" | "not_connected" | "connected"),
//     version, configPath, hasBackup, connectedProtocol ("http" | "https" |
//     null), note (a text the interface shows beside the status, or null:
//     why entries Tarsk wrote do not connect the tool (the gateway not
//     running, another program on its port, the key disabled or unknown,
//     another address, a configuration half removed, a file longer than
//     the tool reads), why the tool started from this program's
//     environment would not use them (a variable that moves its
//     configuration or overrides its key), or, for a connected Gemini CLI,
//     that it reads ~/.gemini/.env only in a trusted folder)}; "connected"
//     only while this program's gateway serves the address the tool's
//     files name and nothing in the environment keeps the tool off it;
//   connect_cli_tool (`tool`, `keyId`, `protocol`): writes the gateway's
//     base URL and the key's plain text into the tool's files;
//   disconnect_cli_tool (`tool`, `restoreBackup`): takes the gateway's
//     entries out again and gives the user's own values back ("Remove
//     Fields Only"), or puts every backup slot back, deleting the files
//     that did not exist before the connect ("Restore Original Config").
// The base URL is built from the host of the saved gateway settings and the
// running gateway's ports and force-SSL choice (the saved ones when it is
// stopped). Operations on one tool's files run one at a time.
//
// The Codex commands:
//   get_codex_session_visibility_status (no arguments);
//   repair_codex_session_visibility (`createBackup`, optional, default true).

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "app/dispatch/app_handle.hpp"
#include "app/dispatch/dispatcher.hpp"
#include "core/repo/cli_config/cli_tool.hpp"

namespace tarsk::app {

std::vector<CommandSpec> cli_tool_commands();

// What a stop of an earlier run left in the tools' files (writes in place
// to undo, staging files holding keys), dealt with one tool at a time under
// the lock the commands take (`core::cli_config::recover_cli_config_files`);
// what it did goes to the log. Every Quick Connect command does the same
// first (the status tool by tool as it reads them). The start spawns it on
// the workers (here when there are none).
void recover_quick_connect_files();
void spawn_quick_connect_recovery(const AppHandle& app);

// "http://{host}:{port}{path}" or "https://…" with the HTTPS port; the path
// is empty for Claude Code and Gemini CLI and "/v1" otherwise; the host is trimmed and
// the wildcard addresses replaced ("0.0.0.0" -> "127.0.0.1", "::" and
// "[::]" -> "localhost"). Asking for HTTPS when it is not available gives
// "HTTPS is unavailable for quick connect".
std::expected<std::string, std::string> gateway_client_base_url(
    std::string_view host, std::uint16_t http_port, bool https_available, std::uint16_t https_port,
    core::cli_config::CliTool tool, bool use_https);

}  // namespace tarsk::app
