#include "core/repo/cli_config/cli_connection.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "core/repo/cli_config/env_file.hpp"
#include "core/repo/cli_config/gateway_entries.hpp"
#include "core/repo/cli_config/toml_splice.hpp"

namespace tarsk::core::cli_config {
namespace {

using Entries = std::optional<CliToolEntries>;
using Paths = std::vector<std::filesystem::path>;

bool file_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// The entries of a URL and a key text, when both are texts and the key is
// not empty.
Entries entries_of(const std::string* url, const std::string* key) {
  if (url == nullptr || key == nullptr || key->empty()) return std::nullopt;
  return CliToolEntries{*url, *key};
}

Result<Entries> claude_entries(const Paths& paths) {
  if (!file_exists(paths[0])) return Entries();
  const Json settings = TRY(read_jsonc_file(paths[0], CliTool::ClaudeCode));
  const Json* env = object_member(settings, "env");
  if (env == nullptr) return Entries();
  return entries_of(text_member(*env, "ANTHROPIC_BASE_URL"),
                    text_member(*env, "ANTHROPIC_AUTH_TOKEN"));
}

Result<Entries> codex_entries(const Paths& paths) {
  if (!file_exists(paths[0]) || !file_exists(paths[1])) return Entries();
  const Json auth = TRY(read_json_file(paths[0]));
  const std::string* key = text_member(auth, "OPENAI_API_KEY");
  if (key == nullptr || key->empty()) return Entries();
  auto text = read_text_file(paths[1]);
  if (!text)
    return std::unexpected(
        CoreError::gateway("Failed to read config.toml: " + text.error().message()));
  auto document = TomlDocument::parse(std::move(*text));
  if (!document)
    return std::unexpected(
        CoreError::gateway("Failed to parse TOML: " + document.error().message()));
  const TomlPath any = {"model_providers", "any"};
  auto at = [&](const char* name) {
    TomlPath path = any;
    path.emplace_back(name);
    return path;
  };
  const auto url = document->string_at(at("base_url"));
  const auto is_table = [&](const TomlPath& path) {
    const TomlKind kind = document->kind(path);
    return kind == TomlKind::Table || kind == TomlKind::InlineTable;
  };
  if (document->string_at({"model_provider"}) != "any" || !is_table({"model_providers"}) ||
      !is_table(any) || !url || document->bool_at(at("requires_openai_auth")) != true ||
      document->string_at(at("wire_api")) != "responses")
    return Entries();
  return CliToolEntries{*url, *key};
}

Result<Entries> gemini_entries(const Paths& paths) {
  if (!file_exists(paths[0]) || !file_exists(paths[1])) return Entries();
  auto env_text = read_text_file(paths[0]);
  if (!env_text)
    return std::unexpected(
        CoreError::gateway("Failed to read .env: " + env_text.error().message()));
  const GeminiEnvValues env = read_gemini_env(*env_text);
  const Json settings = TRY(read_jsonc_file(paths[1], CliTool::Gemini));
  const Json* security = object_member(settings, "security");
  const Json* auth = security != nullptr ? object_member(*security, "auth") : nullptr;
  if (auth == nullptr || !text_equals(*auth, "selectedType", "gemini-api-key")) return Entries();
  return entries_of(env.cli_base_url ? &*env.cli_base_url : nullptr,
                    env.api_key ? &*env.api_key : nullptr);
}

// OpenCode's reading of its files: opencode.jsonc merged over
// opencode.json, an object member by member, any other value replaced.
void merge_over(Json& base, const Json& over) {
  if (!base.is_object() || !over.is_object()) {
    base = over;
    return;
  }
  for (auto member = over.begin(); member != over.end(); ++member) {
    if (const auto found = base.find(member.key()); found != base.end()) {
      merge_over(*found, *member);
    } else {
      base[member.key()] = *member;
    }
  }
}

Result<Entries> opencode_entries(const Paths& paths) {
  Json config = Json::object();
  bool any = false;
  for (const char* name : {"opencode.json", "opencode.jsonc"}) {
    const auto path = std::find_if(paths.begin(), paths.end(), [&](const std::filesystem::path& p) {
      return p.filename() == name;
    });
    if (path == paths.end() || !file_exists(*path)) continue;
    merge_over(config, TRY(read_jsonc_file(*path, CliTool::OpenCode)));
    any = true;
  }
  if (!any) return Entries();
  const Json* provider = object_member(config, "provider");
  const Json* tarsk = provider != nullptr ? object_member(*provider, "tarsk") : nullptr;
  const Json* options = tarsk != nullptr ? object_member(*tarsk, "options") : nullptr;
  const std::string* model = text_member(config, "model");
  if (options == nullptr || !text_equals(*tarsk, "npm", kOpenCodeProviderPackage) ||
      model == nullptr || !model->starts_with(kOpenCodeProviderPrefix))
    return Entries();
  return entries_of(text_member(*options, "baseURL"), text_member(*options, "apiKey"));
}

Result<Entries> cursor_entries(const Paths& paths) {
  if (!file_exists(paths[0])) return Entries();
  const Json settings = TRY(read_jsonc_file(paths[0], CliTool::Cursor));
  return entries_of(text_member(settings, "openai.apiBaseUrl"),
                    text_member(settings, "openai.apiKey"));
}

}  // namespace

Result<std::optional<CliToolEntries>> read_cli_tool_entries(CliTool tool) {
  const auto paths = TRY(cli_tool_config_paths(tool));
  switch (tool) {
    case CliTool::ClaudeCode:
      return claude_entries(paths);
    case CliTool::Codex:
      return codex_entries(paths);
    case CliTool::Gemini:
      return gemini_entries(paths);
    case CliTool::OpenCode:
      return opencode_entries(paths);
    case CliTool::Cursor:
      return cursor_entries(paths);
  }
  return Entries();
}

Result<bool> read_cli_tool_connection(CliTool tool, std::string_view base_url) {
  const Entries entries = TRY(read_cli_tool_entries(tool));
  return entries && entries->base_url == base_url;
}

bool gemini_folder_trust_applies() {
  auto paths = cli_tool_config_paths(CliTool::Gemini);
  if (!paths || !file_exists((*paths)[1])) return true;
  auto settings = read_jsonc_file((*paths)[1], CliTool::Gemini);
  if (!settings) return true;
  const Json* security = object_member(*settings, "security");
  const Json* trust = security != nullptr ? object_member(*security, "folderTrust") : nullptr;
  if (trust == nullptr) return true;
  const auto enabled = trust->find("enabled");
  return enabled == trust->end() || !enabled->is_boolean() || enabled->get<bool>();
}

}  // namespace tarsk::core::cli_config
