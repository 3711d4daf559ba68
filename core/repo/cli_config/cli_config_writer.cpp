#include <nlohmann/json.hpp>

#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "base/unicode.hpp"
#include "core/repo/cli_config/cli_config_edit.hpp"
#include "core/repo/cli_config/cli_connection.hpp"
#include "core/repo/cli_config/env_file.hpp"
#include "core/repo/cli_config/jsonc.hpp"
#include "core/repo/cli_config/toml_splice.hpp"

namespace tarsk::core::cli_config {
namespace fs = std::filesystem;
namespace {

CoreError write_refusal(std::string text) { return CoreError::gateway(std::move(text)); }

// A file's text for editing: empty when it does not exist; text that is not
// UTF-8 is refused as `read_failure` followed by the reason.
Result<std::string> text_for_writing(const FileBytes& bytes, std::string_view read_failure) {
  if (!bytes) return std::string();
  if (!base::unicode::validate_utf8(*bytes))
    return std::unexpected(write_refusal(std::string(read_failure) + std::string(kNotUtf8Text)));
  return *bytes;
}

// A JSON file read for editing: a missing file starts as an empty object;
// the root must be an object.
Result<Json> json_for_writing(CliTool tool, const fs::path& path, const FileBytes& bytes,
                              std::string_view not_object) {
  if (!bytes) return Json::object();
  const std::string text = TRY(text_for_writing(bytes, "Failed to read " + path.string() + ": "));
  auto root = parse_jsonc(text, json_dialect_of(tool));
  if (!root) return std::unexpected(write_refusal("Failed to parse JSON: " + root.error().message));
  if (!root->is_object()) return std::unexpected(write_refusal(std::string(not_object)));
  return std::move(*root);
}

// A settings file's new text: the file's own text with only the changed
// members edited, or, for a file that did not exist, the value written out.
std::string json_text(CliTool tool, const FileBytes& bytes, const Json& value) {
  if (!bytes) return base::json::pretty(value);
  return splice_jsonc(*bytes, value, json_dialect_of(tool));
}

// The object at `key` of `parent`, created empty when missing.
Result<Json*> child_object(Json& parent, const char* key, std::string_view not_object) {
  if (!parent.contains(key)) parent[key] = Json::object();
  Json& child = parent[key];
  if (!child.is_object()) return std::unexpected(write_refusal(std::string(not_object)));
  return &child;
}

using Files = std::vector<FileBytes>;
using Paths = std::vector<fs::path>;

Result<Files> claude_files(const Paths& paths, const Files& files, std::string_view base_url,
                           std::string_view key) {
  Json settings = TRY(json_for_writing(CliTool::ClaudeCode, paths[0], files[0],
                                       "Claude Code settings is not a JSON object"));
  settings["apiBaseUrl"] = base_url;
  settings["apiKey"] = key;
  Json* env = TRY(child_object(settings, "env", "Claude Code settings.env is not a JSON object"));
  (*env)["ANTHROPIC_BASE_URL"] = base_url;
  (*env)["ANTHROPIC_AUTH_TOKEN"] = key;

  Json config = TRY(json_for_writing(CliTool::ClaudeCode, paths[1], files[1],
                                     "Claude Code config is not a JSON object"));
  config["primaryApiKey"] = "any";
  return Files{json_text(CliTool::ClaudeCode, files[0], settings),
               json_text(CliTool::ClaudeCode, files[1], config)};
}

Result<Files> codex_files(const Files& files, std::string_view base_url, std::string_view key) {
  Json auth = Json::object();
  auth["OPENAI_API_KEY"] = key;

  std::string text = TRY(text_for_writing(files[1], "Failed to read config.toml: "));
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
  TRY(edited(document->set_string(in_any("name"), kCodexProviderName)));
  TRY(edited(document->set_string(in_any("base_url"), base_url)));
  TRY(edited(document->set_string(in_any("wire_api"), "responses")));
  TRY(edited(document->set_bool(in_any("requires_openai_auth"), true)));
  return Files{base::json::pretty(auth), document->text()};
}

Result<Files> gemini_files(const Paths& paths, const Files& files, std::string_view base_url,
                           std::string_view key) {
  const std::string env = TRY(text_for_writing(files[0], "Failed to read .env: "));
  Json settings = TRY(json_for_writing(CliTool::Gemini, paths[1], files[1],
                                       "Gemini settings is not a JSON object"));
  Json* security = TRY(child_object(settings, "security", "security is not a JSON object"));
  Json* auth = TRY(child_object(*security, "auth", "security.auth is not a JSON object"));
  (*auth)["selectedType"] = "gemini-api-key";
  return Files{env_with_gateway_keys(env, key, base_url),
               json_text(CliTool::Gemini, files[1], settings)};
}

Result<Files> opencode_files(const Paths& paths, const Files& files, std::string_view base_url,
                             std::string_view key) {
  Json config = TRY(json_for_writing(CliTool::OpenCode, paths[0], files[0],
                                     "OpenCode config is not a JSON object"));
  if (!config.contains("$schema")) config["$schema"] = kOpenCodeSchemaUrl;
  Json* provider = TRY(child_object(config, "provider", "provider is not a JSON object"));
  Json entry = Json::object();
  entry["npm"] = kOpenCodeProviderPackage;
  entry["options"]["apiKey"] = key;
  entry["options"]["baseURL"] = base_url;
  entry["models"]["default"]["name"] = "Default Model";
  (*provider)["tarsk"] = std::move(entry);
  // Without it OpenCode keeps answering through the user's own provider.
  config["model"] = kOpenCodeModel;
  return Files{json_text(CliTool::OpenCode, files[0], config)};
}

Result<Files> cursor_files(const Paths& paths, const Files& files, std::string_view base_url,
                           std::string_view key) {
  Json settings = TRY(json_for_writing(CliTool::Cursor, paths[0], files[0],
                                       "Cursor settings is not a JSON object"));
  settings["openai.apiBaseUrl"] = base_url;
  settings["openai.apiKey"] = key;
  return Files{json_text(CliTool::Cursor, files[0], settings)};
}

}  // namespace

Result<std::vector<FileBytes>> files_with_gateway(CliTool tool, const Paths& paths,
                                                  const Files& files, std::string_view base_url,
                                                  std::string_view key) {
  switch (tool) {
    case CliTool::ClaudeCode:
      return claude_files(paths, files, base_url, key);
    case CliTool::Codex:
      return codex_files(files, base_url, key);
    case CliTool::Gemini:
      return gemini_files(paths, files, base_url, key);
    case CliTool::OpenCode:
      return opencode_files(paths, files, base_url, key);
    case CliTool::Cursor:
      return cursor_files(paths, files, base_url, key);
  }
  return files;
}

Result<void> write_cli_tool_config(CliTool tool, std::string_view base_url, std::string_view key,
                                   const std::vector<std::string>& gateway_urls) {
  const auto paths = TRY(cli_tool_config_paths(tool));
  const CliConfigSnapshot snapshot = TRY(snapshot_cli_config(paths));
  const Files& before = snapshot.files;
  const std::string name(cli_tool_display_name(tool));
  // The new contents first: a file that cannot be read or edited is refused
  // before any slot or file changes.
  auto made = files_with_gateway(tool, paths, before, base_url, key);
  if (!made) {
    return std::unexpected(CoreError::gateway("Failed to write " + name +
                                              " config (rolled back): " + made.error().display()));
  }
  const Files& after = *made;
  TRY(refuse_read_only_changes(paths, before, after));

  // The slots of the files that do not hold the gateway's entries; the
  // earlier ones come back when anything below fails.
  const std::vector<bool> holding = files_holding_gateway_entries(tool, before, gateway_urls);
  std::vector<std::optional<BackupSlot>> earlier(paths.size());
  const auto put_back_slots = [&] {
    for (std::size_t i = 0; i < paths.size(); ++i)
      if (earlier[i]) put_back_cli_backup_slot(tool, cli_config_file_name(paths[i]), *earlier[i]);
  };
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (holding[i]) continue;
    auto slot = read_cli_backup_slot(tool, cli_config_file_name(paths[i]));
    auto recorded = slot ? backup_cli_config_file(paths[i], tool, before[i])
                         : Result<void>(std::unexpected(slot.error()));
    if (!recorded) {
      put_back_slots();
      return std::unexpected(recorded.error());
    }
    earlier[i] = std::move(*slot);
  }

  const auto failed = [&](CoreError error) {
    rollback_cli_config(snapshot);
    put_back_slots();
    return std::unexpected(std::move(error));
  };
  if (auto written = apply_cli_config_files(paths, before, after); !written) {
    return failed(CoreError::gateway("Failed to write " + name +
                                     " config (rolled back): " + written.error().display()));
  }
  auto connected = read_cli_tool_connection(tool, base_url);
  if (connected && *connected) return {};
  if (!connected) {
    return failed(CoreError::gateway("Post-write validation error for " + name +
                                     " (rolled back): " + connected.error().display()));
  }
  return failed(CoreError::gateway("Post-write validation failed for " + name +
                                   ": config does not appear connected after write (rolled back)"));
}

}  // namespace tarsk::core::cli_config
