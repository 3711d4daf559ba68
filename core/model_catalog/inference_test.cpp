/*
 * Tests how a model's type, capabilities, limits and override flags are inferred from catalogue
 * entries, name heuristics and defaults, and how values owned by a provider or a user survive
 * that. Most tests build a Model with listed(), run it through apply_automatic_metadata, which
 * works from a ProviderConfig, or infer_metadata_from_catalog, which takes the catalogue provider
 * key directly, and then read the proposed model, its per-field sources and the change list. The
 * real built-in catalogue is used except where an empty one is passed in, so expected limits such
 * as 128000 for gpt-4o depend on the embedded snapshot. The last tests cover the helpers on their
 * own: provider matching, capability list editing and field comparison.
 */
#include "core/model_catalog/inference.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "base/json/parse.hpp"
#include "core/model_catalog/snapshot.hpp"
#include "core/testing/catalog_entries.hpp"
#include "tests/support/json_print.hpp"

namespace tarsk::core {
namespace {

using Json = nlohmann::ordered_json;
using Caps = std::vector<ModelCapability>;
using Strings = std::vector<std::string>;
using enum ModelCapability;
using S = ModelMetadataSource;

// A JSON literal of the test.
Json json_of(std::string_view text) { return base::json::parse(text).value(); }

using catalog_testing::builtin_catalog;
using catalog_testing::builtin_entries;

// The default host matches no catalogue provider, so a test that leaves it alone is decided by
// builtin_id and then by type. The openrouter row passes its own host to get past both.
ProviderConfig provider(ProviderType type, std::optional<std::string> builtin_id = std::nullopt,
                        std::string api_host = "https://api.example.com") {
  ProviderConfig p;
  p.id = "p1";
  p.name = "P";
  p.provider_type = type;
  p.builtin_id = std::move(builtin_id);
  p.api_host = std::move(api_host);
  return p;
}

// A model as a remote listing gives it: the id doubles as its name.
Model listed(const std::string& id) {
  // The same id that provider() gives its config, so model and provider belong together.
  Model m;
  m.provider_id = "p1";
  m.model_id = id;
  m.name = id;
  m.enabled = true;
  return m;
}

// The enumerator's number is the index into the name table, so the table has to keep the order of
// the enum. A reordered enum would give wrong names here without a compile error.
std::string name(S s) { return std::string(kModelMetadataSourceNames[static_cast<int>(s)]); }

// The seven sources in order: type, capabilities, context window, output
// limit, no_system_role, omit_sampling_params, reasoning_options.
std::string sources(const std::optional<ModelMetadataState>& state) {
  // A text that no list of sources can equal, so a missing state shows up as a readable mismatch
  // instead of a dereferenced empty optional.
  if (!state) return "(no state)";
  const ModelMetadataState& s = *state;
  return name(s.model_type) + " " + name(s.capabilities) + " " + name(s.context_window) + " " +
         name(s.max_output_tokens) + " " + name(s.no_system_role) + " " +
         name(s.omit_sampling_params) + " " + name(s.reasoning_options);
}

// Compared as a vector, so the order counts as well as the content. The gpt-5.6 rows expect
// exactly this order, while gpt-5.5 keeps the sorted order of its catalogue entry.
const Strings kSevenLevels = {"default", "none", "low", "medium", "high", "xhigh", "max"};

// Each row is a model without a previous version and without a state, so each expected value comes
// from the catalogue, a heuristic or a default. Checking the sources next to the values tells
// apart a Chat type that the catalogue gave from one that is merely the fallback.
TEST(MetadataInferenceTest, InfersFromTheBuiltInCatalogueWithTheSourceOfEachField) {
  struct Case {
    const char* what;
    ProviderConfig provider;
    const char* model_id;
    ModelType type;
    // Order matters, because vectors are compared. An empty list goes with the source "default",
    // as in the embedding and rerank rows: the entry decides the type, but adds no capability.
    Caps capabilities;
    // In this table an absent limit goes with the source "default" and a present one with
    // "catalog". The embedding row shows both: 8191 for the context window, nothing for the output
    // limit.
    std::optional<std::uint32_t> context_window;
    std::optional<std::uint32_t> max_output_tokens;
    const char* sources;
    // The key under which the entry was found, which can differ from the model id: glm-4.6 is
    // found as "zai/glm-4.6", openai/gpt-4o as "openrouter/openai/gpt-4o", but gpt-5.5 under its
    // bare id. It is absent when no entry matched.
    std::optional<std::string> catalog_key;
    std::optional<std::string> catalog_mode;
    // Follows the source of the type, not of the other fields: qwen-vl-max has heuristic
    // capabilities and still says Default. The sora-2 row differs, because its entry was found but
    // its mode maps to no model type: the type falls back to Chat with source "default", while
    // this value says Catalog.
    S inference_source;
    // The three overrides: no_system_role, omit_sampling_params,
    // reasoning_options; all absent when the model got no overrides.
    std::optional<bool> no_system_role = std::nullopt;
    // The initialisers let a row end after inference_source when it expects no overrides. A row
    // that needs only reasoning_options must still fill the two before it, since aggregate
    // initialisation goes by position.
    std::optional<bool> omit_sampling_params = std::nullopt;
    std::optional<Strings> reasoning_options = std::nullopt;
  };
  // The gpt-5.6 rows mark the edges of a special case that grants the seven levels. "GPT-5.6" has
  // no entry, as keys are case-sensitive, and yet gets the levels with source "catalog" while its
  // other fields stay at their defaults. "gpt-5.60" gets none, so a shared prefix is not enough,
  // but "gpt-5.6-sol" does. Under a custom provider even "gpt-5.6" gets none, because no catalogue
  // provider matches.
  const Case cases[] = {
      {"glm under zai",
       provider(ProviderType::glm),
       "glm-4.6",
       ModelType::Chat,
       {TextChat, FunctionCalling, Reasoning},
       200000,
       128000,
       "catalog catalog catalog catalog default default default",
       "zai/glm-4.6",
       "chat",
       S::Catalog},
      {"openrouter host",
       provider(ProviderType::custom, std::nullopt, "https://openrouter.ai/api/v1"),
       "openai/gpt-4o",
       ModelType::Chat,
       {TextChat, Vision, FunctionCalling},
       128000,
       4096,
       "catalog catalog catalog catalog default default default",
       "openrouter/openai/gpt-4o",
       "chat",
       S::Catalog},
      {"deepseek reasoner",
       provider(ProviderType::deepseek),
       "deepseek-reasoner",
       ModelType::Chat,
       {TextChat, Reasoning},
       131072,
       65536,
       "catalog catalog catalog catalog catalog default default",
       "deepseek-reasoner",
       "chat",
       S::Catalog,
       false},
      {"realtime",
       provider(ProviderType::openai),
       "gpt-4o-realtime-preview",
       ModelType::Voice,
       {RealtimeVoice},
       128000,
       4096,
       "catalog catalog catalog catalog default default default",
       "gpt-4o-realtime-preview",
       "realtime",
       S::Catalog},
      {"embedding",
       provider(ProviderType::openai),
       "text-embedding-3-small",
       ModelType::Embedding,
       {},
       8191,
       std::nullopt,
       "catalog default catalog default default default default",
       "text-embedding-3-small",
       "embedding",
       S::Catalog},
      {"rerank",
       provider(ProviderType::cohere),
       "rerank-english-v3.0",
       ModelType::Rerank,
       {},
       4096,
       4096,
       "catalog default catalog catalog default default default",
       "rerank-english-v3.0",
       "rerank",
       S::Catalog},
      {"unsupported mode",
       provider(ProviderType::openai),
       "sora-2",
       ModelType::Chat,
       {TextChat},
       std::nullopt,
       std::nullopt,
       "default default default default default default default",
       "sora-2",
       "video_generation",
       S::Catalog},
      {"gpt-5.5 keeps its levels",
       provider(ProviderType::openai),
       "gpt-5.5",
       ModelType::Chat,
       {TextChat, Vision, FunctionCalling, Reasoning},
       1050000,
       128000,
       "catalog catalog catalog catalog catalog default catalog",
       "gpt-5.5",
       "chat",
       S::Catalog,
       false,
       std::nullopt,
       Strings{"default", "high", "medium", "none", "xhigh"}},
      {"gpt-5.6 gets every level",
       provider(ProviderType::openai),
       "gpt-5.6",
       ModelType::Chat,
       {TextChat, Vision, FunctionCalling, Reasoning},
       1050000,
       128000,
       "catalog catalog catalog catalog catalog default catalog",
       "gpt-5.6",
       "chat",
       S::Catalog,
       false,
       std::nullopt,
       kSevenLevels},
      {"gpt-5.6 variant",
       provider(ProviderType::openai_responses),
       "gpt-5.6-sol",
       ModelType::Chat,
       {TextChat, Vision, FunctionCalling, Reasoning},
       1050000,
       128000,
       "catalog catalog catalog catalog catalog default catalog",
       "gpt-5.6-sol",
       "chat",
       S::Catalog,
       false,
       std::nullopt,
       kSevenLevels},
      {"GPT-5.6 in capitals: no entry, still every level",
       provider(ProviderType::openai),
       "GPT-5.6",
       ModelType::Chat,
       {TextChat},
       std::nullopt,
       std::nullopt,
       "default default default default default default catalog",
       std::nullopt,
       std::nullopt,
       S::Default,
       std::nullopt,
       std::nullopt,
       kSevenLevels},
      {"gpt-5.60 is another model",
       provider(ProviderType::openai),
       "gpt-5.60",
       ModelType::Chat,
       {TextChat},
       std::nullopt,
       std::nullopt,
       "default default default default default default default",
       std::nullopt,
       std::nullopt,
       S::Default},
      {"gpt-5.6 off openai",
       provider(ProviderType::custom),
       "gpt-5.6",
       ModelType::Chat,
       {TextChat},
       std::nullopt,
       std::nullopt,
       "default default default default default default default",
       std::nullopt,
       std::nullopt,
       S::Default},
      {"newapi has no key",
       provider(ProviderType::openai, "newapi"),
       "gpt-4o",
       ModelType::Chat,
       {TextChat},
       std::nullopt,
       std::nullopt,
       "default default default default default default default",
       std::nullopt,
       std::nullopt,
       S::Default},
      {"no entry, heuristics",
       provider(ProviderType::custom),
       "qwen-vl-max",
       ModelType::Chat,
       {TextChat, Vision},
       std::nullopt,
       std::nullopt,
       "default heuristic default default default default default",
       std::nullopt,
       std::nullopt,
       S::Default},
      {"no entry, heuristic type",
       provider(ProviderType::siliconflow),
       "bge-reranker-v2-m3",
       ModelType::Rerank,
       {},
       std::nullopt,
       std::nullopt,
       "heuristic default default default default default default",
       std::nullopt,
       std::nullopt,
       S::Heuristic},
  };
  // The rows share no state: each one starts from a fresh model.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Seeded with values the inference must replace.
    Model model = listed(c.model_id);
    // Type and capabilities of a model without a state do not count as the provider's, so these
    // two give way even though automatic_only is false. Limits behave differently: a present limit
    // would be kept as the provider's, which is why none is seeded here.
    model.model_type = ModelType::Image;
    model.capabilities = {RealtimeVoice};
    // There is no previous model in this call, so the result is judged as a newly listed model.
    RemoteModelCandidate out =
        apply_automatic_metadata(c.provider, model, builtin_catalog(), /*automatic_only=*/false);
    const Model& m = out.proposed_model;
    EXPECT_EQ(m.model_type, c.type);
    EXPECT_EQ(m.capabilities, c.capabilities);
    EXPECT_EQ(m.context_window, c.context_window);
    EXPECT_EQ(m.max_output_tokens, c.max_output_tokens);
    // Takes the optional itself and copes with an empty one, so it may run before the assertion
    // that guards the dereferences below.
    EXPECT_EQ(sources(m.metadata_state), c.sources);
    ASSERT_TRUE(m.metadata_state);
    EXPECT_EQ(m.metadata_state->schema_version, 1u);
    // An optional comparison: a row with nullopt demands that no key was recorded, not an empty
    // string.
    EXPECT_EQ(m.metadata_state->catalog_key, c.catalog_key);
    EXPECT_EQ(m.metadata_state->catalog_mode, c.catalog_mode);
    // The mode stands both in the state and on the candidate. They agree here, but not for a
    // previous model without a state, where only the candidate carries it.
    EXPECT_EQ(out.catalog_mode, c.catalog_mode);
    EXPECT_EQ(out.inference_source, c.inference_source);
    EXPECT_EQ(out.status, RemoteModelStatus::remote_only);
    // An override set to false still counts as present. The deepseek row expects no_system_role to
    // be false, so has_value has to be asked here and not the flag's value.
    const bool any_override = c.no_system_role || c.omit_sampling_params || c.reasoning_options;
    // Has to stop the test on a mismatch, since the checks below dereference param_overrides. It
    // also proves that no empty override object is left behind when nothing was inferred.
    ASSERT_EQ(m.param_overrides.has_value(), any_override);
    if (any_override) {
      EXPECT_EQ(m.param_overrides->no_system_role, c.no_system_role);
      EXPECT_EQ(m.param_overrides->omit_sampling_params, c.omit_sampling_params);
      EXPECT_EQ(m.param_overrides->reasoning_options, c.reasoning_options);
    }
    // Identity and the user's fields are never touched without a previous model.
    EXPECT_EQ(m.model_id, c.model_id);
    EXPECT_EQ(m.name, c.model_id);
    EXPECT_TRUE(m.enabled);
  }
}

// Without a previous model the changes are measured against a bare baseline with no capabilities
// and no limits. A Chat type is not reported as a change for either model.
TEST(MetadataInferenceTest, ChangesAgainstTheBaselineOfANewModel) {
  // The built-in id "newapi" yields no catalogue provider, so gpt-4o gets only the default
  // TextChat. From an empty list to ["TextChat"] is the single change.
  RemoteModelCandidate plain = apply_automatic_metadata(provider(ProviderType::openai, "newapi"),
                                                        listed("gpt-4o"), builtin_catalog(), false);
  ASSERT_EQ(plain.changes.size(), 1u);
  EXPECT_EQ(plain.changes[0].to_json(),
            json_of(R"({"field":"capabilities","previous":[],"proposed":["TextChat"],
                            "source":"default"})"));

  // With an entry, three fields differ from the baseline: the capabilities and both limits. An
  // absent limit is written as null on the previous side.
  RemoteModelCandidate glm = apply_automatic_metadata(provider(ProviderType::glm),
                                                      listed("glm-4.6"), builtin_catalog(), false);
  Json changes = Json::array();
  for (const auto& c : glm.changes) changes.push_back(c.to_json());
  // Both the order of the changes and the order of keys inside each one are checked, because an
  // ordered_json object compares its members in sequence.
  EXPECT_EQ(changes, json_of(R"([
      {"field":"capabilities","previous":[],"proposed":["TextChat","FunctionCalling","Reasoning"],
       "source":"catalog"},
      {"field":"context_window","previous":null,"proposed":200000,"source":"catalog"},
      {"field":"max_output_tokens","previous":null,"proposed":128000,"source":"catalog"}])"));

  // The written candidate, keys in order.
  Json written = plain.to_json();
  // Collected by iteration, which for ordered_json follows the order of insertion, so this pins
  // the written layout as well as the set of keys.
  Strings keys;
  for (auto it = written.begin(); it != written.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (Strings{"proposed_model", "status", "catalog_mode", "inference_source",
                           "changes", "unsupported_reason"}));
  EXPECT_EQ(written["status"], "remote-only");
  // operator[] on a mutable object would insert a null for a missing key. It is the key list above
  // that proves the member is really written as null.
  EXPECT_EQ(written["catalog_mode"], nullptr);
  EXPECT_EQ(written["inference_source"], "default");
}

// One user-chosen list is run through both modes: it wins while user values count, and it is
// replaced by the seven levels once only automatic values are wanted.
TEST(MetadataInferenceTest, UserReasoningLevelsOfGpt56SurviveUnlessOnlyAutomaticValuesAreWanted) {
  Model model = listed("gpt-5.6");
  // emplace creates the overrides and returns a reference to them, so the list can be set in the
  // same statement.
  model.param_overrides.emplace().reasoning_options = Strings{"low", "high"};
  ModelMetadataState state;
  state.schema_version = 1;
  // Ownership is recorded here, apart from the value. The list in the overrides says what the
  // levels are, this says who chose them.
  state.reasoning_options = S::User;
  model.metadata_state = state;

  // automatic_only is false, so the user's two levels outrank the list that the catalogue would
  // give.
  RemoteModelCandidate kept =
      apply_automatic_metadata(provider(ProviderType::openai), model, builtin_catalog(), false);
  EXPECT_EQ(kept.proposed_model.param_overrides->reasoning_options, (Strings{"low", "high"}));
  EXPECT_EQ(kept.proposed_model.metadata_state->reasoning_options, S::User);

  // The same input with automatic_only true: the levels and their source change together, from
  // User to Catalog.
  RemoteModelCandidate reset =
      apply_automatic_metadata(provider(ProviderType::openai), model, builtin_catalog(), true);
  EXPECT_EQ(reset.proposed_model.param_overrides->reasoning_options, kSevenLevels);
  EXPECT_EQ(reset.proposed_model.metadata_state->reasoning_options, S::Catalog);

  // A provider-owned absence is put back too.
  Model none = listed("gpt-5.6");
  none.metadata_state = state;
  // No overrides are set on this model, so the state says that the provider owns the lack of
  // levels. That must hold even against the special case that gives gpt-5.6 its seven levels.
  none.metadata_state->reasoning_options = S::Provider;
  RemoteModelCandidate absent =
      apply_automatic_metadata(provider(ProviderType::openai), none, builtin_catalog(), true);
  // The entry supplies no_system_role as false, so the overrides exist although the levels inside
  // them stay absent. Without this assertion the next line could dereference an empty optional.
  ASSERT_TRUE(absent.proposed_model.param_overrides);  // created by the entry's flags
  EXPECT_EQ(absent.proposed_model.param_overrides->reasoning_options, std::nullopt);
  EXPECT_EQ(absent.proposed_model.metadata_state->reasoning_options, S::Provider);
}

// Provider ownership is not equally strong for all fields. With an entry, capabilities are
// extended and the context window is overwritten; without one, both stay as the provider gave
// them.
TEST(MetadataInferenceTest, ProviderOwnedValuesAreKeptAndCatalogueFlagsApplied) {
  Model model = listed("gpt-4o");
  model.model_type = ModelType::Chat;
  // Reasoning stands first on purpose: the result must keep the provider's order, which a list
  // rebuilt from the defaults would not.
  model.capabilities = {Reasoning, TextChat};
  model.context_window = 4000;
  ModelMetadataState state;
  state.schema_version = 1;
  state.model_type = S::Provider;
  state.capabilities = S::Provider;
  state.context_window = S::Provider;
  model.metadata_state = state;

  // Even with automatic_only true the provider's values are the starting point, because that mode
  // discards what the provider does not own.
  RemoteModelCandidate out =
      apply_automatic_metadata(provider(ProviderType::openai), model, builtin_catalog(), true);
  const Model& m = out.proposed_model;
  // Started from the provider's list: Vision and FunctionCalling appended.
  EXPECT_EQ(m.capabilities, (Caps{Reasoning, TextChat, Vision, FunctionCalling}));
  // The catalogue overrides even a provider-given limit.
  EXPECT_EQ(m.context_window, 128000u);
  // Merged fields now name the catalogue, so the provider's earlier ownership is no longer visible
  // in the state. The fifth source is no_system_role, which the entry also decides.
  EXPECT_EQ(sources(m.metadata_state), "catalog catalog catalog catalog catalog default default");

  // Without an entry the provider's type and list stay with their source.
  model.model_id = "house-model";
  // The model is reused with its state, so type, capabilities and context window are still marked
  // as the provider's. Only the id no longer has an entry.
  model.name = "house-model";
  model.model_type = ModelType::Embedding;
  RemoteModelCandidate no_entry =
      apply_automatic_metadata(provider(ProviderType::openai), model, builtin_catalog(), true);
  EXPECT_EQ(no_entry.proposed_model.model_type, ModelType::Embedding);
  EXPECT_EQ(no_entry.proposed_model.capabilities, (Caps{Reasoning, TextChat}));
  EXPECT_EQ(no_entry.proposed_model.context_window, 4000u);
  // The output limit was not set and not claimed by the provider, so it stays "default" beside
  // three provider fields.
  EXPECT_EQ(sources(no_entry.proposed_model.metadata_state),
            "provider provider provider default default default default");
  // Taken from the type's source, as no entry was found.
  EXPECT_EQ(no_entry.inference_source, S::Provider);
}

// The same stale model is run in both modes. The reset clears the tracked fields that nobody
// claimed, while the other mode reads a present limit or flag as a statement of the provider.
TEST(MetadataInferenceTest, AutomaticOnlyResetsWhatTheProviderDoesNotOwn) {
  // Stale automatic values of a model without a state.
  Model model = listed("house-model");
  // No metadata_state is set in this test, so nothing says who owns these values. That is what
  // lets the two modes disagree about them.
  model.model_type = ModelType::Image;
  model.capabilities = {Vision};
  model.context_window = 999;
  model.max_output_tokens = 99;
  model.param_overrides.emplace();
  model.param_overrides->no_system_role = true;
  // Temperature is not among the seven fields with a source, so neither mode may drop it.
  model.param_overrides->temperature = 0.5f;

  RemoteModelCandidate reset =
      apply_automatic_metadata(provider(ProviderType::openai), model, builtin_catalog(), true);
  EXPECT_EQ(reset.proposed_model.model_type, ModelType::Chat);
  EXPECT_EQ(reset.proposed_model.capabilities, (Caps{TextChat}));
  EXPECT_EQ(reset.proposed_model.context_window, std::nullopt);
  EXPECT_EQ(reset.proposed_model.max_output_tokens, std::nullopt);
  // The override object itself survives, because it still holds the temperature. Only the tracked
  // flag inside it is cleared.
  EXPECT_EQ(reset.proposed_model.param_overrides->no_system_role, std::nullopt);
  EXPECT_EQ(reset.proposed_model.param_overrides->temperature, 0.5f);

  // Without the reset, present values count as the provider's.
  RemoteModelCandidate kept =
      apply_automatic_metadata(provider(ProviderType::openai), model, builtin_catalog(), false);
  // 999 and the flag survive as provider values, and the output limit of 99 gets the same source
  // in the list below.
  EXPECT_EQ(kept.proposed_model.context_window, 999u);
  EXPECT_EQ(kept.proposed_model.param_overrides->no_system_role, true);
  // Type and capabilities say "default" in this mode too: Image and Vision were replaced, since
  // only limits and flags are presumed to be the provider's when there is no state.
  EXPECT_EQ(sources(kept.proposed_model.metadata_state),
            "default default provider provider provider default default");
}

// Ownership is decided field by field when the previous model has a state. Name, group, icon and
// the enabled flag carry no source and are taken over as they are.
TEST(MetadataInferenceTest, PreviousModelKeepsWhatTheUserOwns) {
  const CatalogEntries& entries = *builtin_entries();
  Model previous = listed("gpt-4o");
  previous.name = "My GPT";
  previous.group_name = "Daily";
  previous.icon = "star";
  previous.enabled = false;
  // The state leaves the source of the capabilities unclaimed, so this shorter list is not
  // protected and the catalogue's list replaces it.
  previous.capabilities = {TextChat};
  previous.context_window = 32000;
  previous.param_overrides.emplace();
  previous.param_overrides->temperature = 0.3f;
  previous.param_overrides->no_system_role = true;
  ModelMetadataState state;
  state.schema_version = 1;
  // Only the context window and no_system_role are claimed by the user; these two must outlive the
  // catalogue's own values.
  state.context_window = S::User;
  state.no_system_role = S::User;
  previous.metadata_state = state;

  // The provider key is given directly, so no provider matching is involved.
  RemoteModelCandidate out = infer_metadata_from_catalog(listed("gpt-4o"), previous, entries,
                                                         "openai", /*automatic_only=*/false);
  const Model& m = out.proposed_model;
  EXPECT_EQ(m.name, "My GPT");
  EXPECT_EQ(m.group_name, "Daily");
  EXPECT_EQ(m.icon, "star");
  EXPECT_FALSE(m.enabled);
  EXPECT_EQ(m.context_window, 32000u);
  // The previous model had no output limit and the user claimed none, so the entry's 16384 fills
  // it.
  EXPECT_EQ(m.max_output_tokens, 16384u);
  EXPECT_EQ(m.param_overrides->no_system_role, true);
  EXPECT_EQ(m.param_overrides->temperature, 0.3f);
  // The two "user" entries sit at the third and fifth places, matching the two claims in the
  // state.
  EXPECT_EQ(sources(m.metadata_state), "catalog catalog user catalog user default default");
  // No context-window change: both sides hold 32000.
  Json changes = Json::array();
  for (const auto& c : out.changes) changes.push_back(c.to_json());
  // The retained no_system_role is no change either; the list covers type, capabilities and the
  // two limits.
  EXPECT_EQ(changes, json_of(R"([
      {"field":"capabilities","previous":["TextChat"],
       "proposed":["TextChat","Vision","FunctionCalling"],"source":"catalog"},
      {"field":"max_output_tokens","previous":null,"proposed":16384,"source":"catalog"}])"));

  // Only automatic values: the previous model is compared, not kept.
  RemoteModelCandidate automatic =
      infer_metadata_from_catalog(listed("gpt-4o"), previous, entries, "openai", true);
  EXPECT_EQ(automatic.proposed_model.context_window, 128000u);
  EXPECT_EQ(automatic.proposed_model.name, "gpt-4o");
  ASSERT_FALSE(automatic.changes.empty());
  EXPECT_EQ(automatic.changes[1].field, "context_window");
  EXPECT_EQ(*automatic.changes[1].previous, Json(32000));
}

// A model saved before sources were recorded says nothing about ownership, so its values count as
// the user's. The one exception is an output limit that is absent: it is filled from the catalogue
// and marked "provider".
TEST(MetadataInferenceTest, PreviousModelWithoutStateIsTheUsersExceptAnUnknownOutputLimit) {
  const CatalogEntries& entries = *builtin_entries();
  // Together with the provider key "openrouter" this id leads to the entry
  // "openrouter/openai/gpt-4o", whose output limit is 4096.
  Model previous = listed("openai/gpt-4o");
  previous.name = "Routed";
  previous.capabilities = {TextChat};
  previous.context_window = 64000;

  RemoteModelCandidate out =
      infer_metadata_from_catalog(listed("openai/gpt-4o"), previous, entries, "openrouter", false);
  const Model& m = out.proposed_model;
  EXPECT_EQ(m.name, "Routed");
  // The entry would add Vision and FunctionCalling, but the list is the user's now.
  EXPECT_EQ(m.capabilities, (Caps{TextChat}));
  EXPECT_EQ(m.context_window, 64000u);
  EXPECT_EQ(m.max_output_tokens, 4096u);
  EXPECT_EQ(sources(m.metadata_state), "user user user provider user user user");
  // The state records no key and no mode although an entry was found, while the candidate still
  // reports "chat". A caller that needs the mode here has to read it from the candidate.
  EXPECT_EQ(m.metadata_state->catalog_key, std::nullopt);
  EXPECT_EQ(m.metadata_state->catalog_mode, std::nullopt);
  EXPECT_EQ(out.catalog_mode, "chat");
  ASSERT_EQ(out.changes.size(), 1u);
  EXPECT_EQ(out.changes[0].to_json(),
            json_of(R"({"field":"max_output_tokens","previous":null,"proposed":4096,
                            "source":"provider"})"));

  // With a limit present the exception no longer applies: 2048 is the user's value, the
  // catalogue's 4096 is ignored and nothing is left to report.
  previous.max_output_tokens = 2048;
  RemoteModelCandidate own =
      infer_metadata_from_catalog(listed("openai/gpt-4o"), previous, entries, "openrouter", false);
  EXPECT_EQ(own.proposed_model.max_output_tokens, 2048u);
  EXPECT_TRUE(own.changes.empty());
}

// With no entries gpt-4o still gets a usable result. No heuristic recognises vision in this name,
// so only the default TextChat remains.
TEST(MetadataInferenceTest, UnavailableCatalogueFallsBackToHeuristics) {
  ResolvedCatalog empty;
  empty.source = CatalogSource::unavailable;
  // An empty map behind a valid pointer, so the lookup runs and finds nothing.
  empty.entries = std::make_shared<const CatalogEntries>();
  RemoteModelCandidate out =
      apply_automatic_metadata(provider(ProviderType::openai), listed("gpt-4o"), empty, false);
  EXPECT_EQ(out.proposed_model.capabilities, (Caps{TextChat}));
  EXPECT_EQ(out.proposed_model.context_window, std::nullopt);
  EXPECT_EQ(out.catalog_mode, std::nullopt);
  EXPECT_EQ(out.inference_source, S::Default);
}

// The first rule that applies decides: an openrouter host beats a built-in id, and a recognised
// built-in id beats the type.
TEST(MatchCatalogProviderTest, HostThenBuiltInIdThenType) {
  struct Case {
    ProviderType type;
    // A recognised id can also say that there is no catalogue provider: "newapi" and "siliconflow"
    // give none even for type openai. An unrecognised one such as "shuaiapi" falls through to the
    // type, and so does "Newapi", because ids are compared with case.
    std::optional<std::string> builtin_id;
    const char* api_host;
    // nullopt means that no catalogue provider applies, and then no entry can be found for any
    // model of that provider.
    std::optional<std::string_view> key;
  };
  const Case cases[] = {
      {ProviderType::custom, std::nullopt, "https://openrouter.ai/api/v1", "openrouter"},
      {ProviderType::openai, "newapi", "https://OpenRouter.AI", "openrouter"},
      {ProviderType::glm, "glm", "https://eu.api.openrouter.ai/v1", "openrouter"},
      {ProviderType::custom, std::nullopt, "https://notopenrouter.ai/v1", std::nullopt},
      {ProviderType::custom, std::nullopt, "openrouter.ai/api", std::nullopt},
      {ProviderType::custom, std::nullopt, "https://openrouter.ai.example.com", std::nullopt},
      {ProviderType::openai, "openai", "", "openai"},
      {ProviderType::openai_responses, "openai_responses", "", "openai"},
      {ProviderType::openai, "glm", "", "zai"},
      {ProviderType::openai, "minimax", "", "minimax"},
      {ProviderType::openai, "siliconflow", "", std::nullopt},
      {ProviderType::openai, "newapi", "", std::nullopt},
      {ProviderType::openai, "Newapi", "", "openai"},
      {ProviderType::openai, "shuaiapi", "", "openai"},
      {ProviderType::custom, "gptnb", "", std::nullopt},
      {ProviderType::openai, std::nullopt, "", "openai"},
      {ProviderType::deepseek, std::nullopt, "", "deepseek"},
      {ProviderType::xai, std::nullopt, "", "xai"},
      {ProviderType::glm, std::nullopt, "", "zai"},
      {ProviderType::anthropic, std::nullopt, "", "anthropic"},
      {ProviderType::gemini, std::nullopt, "", "gemini"},
      {ProviderType::jina, std::nullopt, "", "jina"},
      {ProviderType::cohere, std::nullopt, "", "cohere"},
      {ProviderType::voyage, std::nullopt, "", "voyage"},
      {ProviderType::siliconflow, std::nullopt, "", std::nullopt},
      {ProviderType::bedrock, std::nullopt, "", std::nullopt},
      {ProviderType::custom, std::nullopt, "", std::nullopt},
  };
  for (const Case& c : cases) {
    // The message names the three inputs, since the rows have no title of their own.
    EXPECT_EQ(match_catalog_provider(c.type, c.builtin_id, c.api_host), c.key)
        << c.type.as_str() << " " << c.builtin_id.value_or("-") << " " << c.api_host;
  }
}

// Switching a capability on first removes it and then appends it, so it always ends up last and
// single: {Vision, TextChat, Vision} becomes {TextChat, Vision}. Switching it off is the removal
// alone.
TEST(CapabilityListTest, SetCapabilityRemovesEveryCopyAndAppendsOnce) {
  struct Case {
    Caps before;
    ModelCapability capability;
    bool on;
    Caps after;
  };
  const Case cases[] = {
      {{TextChat, Reasoning}, Reasoning, true, {TextChat, Reasoning}},
      {{Reasoning, TextChat}, Reasoning, true, {TextChat, Reasoning}},
      {{Vision, TextChat, Vision}, Vision, true, {TextChat, Vision}},
      {{Vision, TextChat, Vision}, Vision, false, {TextChat}},
      {{}, FunctionCalling, false, {}},
      {{}, FunctionCalling, true, {FunctionCalling}},
  };
  for (const Case& c : cases) {
    Caps list = c.before;
    // Edits the list in place, hence the copy of the row's constant input.
    set_capability(list, c.capability, c.on);
    EXPECT_EQ(list, c.after);
  }
  EXPECT_EQ(default_capabilities(ModelType::Chat), (Caps{TextChat}));
  // Only Chat has a default capability. The RealtimeVoice of the realtime row above must therefore
  // come from the catalogue entry.
  for (ModelType t :
       {ModelType::Voice, ModelType::Embedding, ModelType::Image, ModelType::Rerank}) {
    EXPECT_TRUE(default_capabilities(t).empty());
  }
}

// The function returns nothing when both values are equal. Otherwise it builds a change whose
// source is looked up in the proposed model's state.
TEST(MetadataChangeTest, ComparesJsonValuesAndTakesTheProposedSource) {
  Model proposed = listed("m");
  EXPECT_FALSE(metadata_field_change("capabilities", json_of(R"(["TextChat","Vision"])"),
                                     json_of(R"(["TextChat","Vision"])"), proposed));
  // Arrays compare element by element, so the same capabilities in another order count as a
  // change.
  auto reordered = metadata_field_change("capabilities", json_of(R"(["Vision","TextChat"])"),
                                         json_of(R"(["TextChat","Vision"])"), proposed);
  ASSERT_TRUE(reordered);
  EXPECT_EQ(reordered->source, S::Default);
  // One number is stored as signed and the other as unsigned. The JSON library compares integers
  // by value, so a limit read back from text is not reported as changed.
  EXPECT_FALSE(metadata_field_change("context_window", Json(128000), Json(128000u), proposed));

  // A default-constructed Json is null and stands for an absent limit. With no state to consult
  // the source falls back to "default".
  auto no_state = metadata_field_change("context_window", Json(), Json(128000), proposed);
  ASSERT_TRUE(no_state);
  EXPECT_EQ(no_state->to_json(), json_of(R"({"field":"context_window","previous":null,
                                                 "proposed":128000,"source":"default"})"));
  proposed.metadata_state.emplace();
  proposed.metadata_state->context_window = S::Catalog;
  // Set to User on purpose, so that the last check can show this source being passed over.
  proposed.metadata_state->no_system_role = S::User;
  EXPECT_EQ(metadata_field_change("context_window", Json(), Json(128000), proposed)->source,
            S::Catalog);
  // Fields outside the four compared ones always say default.
  EXPECT_EQ(metadata_field_change("no_system_role", Json(), Json(true), proposed)->source,
            S::Default);
}

}  // namespace
}  // namespace tarsk::core
