// The remote model fetch, the model sync and the model metadata commands end
// to end: the real program with a temporary HOME, called through its bridge,
// against a loopback OpenAI-style service scripted at the wire level. The
// program's built-in catalogue snapshot knows "gpt-4o" (chat, 128000 tokens
// of context) and "text-embedding-3-small" (embedding) under "openai".
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/json/value.hpp"
#include "platform/bridge.hpp"
#include "tests/e2e_support/program_fixture.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/json_print.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using Json = nlohmann::ordered_json;

constexpr const char* kSyncApiKey = "sk-sync-e2e-0123456789abcdefXYZ";

// The scripted service answers from status_ and body_, which the test thread changes between calls
// through offer, so both sides take mutex_. server_ is declared last and therefore destroyed
// first, before the members its handler reaches through this.
class ModelSyncE2eTest : public testing::ProgramTest {
 protected:
  void SetUp() override {
    server_.emplace([this](testing::FakeConnection& conn) {
      // One connection may carry several requests; the loop ends when no further request can be
      // read.
      while (auto request = conn.read_request()) {
        int status;
        std::string body;
        {
          // Copies the script under the lock and answers after releasing it, so a slow write to
          // the socket cannot hold up offer.
          std::lock_guard lock(mutex_);
          status = status_;
          body = body_;
        }
        // The provider is given the bare server address, so the program has to add /v1/models
        // itself. A wrongly built path gets a 404 rather than a model list.
        if (request->target != "/v1/models") {
          status = 404;
          body = "{}";
        }
        if (!conn.respond(status, body, {{"Content-Type", "application/json"}})) return;
      }
    });
    ASSERT_NO_FATAL_FAILURE(start());
  }

  // Sets the answer for every later model list request until the next call; it is not used up by
  // one request.
  void offer(int status, std::string body) {
    std::lock_guard lock(mutex_);
    status_ = status;
    body_ = std::move(body);
  }
  // Wraps the ids in an OpenAI-style list, keeping their order. It must not hold mutex_ when it
  // calls offer, because std::mutex is not recursive.
  void offer_ids(const std::vector<std::string>& ids) {
    Json data = Json::array();
    for (const auto& id : ids) data.push_back({{"id", id}, {"object", "model"}});
    offer(200, base::json::compact(Json{{"object", "list"}, {"data", data}}));
  }

  // A provider of kind openai on the scripted service, with one key.
  std::string provider_with_key() {
    const Json provider = ok("create_provider", {{"input",
                                                  {{"name", "Local OpenAI"},
                                                   {"provider_type", "openai"},
                                                   {"api_host", server_->url("")},
                                                   {"enabled", true}}}});
    const std::string id = provider["id"];
    // A fetch for a provider without an active key is refused before any request is sent, so the
    // key has to be added first.
    ok("add_provider_key", {{"providerId", id}, {"rawKey", kSyncApiKey}});
    return id;
  }

  // Gives one string per candidate, such as "gpt-4o synced", in the order of the answer, so a
  // match with ElementsAre checks the sorting too.
  static std::vector<std::string> statuses(const Json& fetched) {
    std::vector<std::string> out;
    for (const Json& c : fetched["candidates"]) {
      out.push_back(c["proposed_model"]["model_id"].get<std::string>() + " " +
                    c["status"].get<std::string>());
    }
    return out;
  }
  // The reference points into fetched. A temporary may be passed only if the result is used within
  // the same full expression; otherwise keep the answer in a variable.
  static const Json& candidate(const Json& fetched, const std::string& model_id) {
    for (const Json& c : fetched["candidates"]) {
      if (c["proposed_model"]["model_id"] == model_id) return c;
    }
    static const Json none;
    // This failure does not stop the test. The null returned after it makes a lookup by key throw,
    // so a missing candidate cannot pass unnoticed.
    ADD_FAILURE() << "no candidate " << model_id;
    return none;
  }

