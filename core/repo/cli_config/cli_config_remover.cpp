#include <nlohmann/json.hpp>

#include <algorithm>

#include "base/atomic_file.hpp"
#include "base/json/compare.hpp"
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

using Urls = std::vector<std::string>;

CoreError removal_refusal(std::string text) { return CoreError::gateway(std::move(text)); }

// A file's text for the removal; text that is not UTF-8 is refused as
// `read_failure` followed by the reason.
Result<std::string_view> text_for_removal(const std::string& bytes, std::string_view read_failure) {
  if (!base::unicode::validate_utf8(bytes))
    return std::unexpected(removal_refusal(std::string(read_failure) + std::string(kNotUtf8Text)));
  return std::string_view(bytes);
}

// The slot's file as it was: its bytes, or none when it did not exist (or
// the slot knows nothing).
FileBytes slot_file(const BackupSlot& slot) {
  if (slot.kind == BackupSlot::Kind::Bytes) return slot.bytes;
  return std::nullopt;
}

// The slot's file as text: empty when it did not exist; none when the slot
// knows nothing or its bytes are not UTF-8.
std::optional<std::string_view> slot_text(const BackupSlot& slot) {
  if (slot.kind == BackupSlot::Kind::Absent) return std::string_view();
  if (slot.kind == BackupSlot::Kind::Bytes && base::unicode::validate_utf8(slot.bytes))
    return std::string_view(slot.bytes);
  return std::nullopt;
}

