#pragma once

// The gateway's address and key as a tool itself reads them from its files,
// and whether they name exactly one base URL (compared byte for byte: a
// trailing slash makes a difference).
//
// Only the files the tool reads them from are looked at; when one of them
// is missing there are none. A missing key, a value of another type, an
// empty key or a root that is not an object gives none, never an error;
// only a file that cannot be read or parsed is an error. Per tool:
// - Claude Code: settings.json's "env" has "ANTHROPIC_BASE_URL" (the
//   address) and a non-empty "ANTHROPIC_AUTH_TOKEN" (the key), which Claude
//   Code takes into its environment; config.json plays no part.
// - Codex: auth.json's "OPENAI_API_KEY" is the key (when it is not a
//   non-empty text there are none, and config.toml is not read);
//   config.toml's root "model_provider" is "any" and the table
//   model_providers.any (standard or inline, as Codex reads both) has
//   "base_url" (the address), "requires_openai_auth" true and "wire_api"
//   "responses". Gateway "Failed to read config.toml: {error}", "Failed to
//   parse TOML: {error}".
// - Gemini CLI: .env (read first; Gateway "Failed to read .env: {error}")
//   has a non-empty GEMINI_API_KEY (the key) and GOOGLE_GEMINI_BASE_URL
//   (the address the CLI reads; env_file.hpp); settings.json's
//   security.auth.selectedType is "gemini-api-key".
// - OpenCode: in opencode.jsonc merged over opencode.json (objects member
//   by member, as OpenCode reads them; either may be missing),
//   provider.tarsk names the provider package
//   kOpenCodeProviderPackage in "npm", its "options" have "baseURL" (the
//   address) and a non-empty "apiKey" (OpenCode reads a custom provider's
//   address and key there, nowhere else), and the root "model" is one of its
//   models ("tarsk/..."): without it OpenCode keeps the user's own provider.
// - Cursor: the root keys "openai.apiBaseUrl" (the address) and
//   "openai.apiKey" (non-empty).
// Codex's auth.json is read with read_json_file, the other JSON files with
// read_jsonc_file as their tools read them (their errors).

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/repo/cli_config/cli_tool.hpp"

namespace tarsk::core::cli_config {

// The package OpenCode loads for a provider that speaks the chat-completions
// wire, as the gateway's /v1 does.
inline constexpr std::string_view kOpenCodeProviderPackage = "@ai-sdk/openai-compatible";

struct CliToolEntries {
  std::string base_url;
  std::string key;  // never empty
};
Result<std::optional<CliToolEntries>> read_cli_tool_entries(CliTool tool);

// Whether the entries are there and name `base_url`.
Result<bool> read_cli_tool_connection(CliTool tool, std::string_view base_url);

// Whether Gemini CLI asks the user to trust a folder before it reads
// ~/.gemini/.env there: unless settings.json turns folder trust off
// (security.folderTrust.enabled false). A file that does not read counts
// as the CLI's default, which asks.
bool gemini_folder_trust_applies();

}  // namespace tarsk::core::cli_config