  // Guards status_ and body_, which the service's handler reads while the test may be writing
  // them.
  std::mutex mutex_;
  int status_ = 200;
  std::string body_ = R"({"data":[]})";
  std::optional<testing::FakeHttpServer> server_;
};

TEST_F(ModelSyncE2eTest, FetchApplyAndMetadataProvenanceThroughTheBridge) {
  const std::string id = provider_with_key();
  // gpt-4o was saved with automatic metadata; old-model predates metadata.
  Json saved = Json::array();
  for (const char* model_id : {"gpt-4o", "old-model"}) {
    saved.push_back({{"provider_id", id},
                     {"model_id", model_id},
                     {"name", model_id},
                     {"group_name", nullptr},
                     {"model_type", "Chat"},
                     {"capabilities", {"TextChat"}},
                     {"context_window", nullptr},
                     {"max_output_tokens", nullptr},
                     {"enabled", true}});
  }
  // Only the first entry, gpt-4o, gets a state; old-model goes in without one, so both shapes pass
  // through the same sync.
  saved[0]["metadata_state"] = {{"schema_version", 1},
                                {"catalog_key", nullptr},
                                {"catalog_mode", nullptr},
                                {"model_type", "default"},
                                {"capabilities", "default"},
                                {"context_window", "default"},
                                {"max_output_tokens", "default"},
                                {"no_system_role", "default"},
                                {"omit_sampling_params", "default"},
                                {"reasoning_options", "default"}};
  EXPECT_EQ(ok("apply_model_sync", {{"providerId", id}, {"models", saved}}), nullptr);

  // The endpoint offers three models, one of them already saved.
  offer_ids({"text-embedding-3-small", "gpt-4o", "new-chat"});
  const Json fetched = ok("fetch_remote_models", {{"providerId", id}});
  // The ids were offered unsorted and come back sorted. A model both saved and offered is synced,
  // one only offered is remote-only, and one only saved is local-only.
  EXPECT_THAT(statuses(fetched),
              ElementsAre("gpt-4o synced", "new-chat remote-only", "old-model local-only",
                          "text-embedding-3-small remote-only"));
  // Refers into fetched, which lives to the end of the test; the edit further down copies from it.
  const Json& gpt = candidate(fetched, "gpt-4o");
  EXPECT_EQ(gpt["catalog_mode"], "chat");
  EXPECT_EQ(gpt["proposed_model"]["context_window"], 128000);
  EXPECT_EQ(candidate(fetched, "text-embedding-3-small")["proposed_model"]["model_type"],
            "Embedding");
  const Json& catalog = fetched["catalog"];
  EXPECT_EQ(catalog["configured_source"], "builtin");
  EXPECT_EQ(catalog["source"], "builtin");
  EXPECT_EQ(catalog["freshness"], "unknown");
  EXPECT_EQ(catalog["checked_at"], nullptr);
  EXPECT_EQ(catalog["warning"], nullptr);
  // The two matches are gpt-4o and text-embedding-3-small, which the snapshot knows. The snapshot
  // carries no time of checking, hence the null checked_at and the unknown freshness.
  EXPECT_EQ(catalog["matched_models"], 2);
  EXPECT_EQ(catalog["total_chat_models"], 3);
  EXPECT_EQ(catalog["inferred_types"], 1);
  // The fetch stores nothing.
  EXPECT_THAT(column("SELECT model_id FROM models ORDER BY model_id"),
              ElementsAre("gpt-4o", "old-model"));

  // Keep every endpoint model, drop the saved-only one.
  Json chosen = Json::array();
  // A sync takes the complete list of models to keep: old-model is removed simply because it is
  // not in chosen.
  for (const Json& c : fetched["candidates"]) {
    if (c["status"] != "local-only") chosen.push_back(c["proposed_model"]);
  }
  EXPECT_EQ(ok("apply_model_sync", {{"providerId", id}, {"models", chosen}}), nullptr);
  // The context window is stored in max_tokens. SQLite's || yields NULL if either side is NULL, so
  // ifnull keeps the row for new-chat readable as "new-chat chat -".
  EXPECT_THAT(column("SELECT model_id || ' ' || model_type || ' ' || ifnull(max_tokens, '-') "
                     "FROM models ORDER BY model_id"),
              ElementsAre("gpt-4o chat 128000", "new-chat chat -",
                          "text-embedding-3-small embedding 8191"));

  // The user takes over the context window of gpt-4o.
  Json edited = gpt["proposed_model"];
  edited["context_window"] = 1000;
  // A field named in userFields becomes the user's, while one in automaticFields is marked with
  // the automatic source that supplied it, here the catalogue.
  const Json updated = ok("update_model_metadata", {{"providerId", id},
                                                    {"model", edited},
                                                    {"userFields", {"context_window"}},
                                                    {"automaticFields", {"model_type"}}});
  EXPECT_EQ(updated["context_window"], 1000);
  EXPECT_EQ(updated["metadata_state"]["context_window"], "user");
  EXPECT_EQ(updated["metadata_state"]["model_type"], "catalog");
  EXPECT_THAT(column("SELECT max_tokens || ' ' || json_extract(metadata_state_json, "
                     "'$.context_window') FROM models WHERE model_id = 'gpt-4o'"),
              ElementsAre("1000 user"));
  // The model passed here still says that the user owns context_window, so naming that field
  // automatic contradicts it and the call is refused.
  EXPECT_EQ(error("update_model_metadata", {{"providerId", id},
                                            {"model", updated},
                                            {"userFields", Json::array()},
                                            {"automaticFields", {"context_window"}}}),
            "Automatic model metadata field still has user ownership: context_window");

  // A later fetch keeps what the user owns ...
  EXPECT_EQ(candidate(ok("fetch_remote_models", {{"providerId", id}}),
                      "gpt-4o")["proposed_model"]["context_window"],
            1000);
  // ... inference from automatic sources alone shows the catalogue's value
  // and stores nothing ...
  const Json inferred =
      ok("infer_model_metadata", {{"providerId", id}, {"model", updated}, {"automaticOnly", true}});
  // The model is saved, yet the answer says remote-only, since this inference leaves out what is
  // stored.
  EXPECT_EQ(inferred["status"], "remote-only");
  EXPECT_EQ(inferred["proposed_model"]["context_window"], 128000);
  // Without the flag the loop would pass even if the list held no change for context_window. On
  // failure the whole answer is printed.
  bool context_change = false;
  for (const Json& change : inferred["changes"]) {
    if (change["field"] != "context_window") continue;
    context_change = true;
    EXPECT_EQ(change["previous"], nullptr);  // cleared before inferring
    EXPECT_EQ(change["proposed"], 128000);
    EXPECT_EQ(change["source"], "catalog");
  }
  EXPECT_TRUE(context_change) << base::json::compact(inferred);
  EXPECT_THAT(column("SELECT max_tokens FROM models WHERE model_id = 'gpt-4o'"),
              ElementsAre("1000"));
  // ... and a reset gives the field back to the catalogue.
  const Json reset =
      ok("reset_model_metadata",
         {{"providerId", id}, {"modelIds", {"gpt-4o"}}, {"fields", {"context_window"}}});
  // Only gpt-4o was named, but the answer lists all three models of the provider. The size is
  // asserted first because indexing past the end of a const array is undefined; gpt-4o sorts
  // first.
  ASSERT_EQ(reset.size(), 3u);
  EXPECT_EQ(reset[0]["model_id"], "gpt-4o");
  EXPECT_EQ(reset[0]["context_window"], 128000);
  EXPECT_EQ(reset[0]["metadata_state"]["context_window"], "catalog");
  EXPECT_THAT(column("SELECT max_tokens || ' ' || json_extract(metadata_state_json, "
                     "'$.context_window') FROM models WHERE model_id = 'gpt-4o'"),
              ElementsAre("128000 catalog"));

  // The endpoint saw the key on every fetch.
  for (const auto& request : server_->requests()) {
    EXPECT_EQ(request.header("Authorization"), std::string("Bearer ") + kSyncApiKey);
  }
  // Two fetches, two requests: syncing, updating, inferring and resetting did not contact the
  // endpoint. The count also keeps the loop above from passing on an empty list.
  EXPECT_EQ(server_->requests().size(), 2u);
}