// The slot's file as a JSON object: an absent file is an empty object; a
// slot that knows nothing, or whose bytes are no object, gives none.
std::optional<Json> json_original(const BackupSlot& slot) {
  if (slot.kind == BackupSlot::Kind::Absent) return Json::object();
  const auto text = slot_text(slot);
  if (!text) return std::nullopt;
  auto parsed = parse_jsonc(*text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

// Gives `key` of `object` the value the slot's file held at the same place
// (`original`, the object there, or none), or removes it when it held none.
void put_back(Json& object, const Json* original, std::string_view key) {
  if (original != nullptr) {
    if (const auto found = original->find(key); found != original->end()) {
      object[std::string(key)] = *found;
      return;
    }
  }
  remove_member_moving_last(object, key);
}

// Removes the object at `key` when it is left empty and the slot's file had
// none there.
void drop_if_emptied(Json& parent, const Json* original_parent, std::string_view key) {
  const Json* child = object_member(parent, key);
  if (child == nullptr || !child->empty()) return;
  if (original_parent != nullptr && original_parent->contains(key)) return;
  remove_member_moving_last(parent, key);
}

// A URL member that is the gateway's: a gateway URL, or any text beside the
// gateway's key.
bool gateway_url_at(const Json& object, std::string_view key, bool beside_gateway_key,
                    const Urls& urls) {
  const std::string* text = text_member(object, key);
  return text != nullptr && (beside_gateway_key || is_gateway_url(*text, urls));
}

// Puts back a URL and key pair of `object` that the connect wrote; true
// when either was the gateway's.
bool put_back_pair(Json& object, const Json* original, std::string_view url_key,
                   std::string_view key_key, const Urls& urls) {
  const bool key = gateway_key_at(object, key_key);
  const bool url = gateway_url_at(object, url_key, key, urls);
  if (url) put_back(object, original, url_key);
  if (key) put_back(object, original, key_key);
  return url || key;
}

// `change(root, original, urls)` puts the gateway's values of `root` back
// from `original` (the slot's file, or none); true when the file held any.
template <typename Change>
Result<FileBytes> json_without_gateway(CliTool tool, const fs::path& path, const FileBytes& bytes,
                                       const BackupSlot& slot, std::string_view read_failure,
                                       const Urls& urls, Change change) {
  if (!bytes) return FileBytes();
  const std::string_view text = TRY(text_for_removal(*bytes, read_failure));
  const JsonDialect dialect = json_dialect_of(tool);
  auto parsed = parse_jsonc(text, dialect);
  if (!parsed)
    return std::unexpected(removal_refusal("Failed to parse JSON: " + parsed.error().message));
  if (!parsed->is_object()) return bytes;
  const std::optional<Json> original = json_original(slot);
  Json root = std::move(*parsed);
  // A file without the gateway's values stays as it is; one that holds
  // what the slot's file held gets the slot's bytes (or goes); any other
  // has only the changed members edited.
  if (!change(root, original ? &*original : nullptr, urls)) return bytes;
  if (original && base::json::same_members(root, *original)) return slot_file(slot);
  auto edited = splice_jsonc(text, root, dialect);
  if (!edited)
    return std::unexpected(
        removal_refusal("Failed to edit " + path.string() + ": " + edited.error().message));
  return FileBytes(std::move(*edited));
}

bool claude_settings(Json& root, const Json* original, const Urls& urls) {
  bool found = false;
  if (Json* env = object_member(root, "env")) {
    const Json* original_env = original != nullptr ? object_member(*original, "env") : nullptr;
    if (put_back_pair(*env, original_env, "ANTHROPIC_BASE_URL", "ANTHROPIC_AUTH_TOKEN", urls)) {
      drop_if_emptied(root, original, "env");
      found = true;
    }
  }
  return put_back_pair(root, original, "apiBaseUrl", "apiKey", urls) || found;
}

bool claude_config(Json& root, const Json* original, const Urls&) {
  if (!text_equals(root, "primaryApiKey", "any")) return false;
  put_back(root, original, "primaryApiKey");
  return true;
}

// selectedType, once the caller has found it the gateway's.
bool gemini_settings(Json& root, const Json* original) {
  Json* security = object_member(root, "security");
  Json* auth = security != nullptr ? object_member(*security, "auth") : nullptr;
  if (auth == nullptr || !text_equals(*auth, "selectedType", "gemini-api-key")) return false;
  const Json* original_security =
      original != nullptr ? object_member(*original, "security") : nullptr;
  const Json* original_auth =
      original_security != nullptr ? object_member(*original_security, "auth") : nullptr;
  put_back(*auth, original_auth, "selectedType");
  drop_if_emptied(*security, original_security, "auth");
  drop_if_emptied(root, original, "security");
  return true;
}

bool opencode_config(Json& root, const Json* original, const Urls& urls) {
  const bool provider_is_ours = opencode_provider_is_gateways(root, urls);
  const bool model_is_ours = opencode_model_is_gateways(root, urls);
  if (provider_is_ours) {
    Json* provider = object_member(root, "provider");
    put_back(*provider, original != nullptr ? object_member(*original, "provider") : nullptr,
             "tarsk");
    drop_if_emptied(root, original, "provider");
  }
  if (model_is_ours) put_back(root, original, "model");
  const bool changed = provider_is_ours || model_is_ours;
  // The schema address the connect added to a file that had none.
  if (changed && original != nullptr && !original->contains("$schema") &&
      text_equals(root, "$schema", kOpenCodeSchemaUrl))
    remove_member_moving_last(root, "$schema");
  return changed;
}

bool cursor_settings(Json& root, const Json* original, const Urls& urls) {
  return put_back_pair(root, original, "openai.apiBaseUrl", "openai.apiKey", urls);
}

// Codex's auth.json: the connect replaced it whole, so one that holds
// nothing but the gateway's key is the slot's file again (or none).
Result<FileBytes> codex_auth(const fs::path& path, const FileBytes& bytes, const BackupSlot& slot,
                             const Urls& urls) {
  if (bytes && base::unicode::validate_utf8(*bytes)) {
    auto parsed = base::json::parse(*bytes);
    if (parsed && parsed->is_object() && parsed->size() == 1 &&
        gateway_key_at(*parsed, "OPENAI_API_KEY"))
      return slot_file(slot);
  }
  return json_without_gateway(CliTool::Codex, path, bytes, slot, "Failed to read auth.json: ", urls,
                              [](Json& root, const Json* original, const Urls&) {
                                if (!gateway_key_at(root, "OPENAI_API_KEY")) return false;
                                put_back(root, original, "OPENAI_API_KEY");
                                return true;
                              });
}

// Gives the value at `path` what the slot's document held there, or removes
// it.
Result<void> put_back_toml(TomlDocument& document, const TomlDocument* original,
                           const TomlPath& path) {
  if (original != nullptr) {
    if (auto source = original->value_source(path)) return document.set_value_source(path, *source);
  }
  return document.remove(path);
}

Result<FileBytes> codex_config(const FileBytes& bytes, const BackupSlot& slot, const Urls& urls) {
  if (!bytes) return FileBytes();
  const std::string_view text = TRY(text_for_removal(*bytes, "Failed to read TOML: "));
  auto document = TomlDocument::parse(std::string(text));
  if (!document)
    return std::unexpected(removal_refusal("Failed to parse TOML: " + document.error().message()));
  std::optional<TomlDocument> original;
  if (const auto original_text = slot_text(slot)) {
    if (auto parsed = TomlDocument::parse(std::string(*original_text)))
      original = std::move(*parsed);
  }
  const TomlDocument* before = original ? &*original : nullptr;
  auto edited = [](Result<void> step) -> Result<void> {
    if (!step)
      return std::unexpected(
          removal_refusal("Failed to edit config.toml: " + step.error().message()));
    return {};
  };

  const TomlPath providers = {"model_providers"};
  const TomlPath any = {"model_providers", "any"};
  auto in_any = [&any](const char* key) {
    TomlPath path = any;
    path.emplace_back(key);
    return path;
  };
  const bool provider_is_ours = codex_provider_is_gateways(*document, urls);
  const bool table_is_ours = codex_table_is_gateways(*document, urls);
  if (provider_is_ours) TRY(edited(put_back_toml(*document, before, {"model_provider"})));
  if (table_is_ours) {
    const bool named = document->string_at(in_any("name")) == kCodexProviderName;
    const bool ours[] = {named, true, document->string_at(in_any("wire_api")) == "responses",
                         document->bool_at(in_any("requires_openai_auth")) == true};
    const char* keys[] = {"name", "base_url", "wire_api", "requires_openai_auth"};
    for (std::size_t i = 0; i < std::size(keys); ++i)
      if (ours[i]) TRY(edited(put_back_toml(*document, before, in_any(keys[i]))));
    // A provider of the user's own under the same id, which the connect
    // replaced, comes back whole.
    if (before != nullptr) TRY(edited(document->add_missing(*before, any)));
    const auto lacks = [&](const TomlPath& path) {
      return before == nullptr || before->kind(path) == TomlKind::Missing;
    };
    if (document->entry_count(any) == 0 && lacks(any)) TRY(edited(document->remove(any)));
    const TomlKind kind = document->kind(providers);
    if ((kind == TomlKind::Table || kind == TomlKind::InlineTable) &&
        document->entry_count(providers) == 0 && lacks(providers))
      TRY(edited(document->remove(providers)));
  }
  if (!provider_is_ours && !table_is_ours) return bytes;
  if (original && document->same_values(*original)) return slot_file(slot);
  return FileBytes(document->text());
}

// The other lines, each without the carriage returns that end it (a
// connect writes them back with line feeds only).
std::vector<std::string_view> other_env_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::string_view line : env_file_lines(text)) {
    if (const auto key = env_line_key(line); key && is_gateway_env_key(*key)) continue;
    while (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
  }
  return lines;
}

// The lines of the gateway's keys, trimmed, in order.
std::vector<std::string_view> gateway_env_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (const std::string_view line : env_file_lines(text))
    if (const auto key = env_line_key(line); key && is_gateway_env_key(*key))
      lines.push_back(base::unicode::trim_white_space(line));
  return lines;
}

