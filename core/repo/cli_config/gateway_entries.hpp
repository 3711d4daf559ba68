#pragma once

// Recognising the gateway's own entries in a coding tool's files by their
// shape, whatever URL or key they were written with: a gateway key is "tk-"
// and 64 lower-case hexadecimal digits, and every connect writes one beside
// its URL, so entries written under an earlier port or key are known too; a
// gateway URL is one of the gateway's current quick-connect URLs (a URL
// alone says little: the user's own service may well be on loopback too);
// and the placeholders and names below are the gateway's alone.
//
// A file holds the gateway's entries when, per tool:
// - Claude Code: settings.json has a gateway key in "apiKey" or env
//   "ANTHROPIC_AUTH_TOKEN", or a gateway URL in "apiBaseUrl" or env
//   "ANTHROPIC_BASE_URL"; config.json's "primaryApiKey" is "any".
// - Codex: auth.json has a gateway key in "OPENAI_API_KEY"; config.toml has
//   model_provider "any", or a model_providers.any named "Tarsk Gateway" or
//   with a gateway URL as its base_url.
// - Gemini CLI: a GEMINI_API_KEY or GOOGLE_API_KEY line of .env holds a
//   gateway key, or a GOOGLE_GEMINI_BASE_URL or GEMINI_API_BASE_URL line a
//   gateway URL (a user's own value under either name is theirs);
//   settings.json's security.auth.selectedType is
//   "gemini-api-key" while .env holds the gateway's entries (a user's own
//   key has the same selectedType).
// - OpenCode: provider "tarsk" is there, or "model" names one of its models
//   ("tarsk/...").
// - Cursor: a gateway key in "openai.apiKey" or a gateway URL in
//   "openai.apiBaseUrl".
// A file that does not exist, is not UTF-8 or does not parse holds none.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/repo/cli_config/cli_tool.hpp"

namespace tarsk::core::cli_config {

bool is_gateway_key(std::string_view text);
bool is_gateway_url(std::string_view url, const std::vector<std::string>& gateway_urls);

// For each of the tool's files, in list order: whether it holds the
// gateway's entries.
std::vector<bool> files_holding_gateway_entries(CliTool tool, const std::vector<FileBytes>& files,
                                                const std::vector<std::string>& gateway_urls);
// The same for Gemini CLI's .env alone.
bool env_holds_gateway_entries(const FileBytes& env, const std::vector<std::string>& gateway_urls);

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
