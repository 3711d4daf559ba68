#include "core/repo/cli_config/cli_connection.hpp"

#include <nlohmann/json.hpp>

#include "core/repo/cli_config/env_file.hpp"
#include "core/repo/cli_config/gateway_entries.hpp"
#include "core/repo/cli_config/toml_splice.hpp"

namespace tarsk::core::cli_config {
namespace {

bool text_non_empty(const Json& object, std::string_view key) {
  const std::string* text = text_member(object, key);
  return text != nullptr && !text->empty();
}

Result<bool> claude_connected(const std::vector<std::filesystem::path>& paths,
                              std::string_view base_url) {
  const Json settings = TRY(read_json_file(paths[0]));
  const Json config = TRY(read_json_file(paths[1]));
  const Json* env = object_member(settings, "env");
  return env != nullptr && text_equals(*env, "ANTHROPIC_BASE_URL", base_url) &&
         text_non_empty(*env, "ANTHROPIC_AUTH_TOKEN") &&
         text_equals(config, "primaryApiKey", "any");
}

Result<bool> codex_connected(const std::vector<std::filesystem::path>& paths,
                             std::string_view base_url) {
  const Json auth = TRY(read_json_file(paths[0]));
  if (!text_non_empty(auth, "OPENAI_API_KEY")) return false;
  auto text = read_text_file(paths[1]);
  if (!text)
    return std::unexpected(
        CoreError::gateway("Failed to read config.toml: " + text.error().message()));
  auto document = TomlDocument::parse(std::move(*text));
  if (!document)
    return std::unexpected(
        CoreError::gateway("Failed to parse TOML: " + document.error().message()));
  const TomlPath any = {"model_providers", "any"};
  auto at = [&](const char* key) {
    TomlPath path = any;
    path.emplace_back(key);
    return path;
  };
  return document->string_at({"model_provider"}) == "any" &&
         document->kind({"model_providers"}) == TomlKind::Table &&
         document->kind(any) == TomlKind::Table &&
         document->string_at(at("base_url")) == base_url &&
         document->bool_at(at("requires_openai_auth")) == true &&
         document->string_at(at("wire_api")) == "responses";
}

Result<bool> gemini_connected(const std::vector<std::filesystem::path>& paths,
                              std::string_view base_url) {
  auto env_text = read_text_file(paths[0]);
  if (!env_text)
    return std::unexpected(
        CoreError::gateway("Failed to read .env: " + env_text.error().message()));
  const GeminiEnvValues env = read_gemini_env(*env_text);
  const Json settings = TRY(read_json_file(paths[1]));
  const Json* security = object_member(settings, "security");
  const Json* auth = security != nullptr ? object_member(*security, "auth") : nullptr;
  return auth != nullptr && text_equals(*auth, "selectedType", "gemini-api-key") &&
         env.base_url == base_url && env.cli_base_url == base_url && env.api_key &&
         !env.api_key->empty();
}

Result<bool> opencode_connected(const std::vector<std::filesystem::path>& paths,
                                std::string_view base_url) {
  const Json config = TRY(read_json_file(paths[0]));
  const Json* provider = object_member(config, "provider");
  const Json* tarsk = provider != nullptr ? object_member(*provider, "tarsk") : nullptr;
  const Json* options = tarsk != nullptr ? object_member(*tarsk, "options") : nullptr;
  const std::string* model = text_member(config, "model");
  return options != nullptr && text_equals(*tarsk, "npm", kOpenCodeProviderPackage) &&
         text_equals(*options, "baseURL", base_url) && text_non_empty(*options, "apiKey") &&
         model != nullptr && model->starts_with(kOpenCodeProviderPrefix);
}

Result<bool> cursor_connected(const std::vector<std::filesystem::path>& paths,
                              std::string_view base_url) {
  const Json settings = TRY(read_json_file(paths[0]));
  return text_equals(settings, "openai.apiBaseUrl", base_url) &&
         text_non_empty(settings, "openai.apiKey");
}

}  // namespace

Result<bool> read_cli_tool_connection(CliTool tool, std::string_view base_url) {
  const auto paths = TRY(cli_tool_config_paths(tool));
  for (const auto& path : paths) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return false;
  }
  switch (tool) {
    case CliTool::ClaudeCode:
      return claude_connected(paths, base_url);
    case CliTool::Codex:
      return codex_connected(paths, base_url);
    case CliTool::Gemini:
      return gemini_connected(paths, base_url);
    case CliTool::OpenCode:
      return opencode_connected(paths, base_url);
    case CliTool::Cursor:
      return cursor_connected(paths, base_url);
  }
  return false;
}

}  // namespace tarsk::core::cli_config
