/*
 * Reads a tool's own configuration files as the tool would and takes the gateway address and key
 * out of them. A switch picks the reader for the tool, and each reader has three outcomes: an
 * error, an empty optional when the files do not name a complete connection, or the entries. The
 * connection check sits on top of that and compares the address found with the one asked for. The
 * environment note starts from entries already read and works out whether variables would override
 * them; OpenCode's case repeats the merge with the variables' layers added. Readers other than
 * OpenCode's take `paths` by position, so the list must keep the order of cli_tool_config_paths.
 */
#include "core/repo/cli_config/cli_connection.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "core/repo/cli_config/env_file.hpp"
#include "core/repo/cli_config/gateway_entries.hpp"
#include "core/repo/cli_config/jsonc.hpp"
#include "core/repo/cli_config/toml_splice.hpp"

namespace tarsk::core::cli_config {
namespace {

using Entries = std::optional<CliToolEntries>;
using Paths = std::vector<std::filesystem::path>;

// Follows links, so a link to nothing counts as a missing file. A lookup that fails also gives
// false, and a reader then reports no entries instead of an error.
bool file_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// The entries of a URL and a key text, when both are texts and the key is
// not empty.
Entries entries_of(const std::string* url, const std::string* key) {
  // The key alone has to hold something: an empty address still makes entries, which then match no
  // non-empty base URL.
  if (url == nullptr || key == nullptr || key->empty()) return std::nullopt;
  return CliToolEntries{*url, *key};
}

// Empty when the size cannot be found out, so a caller can tell that from an empty file, whose
// size is 0.
std::optional<std::uintmax_t> size_of_file(const std::filesystem::path& path) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec) return std::nullopt;
  return size;
}

// Uses paths[0], settings.json, alone. The size is checked before the file is read, so an
// oversized file that would not parse still gives no entries and no error.
Result<Entries> claude_entries(const Paths& paths) {
  if (!file_exists(paths[0])) return Entries();
  // A size that cannot be found counts as 0 and lets the file through, so that the read below
  // reports the failure. The bound is inclusive: 2097152 bytes are still read, 2097153 are not.
  if (size_of_file(paths[0]).value_or(0) > kClaudeCodeSettingsMaxBytes) return Entries();
  const Json settings = TRY(read_jsonc_file(paths[0], CliTool::ClaudeCode));
  const Json* env = object_member(settings, "env");
  if (env == nullptr) return Entries();
  return entries_of(text_member(*env, "ANTHROPIC_BASE_URL"),
                    text_member(*env, "ANTHROPIC_AUTH_TOKEN"));
}

// Here paths[0] is auth.json and paths[1] is config.toml. The key is settled before the TOML is
// opened, so a broken config.toml is no error for a user who has no key in auth.json.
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
  // Builds model_providers.any.<name> on a copy, so `any` keeps its two parts for the later calls.
  auto at = [&](const char* name) {
    TomlPath path = any;
    path.emplace_back(name);
    return path;
  };
  const auto url = document->string_at(at("base_url"));
  // Both spellings of a table count, [model_providers.any] as well as any = { ... }. A value of
  // another kind under the same name gives no entries.
  const auto is_table = [&](const TomlPath& path) {
    const TomlKind kind = document->kind(path);
    return kind == TomlKind::Table || kind == TomlKind::InlineTable;
  };
  // A text that is absent compares unequal to the expected one, so a missing "model_provider" or
  // "wire_api" fails here like a wrong one and needs no test of its own. The address is the one
  // value with no fixed text to match, hence the separate test of `url`.
  if (document->string_at({"model_provider"}) != "any" || !is_table({"model_providers"}) ||
      !is_table(any) || !url || document->bool_at(at("requires_openai_auth")) != true ||
      document->string_at(at("wire_api")) != "responses")
    return Entries();
  return CliToolEntries{*url, *key};
}

