/*
 * Tests the provider listing and the storing of templates against a real database, with rows
 * inserted directly or through the repository. Most cases prepare rows, call the listing or
 * `ensure_builtin_provider`, and then compare both the returned value and the tables, since either
 * call may write. The expected counts depend on the template table: 15 templates, 17 presets for
 * openai. The last case runs threads over two pools to check that a template is stored once.
 */
#include "core/repo/provider/provider_listing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "core/repo/provider/provider_repo.hpp"
#include "core/testing/provider_fixture.hpp"

namespace tarsk::core {
namespace {

using provider_testing::ProviderDbTest;

// Adds listing helpers and table queries to the database fixture. `list` runs the real listing
// with its writes, so a test that needs the rows as they were must read them before calling it.
class ProviderListingTest : public ProviderDbTest {
 protected:
  // A sink set by a test captures that test's local variables by reference, so it has to be
  // removed before the next test can log.
  void TearDown() override { base::log::set_sink_for_testing({}); }

  std::vector<ProviderConfig> list() {
    auto listed = list_provider_configs(pool());
    EXPECT_TRUE(listed) << listed.error().display();
    return listed.value_or(std::vector<ProviderConfig>{});
  }

  static std::vector<std::string> ids(const std::vector<ProviderConfig>& providers) {
    std::vector<std::string> out;
    for (const ProviderConfig& p : providers) out.push_back(p.id);
    return out;
  }

  std::vector<std::string> model_ids(const std::string& provider_id) {
    // Ordering by rowid shows the order of insertion, which lets tests tell appended presets from
    // those already stored.
    return column("SELECT model_id FROM models WHERE provider_id = '" + provider_id +
                  "' ORDER BY rowid");
  }

  // Stores every preset of a template as models of `provider_id`, less `except`.
  void store_presets(const std::string& provider_id, const std::string& builtin_id,
                     const std::set<std::string>& except = {}) {
    // The models come from the fixture's `model` helper with id and name only, so they differ from
    // real preset records. That is enough here, because the listing decides what is missing by id.
    std::vector<Model> models;
    const auto builtin = find_builtin_provider_template(builtin_id);
    for (const PresetModel& preset : builtin->models) {
      if (except.contains(preset.model_id)) continue;
      models.push_back(model(preset.model_id, preset.name));
    }
    ASSERT_TRUE(replace_provider_models(pool(), provider_id, models));
  }

