/*
 * Checks the model commands at two levels. The first tests call the merging and field-copying
 * functions directly with hand-made models and a two-entry catalogue. The others run the commands
 * through the dispatcher's runner against a temporary database and two local HTTP servers, one
 * playing the provider's endpoint and one the online catalogue. A test sets the replies and
 * settings, runs a command, and then looks at the answer, the stored rows, the cache file and the
 * requests the servers received, so that unwanted writes and network use are caught as well.
 */
#include "app/commands/providers/model_commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/state/app_state.hpp"
#include "app/state/managed_state.hpp"
#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "base/time.hpp"
#include "base/unicode.hpp"
#include "core/crypto.hpp"
#include "core/model_catalog/catalog_service.hpp"
#include "core/repo/provider/provider_repo.hpp"
#include "core/repo/settings_store.hpp"
#include "core/testing/migrated_database.hpp"
#include "platform/invocation.hpp"
#include "providers/registry.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/json_print.hpp"

namespace tarsk::core {
// Readable failure output for models.
[[maybe_unused]] static void PrintTo(const Model& model, std::ostream* out) {
  *out << base::json::compact(model.to_json());
}
}  // namespace tarsk::core

namespace tarsk::app {
namespace {

using core::Model;
using core::ModelMetadataSource;
using core::ModelMetadataState;
using tarsk::testing::FakeConnection;
using tarsk::testing::FakeHttpServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Searched for in the Authorization header, where it must appear, and in error texts, where it
// must not.
constexpr std::string_view kApiKey = "sk-test-KEY-0123456789abcdef";

// The catalogue the tests' service holds as its built-in snapshot.
core::CatalogEntries test_catalog_entries() {
  core::CatalogEntries entries;
  core::CatalogEntry chat;
  chat.provider = "openai";
  chat.mode = "chat";
  // The limits differ from the values the tests give to saved models, such as 1000 or 5000, so a
  // result shows whether it came from the catalogue or from the model.
  chat.max_input_tokens = 128000;
  chat.max_output_tokens = 16384;
  chat.supports_vision = true;
  entries["gpt-4o"] = chat;
  core::CatalogEntry embedding;
  // This entry has no output limit, and its mode is what turns a plain model into an Embedding one
  // in the inference tests.
  embedding.provider = "openai";
  embedding.mode = "embedding";
  embedding.max_input_tokens = 8191;
  entries["text-embedding-3-small"] = embedding;
  return entries;
}

Model model_of(std::string id, std::string name = "") {
  Model m;
  m.model_id = id;
  // id is copied into model_id above and not moved, because it is read again here when no name is
  // given. The model has no metadata state and no limits, so its fields count as unset until a
  // test fills them.
  m.name = name.empty() ? id : std::move(name);
  m.capabilities = {core::ModelCapability::TextChat};
  m.enabled = true;
  return m;
}

core::ProviderConfig openai_provider(std::vector<Model> saved) {
  core::ProviderConfig provider;
  // A provider that exists in memory only. Its type and host are what the catalogue matching works
  // from; the tests that use it send no request.
  provider.id = "p1";
  provider.provider_type = core::ProviderType::openai;
  provider.api_host = "https://api.openai.com";
  provider.models = std::move(saved);
  return provider;
}

core::LoadedCatalog builtin_catalog() {
  core::LoadedCatalog catalog;
  // Only the entries are set. The counters are left to build_remote_model_fetch, which starts them
  // from zero.
  catalog.entries = std::make_shared<const core::CatalogEntries>(test_catalog_entries());
  return catalog;
}

// ---- Candidates without the commands

TEST(RemoteModelCandidates, StatusesFollowTheTwoListsByExactId) {
  // The expected pairs are a model id and its status text, in answer order.
  struct Case {
    const char* what;
    std::vector<std::string> offered;
    std::vector<std::string> saved;
    std::vector<std::pair<std::string, std::string>> expected;
  };
  // The order expected is that of the bytes: B is 0x42, a is 0x61, b is 0x62, and the two-byte
  // letter starts with 0xC3 and so comes last. The same rule puts GPT before gpt, which are two
  // different ids and not one synced model.
  const Case cases[] = {
      {"nothing anywhere", {}, {}, {}},
      {"endpoint only, sorted by id",
       {"c", "a", "b"},
       {},
       {{"a", "remote-only"}, {"b", "remote-only"}, {"c", "remote-only"}}},
      {"in both", {"a"}, {"a"}, {{"a", "synced"}}},
      {"saved only", {}, {"z"}, {{"z", "local-only"}}},
      {"letter case counts", {"GPT"}, {"gpt"}, {{"GPT", "remote-only"}, {"gpt", "local-only"}}},
      {"repeated id once", {"a", "a"}, {"a", "a"}, {{"a", "synced"}}},
      {"byte order, not the endpoint's",
       {"b", "\xC3\xA9", "B"},
       {"a", "b"},
       {{"B", "remote-only"}, {"a", "local-only"}, {"b", "synced"}, {"\xC3\xA9", "remote-only"}}},
  };
  for (const Case& c : cases) {
    std::vector<Model> offered;
    for (const auto& id : c.offered) offered.push_back(model_of(id));
    std::vector<Model> saved;
    for (const auto& id : c.saved) saved.push_back(model_of(id));
    RemoteModelFetchResult result =
        build_remote_model_fetch(openai_provider(saved), offered, builtin_catalog());
    std::vector<std::pair<std::string, std::string>> got = {{"seed", "seed"}};
    got.clear();
    for (const auto& candidate : result.candidates) {
      got.emplace_back(candidate.proposed_model.model_id,
                       std::string(core::as_str(candidate.status)));
    }
    // Comparing whole lists checks the order and the absence of extra candidates along with the
    // statuses.
    EXPECT_EQ(got, c.expected) << c.what;
  }
}

TEST(RemoteModelCandidates, LaterRecordOfARepeatedIdWins) {
  // Both records have the id "a", so the name is the one thing that tells which of them was used.
  RemoteModelFetchResult result = build_remote_model_fetch(
      openai_provider({}), {model_of("a", "first"), model_of("a", "second")}, builtin_catalog());
  ASSERT_EQ(result.candidates.size(), 1u);
  EXPECT_EQ(result.candidates[0].proposed_model.name, "second");
}

TEST(RemoteModelCandidates, LocalOnlyCandidateIsTheSavedModelUnchanged) {
  Model saved = model_of("old", "Old one");
  saved.context_window = 4096;
  saved.metadata_state = ModelMetadataState::initial();
  // Set by hand, since a local-only candidate does not go through the inference and can take its
  // mode from the saved state alone.
  saved.metadata_state->catalog_mode = "chat";
  Model bare = model_of("bare");
  RemoteModelFetchResult result =
      build_remote_model_fetch(openai_provider({saved, bare}), {}, builtin_catalog());
  ASSERT_EQ(result.candidates.size(), 2u);
  // Candidates are sorted by id, so "bare" is at index 0 and "old" at index 1, the reverse of the
  // order in which they were saved.
  const auto& with_state = result.candidates[1];
  EXPECT_EQ(with_state.proposed_model, saved);
  EXPECT_EQ(with_state.catalog_mode, "chat");
  EXPECT_EQ(with_state.inference_source, ModelMetadataSource::User);
  EXPECT_TRUE(with_state.changes.empty());
  EXPECT_FALSE(with_state.unsupported_reason);
  EXPECT_EQ(result.candidates[0].catalog_mode, std::nullopt);  // no metadata state
  // Local-only candidates count among the chat models only.
  EXPECT_EQ(result.catalog.total_chat_models, 2u);
  // The other counters are raised in the branch for offered models, which neither of these two
  // reaches.
  EXPECT_EQ(result.catalog.matched_models, 0u);
  EXPECT_EQ(result.catalog.autofilled_fields, 0u);
}

TEST(RemoteModelCandidates, SyncedCandidateKeepsWhatTheUserOwns) {
  Model saved = model_of("gpt-4o", "My GPT");
  // The catalogue offers 128000 for this id, so a result of 1000 can only mean that the user's
  // mark was respected.
  saved.context_window = 1000;
  saved.enabled = false;
  saved.metadata_state = ModelMetadataState::initial();
  saved.metadata_state->context_window = ModelMetadataSource::User;
  RemoteModelFetchResult result =
      build_remote_model_fetch(openai_provider({saved}), {model_of("gpt-4o")}, builtin_catalog());
  ASSERT_EQ(result.candidates.size(), 1u);
  const auto& c = result.candidates[0];
  EXPECT_EQ(c.status, core::RemoteModelStatus::synced);
  EXPECT_EQ(c.proposed_model.name, "My GPT");
  EXPECT_FALSE(c.proposed_model.enabled);
  EXPECT_EQ(c.proposed_model.context_window, 1000u);
  EXPECT_EQ(c.proposed_model.metadata_state->context_window, ModelMetadataSource::User);
  // This field is not marked as the user's, so it is filled although its neighbour is kept:
  // ownership is decided for each field on its own.
  EXPECT_EQ(c.proposed_model.max_output_tokens, 16384u);  // from the catalogue
  EXPECT_EQ(c.catalog_mode, "chat");
  // A kept value must not be announced as a change either, or the caller would be shown an update
  // that does not happen.
  for (const auto& change : c.changes) EXPECT_NE(change.field, "context_window");
}

TEST(RemoteModelCandidates, CountersAddUpOverEndpointCandidates) {
  // gpt-4o: matched (type unchanged, context window and output limit and
  // capabilities filled); text-embedding-3-small: matched, type inferred;
  // custom-x: no entry. "old" is saved only.
  RemoteModelFetchResult result = build_remote_model_fetch(
      openai_provider({model_of("old")}),
      {model_of("gpt-4o"), model_of("text-embedding-3-small"), model_of("custom-x")},
      builtin_catalog());
  std::uint64_t changes = 0, context = 0, types = 0;
  for (const auto& c : result.candidates) {
    changes += c.changes.size();
    for (const auto& change : c.changes) {
      // The comparison adds 1 or 0, so the totals are recounted from the candidates and can be
      // held against the counters.
      context += change.field == "context_window";
      types += change.field == "model_type";
    }
  }
  const auto& catalog = result.catalog;
  EXPECT_EQ(catalog.matched_models, 2u);
  EXPECT_EQ(catalog.autofilled_fields, changes);
  EXPECT_EQ(catalog.matched_context_windows, context);
  // The fixed number guards against both sides being wrong together. The two are gpt-4o with
  // 128000 and the embedding model with 8191.
  EXPECT_EQ(catalog.matched_context_windows, 2u);
  EXPECT_EQ(catalog.inferred_types, types);
  EXPECT_EQ(catalog.inferred_types, 1u);
  EXPECT_EQ(catalog.unsupported_models, 0u);
  // Four candidates, less the embedding model. "old" is saved only and still counts here, while it
  // adds nothing to the other counters.
  EXPECT_EQ(catalog.total_chat_models, 3u);  // gpt-4o, custom-x, old
}

// ---- The commands through the dispatcher's runner

struct Reply {
  // What a fake server sends back. With stall set, it sends nothing and waits for the client to
  // hang up, whatever the other two hold.
  int status = 200;
  std::string body;
  bool stall = false;
};

class ModelCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(db_.open());
    std::array<std::uint8_t, 32> key{};
    // Any fixed key will do, as long as add_key encrypts with the same one that the command later
    // decrypts with.
    key.fill(7);
    state_ = std::make_shared<AppState>(db_.dir().path(), "sqlite:test", db_.pool(),
                                        core::MasterKey(key));
    // Needs state_, since it puts the service into it; hence it comes after the AppState is made.
    use_catalog_service(std::make_shared<const core::CatalogEntries>(test_catalog_entries()));
    states_.manage(state_);
    states_.manage(std::make_shared<providers::ProviderRegistry>());
    // The handle only points at states_, so both are members of the fixture and live through the
    // whole test.
    app_.states = &states_;
    for (CommandSpec& spec : model_commands()) specs_.emplace(spec.name, std::move(spec));
  }
  // The limit is process-wide, so without this a shortened one would carry over into the tests
  // that run afterwards in the same process.
  void TearDown() override { set_model_list_time_limit_for_testing(std::nullopt); }