Result<FileBytes> gemini_env(const FileBytes& bytes, const BackupSlot& slot, bool env_is_ours,
                             const Urls& urls) {
  if (!bytes) return FileBytes();
  const std::string_view text = TRY(text_for_removal(*bytes, "Failed to read .env: "));
  if (!env_is_ours) return bytes;
  const auto lines = env_file_lines(text);
  bool key_is_ours = false;
  for (const std::string_view line : lines) {
    const auto key = env_line_key(line);
    if (key && (*key == kGeminiApiKey || *key == kGoogleApiKey) &&
        is_gateway_key(env_line_value(line)))
      key_is_ours = true;
  }
  std::string kept;
  std::vector<std::string_view> left;  // the gateway keys that still have a line
  for (const std::string_view line : lines) {
    const auto key = env_line_key(line);
    if (key && is_gateway_env_key(*key)) {
      const std::string_view value = env_line_value(line);
      const bool is_key = *key == kGeminiApiKey || *key == kGoogleApiKey;
      const bool ours = is_key ? is_gateway_key(value) : key_is_ours || is_gateway_url(value, urls);
      if (ours) continue;
      left.push_back(*key);
    }
    kept += line;
    kept += '\n';
  }
  if (const std::optional<std::string_view> original = slot_text(slot)) {
    // The user's own lines of the keys the connect took out come back.
    for (const std::string_view line : env_file_lines(*original)) {
      const auto key = env_line_key(line);
      if (!key || !is_gateway_env_key(*key) ||
          std::find(left.begin(), left.end(), *key) != left.end())
        continue;
      kept += line;
      kept += '\n';
    }
    if (other_env_lines(kept) == other_env_lines(*original) &&
        gateway_env_lines(kept) == gateway_env_lines(*original))
      return slot_file(slot);
  }
  return FileBytes(std::move(kept));
}

}  // namespace

