#include "core/repo/cli_config/gateway_entries.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "base/json/parse.hpp"
#include "base/unicode.hpp"
#include "core/repo/cli_config/env_file.hpp"
#include "core/repo/cli_config/jsonc.hpp"
#include "core/repo/cli_config/toml_splice.hpp"

namespace tarsk::core::cli_config {
namespace {

std::optional<Json> json_object(const FileBytes& bytes) {
  if (!bytes || !base::unicode::validate_utf8(*bytes)) return std::nullopt;
  auto value = parse_jsonc(*bytes);
  if (!value || !value->is_object()) return std::nullopt;
  return std::move(*value);
}

bool codex_toml_holds_entries(const FileBytes& bytes, const std::vector<std::string>& urls) {
  if (!bytes || !base::unicode::validate_utf8(*bytes)) return false;
  auto document = TomlDocument::parse(*bytes);
  if (!document) return false;
  if (document->string_at({"model_provider"}) == "any") return true;
  if (document->string_at({"model_providers", "any", "name"}) == kCodexProviderName) return true;
  const auto url = document->string_at({"model_providers", "any", "base_url"});
  return url && is_gateway_url(*url, urls);
}

}  // namespace

bool is_gateway_key(std::string_view text) {
  constexpr std::string_view kPrefix = "tk-";
  return text.size() == kPrefix.size() + 64 && text.starts_with(kPrefix) &&
         std::all_of(text.begin() + kPrefix.size(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool is_gateway_url(std::string_view url, const std::vector<std::string>& gateway_urls) {
  return std::find(gateway_urls.begin(), gateway_urls.end(), url) != gateway_urls.end();
}

bool env_holds_gateway_entries(const FileBytes& env, const std::vector<std::string>& urls) {
  if (!env || !base::unicode::validate_utf8(*env)) return false;
  // A URL line alone is the gateway's only when it names a gateway URL: the
  // user's own proxy may sit under either name. Beside a gateway key it is
  // the gateway's whatever it names, as that key shows.
  for (const std::string_view line : env_file_lines(*env)) {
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
                                                const std::vector<std::string>& urls) {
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
      if (auto settings = json_object(files[1]); settings && holding[0]) {
        const Json* security = object_member(*settings, "security");
        const Json* auth = security != nullptr ? object_member(*security, "auth") : nullptr;
        holding[1] = auth != nullptr && text_equals(*auth, "selectedType", "gemini-api-key");
      }
      break;
    case CliTool::OpenCode:
      if (auto config = json_object(files[0])) {
        const Json* provider = object_member(*config, "provider");
        const std::string* model = text_member(*config, "model");
        holding[0] = (provider != nullptr && provider->contains("tarsk")) ||
                     (model != nullptr && model->starts_with(kOpenCodeProviderPrefix));
      }
      break;
    case CliTool::Cursor:
      if (auto settings = json_object(files[0]))
        holding[0] =
            gateway_key_at(*settings, "openai.apiKey") || url_at(*settings, "openai.apiBaseUrl");
      break;
  }
  return holding;
}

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