  // Takes a Result so that a test can also pass an error and see how the commands behave without a
  // snapshot. Calling it again replaces the service in the running state.
  void use_catalog_service(core::Result<core::SharedCatalogEntries> builtin) {
    core::ModelCatalogOptions options;
    options.cache_path = cache_path();
    options.source_url = catalog_server_.url("/catalog.json");
    // Bounds a download from the fake catalogue server, so a fault there fails the test instead of
    // hanging it.
    options.request_timeout = std::chrono::seconds(5);
    state_->model_catalog =
        std::make_shared<core::ModelCatalogService>(std::move(builtin), std::move(options));
  }
  std::filesystem::path cache_path() const {
    return core::ModelCatalogService::cache_path_in(db_.dir().path());
  }

  platform::InvokeAnswer call(const std::string& command, const Json& args) {
    platform::Invocation invocation;
    invocation.command = command;
    invocation.payload = base::json::compact(args);
    auto spec = specs_.find(command);
    // EXPECT is used because ASSERT works only in functions that return nothing. The test below it
    // is therefore still needed to keep from dereferencing the end iterator.
    EXPECT_NE(spec, specs_.end()) << command;
    if (spec == specs_.end()) return platform::InvokeAnswer::error("no such command");
    return run_command(spec->second, invocation, app_);
  }
  // The JSON answer; fails the test on an error answer.
  Json ok(const std::string& command, const Json& args) {
    auto answer = call(command, args);
    EXPECT_EQ(answer.kind, platform::InvokeAnswer::Kind::Json) << answer.body;
    // After a failed expectation a null value is returned, so the body of an error is not handed
    // to the JSON parser.
    if (answer.kind != platform::InvokeAnswer::Kind::Json) return Json();
    return base::json::parse(answer.body).value();
  }
  // The error text; fails the test on a success.
  std::string error(const std::string& command, const Json& args) {
    // Gives back the body in either case; the expectation is what marks the test as failed if the
    // command succeeded.
    auto answer = call(command, args);
    EXPECT_EQ(answer.kind, platform::InvokeAnswer::Kind::Error) << answer.body;
    return answer.body;
  }