Result<std::vector<FileBytes>> files_without_gateway(CliTool tool,
                                                     const std::vector<fs::path>& paths,
                                                     const std::vector<FileBytes>& files,
                                                     const std::vector<BackupSlot>& slots,
                                                     const Urls& urls) {
  switch (tool) {
    case CliTool::ClaudeCode: {
      FileBytes settings =
          TRY(json_without_gateway(tool, paths[0], files[0], slots[0],
                                   "Failed to read settings.json: ", urls, claude_settings));
      FileBytes config = TRY(json_without_gateway(
          tool, paths[1], files[1], slots[1], "Failed to read config.json: ", urls, claude_config));
      return std::vector<FileBytes>{std::move(settings), std::move(config)};
    }
    case CliTool::Codex: {
      FileBytes auth = TRY(codex_auth(paths[0], files[0], slots[0], urls));
      FileBytes config = TRY(codex_config(files[1], slots[1], urls));
      return std::vector<FileBytes>{std::move(auth), std::move(config)};
    }
    case CliTool::Gemini: {
      const bool env_is_ours = env_holds_gateway_entries(files[0], urls);
      FileBytes env = TRY(gemini_env(files[0], slots[0], env_is_ours, urls));
      // selectedType "gemini-api-key" is the gateway's beside its .env
      // entries, or where the slot shows the connect set it: a user's own
      // key has the same.
      FileBytes settings = TRY(json_without_gateway(
          tool, paths[1], files[1], slots[1], "Failed to read settings.json: ", urls,
          [&](Json& root, const Json* original, const Urls&) {
            return gemini_selected_type_is_gateways(root, env_is_ours, &slots[1]) &&
                   gemini_settings(root, original);
          }));
      return std::vector<FileBytes>{std::move(env), std::move(settings)};
    }
    case CliTool::OpenCode: {
      std::vector<FileBytes> configs;
      for (std::size_t i = 0; i < files.size(); ++i)
        configs.push_back(TRY(json_without_gateway(tool, paths[i], files[i], slots[i],
                                                   "Failed to read: ", urls, opencode_config)));
      return configs;
    }
    case CliTool::Cursor: {
      FileBytes settings = TRY(json_without_gateway(tool, paths[0], files[0], slots[0],
                                                    "Failed to read: ", urls, cursor_settings));
      return std::vector<FileBytes>{std::move(settings)};
    }
  }
  return files;
}

