/*
 * Decides, file by file, whether a coding tool's config bytes carry entries that a gateway connect
 * wrote. files_holding_gateway_entries picks the checks for the tool, parses each file and hands
 * the result to per-tool predicates, which rest on an exact key shape, a URL list or a fixed name.
 * files_unreadable walks the same list in the same order and explains the files that those checks
 * pass over as holding nothing. The functions keep no state between calls and change none of their
 * inputs. The JSON helpers at the end return pointers into the document they are given, so that
 * document has to outlive them.
 */
#include "core/repo/cli_config/gateway_entries.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "base/unicode.hpp"
#include "core/repo/cli_config/env_file.hpp"
#include "core/repo/cli_config/jsonc.hpp"
#include "core/repo/cli_config/toml_splice.hpp"

namespace tarsk::core::cli_config {
namespace {

using Urls = std::vector<std::string>;

// Gives nullopt alike for a missing file, invalid UTF-8, a parse error and a root that is not an
// object, so callers cannot tell these apart; files_unreadable reports the reasons.
std::optional<Json> json_object(const FileBytes& bytes) {
  if (!bytes || !base::unicode::validate_utf8(*bytes)) return std::nullopt;
  auto value = parse_jsonc(*bytes);
  if (!value || !value->is_object()) return std::nullopt;
  return std::move(*value);
}

// Either sign is enough: model_provider "any" still counts after its table has been deleted, and
// the table counts while model_provider names something else.
bool codex_toml_holds_entries(const FileBytes& bytes, const Urls& urls) {
  if (!bytes || !base::unicode::validate_utf8(*bytes)) return false;
  auto document = TomlDocument::parse(*bytes);
  if (!document) return false;
  return codex_table_is_gateways(*document, urls) || codex_provider_is_gateways(*document, urls);
}

const TomlPath kCodexAny = {"model_providers", "any"};

bool is_table(TomlKind kind) { return kind == TomlKind::Table || kind == TomlKind::InlineTable; }

}  // namespace

// The length must be exactly 3 + 64 = 67 characters. It is tested first, which also keeps the
// iterator offset past the prefix in range. One upper-case digit makes the text a foreign key.
bool is_gateway_key(std::string_view text) {
  constexpr std::string_view kPrefix = "tk-";
  return text.size() == kPrefix.size() + 64 && text.starts_with(kPrefix) &&
         std::all_of(text.begin() + kPrefix.size(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool is_gateway_url(std::string_view url, const Urls& gateway_urls) {
  return std::find(gateway_urls.begin(), gateway_urls.end(), url) != gateway_urls.end();
}

bool codex_table_is_gateways(const TomlDocument& config, const Urls& urls) {
  if (!is_table(config.kind(kCodexAny))) return false;
  TomlPath name = kCodexAny;
  name.emplace_back("name");
  TomlPath base_url = kCodexAny;
  base_url.emplace_back("base_url");
  // The name settles it without a look at the URL, so a table whose base_url is no longer in the
  // list is still recognised.
  if (config.string_at(name) == kCodexProviderName) return true;
  const auto url = config.string_at(base_url);
  return url && is_gateway_url(*url, urls);
}

bool codex_provider_is_gateways(const TomlDocument& config, const Urls& urls) {
  // An absent model_provider compares unequal to "any" as well, and so ends here.
  if (config.string_at({"model_provider"}) != "any") return false;
  // "any" names no provider of Codex's own: without a table of that name it
  // is what a connect left.
  return config.kind(kCodexAny) == TomlKind::Missing || codex_table_is_gateways(config, urls);
}

bool opencode_provider_is_gateways(const Json& config, const Urls& urls) {
  const Json* provider = object_member(config, "provider");
  const Json* tarsk = provider != nullptr ? object_member(*provider, "tarsk") : nullptr;
  if (tarsk == nullptr) return false;
  const Json* options = object_member(*tarsk, "options");
  // Both places are tried because the entry's layout varies. Within one place a key or a URL
  // suffices; `options` is null when absent or not an object.
  for (const Json* place : {tarsk, options}) {
    if (place == nullptr) continue;
    const std::string* url = text_member(*place, "baseURL");
    if (gateway_key_at(*place, "apiKey") || (url != nullptr && is_gateway_url(*url, urls)))
      return true;
  }
  return false;
}

bool opencode_model_is_gateways(const Json& config, const Urls& urls) {
  const std::string* model = text_member(config, "model");
  if (model == nullptr || !model->starts_with(kOpenCodeProviderPrefix)) return false;
  const Json* provider = object_member(config, "provider");
  // A "provider" that is not an object counts as absent here. A "tarsk" member of any type counts
  // as present, though, and then has to pass the provider check: "tarsk/default" beside "tarsk": 5
  // gives false.
  return provider == nullptr || !provider->contains("tarsk") ||
         opencode_provider_is_gateways(config, urls);
}

bool gemini_selected_type_is_gateways(const Json& settings, bool env_is_gateways,
                                      const BackupSlot* slot) {
  const auto selected_type = [](const Json& root) -> const std::string* {
    const Json* security = object_member(root, "security");
    const Json* auth = security != nullptr ? object_member(*security, "auth") : nullptr;
    return auth != nullptr ? text_member(*auth, "selectedType") : nullptr;
  };
  const std::string* now = selected_type(settings);
  if (now == nullptr || *now != "gemini-api-key") return false;
  // The .env evidence comes first because it needs no slot. Without it only the backup can show
  // who set the type, and a null or Unknown slot leaves the answer at false.
  if (env_is_gateways) return true;
  if (slot == nullptr || slot->kind == BackupSlot::Kind::Unknown) return false;
  if (slot->kind == BackupSlot::Kind::Absent) return true;
  const auto before = json_object(slot->bytes);
  if (!before) return false;
  // `then` points into `before`, which must stay alive through the comparison. A backup with no
  // selectedType or a different one gives true; one that already said "gemini-api-key" gives
  // false, as the connect changed nothing there.
  const std::string* then = selected_type(*before);
  return then == nullptr || *then != *now;
}

bool env_holds_gateway_entries(const FileBytes& env, const Urls& urls) {
  if (!env || !base::unicode::validate_utf8(*env)) return false;
  // A URL line alone is the gateway's only when it names a gateway URL: the
  // user's own proxy may sit under either name. Beside a gateway key it is
  // the gateway's whatever it names, as that key shows.
  for (const std::string_view line : env_file_lines(*env)) {
    // Lines that yield no key are skipped. A URL line that does not match does not end the search,
    // since a gateway key may follow further down.
    const auto key = env_line_key(line);
    if (!key) continue;
    const std::string_view value = env_line_value(line);
    if ((*key == kGeminiApiKey || *key == kGoogleApiKey) && is_gateway_key(value)) return true;
    if ((*key == kGeminiBaseUrlKey || *key == kGoogleGeminiBaseUrlKey) &&
        is_gateway_url(value, urls))
      return true;
  }
  return false;
}

std::vector<bool> files_holding_gateway_entries(CliTool tool, const std::vector<FileBytes>& files,
                                                const Urls& urls,
                                                const std::vector<BackupSlot>* slots) {
  // Starts all false, so a file that is missing or fails to parse keeps that answer. The fixed
  // indices below rely on the caller passing the tool's files in list order and in full.
  std::vector<bool> holding(files.size(), false);
  const auto url_at = [&](const Json& object, std::string_view key) {
    const std::string* text = text_member(object, key);
    return text != nullptr && is_gateway_url(*text, urls);
  };
  switch (tool) {
    case CliTool::ClaudeCode:
      if (auto settings = json_object(files[0])) {
        const Json* env = object_member(*settings, "env");
        holding[0] = gateway_key_at(*settings, "apiKey") || url_at(*settings, "apiBaseUrl") ||
                     (env != nullptr && (gateway_key_at(*env, "ANTHROPIC_AUTH_TOKEN") ||
                                         url_at(*env, "ANTHROPIC_BASE_URL")));
      }
      if (auto config = json_object(files[1]))
        holding[1] = text_equals(*config, "primaryApiKey", "any");
      break;
    case CliTool::Codex:
      if (auto auth = json_object(files[0])) holding[0] = gateway_key_at(*auth, "OPENAI_API_KEY");
      holding[1] = codex_toml_holds_entries(files[1], urls);
      break;
    case CliTool::Gemini:
      holding[0] = env_holds_gateway_entries(files[0], urls);
      // holding[0] has to be settled before this call, because the verdict on .env is evidence for
      // the settings file. Slot 1 belongs to this same file.
      if (auto settings = json_object(files[1]))
        holding[1] = gemini_selected_type_is_gateways(*settings, holding[0],
                                                      slots != nullptr ? &(*slots)[1] : nullptr);
      break;
    case CliTool::OpenCode:
      for (std::size_t i = 0; i < files.size(); ++i) {
        // Each file is judged alone: a "tarsk/..." model counts in a file without the provider
        // even when another file defines it.
        if (auto config = json_object(files[i]))
          holding[i] = opencode_provider_is_gateways(*config, urls) ||
                       opencode_model_is_gateways(*config, urls);
      }
      break;
    case CliTool::Cursor:
      // The dotted names are single literal keys of the root object, not paths into nested
      // objects.
      if (auto settings = json_object(files[0]))
        holding[0] =
            gateway_key_at(*settings, "openai.apiKey") || url_at(*settings, "openai.apiBaseUrl");
      break;
  }
  return holding;
}

std::vector<std::optional<std::string>> files_unreadable(CliTool tool,
                                                         const std::vector<FileBytes>& files) {
  std::vector<std::optional<std::string>> why(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    const FileBytes& bytes = files[i];
    if (!bytes) continue;
    if (!base::unicode::validate_utf8(*bytes)) {
      why[i] = std::string(kNotUtf8Text);
      continue;
    }
    // These positions must agree with the indices used in files_holding_gateway_entries.
    const bool toml = tool == CliTool::Codex && i == 1;
    const bool env = tool == CliTool::Gemini && i == 0;
    if (env) continue;  // any text reads as lines
    if (toml) {
      if (auto document = TomlDocument::parse(*bytes); !document)
        why[i] = "Failed to parse TOML: " + document.error().message();
    } else if (auto value = parse_jsonc(*bytes, json_dialect_of(tool)); !value) {
      why[i] = "Failed to parse JSON: " + value.error().message;
    }
  }
  return why;
}

// The pointer refers to the string inside `object` and holds only while that member is neither
// changed nor removed. Null covers a missing key, another type and a non-object parent.
const std::string* text_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return nullptr;
  return found->get_ptr<const std::string*>();
}

const Json* object_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  if (found == object.end() || !found->is_object()) return nullptr;
  return &*found;
}

Json* object_member(Json& object, std::string_view key) {
  // Casting const away is sound because the caller's object was not const to begin with; the
  // lookup rules stay in one place.
  return const_cast<Json*>(object_member(static_cast<const Json&>(object), key));
}

bool text_equals(const Json& object, std::string_view key, std::string_view expected) {
  const std::string* text = text_member(object, key);
  return text != nullptr && *text == expected;
}

bool gateway_key_at(const Json& object, std::string_view key) {
  const std::string* text = text_member(object, key);
  return text != nullptr && is_gateway_key(*text);
}

}  // namespace tarsk::core::cli_config