  // A stored provider of `type` on the fake endpoint, with models.
  std::string add_provider(std::vector<Model> models = {},
                           core::ProviderType type = core::ProviderType::openai) {
    core::CreateProviderInput input;
    input.name = "Fake";
    input.provider_type = type;
    // Points the provider at the local server, which is how the real adapter ends up sending its
    // request there.
    input.api_host = endpoint_.url("");
    input.enabled = true;
    auto provider = core::create_provider_record(db_.pool(), input);
    EXPECT_TRUE(provider) << provider.error().display();
    // Saved through the same repository call the commands use, so the models in the store carry
    // this provider's id and not the empty one from model_of.
    if (!models.empty()) {
      auto saved = core::save_provider_models(db_.pool(), provider->id, models);
      EXPECT_TRUE(saved) << saved.error().display();
    }
    return provider->id;
  }
  void add_key(const std::string& provider_id, std::string_view key = kApiKey) {
    // Encrypted with the master key of the running state, so that the fetch can decrypt it again.
    auto encrypted = core::encrypt_secret(key, state_->master_key);
    ASSERT_TRUE(encrypted);
    auto added = core::add_provider_key_record(db_.pool(), provider_id, *encrypted, "sk-test-...");
    ASSERT_TRUE(added) << added.error().display();
  }
  void set_catalog_source(core::ModelCatalogSource source) {
    // Starts from the defaults, so the call also resets every other stored setting.
    auto settings = core::AppSettings::defaults();
    settings.model_catalog_source = source;
    auto stored = core::store_settings(db_.pool(), settings);
    ASSERT_TRUE(stored) << stored.error().display();
  }
  void serve_models(Reply reply) {
    // The server's handler reads the reply under the same lock, so a test can change it between
    // two commands.
    std::lock_guard lock(mutex_);
    models_reply_ = std::move(reply);
  }
  void serve_catalog(Reply reply) {
    std::lock_guard lock(mutex_);
    catalog_reply_ = std::move(reply);
  }
  std::vector<Model> stored_models(const std::string& provider_id) {
    auto models = core::list_provider_models(db_.pool(), provider_id);
    EXPECT_TRUE(models);
    return models ? *models : std::vector<Model>{};
  }

  static void answer(FakeConnection& c, const Reply& reply) {
    if (reply.stall) {
      // The wait is capped so that a client that never hangs up cannot block the server for good.
      // It is much longer than the time limit the stall test sets.
      c.wait_for_disconnect(std::chrono::seconds(20));
      return;
    }
    c.respond(reply.status, reply.body, {{"Content-Type", "application/json"}});
  }

  std::mutex mutex_;
  // An empty list is the normal reply, so a test that does not care about the endpoint still gets
  // a valid answer.
  Reply models_reply_{200, R"({"object":"list","data":[]})"};
  // The catalogue is missing unless a test serves one, so a download that was not meant to happen
  // cannot quietly succeed.
  Reply catalog_reply_{404, "missing"};
  FakeHttpServer endpoint_{[this](FakeConnection& c) {
    // One connection may carry several requests, so the handler keeps answering until no further
    // request can be read.
    while (auto request = c.read_request()) {
      Reply reply;
      {
        std::lock_guard lock(mutex_);
        // The reply is copied under the lock and sent after it is released. Otherwise a stalled
        // answer would hold the mutex and block serve_models. A path other than the listing gets a
        // 404.
        reply = request->target == "/v1/models" ? models_reply_ : Reply{404, "no route"};
      }
      answer(c, reply);
      // A stall ends with the client gone or the wait run out, so there is nothing more to read
      // from this connection.
      if (reply.stall) return;
    }
  }};
  // Declared after the mutex and the replies its handler uses. Members are destroyed in reverse
  // order, so the servers go first and their handlers do not outlive that data. It answers on
  // every path.
  FakeHttpServer catalog_server_{[this](FakeConnection& c) {
    while (auto request = c.read_request()) {
      Reply reply;
      {
        std::lock_guard lock(mutex_);
        reply = catalog_reply_;
      }
      answer(c, reply);
    }
  }};
  // Declared before state_, which holds its pool, so the database is destroyed after the state.
  core::db_testing::TestDatabase db_;
  std::shared_ptr<AppState> state_;
  ManagedState states_;
  AppHandle app_;
  std::map<std::string, CommandSpec> specs_;
};