Result<std::vector<BackupSlot>> read_user_backup_slots(CliTool tool,
                                                       const std::vector<fs::path>& paths,
                                                       const Urls& urls) {
  std::vector<BackupSlot> slots;
  std::vector<FileBytes> bytes;
  for (const auto& path : paths) {
    slots.push_back(TRY(read_cli_backup_slot(tool, cli_config_file_name(path))));
    // A slot taken from another file is none of this one's (a record that
    // names no such file of the tool's is none Quick Connect wrote: the
    // slot counts as this file's, as one of an earlier version does).
    const auto& from = slots.back().from;
    if (from && names_a_file_like(*from, path) && !same_place(*from, path))
      slots.back() = BackupSlot{};
    bytes.push_back(slots.back().kind == BackupSlot::Kind::Bytes ? FileBytes(slots.back().bytes)
                                                                 : FileBytes());
  }
  const std::vector<bool> gateways = files_holding_gateway_entries(tool, bytes, urls);
  for (std::size_t i = 0; i < slots.size(); ++i)
    if (gateways[i]) slots[i] = BackupSlot{};
  return slots;
}

namespace {

// A file that existed before the connect and is gone since (`codex logout`
// deletes auth.json): its slot is the only copy of the user's file.
bool gone_since(const FileBytes& file, const BackupSlot& slot) {
  return !file && slot.kind == BackupSlot::Kind::Bytes;
}

// Why the slot of a file gone since cannot make it again, or none: its
// folder is gone too (a restore makes no folder), or the slot's records of
// its bits and attributes cannot be used.
std::optional<std::string> cannot_give_back(const BackupSlot& slot, const fs::path& path) {
  std::string why;
  if (slot.attributes_refusal) {
    why = *slot.attributes_refusal;
  } else {
    auto target = base::link_target(path);
    std::error_code ec;
    if (target && fs::is_directory(target->parent_path(), ec)) return std::nullopt;
    why = "its folder " + (target ? *target : path).parent_path().string() + " is missing";
  }
  return path.string() + " is gone and cannot be made again (" + why +
         "), so Quick Connect keeps its backup";
}

// For each file: whether a restore has something to give back there: its
// slot knows the file, and the file holds the gateway's entries, does not
// read (it may hold them), or is gone since.
std::vector<bool> slots_to_give_back(CliTool tool, const std::vector<FileBytes>& files,
                                     const std::vector<BackupSlot>& slots, const Urls& urls) {
  const std::vector<bool> holding = files_holding_gateway_entries(tool, files, urls, &slots);
  const auto unreadable = files_unreadable(tool, files);
  std::vector<bool> out(files.size(), false);
  for (std::size_t i = 0; i < files.size(); ++i)
    out[i] = slots[i].kind != BackupSlot::Kind::Unknown &&
             (holding[i] || unreadable[i] || gone_since(files[i], slots[i]));
  return out;
}

// After a removal or a restore: the folders made for files that are gone
// again go, and the slots end once no file holds the gateway's entries (a
// slot is kept while a file still holds a value the connect set, and while
// its file is gone since: the slot is the only copy).
void end_connection_if_over(CliTool tool, const CliConfigSnapshot& before,
                            const std::vector<FileBytes>& after,
                            const std::vector<BackupSlot>& slots, const Urls& urls) {
  // A file that does not read may well still hold the gateway's entries.
  for (const auto& why : files_unreadable(tool, after))
    if (why) return;
  for (std::size_t i = 0; i < after.size(); ++i)
    if (gone_since(after[i], slots[i])) return;
  bool folders_gone = true;
  for (std::size_t i = 0; i < before.paths.size(); ++i)
    if (!after[i] && !remove_folders_made_for(slots[i], before.paths[i])) folders_gone = false;
  // The slots that know of a folder still to remove stay for the next try.
  if (!folders_gone) return;
  for (const bool holding : files_holding_gateway_entries(tool, after, urls, &slots))
    if (holding) return;
  end_cli_backup_slots(tool);
}

// The files of `paths` whose slots say so are given back from them (a file
// gone since made again); those that cannot be are answered.
std::vector<std::string> give_back_gone_files(const std::vector<fs::path>& paths,
                                              const std::vector<FileBytes>& before,
                                              const std::vector<BackupSlot>& slots,
                                              std::vector<FileBytes>& after) {
  std::vector<std::string> kept;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (!gone_since(before[i], slots[i])) continue;
    if (auto why = cannot_give_back(slots[i], paths[i])) {
      kept.push_back(std::move(*why));
    } else {
      after[i] = slots[i].bytes;
    }
  }
  return kept;
}

