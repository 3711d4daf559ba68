#include "core/repo/provider/cc_switch_import.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <set>
#include <system_error>

#include "base/json/parse.hpp"
#include "base/json/read.hpp"
#include "base/json/value.hpp"
#include "base/result.hpp"
#include "base/unicode.hpp"
#include "core/repo/provider/import_helpers.hpp"
#include "core/repo/provider/provider_listing.hpp"
#include "core/repo/provider/provider_repo.hpp"
#include "core/url_parse.hpp"

namespace tarsk::core {
namespace {

using Json = nlohmann::ordered_json;
using base::json::optional_json;
using base::unicode::equals_ignoring_ascii_case;
using base::unicode::unicode_lower;

// The host of OpenAI's public API; a configuration whose settings URL names
// it is an OpenAI provider rather than a custom one.
constexpr std::string_view kOpenAiApiHost = "api.openai.com";

constexpr std::array<std::string_view, 7> kKnownEndpointPaths = {
    "/v1/chat/completions", "/v1/responses", "/v1/messages", "/v1beta/models",
    "/v4/chat/completions", "/v2/rerank",    "/v1/rerank"};

const std::vector<std::string_view> kWireFormatKeys = {"api_format", "apiFormat", "wire_api",
                                                       "wireApi"};
const std::vector<std::string_view> kApiKeyKeys = {"apiKey",
                                                   "api_key",
                                                   "apikey",
                                                   "key",
                                                   "authToken",
                                                   "auth_token",
                                                   "ANTHROPIC_API_KEY",
                                                   "ANTHROPIC_AUTH_TOKEN",
                                                   "OPENAI_API_KEY",
                                                   "GEMINI_API_KEY",
                                                   "GOOGLE_API_KEY"};
const std::vector<std::string_view> kBaseUrlKeys = {"baseUrl",
                                                    "base_url",
                                                    "apiBaseUrl",
                                                    "api_base_url",
                                                    "endpoint",
                                                    "endpointUrl",
                                                    "endpoint_url",
                                                    "url",
                                                    "ANTHROPIC_BASE_URL",
                                                    "OPENAI_BASE_URL",
                                                    "GEMINI_API_BASE_URL",
                                                    "GOOGLE_GEMINI_BASE_URL"};
const std::vector<std::string_view> kAuthTypeKeys = {"authType", "auth_type", "authMethod",
                                                     "auth_method", "type"};

constexpr std::chrono::milliseconds kBusyTimeout{5000};

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The first of the column names that gives a value.
std::optional<std::string> read_first_column(const base::sqlite::Statement& row,
                                             std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    if (auto value = read_text_column(row, name)) return value;
  }
  return std::nullopt;
}

std::optional<std::string_view> default_endpoint_path(ProviderType type) {
  switch (type) {
    case ProviderType::openai:
      return "/v1/chat/completions";
    case ProviderType::openai_responses:
      return "/v1/responses";
    case ProviderType::anthropic:
      return "/v1/messages";
    default:
      return std::nullopt;
  }
}

// ---- Endpoint URLs ----

bool is_single_dot_segment(std::string_view segment) {
  return segment == "." || equals_ignoring_ascii_case(segment, "%2e");
}

bool is_double_dot_segment(std::string_view segment) {
  return segment == ".." || equals_ignoring_ascii_case(segment, ".%2e") ||
         equals_ignoring_ascii_case(segment, "%2e.") ||
         equals_ignoring_ascii_case(segment, "%2e%2e");
}

// The path percent-encode set, for the bytes of UTF-8 text.
bool in_path_encode_set(unsigned char c) {
  if (c <= 0x1F || c >= 0x7F) return true;
  switch (c) {
    case ' ':
    case '"':
    case '#':
    case '<':
    case '>':
    case '?':
    case '`':
    case '{':
    case '}':
      return true;
    default:
      return false;
  }
}

// The serialised path of a URL with a special scheme (WHATWG path state):
// "\" counts as "/", "." and ".." segments (also percent-encoded) are
// resolved, and bytes of the path percent-encode set are percent-encoded.
// The caller has checked that the text parses as such a URL.
std::string special_url_path(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string input;
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);
  }
  std::string_view rest = input;
  rest.remove_prefix(std::min(rest.size(), rest.find(':') + 1));
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  const std::size_t authority_end = rest.find_first_of("/\\?#");
  rest = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (!rest.empty()) rest.remove_prefix(1);  // the "/" or "\" that starts the path

  std::vector<std::string> segments;
  std::string buffer;
  for (std::size_t i = 0; i <= rest.size(); ++i) {
    const bool at_end = i == rest.size();
    if (at_end || rest[i] == '/' || rest[i] == '\\') {
      if (is_double_dot_segment(buffer)) {
        if (!segments.empty()) segments.pop_back();
        if (at_end) segments.emplace_back();
      } else if (is_single_dot_segment(buffer)) {
        if (at_end) segments.emplace_back();
      } else {
        segments.push_back(buffer);
      }
      buffer.clear();
      continue;
    }
    const auto c = static_cast<unsigned char>(rest[i]);
    if (in_path_encode_set(c)) {
      buffer += fmt::format("%{:02X}", c);
    } else {
      buffer.push_back(static_cast<char>(c));
    }
  }
  std::string path;
  for (const auto& segment : segments) path += "/" + segment;
  return path.empty() ? "/" : path;
}

