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
//   Code takes into its environment; config.json plays no part. A
//   settings.json longer than `kClaudeCodeSettingsMaxBytes`, which Claude
//   Code refuses, holds none.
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

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/repo/cli_config/cli_tool.hpp"

namespace tarsk::core::cli_config {

// The package OpenCode loads for a provider that speaks the chat-completions
// wire, as the gateway's /v1 does.
inline constexpr std::string_view kOpenCodeProviderPackage = "@ai-sdk/openai-compatible";

// The longest settings.json Claude Code reads (2.1.358 refuses a longer
// one: "File exceeds maxBytes limit").
inline constexpr std::size_t kClaudeCodeSettingsMaxBytes = std::size_t{2} << 20;

struct CliToolEntries {
  std::string base_url;
  std::string key;  // never empty
};
Result<std::optional<CliToolEntries>> read_cli_tool_entries(CliTool tool);
// The same from the tool's files at `paths` (in the order of
// `cli_tool_config_paths`).
Result<std::optional<CliToolEntries>> read_cli_tool_entries(
    CliTool tool, const std::vector<std::filesystem::path>& paths);

// Whether the entries are there and name `base_url`.
Result<bool> read_cli_tool_connection(CliTool tool, std::string_view base_url);
Result<bool> read_cli_tool_connection(CliTool tool, const std::vector<std::filesystem::path>& paths,
                                      std::string_view base_url);

// Why the tool, started from this program's environment, would not use the
// gateway although its files name it: a variable that moves the tool's
// configuration away from the files Quick Connect writes, or that the tool
// keeps over what they hold. None when nothing in the environment stands
// in the way. Per tool:
// - Claude Code: CLAUDE_CONFIG_DIR naming another folder than ~/.claude.
// - Codex: CODEX_HOME naming another folder than ~/.codex.
// - Gemini CLI: GEMINI_API_KEY other than the key of ~/.gemini/.env, or
//   GOOGLE_GEMINI_BASE_URL other than its address (the CLI loads .env
//   without overriding a variable already set).
// - OpenCode: OPENCODE_CONFIG naming a file that OpenCode merges over its
//   own, or OPENCODE_CONFIG_CONTENT holding a text it merges over them all,
//   that keeps it off the provider or the model Quick Connect wrote (or
//   that cannot be read: OpenCode refuses to start). Its files follow
//   XDG_CONFIG_HOME, as OpenCode's do (`cli_tool_config_paths`).
std::optional<std::string> cli_tool_environment_note(CliTool tool, const CliToolEntries& entries);

// Why the tool would not read a file of its own that Quick Connect wrote:
// "{path} is longer than Claude Code reads ({size} bytes, at most
// 2097152): Claude Code ignores it, so it will not use the gateway." None
// for every other tool, whose files have no such bound.
std::optional<std::string> cli_tool_file_too_large_note(CliTool tool);

// Whether Gemini CLI asks the user to trust a folder before it reads
// ~/.gemini/.env there: unless settings.json turns folder trust off
// (security.folderTrust.enabled false). A file that does not read counts
// as the CLI's default, which asks.
bool gemini_folder_trust_applies();

}  // namespace tarsk::core::cli_config
