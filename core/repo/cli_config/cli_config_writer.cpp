#include <nlohmann/json.hpp>

#include "base/json/value.hpp"
#include "core/repo/cli_config/cli_config_edit.hpp"
#include "core/repo/cli_config/cli_connection.hpp"
#include "core/repo/cli_config/env_file.hpp"
#include "core/repo/cli_config/toml_splice.hpp"

namespace tarsk::core::cli_config {
namespace fs = std::filesystem;
namespace {

CoreError write_refusal(std::string text) { return CoreError::gateway(std::move(text)); }

// A JSON file read for editing: a missing file starts as an empty object;
// the root must be an object.
Result<Json> read_json_object(const fs::path& path, std::string_view not_object) {
  Json root = TRY(read_json_file_or_empty(path));
  if (!root.is_object()) return std::unexpected(write_refusal(std::string(not_object)));
  return root;
}

// The object at `key` of `parent`, created empty when missing.
Result<Json*> child_object(Json& parent, const char* key, std::string_view not_object) {
  if (!parent.contains(key)) parent[key] = Json::object();
  Json& child = parent[key];
  if (!child.is_object()) return std::unexpected(write_refusal(std::string(not_object)));
  return &child;
}

Result<void> write_json(const fs::path& path, const Json& root) {
  return write_file_atomic(path, base::json::pretty(root));
}

Result<void> write_claude(const std::vector<fs::path>& paths, std::string_view base_url,
                          std::string_view key) {
  Json settings = TRY(read_json_object(paths[0], "Claude Code settings is not a JSON object"));
  settings["apiBaseUrl"] = base_url;
  settings["apiKey"] = key;
  Json* env = TRY(child_object(settings, "env", "Claude Code settings.env is not a JSON object"));
  (*env)["ANTHROPIC_BASE_URL"] = base_url;
  (*env)["ANTHROPIC_AUTH_TOKEN"] = key;
  TRY(write_json(paths[0], settings));

  Json config = TRY(read_json_object(paths[1], "Claude Code config is not a JSON object"));
  config["primaryApiKey"] = "any";
  return write_json(paths[1], config);
}

Result<void> write_codex(const fs::path& auth_path, const fs::path& config_path,
                         std::string_view base_url, std::string_view key) {
  Json auth = Json::object();
  auth["OPENAI_API_KEY"] = key;
  TRY(write_json(auth_path, auth));

  std::string text;
  std::error_code ec;
  if (fs::exists(config_path, ec)) {
    auto read = read_text_file(config_path);
    if (!read)
      return std::unexpected(
          write_refusal("Failed to read config.toml: " + read.error().message()));
    text = std::move(*read);
  }
  auto document = TomlDocument::parse(std::move(text));
  if (!document)
    return std::unexpected(write_refusal("Failed to parse TOML: " + document.error().message()));
  auto edited = [](Result<void> step) -> Result<void> {
    if (!step)
      return std::unexpected(
          write_refusal("Failed to edit config.toml: " + step.error().message()));
    return {};
  };
  TRY(edited(document->set_string({"model_provider"}, "any")));
  const TomlPath providers = {"model_providers"};
  if (document->kind(providers) == TomlKind::Missing) TRY(edited(document->add_table(providers)));
  if (document->kind(providers) != TomlKind::Table)
    return std::unexpected(write_refusal("model_providers is not a table"));
  const TomlPath any = {"model_providers", "any"};
  if (document->kind(any) == TomlKind::Missing) TRY(edited(document->add_table(any)));
  if (document->kind(any) != TomlKind::Table)
    return std::unexpected(write_refusal("model_providers.any is not a table"));
  auto in_any = [&any](const char* name) {
    TomlPath path = any;
    path.emplace_back(name);
    return path;
  };
  TRY(edited(document->set_string(in_any("name"), "Tarsk Gateway")));
  TRY(edited(document->set_string(in_any("base_url"), base_url)));
  TRY(edited(document->set_string(in_any("wire_api"), "responses")));
  TRY(edited(document->set_bool(in_any("requires_openai_auth"), true)));
  return write_file_atomic(config_path, document->text());
}

Result<void> write_gemini(const std::vector<fs::path>& paths, std::string_view base_url,
                          std::string_view key) {
  std::string env;
  std::error_code ec;
  if (fs::exists(paths[0], ec)) {
    auto read = read_text_file(paths[0]);
    if (!read)
      return std::unexpected(write_refusal("Failed to read .env: " + read.error().message()));
    env = std::move(*read);
  }
  TRY(write_file_atomic(paths[0], env_with_gateway_keys(env, key, base_url)));

  Json settings = TRY(read_json_object(paths[1], "Gemini settings is not a JSON object"));
  Json* security = TRY(child_object(settings, "security", "security is not a JSON object"));
  Json* auth = TRY(child_object(*security, "auth", "security.auth is not a JSON object"));
  (*auth)["selectedType"] = "gemini-api-key";
  return write_json(paths[1], settings);
}

Result<void> write_opencode(const fs::path& path, std::string_view base_url, std::string_view key) {
  Json config = TRY(read_json_object(path, "OpenCode config is not a JSON object"));
  if (!config.contains("$schema")) config["$schema"] = kOpenCodeSchemaUrl;
  Json* provider = TRY(child_object(config, "provider", "provider is not a JSON object"));
  Json entry = Json::object();
  entry["npm"] = kOpenCodeProviderPackage;
  entry["options"]["apiKey"] = key;
  entry["options"]["baseURL"] = base_url;
  entry["models"]["default"]["name"] = "Default Model";
  (*provider)["tarsk"] = std::move(entry);
  return write_json(path, config);
}

Result<void> write_cursor(const fs::path& path, std::string_view base_url, std::string_view key) {
  Json settings = TRY(read_json_object(path, "Cursor settings is not a JSON object"));
  settings["openai.apiBaseUrl"] = base_url;
  settings["openai.apiKey"] = key;
  return write_json(path, settings);
}

Result<void> write_tool_files(CliTool tool, const std::vector<fs::path>& paths,
                              std::string_view base_url, std::string_view key) {
  switch (tool) {
    case CliTool::ClaudeCode:
      return write_claude(paths, base_url, key);
    case CliTool::Codex:
      return write_codex(paths[0], paths[1], base_url, key);
    case CliTool::Gemini:
      return write_gemini(paths, base_url, key);
    case CliTool::OpenCode:
      return write_opencode(paths[0], base_url, key);
    case CliTool::Cursor:
      return write_cursor(paths[0], base_url, key);
  }
  return {};
}

}  // namespace

Result<CliConfigSnapshot> prepare_cli_config_change(CliTool tool,
                                                    const std::vector<fs::path>& paths,
                                                    const std::vector<std::string>& gateway_urls) {
  CliConfigSnapshot snapshot = TRY(snapshot_cli_config(paths));
  if (!reads_as_connected(tool, gateway_urls)) {
    for (const auto& path : paths) TRY(backup_cli_config_file(path, tool));
  }
  return snapshot;
}

Result<void> write_cli_tool_config(CliTool tool, std::string_view base_url, std::string_view key,
                                   const std::vector<std::string>& gateway_urls) {
  const auto paths = TRY(cli_tool_config_paths(tool));
  const CliConfigSnapshot snapshot = TRY(prepare_cli_config_change(tool, paths, gateway_urls));
  const std::string name(cli_tool_display_name(tool));
  if (auto written = write_tool_files(tool, paths, base_url, key); !written) {
    rollback_cli_config(snapshot);
    return std::unexpected(CoreError::gateway(
        "Failed to write " + name + " config (rolled back): " + written.error().display()));
  }
  auto connected = read_cli_tool_connection(tool, base_url);
  if (connected && *connected) return {};
  rollback_cli_config(snapshot);
  if (!connected) {
    return std::unexpected(CoreError::gateway("Post-write validation error for " + name +
                                              " (rolled back): " + connected.error().display()));
  }
  return std::unexpected(
      CoreError::gateway("Post-write validation failed for " + name +
                         ": config does not appear connected after write (rolled back)"));
}

}  // namespace tarsk::core::cli_config