CoreError files_kept(std::string_view what, const std::vector<std::string>& kept) {
  std::string text(what);
  for (std::size_t i = 0; i < kept.size(); ++i) text += (i > 0 ? "; " : ": ") + kept[i];
  return CoreError::gateway(text);
}

}  // namespace

Result<std::vector<fs::path>> cli_tool_files_to_give_back(CliTool tool, const Urls& urls) {
  const auto paths = TRY(cli_tool_config_paths(tool));
  std::vector<fs::path> sources = paths;
  std::vector<bool> moved(paths.size(), false);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    auto slot = read_cli_backup_slot(tool, cli_config_file_name(paths[i]));
    if (!slot || slot->kind == BackupSlot::Kind::Unknown || !slot->from ||
        !names_a_file_like(*slot->from, paths[i]) || same_place(*slot->from, paths[i]))
      continue;
    sources[i] = *slot->from;
    moved[i] = true;
  }
  const auto first = std::find(moved.begin(), moved.end(), true);
  if (first == moved.end()) return paths;
  // OpenCode reads its two files together, from one folder.
  if (tool == CliTool::OpenCode) {
    const fs::path folder = sources[first - moved.begin()].parent_path();
    for (std::size_t i = 0; i < paths.size(); ++i) {
      sources[i] = folder / paths[i].filename();
      moved[i] = true;
    }
  }
  // Only while a restore has something to give back there; a file that
  // cannot be looked at cannot be told done with.
  auto files = snapshot_cli_config(sources);
  auto slots = read_user_backup_slots(tool, sources, urls);
  if (!files || !slots) return sources;
  const std::vector<bool> give_back = slots_to_give_back(tool, files->files, *slots, urls);
  for (std::size_t i = 0; i < sources.size(); ++i)
    if (moved[i] && give_back[i]) return sources;
  return paths;
}

std::optional<std::string> cli_tool_connected_elsewhere_note(CliTool tool, const Urls& urls) {
  auto paths = cli_tool_config_paths(tool);
  auto sources = cli_tool_files_to_give_back(tool, urls);
  if (!paths || !sources) return std::nullopt;
  for (std::size_t i = 0; i < paths->size(); ++i) {
    if ((*sources)[i] == (*paths)[i]) continue;
    const std::string name(cli_tool_display_name(tool));
    std::string variable;
    if (tool == CliTool::OpenCode || tool == CliTool::Cursor) {
      const auto xdg = environment_value("XDG_CONFIG_HOME");
      variable =
          xdg ? " (XDG_CONFIG_HOME is " + *xdg + " there)" : " (XDG_CONFIG_HOME is not set there)";
    }
    return name + "'s Quick Connect backup belongs to " + (*sources)[i].string() + ", not to " +
           (*paths)[i].string() + ", where " + name +
           " started from Tarsk's environment reads its configuration" + variable +
           ": remove or restore " + name + " to give " + (*sources)[i].string() +
           " back, then connect again.";
  }
  return std::nullopt;
}

