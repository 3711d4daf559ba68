/*
 * Checks the snapshot and the refresh against a real database and a catalogue of two entries. A
 * trigger on the models table logs the provider of each deleted row, so the tests see which lists
 * were saved and not only what the rows hold. A test takes a snapshot or passes an empty one,
 * writes models as an import would, refreshes, and then compares the log and the stored models.
 * Setup writes can fire the trigger too, so the log has to be empty before the refresh.
 */
#include "app/commands/providers/import_metadata.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "app/testing/command_fixture.hpp"
#include "core/model_catalog/catalog_service.hpp"
#include "core/repo/provider/provider_listing.hpp"
#include "core/repo/provider/provider_repo.hpp"

namespace tarsk::app {
namespace {

using core::Model;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Leaves the metadata state unset, so a state found after a refresh shows that the model was
// inferred.
Model plain_model(std::string id) {
  Model m;
  m.model_id = id;
  m.name = id;
  m.capabilities = {core::ModelCapability::TextChat};
  m.enabled = true;
  return m;
}

// The app state over a migrated database, with no commands.
class ImportMetadataTest : public command_testing::CommandTest {
 protected:
  void SetUp() override {
    // The base setup comes first because the code below uses its database and state. The macro
    // ends this function if that setup fails, which a plain call would not do.
    ASSERT_NO_FATAL_FAILURE(CommandTest::SetUp());
    core::CatalogEntries entries;
    core::CatalogEntry chat;
    chat.provider = "openai";
    chat.mode = "chat";
    // The refresh is expected to turn this limit into the context window of a new "gpt-4o".
    chat.max_input_tokens = 128000;
    entries["gpt-4o"] = chat;
    core::CatalogEntry embedding;
    embedding.provider = "openai";
    embedding.mode = "embedding";
    entries["text-embedding-3-small"] = embedding;
    core::ModelCatalogOptions options;
    // The cache path lies in the test database's own directory, which keeps it apart from any real
    // cache file.
    options.cache_path = core::ModelCatalogService::cache_path_in(db_.dir().path());
    state_->model_catalog = std::make_shared<core::ModelCatalogService>(
        std::make_shared<const core::CatalogEntries>(std::move(entries)), std::move(options));
    // Every model list save deletes the provider's rows first: record which
    // providers were saved.
    ASSERT_NO_FATAL_FAILURE(
        db_.exec("CREATE TABLE saved_lists (provider_id TEXT);"
                 "CREATE TRIGGER record_save AFTER DELETE ON models BEGIN "
                 "INSERT INTO saved_lists VALUES (old.provider_id); END;"));
  }

  // Stores an enabled provider with plain models and returns its id. The sort order also forms the
  // name, so providers with different orders get different names.
  std::string add_provider(std::vector<std::string> model_ids, int sort_order = 0) {
    core::CreateProviderInput input;
    input.name = "P" + std::to_string(sort_order);
    input.provider_type = core::ProviderType::openai;
    input.api_host = "https://api.example.com";
    input.enabled = true;
    auto provider = core::create_provider_record(db_.pool(), input);
    EXPECT_TRUE(provider);
    // Fixes the provider's place in the listing, which decides what is already saved when a
    // refresh stops early.
    db_.exec("UPDATE providers SET sort_order = " + std::to_string(sort_order) + " WHERE id = '" +
             provider->id + "'");
    std::vector<Model> models;
    for (auto& id : model_ids) models.push_back(plain_model(id));
    if (!models.empty()) {
      EXPECT_TRUE(core::save_provider_models(db_.pool(), provider->id, models));
    }
    // Clears the entries of all providers, not just this one, so calling the helper between a
    // refresh and a look at the log would lose the result.
    db_.exec("DELETE FROM saved_lists");
    return provider->id;
  }

