#pragma once

// The provider imports: the configurations of the CC Switch tool
// (`scan_cc_switch_provider_imports`, `import_cc_switch_provider_configs`)
// and a provider handed over as a deep link
// (`import_provider_from_deep_link`).
//
// Raw API keys never leave the core: the scan shows only their display
// prefix, and nothing here writes a key to the log or into an error text.
// The import reads the CC Switch database again and decides again, at import
// time, which provider a candidate goes to and whether its key is already
// there; it does not trust what the interface saw at scan time.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/dispatch/dispatcher.hpp"
#include "base/json/error.hpp"
#include "core/error.hpp"
#include "core/repo/provider/cc_switch_import.hpp"

namespace tarsk::app {

struct AppState;

// The CC Switch and deep-link provider import commands.
std::vector<CommandSpec> provider_import_commands();

// ---- CC Switch

// What an import did. JSON form, keys in this order: created_count,
// added_key_count, reused_count, skipped_count, provider_ids.
struct CcSwitchImportResult {
  std::uint32_t created_count = 0;    // a provider was created for the candidate
  std::uint32_t added_key_count = 0;  // the key went to a provider that existed
  std::uint32_t reused_count = 0;     // the provider already held the key
  std::uint32_t skipped_count = 0;    // chosen but unsupported, or without a key
  // Every provider an imported candidate created or used, once, in the order
  // the candidates reached them.
  std::vector<std::string> provider_ids;

  Json to_json() const;
  bool operator==(const CcSwitchImportResult&) const = default;
};

// The candidates of the CC Switch database at `cc_switch_db` (the result of
// locating it; its error is answered as is), in the reader's order. A
// missing file gives no candidates.
ArgResult<std::vector<core::CcSwitchImportCandidate>> scan_cc_switch_imports(
    const AppState& state, const core::Result<std::filesystem::path>& cc_switch_db);

// Imports the candidates whose ids are in `candidate_ids` (unknown and
// repeated ids are ignored): takes the import snapshot, reads the CC Switch
// database again, and for each chosen candidate in the reader's order reuses
// the matching provider (storing a built-in template first when that is the
// match) or creates one, adds the key unless the provider holds it, and adds
// the candidate's models the provider lacks; then infers catalogue metadata
// for every model the import added. The first failure ends the import with
// its text; what was written before it stays.
ArgResult<CcSwitchImportResult> import_cc_switch_candidates(
    const AppState& state, const core::Result<std::filesystem::path>& cc_switch_db,
    const std::vector<std::string>& candidate_ids);

// The reasoning profile a model added by the import carries, by the
// provider's type; none for the types the CC Switch reader never assigns.
std::optional<std::string> cc_switch_reasoning_profile(core::ProviderType type);

// ---- Deep link

// The `input` argument: an object with the four required texts (unknown
// members skipped), or an array of them in the order name, baseurl, apikey,
// type.
struct DeepLinkProviderImportInput {
  std::string name;
  std::string baseurl;
  std::string apikey;
  std::string type;

  static base::json::ReadResult<DeepLinkProviderImportInput> from_json(
      const nlohmann::ordered_json& value);
  bool operator==(const DeepLinkProviderImportInput&) const = default;
};

// JSON form, keys in this order: provider_id, provider_name,
// created_provider, added_key, reused_key.
struct DeepLinkProviderImportResult {
  std::string provider_id;
  std::string provider_name;
  bool created_provider = false;
  bool added_key = false;
  bool reused_key = false;

  Json to_json() const;
  bool operator==(const DeepLinkProviderImportResult&) const = default;
};

// Validates the input (name, key, type, base URL, in this order; Validation
// errors "Provider name is required", "API key is required",
// "Unsupported provider type: {type}" and those of `normalize_base_url`),
// then reuses the first stored provider of that type whose base URL
// normalises to the same text, or creates one, and stores the key with it
// unless the provider already holds it. An existing provider is otherwise
// left as it is.
core::Result<DeepLinkProviderImportResult> import_deep_link_provider(
    const AppState& state, const DeepLinkProviderImportInput& input);

}  // namespace tarsk::app