Result<bool> restore_cli_tool_backups(CliTool tool, const Urls& urls) {
  (void)recover_cli_config_files(tool);
  const auto paths = TRY(cli_tool_files_to_give_back(tool, urls));
  const std::string name(cli_tool_display_name(tool));
  bool restored = false;
  for (int attempt = 0;; ++attempt) {
    const CliConfigSnapshot current = TRY(snapshot_cli_config(paths));
    const std::vector<BackupSlot> slots = TRY(read_user_backup_slots(tool, paths, urls));
    // A file that does not read cannot be told the user's own: the slots
    // stay, and the user learns which file and why.
    const auto unreadable = files_unreadable(tool, current.files);
    const bool any_slot = std::any_of(slots.begin(), slots.end(), [](const BackupSlot& slot) {
      return slot.kind != BackupSlot::Kind::Unknown;
    });
    for (std::size_t i = 0; i < paths.size() && any_slot; ++i) {
      if (!unreadable[i]) continue;
      return std::unexpected(CoreError::gateway(
          "Failed to restore " + name + " config: " + paths[i].string() + " does not read (" +
          *unreadable[i] +
          "), so Quick Connect cannot tell whether it still holds its entries; the backup is "
          "kept: mend the file, then restore again"));
    }
    // Only a file that still holds the gateway's entries is the
    // connection's to give back: one the user has made their own since (a
    // new login, the entries taken out by hand) stays theirs. A file gone
    // since (a logout deleted it) comes back: nothing of the user's is
    // there to overwrite.
    const std::vector<bool> holding =
        files_holding_gateway_entries(tool, current.files, urls, &slots);
    std::vector<FileBytes> after = current.files;
    const std::vector<std::string> kept = give_back_gone_files(paths, current.files, slots, after);
    for (std::size_t i = 0; i < paths.size(); ++i) {
      if (!holding[i] || slots[i].kind == BackupSlot::Kind::Unknown) continue;
      after[i] = slots[i].kind == BackupSlot::Kind::Bytes ? FileBytes(slots[i].bytes) : FileBytes();
    }
    const auto kept_or = [&](Result<bool> done) -> Result<bool> {
      if (kept.empty()) return done;
      return std::unexpected(files_kept("Failed to restore " + name + " config", kept));
    };
    if (after == current.files) {
      // Slots that no file needs any more go too.
      end_connection_if_over(tool, current, current.files, slots, urls);
      drop_empty_cli_backup_folder(tool);
      return kept_or(restored);
    }
    TRY(refuse_unwritable_changes(current, after));
    // What is put back before a failure stays put back.
    const AppliedChanges applied = apply_cli_config_files(current, after, &slots, false);
    if (applied.error)
      return std::unexpected(
          CoreError::gateway("Failed to restore backup: " + applied.error->message()));
    if (applied.changed) {
      if (attempt == kChangedFileRetries) return std::unexpected(kept_changing(*applied.changed));
      restored = restored || applied.made > 0;
      continue;
    }
    end_connection_if_over(tool, current, after, slots, urls);
    return kept_or(true);
  }
}

bool cli_tool_has_backup(CliTool tool, const Urls& urls) {
  auto paths = cli_tool_files_to_give_back(tool, urls);
  if (!paths) return false;
  auto current = snapshot_cli_config(*paths);
  auto slots = read_user_backup_slots(tool, *paths, urls);
  if (!current || !slots) return false;
  const std::vector<bool> give_back = slots_to_give_back(tool, current->files, *slots, urls);
  return std::find(give_back.begin(), give_back.end(), true) != give_back.end();
}

