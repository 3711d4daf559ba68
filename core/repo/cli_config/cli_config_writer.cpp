#include <nlohmann/json.hpp>

#include <algorithm>

#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "base/toml_text.hpp"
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
// A file is never written out anew: "Failed to edit {path}: {reason}".
Result<FileBytes> json_text(CliTool tool, const fs::path& path, const FileBytes& bytes,
                            const Json& value) {
  if (!bytes) return FileBytes(base::json::pretty(value));
  auto edited = splice_jsonc(*bytes, value, json_dialect_of(tool));
  if (!edited)
    return std::unexpected(
        write_refusal("Failed to edit " + path.string() + ": " + edited.error().message));
  return FileBytes(std::move(*edited));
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
  FileBytes settings_text = TRY(json_text(CliTool::ClaudeCode, paths[0], files[0], settings));
  // Claude Code ignores a longer file: it would not use the gateway.
  if (settings_text->size() > kClaudeCodeSettingsMaxBytes)
    return std::unexpected(write_refusal(
        paths[0].string() + " would be " + std::to_string(settings_text->size()) +
        " bytes, longer than Claude Code reads (at most " +
        std::to_string(kClaudeCodeSettingsMaxBytes) + "): Claude Code would ignore it"));
  return Files{std::move(settings_text),
               TRY(json_text(CliTool::ClaudeCode, paths[1], files[1], config))};
}

// The gateway's provider entry as an inline table, for a model_providers
// written as one.
std::string codex_inline_entry(std::string_view base_url) {
  std::string entry = "{ name = ";
  base::append_toml_basic_string(entry, kCodexProviderName);
  entry += ", base_url = ";
  base::append_toml_basic_string(entry, base_url);
  entry += ", wire_api = \"responses\", requires_openai_auth = true }";
  return entry;
}

Result<Files> codex_files(const Files& files, std::string_view base_url, std::string_view key,
                          const std::vector<std::string>& urls) {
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
  const auto is_table = [](TomlKind kind) {
    return kind == TomlKind::Table || kind == TomlKind::InlineTable;
  };
  const TomlPath providers = {"model_providers"};
  const TomlPath any = {"model_providers", "any"};
  // A provider of the user's own under the gateway's id goes whole (its
  // slot keeps it): the gateway's entry never takes on the user's keys.
  const bool users_own = is_table(document->kind(any)) && !codex_table_is_gateways(*document, urls);
  TRY(edited(document->set_string({"model_provider"}, "any")));
  if (document->kind(providers) == TomlKind::Missing) TRY(edited(document->add_table(providers)));
  if (!is_table(document->kind(providers)))
    return std::unexpected(write_refusal("model_providers is not a table"));
  if (users_own) TRY(edited(document->remove(any)));
  if (document->kind(any) == TomlKind::Missing) {
    if (document->kind(providers) == TomlKind::InlineTable) {
      TRY(edited(document->set_value_source(any, codex_inline_entry(base_url))));
    } else {
      TRY(edited(document->add_table(any)));
    }
  }
  if (!is_table(document->kind(any)))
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
               TRY(json_text(CliTool::Gemini, paths[1], files[1], settings))};
}