  // The ids in template order, which is also the listing order when everything is disabled with
  // sort order 0.
  static std::vector<std::string> unsaved_ids() {
    std::vector<std::string> out;
    for (const auto& builtin : builtin_provider_templates()) out.push_back("builtin_" + builtin.id);
    return out;
  }
};

TEST_F(ProviderListingTest, EmptyDatabaseListsEveryTemplateUnsaved) {
  const auto listed = list();
  EXPECT_EQ(ids(listed), unsaved_ids());
  const auto templates = builtin_provider_templates();
  // An assertion because the loop indexes `templates` by position; adding or removing a template
  // means changing this count.
  ASSERT_EQ(listed.size(), 15u);
  for (std::size_t i = 0; i < listed.size(); ++i) {
    const ProviderConfig& p = listed[i];
    SCOPED_TRACE(p.id);
    EXPECT_EQ(p.name, templates[i].name);
    EXPECT_EQ(p.provider_type, templates[i].provider_type);
    EXPECT_EQ(p.api_host, templates[i].api_host);
    EXPECT_EQ(p.builtin_id, templates[i].id);
    EXPECT_FALSE(p.enabled);
    EXPECT_EQ(p.sort_order, 0);
    EXPECT_FALSE(p.api_path);
    EXPECT_FALSE(p.aws_region);
    EXPECT_TRUE(p.keys.empty());
    // One `now` value fills both times of an unsaved provider.
    EXPECT_EQ(p.created_at, p.updated_at);
    EXPECT_GT(p.created_at, 0);
    ASSERT_EQ(p.models.size(), templates[i].models.size());
    for (std::size_t m = 0; m < p.models.size(); ++m) {
      EXPECT_EQ(p.models[m].provider_id, p.id);
      EXPECT_EQ(p.models[m].model_id, templates[i].models[m].model_id);
    }
  }
  // Nothing was stored.
  EXPECT_EQ(value("SELECT (SELECT count(*) FROM providers) + (SELECT count(*) FROM models)"), "0");
}

// All 17 presets are stored beforehand, so the first check in `add_missing_presets` finds nothing
// to add and no write follows.
TEST_F(ProviderListingTest, CompleteBuiltInProviderIsListedWithoutWrites) {
  insert_provider("mine", "openai", "openai", 0);
  store_presets("mine", "openai");
  // The joined rowids serve as a fingerprint: a row added by the listing would lengthen the text.
  const std::string rows_before = value("SELECT group_concat(rowid) FROM models");
  const auto listed = list();
  EXPECT_EQ(value("SELECT group_concat(rowid) FROM models"), rows_before);
  ASSERT_FALSE(listed.empty());
  // The stored provider is disabled with sort order 0, just like the unsaved ones, so the stable
  // sort leaves it in the place of its template, the first.
  EXPECT_EQ(listed[0].id, "mine");
  EXPECT_EQ(listed[0].models.size(), 17u);
  EXPECT_EQ(listed[1].id, "builtin_openai_responses");
}

// Two of the 17 presets are left out and one of them is marked deleted. The first listing adds
// only the other, 15 + 1 = 16; once the mark is gone the second listing adds the last one.
TEST_F(ProviderListingTest, MissingPresetsAreStoredUnlessMarkedDeleted) {
  insert_provider("mine", "openai", "openai", 0);
  store_presets("mine", "openai", {"gpt-image-2", "dall-e-3"});
  exec("INSERT INTO builtin_model_deletions VALUES ('openai', 'gpt-image-2', 1)");
  list();
  auto stored = model_ids("mine");
  ASSERT_EQ(stored.size(), 16u);
  EXPECT_EQ(stored.back(), "dall-e-3");  // added behind the stored ones
  EXPECT_EQ(value("SELECT count(*) FROM models WHERE model_id = 'gpt-image-2'"), "0");

  exec("DELETE FROM builtin_model_deletions");
  const auto listed = list();
  // Read back from the database, which shows that type, group and enabled flag were stored from
  // the preset and not merely listed.
  auto image = get_provider_model(pool(), "mine", "gpt-image-2");
  ASSERT_TRUE(image) << image.error().display();
  EXPECT_TRUE(image->enabled);  // as the preset says
  EXPECT_EQ(image->model_type, ModelType::Image);
  EXPECT_EQ(image->group_name, "gpt-image");
  EXPECT_EQ(listed[0].models.size(), 17u);  // the listing shows what was written
}

// `deepseek-chat` is an alias of the user's own model, so it must not become a model id as well.
// The other missing presets are still appended after the two stored models.
TEST_F(ProviderListingTest, PresetEqualToAUserAliasIsSkippedWithALogLine) {
  std::vector<std::string> warnings;
  std::mutex lock;
  base::log::set_sink_for_testing(
      [&](base::log::Level level, std::string_view target, std::string_view message) {
        std::lock_guard guard(lock);
        if (level == base::log::Level::Warn)
          warnings.push_back(std::string(target) + ": " + std::string(message));
      });
  insert_provider("ds", "deepseek", "deepseek", 1);
  ASSERT_TRUE(replace_provider_models(
      pool(), "ds", {model("my-model", "Mine", {"deepseek-chat"}), model("deepseek-v4-pro")}));

  const auto listed = list();
  ASSERT_FALSE(listed.empty());
  EXPECT_EQ(listed[0].id, "ds");
  EXPECT_EQ(model_ids("ds"), (std::vector<std::string>{"my-model", "deepseek-v4-pro",
                                                       "deepseek-v4-flash", "deepseek-reasoner"}));
  // Exactly one line is expected although presets are compared twice, since the check inside the
  // transaction runs with warnings off.
  EXPECT_EQ(warnings,
            (std::vector<std::string>{
                "tarsk_core::repo::provider: Skipping preset model deepseek-chat of built-in "
                "provider deepseek: provider ds has a model with that alias"}));
}

// Three near cases: `mm` is the first provider of its template and is repaired, `mm2` has the same
// address but comes second by sort order, and `mm-slash` has no `builtin_id` and a trailing slash.
TEST_F(ProviderListingTest, FormerMinimaxAddressIsRepairedExactly) {
  insert_provider("mm", "openai", "minimax", 1, 0, 100, "https://api.minimax.chat");
  insert_provider("mm2", "openai", "minimax", 1, 1, 100, "https://api.minimax.chat");
  insert_provider("mm-slash", "custom", std::nullopt, 1, 0, 50, "https://api.minimax.chat/");
  EXPECT_EQ(std::string(kFormerMinimaxApiHost).size(), 24u);
  list();
  EXPECT_EQ(
      column("SELECT id || ' ' || api_host FROM providers ORDER BY id"),
      (std::vector<std::string>{"mm https://api.minimaxi.com", "mm-slash https://api.minimax.chat/",
                                "mm2 https://api.minimax.chat"}));
  // The row was inserted with time 100, so a larger value shows that the repair also moved the
  // update time.
  EXPECT_GT(std::stoll(value("SELECT updated_at FROM providers WHERE id = 'mm'")), 100);

  // Only that exact text is repaired.
  exec("UPDATE providers SET api_host = 'https://api.minimax.chat/' WHERE id = 'mm'");
  // This time `mm` does belong to the template and is listed first, so only the trailing slash
  // keeps the address from being replaced.
  list();
  EXPECT_EQ(value("SELECT api_host FROM providers WHERE id = 'mm'"), "https://api.minimax.chat/");
}

// With equal sort orders the later creation time decides, 300 before 200. `retired` names no
// template and stays out of the list even though it is enabled and newest.
TEST_F(ProviderListingTest, OnlyTheFirstStoredProviderOfATemplateIsListed) {
  insert_provider("retired", "openai", "retired", 1, 0, 500);
  insert_provider("first", "openai", "openai", 0, 0, 300);  // newest of sort order 0
  insert_provider("second", "openai", "openai", 0, 0, 200);
  const auto listed = list();
  const auto listed_ids = ids(listed);
  EXPECT_EQ(listed_ids[0], "first");
  EXPECT_EQ(std::count(listed_ids.begin(), listed_ids.end(), "second"), 0);
  EXPECT_EQ(std::count(listed_ids.begin(), listed_ids.end(), "retired"), 0);
  EXPECT_EQ(std::count(listed_ids.begin(), listed_ids.end(), "builtin_openai"), 0);
  // One stored provider and 14 unsaved templates make 15.
  EXPECT_EQ(listed.size(), 15u);
  // Only the listed one was brought up to date; the others stay stored.
  EXPECT_EQ(model_ids("first").size(), 17u);
  EXPECT_TRUE(model_ids("second").empty());
  EXPECT_EQ(value("SELECT count(*) FROM providers"), "3");
}

// The rows are inserted in an order unlike the expected one, so the result cannot come from
// insertion order. `custom-off` has the lowest sort order, -1, but still follows the enabled
// providers.
TEST_F(ProviderListingTest, EnabledFirstThenSortOrderKeepingTableOrder) {
  insert_provider("custom-3", "custom", std::nullopt, 1, 3, 100);
  insert_provider("custom-off", "custom", std::nullopt, 0, -1, 100);
  insert_provider("glm-on", "glm", "glm", 1, 0, 100);
  insert_provider("xai-on", "xai", "xai", 1, 0, 100);
  const auto listed = ids(list());
  // Enabled: the built-in ones in table order (xai before glm), then the
  // custom one with the higher sort order. Disabled: the custom one with
  // sort order -1, then the unsaved templates.
  std::vector<std::string> expected = {"xai-on", "glm-on", "custom-3", "custom-off"};
  // The two templates with a stored provider are left out, as the stored one takes the place of
  // the unsaved entry.
  for (const std::string& id : unsaved_ids()) {
    if (id != "builtin_xai" && id != "builtin_glm") expected.push_back(id);
  }
  EXPECT_EQ(listed, expected);
}

// The prefix test is case-sensitive and needs the underscore, so "Builtin_openai", "builtin" and
// "builtinX" are ordinary ids. Success here does not mean that such a provider exists.
TEST_F(ProviderListingTest, EnsurePassesOtherIdsThroughUnchanged) {
  for (const char* id :
       {"3f2b1c9e-0000-4000-8000-000000000000", "Builtin_openai", "builtin", "", "builtinX"}) {
    auto ensured = ensure_builtin_provider(pool(), id);
    ASSERT_TRUE(ensured);
    EXPECT_EQ(*ensured, id);
  }
  EXPECT_EQ(value("SELECT count(*) FROM providers"), "0");
}

TEST_F(ProviderListingTest, EnsureStoresTheTemplateOnceWithAllPresets) {
  // This mark would keep the listing from adding the preset, but storing a template for the first
  // time does not consult the marks.
  exec("INSERT INTO builtin_model_deletions VALUES ('openai', 'gpt-4o', 1)");
  auto first = ensure_builtin_provider(pool(), "builtin_openai");
  ASSERT_TRUE(first) << first.error().display();
  auto second = ensure_builtin_provider(pool(), "builtin_openai");
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);
  // The stored provider has a generated id of 36 characters, not the 14 of "builtin_openai";
  // callers must go on with the returned id.
  EXPECT_EQ(first->size(), 36u);