TEST_F(ModelSyncE2eTest, FetchFailuresNameTheCauseAndNeverTheKey) {
  const Json keyless = ok("create_provider", {{"input",
                                               {{"name", "No key"},
                                                {"provider_type", "openai"},
                                                {"api_host", server_->url("")},
                                                {"enabled", true}}}});
  EXPECT_EQ(error("fetch_remote_models", {{"providerId", keyless["id"]}}),
            "Not found: No active key for provider " + keyless["id"].get<std::string>());
  // The missing key is noticed before anything goes out, so the service has seen no request.
  EXPECT_TRUE(server_->requests().empty());

  const std::string id = provider_with_key();
  // The service repeats the key inside its error message, which the program passes on to the
  // caller. That gives the redaction something to replace.
  offer(401, std::string(R"({"error":{"message":"Incorrect API key provided: )") + kSyncApiKey +
                 R"("}})");
  const std::string text = error("fetch_remote_models", {{"providerId", id}});
  EXPECT_THAT(text, ::testing::StartsWith("Provider error: "));
  EXPECT_THAT(text, HasSubstr("401"));
  // The rest of the service's message must survive; only the key itself gives way to the marker.
  EXPECT_THAT(text, HasSubstr("Incorrect API key provided: [REDACTED]"));
  EXPECT_THAT(text, Not(HasSubstr(kSyncApiKey)));
  // The key must be absent from the program's output as well as from the answer.
  EXPECT_THAT(run_->output(), Not(HasSubstr(kSyncApiKey)));
}