// ---- Reading the CC Switch database ----

struct CcSwitchRecord {
  std::string id;
  std::string name;
  std::string app_type;
  std::optional<std::string> wire_format;
  Json settings;
};

// Provider id to endpoint URL: a provider's last default row, else its first.
Result<std::map<std::string, std::string>> read_endpoints(base::sqlite::Connection& conn) {
  std::map<std::string, std::string> endpoints;
  if (!TRY(cc_switch_table_exists(conn, "provider_endpoints"))) return endpoints;
  auto stmt = TRY(conn.prepare("SELECT * FROM provider_endpoints"));
  while (TRY(stmt.step())) {
    auto provider_id = read_first_column(stmt, {"provider_id", "providerId"});
    auto url = read_first_column(stmt, {"url", "base_url", "baseUrl"});
    if (!provider_id || !url) continue;
    const std::string is_default = unicode_lower(read_text_column(stmt, "is_default").value_or(""));
    if (is_default == "1" || is_default == "true") {
      endpoints[*provider_id] = std::move(*url);
    } else {
      endpoints.try_emplace(std::move(*provider_id), std::move(*url));
    }
  }
  return endpoints;
}

Result<std::vector<CcSwitchRecord>> read_records(base::sqlite::Connection& conn) {
  std::vector<CcSwitchRecord> records;
  auto stmt = TRY(conn.prepare("SELECT * FROM providers"));
  while (TRY(stmt.step())) {
    CcSwitchRecord record;
    auto id = read_text_column(stmt, "id");
    record.id = id ? std::move(*id) : sha256_hex_of_parts({"missing-id"});
    auto name = read_text_column(stmt, "name");
    record.name = name ? std::move(*name) : record.id;
    record.app_type = read_first_column(stmt, {"app_type", "app", "appType"}).value_or("unknown");
    record.wire_format = read_first_column(stmt, {"api_format", "apiFormat", "wire_api"});
    record.settings = Json::object();
    if (auto text = read_first_column(stmt, {"settings_config", "settingsConfig"})) {
      // Another program's file: a repeated key keeps its last value, as
      // that program's own reader would. Nesting deeper than the strict
      // reader's limit reads as no settings, so that the recursive searches
      // below cannot exhaust the stack.
      if (auto parsed = base::json::parse(*text)) record.settings = base::json::read_any(*parsed);
    }
    records.push_back(std::move(record));
  }
  return records;
}

// The reason a configuration cannot be imported, if any.
std::optional<std::string_view> unsupported_reason(const std::optional<std::string>& wire_format,
                                                   const Json& settings,
                                                   const std::optional<std::string>& key,
                                                   bool usable_endpoint) {
  const bool oauth_wire = wire_format && contains(unicode_lower(*wire_format), "oauth");
  const auto auth_type = find_string_by_keys(settings, kAuthTypeKeys);
  if (oauth_wire || (auth_type && contains(unicode_lower(*auth_type), "oauth"))) {
    return kCcSwitchOAuthReason;
  }
  if (!key || is_placeholder_key(*key)) return kCcSwitchNoKeyReason;
  if (!usable_endpoint) return kCcSwitchNoEndpointReason;
  return std::nullopt;
}

