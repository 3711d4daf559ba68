#include "app/commands/providers/provider_import_commands.hpp"

#include <nlohmann/json.hpp>

#include <set>
#include <string_view>
#include <utility>

#include "app/commands/providers/import_metadata.hpp"
#include "app/state/app_state.hpp"
#include "base/json/read.hpp"
#include "base/json/record_table.hpp"
#include "base/log.hpp"
#include "base/result.hpp"
#include "base/unicode.hpp"
#include "core/crypto.hpp"
#include "core/repo/provider/import_helpers.hpp"
#include "core/repo/provider/provider_listing.hpp"
#include "core/repo/provider/provider_repo.hpp"
#include "core/repo/provider/provider_rules.hpp"
#include "core/types/model_heuristics.hpp"

namespace tarsk::app {
namespace {

constexpr std::string_view kProviderImportCommandsLogTarget = "tarsk_lib::commands::providers";

using base::unicode::trim_white_space;

// Whether one of the provider's keys decrypts to exactly `plain_key`. Keys
// that do not decrypt are passed over, enabled or not.
bool provider_holds_key(const core::ProviderConfig& provider, std::string_view plain_key,
                        const core::MasterKey& master_key) {
  for (const auto& key : provider.keys) {
    auto secret = core::decrypt_secret(key.key_encrypted, master_key);
    if (secret && *secret == plain_key) return true;
  }
  return false;
}

// Encrypts `plain_key` and stores it as a new key of the provider, with its
// display prefix.
core::Result<void> store_new_key(const AppState& state, const std::string& provider_id,
                                 std::string_view plain_key, std::string prefix) {
  const std::string encrypted = TRY(core::encrypt_secret(plain_key, state.master_key));
  TRY(core::add_provider_key_record(state.db, provider_id, encrypted, prefix));
  return {};
}

// A model the CC Switch import adds for an id the provider lacks; the
// metadata refresh at the end of the import fills in the rest.
core::Model imported_model(const core::ProviderConfig& provider, const std::string& model_id) {
  core::Model model;
  model.provider_id = provider.id;
  model.model_id = model_id;
  model.name = model_id;
  auto [type, capabilities] = core::infer_model_type(model_id, model_id);
  model.model_type = type;
  model.capabilities = std::move(capabilities);
  model.enabled = true;
  if (auto profile = cc_switch_reasoning_profile(provider.provider_type)) {
    core::ModelParamOverrides overrides;
    overrides.reasoning_profile = std::move(*profile);
    model.param_overrides = std::move(overrides);
  }
  return model;
}

enum class ImportOutcome { created, added_key, reused };

// Imports one supported candidate with a key; gives the provider it went to
// and what happened to the key.
ArgResult<std::pair<std::string, ImportOutcome>> import_candidate(
    const AppState& state, const core::CcSwitchScanEntry& entry, const std::string& plain_key) {
  const core::CcSwitchImportCandidate& candidate = entry.candidate;
  const auto match = TRY(core::find_matching_provider(state.db, candidate));
  core::ProviderConfig provider;
  bool created = false;
  if (match) {
    const std::string id = TRY(core::ensure_builtin_provider(state.db, match->id));
    provider = TRY(core::get_provider(state.db, id));
  } else {
    core::CreateProviderInput input;
    input.name = candidate.name;
    input.provider_type = candidate.provider_type;
    input.api_host = candidate.api_host;
    input.api_path = candidate.api_path;
    input.enabled = true;
    provider = TRY(core::create_provider_record(state.db, input));
    created = true;
  }

  ImportOutcome outcome = ImportOutcome::reused;
  if (!provider_holds_key(provider, plain_key, state.master_key)) {
    TRY(store_new_key(state, provider.id, plain_key, core::candidate_key_prefix(plain_key)));
    outcome = created ? ImportOutcome::created : ImportOutcome::added_key;
  }

  if (!candidate.models.empty()) {
    std::vector<core::Model> models = provider.models;
    std::set<std::string> present;
    for (const auto& model : provider.models) present.insert(model.model_id);
    for (const auto& model_id : candidate.models) {
      if (present.contains(model_id)) continue;
      models.push_back(imported_model(provider, model_id));
    }
    TRY(core::replace_provider_models(state.db, provider.id, models));
  }
  return std::pair(provider.id, outcome);
}

CommandResult scan_cc_switch_provider_imports(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const auto candidates = TRY(scan_cc_switch_imports(*state, core::cc_switch_db_path()));
  Json out = Json::array();
  for (const auto& candidate : candidates) out.push_back(candidate.to_json());
  return out;
}

CommandResult import_cc_switch_provider_configs(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const auto ids = TRY(ctx.string_list("candidateIds"));
  const auto result = TRY(import_cc_switch_candidates(*state, core::cc_switch_db_path(), ids));
  return result.to_json();
}

CommandResult import_provider_from_deep_link(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const auto input = TRY(ctx.read("input", DeepLinkProviderImportInput::from_json));
  const auto result = TRY(import_deep_link_provider(*state, input));
  return result.to_json();
}

}  // namespace

std::vector<CommandSpec> provider_import_commands() {
  return {
      task_command("scan_cc_switch_provider_imports", scan_cc_switch_provider_imports),
      task_command("import_cc_switch_provider_configs", import_cc_switch_provider_configs),
      task_command("import_provider_from_deep_link", import_provider_from_deep_link),
  };
}

// ---- CC Switch

Json CcSwitchImportResult::to_json() const {
  Json out = Json::object();
  out["created_count"] = created_count;
  out["added_key_count"] = added_key_count;
  out["reused_count"] = reused_count;
  out["skipped_count"] = skipped_count;
  out["provider_ids"] = provider_ids;
  return out;
}

std::optional<std::string> cc_switch_reasoning_profile(core::ProviderType type) {
  switch (type) {
    case core::ProviderType::openai:
    case core::ProviderType::custom:
      return "openai_reasoning_effort";
    case core::ProviderType::openai_responses:
      return "openai_responses_reasoning";
    case core::ProviderType::anthropic:
      return "anthropic_adaptive";
    case core::ProviderType::gemini:
      return "gemini_thinking_level";
    default:
      return std::nullopt;
  }
}

ArgResult<std::vector<core::CcSwitchImportCandidate>> scan_cc_switch_imports(
    const AppState& state, const core::Result<std::filesystem::path>& cc_switch_db) {
  if (!cc_switch_db) return std::unexpected(CommandError(cc_switch_db.error()));
  auto entries = TRY(core::scan_cc_switch_providers(state.db, state.master_key, *cc_switch_db));
  std::vector<core::CcSwitchImportCandidate> candidates;
  candidates.reserve(entries.size());
  for (auto& entry : entries) candidates.push_back(std::move(entry.candidate));
  return candidates;
}

ArgResult<CcSwitchImportResult> import_cc_switch_candidates(
    const AppState& state, const core::Result<std::filesystem::path>& cc_switch_db,
    const std::vector<std::string>& candidate_ids) {
  auto snapshot = find_import_target_providers(state);
  if (!snapshot) return std::unexpected(CommandError(std::move(snapshot).error()));
  if (!cc_switch_db) return std::unexpected(CommandError(cc_switch_db.error()));
  const std::set<std::string> chosen(candidate_ids.begin(), candidate_ids.end());
  // Read again: what the interface saw at scan time may be out of date.
  const auto entries =
      TRY(core::scan_cc_switch_providers(state.db, state.master_key, *cc_switch_db));

  CcSwitchImportResult result;
  for (const auto& entry : entries) {
    if (!chosen.contains(entry.candidate.id)) continue;
    const bool has_key = entry.plain_key && !entry.plain_key->empty();
    if (entry.candidate.status == core::CcSwitchImportStatus::unsupported || entry.blocked ||
        !has_key) {
      ++result.skipped_count;
      continue;
    }
    const auto [provider_id, outcome] = TRY(import_candidate(state, entry, *entry.plain_key));
    switch (outcome) {
      case ImportOutcome::created:
        ++result.created_count;
        break;
      case ImportOutcome::added_key:
        ++result.added_key_count;
        break;
      case ImportOutcome::reused:
        ++result.reused_count;
        break;
    }
    core::push_unique_string(result.provider_ids, provider_id);
  }

  if (auto refreshed = refresh_imported_model_metadata(state, *snapshot); !refreshed) {
    return std::unexpected(CommandError(std::move(refreshed).error()));
  }
  base::log::info(kProviderImportCommandsLogTarget,
                  "CC Switch providers imported created={} added_key={} reused={} skipped={}",
                  result.created_count, result.added_key_count, result.reused_count,
                  result.skipped_count);
  return result;
}

// ---- Deep link

base::json::ReadResult<DeepLinkProviderImportInput> DeepLinkProviderImportInput::from_json(
    const nlohmann::ordered_json& value) {
  namespace json = base::json;
  using I = DeepLinkProviderImportInput;
  static constexpr auto kTable = json::record_table<DeepLinkProviderImportInput>(
      "DeepLinkProviderImportInput",
      {
          json::member<&I::name, json::read_string>({"name", true}),
          json::member<&I::baseurl, json::read_string>({"baseurl", true}),
          json::member<&I::apikey, json::read_string>({"apikey", true}),
          json::member<&I::type, json::read_string>({"type", true}),
      });
  return kTable.read(value);
}

Json DeepLinkProviderImportResult::to_json() const {
  Json out = Json::object();
  out["provider_id"] = provider_id;
  out["provider_name"] = provider_name;
  out["created_provider"] = created_provider;
  out["added_key"] = added_key;
  out["reused_key"] = reused_key;
  return out;
}

core::Result<DeepLinkProviderImportResult> import_deep_link_provider(
    const AppState& state, const DeepLinkProviderImportInput& input) {
  using core::CoreError;
  const std::string_view name = trim_white_space(input.name);
  if (name.empty()) return std::unexpected(CoreError::validation("Provider name is required"));
  const std::string_view api_key = trim_white_space(input.apikey);
  if (api_key.empty()) return std::unexpected(CoreError::validation("API key is required"));
  const std::string_view type_text = trim_white_space(input.type);
  const auto type = core::ProviderType::from_key(type_text);
  // Bedrock authenticates with AWS credentials, not with an API key.
  if (!type || *type == core::ProviderType::bedrock) {
    return std::unexpected(
        CoreError::validation("Unsupported provider type: " + std::string(type_text)));
  }
  const std::string base_url = TRY(core::normalize_base_url(input.baseurl));

  const auto providers = TRY(core::list_stored_provider_configs(state.db));
  DeepLinkProviderImportResult result;
  core::ProviderConfig provider;
  if (auto found = core::find_provider_by_type_and_base_url(providers, base_url, *type)) {
    provider = std::move(*found);
  } else {
    core::CreateProviderInput create;
    create.name = std::string(name);
    create.provider_type = *type;
    create.api_host = base_url;
    create.enabled = true;
    provider = TRY(core::create_provider_record(state.db, create));
    result.created_provider = true;
  }
  result.provider_id = provider.id;
  result.provider_name = provider.name;

  if (provider_holds_key(provider, api_key, state.master_key)) {
    result.reused_key = true;
  } else {
    TRY(store_new_key(state, provider.id, api_key, core::key_display_prefix(api_key)));
    result.added_key = true;
  }
  base::log::info(kProviderImportCommandsLogTarget,
                  "Provider imported from deep link provider_id={} created_provider={} "
                  "added_key={}",
                  result.provider_id, result.created_provider, result.added_key);
  return result;
}

}  // namespace tarsk::app
