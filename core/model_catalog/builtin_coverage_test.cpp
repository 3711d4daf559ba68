// The built-in catalogue against the models users actually pick: every
// preset of every built-in template, and the current models of each service,
// must find an entry through the same inference a stored model goes through.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/model_catalog/inference.hpp"
#include "core/model_catalog/snapshot.hpp"
#include "core/repo/provider/builtin_templates.hpp"
#include "core/repo/provider/preset_model_record.hpp"
#include "core/testing/catalog_entries.hpp"

namespace tarsk::core {
namespace {

using enum ModelCapability;
using S = ModelMetadataSource;

using catalog_testing::builtin_catalog;
using catalog_testing::builtin_entries;

// A provider stored from the template, as the listing materialises it.
ProviderConfig provider_of(const BuiltinProviderTemplate& t) {
  // The stored id is the prefix plus the template's id, while builtin_id keeps the bare one.
  // Fields not set here keep their defaults, so the inference sees no user changes.
  ProviderConfig p;
  p.id = std::string(kBuiltinProviderIdPrefix) + t.id;
  p.name = t.name;
  p.provider_type = t.provider_type;
  p.builtin_id = t.id;
  p.api_host = t.api_host;
  return p;
}

bool has(const std::vector<ModelCapability>& list, ModelCapability c) {
  return std::find(list.begin(), list.end(), c) != list.end();
}

// Each preset is turned into a stored model by preset_model_record and then run through
// apply_automatic_metadata, so a template and the catalogue can't drift apart unnoticed. The trace
// names the template and the model, as one test covers them all.
TEST(BuiltinCatalogCoverageTest, EveryPresetOfEveryTemplateFindsItsEntry) {
  // Counts the presets visited; the check after the loops uses it to fail when the templates list
  // no models, where the loops alone would pass without testing anything.
  std::size_t walked = 0;
  for (const BuiltinProviderTemplate& t : builtin_provider_templates()) {
    const ProviderConfig provider = provider_of(t);
    for (const PresetModel& preset : t.models) {
      SCOPED_TRACE(t.id + " / " + preset.model_id);
      ++walked;
      // The kind is dereferenced below, so a preset without one ends the whole test here.
      ASSERT_TRUE(preset.model_type);
      // With automatic_only false the call takes its ordinary path; the provider's id is handed to
      // the record so that the two belong together.
      const RemoteModelCandidate out =
          apply_automatic_metadata(provider, preset_model_record(preset, provider.id),
                                   builtin_catalog(), /*automatic_only=*/false);
      const Model& m = out.proposed_model;
      ASSERT_TRUE(m.metadata_state);
      // A missing key is recorded as a failure and the walk goes on, so one run lists each preset
      // that lacks an entry. It must skip the rest of the body, which dereferences the key.
      if (!m.metadata_state->catalog_key) {
        ADD_FAILURE() << "no catalogue entry";
        continue;
      }
      // at() throws on a key that the map lacks, so a key that names no entry also fails the test.
      const CatalogEntry& entry = builtin_entries()->at(*m.metadata_state->catalog_key);
      EXPECT_EQ(out.inference_source, S::Catalog);
      // The entry's mode gives the kind the template says the model is.
      EXPECT_EQ(m.model_type, *preset.model_type) << "mode " << entry.mode;
      // The value and its source are checked apart: the right kind could also come from the preset
      // itself, which would hide a catalogue that was not consulted.
      EXPECT_EQ(m.metadata_state->model_type, S::Catalog);

      switch (*preset.model_type) {
        // Image models are checked by mode alone, since such entries can have null token limits.
        // Two modes map to this one kind.
        case ModelType::Image:
          EXPECT_TRUE(entry.mode == "image_generation" || entry.mode == "image_edit") << entry.mode;
          break;
        case ModelType::Rerank:
          EXPECT_EQ(entry.mode, "rerank");
          break;
        // The other kinds must have a context window, and it must reach the model unchanged with
        // the catalogue as its source. The output limit is compared as an optional, so an entry
        // without one expects a model without one.
        default:
          EXPECT_TRUE(entry.max_input_tokens) << "no context window";
          EXPECT_EQ(m.context_window, entry.max_input_tokens);
          EXPECT_EQ(m.metadata_state->context_window, S::Catalog);
          EXPECT_EQ(m.max_output_tokens, entry.max_output_tokens);
          // The catalogue never takes away what the template offers.
          if (entry.supports_vision == false) {
            // Reached for a stated false alone: an empty optional does not equal false, so unknown
            // support raises no objection.
            EXPECT_FALSE(has(preset.capabilities, Vision));
          }
          if (entry.supports_function_calling == false) {
            EXPECT_FALSE(has(preset.capabilities, FunctionCalling));
          }
          if (entry.supports_reasoning == false) {
            EXPECT_FALSE(has(preset.capabilities, Reasoning));
          }
          break;
      }
    }
  }
  EXPECT_GT(walked, 0u);
}

// Models a user adds by hand, one or two per service and kind, including the
// key shapes the presets do not exercise: a publisher-named id on a provider
// without a catalogue key, and a custom provider behind OpenRouter.
TEST(BuiltinCatalogCoverageTest, CurrentModelsOfEachServiceFindTheirEntry) {
  // One row: the provider's fields, the model id as a user types it, and the expected key, kind
  // and window.
  struct Case {
    ProviderType type;
    std::optional<std::string> builtin_id;
    const char* api_host;
    const char* model_id;
    const char* key;
    ModelType model_type;
    std::optional<std::uint32_t> context_window;
  };
  // The key column shows which candidate must win. "grok-4" on xai is expected under "xai/grok-4",
  // while "gpt-5" on openai is expected under its bare id. For the custom provider no builtin_id
  // is given, so the host is what tells it apart.
  const Case cases[] = {
      {ProviderType::openai, "openai", "", "gpt-5", "gpt-5", ModelType::Chat, 400000},
      {ProviderType::openai_responses, "openai_responses", "", "gpt-5-codex", "gpt-5-codex",
       ModelType::Chat, 400000},
      {ProviderType::openai, "openai", "", "text-embedding-3-large", "text-embedding-3-large",
       ModelType::Embedding, 8191},
      {ProviderType::openai, "openai", "", "gpt-realtime", "gpt-realtime", ModelType::Voice, 32000},
      {ProviderType::gemini, "gemini", "", "gemini-3-pro-preview", "gemini/gemini-3-pro-preview",
       ModelType::Chat, 1048576},
      {ProviderType::gemini, "gemini", "", "gemini-embedding-001", "gemini/gemini-embedding-001",
       ModelType::Embedding, 2048},
      {ProviderType::anthropic, "anthropic", "", "claude-sonnet-4-5", "claude-sonnet-4-5",
       ModelType::Chat, 200000},
      {ProviderType::xai, "xai", "", "grok-4", "xai/grok-4", ModelType::Chat, 256000},
      {ProviderType::glm, "glm", "", "embedding-3", "zai/embedding-3", ModelType::Embedding, 8192},
      {ProviderType::openai, "minimax", "", "MiniMax-M2", "minimax/MiniMax-M2", ModelType::Chat,
       204800},
      {ProviderType::siliconflow, "siliconflow", "", "BAAI/bge-m3", "BAAI/bge-m3",
       ModelType::Embedding, 8192},
      {ProviderType::siliconflow, "siliconflow", "", "Qwen/Qwen3-Reranker-8B",
       "Qwen/Qwen3-Reranker-8B", ModelType::Rerank, 32768},
      {ProviderType::custom, std::nullopt, "https://openrouter.ai/api/v1", "google/gemini-2.5-pro",
       "openrouter/google/gemini-2.5-pro", ModelType::Chat, 1048576},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model_id);
    ProviderConfig provider;
    // The provider's id and the model's provider_id must agree, as they do for a stored pair.
    provider.id = "p1";
    provider.provider_type = c.type;
    provider.builtin_id = c.builtin_id;
    provider.api_host = c.api_host;
    Model model;
    model.provider_id = "p1";
    model.model_id = c.model_id;
    model.name = c.model_id;
    const RemoteModelCandidate out =
        apply_automatic_metadata(provider, model, builtin_catalog(), /*automatic_only=*/false);
    // Guards the dereference in the next check; a failure here ends the test, leaving later rows
    // untried.
    ASSERT_TRUE(out.proposed_model.metadata_state);
    // catalog_key is an optional compared with a plain string, so an empty one counts as a
    // mismatch and needs no check of its own.
    EXPECT_EQ(out.proposed_model.metadata_state->catalog_key, c.key);
    EXPECT_EQ(out.proposed_model.model_type, c.model_type);
    EXPECT_EQ(out.proposed_model.context_window, c.context_window);
  }
}

}  // namespace
}  // namespace tarsk::core