// Needs both files: paths[0] is .env and paths[1] is settings.json. The address and key come from
// the first, and the second decides whether they count at all.
Result<Entries> gemini_entries(const Paths& paths) {
  if (!file_exists(paths[0]) || !file_exists(paths[1])) return Entries();
  auto env_text = read_text_file(paths[0]);
  if (!env_text)
    return std::unexpected(
        CoreError::gateway("Failed to read .env: " + env_text.error().message()));
  // Gives values, not a result: from here on .env can lack an entry but cannot fail.
  const GeminiEnvValues env = read_gemini_env(*env_text);
  const Json settings = TRY(read_jsonc_file(paths[1], CliTool::Gemini));
  const Json* security = object_member(settings, "security");
  const Json* auth = security != nullptr ? object_member(*security, "auth") : nullptr;
  // With another sign-in method selected the key in .env is not what the CLI uses, so the files
  // name no connection even when both variables are there.
  if (auth == nullptr || !text_equals(*auth, "selectedType", "gemini-api-key")) return Entries();
  // The optionals become pointers, null for a missing one, to fit entries_of. They point into
  // `env`, which lives until the texts are copied into the result.
  return entries_of(env.cli_base_url ? &*env.cli_base_url : nullptr,
                    env.api_key ? &*env.api_key : nullptr);
}

// OpenCode's reading of its files: opencode.jsonc merged over
// opencode.json, an object member by member, any other value replaced.
void merge_over(Json& base, const Json& over) {
  // Merges in place and recursively. {"a":{"x":1,"y":2}} under {"a":{"y":3}} becomes
  // {"a":{"x":1,"y":3}}, while {"a":5} over it replaces the whole object. A null in `over`
  // replaces as well; it does not delete the member.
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

// The entries of OpenCode's configuration as merged from its files.
Entries opencode_entries_of(const Json& config) {
  // Each step goes on only when the one before found an object, so a gap anywhere on the way
  // leaves `options` null.
  const Json* provider = object_member(config, "provider");
  const Json* tarsk = provider != nullptr ? object_member(*provider, "tarsk") : nullptr;
  const Json* options = tarsk != nullptr ? object_member(*tarsk, "options") : nullptr;
  const std::string* model = text_member(config, "model");
  // The order of the tests matters: non-null `options` implies non-null `tarsk`, which is what
  // allows the dereference in the second test.
  if (options == nullptr || !text_equals(*tarsk, "npm", kOpenCodeProviderPackage) ||
      model == nullptr || !model->starts_with(kOpenCodeProviderPrefix))
    return Entries();
  return entries_of(text_member(*options, "baseURL"), text_member(*options, "apiKey"));
}

// `any` says whether at least one of the files was there. The merged value cannot tell, since no
// files and a file holding {} both give an empty object.
Result<Json> opencode_merged(const Paths& paths, bool& any) {
  Json config = Json::object();
  any = false;
  // The merge order is fixed by name and not taken from `paths`: that list puts opencode.jsonc
  // first when it exists, and merging in its order would let opencode.json win.
  for (const char* name : {"opencode.json", "opencode.jsonc"}) {
    const auto path = std::find_if(paths.begin(), paths.end(), [&](const std::filesystem::path& p) {
      return p.filename() == name;
    });
    // A file that is missing is skipped, but one that is there and does not parse ends the whole
    // merge with its error.
    if (path == paths.end() || !file_exists(*path)) continue;
    merge_over(config, TRY(read_jsonc_file(*path, CliTool::OpenCode)));
    any = true;
  }
  return config;
}

Result<Entries> opencode_entries(const Paths& paths) {
  bool any = false;
  const Json config = TRY(opencode_merged(paths, any));
  if (!any) return Entries();
  return opencode_entries_of(config);
}

Result<Entries> cursor_entries(const Paths& paths) {
  if (!file_exists(paths[0])) return Entries();
  const Json settings = TRY(read_jsonc_file(paths[0], CliTool::Cursor));
  // The dots are part of the key's name: both are single members of the root, not a path into
  // nested objects.
  return entries_of(text_member(settings, "openai.apiBaseUrl"),
                    text_member(settings, "openai.apiKey"));
}

}  // namespace

