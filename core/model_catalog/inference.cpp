/*
 * Turns a provider's model into a proposed model whose type, capabilities, limits and request
 * overrides are filled in, together with a list of what changed. The provider's settings first
 * yield a catalogue key, which helps to find an entry for the model id. Name heuristics set a
 * starting point, a matching entry with a known mode overwrites it, a special rule adjusts GPT-5.6
 * models, and user-owned values from a previous version go on last. A new state object records
 * each field's source along the way, and later steps read those sources to decide what may be
 * replaced. The steps depend on their order, because each one reads what earlier ones left on the
 * model.
 */
#include "core/model_catalog/inference.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

#include "base/json/value.hpp"
#include "base/unicode.hpp"
#include "core/types/model_heuristics.hpp"
#include "core/url_parse.hpp"

namespace tarsk::core {

namespace {

using base::json::Json;
using base::json::optional_json;
using Source = ModelMetadataSource;
using base::unicode::ascii_lowercase;

// What a catalogue mode means for a model.
struct ModeMapping {
  ModelType type;
  // When true, capabilities start from the model's id and name, and catalogue flags can make
  // Catalog their source. When false, they start from the type's defaults unless the provider
  // supplied a list.
  bool chat_like;
};

// The enum value is the index into the name table, so the table must list its names in the
// enumerators' order.
std::string_view source_name(Source source) {
  return kModelMetadataSourceNames[static_cast<std::size_t>(source)];
}

// The match is exact and case-sensitive. Inference uses an entry's values only when this returns a
// mapping; for other modes the heuristic results stay.
std::optional<ModeMapping> mode_mapping(std::string_view mode) {
  if (mode == "chat" || mode == "responses" || mode == "completion") {
    return ModeMapping{ModelType::Chat, true};
  }
  if (mode == "embedding") return ModeMapping{ModelType::Embedding, false};
  if (mode == "rerank") return ModeMapping{ModelType::Rerank, false};
  if (mode == "image_generation" || mode == "image_edit")
    return ModeMapping{ModelType::Image, false};
  // "realtime" shares the Voice type with plain speech modes, so the caller tests the mode string
  // again to add RealtimeVoice.
  if (mode == "audio_speech" || mode == "audio_transcription" || mode == "realtime") {
    return ModeMapping{ModelType::Voice, false};
  }
  return std::nullopt;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  // The size test comes first because the subtraction is unsigned and would wrap for a text
  // shorter than the suffix.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The host is taken from the parsed URL, so a path that mentions the domain does not count. An
// address that does not parse, or has no host, gives false.
bool is_openrouter_host(std::string_view api_host) {
  auto url = parse_absolute_url(api_host);
  if (!url || !url->host || url->host->empty()) return false;
  const std::string host = ascii_lowercase(*url->host);
  // The added dot makes the suffix start at a label boundary: "api.openrouter.ai" matches,
  // "notopenrouter.ai" does not.
  return host == kOpenRouterDomain || ends_with(host, "." + std::string(kOpenRouterDomain));
}

// GPT-5.6 and its variants ("openai/GPT-5.6-sol:latest" included); not
// "gpt-5.60".
bool is_gpt_5_6(std::string_view model_id) {
  std::string id = ascii_lowercase(model_id);
  // For "openai/GPT-5.6-sol:latest" the lowercased id loses "openai/" here and ":latest" on the
  // next line, leaving "gpt-5.6-sol", which passes the prefix test. The last slash is used, so
  // several leading path parts are dropped together.
  if (auto slash = id.rfind('/'); slash != std::string::npos) id.erase(0, slash + 1);
  if (auto colon = id.find(':'); colon != std::string::npos) id.erase(colon);
  return id == "gpt-5.6" || id.starts_with("gpt-5.6-");
}

// Creates empty overrides on first use. Call it only when about to write, since it turns a model
// without overrides into one with an empty set.
ModelParamOverrides& overrides_of(Model& model) {
  if (!model.param_overrides) model.param_overrides.emplace();
  return *model.param_overrides;
}

// The recorded source of a compared field, when the model has a state.
std::optional<Source> recorded_source(const Model& model, std::string_view field) {
  // The names here must match those in metadata_changes. An unknown name gives none, which
  // metadata_field_change reports as Default.
  if (!model.metadata_state) return std::nullopt;
  const ModelMetadataState& s = *model.metadata_state;
  if (field == "model_type") return s.model_type;
  if (field == "capabilities") return s.capabilities;
  if (field == "context_window") return s.context_window;
  if (field == "max_output_tokens") return s.max_output_tokens;
  return std::nullopt;
}

// Carries over from `previous` what it owns (a previous version of the same
// model, not reset).
void keep_previous(Model& model, const Model& previous) {
  // These five fields have no recorded source, so the previous values win unconditionally.
  model.name = previous.name;
  model.group_name = previous.group_name;
  model.icon = previous.icon;
  model.enabled = previous.enabled;
  model.image_config = previous.image_config;

  if (!previous.metadata_state) {
    // A model from before metadata was tracked: all of it is the user's,
    // except an output limit it never had.
    const std::optional<std::uint32_t> inferred_output = model.max_output_tokens;
    // This assignment overwrites everything inferred so far, which is why the inferred output
    // limit was saved beforehand.
    model = previous;
    if (!model.max_output_tokens) model.max_output_tokens = inferred_output;
    ModelMetadataState state;
    state.schema_version = 1;
    state.model_type = Source::User;
    state.capabilities = Source::User;
    state.context_window = Source::User;
    // A limit counts as Provider whether it came from the previous model or from inference. With
    // none stored and 8192 inferred, the model ends with 8192 marked Provider; with neither, the
    // source is Default.
    state.max_output_tokens = model.max_output_tokens ? Source::Provider : Source::Default;
    state.no_system_role = Source::User;
    state.omit_sampling_params = Source::User;
    state.reasoning_options = Source::User;
    model.metadata_state = state;
    return;
  }

  const ModelMetadataState& p = *previous.metadata_state;
  // Requires that the model already has a state. Inference assigns one before calling this
  // function.
  ModelMetadataState& s = *model.metadata_state;
  ModelParamOverrides& o = overrides_of(model);
  const std::optional<ModelParamOverrides>& po = previous.param_overrides;
  // From here on, value and source are carried over together, and only where the user owns the
  // field. Fields with another source keep the newly inferred value.
  if (p.model_type == Source::User) {
    model.model_type = previous.model_type;
    s.model_type = Source::User;
  }
  if (p.capabilities == Source::User) {
    model.capabilities = previous.capabilities;
    s.capabilities = Source::User;
  }
  if (p.context_window == Source::User) {
    model.context_window = previous.context_window;
    s.context_window = Source::User;
  }
  if (p.max_output_tokens == Source::User) {
    model.max_output_tokens = previous.max_output_tokens;
    s.max_output_tokens = Source::User;
  }
  if (p.no_system_role == Source::User) {
    // A user-owned override may be deliberately empty. Copying the empty value removes what the
    // catalogue put there, also when the previous model has no overrides at all.
    o.no_system_role = po ? po->no_system_role : std::nullopt;
    s.no_system_role = Source::User;
  }
  if (p.omit_sampling_params == Source::User) {
    o.omit_sampling_params = po ? po->omit_sampling_params : std::nullopt;
    s.omit_sampling_params = Source::User;
  }
  if (p.reasoning_options == Source::User) {
    o.reasoning_options = po ? po->reasoning_options : std::nullopt;
    s.reasoning_options = Source::User;
  }
  // These settings have no recorded source, so they are copied as a group, empty ones included. If
  // the previous model has no overrides, the new model's values stay.
  if (po) {
    o.temperature = po->temperature;
    o.max_tokens = po->max_tokens;
    o.top_p = po->top_p;
    o.frequency_penalty = po->frequency_penalty;
    o.use_max_completion_tokens = po->use_max_completion_tokens;
    o.force_max_tokens = po->force_max_tokens;
    o.thinking_param_style = po->thinking_param_style;
    o.reasoning_profile = po->reasoning_profile;
    o.reasoning_default = po->reasoning_default;
    o.extra_body = po->extra_body;
  }
}

}  // namespace

// The recorded sources are left as they were, because inference reads them afterwards to see which
// values the provider owns. User-owned values are cleared here too, since only Provider is spared.
void reset_automatic_values(Model& model) {
  if (!model.metadata_state) {
    model.model_type = ModelType::Chat;
    model.capabilities = default_capabilities(ModelType::Chat);
    model.context_window.reset();
    model.max_output_tokens.reset();
    // Clears inside existing overrides only, so no empty set is created just to be reset.
    if (model.param_overrides) {
      model.param_overrides->no_system_role.reset();
      model.param_overrides->omit_sampling_params.reset();
      model.param_overrides->reasoning_options.reset();
    }
    return;
  }
  const ModelMetadataState& s = *model.metadata_state;
  if (s.model_type != Source::Provider) model.model_type = ModelType::Chat;
  // Must follow the type reset, since the defaults depend on the type: a type reset to Chat gives
  // TextChat, while a provider-owned Embedding type gives an empty list.
  if (s.capabilities != Source::Provider)
    model.capabilities = default_capabilities(model.model_type);
  if (s.context_window != Source::Provider) model.context_window.reset();
  if (s.max_output_tokens != Source::Provider) model.max_output_tokens.reset();
  if (model.param_overrides) {
    ModelParamOverrides& o = *model.param_overrides;
    if (s.no_system_role != Source::Provider) o.no_system_role.reset();
    if (s.omit_sampling_params != Source::Provider) o.omit_sampling_params.reset();
    if (s.reasoning_options != Source::Provider) o.reasoning_options.reset();
  }
}

std::string_view as_str(RemoteModelStatus status) {
  switch (status) {
    case RemoteModelStatus::synced:
      return "synced";
    case RemoteModelStatus::local_only:
      return "local-only";
    case RemoteModelStatus::remote_only:
      return "remote-only";
    case RemoteModelStatus::unsupported:
      return "unsupported";
  }
  // Reached only for a value outside the four enumerators.
  return "";
}

Json MetadataChange::to_json() const {
  // The JSON type keeps insertion order, so the order of these assignments is the order of the
  // output keys.
  Json out = Json::object();
  out["field"] = field;
  out["previous"] = *previous;
  out["proposed"] = *proposed;
  out["source"] = source_name(source);
  return out;
}

Json RemoteModelCandidate::to_json() const {
  Json out = Json::object();
  out["proposed_model"] = proposed_model.to_json();
  out["status"] = as_str(status);
  out["catalog_mode"] = optional_json(catalog_mode);
  out["inference_source"] = source_name(inference_source);
  // Starts as an array so that a candidate without changes gives [] and not null.
  Json list = Json::array();
  for (const MetadataChange& change : changes) list.push_back(change.to_json());
  out["changes"] = std::move(list);
  out["unsupported_reason"] = optional_json(unsupported_reason);
  return out;
}

std::vector<std::string> all_reasoning_levels() {
  // Copies the views into owned strings, the form in which the overrides hold their options.
  return {kAllReasoningLevels.begin(), kAllReasoningLevels.end()};
}

std::optional<std::string_view> match_catalog_provider(ProviderType type,
                                                       const std::optional<std::string>& builtin_id,
                                                       std::string_view api_host) {
  // Tested before id and type, because an OpenAI-type provider pointed at OpenRouter must be
  // looked up under "openrouter".
  if (is_openrouter_host(api_host)) return "openrouter";
  if (builtin_id) {
    // A listed id with no key differs from an unlisted id. "newapi" returns none at once, even
    // when the type is openai, whereas an unlisted id falls through to the type.
    static constexpr std::pair<std::string_view, std::optional<std::string_view>> kByBuiltinId[] = {
        {"openai", "openai"},     {"openai_responses", "openai"},
        {"deepseek", "deepseek"}, {"xai", "xai"},
        {"glm", "zai"},           {"anthropic", "anthropic"},
        {"gemini", "gemini"},     {"jina", "jina"},
        {"cohere", "cohere"},     {"voyage", "voyage"},
        {"minimax", "minimax"},   {"siliconflow", std::nullopt},
        {"newapi", std::nullopt},
    };
    for (const auto& [id, key] : kByBuiltinId) {
      if (*builtin_id == id) return key;
    }
  }
  switch (type) {
    case ProviderType::openai:
    case ProviderType::openai_responses:
      return "openai";
    case ProviderType::deepseek:
      return "deepseek";
    case ProviderType::xai:
      return "xai";
    case ProviderType::glm:
      return "zai";
    case ProviderType::anthropic:
      return "anthropic";
    case ProviderType::gemini:
      return "gemini";
    case ProviderType::jina:
      return "jina";
    case ProviderType::cohere:
      return "cohere";
    case ProviderType::voyage:
      return "voyage";
    // Without a key, the later lookup has just the model id to go on.
    case ProviderType::siliconflow:
    case ProviderType::bedrock:
    case ProviderType::custom:
      return std::nullopt;
  }
  return std::nullopt;
}

RemoteModelCandidate infer_metadata_from_catalog(Model model, const std::optional<Model>& previous,
                                                 const CatalogEntries& entries,
                                                 std::optional<std::string_view> provider_key,
                                                 bool automatic_only) {
  // Kept apart from the copied state so that a default-constructed state is not mistaken for
  // recorded sources. Without a state, every ownership test below is false.
  const bool had_state = model.metadata_state.has_value();
  const ModelMetadataState old_state = model.metadata_state.value_or(ModelMetadataState{});
  auto was = [&](Source ModelMetadataState::*field, Source source) {
    return had_state && old_state.*field == source;
  };

  // 1. Reasoning options the provider (or, unless only automatic values are
  // wanted, the user) owns survive the GPT-5.6 rule below.
  struct Remembered {
    std::optional<std::vector<std::string>> options;
    Source source;
  };
  // Two levels of absence matter. An empty outer value means no remembered owner; a set one with
  // empty options means the owner has chosen none, and step 8 restores that too.
  std::optional<Remembered> remembered;
  if (was(&ModelMetadataState::reasoning_options, Source::Provider) ||
      (!automatic_only && was(&ModelMetadataState::reasoning_options, Source::User))) {
    remembered =
        Remembered{model.param_overrides ? model.param_overrides->reasoning_options : std::nullopt,
                   old_state.reasoning_options};
  }

  // 2. The entry.
  const std::optional<CatalogMatch> match =
      lookup_catalog_entry(entries, model.model_id, provider_key);

  // 3. Heuristics.
  ModelMetadataState state;
  // Begins from a new state, not the old one, so each source is decided again from this run's
  // evidence.
  state.schema_version = 1;
  auto [heuristic_type, heuristic_capabilities] = infer_model_type(model.model_id, model.name);
  if (was(&ModelMetadataState::model_type, Source::Provider)) {
    state.model_type = Source::Provider;
  } else {
    model.model_type = heuristic_type;
    // Chat is the fallback type, so it is recorded as Default even when the heuristics arrived at
    // it.
    state.model_type = heuristic_type == ModelType::Chat ? Source::Default : Source::Heuristic;
  }
  const bool provider_capabilities = was(&ModelMetadataState::capabilities, Source::Provider);
  if (provider_capabilities) {
    state.capabilities = Source::Provider;
  } else {
    model.capabilities = std::move(heuristic_capabilities);
    // Needs the type settled above. For a Chat model, TextChat alone is Default, while TextChat
    // with Vision is Heuristic. The comparison is between lists, so order counts.
    state.capabilities = model.capabilities == default_capabilities(model.model_type)
                             ? Source::Default
                             : Source::Heuristic;
  }

  // 4. Sources by presence.
  const auto by_presence = [](bool present) {
    // A value still on the model at this point counts as the provider's, whatever the old state
    // said. That is why automatic-only runs clear the other values before inference.
    return present ? Source::Provider : Source::Default;
  };
  const std::optional<ModelParamOverrides>& o = model.param_overrides;
  state.context_window = by_presence(model.context_window.has_value());
  state.max_output_tokens = by_presence(model.max_output_tokens.has_value());
  state.no_system_role = by_presence(o && o->no_system_role.has_value());
  state.omit_sampling_params = by_presence(o && o->omit_sampling_params.has_value());
  state.reasoning_options = by_presence(o && o->reasoning_options.has_value());

  std::optional<std::string> catalog_mode;
  Source inference_source = state.model_type;
  if (match) {
    // 6. An entry matched.
    const CatalogEntry& entry = *match->entry;
    // Recorded before the mode is checked, so an entry with an unmapped mode still leaves its key
    // and mode in the state.
    state.catalog_key = *match->key;
    state.catalog_mode = entry.mode;
    catalog_mode = entry.mode;
    inference_source = Source::Catalog;
    if (auto mapping = mode_mapping(entry.mode)) {
      model.model_type = mapping->type;

      // A provider's list is the starting point even when the entry changes the type; the flags
      // below then adjust it.
      std::vector<ModelCapability> capabilities =
          provider_capabilities ? model.capabilities
          : mapping->chat_like  ? infer_model_capabilities(model.model_id, model.name)
                                : default_capabilities(mapping->type);
      if (entry.mode == "realtime")
        set_capability(capabilities, ModelCapability::RealtimeVoice, true);
      if (mapping->type == ModelType::Chat) {
        // An explicit flag beats the modality list. With the flag false and "image" listed, Vision
        // is removed; with no flag, the list decides, and one without "image" removes Vision.
        if (entry.supports_vision) {
          set_capability(capabilities, ModelCapability::Vision, *entry.supports_vision);
        } else if (entry.supported_modalities) {
          const auto& m = *entry.supported_modalities;
          set_capability(capabilities, ModelCapability::Vision,
                         std::find(m.begin(), m.end(), "image") != m.end());
        }
        // An absent flag leaves the inferred capability alone, while a false one removes it.
        if (entry.supports_function_calling) {
          set_capability(capabilities, ModelCapability::FunctionCalling,
                         *entry.supports_function_calling);
        }
        if (entry.supports_reasoning) {
          set_capability(capabilities, ModelCapability::Reasoning, *entry.supports_reasoning);
        }
      }
      model.capabilities = std::move(capabilities);

      // Entry limits replace those the provider supplied; a limit the entry lacks leaves the
      // current one in place.
      if (entry.max_input_tokens) model.context_window = entry.max_input_tokens;
      if (entry.max_output_tokens) model.max_output_tokens = entry.max_output_tokens;

      // Guards the creation of overrides, so an entry with none of these values adds no empty set.
      if (entry.supports_system_messages || entry.supports_sampling_params ||
          entry.reasoning_options) {
        ModelParamOverrides& overrides = overrides_of(model);
        if (entry.supports_system_messages) {
          // The meaning is inverted: support false stores true. Support true stores an explicit
          // false, which is not the same as leaving the override empty.
          overrides.no_system_role = !*entry.supports_system_messages;
        }
        if (entry.supports_sampling_params) {
          overrides.omit_sampling_params = !*entry.supports_sampling_params;
        }
        if (entry.reasoning_options) overrides.reasoning_options = entry.reasoning_options;
      }

      // 7. Sources after a supported entry.
      state.model_type = Source::Catalog;
      // Computed after the final type and list are stored, since both feed the comparison.
      const bool equals_defaults = model.capabilities == default_capabilities(model.model_type);
      const Source derived = equals_defaults ? Source::Default : Source::Heuristic;
      if (mapping->chat_like) {
        // Tests whether the flags are present, not their values. A flag of false still makes the
        // catalogue the source, even if the list did not change.
        const bool any_flag = entry.supports_vision || entry.supports_function_calling ||
                              entry.supports_reasoning || entry.supported_modalities;
        state.capabilities = any_flag ? Source::Catalog : derived;
      } else if (entry.mode == "realtime") {
        state.capabilities = Source::Catalog;
      } else {
        state.capabilities = derived;
      }
      // Sources change just for values the entry supplied; the rest keep what step 4 recorded.
      if (entry.max_input_tokens) state.context_window = Source::Catalog;
      if (entry.max_output_tokens) state.max_output_tokens = Source::Catalog;
      if (entry.supports_system_messages) state.no_system_role = Source::Catalog;
      if (entry.supports_sampling_params) state.omit_sampling_params = Source::Catalog;
      if (entry.reasoning_options) state.reasoning_options = Source::Catalog;
    }
  }
  // Steps 8 and 9 dereference this state, so it must be assigned before them.
  model.metadata_state = state;

  // 8. GPT-5.6 models offer every reasoning level.
  if (provider_key == "openai" && is_gpt_5_6(model.model_id)) {
    ModelMetadataState& s = *model.metadata_state;
    if (remembered) {
      if (remembered->options) {
        // Undoes a replacement made by the catalogue entry in step 6.
        overrides_of(model).reasoning_options = remembered->options;
      } else if (model.param_overrides) {
        // The owner had no options, so ones the entry added are removed. Without overrides there
        // is nothing to clear.
        model.param_overrides->reasoning_options.reset();
      }
      s.reasoning_options = remembered->source;
    } else if (s.reasoning_options != Source::Provider && s.reasoning_options != Source::User) {
      // Replaces even the list a catalogue entry gave. The source becomes Catalog also when no
      // entry matched.
      overrides_of(model).reasoning_options = all_reasoning_levels();
      s.reasoning_options = Source::Catalog;
    }
  }

  // 9. What the previous version owns.
  if (previous && !automatic_only) keep_previous(model, *previous);

  // 10. Changes.
  std::vector<MetadataChange> changes;
  if (previous) {
    // Compared after user-owned values were restored, so a field the user kept does not show up as
    // a change.
    changes = metadata_changes(*previous, model);
  } else {
    // With no previous version, the comparison is against a blank Chat model. A plain chat model
    // then reports its capabilities, from an empty list to TextChat, but not its type.
    Model baseline = model;
    baseline.model_type = ModelType::Chat;
    baseline.capabilities.clear();
    baseline.context_window.reset();
    baseline.max_output_tokens.reset();
    baseline.metadata_state.reset();
    changes = metadata_changes(baseline, model);
  }

  // 11. The candidate.
  RemoteModelCandidate candidate;
  // The move comes after the changes were computed, since they read the model.
  candidate.proposed_model = std::move(model);
  candidate.status = RemoteModelStatus::remote_only;
  candidate.catalog_mode = std::move(catalog_mode);
  candidate.inference_source = inference_source;
  candidate.changes = std::move(changes);
  return candidate;
}

RemoteModelCandidate apply_automatic_metadata(const ProviderConfig& provider, Model model,
                                              ResolvedCatalog catalog, bool automatic_only) {
  // Must run before inference, which would otherwise take leftover catalogue or user values for
  // the provider's.
  if (automatic_only) reset_automatic_values(model);
  const auto key =
      match_catalog_provider(provider.provider_type, provider.builtin_id, provider.api_host);
  // Stands in when the catalogue has no entries, so inference still runs and falls back on
  // provider values and heuristics.
  static const CatalogEntries kNoEntries;
  const CatalogEntries& entries = catalog.entries ? *catalog.entries : kNoEntries;
  // Passing no previous version means that changes are measured from the blank baseline, not from
  // the stored model.
  return infer_metadata_from_catalog(std::move(model), std::nullopt, entries, key, automatic_only);
}

void set_capability(std::vector<ModelCapability>& capabilities, ModelCapability capability,
                    bool on) {
  // Erasing first prevents duplicates, but moves a capability already present to the end: Vision,
  // TextChat with Vision switched on becomes TextChat, Vision.
  std::erase(capabilities, capability);
  if (on) capabilities.push_back(capability);
}

// Inference compares lists with this result to tell Default from Heuristic, so a change here also
// alters recorded sources.
std::vector<ModelCapability> default_capabilities(ModelType type) {
  if (type == ModelType::Chat) return {ModelCapability::TextChat};
  return {};
}

Json model_type_value(ModelType type) { return Json(model_type_name(type)); }

// List order is kept, so the same capabilities in another order count as a change.
Json capability_list_value(const std::vector<ModelCapability>& capabilities) {
  Json out = Json::array();
  for (ModelCapability c : capabilities) out.push_back(model_capability_name(c));
  return out;
}

std::optional<MetadataChange> metadata_field_change(std::string_view field, const Json& previous,
                                                    const Json& proposed,
                                                    const Model& proposed_model) {
  if (previous == proposed) return std::nullopt;
  MetadataChange change;
  change.field = std::string(field);
  change.previous = previous;
  change.proposed = proposed;
  // A proposed model without a state gives Default.
  change.source = recorded_source(proposed_model, field).value_or(Source::Default);
  return change;
}

std::vector<MetadataChange> metadata_changes(const Model& previous, const Model& proposed) {
  // Converting to JSON lets one comparison serve names, lists and optional numbers. A context
  // window going from none to 128000 becomes null against 128000. The array order fixes the order
  // of the result.
  const std::pair<std::string_view, std::pair<Json, Json>> fields[] = {
      {"model_type",
       {model_type_value(previous.model_type), model_type_value(proposed.model_type)}},
      {"capabilities",
       {capability_list_value(previous.capabilities),
        capability_list_value(proposed.capabilities)}},
      {"context_window",
       {optional_json(previous.context_window), optional_json(proposed.context_window)}},
      {"max_output_tokens",
       {optional_json(previous.max_output_tokens), optional_json(proposed.max_output_tokens)}},
  };
  std::vector<MetadataChange> changes;
  for (const auto& [field, values] : fields) {
    if (auto change = metadata_field_change(field, values.first, values.second, proposed)) {
      changes.push_back(std::move(*change));
    }
  }
  return changes;
}

}  // namespace tarsk::core
