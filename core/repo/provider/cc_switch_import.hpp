#pragma once

// The CC Switch reader: turns the provider configurations that the CC Switch
// tool keeps in its own SQLite database into import candidates (provider
// type, API host and path, key, model ids, and what importing would do), and
// the rule that decides which provider of ours a candidate corresponds to.
//
//   auto path = TRY(cc_switch_db_path());
//   auto entries = TRY(scan_cc_switch_providers(pool, master_key, path));
//
// The CC Switch database is opened read-only and never created or written;
// the reader keeps nothing between calls.

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sqlite/connection.hpp"
#include "core/crypto.hpp"
#include "core/db.hpp"
#include "core/error.hpp"
#include "core/types/provider_config.hpp"
#include "core/types/provider_type.hpp"

namespace tarsk::core {

// What importing a candidate would do; written as the enumerator's name.
enum class CcSwitchImportStatus {
  ready,           // nothing matches: a new provider is created
  add_key,         // a provider matches and lacks the key (or is an unsaved template)
  already_exists,  // a stored provider matches and holds the same key
  unsupported,     // cannot be imported; the candidate's reason says why
};

std::string_view cc_switch_import_status_text(CcSwitchImportStatus status);

// One importable configuration as the interface sees it (the key itself
// never leaves the core).
//
// JSON form, keys in this order: id, source_app, name, provider_type (its
// key), api_host, api_path (null when absent), key_prefix, models, status,
// reason (null when absent).
struct CcSwitchImportCandidate {
  // 64 lower-case hexadecimal digits, stable while the configuration is.
  std::string id;
  std::string source_app;
  std::string name;
  ProviderType provider_type = ProviderType::custom;
  // Origin plus any path that is not a known endpoint path; empty without a
  // usable URL.
  std::string api_host;
  std::optional<std::string> api_path;
  // Empty when there is no usable key.
  std::string key_prefix;
  // Ascending by bytes, without repeats.
  std::vector<std::string> models;
  CcSwitchImportStatus status = CcSwitchImportStatus::ready;
  std::optional<std::string> reason;

  nlohmann::ordered_json to_json() const;
  bool operator==(const CcSwitchImportCandidate&) const = default;
};

// One result of the scan.
struct CcSwitchScanEntry {
  CcSwitchImportCandidate candidate;
  // The key found in the configuration, trimmed (possibly a placeholder).
  std::optional<std::string> plain_key;
  // Set exactly when the candidate is unsupported.
  bool blocked = false;

  bool operator==(const CcSwitchScanEntry&) const = default;
};

// The reasons of an unsupported candidate.
inline constexpr std::string_view kCcSwitchOAuthReason =
    "OAuth providers cannot be imported because no reusable API key is available";
inline constexpr std::string_view kCcSwitchNoKeyReason =
    "No readable API key was found in this CC Switch provider";
inline constexpr std::string_view kCcSwitchNoEndpointReason =
    "No valid endpoint URL was found in this CC Switch provider";

// Reads the CC Switch database at `cc_switch_db` (read-only, never created)
// and returns one entry per distinct candidate id, in the order the
// database gives its `providers` rows. A file that cannot be found, or a
// database without a `providers` table, gives an empty list. Problems of one
// configuration make it unsupported (OAuth; no key or a placeholder; no
// endpoint URL, or one that gives no HTTP(S) host); failing to open or query either
// database fails the whole scan. The status of each supported candidate
// comes from `find_matching_provider` and, for a stored match, from
// comparing its keys (decrypted with `master_key`; keys that do not decrypt
// are passed over) with the candidate's key.
Result<std::vector<CcSwitchScanEntry>> scan_cc_switch_providers(
    const DbPool& pool, const MasterKey& master_key, const std::filesystem::path& cc_switch_db);

// The first provider of `list_provider_configs` (stored providers, then the
// unsaved built-in templates) that the candidate corresponds to, or none.
Result<std::optional<ProviderConfig>> find_matching_provider(
    const DbPool& pool, const CcSwitchImportCandidate& candidate);

// The matching rule: same provider type; equal `base_url_match_key` of the
// API hosts; and `api_path_match_key` of the paths equal, or one of them
// empty while the other is the type's default endpoint path ("/v1/chat/
// completions" for openai, "/v1/responses" for openai_responses,
// "/v1/messages" for anthropic; other types have none). Exact comparisons.
bool provider_matches_cc_switch_candidate(const ProviderConfig& provider,
                                          const CcSwitchImportCandidate& candidate);

// Whether the CC Switch database has a table of that name.
Result<bool> cc_switch_table_exists(base::sqlite::Connection& cc_switch, std::string_view table);

// The provider type of a CC Switch configuration, decided on its wire format
// (empty when unknown), its application type and the base URL found in its
// settings (empty when none); case is ignored.
ProviderType cc_switch_provider_type(std::string_view wire_format, std::string_view app_type,
                                     std::string_view settings_url);

// API host and path of an endpoint URL. The URL is trimmed and parsed
// (WHATWG rules); one that does not parse, is not HTTP or HTTPS, or has no
// host gives an empty host and no path. The path, trailing "/" removed, is
// split off as `api_path` when it is a known endpoint path; otherwise it
// stays on the host. Query and fragment are dropped.
struct CcSwitchEndpoint {
  std::string api_host;
  std::optional<std::string> api_path;
  bool operator==(const CcSwitchEndpoint&) const = default;
};
CcSwitchEndpoint split_cc_switch_endpoint(std::string_view url);

}  // namespace tarsk::core