// ---- fetch_remote_models

TEST_F(ModelCommandsTest, FetchProposesCandidatesAndStoresNothing) {
  Model old = model_of("old-model");
  const std::string id = add_provider({old});
  add_key(id);
  // Listed in an order that is not sorted, so the check on statuses below also proves the sorting.
  serve_models({200,
                R"({"object":"list","data":[{"id":"text-embedding-3-small"},{"id":"custom-x"},)"
                R"({"id":"gpt-4o"}]})"});

  Json result = ok("fetch_remote_models", {{"providerId", id}});

  std::vector<std::string> keys;
  for (auto& [key, value] : result.items()) keys.push_back(key);
  EXPECT_THAT(keys, ElementsAre("candidates", "catalog"));
  std::vector<std::string> statuses;
  for (const Json& c : result["candidates"]) {
    statuses.push_back(c["proposed_model"]["model_id"].get<std::string>() + " " +
                       c["status"].get<std::string>());
  }
  EXPECT_THAT(statuses, ElementsAre("custom-x remote-only", "gpt-4o remote-only",
                                    "old-model local-only", "text-embedding-3-small remote-only"));
  // Index 1 follows from the sorted ids: custom-x, gpt-4o, old-model, text-embedding-3-small.
  const Json& gpt = result["candidates"][1];
  std::vector<std::string> candidate_keys;
  for (auto& [key, value] : gpt.items()) candidate_keys.push_back(key);
  // The answer's keys are compared as an ordered list, since their order is part of what the
  // command promises.
  EXPECT_THAT(candidate_keys, ElementsAre("proposed_model", "status", "catalog_mode",
                                          "inference_source", "changes", "unsupported_reason"));
  EXPECT_EQ(gpt["catalog_mode"], "chat");
  EXPECT_EQ(gpt["inference_source"], "catalog");
  EXPECT_EQ(gpt["proposed_model"]["provider_id"], id);
  EXPECT_EQ(gpt["proposed_model"]["context_window"], 128000);
  EXPECT_EQ(gpt["proposed_model"]["metadata_state"]["context_window"], "catalog");
  // custom-x has no catalogue entry, so it is proposed without a mode instead of being dropped.
  EXPECT_EQ(result["candidates"][0]["catalog_mode"], nullptr);
  EXPECT_EQ(result["candidates"][3]["proposed_model"]["model_type"], "Embedding");

  // Compared as text to fix the key order and the nulls. The autofilled count is copied from the
  // answer itself, so this check says nothing about its value; CountersAddUpOverEndpointCandidates
  // does.
  EXPECT_EQ(base::json::compact(result["catalog"]),
            R"({"configured_source":"builtin","source":"builtin","freshness":"unknown",)"
            R"("matched_context_windows":2,"total_chat_models":3,"matched_models":2,)"
            R"("autofilled_fields":)" +
                std::to_string(result["catalog"]["autofilled_fields"].get<int>()) +
                R"(,"inferred_types":1,"unsupported_models":0,"checked_at":null,"warning":null})");

  // The endpoint got the key; nothing was stored.
  auto requests = endpoint_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + std::string(kApiKey));
  // The save gives the model its provider's id, so the local copy must be adjusted before the
  // comparison.
  old.provider_id = id;
  EXPECT_EQ(stored_models(id), std::vector<Model>{old});
  // With the built-in source nothing is downloaded, so there must be no cache file.
  EXPECT_FALSE(std::filesystem::exists(cache_path()));
}

TEST_F(ModelCommandsTest, FetchRefusesBeforeAnyRequest) {
  const std::string keyless = add_provider();
  const std::string disabled = add_provider();
  add_key(disabled);
  // Disables every key in the table. It has to run before the broken key is inserted, which must
  // stay enabled to be picked up and reach the decryption.
  ASSERT_NO_FATAL_FAILURE(db_.exec("UPDATE provider_keys SET enabled = 0"));
  const std::string broken = add_provider();
  ASSERT_NO_FATAL_FAILURE(
      db_.exec("INSERT INTO provider_keys (id, provider_id, key_encrypted, key_prefix, enabled, "
               "rotation_index, created_at) VALUES ('k-broken', '" +
               broken + "', 'bm90IGEga2V5', 'x', 1, 0, 0)"));

  struct Case {
    std::string provider_id;
    std::string expected;
  };
  // The last two ids fail at different steps: a plain unknown id when the provider is looked up, a
  // built-in id when its template is.
  const Case cases[] = {
      {keyless, "Not found: No active key for provider " + keyless},
      {disabled, "Not found: No active key for provider " + disabled},
      {"missing-id", "Not found: Provider missing-id"},
      {"builtin_no_such_template", "Not found: Built-in provider no_such_template"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error("fetch_remote_models", {{"providerId", c.provider_id}}), c.expected);
  }
  // Only the start is compared, as the rest of the text comes from the decryption.
  EXPECT_THAT(error("fetch_remote_models", {{"providerId", broken}}),
              ::testing::StartsWith("Crypto error: "));
  EXPECT_EQ(error("fetch_remote_models", Json::object()),
            "invalid args `providerId` for command `fetch_remote_models`: command "
            "fetch_remote_models missing required key providerId");
  // Covers all the refusals above at once: each must happen before the endpoint is contacted.
  EXPECT_TRUE(endpoint_.requests().empty());
}

