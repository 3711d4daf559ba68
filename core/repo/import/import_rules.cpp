#include "core/repo/import/import_rules.hpp"

#include <nlohmann/json.hpp>

#include "base/unicode.hpp"
#include "core/url_parse.hpp"

namespace tarsk::core {

using nlohmann::ordered_json;

ordered_json import_warning_to_json(const ImportWarning& warning) {
  ordered_json out = ordered_json::object();
  out["code"] = warning.code;
  out["message"] = warning.message;
  out["sourceId"] = warning.source_id ? ordered_json(*warning.source_id) : ordered_json();
  return out;
}

ordered_json import_warnings_to_json(const std::vector<ImportWarning>& warnings) {
  ordered_json out = ordered_json::array();
  for (const ImportWarning& warning : warnings) out.push_back(import_warning_to_json(warning));
  return out;
}

ordered_json import_summary_to_json(const ImportSummary& summary) {
  ordered_json out = ordered_json::object();
  out["importedConversationCount"] = summary.imported_conversation_count;
  out["importedMessageCount"] = summary.imported_message_count;
  out["importedFileCount"] = summary.imported_file_count;
  out["importedProviderCount"] = summary.imported_provider_count;
  out["importedRoleCount"] = summary.imported_role_count;
  out["skippedDuplicateConversationCount"] = summary.skipped_duplicate_conversation_count;
  out["skippedDuplicateRoleCount"] = summary.skipped_duplicate_role_count;
  out["skippedEmptyAssistantCount"] = summary.skipped_empty_assistant_count;
  out["warnings"] = import_warnings_to_json(summary.warnings);
  return out;
}

ordered_json import_summary_to_json(const KelivoImportSummary& summary) {
  ordered_json out = ordered_json::object();
  out["importedConversationCount"] = summary.imported_conversation_count;
  out["importedMessageCount"] = summary.imported_message_count;
  out["importedFileCount"] = summary.imported_file_count;
  out["importedProviderCount"] = summary.imported_provider_count;
  out["skippedDuplicateConversationCount"] = summary.skipped_duplicate_conversation_count;
  out["warnings"] = import_warnings_to_json(summary.warnings);
  return out;
}

ordered_json import_summary_to_json(const ChatGptImportSummary& summary) {
  ordered_json out = ordered_json::object();
  out["importedConversationCount"] = summary.imported_conversation_count;
  out["importedMessageCount"] = summary.imported_message_count;
  out["skippedDuplicateConversationCount"] = summary.skipped_duplicate_conversation_count;
  out["warnings"] = import_warnings_to_json(summary.warnings);
  return out;
}

bool is_usable_api_key(std::string_view key) {
  const std::string_view trimmed = base::unicode::trim_white_space(key);
  return !trimmed.empty() && trimmed.find('*') == std::string_view::npos;
}

std::vector<std::string> kelivo_usable_api_keys(const std::optional<std::string>& api_key,
                                                const std::vector<KelivoKeyEntry>& api_keys) {
  std::vector<std::string> keys;
  if (api_key && is_usable_api_key(*api_key)) {
    keys.emplace_back(base::unicode::trim_white_space(*api_key));
  }
  for (const KelivoKeyEntry& entry : api_keys) {
    if (entry.is_enabled == false || !is_usable_api_key(entry.key)) continue;
    std::string trimmed(base::unicode::trim_white_space(entry.key));
    bool seen = false;
    for (const std::string& key : keys) seen = seen || key == trimmed;
    if (!seen) keys.push_back(std::move(trimmed));
  }
  return keys;
}

namespace {

struct WordType {
  std::string_view word;
  ProviderType::Value type;
};

constexpr WordType kCompatibleWords[] = {
    {"silicon", ProviderType::siliconflow},
    {"deepseek", ProviderType::deepseek},
    {"grok", ProviderType::xai},
    {"xai", ProviderType::xai},
    {"zhipu", ProviderType::glm},
    {"glm", ProviderType::glm},
};

constexpr WordType kNameWords[] = {
    {"claude", ProviderType::anthropic},  {"anthropic", ProviderType::anthropic},
    {"gemini", ProviderType::gemini},     {"google", ProviderType::gemini},
    {"deepseek", ProviderType::deepseek}, {"silicon", ProviderType::siliconflow},
    {"grok", ProviderType::xai},          {"xai", ProviderType::xai},
    {"zhipu", ProviderType::glm},         {"glm", ProviderType::glm},
};

constexpr WordType kTypeWords[] = {
    {"claude", ProviderType::anthropic},
    {"anthropic", ProviderType::anthropic},
    {"google", ProviderType::gemini},
    {"gemini", ProviderType::gemini},
    {"deepseek", ProviderType::deepseek},
    {"grok", ProviderType::xai},
    {"xai", ProviderType::xai},
    {"zhipu", ProviderType::glm},
    {"glm", ProviderType::glm},
    {"silicon", ProviderType::siliconflow},
    {"siliconflow", ProviderType::siliconflow},
};

template <std::size_t N>
ProviderType first_word_in(std::string_view words, const WordType (&table)[N],
                           ProviderType fallback) {
  for (const WordType& entry : table) {
    if (words.find(entry.word) != std::string_view::npos) return entry.type;
  }
  return fallback;
}

}  // namespace

ProviderType kelivo_provider_type(std::string_view entry_id, const std::optional<std::string>& name,
                                  const std::optional<std::string>& provider_type,
                                  std::optional<bool> use_response_api) {
  const std::string type_word =
      base::unicode::unicode_lower(base::unicode::trim_white_space(provider_type.value_or("")));
  const std::string name_words = base::unicode::unicode_lower(entry_id) + " " +
                                 base::unicode::unicode_lower(name.value_or(""));
  if (type_word == "openai" && use_response_api == true) return ProviderType::openai_responses;
  if (type_word == "openai" || type_word == "openai-compat" || type_word == "openai_compat") {
    return first_word_in(name_words, kCompatibleWords, ProviderType::openai);
  }
  for (const WordType& entry : kTypeWords) {
    if (type_word == entry.word) return entry.type;
  }
  return first_word_in(name_words, kNameWords, ProviderType::custom);
}

std::pair<std::string, std::optional<std::string>> split_api_url(std::string_view base_url) {
  std::string_view text = base::unicode::trim_white_space(base_url);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  const std::optional<ParsedUrl> url = parse_absolute_url(text);
  if (!url || !url->host || url->host->empty()) return {std::string(text), std::nullopt};
  std::string host = url->scheme + "://" + *url->host;
  if (url->port) host += ":" + std::to_string(*url->port);
  std::string_view path = url->path;
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return {std::move(host), std::nullopt};
  return {std::move(host), std::string(path)};
}

std::string replace_control_chars(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 || byte == 0x7F) && c != '\t' && c != '\n' && c != '\r') c = ' ';
  }
  return out;
}

std::vector<Attachment> attachments_named_in_text(const std::vector<ImportedFile>& files,
                                                  std::string_view text) {
  std::vector<Attachment> out;
  for (const ImportedFile& file : files) {
    if (text.find(file.id) == std::string_view::npos &&
        text.find(file.file_name) == std::string_view::npos) {
      continue;
    }
    Attachment attachment;
    attachment.id = file.id;
    attachment.file_type = file.file_type;
    attachment.file_name = file.file_name;
    attachment.file_path = file.file_path;
    attachment.file_size = file.size < 0 ? 0 : static_cast<std::uint64_t>(file.size);
    out.push_back(std::move(attachment));
  }
  return out;
}

std::string_view imported_models_on_conflict() {
  return "ON CONFLICT (provider_id, model_id) DO NOTHING";
}

}  // namespace tarsk::core