  // The trigger adds one row per deleted model, hence DISTINCT: saving over a list of two models
  // logs the provider twice. A list that had no rows before the save leaves no entry.
  std::vector<std::string> saved_lists() {
    return db_.column("SELECT DISTINCT provider_id FROM saved_lists ORDER BY provider_id");
  }
  Model stored(const std::string& provider_id, const std::string& model_id) {
    auto model = core::get_provider_model(db_.pool(), provider_id, model_id);
    EXPECT_TRUE(model) << model.error().display();
    // The failed expectation above does not stop the test, so an empty model stands in for the
    // missing one.
    return model ? *model : Model{};
  }
};

TEST_F(ImportMetadataTest, SnapshotListsEveryProviderWithItsSortedModelIds) {
  const std::string with_models = add_provider({"b", "a"});
  const std::string empty = add_provider({}, 1);
  auto deepseek = core::ensure_builtin_provider(db_.pool(), "builtin_deepseek");
  ASSERT_TRUE(deepseek);

  auto snapshot = find_import_target_providers(*state_);
  ASSERT_TRUE(snapshot) << snapshot.error();
  // Added as "b", "a" but expected in order, because the snapshot keeps the ids in a sorted set.
  EXPECT_THAT(snapshot->at(with_models), ElementsAre("a", "b"));
  EXPECT_TRUE(snapshot->at(empty).empty());
  EXPECT_TRUE(snapshot->contains(*deepseek));
  EXPECT_FALSE(snapshot->contains("builtin_deepseek"));  // listed under its stored id
  ASSERT_TRUE(snapshot->contains("builtin_openai"));     // not stored: its template id
  EXPECT_FALSE(snapshot->at("builtin_openai").empty());
  EXPECT_TRUE(saved_lists().empty());
}

TEST_F(ImportMetadataTest, RefreshInfersExactlyTheModelsAddedSinceTheSnapshot) {
  const std::string kept = add_provider({"gpt-4o"});
  const std::string grown = add_provider({"gpt-4o"}, 1);
  auto snapshot = find_import_target_providers(*state_);
  ASSERT_TRUE(snapshot);

  // The import's writes: one model more on a known provider, a new provider,
  // and a template stored with its presets.
  ASSERT_TRUE(core::save_provider_models(
      db_.pool(), grown, {plain_model("gpt-4o"), plain_model("text-embedding-3-small")}));
  // A known provider whose model the import writes again.
  ASSERT_TRUE(core::save_provider_models(db_.pool(), kept, {plain_model("gpt-4o")}));
  const std::string created = add_provider({"gpt-4o"}, 2);
  auto deepseek = core::ensure_builtin_provider(db_.pool(), "builtin_deepseek");
  ASSERT_TRUE(deepseek);
  // Storing the template came after the last helper call, so the log is cleared once more before
  // the refresh.
  ASSERT_NO_FATAL_FAILURE(db_.exec("DELETE FROM saved_lists"));

  ASSERT_TRUE(refresh_imported_model_metadata(*state_, *snapshot));

  // The provider written again is absent: its model id was already in the snapshot, so rewriting
  // it does not make it new.
  EXPECT_THAT(saved_lists(), UnorderedElementsAre(grown, created, *deepseek));
  EXPECT_EQ(stored(kept, "gpt-4o").metadata_state, std::nullopt);
  // This list was saved because of its second model, yet the known first one went through
  // unchanged.
  EXPECT_EQ(stored(grown, "gpt-4o").metadata_state, std::nullopt);
  const Model embedding = stored(grown, "text-embedding-3-small");
  // The plain model set no type, so this value comes from the refresh.
  EXPECT_EQ(embedding.model_type, core::ModelType::Embedding);
  ASSERT_TRUE(embedding.metadata_state);
  EXPECT_EQ(embedding.metadata_state->catalog_mode, "embedding");
  EXPECT_EQ(stored(created, "gpt-4o").context_window, 128000u);
  auto stored_deepseek = core::get_provider(db_.pool(), *deepseek);
  ASSERT_TRUE(stored_deepseek);
  for (const Model& preset : stored_deepseek->models) {
    EXPECT_TRUE(preset.metadata_state) << preset.model_id;
  }
  // Templates nobody stored stay unstored.
  EXPECT_EQ(db_.value("SELECT COUNT(*) FROM providers"), "4");
}

TEST_F(ImportMetadataTest, RefreshKeepsWhatTheProviderSupplied) {
  // Taken before the provider exists, so its model counts as new and is inferred.
  auto snapshot = find_import_target_providers(*state_);
  ASSERT_TRUE(snapshot);
  Model listed = plain_model("house-model");
  listed.context_window = 2000;
  listed.metadata_state = core::ModelMetadataState::initial();
  listed.metadata_state->context_window = core::ModelMetadataSource::Provider;
  listed.max_output_tokens = 5;
  listed.metadata_state->max_output_tokens = core::ModelMetadataSource::User;
  const std::string id = add_provider({});
  // Saved directly, since the helper can only build plain models without these sources.
  ASSERT_TRUE(core::save_provider_models(db_.pool(), id, {listed}));

  ASSERT_TRUE(refresh_imported_model_metadata(*state_, *snapshot));
  const Model refreshed = stored(id, "house-model");
  EXPECT_EQ(refreshed.context_window, 2000u);
  EXPECT_EQ(refreshed.metadata_state->context_window, core::ModelMetadataSource::Provider);
  EXPECT_EQ(refreshed.max_output_tokens, std::nullopt);  // a user value is not kept
  EXPECT_EQ(refreshed.metadata_state->max_output_tokens, core::ModelMetadataSource::Default);
}

TEST_F(ImportMetadataTest, EmptySnapshotRefreshesEveryStoredProviderWithModels) {
  const std::string first = add_provider({"a"});
  const std::string bare = add_provider({}, 1);
  const std::string second = add_provider({"b"}, 2);
  // With an empty snapshot no provider is found in it, so each stored model counts as new. The
  // provider without models has nothing to infer and is passed over.
  ASSERT_TRUE(refresh_imported_model_metadata(*state_, {}));
  EXPECT_THAT(saved_lists(), UnorderedElementsAre(first, second));
  (void)bare;

  // Nothing new anywhere: nothing written.
  auto snapshot = find_import_target_providers(*state_);
  ASSERT_TRUE(snapshot);
  ASSERT_NO_FATAL_FAILURE(db_.exec("DELETE FROM saved_lists"));
  // The second snapshot already holds both model ids, so no list is marked as changed.
  ASSERT_TRUE(refresh_imported_model_metadata(*state_, *snapshot));
  EXPECT_TRUE(saved_lists().empty());
}

TEST_F(ImportMetadataTest, RefreshStopsAtTheFirstFailingSave) {
  const std::string good = add_provider({"a"});
  // Placed between the other two by its sort order, so one provider is handled before the failure
  // and one would come after it.
  const std::string bad = add_provider({}, 1);
  const std::string later = add_provider({"c"}, 2);
  // Rows no save would accept: an alias naming the other model.
  ASSERT_NO_FATAL_FAILURE(
      db_.exec("INSERT INTO models (provider_id, model_id, name, aliases_json) VALUES "
               "('" +
               bad + "', 'x', 'x', '[\"y\"]'), ('" + bad + "', 'y', 'y', NULL)"));
  ASSERT_NO_FATAL_FAILURE(db_.exec("DELETE FROM saved_lists"));

  auto refreshed = refresh_imported_model_metadata(*state_, {});
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error(),
            "Validation error: Alias 'y' conflicts with another model's model_id on this provider");
  // The refused list left no deletion in the log, and the save made before it stands.
  EXPECT_THAT(saved_lists(), ElementsAre(good));
  // The loop returned before reaching this provider, so its model was never inferred.
  EXPECT_EQ(stored(later, "c").metadata_state, std::nullopt);
}

}  // namespace
}  // namespace tarsk::app