// The status of a supported candidate: what importing it would do now.
Result<CcSwitchImportStatus> import_status(const DbPool& pool, const MasterKey& master_key,
                                           const CcSwitchImportCandidate& candidate,
                                           const std::string& key) {
  auto match = TRY(find_matching_provider(pool, candidate));
  if (!match) return CcSwitchImportStatus::ready;
  if (match->id.starts_with("builtin_")) return CcSwitchImportStatus::add_key;
  const ProviderConfig provider = TRY(get_provider(pool, match->id));
  for (const auto& stored : provider.keys) {
    auto plain = decrypt_secret(stored.key_encrypted, master_key);
    if (plain && *plain == key) return CcSwitchImportStatus::already_exists;
  }
  return CcSwitchImportStatus::add_key;
}

Result<CcSwitchScanEntry> build_entry(const DbPool& pool, const MasterKey& master_key,
                                      const CcSwitchRecord& record,
                                      const std::map<std::string, std::string>& endpoints) {
  const std::optional<std::string> wire_format =
      record.wire_format ? record.wire_format
                         : find_string_by_keys(record.settings, kWireFormatKeys);
  const std::optional<std::string> settings_url =
      find_string_by_keys(record.settings, kBaseUrlKeys);
  const ProviderType type =
      cc_switch_provider_type(wire_format.value_or(""), record.app_type, settings_url.value_or(""));
  std::optional<std::string> key = find_string_by_keys(record.settings, kApiKeyKeys);
  std::optional<std::string> endpoint = settings_url;
  if (auto found = endpoints.find(record.id); found != endpoints.end()) endpoint = found->second;

  std::vector<std::string> models;
  collect_model_names(record.settings, models);
  std::sort(models.begin(), models.end());
  models.erase(std::unique(models.begin(), models.end()), models.end());

  CcSwitchScanEntry entry;
  CcSwitchImportCandidate& candidate = entry.candidate;
  candidate.source_app = record.app_type;
  candidate.name = record.name;
  candidate.provider_type = type;
  candidate.models = std::move(models);
  if (endpoint) {
    CcSwitchEndpoint split = split_cc_switch_endpoint(*endpoint);
    candidate.api_host = std::move(split.api_host);
    candidate.api_path = std::move(split.api_path);
  }
  const bool usable_key = key && !is_placeholder_key(*key);
  if (usable_key) candidate.key_prefix = candidate_key_prefix(*key);
  candidate.id =
      sha256_hex_of_parts({record.app_type, record.id, record.name, type.as_str(),
                           candidate.api_host, candidate.api_path.value_or(""), key.value_or("")});
  entry.plain_key = std::move(key);

  // An endpoint that gives no host is as good as none: importing it would
  // store a provider without an address.
  const bool usable_endpoint = endpoint && !candidate.api_host.empty();
  if (auto reason =
          unsupported_reason(wire_format, record.settings, entry.plain_key, usable_endpoint)) {
    candidate.status = CcSwitchImportStatus::unsupported;
    candidate.reason = std::string(*reason);
    entry.blocked = true;
    return entry;
  }
  candidate.status = TRY(import_status(pool, master_key, candidate, *entry.plain_key));
  return entry;
}

}  // namespace

std::string_view cc_switch_import_status_text(CcSwitchImportStatus status) {
  switch (status) {
    case CcSwitchImportStatus::ready:
      return "ready";
    case CcSwitchImportStatus::add_key:
      return "add_key";
    case CcSwitchImportStatus::already_exists:
      return "already_exists";
    case CcSwitchImportStatus::unsupported:
      return "unsupported";
  }
  return "unsupported";
}

nlohmann::ordered_json CcSwitchImportCandidate::to_json() const {
  Json out = Json::object();
  out["id"] = id;
  out["source_app"] = source_app;
  out["name"] = name;
  out["provider_type"] = std::string(provider_type.as_str());
  out["api_host"] = api_host;
  out["api_path"] = optional_json(api_path);
  out["key_prefix"] = key_prefix;
  out["models"] = models;
  out["status"] = std::string(cc_switch_import_status_text(status));
  out["reason"] = optional_json(reason);
  return out;
}