// Into the file OpenCode reads over the other (the first); the other one
// stays as it is, but must read as OpenCode reads it, as OpenCode will.
Result<Files> opencode_files(const Paths& paths, const Files& files, std::string_view base_url,
                             std::string_view key) {
  Json config = TRY(json_for_writing(CliTool::OpenCode, paths[0], files[0],
                                     "OpenCode config is not a JSON object"));
  TRY(json_for_writing(CliTool::OpenCode, paths[1], files[1],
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
  return Files{TRY(json_text(CliTool::OpenCode, paths[0], files[0], config)), files[1]};
}

Result<Files> cursor_files(const Paths& paths, const Files& files, std::string_view base_url,
                           std::string_view key) {
  Json settings = TRY(json_for_writing(CliTool::Cursor, paths[0], files[0],
                                       "Cursor settings is not a JSON object"));
  settings["openai.apiBaseUrl"] = base_url;
  settings["openai.apiKey"] = key;
  return Files{TRY(json_text(CliTool::Cursor, paths[0], files[0], settings))};
}

}  // namespace

Result<std::vector<FileBytes>> files_with_gateway(CliTool tool, const Paths& paths,
                                                  const Files& files, std::string_view base_url,
                                                  std::string_view key,
                                                  const std::vector<std::string>& urls) {
  switch (tool) {
    case CliTool::ClaudeCode:
      return claude_files(paths, files, base_url, key);
    case CliTool::Codex:
      return codex_files(files, base_url, key, urls);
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
  const std::string name(cli_tool_display_name(tool));
  (void)recover_cli_config_files(tool);
  // A connection whose files lie elsewhere (the folder follows
  // XDG_CONFIG_HOME) ends there first: its slots hold what it gives back.
  if (auto elsewhere = cli_tool_connected_elsewhere_note(tool, gateway_urls))
    return std::unexpected(
        CoreError::gateway("Failed to write " + name + " config: " + *elsewhere));
  for (int attempt = 0;; ++attempt) {
    const CliConfigSnapshot snapshot = TRY(snapshot_cli_config(paths));
    const Files& before = snapshot.files;
    const std::vector<BackupSlot> users = TRY(read_user_backup_slots(tool, paths, gateway_urls));
    // The new contents first: a file that cannot be read or edited is
    // refused before any slot or file changes.
    auto made = files_with_gateway(tool, paths, before, base_url, key, gateway_urls);
    if (!made) {
      return std::unexpected(CoreError::gateway(
          "Failed to write " + name + " config (rolled back): " + made.error().display()));
    }
    const Files& after = *made;
    TRY(refuse_unwritable_changes(snapshot, after));

    // The slots of the files that do not hold the gateway's entries; the
    // earlier ones come back when anything below fails, except where a
    // file (read again) holds the gateway's entries or cannot be read: its
    // slot is the only copy of the user's file.
    const std::vector<bool> holding =
        files_holding_gateway_entries(tool, before, gateway_urls, &users);
    std::vector<std::optional<BackupSlot>> earlier(paths.size());
    const auto put_back_slots = [&] {
      auto now = snapshot_cli_config(paths);
      std::vector<bool> kept(paths.size(), true);
      if (now) {
        kept = files_holding_gateway_entries(tool, now->files, gateway_urls, &users);
        const auto unreadable = files_unreadable(tool, now->files);
        for (std::size_t i = 0; i < paths.size(); ++i) kept[i] = kept[i] || unreadable[i];
      }
      for (std::size_t i = 0; i < paths.size(); ++i)
        if (earlier[i] && !kept[i])
          put_back_cli_backup_slot(tool, cli_config_file_name(paths[i]), *earlier[i]);
      drop_empty_cli_backup_folder(tool);
    };
    for (std::size_t i = 0; i < paths.size(); ++i) {
      if (holding[i]) continue;
      auto slot = read_cli_backup_slot(tool, cli_config_file_name(paths[i]));
      // A file gone since an earlier connect recorded it (a logout deleted
      // it) keeps that record: it is the only copy of the user's file.
      if (!before[i] && slot && slot->kind == BackupSlot::Kind::Bytes &&
          users[i].kind == BackupSlot::Kind::Bytes)
        continue;
      // The folders an earlier connect made for a file still missing (one
      // stopped before it wrote the file) are this one's to remove too.
      std::vector<fs::path> made;
      if (!before[i]) {
        if (slot && slot->kind == BackupSlot::Kind::Absent) made = slot->made_folders;
        for (const fs::path& folder : folders_to_make(paths[i]))
          if (std::find(made.begin(), made.end(), folder) == made.end()) made.push_back(folder);
      }
      auto recorded =
          slot ? backup_cli_config_file(paths[i], tool, before[i], snapshot.attributes[i], made)
               : Result<void>(std::unexpected(slot.error()));
      if (!recorded) {
        put_back_slots();
        return std::unexpected(recorded.error());
      }
      earlier[i] = std::move(*slot);
    }

    const AppliedChanges applied = apply_cli_config_files(snapshot, after, nullptr, true);
    if (applied.error) {
      put_back_slots();
      return std::unexpected(failed_operation("Failed to write " + name + " config",
                                              ": " + applied.error->display(), applied.not_undone));
    }
    if (applied.changed) {
      // The tool wrote the file a moment ago: read everything again.
      put_back_slots();
      if (!applied.not_undone.empty())
        return std::unexpected(failed_operation("Failed to write " + name + " config",
                                                ": " + kept_changing(*applied.changed).display(),
                                                applied.not_undone));
      if (attempt == kChangedFileRetries) return std::unexpected(kept_changing(*applied.changed));
      continue;
    }
    const auto failed = [&](const std::string& what, const std::string& rest) {
      const std::vector<std::string> not_undone = rollback_cli_config(snapshot, after);
      remove_empty_folders(applied.made_folders);
      put_back_slots();
      return std::unexpected(failed_operation(what, rest, not_undone));
    };
    auto connected = read_cli_tool_connection(tool, base_url);
    if (connected && *connected) return {};
    if (!connected)
      return failed("Post-write validation error for " + name, ": " + connected.error().display());
    return failed("Post-write validation failed for " + name +
                      ": config does not appear connected after write",
                  "");
  }
}

}  // namespace tarsk::core::cli_config