std::optional<std::string> cli_tool_half_removed_note(CliTool tool, const Urls& urls) {
  // A connection whose files lie elsewhere: where.
  if (auto elsewhere = cli_tool_connected_elsewhere_note(tool, urls)) return elsewhere;
  auto paths = cli_tool_config_paths(tool);
  if (!paths) return std::nullopt;
  auto current = snapshot_cli_config(*paths);
  auto slots = read_user_backup_slots(tool, *paths, urls);
  if (!current || !slots) return std::nullopt;
  const std::string name(cli_tool_display_name(tool));
  const std::vector<bool> holding =
      files_holding_gateway_entries(tool, current->files, urls, &*slots);
  // A connected file the user broke, or one its CLI refuses (a comment in
  // a file of Claude Code's): what the remove and the restore say.
  const bool any_slot = std::any_of(slots->begin(), slots->end(), [](const BackupSlot& slot) {
    return slot.kind != BackupSlot::Kind::Unknown;
  });
  const auto unreadable = files_unreadable(tool, current->files);
  for (std::size_t i = 0; i < paths->size(); ++i)
    if (unreadable[i] && (any_slot || holding[i]))
      return (*paths)[i].string() + " does not read (" + *unreadable[i] + "): " + name +
             " will not use it" + (any_slot ? ", and Quick Connect keeps its backup" : "") +
             ": mend the file.";
  // OpenCode's and Cursor's connect writes one file (OpenCode reads its
  // two as one): they have no half.
  if (tool == CliTool::OpenCode || tool == CliTool::Cursor) return std::nullopt;
  std::optional<std::size_t> held;
  std::optional<std::size_t> left;
  for (std::size_t i = 0; i < paths->size(); ++i) {
    if (holding[i] && !held) held = i;
    if (!holding[i] && !left) left = i;
  }
  if (!held || !left) return std::nullopt;
  // A connect writes the files in order, and so do a remove and a restore:
  // the first written and the next not yet is a connect stopped between.
  if (*held < *left)
    return name + "'s configuration is half connected: " + (*paths)[*held].string() +
           " holds Tarsk's entries, and " + (*paths)[*left].string() +
           " does not yet: connect or restore again.";
  return name + "'s configuration is half removed: " + (*paths)[*held].string() +
         " still holds Tarsk's entries, and " + (*paths)[*left].string() +
         " no longer does: remove or restore again.";
}

Result<void> remove_cli_tool_config(CliTool tool, std::string_view base_url, const Urls& urls) {
  (void)recover_cli_config_files(tool);
  const auto paths = TRY(cli_tool_files_to_give_back(tool, urls));
  const std::string name(cli_tool_display_name(tool));
  for (int attempt = 0;; ++attempt) {
    const CliConfigSnapshot snapshot = TRY(snapshot_cli_config(paths));
    const std::vector<FileBytes>& before = snapshot.files;
    const std::vector<BackupSlot> slots = TRY(read_user_backup_slots(tool, paths, urls));

    auto after = files_without_gateway(tool, paths, before, slots, urls);
    if (!after) {
      return std::unexpected(CoreError::gateway(
          "Failed to remove " + name + " config fields (rolled back): " + after.error().display()));
    }
    // A file the connect replaced whole and that is gone since comes back
    // whole, as one that still held the gateway's would.
    const std::vector<std::string> kept = give_back_gone_files(paths, before, slots, *after);
    TRY(refuse_unwritable_changes(snapshot, *after));
    const AppliedChanges applied = apply_cli_config_files(snapshot, *after, &slots, true);
    if (applied.error) {
      return std::unexpected(failed_operation("Failed to remove " + name + " config fields",
                                              ": " + applied.error->display(), applied.not_undone));
    }
    if (applied.changed) {
      if (!applied.not_undone.empty())
        return std::unexpected(failed_operation("Failed to remove " + name + " config fields",
                                                ": " + kept_changing(*applied.changed).display(),
                                                applied.not_undone));
      if (attempt == kChangedFileRetries) return std::unexpected(kept_changing(*applied.changed));
      continue;
    }
    auto connected = read_cli_tool_connection(tool, paths, base_url);
    if (connected && !*connected) {
      end_connection_if_over(tool, snapshot, *after, slots, urls);
      if (!kept.empty())
        return std::unexpected(files_kept("Removed Tarsk's entries from " + name, kept));
      return {};
    }
    const std::vector<std::string> not_undone = rollback_cli_config(snapshot, *after);
    if (!connected) {
      return std::unexpected(failed_operation("Post-disconnect validation error for " + name,
                                              ": " + connected.error().display(), not_undone));
    }
    return std::unexpected(
        failed_operation("Disconnect validation failed for " + name +
                             ": gateway config still present after field removal",
                         "", not_undone));
  }
}

}  // namespace tarsk::core::cli_config