// Finds the files through the environment at the time of the call, so it fails when no home folder
// can be determined.
Result<std::optional<CliToolEntries>> read_cli_tool_entries(CliTool tool) {
  return read_cli_tool_entries(tool, TRY(cli_tool_config_paths(tool)));
}

Result<std::optional<CliToolEntries>> read_cli_tool_entries(CliTool tool, const Paths& paths) {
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
  return read_cli_tool_connection(tool, TRY(cli_tool_config_paths(tool)), base_url);
}

Result<bool> read_cli_tool_connection(CliTool tool, const Paths& paths, std::string_view base_url) {
  const Entries entries = TRY(read_cli_tool_entries(tool, paths));
  // False covers both no entries and entries for another address. A caller who needs to tell them
  // apart has to read the entries itself.
  return entries && entries->base_url == base_url;
}

namespace {

// A folder as the file system resolves it, without a closing separator.
std::filesystem::path resolved(const std::filesystem::path& folder) {
  // Links are followed for the part of the path that exists; when that fails the path is only
  // tidied as text. Both sides of a comparison go through here, so a folder and a link to it come
  // out equal.
  std::error_code ec;
  std::filesystem::path out = std::filesystem::weakly_canonical(folder, ec);
  if (ec) out = folder.lexically_normal();
  // A trailing separator leaves an empty file name: "/home/u/.claude/" is cut to "/home/u/.claude"
  // and then equals the folder written without it. The root has itself as parent and stays "/".
  if (!out.has_filename() && out.has_parent_path()) out = out.parent_path();
  return out;
}

// A variable naming another configuration folder than the one Quick
// Connect writes.
std::optional<std::string> moved_folder(const char* variable, const std::filesystem::path& written,
                                        std::string_view name, std::string_view what) {
  const auto folder = environment_value(variable);
  // An unset or empty variable gives no note, and neither does one that names the written folder
  // by another spelling or through a link.
  if (!folder || resolved(*folder) == resolved(written)) return std::nullopt;
  return std::string(variable) + " is set to " + *folder +
         " in Tarsk's environment: " + std::string(name) + " started from it reads its " +
         std::string(what) + " there, not from " + written.string() +
         ", where Quick Connect wrote them, so it will not use the gateway.";
}

}  // namespace

