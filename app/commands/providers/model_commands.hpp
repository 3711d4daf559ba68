#pragma once

// The model list, remote fetch and sync, and model metadata commands:
//   save_models, toggle_model, update_model_params (model_list_commands.hpp)
//   fetch_remote_models, apply_model_sync
//   update_model_metadata, reset_model_metadata, infer_model_metadata
//
// `fetch_remote_models` asks the provider's endpoint for its model list
// (bounded by a time limit, its error texts cleared of the key) while the
// model catalogue is obtained on a second thread, and proposes one candidate
// per model id of the union of the endpoint's list and the saved list.

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/dispatch/dispatcher.hpp"
#include "core/model_catalog/catalog_service.hpp"
#include "core/model_catalog/inference.hpp"
#include "core/types/model.hpp"
#include "core/types/provider_config.hpp"

namespace tarsk::app {

std::vector<CommandSpec> model_commands();

// ---- Remote model fetch

// The answer of `fetch_remote_models`: the candidates ordered by model id
// and the catalogue used, its counters filled.
struct RemoteModelFetchResult {
  std::vector<core::RemoteModelCandidate> candidates;
  core::LoadedCatalog catalog;

  // {"candidates": [...], "catalog": {configured_source, source, freshness,
  // matched_context_windows, total_chat_models, matched_models,
  // autofilled_fields, inferred_types, unsupported_models, checked_at,
  // warning}}.
  nlohmann::ordered_json to_json() const;
};

// The candidates for one provider: one per model id offered by the endpoint
// (`offered`) or saved for the provider (`provider.models`), ids compared
// exactly and sorted by bytes; of an id listed twice the later record counts.
// An offered id goes through the catalogue inference with the saved model of
// that id (user-owned values kept): "synced" when saved, "remote-only"
// otherwise, "unsupported" when the inference gives a reason. A saved id the
// endpoint lacks is "local-only", the saved model unchanged. The counters of
// `catalog` start from 0.
RemoteModelFetchResult build_remote_model_fetch(const core::ProviderConfig& provider,
                                                const std::vector<core::Model>& offered,
                                                core::LoadedCatalog catalog);

// The catalogue summary in the answer's key order.
nlohmann::ordered_json catalog_status_json(const core::LoadedCatalog& catalog);

// The time limit of the endpoint's model listing; tests shorten it. None
// restores the default.
void set_model_list_time_limit_for_testing(std::optional<std::chrono::milliseconds> limit);

// ---- Model metadata

// The seven metadata fields whose provenance a model records, by JSON name:
// "model_type", "capabilities", "context_window", "max_output_tokens",
// "no_system_role", "omit_sampling_params", "reasoning_options".
bool is_metadata_field(std::string_view name);

// The checks of `update_model_metadata` on its field lists, before anything
// is read or written: a plain refusal text, or nothing.
std::optional<std::string> check_metadata_field_lists(
    const core::Model& model, const std::vector<std::string>& user_fields,
    const std::vector<std::string>& automatic_fields);

// `model` after `reset_model_metadata` took `fields` from `proposal` (the
// proposal's schema version, catalogue key and mode, then each named field's
// value and source in the given order; unknown names ignored).
core::Model take_metadata_fields(core::Model model, const core::Model& proposal,
                                 const std::vector<std::string>& fields);

}  // namespace tarsk::app