TEST_F(ModelCommandsTest, FetchStoresABuiltInTemplateFirst) {
  // There is no key, so the command fails, but only after the template has been stored. The row is
  // kept although the fetch itself did not succeed.
  const std::string text = error("fetch_remote_models", {{"providerId", "builtin_deepseek"}});
  auto stored = core::list_stored_provider_configs(db_.pool());
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ((*stored)[0].builtin_id, "deepseek");
  EXPECT_FALSE((*stored)[0].models.empty());  // the template's presets
  // The message names the id of the new row and not the built-in id that was sent, which shows
  // that the later steps work with the stored provider.
  EXPECT_EQ(text, "Not found: No active key for provider " + (*stored)[0].id);
}

TEST_F(ModelCommandsTest, FetchErrorsAreRedactedAndCut) {
  const std::string id = add_provider();
  add_key(id);
  // The padding makes the body longer than the cut, and the key stands near the start, so that its
  // replacement is still visible in the shortened text.
  const std::string body = "{\"error\":\"key " + std::string(kApiKey) + " refused\",\"pad\":\"" +
                           std::string(3000, 'x') + "\"}";
  serve_models({401, body});
  const std::string text = error("fetch_remote_models", {{"providerId", id}});
  EXPECT_THAT(text, ::testing::StartsWith("Provider error: "));
  EXPECT_THAT(text, HasSubstr("key [REDACTED] refused"));
  EXPECT_THAT(text, Not(HasSubstr(kApiKey)));
  // The limit of 2000 applies to the provider's text; the prefix is added on top of it.
  EXPECT_EQ(text.size(), std::string("Provider error: ").size() + 2000);
}

