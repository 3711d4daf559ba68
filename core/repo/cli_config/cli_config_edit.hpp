#pragma once

// Writing the gateway's entries into a coding tool's files, and taking them
// out again.
//
// Both operations run in this order; the first failure ends them:
// 1. the tool's paths (their error unchanged);
// 2. a copy of every file as it is now, to roll back from; and, unless the
//    tool already reads as connected under one of `gateway_urls` (the
//    gateway's quick-connect URLs), every existing file into its backup slot
//    (those errors unchanged, nothing changed yet). The slots keep the
//    tool's last state without the gateway's entries: a second connect, a
//    switch of protocol or a field removal leaves them alone, so "Restore
//    Original Config" puts back the user's own files;
// 3. the files rewritten in list order, each through the safe write; a
//    failure rolls back and ends with Gateway
//    "Failed to write {name} config (rolled back): {inner display}" or
//    "Failed to remove {name} config fields (rolled back): {inner display}";
// 4. the connection read back under `base_url`: after a write it must read
//    as connected ("Post-write validation failed for {name}: config does not
//    appear connected after write (rolled back)", "Post-write validation
//    error for {name} (rolled back): {inner display}"), after a removal as
//    not connected ("Disconnect validation failed for {name}: gateway config
//    still present after field removal (rolled back)", "Post-disconnect
//    validation error for {name} (rolled back): {inner display}").
// A rollback puts every file back as the copy of step 2 holds it (a file
// that did not exist is removed) and reports nothing of its own.
//
// Entries written (everything else in the files stays):
// - Claude Code: settings.json "apiBaseUrl", "apiKey", env
//   "ANTHROPIC_BASE_URL", "ANTHROPIC_AUTH_TOKEN"; config.json
//   "primaryApiKey" = "any".
// - Codex: auth.json replaced by {"OPENAI_API_KEY": key}; config.toml root
//   model_provider = "any" and [model_providers.any] with name "Tarsk
//   Gateway", base_url, wire_api "responses", requires_openai_auth true
//   (edited in place, toml_splice.hpp).
// - Gemini CLI: .env GEMINI_API_KEY, GOOGLE_API_KEY, GEMINI_API_BASE_URL,
//   GOOGLE_GEMINI_BASE_URL (env_file.hpp); settings.json
//   security.auth.selectedType = "gemini-api-key". The CLI reads
//   ~/.gemini/.env only in a folder the user trusts; it is not told to trust
//   any.
// - OpenCode: "$schema" (when missing) and provider.tarsk with "npm" =
//   kOpenCodeProviderPackage, "options" holding "apiKey" and "baseURL", and
//   models.default.name "Default Model".
// - Cursor: the root keys "openai.apiBaseUrl" and "openai.apiKey".
// Removal takes out what the writer wrote: see remove_cli_tool_config.

#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/repo/cli_config/cli_tool.hpp"

namespace tarsk::core::cli_config {

// OpenCode's published configuration schema, written as "$schema" when a
// file has none.
inline constexpr std::string_view kOpenCodeSchemaUrl = "https://opencode.ai/config.json";

Result<void> write_cli_tool_config(CliTool tool, std::string_view base_url, std::string_view key,
                                   const std::vector<std::string>& gateway_urls);

// Removes, and nothing else of the user's: Claude Code's "apiBaseUrl" and
// "apiKey" only when "apiBaseUrl" is `base_url`, its env pair only when
// ANTHROPIC_BASE_URL is `base_url`, "primaryApiKey" only when "any"; Codex's
// auth.json (deleted), model_provider only when "any", model_providers.any
// (whatever it holds) and model_providers when it is left empty; Gemini's
// four .env lines (whatever their values) and selectedType only when
// "gemini-api-key" (then "auth" and "security" when left empty); OpenCode's
// provider.tarsk; Cursor's two keys. Files that do not exist are skipped;
// the others are rewritten even when nothing in them matched.
Result<void> remove_cli_tool_config(CliTool tool, std::string_view base_url,
                                    const std::vector<std::string>& gateway_urls);

// Steps 1 and 2 above, shared by both operations: the copy to roll back
// from, with the backup slots filled unless the tool reads as connected.
Result<CliConfigSnapshot> prepare_cli_config_change(CliTool tool,
                                                    const std::vector<std::filesystem::path>& paths,
                                                    const std::vector<std::string>& gateway_urls);

}  // namespace tarsk::core::cli_config