  auto provider = get_provider(pool(), *first);
  ASSERT_TRUE(provider);
  EXPECT_EQ(provider->name, "OpenAI");
  EXPECT_EQ(provider->provider_type, ProviderType::openai);
  EXPECT_EQ(provider->api_host, "https://api.openai.com");
  EXPECT_EQ(provider->builtin_id, "openai");
  EXPECT_FALSE(provider->enabled);
  EXPECT_FALSE(provider->api_path);
  EXPECT_FALSE(provider->aws_region);
  EXPECT_TRUE(provider->keys.empty());
  EXPECT_EQ(provider->sort_order, 0);
  // Every preset, the marked one too, in template order.
  std::vector<std::string> expected;
  const auto openai = find_builtin_provider_template("openai");
  for (const PresetModel& preset : openai->models) {
    expected.push_back(preset.model_id);
  }
  EXPECT_EQ(model_ids(*first), expected);

  // The listing now shows the stored provider in the template's place.
  const auto listed = list();
  EXPECT_EQ(listed[0].id, *first);

  // A disabled stored provider is returned as it is.
  exec("DELETE FROM models");
  // Finding the stored row ends the call before any preset is handled, so the deleted models do
  // not come back here; adding missing presets is left to the listing.
  auto third = ensure_builtin_provider(pool(), "builtin_openai");
  ASSERT_TRUE(third);
  EXPECT_EQ(*third, *first);
  EXPECT_TRUE(model_ids(*first).empty());
}

// The text after the prefix is repeated in the message. With the bare prefix nothing is left to
// repeat, so the message ends in a space.
TEST_F(ProviderListingTest, EnsureOfUnknownTemplateIsNotFound) {
  for (auto [id, text] : {std::pair{"builtin_", "Not found: Built-in provider "},
                          std::pair{"builtin_nope", "Not found: Built-in provider nope"}}) {
    auto ensured = ensure_builtin_provider(pool(), id);
    ASSERT_FALSE(ensured);
    EXPECT_EQ(ensured.error().display(), text);
  }
  // A stored provider with an empty builtin id answers the bare prefix.
  insert_provider("empty", "openai", "");
  // The same id that failed above now succeeds, because stored rows are searched before the
  // templates.
  auto ensured = ensure_builtin_provider(pool(), "builtin_");
  ASSERT_TRUE(ensured);
  EXPECT_EQ(*ensured, "empty");
}

// Even threads use the fixture's pool and odd ones the second pool, so the guarantee has to come
// from the database lock and the repeated look-up, not from anything within one pool.
TEST_F(ProviderListingTest, ConcurrentEnsureStoresOneProvider) {
  // A second pool on the same file stands in for another part of the
  // program racing through its own connections.
  auto other = open_database(database_file().string());
  ASSERT_TRUE(other);
  constexpr int kThreads = 12;
  // Sized before the threads start, so each thread writes only its own element and needs no lock.
  // The elements are compared after the joins.
  std::vector<std::string> results(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      const DbPool& use = i % 2 == 0 ? pool() : *other;
      for (const char* id : {"builtin_glm", "builtin_jina"}) {
        auto ensured = ensure_builtin_provider(use, id);
        results[i] += (ensured ? *ensured : "ERROR " + ensured.error().display()) + ";";
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // Each text holds both returned ids, so equal texts mean that all threads got the same two
  // providers. A shared error would be equal too, which the next check rules out.
  for (int i = 1; i < kThreads; ++i) EXPECT_EQ(results[i], results[0]);
  EXPECT_EQ(results[0].find("ERROR"), std::string::npos) << results[0];
  EXPECT_EQ(column("SELECT builtin_id || ' ' || count(*) FROM providers GROUP BY builtin_id "
                   "ORDER BY builtin_id"),
            (std::vector<std::string>{"glm 1", "jina 1"}));
  // Ten is the number of presets of both templates together; a second write of either list would
  // show here.
  EXPECT_EQ(value("SELECT count(*) FROM models"), "10");
}

}  // namespace
}  // namespace tarsk::core
