#include <nlohmann/json.hpp>

#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "base/process/child_process.hpp"
#include "core/repo/cli_config/cli_config_edit.hpp"
#include "core/repo/cli_config/cli_connection.hpp"
#include "core/repo/cli_config/env_file.hpp"
#include "core/repo/cli_config/toml_splice.hpp"

namespace tarsk::core::cli_config {
namespace fs = std::filesystem;
namespace {

CoreError removal_refusal(std::string text) { return CoreError::gateway(std::move(text)); }

bool file_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// Reads an existing JSON file (its read failure named by `read_failure`),
// lets `change` take entries out of it, and writes it back in our layout.
template <typename Change>
Result<void> rewrite_json(const fs::path& path, std::string_view read_failure, Change change) {
  if (!file_exists(path)) return {};
  auto text = read_text_file(path);
  if (!text)
    return std::unexpected(removal_refusal(std::string(read_failure) + text.error().message()));
  auto root = base::json::parse(*text);
  if (!root)
    return std::unexpected(removal_refusal("Failed to parse JSON: " + root.error().message));
  if (root->is_object()) change(*root);
  return write_file_atomic(path, base::json::pretty(*root));
}

bool text_is(const Json& object, std::string_view key, std::string_view expected) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() &&
         found->get_ref<const std::string&>() == expected;
}

Result<void> remove_claude(const std::vector<fs::path>& paths, std::string_view base_url) {
  auto settings = rewrite_json(paths[0], "Failed to read settings.json: ", [&](Json& root) {
    if (text_is(root, "apiBaseUrl", base_url)) {
      remove_member_moving_last(root, "apiBaseUrl");
      remove_member_moving_last(root, "apiKey");
    }
    const auto env = root.find("env");
    if (env != root.end() && env->is_object() && text_is(*env, "ANTHROPIC_BASE_URL", base_url)) {
      remove_member_moving_last(*env, "ANTHROPIC_BASE_URL");
      remove_member_moving_last(*env, "ANTHROPIC_AUTH_TOKEN");
    }
  });
  auto config = rewrite_json(paths[1], "Failed to read config.json: ", [](Json& root) {
    if (text_is(root, "primaryApiKey", "any")) remove_member_moving_last(root, "primaryApiKey");
  });
  return !settings ? settings : config;
}

Result<void> remove_codex(const fs::path& auth_path, const fs::path& config_path) {
  if (file_exists(auth_path)) {
    std::error_code ec;
    fs::remove(auth_path, ec);
    if (ec) {
      return std::unexpected(removal_refusal("Failed to remove auth.json: " +
                                             base::process::os_error_text(ec.value())));
    }
  }
  if (!file_exists(config_path)) return {};
  auto text = read_text_file(config_path);
  if (!text)
    return std::unexpected(removal_refusal("Failed to read TOML: " + text.error().message()));
  auto document = TomlDocument::parse(std::move(*text));
  if (!document)
    return std::unexpected(removal_refusal("Failed to parse TOML: " + document.error().message()));
  auto edited = [](Result<void> step) -> Result<void> {
    if (!step)
      return std::unexpected(
          removal_refusal("Failed to edit config.toml: " + step.error().message()));
    return {};
  };
  if (document->string_at({"model_provider"}) == "any")
    TRY(edited(document->remove({"model_provider"})));
  const TomlPath providers = {"model_providers"};
  if (document->kind(providers) == TomlKind::Table) {
    TRY(edited(document->remove({"model_providers", "any"})));
    if (document->entry_count(providers) == 0) TRY(edited(document->remove(providers)));
  }
  return write_file_atomic(config_path, document->text());
}

Result<void> remove_gemini(const std::vector<fs::path>& paths) {
  Result<void> env;
  if (file_exists(paths[0])) {
    auto text = read_text_file(paths[0]);
    env = text ? write_file_atomic(paths[0], env_without_gateway_keys(*text))
               : Result<void>(std::unexpected(
                     removal_refusal("Failed to read .env: " + text.error().message())));
  }
  auto settings = rewrite_json(paths[1], "Failed to read settings.json: ", [](Json& root) {
    const auto security = root.find("security");
    if (security == root.end() || !security->is_object()) return;
    const auto auth = security->find("auth");
    if (auth == security->end() || !auth->is_object()) return;
    if (text_is(*auth, "selectedType", "gemini-api-key")) {
      remove_member_moving_last(*auth, "selectedType");
      if (auth->empty()) remove_member_moving_last(*security, "auth");
    }
    if (security->empty()) remove_member_moving_last(root, "security");
  });
  return !env ? env : settings;
}

Result<void> remove_tool_files(CliTool tool, const std::vector<fs::path>& paths,
                               std::string_view base_url) {
  switch (tool) {
    case CliTool::ClaudeCode:
      return remove_claude(paths, base_url);
    case CliTool::Codex:
      return remove_codex(paths[0], paths[1]);
    case CliTool::Gemini:
      return remove_gemini(paths);
    case CliTool::OpenCode:
      return rewrite_json(paths[0], "Failed to read: ", [](Json& root) {
        const auto provider = root.find("provider");
        if (provider != root.end() && provider->is_object())
          remove_member_moving_last(*provider, "tarsk");
      });
    case CliTool::Cursor:
      return rewrite_json(paths[0], "Failed to read: ", [](Json& root) {
        remove_member_moving_last(root, "openai.apiBaseUrl");
        remove_member_moving_last(root, "openai.apiKey");
      });
  }
  return {};
}

}  // namespace

Result<void> remove_cli_tool_config(CliTool tool, std::string_view base_url,
                                    const std::vector<std::string>& gateway_urls) {
  const auto paths = TRY(cli_tool_config_paths(tool));
  const CliConfigSnapshot snapshot = TRY(prepare_cli_config_change(tool, paths, gateway_urls));
  const std::string name(cli_tool_display_name(tool));
  if (auto removed = remove_tool_files(tool, paths, base_url); !removed) {
    rollback_cli_config(snapshot);
    return std::unexpected(CoreError::gateway(
        "Failed to remove " + name + " config fields (rolled back): " + removed.error().display()));
  }
  auto connected = read_cli_tool_connection(tool, base_url);
  if (connected && !*connected) return {};
  rollback_cli_config(snapshot);
  if (!connected) {
    return std::unexpected(CoreError::gateway("Post-disconnect validation error for " + name +
                                              " (rolled back): " + connected.error().display()));
  }
  return std::unexpected(
      CoreError::gateway("Disconnect validation failed for " + name +
                         ": gateway config still present after field removal (rolled back)"));
}

}  // namespace tarsk::core::cli_config