ProviderType cc_switch_provider_type(std::string_view wire_format, std::string_view app_type,
                                     std::string_view settings_url) {
  const std::string wire = unicode_lower(wire_format);
  const std::string app = unicode_lower(app_type);
  const bool openai_host = contains(unicode_lower(settings_url), kOpenAiApiHost);
  if (contains(wire, "anthropic") || contains(wire, "messages")) return ProviderType::anthropic;
  if (contains(wire, "responses") || contains(wire, "codex")) return ProviderType::openai_responses;
  if (contains(wire, "gemini") || contains(app, "gemini")) return ProviderType::gemini;
  if (contains(wire, "chat_completions") || contains(wire, "chat-completions")) {
    return openai_host ? ProviderType::openai : ProviderType::custom;
  }
  if (contains(app, "claude")) return ProviderType::anthropic;
  if (contains(app, "codex")) return ProviderType::openai_responses;
  return openai_host ? ProviderType::openai : ProviderType::custom;
}

CcSwitchEndpoint split_cc_switch_endpoint(std::string_view url) {
  const std::string_view trimmed = base::unicode::trim_white_space(url);
  auto parsed = parse_absolute_url(trimmed);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") || !parsed->host ||
      parsed->host->empty()) {
    return {};
  }
  std::string origin = parsed->scheme + "://" + *parsed->host;
  if (parsed->port) origin += ":" + std::to_string(*parsed->port);

  std::string path = special_url_path(trimmed);
  while (!path.empty() && path.back() == '/') path.pop_back();
  const bool known = std::find(kKnownEndpointPaths.begin(), kKnownEndpointPaths.end(), path) !=
                     kKnownEndpointPaths.end();
  if (known) return {std::move(origin), std::move(path)};
  return {origin + path, std::nullopt};
}

bool provider_matches_cc_switch_candidate(const ProviderConfig& provider,
                                          const CcSwitchImportCandidate& candidate) {
  if (provider.provider_type != candidate.provider_type) return false;
  if (base_url_match_key(provider.api_host) != base_url_match_key(candidate.api_host)) return false;
  const std::string provider_path = api_path_match_key(provider.api_path);
  const std::string candidate_path = api_path_match_key(candidate.api_path);
  if (provider_path == candidate_path) return true;
  const auto default_path = default_endpoint_path(candidate.provider_type);
  if (!default_path) return false;
  const std::string default_key = api_path_match_key(*default_path);
  return (provider_path.empty() && candidate_path == default_key) ||
         (candidate_path.empty() && provider_path == default_key);
}

Result<std::optional<ProviderConfig>> find_matching_provider(
    const DbPool& pool, const CcSwitchImportCandidate& candidate) {
  auto providers = TRY(list_provider_configs(pool));
  for (auto& provider : providers) {
    if (provider_matches_cc_switch_candidate(provider, candidate)) return std::move(provider);
  }
  return std::nullopt;
}

Result<bool> cc_switch_table_exists(base::sqlite::Connection& cc_switch, std::string_view table) {
  auto stmt =
      TRY(cc_switch.prepare("SELECT name FROM sqlite_master WHERE type='table' AND name=?"));
  TRY(stmt.bind(1, table));
  return TRY(stmt.step());
}

Result<std::vector<CcSwitchScanEntry>> scan_cc_switch_providers(
    const DbPool& pool, const MasterKey& master_key, const std::filesystem::path& cc_switch_db) {
  std::error_code unreadable;
  const auto file = std::filesystem::status(cc_switch_db, unreadable);
  if (unreadable || !std::filesystem::exists(file)) return std::vector<CcSwitchScanEntry>();

  // Read-only: the file is neither created nor written.
  auto conn =
      TRY(base::sqlite::Connection::open(cc_switch_db, base::sqlite::Connection::Mode::ReadOnly));
  TRY(conn.set_busy_timeout(kBusyTimeout));
  if (!TRY(cc_switch_table_exists(conn, "providers"))) return std::vector<CcSwitchScanEntry>();
  const auto endpoints = TRY(read_endpoints(conn));
  const auto records = TRY(read_records(conn));

  std::vector<CcSwitchScanEntry> entries;
  std::set<std::string> seen;
  for (const auto& record : records) {
    auto entry = TRY(build_entry(pool, master_key, record, endpoints));
    if (!seen.insert(entry.candidate.id).second) continue;
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace tarsk::core