TEST_F(ModelCommandsTest, FetchGivesUpOnAStalledEndpoint) {
  const std::string id = add_provider();
  add_key(id);
  serve_models({200, "", /*stall=*/true});
  set_model_list_time_limit_for_testing(std::chrono::seconds(1));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(error("fetch_remote_models", {{"providerId", id}}),
            "Provider error: Model list request timed out after 1 seconds");
  // The server would hold the request for up to 20 seconds, so finishing within 10 proves that the
  // time limit ended the wait and not the server.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

TEST_F(ModelCommandsTest, FetchIgnoresUnreadableCustomHeaders) {
  const std::string id = add_provider();
  add_key(id);
  // Written straight into the table to place a value there that is not JSON. The fetch is expected
  // to go on without the headers rather than fail.
  ASSERT_NO_FATAL_FAILURE(db_.exec("UPDATE providers SET custom_headers = 'not json'"));
  serve_models({200, R"({"data":[{"id":"a"}]})"});
  Json result = ok("fetch_remote_models", {{"providerId", id}});
  EXPECT_EQ(result["candidates"].size(), 1u);
}

TEST_F(ModelCommandsTest, FetchCatalogueFollowsTheSetting) {
  const std::string id = add_provider();
  add_key(id);
  serve_models({200, R"({"data":[{"id":"gpt-4o"}]})"});
  // The context window tells the sources apart: 64000 comes from the served catalogue, 128000 from
  // the built-in snapshot.
  const auto context_window = [&](const Json& result) {
    return result["candidates"][0]["proposed_model"]["context_window"];
  };

  // Online without a cache: downloaded now, and the cache file written.
  ASSERT_NO_FATAL_FAILURE(set_catalog_source(core::ModelCatalogSource::online));
  serve_catalog({200, R"({"gpt-4o":{"litellm_provider":"openai","mode":"chat",)"
                      R"("max_input_tokens":64000}})"});
  Json network = ok("fetch_remote_models", {{"providerId", id}});
  EXPECT_EQ(network["catalog"]["configured_source"], "online");
  EXPECT_EQ(network["catalog"]["source"], "network");
  EXPECT_EQ(network["catalog"]["freshness"], "fresh");
  EXPECT_TRUE(network["catalog"]["checked_at"].is_number_integer());
  EXPECT_EQ(context_window(network), 64000);
  EXPECT_TRUE(std::filesystem::exists(cache_path()));

  // Online with that fresh cache: no second download.
  Json cached = ok("fetch_remote_models", {{"providerId", id}});
  EXPECT_EQ(cached["catalog"]["source"], "cache");
  EXPECT_EQ(cached["catalog"]["freshness"], "fresh");
  // The same time as before means that the cached copy kept the moment of its download and was not
  // stamped anew when read.
  EXPECT_EQ(cached["catalog"]["checked_at"], network["catalog"]["checked_at"]);
  // Still the one request made by the first fetch, so the second was answered from the cache file.
  EXPECT_EQ(catalog_server_.requests().size(), 1u);

  // Built-in: the snapshot, however fresh the cache.
  ASSERT_NO_FATAL_FAILURE(set_catalog_source(core::ModelCatalogSource::builtin));
  Json builtin = ok("fetch_remote_models", {{"providerId", id}});
  EXPECT_EQ(builtin["catalog"]["configured_source"], "builtin");
  EXPECT_EQ(builtin["catalog"]["source"], "builtin");
  EXPECT_EQ(builtin["catalog"]["checked_at"], nullptr);
  // Back to the snapshot's number, although a fresh cache with 64000 is still on disk.
  EXPECT_EQ(context_window(builtin), 128000);
}

TEST_F(ModelCommandsTest, FetchFallsBackWhenTheCatalogueCannotBeHad) {
  const std::string id = add_provider();
  add_key(id);
  serve_models({200, R"({"data":[{"id":"gpt-4o"}]})"});

  // Online, the source failing and no cache: the snapshot with a warning.
  ASSERT_NO_FATAL_FAILURE(set_catalog_source(core::ModelCatalogSource::online));
  // Served explicitly because the warning expected below quotes this status.
  serve_catalog({404, "gone"});
  Json fallback = ok("fetch_remote_models", {{"providerId", id}});
  EXPECT_EQ(fallback["catalog"]["configured_source"], "online");
  EXPECT_EQ(fallback["catalog"]["source"], "builtin");
  EXPECT_EQ(fallback["catalog"]["warning"], "LiteLLM catalog returned HTTP 404 Not Found");
  // The snapshot knows gpt-4o, so the failed download costs nothing but freshness.
  EXPECT_EQ(fallback["catalog"]["matched_models"], 1);

  // No catalogue at all.
  ASSERT_NO_FATAL_FAILURE(set_catalog_source(core::ModelCatalogSource::builtin));
  // With the snapshot itself an error and the source set to built-in, there is nothing left to
  // fall back on.
  use_catalog_service(std::unexpected(core::CoreError::validation("broken snapshot")));
  Json none = ok("fetch_remote_models", {{"providerId", id}});
  EXPECT_EQ(none["catalog"]["source"], "unavailable");
  EXPECT_EQ(none["catalog"]["freshness"], "unknown");
  EXPECT_EQ(none["catalog"]["checked_at"], nullptr);
  EXPECT_EQ(none["catalog"]["warning"], "broken snapshot");
  EXPECT_EQ(none["catalog"]["matched_models"], 0);
  // The model is still proposed: a missing catalogue empties the metadata, not the list.
  EXPECT_EQ(none["candidates"][0]["catalog_mode"], nullptr);
}

// ---- apply_model_sync

TEST_F(ModelCommandsTest, ApplyReplacesTheSavedList) {
  const std::string id = add_provider({model_of("a"), model_of("b")});
  Model c = model_of("c");
  // A wrong owner on purpose. The stored copy must carry the id of the provider named in the
  // command, as set on the expected model below.
  c.provider_id = "someone-else";
  c.metadata_state = ModelMetadataState::initial();
  c.metadata_state->model_type = ModelMetadataSource::User;
  EXPECT_EQ(ok("apply_model_sync", {{"providerId", id}, {"models", Json::array({c.to_json()})}}),
            nullptr);
  auto stored = stored_models(id);
  ASSERT_EQ(stored.size(), 1u);
  c.provider_id = id;
  EXPECT_EQ(stored[0], c);

  // A refused list changes nothing.
  Model d1 = model_of("d1"), d2 = model_of("d2");
  // Two models sharing an alias make the save refuse the whole list, which is how a failure after
  // the arguments were read is brought about.
  d1.aliases = {"same"};
  d2.aliases = {"same"};
  EXPECT_EQ(error("apply_model_sync",
                  {{"providerId", id}, {"models", Json::array({d1.to_json(), d2.to_json()})}}),
            "Validation error: Alias 'same' is already used by another model on this provider");
  EXPECT_EQ(stored_models(id), std::vector<Model>{c});

  // An empty list is a valid request and removes every saved model; it is not taken as nothing to
  // do.
  EXPECT_EQ(ok("apply_model_sync", {{"providerId", id}, {"models", Json::array()}}), nullptr);
  EXPECT_TRUE(stored_models(id).empty());
  EXPECT_EQ(error("apply_model_sync", {{"providerId", "nope"}, {"models", Json::array()}}),
            "Not found: Provider nope");
}

// ---- update_model_metadata

TEST_F(ModelCommandsTest, UpdateRefusesFieldListsBeforeTouchingTheStore) {
  Model with_state = model_of("m");
  with_state.metadata_state = ModelMetadataState::initial();
  // Marks one field as the user's so that the last case can ask for it to be automatic at the same
  // time.
  with_state.metadata_state->capabilities = ModelMetadataSource::User;
  Model without_state = model_of("m");
  struct Case {
    Model model;
    Json user;
    Json automatic;
    std::string expected;
  };
  // In the first case two names clash, model_type and context_window, and the message names the
  // one that sorts first, not the one sent first. The second shows that letter case counts. The
  // fourth uses a valid name that is refused because the model carries no state.
  const Case cases[] = {
      {with_state,
       {"max_output_tokens", "model_type", "context_window"},
       {"model_type", "context_window"},
       "Model metadata field cannot be both manual and automatic: context_window"},
      {with_state, {"Context_window"}, nullptr, "Unknown model metadata field: Context_window"},
      {with_state, {"model_type"}, {"bogus"}, "Unknown model metadata field: bogus"},
      {without_state, Json::array(), {"model_type"}, "Unknown model metadata field: model_type"},
      {with_state,
       Json::array(),
       {"model_type", "capabilities"},
       "Automatic model metadata field still has user ownership: capabilities"},
  };
  for (const Case& c : cases) {
    // "providerId" names nothing stored: a refusal comes before it is looked at.
    Json args = {{"providerId", "builtin_openai"},
                 {"model", c.model.to_json()},
                 {"userFields", c.user},
                 {"automaticFields", c.automatic}};
    EXPECT_EQ(error("update_model_metadata", args), c.expected);
  }
  // A built-in id that got past the check would have been stored as a provider, so a count of zero
  // proves the order of the steps.
  EXPECT_EQ(db_.value("SELECT COUNT(*) FROM providers"), "0");
}

TEST_F(ModelCommandsTest, UpdateMarksUserFieldsAndSavesTheModelInPlace) {
  const std::string id = add_provider({model_of("a"), model_of("b"), model_of("c")});
  // Has the id of the second saved model but a new name, so the update must find it by id.
  Model edited = model_of("b", "B edited");
  edited.context_window = 5000;
  Json answer =
      ok("update_model_metadata",
         {{"providerId", id}, {"model", edited.to_json()}, {"userFields", {"context_window"}}});
  Model expected = edited;
  expected.provider_id = id;
  expected.metadata_state = ModelMetadataState::initial();
  expected.metadata_state->context_window = ModelMetadataSource::User;
  EXPECT_EQ(answer, expected.to_json());
  EXPECT_EQ(base::json::compact(answer["metadata_state"]),
            R"({"schema_version":1,"catalog_key":null,"catalog_mode":null,"model_type":"default",)"
            R"("capabilities":"default","context_window":"user","max_output_tokens":"default",)"
            R"("no_system_role":"default","omit_sampling_params":"default",)"
            R"("reasoning_options":"default"})");
  auto stored = stored_models(id);
  // Still three models, so the edited one was replaced and not added a second time.
  ASSERT_EQ(stored.size(), 3u);
  // The store lists by name, and a capital B (0x42) comes before a small a (0x61), so the edited
  // model moves to the front.
  EXPECT_EQ(stored[0], expected);  // by name: "B edited", "a", "c"

  // Both lists empty: stored exactly as sent; an unknown id is appended.
  Model added = model_of("z-new");
  added.provider_id = "elsewhere";
  // The spaces make the difference visible between the answer, which repeats what was sent, and
  // the stored alias, which is trimmed.
  added.aliases = {" alias "};
  Json appended =
      ok("update_model_metadata",
         {{"providerId", id}, {"model", added.to_json()}, {"userFields", Json::array()}});
  EXPECT_EQ(appended["provider_id"], id);
  EXPECT_EQ(appended["aliases"], Json::array({" alias "}));  // as sent
  // No user field was named, so no state was created for the model.
  EXPECT_EQ(appended["metadata_state"], nullptr);
  stored = stored_models(id);
  ASSERT_EQ(stored.size(), 4u);
  EXPECT_EQ(stored[3].model_id, "z-new");
  EXPECT_EQ(stored[3].aliases, std::vector<std::string>{"alias"});  // normalised by the save
}

// ---- reset_model_metadata

TEST_F(ModelCommandsTest, ResetReplacesUserOwnedValuesFromTheCatalogue) {
  Model gpt = model_of("gpt-4o", "Mine");
  gpt.context_window = 1000;
  gpt.metadata_state = ModelMetadataState::initial();
  gpt.metadata_state->context_window = ModelMetadataSource::User;
  // A second mark on a field whose value already agrees with the catalogue: the reset has to clear
  // the mark even where the value stays the same.
  gpt.metadata_state->model_type = ModelMetadataSource::User;
  Model other = model_of("other");
  other.context_window = 7;
  const std::string id = add_provider({gpt, other});

  Json reset = ok("reset_model_metadata", {{"providerId", id}, {"modelIds", {"gpt-4o"}}});
  // The answer holds the whole list and not just the selected model.
  ASSERT_EQ(reset.size(), 2u);
  EXPECT_EQ(reset[0]["name"], "Mine");
  EXPECT_EQ(reset[0]["context_window"], 128000);
  // Every entry of the state is looked at, so a user mark left on any field would be found.
  for (auto& [field, source] : reset[0]["metadata_state"].items()) {
    EXPECT_NE(source, "user") << field;
  }
  EXPECT_EQ(reset[0]["metadata_state"]["catalog_key"], "gpt-4o");
  other.provider_id = id;
  EXPECT_EQ(reset[1], other.to_json());  // not selected
  // Answer and store must agree, since the caller goes on with the answer without reading the list
  // again.
  EXPECT_EQ(models_to_json(stored_models(id)), reset);

  // Unmatched ids: the list is saved unchanged and answered.
  Json unchanged = ok("reset_model_metadata",
                      {{"providerId", id}, {"modelIds", {"nothing"}}, {"fields", nullptr}});
  // A null for fields counts as leaving it out, which would mean all fields; nothing changes
  // because no saved model has the id "nothing".
  EXPECT_EQ(unchanged, reset);
}

TEST_F(ModelCommandsTest, ResetOfNamedFieldsTakesOnlyThose) {
  Model m = model_of("gpt-4o", "Mine");
  m.context_window = 1000;
  // The catalogue says 16384, so a value of 10 after the second reset shows that a field not named
  // was left alone.
  m.max_output_tokens = 10;
  const std::string id = add_provider({m});

  // Only names that are no fields: schema version, catalogue key and mode.
  Json marks = ok("reset_model_metadata",
                  {{"providerId", id}, {"modelIds", Json::array()}, {"fields", {"nonsense"}}});
  EXPECT_EQ(marks[0]["context_window"], 1000);
  // An unknown name is no override field, so no empty overrides are created on the way.
  EXPECT_EQ(marks[0]["param_overrides"], nullptr);
  // The catalogue key and mode are filled while all sources stay default: the model is now tied to
  // an entry without having taken a value from it.
  EXPECT_EQ(base::json::compact(marks[0]["metadata_state"]),
            R"({"schema_version":1,"catalog_key":"gpt-4o","catalog_mode":"chat",)"
            R"("model_type":"default","capabilities":"default","context_window":"default",)"
            R"("max_output_tokens":"default","no_system_role":"default",)"
            R"("omit_sampling_params":"default","reasoning_options":"default"})");

  // An override field on a model without overrides: only that value is set.
  Json one = ok("reset_model_metadata", {{"providerId", id},
                                         {"modelIds", Json::array()},
                                         {"fields", {"context_window", "no_system_role"}}});
  // The empty modelIds selects all models, here the one there is.
  EXPECT_EQ(one[0]["context_window"], 128000);
  EXPECT_EQ(one[0]["max_output_tokens"], 10);
  EXPECT_EQ(one[0]["metadata_state"]["context_window"], "catalog");
  EXPECT_EQ(one[0]["metadata_state"]["max_output_tokens"], "default");
  // Naming no_system_role creates the overrides even though the proposal has no value for it, so
  // the result is an object of nulls and not null.
  ASSERT_TRUE(one[0]["param_overrides"].is_object());
  for (auto& [key, value] : one[0]["param_overrides"].items()) {
    EXPECT_TRUE(value.is_null()) << key;  // the test entry says nothing of system messages
  }
}

TEST(ModelMetadataFields, TakeCopiesValuesAndSourcesInOrder) {
  Model proposal = model_of("m");
  proposal.model_type = core::ModelType::Embedding;
  // This and the context window differ from the other model's values but are not named in the
  // call, so copying them by mistake would show.
  proposal.capabilities = {};
  proposal.context_window = 8191;
  proposal.param_overrides.emplace();
  proposal.param_overrides->no_system_role = true;
  proposal.param_overrides->reasoning_options = std::vector<std::string>{"low"};
  proposal.metadata_state = ModelMetadataState::initial();
  proposal.metadata_state->catalog_key = "k";
  proposal.metadata_state->model_type = ModelMetadataSource::Catalog;
  proposal.metadata_state->no_system_role = ModelMetadataSource::Catalog;
  proposal.metadata_state->reasoning_options = ModelMetadataSource::Heuristic;

  Model mine = model_of("m", "Mine");
  mine.context_window = 5;
  mine.metadata_state = ModelMetadataState::initial();
  // An older number than the proposal's 1, to show that the version is taken over although it is
  // not a named field.
  mine.metadata_state->schema_version = 0;
  mine.metadata_state->context_window = ModelMetadataSource::User;

  // The names are given out of table order and end with an unknown one, which must be skipped
  // without disturbing the rest.
  Model taken = take_metadata_fields(mine, proposal,
                                     {"model_type", "reasoning_options", "no_system_role", "x"});
  EXPECT_EQ(taken.name, "Mine");
  EXPECT_EQ(taken.model_type, core::ModelType::Embedding);
  EXPECT_EQ(taken.capabilities, mine.capabilities);
  // The user's 5 stays rather than the proposal's 8191, and its user mark stays with it, as the
  // comparison of the states below confirms.
  EXPECT_EQ(taken.context_window, 5u);
  EXPECT_EQ(taken.param_overrides->no_system_role, true);
  EXPECT_EQ(taken.param_overrides->reasoning_options, std::vector<std::string>{"low"});
  // Built from the model's own state plus the expected differences, so the final comparison also
  // catches a mark that changed without being named.
  ModelMetadataState expected = *mine.metadata_state;
  expected.schema_version = 1;
  expected.catalog_key = "k";
  expected.model_type = ModelMetadataSource::Catalog;
  expected.no_system_role = ModelMetadataSource::Catalog;
  expected.reasoning_options = ModelMetadataSource::Heuristic;
  EXPECT_EQ(taken.metadata_state, expected);

  // A proposal without state or overrides counts as all defaults and unset.
  Model bare = model_of("m");
  // Starts from the earlier result, which has values to lose: the override goes from true to
  // unset, and the context window from 5 to unset.
  Model cleared = take_metadata_fields(taken, bare, {"no_system_role", "context_window"});
  EXPECT_EQ(cleared.param_overrides->no_system_role, std::nullopt);
  EXPECT_EQ(cleared.context_window, std::nullopt);
  // The key "k" is gone although it was not asked for, because the catalogue marks follow the
  // proposal in every call.
  EXPECT_EQ(cleared.metadata_state->catalog_key, std::nullopt);
  EXPECT_EQ(cleared.metadata_state->no_system_role, ModelMetadataSource::Default);
  EXPECT_EQ(cleared.metadata_state->model_type, ModelMetadataSource::Catalog);  // not named
}

// ---- infer_model_metadata

TEST_F(ModelCommandsTest, InferWorksFromAnUnstoredTemplateAndWritesNothing) {
  Model gpt = model_of("gpt-4o", "Mine");
  gpt.context_window = 1000;
  // Marked as the user's so that automaticOnly has something to override; without the flag the
  // 1000 would be kept.
  gpt.metadata_state = ModelMetadataState::initial();
  gpt.metadata_state->context_window = ModelMetadataSource::User;

  Json automatic =
      ok("infer_model_metadata",
         {{"providerId", "builtin_openai"}, {"model", gpt.to_json()}, {"automaticOnly", true}});
  EXPECT_EQ(automatic["status"], "remote-only");
  EXPECT_EQ(automatic["catalog_mode"], "chat");
  EXPECT_EQ(automatic["proposed_model"]["context_window"], 128000);
  EXPECT_EQ(automatic["proposed_model"]["metadata_state"]["context_window"], "catalog");
  // The provider was found through the listing of templates, and looking it up must not have
  // stored it.
  EXPECT_EQ(db_.value("SELECT COUNT(*) FROM providers"), "0");

  // The prefix matches but no template does, so the error of the first lookup comes back with the
  // id as it was sent.
  EXPECT_EQ(
      error("infer_model_metadata", {{"providerId", "builtin_nothing"}, {"model", gpt.to_json()}}),
      "Not found: Provider builtin_nothing");
  EXPECT_EQ(error("infer_model_metadata", {{"providerId", "nope"}, {"model", gpt.to_json()}}),
            "Not found: Provider nope");
}

TEST_F(ModelCommandsTest, InferNeverReachesTheNetwork) {
  const std::string id = add_provider();
  // Online is the setting under which a fetch would download, so it is the one that can show that
  // inference does not.
  ASSERT_NO_FATAL_FAILURE(set_catalog_source(core::ModelCatalogSource::online));
  // A stale cache: the online refresh would ask again; inference must not.
  core::CatalogCache cache;
  // One second after the epoch, far too old to count as fresh.
  cache.checked_at = 1;
  cache.fetched_at = 1;
  core::CatalogEntry entry;
  entry.provider = "openai";
  entry.mode = "chat";
  // Neither the snapshot's 128000 nor a served value, so it can only come from this cache file.
  entry.max_input_tokens = 32000;
  cache.entries["gpt-4o"] = entry;
  ASSERT_TRUE(core::write_catalog_cache_file(cache_path(), cache));
  // Taken after the file is written and compared at the end, to show that inference did not write
  // the cache again.
  const auto before = std::filesystem::last_write_time(cache_path());

  Json inferred =
      ok("infer_model_metadata", {{"providerId", id}, {"model", model_of("gpt-4o").to_json()}});
  // Offline, a stale cache is still preferred to the built-in snapshot when the setting is online.
  EXPECT_EQ(inferred["proposed_model"]["context_window"], 32000);
  EXPECT_TRUE(catalog_server_.requests().empty());
  // A model that already holds exactly the inferred values: no changes.
  const Json again =
      ok("infer_model_metadata", {{"providerId", id}, {"model", inferred["proposed_model"]}});
  // The proposal is sent back as the model, so nothing is left to fill, and the list must be empty
  // rather than repeat the fields already taken.
  EXPECT_EQ(again["changes"], Json::array());
  EXPECT_EQ(std::filesystem::last_write_time(cache_path()), before);
}

}  // namespace
}  // namespace tarsk::app
