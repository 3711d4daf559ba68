/*
 * Lets a caller refresh, replace and correct a provider's models and the metadata filled in for
 * them. A command reads its arguments, resolves the provider, loads a catalogue where it needs
 * one, and then either saves the whole model list again or answers with proposals that are not
 * stored. The fetch gathers the endpoint's list and the catalogue first and leaves the merging to
 * a function that does no I/O. Field names sent by the caller go through one table that maps a
 * name to its source mark, so checking, marking and resetting agree on what counts as a field.
 */
#include "app/commands/providers/model_commands.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <utility>

#include "app/commands/providers/import_metadata.hpp"
#include "app/commands/providers/model_list_commands.hpp"
#include "app/state/app_state.hpp"
#include "base/json/value.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "core/crypto.hpp"
#include "core/redaction.hpp"
#include "core/repo/provider/key_secrets.hpp"
#include "core/repo/provider/provider_listing.hpp"
#include "core/repo/provider/provider_repo.hpp"
#include "core/repo/settings_store.hpp"
#include "core/types/settings/app_settings.hpp"
#include "providers/call_time_limit.hpp"
#include "providers/registry.hpp"
#include "providers/request_context.hpp"

namespace tarsk::app {

namespace {

using core::Model;
using core::ModelMetadataSource;
using core::ModelMetadataState;
using Source = ModelMetadataSource;

constexpr std::string_view kLogTarget = "tarsk_lib::commands::models";
// An id with this prefix may stand for a built-in provider that has no stored row yet;
// provider_for_inference looks such an id up in the full listing instead of failing at once.
constexpr std::string_view kModelUnstoredPrefix = "builtin_";

// ---- Metadata fields

struct MetadataFieldInfo {
  std::string_view name;
  // Pointer to member, so one table row can both read and write the source mark of its field in
  // any ModelMetadataState, as in `state.*(field->source)`.
  Source ModelMetadataState::*source;
};

// A field added here also needs a branch in take_metadata_fields, otherwise a reset would copy its
// source mark but not its value. If its value lives in param_overrides, is_override_field must
// name it too.
constexpr std::array<MetadataFieldInfo, 7> kMetadataFields = {{
    {"model_type", &ModelMetadataState::model_type},
    {"capabilities", &ModelMetadataState::capabilities},
    {"context_window", &ModelMetadataState::context_window},
    {"max_output_tokens", &ModelMetadataState::max_output_tokens},
    {"no_system_role", &ModelMetadataState::no_system_role},
    {"omit_sampling_params", &ModelMetadataState::omit_sampling_params},
    {"reasoning_options", &ModelMetadataState::reasoning_options},
}};

// Names match exactly, letter case included. The result points into the constant table and so
// stays valid for the whole run; it is null for an unknown name.
const MetadataFieldInfo* find_metadata_field(std::string_view name) {
  for (const MetadataFieldInfo& field : kMetadataFields) {
    if (field.name == name) return &field;
  }
  return nullptr;
}

// True for the fields whose values sit inside the optional Model::param_overrides.
// take_metadata_fields relies on this to create the overrides before it writes through them, so a
// name left out here would lead to a write into an empty optional.
bool is_override_field(std::string_view name) {
  return name == "no_system_role" || name == "omit_sampling_params" || name == "reasoning_options";
}

// ---- Remote listing time limit

std::atomic<std::int64_t> g_model_list_limit_ms{-1};

// A negative stored value means that no limit was set, and the default applies. Zero is a real
// limit of 0 ms, not a way to switch the limit off.
std::chrono::milliseconds model_list_time_limit() {
  const std::int64_t ms = g_model_list_limit_ms.load();
  if (ms < 0) return providers::kProviderCallTimeLimit;
  return std::chrono::milliseconds(ms);
}

// ---- fetch_remote_models

CommandResult fetch_remote_models(CommandContext& ctx) {
  const std::string requested_id = TRY(ctx.string("providerId"));
  auto state = TRY(ctx.app_state());
  auto registry = TRY(ctx.state<providers::ProviderRegistry>("registry"));

  // A built-in id may be turned into a stored row here, whose id differs from the requested one.
  // The steps below must therefore use provider_id and not requested_id.
  const std::string provider_id = TRY(core::ensure_builtin_provider(state->db, requested_id));
  const core::ProviderConfig provider = TRY(core::get_provider(state->db, provider_id));
  const core::ProviderKey key = TRY(core::get_active_provider_key(state->db, provider_id));
  const std::string secret = TRY(core::decrypt_secret(key.key_encrypted, state->master_key));

  const std::string_view type_key = provider.provider_type.as_str();
  const providers::ProviderAdapter* adapter = registry->get(type_key);
  if (adapter == nullptr) {
    return std::unexpected(CommandError(fmt::format("No adapter for provider type: {}", type_key)));
  }

  const core::AppSettings settings = core::load_settings_or_default(state->db);
  const providers::ProviderRequestContext request =
      providers::build_provider_request_context(provider, secret, key.id, settings);
  // Read once, so that the refresh and the fallback further down judge the age of the catalogue
  // against the same moment.
  const std::int64_t now = base::time::now_unix_seconds();

  // The catalogue on a thread of its own while the endpoint is asked; both
  // are waited for before any candidate is built. The thread is joined on
  // every path out of this scope, an exception included.
  std::optional<core::LoadedCatalog> catalog;
  // The lambda writes catalog by reference, so catalog is declared first and outlives the thread.
  // Both catch clauses are needed: an exception that leaves a thread function ends the process. A
  // failure is logged and leaves catalog empty, which the code below takes as the sign to fall
  // back.
  std::jthread catalog_thread([&] {
    try {
      catalog = refreshed_model_catalog(*state, settings, now);
    } catch (const std::exception& e) {
      base::log::error(kLogTarget, "Model catalog refresh failed: {}", e.what());
    } catch (...) {
      base::log::error(kLogTarget, "Model catalog refresh failed");
    }
  });
  core::Result<std::vector<Model>> offered = providers::call_with_time_limit<std::vector<Model>>(
      model_list_time_limit(), "Model list request",
      [&](std::stop_token stop) -> core::Result<std::vector<Model>> {
        // A copy for this call, because the stop token has to be set on it while the shared
        // request stays const. The request is read again below to find the secret texts in an
        // error.
        providers::ProviderRequestContext call = request;
        call.stop = std::move(stop);
        return adapter->list_models(call);
      });
  // catalog is written without a lock, so it may be read only after this join. The join also comes
  // before the error check, so a failed listing is reported only once the catalogue work has
  // ended.
  catalog_thread.join();

  // The endpoint's error text may repeat what was sent to it, the key included, so the secrets of
  // this request are removed before the text reaches the caller.
  if (!offered) {
    return std::unexpected(CommandError(core::redacted_core_error(
        offered.error(), providers::call_secret_texts(provider.provider_type, request))));
  }
  // Reached with an empty catalog only if the refresh threw. The offline lookup then stands in, so
  // a catalogue failure does not cost the caller the endpoint's list.
  if (!catalog) catalog = offline_model_catalog(*state, settings.model_catalog_source, now);

  return build_remote_model_fetch(provider, *offered, std::move(*catalog)).to_json();
}

// ---- apply_model_sync

CommandResult apply_model_sync(CommandContext& ctx) {
  const std::string requested_id = TRY(ctx.string("providerId"));
  std::vector<Model> models = TRY(ctx.read("models", core::models_from_json));
  auto state = TRY(ctx.app_state());

  const std::string provider_id = TRY(core::ensure_builtin_provider(state->db, requested_id));
  // The given list replaces the saved one as a whole: a model missing from it is dropped, and an
  // empty list clears the provider.
  TRY(core::save_provider_models(state->db, provider_id, models));
  return Json();
}

// ---- update_model_metadata

CommandResult update_model_metadata(CommandContext& ctx) {
  const std::string requested_id = TRY(ctx.string("providerId"));
  Model model = TRY(ctx.read("model", Model::from_json));
  const std::vector<std::string> user_fields = TRY(ctx.string_list("userFields"));
  const std::vector<std::string> automatic_fields =
      TRY(ctx.optional_string_list("automaticFields")).value_or(std::vector<std::string>{});
  auto state = TRY(ctx.app_state());

  // Must come before ensure_builtin_provider, which can store a row; a refused request would
  // otherwise leave a provider behind. The automatic fields serve this check alone and change
  // nothing in the model.
  if (auto refused = check_metadata_field_lists(model, user_fields, automatic_fields)) {
    return std::unexpected(CommandError(std::move(*refused)));
  }

  const std::string provider_id = TRY(core::ensure_builtin_provider(state->db, requested_id));
  model.provider_id = provider_id;
  // The state is created only when there is something to mark, so a model sent without state and
  // with an empty userFields is saved without state.
  if (!user_fields.empty()) {
    if (!model.metadata_state) model.metadata_state = ModelMetadataState::initial();
    // The lookup result is used without a null test, since check_metadata_field_lists has already
    // refused every user field name that the table lacks.
    for (const std::string& name : user_fields) {
      (*model.metadata_state).*(find_metadata_field(name)->source) = Source::User;
    }
  }

  core::ProviderConfig provider = TRY(core::get_provider(state->db, provider_id));
  std::vector<Model> models = std::move(provider.models);
  auto same = std::find_if(models.begin(), models.end(),
                           [&](const Model& saved) { return saved.model_id == model.model_id; });
  // The sent model replaces the saved one completely, with no merging of fields, so values the
  // caller left out are lost. An unknown id is added at the end.
  if (same != models.end()) {
    *same = model;
  } else {
    models.push_back(model);
  }
  TRY(core::save_provider_models(state->db, provider_id, models));
  // Answers with the model as sent plus the changes made above, not as read back; the save may
  // normalise values, for example trim an alias.
  return model.to_json();
}

// ---- reset_model_metadata

CommandResult reset_model_metadata(CommandContext& ctx) {
  const std::string requested_id = TRY(ctx.string("providerId"));
  const std::vector<std::string> model_ids = TRY(ctx.string_list("modelIds"));
  const std::vector<std::string> fields =
      TRY(ctx.optional_string_list("fields")).value_or(std::vector<std::string>{});
  auto state = TRY(ctx.app_state());

  const std::string provider_id = TRY(core::ensure_builtin_provider(state->db, requested_id));
  const core::ProviderConfig provider = TRY(core::get_provider(state->db, provider_id));
  const core::AppSettings settings = core::load_settings_or_default(state->db);
  const core::LoadedCatalog catalog =
      refreshed_model_catalog(*state, settings, base::time::now_unix_seconds());

  // An empty set selects every model of the provider.
  const std::set<std::string> selected_ids(model_ids.begin(), model_ids.end());
  std::vector<Model> models = provider.models;
  for (Model& model : models) {
    if (!selected_ids.empty() && !selected_ids.contains(model.model_id)) continue;
    // With automatic_only set, values the user owns are not kept, which is what makes this a
    // reset. The fetch passes false for the opposite effect.
    core::RemoteModelCandidate proposal =
        core::apply_automatic_metadata(provider, model, catalog, /*automatic_only=*/true);
    // A model that the inference declares unsupported keeps its saved values and marks.
    if (proposal.unsupported_reason) continue;
    if (fields.empty()) {
      model = std::move(proposal.proposed_model);
    } else {
      model = take_metadata_fields(std::move(model), proposal.proposed_model, fields);
    }
  }
  // The full list is saved and answered even if no id matched, so the caller can replace its own
  // list with the answer.
  TRY(core::save_provider_models(state->db, provider_id, models));
  return core::models_to_json(models);
}

// ---- infer_model_metadata

core::Result<core::ProviderConfig> provider_for_inference(const AppState& state,
                                                          const std::string& provider_id) {
  auto stored = core::get_provider(state.db, provider_id);
  // A stored provider, or the error for an id without the prefix, is returned as it is. This path
  // avoids ensure_builtin_provider because inference must not write to the database.
  if (stored || !provider_id.starts_with(kModelUnstoredPrefix)) return stored;
  auto listed = TRY(core::list_provider_configs(state.db));
  for (core::ProviderConfig& provider : listed) {
    if (provider.id == provider_id) return std::move(provider);
  }
  // No listed provider has the id either, so the first lookup's error is what the caller sees.
  return stored;
}

CommandResult infer_model_metadata(CommandContext& ctx) {
  const std::string provider_id = TRY(ctx.string("providerId"));
  Model model = TRY(ctx.read("model", Model::from_json));
  const bool automatic_only = TRY(ctx.optional_boolean("automaticOnly")).value_or(false);
  auto state = TRY(ctx.app_state());

  const core::ProviderConfig provider = TRY(provider_for_inference(*state, provider_id));
  const core::AppSettings settings = core::load_settings_or_default(state->db);
  // The offline catalogue keeps inference off the network, even when the setting is online and the
  // cache is stale.
  const core::LoadedCatalog catalog =
      offline_model_catalog(*state, settings.model_catalog_source, base::time::now_unix_seconds());
  // The changes are shown against the model as it was sent (cleared first
  // when only automatic sources count), not against a new model's baseline.
  Model handed = model;
  // handed is copied before model is moved into the inference below, and is cleared separately so
  // that it can serve as the starting point of the comparison.
  if (automatic_only) core::reset_automatic_values(handed);
  core::RemoteModelCandidate candidate =
      core::apply_automatic_metadata(provider, std::move(model), catalog, automatic_only);
  // Replaces the inference's own change list. A model that already holds the inferred values thus
  // gets an empty list.
  candidate.changes = core::metadata_changes(handed, candidate.proposed_model);
  return candidate.to_json();
}

}  // namespace

// ---- Remote model fetch

Json catalog_status_json(const core::LoadedCatalog& catalog) {
  // The JSON type keeps insertion order, so the order of these assignments is the order of keys in
  // the answer.
  Json out = Json::object();
  out["configured_source"] = core::as_str(catalog.configured_source);
  out["source"] = core::as_str(catalog.source);
  out["freshness"] = core::as_str(catalog.freshness);
  out["matched_context_windows"] = catalog.matched_context_windows;
  out["total_chat_models"] = catalog.total_chat_models;
  out["matched_models"] = catalog.matched_models;
  out["autofilled_fields"] = catalog.autofilled_fields;
  out["inferred_types"] = catalog.inferred_types;
  out["unsupported_models"] = catalog.unsupported_models;
  out["checked_at"] = base::json::optional_json(catalog.checked_at);
  out["warning"] = base::json::optional_json(catalog.warning);
  return out;
}

Json RemoteModelFetchResult::to_json() const {
  // Made an array up front so that no candidates gives [] and not null.
  Json list = Json::array();
  for (const core::RemoteModelCandidate& candidate : candidates)
    list.push_back(candidate.to_json());
  Json out = Json::object();
  out["candidates"] = std::move(list);
  out["catalog"] = catalog_status_json(catalog);
  return out;
}

RemoteModelFetchResult build_remote_model_fetch(const core::ProviderConfig& provider,
                                                const std::vector<Model>& offered,
                                                core::LoadedCatalog catalog) {
  // Keyed by id, the later of two records with one id winning; std::string
  // orders by bytes.
  std::map<std::string, const Model*> remote;
  // The maps hold pointers into offered and provider.models, which outlive them. Assigning through
  // the index lets a later record overwrite an earlier one: of "a" named first and "a" named
  // second, the second stays.
  for (const Model& model : offered) remote[model.model_id] = &model;
  std::map<std::string, const Model*> saved;
  for (const Model& model : provider.models) saved[model.model_id] = &model;
  // The ordered union fixes the candidate order: offered b, B with saved a, b gives B, a, b.
  std::set<std::string> ids;
  for (const auto& [id, model] : remote) ids.insert(id);
  for (const auto& [id, model] : saved) ids.insert(id);

  const auto provider_key =
      core::match_catalog_provider(provider.provider_type, provider.builtin_id, provider.api_host);
  static const core::CatalogEntries kNoEntries;
  // Binds to the entries without copying them; the static empty map gives the reference something
  // lasting to bind to when there is no catalogue. catalog must not be moved away before the loop
  // is done with entries.
  const core::CatalogEntries& entries = catalog.entries ? *catalog.entries : kNoEntries;

  catalog.matched_context_windows = 0;
  catalog.total_chat_models = 0;
  catalog.matched_models = 0;
  catalog.autofilled_fields = 0;
  catalog.inferred_types = 0;
  catalog.unsupported_models = 0;

  RemoteModelFetchResult result;
  result.candidates.reserve(ids.size());
  for (const std::string& id : ids) {
    const auto offered_model = remote.find(id);
    const auto saved_model = saved.find(id);
    const Model* previous = saved_model != saved.end() ? saved_model->second : nullptr;

    // Every id comes from one of the two lists, so one that was not offered must be saved, and
    // previous cannot be null in this branch.
    if (offered_model == remote.end()) {
      core::RemoteModelCandidate candidate;
      candidate.proposed_model = *previous;
      candidate.status = core::RemoteModelStatus::local_only;
      if (previous->metadata_state) candidate.catalog_mode = previous->metadata_state->catalog_mode;
      candidate.inference_source = Source::User;
      result.candidates.push_back(std::move(candidate));
      continue;
    }

    core::RemoteModelCandidate candidate = core::infer_metadata_from_catalog(
        *offered_model->second, previous ? std::optional<Model>(*previous) : std::nullopt, entries,
        provider_key, /*automatic_only=*/false);
    // The unsupported reason is tested first, so it wins over synced for a model that is also
    // saved.
    candidate.status = candidate.unsupported_reason ? core::RemoteModelStatus::unsupported
                       : previous                   ? core::RemoteModelStatus::synced
                                                    : core::RemoteModelStatus::remote_only;
    if (candidate.catalog_mode) ++catalog.matched_models;
    // Counts changed fields, not models: two candidates with three and one changes add 4.
    // Local-only candidates have left the loop body by now and add nothing.
    catalog.autofilled_fields += candidate.changes.size();
    for (const core::MetadataChange& change : candidate.changes) {
      if (change.field == "context_window") ++catalog.matched_context_windows;
      if (change.field == "model_type") ++catalog.inferred_types;
    }
    if (candidate.unsupported_reason) ++catalog.unsupported_models;
    result.candidates.push_back(std::move(candidate));
  }
  // Runs over the finished list, so unlike the counters above it includes local-only models.
  for (const core::RemoteModelCandidate& candidate : result.candidates) {
    if (candidate.proposed_model.model_type == core::ModelType::Chat) ++catalog.total_chat_models;
  }
  result.catalog = std::move(catalog);
  return result;
}

void set_model_list_time_limit_for_testing(std::optional<std::chrono::milliseconds> limit) {
  // The value is process-wide, so it stays in force for later calls until None is passed, which
  // stores the -1 that selects the default.
  g_model_list_limit_ms.store(limit ? limit->count() : -1);
}

// ---- Model metadata

bool is_metadata_field(std::string_view name) { return find_metadata_field(name) != nullptr; }

std::optional<std::string> check_metadata_field_lists(
    const Model& model, const std::vector<std::string>& user_fields,
    const std::vector<std::string>& automatic_fields) {
  // Sets drop repeated names and sort the rest, so the name reported first does not depend on the
  // order sent. With context_window and model_type in both lists, context_window is reported.
  const std::set<std::string> user(user_fields.begin(), user_fields.end());
  const std::set<std::string> automatic(automatic_fields.begin(), automatic_fields.end());
  for (const std::string& name : user) {
    if (automatic.contains(name)) {
      return fmt::format("Model metadata field cannot be both manual and automatic: {}", name);
    }
  }
  for (const std::string& name : user) {
    if (!is_metadata_field(name)) return fmt::format("Unknown model metadata field: {}", name);
  }
  for (const std::string& name : automatic) {
    const MetadataFieldInfo* field = find_metadata_field(name);
    // A model without metadata state has no source marks to check, so even a known name is
    // answered as unknown here.
    if (!model.metadata_state || field == nullptr) {
      return fmt::format("Unknown model metadata field: {}", name);
    }
    // A field cannot be declared automatic while the sent model still marks it as the user's; the
    // caller must clear that mark first.
    if ((*model.metadata_state).*(field->source) == Source::User) {
      return fmt::format("Automatic model metadata field still has user ownership: {}", name);
    }
  }
  return std::nullopt;
}

Model take_metadata_fields(Model model, const Model& proposal,
                           const std::vector<std::string>& fields) {
  const ModelMetadataState proposed_state =
      proposal.metadata_state.value_or(ModelMetadataState::initial());
  if (!model.metadata_state) model.metadata_state = ModelMetadataState::initial();
  ModelMetadataState& state = *model.metadata_state;
  // Copied whatever fields holds, so even a list of unknown names updates these three.
  state.schema_version = proposed_state.schema_version;
  state.catalog_key = proposed_state.catalog_key;
  state.catalog_mode = proposed_state.catalog_mode;
  // Created before the loop because the branches below write through param_overrides. A model for
  // which no override field is named keeps its overrides unset.
  if (!model.param_overrides && std::any_of(fields.begin(), fields.end(), is_override_field)) {
    model.param_overrides.emplace();
  }

  const std::optional<core::ModelParamOverrides>& proposed_overrides = proposal.param_overrides;
  for (const std::string& name : fields) {
    const MetadataFieldInfo* field = find_metadata_field(name);
    if (field == nullptr) continue;
    // The mark is copied along with the value below, so the recorded source keeps describing where
    // the value came from.
    state.*(field->source) = proposed_state.*(field->source);
    if (name == "model_type") {
      model.model_type = proposal.model_type;
    } else if (name == "capabilities") {
      model.capabilities = proposal.capabilities;
    } else if (name == "context_window") {
      model.context_window = proposal.context_window;
    } else if (name == "max_output_tokens") {
      model.max_output_tokens = proposal.max_output_tokens;
    } else if (name == "no_system_role") {
      // A proposal without overrides clears the value instead of leaving the old one, in line with
      // the default mark taken from it.
      model.param_overrides->no_system_role =
          proposed_overrides ? proposed_overrides->no_system_role : std::nullopt;
    } else if (name == "omit_sampling_params") {
      model.param_overrides->omit_sampling_params =
          proposed_overrides ? proposed_overrides->omit_sampling_params : std::nullopt;
    } else if (name == "reasoning_options") {
      model.param_overrides->reasoning_options =
          proposed_overrides ? proposed_overrides->reasoning_options : std::nullopt;
    }
  }
  return model;
}

std::vector<CommandSpec> model_commands() {
  std::vector<CommandSpec> specs = model_list_command_specs();
  specs.push_back(task_command("fetch_remote_models", fetch_remote_models));
  specs.push_back(task_command("apply_model_sync", apply_model_sync));
  specs.push_back(task_command("update_model_metadata", update_model_metadata));
  specs.push_back(task_command("reset_model_metadata", reset_model_metadata));
  specs.push_back(task_command("infer_model_metadata", infer_model_metadata));
  return specs;
}

}  // namespace tarsk::app
