#pragma once

// Recognising the gateway's own entries in a coding tool's files by what the
// connect wrote, whatever URL or key it was written with: a gateway key is
// "tk-" and 64 lower-case hexadecimal digits, and every connect writes one
// beside its URL, so entries written under an earlier port or key are known
// too; a gateway URL is one of the gateway's current quick-connect URLs (a
// URL alone says little: the user's own service may well be on loopback
// too); a table or provider the connect made is known by its key or URL or
// by the name the connect gives it ("Tarsk Gateway"), never by its id alone
// (a user's own Codex provider may be called "any"); and the few
// placeholders below are the gateway's alone.
//
// A file holds the gateway's entries when, per tool:
// - Claude Code: settings.json has a gateway key in "apiKey" or env
//   "ANTHROPIC_AUTH_TOKEN", or a gateway URL in "apiBaseUrl" or env
//   "ANTHROPIC_BASE_URL"; config.json's "primaryApiKey" is "any".
// - Codex: auth.json has a gateway key in "OPENAI_API_KEY"; config.toml has
//   the gateway's model_providers.any (a table, standard or inline, named
//   "Tarsk Gateway" or with a gateway URL as its base_url), or
//   model_provider "any" while that is the gateway's or there is no such
//   provider at all.
// - Gemini CLI: a GEMINI_API_KEY or GOOGLE_API_KEY line of .env holds a
//   gateway key, or a GOOGLE_GEMINI_BASE_URL or GEMINI_API_BASE_URL line a
//   gateway URL (a user's own value under either name is theirs);
//   settings.json's security.auth.selectedType is "gemini-api-key" while
//   .env holds the gateway's entries, or while the file's backup slot shows
//   the connect set it (the slot's file had no such file, or another value
//   there): a user's own key has the same selectedType, and a dotfiles
//   manager may rewrite .env on its own.
// - OpenCode (each of its files): provider "tarsk" holds a gateway key or a
//   gateway URL (as "apiKey" and "baseURL" of its "options", or of the entry
//   itself as earlier connections wrote them), or "model" names one of its
//   models ("tarsk/...") while that provider is the gateway's or the file
//   has none.
// - Cursor: a gateway key in "openai.apiKey" or a gateway URL in
//   "openai.apiBaseUrl".
// A file that does not exist, is not UTF-8 or does not parse holds none.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/repo/cli_config/cli_tool.hpp"

namespace tarsk::core::cli_config {

class TomlDocument;

bool is_gateway_key(std::string_view text);
bool is_gateway_url(std::string_view url, const std::vector<std::string>& gateway_urls);

// For each of the tool's files, in list order: whether it holds the
// gateway's entries. `slots`, the files' backup slots in the same order,
// tell what a connect set where the files alone cannot (none: only the
// files are looked at).
std::vector<bool> files_holding_gateway_entries(CliTool tool, const std::vector<FileBytes>& files,
                                                const std::vector<std::string>& gateway_urls,
                                                const std::vector<BackupSlot>* slots = nullptr);
// For each of the tool's files, in list order: why it cannot be told
// whether it holds the gateway's entries, or why its tool refuses it (the
// file's text is not UTF-8, or does not parse as the tool reads it,
// jsonc.hpp: "Failed to parse JSON: {error}", "Failed to parse
// TOML: {error}", "stream did not contain valid UTF-8"), or none when it
// reads or does not exist. Such a file is none of the user's own that the
// connection may leave behind: no slot ends while it is there.
std::vector<std::optional<std::string>> files_unreadable(CliTool tool,
                                                         const std::vector<FileBytes>& files);

// The same for Gemini CLI's .env alone.
bool env_holds_gateway_entries(const FileBytes& env, const std::vector<std::string>& gateway_urls);

// Codex's model_providers.any when it is the gateway's table.
bool codex_table_is_gateways(const TomlDocument& config, const std::vector<std::string>& urls);
// Codex's model_provider when it is the gateway's "any".
bool codex_provider_is_gateways(const TomlDocument& config, const std::vector<std::string>& urls);
// OpenCode's provider "tarsk" when it is the gateway's, and its "model" when
// it names the gateway's models.
bool opencode_provider_is_gateways(const Json& config, const std::vector<std::string>& urls);
bool opencode_model_is_gateways(const Json& config, const std::vector<std::string>& urls);
// Gemini CLI's security.auth.selectedType "gemini-api-key" when the
// gateway's connect set it: beside the gateway's .env entries
// (`env_is_gateways`), or where `slot` knew the file without it.
bool gemini_selected_type_is_gateways(const Json& settings, bool env_is_gateways,
                                      const BackupSlot* slot);

// JSON members as the coding tools' files are read: a member of another
// type counts as missing.
const std::string* text_member(const Json& object, std::string_view key);
const Json* object_member(const Json& object, std::string_view key);
Json* object_member(Json& object, std::string_view key);
bool text_equals(const Json& object, std::string_view key, std::string_view expected);
// Whether the text at `key` is a gateway key.
bool gateway_key_at(const Json& object, std::string_view key);

// OpenCode's model of the gateway's provider, and the prefix of them all.
inline constexpr std::string_view kOpenCodeModel = "tarsk/default";
inline constexpr std::string_view kOpenCodeProviderPrefix = "tarsk/";
// The name of Codex's provider entry of the gateway.
inline constexpr std::string_view kCodexProviderName = "Tarsk Gateway";

}  // namespace tarsk::core::cli_config
