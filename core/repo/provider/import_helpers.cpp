#include "core/repo/provider/import_helpers.hpp"

#include <nlohmann/json.hpp>

#include <cstdlib>

#include "base/unicode.hpp"
#include "core/crypto.hpp"
#include "core/file_store.hpp"

namespace tarsk::core {
namespace {

using base::unicode::trim_white_space;
using base::unicode::unicode_lower;

std::optional<std::string_view> usable_env_value(std::optional<std::string_view> value) {
  if (!value || !base::unicode::validate_utf8(*value)) return std::nullopt;
  return value;
}

std::optional<std::string_view> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

// The trimmed text of a string member, or none when it is not a string or
// nothing is left after trimming.
std::optional<std::string> trimmed_string(const nlohmann::ordered_json& value) {
  if (!value.is_string()) return std::nullopt;
  std::string_view trimmed = trim_white_space(value.get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

constexpr std::string_view kModelMembers[] = {"model",        "defaultModel",  "default_model",
                                              "primaryModel", "primary_model", "ANTHROPIC_MODEL",
                                              "GEMINI_MODEL"};

}  // namespace

Result<std::filesystem::path> cc_switch_db_path(std::optional<std::string_view> home,
                                                std::optional<std::string_view> user_profile) {
  std::optional<std::string_view> folder = usable_env_value(home);
  if (!folder) folder = usable_env_value(user_profile);
  if (!folder) return std::unexpected(CoreError::not_found("Could not determine home directory"));
  return std::filesystem::path(*folder) / ".cc-switch" / "cc-switch.db";
}

Result<std::filesystem::path> cc_switch_db_path() {
  return cc_switch_db_path(env_value("HOME"), env_value("USERPROFILE"));
}

std::optional<std::string> read_text_column(const base::sqlite::Statement& row,
                                            std::string_view column) {
  auto type = row.column_type(column);
  if (!type) return std::nullopt;
  if (*type == base::sqlite::ColumnType::Text) {
    auto text = row.get_text(column);
    if (!text) return std::nullopt;
    std::string_view trimmed = trim_white_space(*text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
  }
  if (*type == base::sqlite::ColumnType::Integer) {
    auto number = row.get_int64(column);
    if (!number) return std::nullopt;
    return std::to_string(*number);
  }
  return std::nullopt;
}

std::optional<std::string> find_string_by_keys(const nlohmann::ordered_json& value,
                                               const std::vector<std::string_view>& keys) {
  if (value.is_array()) {
    for (const auto& element : value) {
      if (auto found = find_string_by_keys(element, keys)) return found;
    }
    return std::nullopt;
  }
  if (!value.is_object()) return std::nullopt;
  for (std::string_view key : keys) {
    auto member = value.find(key);
    if (member == value.end()) continue;
    if (auto text = trimmed_string(*member)) return text;
  }
  // Iterating an object yields its member values in member order.
  for (const auto& member : value) {
    if (auto found = find_string_by_keys(member, keys)) return found;
  }
  return std::nullopt;
}

void collect_model_value(const nlohmann::ordered_json& value, std::vector<std::string>& out) {
  if (value.is_string()) {
    if (auto text = trimmed_string(value)) out.push_back(std::move(*text));
    return;
  }
  if (value.is_array()) {
    for (const auto& element : value) collect_model_value(element, out);
    return;
  }
  if (!value.is_object()) return;
  for (std::string_view name : {"id", "model", "name"}) {
    auto member = value.find(name);
    if (member == value.end()) continue;
    // Only the first member present counts, whatever its kind.
    if (auto text = trimmed_string(*member)) out.push_back(std::move(*text));
    return;
  }
}

void collect_model_names(const nlohmann::ordered_json& value, std::vector<std::string>& out) {
  if (value.is_array()) {
    for (const auto& element : value) collect_model_names(element, out);
    return;
  }
  if (!value.is_object()) return;
  for (std::string_view name : kModelMembers) {
    auto member = value.find(name);
    if (member != value.end()) collect_model_value(*member, out);
  }
  if (auto models = value.find("models"); models != value.end()) collect_model_value(*models, out);
  for (const auto& member : value) collect_model_names(member, out);
}

bool is_placeholder_key(std::string_view key) {
  const std::string lowered = unicode_lower(trim_white_space(key));
  if (lowered.empty()) return true;
  for (std::string_view mark : {"*", "\u2022", "xxx", "redacted", "your-api-key", "your_key"}) {
    if (lowered.find(mark) != std::string::npos) return true;
  }
  return false;
}

std::string sha256_hex_of_parts(const std::vector<std::string_view>& parts) {
  std::string bytes;
  for (std::string_view part : parts) {
    bytes.append(part);
    bytes.push_back('\0');
  }
  return sha256_hex(bytes);
}

std::string candidate_key_prefix(std::string_view key) { return secret_display_prefix(key); }

void push_unique_string(std::vector<std::string>& list, std::string text) {
  for (const auto& existing : list) {
    if (existing == text) return;
  }
  list.push_back(std::move(text));
}

std::string base_url_match_key(std::string_view base_url) {
  std::string_view text = trim_white_space(base_url);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  while (!text.empty() && text.back() == '!') text.remove_suffix(1);
  return std::string(text);
}

std::string api_path_match_key(std::optional<std::string_view> path) {
  std::string_view text = trim_white_space(path.value_or(std::string_view()));
  while (!text.empty() && text.back() == '!') text.remove_suffix(1);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  return std::string(text);
}

}  // namespace tarsk::core
