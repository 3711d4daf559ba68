#pragma once

// Whether a tool's files hold the gateway's entries for exactly one base URL
// (compared byte for byte: a trailing slash makes a difference).
//
// Every file of the tool must exist, or the answer is false and nothing is
// read. A missing key, a value of another type or a root that is not an
// object reads as false; only a file that cannot be read or parsed is an
// error. Per tool:
// - Claude Code: settings.json's "env" has "ANTHROPIC_BASE_URL" equal to the
//   URL and a non-empty "ANTHROPIC_AUTH_TOKEN"; config.json's
//   "primaryApiKey" is "any".
// - Codex: auth.json's "OPENAI_API_KEY" is non-empty (else false, and
//   config.toml is not read); config.toml's root "model_provider" is "any"
//   and the standard table model_providers.any has "base_url" equal to the
//   URL, "requires_openai_auth" true and "wire_api" "responses" (inline
//   tables do not count). Gateway "Failed to read config.toml: {error}",
//   "Failed to parse TOML: {error}".
// - Gemini CLI: .env (read first; Gateway "Failed to read .env: {error}")
//   has a non-empty GEMINI_API_KEY, and GEMINI_API_BASE_URL and
//   GOOGLE_GEMINI_BASE_URL (the one the CLI reads) equal to the URL
//   (env_file.hpp); settings.json's security.auth.selectedType is
//   "gemini-api-key".
// - OpenCode: provider.tarsk names the provider package
//   kOpenCodeProviderPackage in "npm", its "options" have "baseURL" equal to
//   the URL and a non-empty "apiKey" (OpenCode reads a custom provider's
//   address and key there, nowhere else), and the root "model" is one of its
//   models ("tarsk/..."): without it OpenCode keeps the user's own provider.
// - Cursor: the root keys "openai.apiBaseUrl" (equal to the URL) and
//   "openai.apiKey" (non-empty).
// JSON files are read with read_json_file (its errors).

#include <string_view>

#include "core/error.hpp"
#include "core/repo/cli_config/cli_tool.hpp"

namespace tarsk::core::cli_config {

// The package OpenCode loads for a provider that speaks the chat-completions
// wire, as the gateway's /v1 does.
inline constexpr std::string_view kOpenCodeProviderPackage = "@ai-sdk/openai-compatible";

Result<bool> read_cli_tool_connection(CliTool tool, std::string_view base_url);

}  // namespace tarsk::core::cli_config