// `entries` should be what read_cli_tool_entries gave for the same tool, as the Gemini CLI and
// OpenCode cases compare the environment with it. The result is advice: where the paths or the
// files cannot be read there is no note, and no error either.
std::optional<std::string> cli_tool_environment_note(CliTool tool, const CliToolEntries& entries) {
  auto paths = cli_tool_config_paths(tool);
  if (!paths || paths->empty()) return std::nullopt;
  const std::string name(cli_tool_display_name(tool));
  switch (tool) {
    case CliTool::ClaudeCode: {
      if (auto moved =
              moved_folder("CLAUDE_CONFIG_DIR", (*paths)[0].parent_path(), name, "settings"))
        return moved;
      return std::nullopt;
    }
    case CliTool::Codex:
      return moved_folder("CODEX_HOME", (*paths)[0].parent_path(), name, "configuration");
    case CliTool::Gemini: {
      // Gemini CLI loads .env without overriding a variable already set.
      if (auto key = environment_value(std::string(kGeminiApiKey).c_str());
          key && *key != entries.key)
        return std::string(kGeminiApiKey) +
               " is set in Tarsk's environment: Gemini CLI started from it keeps that key over "
               "the one in " +
               (*paths)[0].string() + " and sends it to the gateway, which refuses it.";
      // Reached when the key raises no objection, so with both variables in the way the note
      // speaks of the key alone. An address is no secret and is shown.
      if (auto url = environment_value(std::string(kGoogleGeminiBaseUrlKey).c_str());
          url && *url != entries.base_url)
        return std::string(kGoogleGeminiBaseUrlKey) + " is set to " + *url +
               " in Tarsk's environment: Gemini CLI started from it keeps that address over "
               "the gateway's in " +
               (*paths)[0].string() + ", so it will not use the gateway.";
      return std::nullopt;
    }
    case CliTool::OpenCode: {
      // OpenCode merges OPENCODE_CONFIG's file over its own, and the text of
      // OPENCODE_CONFIG_CONTENT over them all (never shown: it may hold
      // keys).
      const auto custom = environment_value("OPENCODE_CONFIG");
      const auto content = environment_value("OPENCODE_CONFIG_CONTENT");
      if (!custom && !content) return std::nullopt;
      bool any = false;
      // Starts from the merged files so that the variables' layers can go on top in the order
      // OpenCode applies them. `any` is not looked at here: with no files the base is an empty
      // object, which the variables may still fill.
      auto config = opencode_merged(*paths, any);
      // A failure of the tool's own files is left to read_cli_tool_entries, which reports it.
      if (!config) return std::nullopt;
      const std::string custom_intro = custom ? "OPENCODE_CONFIG is set to " + *custom +
                                                    " in Tarsk's environment: OpenCode started "
                                                    "from it reads that file over its own"
                                              : std::string();
      const std::string content_intro =
          "OPENCODE_CONFIG_CONTENT is set in Tarsk's environment: OpenCode started from it "
          "reads that text over its files";
      // A file that does not read ends the matter here, before OPENCODE_CONFIG_CONTENT is looked
      // at.
      if (custom) {
        auto over = read_jsonc_file(*custom, CliTool::OpenCode);
        if (!over) return custom_intro + ", and " + over.error().message() + ".";
        merge_over(*config, *over);
      }
      if (content) {
        auto over = parse_jsonc(*content, json_dialect_of(CliTool::OpenCode));
        if (!over) return content_intro + ", and it does not read (" + over.error().message + ").";
        merge_over(*config, *over);
      }
      // Judges the outcome and not the mere presence of the variables: a custom file that sets an
      // unrelated option leaves address and key as they were and gives no note. Both have to
      // match, so the same address with another key is still reported.
      const Entries merged = opencode_entries_of(*config);
      if (merged && merged->base_url == entries.base_url && merged->key == entries.key)
        return std::nullopt;
      // The text decides when it is set: it is read last.
      if (content)
        return content_intro + ", and what it sets there keeps OpenCode off the gateway.";
      // One of the two variables is set at this point, so without a content text `custom` is there
      // and its introduction is filled in.
      return custom_intro + ", and what it sets there keeps OpenCode off the gateway.";
    }
    case CliTool::Cursor:
      return std::nullopt;
  }
  return std::nullopt;
}

// Explains what claude_entries passes over in silence: an oversized file simply yields no entries
// there. The two bounds must agree, or a file could be ignored without a note.
std::optional<std::string> cli_tool_file_too_large_note(CliTool tool) {
  if (tool != CliTool::ClaudeCode) return std::nullopt;
  auto paths = cli_tool_config_paths(tool);
  if (!paths) return std::nullopt;
  const auto size = size_of_file((*paths)[0]);
  if (!size || *size <= kClaudeCodeSettingsMaxBytes) return std::nullopt;
  return (*paths)[0].string() + " is longer than Claude Code reads (" + std::to_string(*size) +
         " bytes, at most " + std::to_string(kClaudeCodeSettingsMaxBytes) +
         "): Claude Code ignores it, so it will not use the gateway.";
}

// Each way out before the last line answers true, the CLI's default, so a failure at most leads to
// a needless hint about trust.
bool gemini_folder_trust_applies() {
  auto paths = cli_tool_config_paths(CliTool::Gemini);
  if (!paths || !file_exists((*paths)[1])) return true;
  auto settings = read_jsonc_file((*paths)[1], CliTool::Gemini);
  if (!settings) return true;
  const Json* security = object_member(*settings, "security");
  const Json* trust = security != nullptr ? object_member(*security, "folderTrust") : nullptr;
  if (trust == nullptr) return true;
  const auto enabled = trust->find("enabled");
  // Nothing but a real boolean false turns the answer to false; a text "false" or a missing member
  // leaves it true.
  return enabled == trust->end() || !enabled->is_boolean() || enabled->get<bool>();
}

}  // namespace tarsk::core::cli_config