TEST_F(ModelSyncE2eTest, OnlineCatalogueSettingUsesAFreshCache) {
  const std::string id = provider_with_key();
  offer_ids({"gpt-4o"});
  // Whole seconds, as the cache file stores them. Using the current time for both stamps makes the
  // cache count as fresh.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const std::filesystem::path cache = run_->data_dir() / "model_metadata" / "litellm.json";
  // An ofstream does not create missing directories, and a failed open would go unnoticed here.
  std::filesystem::create_directories(cache.parent_path());
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the fetch reads it. The entry says 64000 where the built-in snapshot says 128000, so
  // the value in the answer shows which catalogue was used.
  std::ofstream(cache) << base::json::compact(Json{
      {"schema_version", 2},
      {"etag", "\"v1\""},
      {"fetched_at", now},
      {"checked_at", now},
      {"entries",
       {{"gpt-4o", {{"provider", "openai"}, {"mode", "chat"}, {"max_input_tokens", 64000}}}}}});
  // Replaces the setting whether or not a row for it exists. The program is already running, so
  // the fetch below has to pick up the new value without a restart.
  ASSERT_NO_FATAL_FAILURE(exec(
      "INSERT OR REPLACE INTO settings (key, value) VALUES ('model_catalog_source', 'online')"));

  const Json fetched = ok("fetch_remote_models", {{"providerId", id}});
  const Json& catalog = fetched["catalog"];
  // configured_source repeats the setting, while source names where the data came from: online was
  // chosen, and the fresh cache supplied it.
  EXPECT_EQ(catalog["configured_source"], "online");
  EXPECT_EQ(catalog["source"], "cache");
  EXPECT_EQ(catalog["freshness"], "fresh");
  EXPECT_EQ(catalog["checked_at"], now);
  EXPECT_EQ(candidate(fetched, "gpt-4o")["proposed_model"]["context_window"], 64000);
}

}  // namespace
}  // namespace tarsk
